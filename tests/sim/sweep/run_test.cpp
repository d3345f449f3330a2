// The sweep's driver on a case runner that misbehaves on purpose: results
// the same bytes for 1 and 4 workers, after an interruption and through the
// Slurm task path; crashes, hangs and bad parameters recorded and passed by.
#include "sweep/run.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "sweep/folder.h"
#include "sweep/stop.h"
#include "sweep/store.h"
#include "test_files.h"

namespace {

using namespace ostrel_sim;
namespace fs = std::filesystem;
using sim_test::scratch_path;
using sim_test::slurp;

// Rise time 2 a, overshoot b; a = 3 aborts, a = 5 hangs (unless it behaves),
// b < 0 is a bad plant parameter, a = 7 trips. Each run appends its case to
// ran.log.
class fake_runner : public case_runner {
  public:
    explicit fake_runner(std::string log, bool behaves = false)
        : log_(std::move(log)), behaves_(behaves)
    {
        const rlimit no_core = {0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
    }
    case_outcome run(const std::vector<std::string> &names, const std::vector<double> &values,
                     const std::string &trace_dir) override
    {
        const double a = values.at(0);
        const double b = names.size() > 1 ? values.at(1) : 0.0;
        const std::string line = std::to_string(a) + "," + std::to_string(b) + "\n";
        const int fd = ::open(log_.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
        if (fd >= 0) {
            (void)!::write(fd, line.data(), line.size());
            ::close(fd);
        }
        if (!trace_dir.empty()) {
            std::ofstream(trace_dir + "/run.csv") << "t_s\n0\n";
        }
        if (a == 3.0 && !behaves_) {
            std::abort();
        }
        if (a == 5.0 && !behaves_) {
            for (;;) {
                ::pause();
            }
        }
        case_outcome o;
        o.metrics.assign(run_metrics().size(), 0.0);
        if (b < 0.0) {
            o.status = case_status::error;
            o.reason = "plant: J_kgm2 must be positive, got " + std::to_string(b);
            o.metrics.assign(run_metrics().size(), std::nan(""));
            return o;
        }
        o.status = a == 7.0 ? case_status::tripped : case_status::ok;
        o.metrics[0] = 2.0 * a;
        o.metrics[1] = b;
        o.metrics.back() = a == 7.0 ? 1.0 : 0.0;
        return o;
    }

  private:
    std::string log_;
    bool behaves_;
};

sweep_host fake_host(const std::string &dir, bool behaves = false)
{
    sweep_host h;
    h.check_name = [](const std::string &name) {
        if (name != "a" && name != "plant.b") {
            throw plan_error("unknown signal '" + name + "'");
        }
    };
    h.make_runner = [dir, behaves] {
        return std::make_unique<fake_runner>(dir + "/ran.log", behaves);
    };
    h.base_lines = [](const sweep_plan &) { return std::string("scenario       fake\n"); };
    return h;
}

sweep_plan fake_plan()
{
    sweep_plan p;
    p.grid = {parse_vary("a=1:8:8")};
    p.random = {parse_random("plant.b=normal:1:1")};
    p.samples = 3;
    p.seed = 4;
    p.requirements = {parse_require("rise_time_s<=12"), parse_require("fault<=0")};
    return p;
}

sweep_settings settings_for(const std::string &dir, unsigned workers)
{
    sweep_settings s;
    s.out_dir = dir;
    s.workers = workers;
    s.case_timeout_s = 0.5;
    s.quiet = true;
    return s;
}

std::size_t lines_of(const std::string &path)
{
    const std::string text = slurp(path);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(SweepRun, SameResultsForOneAndManyWorkersAndAfterAResume)
{
    const std::string one = scratch_path("run-one");
    const std::string many = scratch_path("run-many");
    EXPECT_EQ(run_sweep(fake_plan(), settings_for(one, 1), fake_host(one)), exit_failed);
    EXPECT_EQ(run_sweep(fake_plan(), settings_for(many, 4), fake_host(many)), exit_failed);
    const std::string results = slurp(one + "/results.csv");
    EXPECT_EQ(slurp(many + "/results.csv"), results);
    EXPECT_EQ(lines_of(one + "/results.csv"), 25u);
    EXPECT_EQ(lines_of(one + "/timings.csv"), 25u);

    // a = 3 crashed, a = 5 timed out, both with every sample; a = 7 tripped.
    std::istringstream rows(results);
    std::string row;
    std::getline(rows, row);
    std::size_t crashed = 0, timed_out = 0, tripped = 0, errors = 0, ok = 0, passed = 0;
    while (std::getline(rows, row)) {
        crashed += row.find(",crashed,fail,") != std::string::npos ? 1u : 0u;
        timed_out += row.find(",timed out,fail,") != std::string::npos ? 1u : 0u;
        tripped += row.find(",tripped,fail,") != std::string::npos ? 1u : 0u;
        errors += row.find(",error,fail,") != std::string::npos ? 1u : 0u;
        ok += row.find(",ok,") != std::string::npos ? 1u : 0u;
        passed += row.find(",ok,pass,") != std::string::npos ? 1u : 0u;
    }
    EXPECT_EQ(crashed, 3u);
    EXPECT_EQ(timed_out, 3u);
    EXPECT_EQ(tripped + errors + ok, 18u);
    EXPECT_GT(passed, 0u);
    EXPECT_LT(passed, ok) << "a = 8 fails its rise time";
    EXPECT_GT(errors, 0u) << "no negative draw of plant.b in this seed";
    EXPECT_NE(results.find("worker ended by signal 6"), std::string::npos);
    EXPECT_NE(results.find("plant: J_kgm2 must be positive"), std::string::npos);
    const std::string summary = slurp(one + "/summary.txt");
    EXPECT_NE(summary.find("scenario       fake\n"), std::string::npos);
    EXPECT_NE(summary.find("3 crashed, 3 timed out"), std::string::npos) << summary;

    // Kill in the middle of a line, lose some cases: the resume runs only
    // those and gives the same bytes.
    std::string journal = slurp(one + "/journal");
    std::size_t cut = 0;
    for (int k = 0; k < 15; ++k) {
        cut = journal.find('\n', cut) + 1;
    }
    std::ofstream(one + "/journal", std::ios::binary) << journal.substr(0, cut + 7);
    fs::remove(one + "/results.csv");
    fs::remove(one + "/ran.log");
    EXPECT_EQ(run_sweep(fake_plan(), settings_for(one, 3), fake_host(one)), exit_failed);
    EXPECT_EQ(slurp(one + "/results.csv"), results);
    EXPECT_EQ(lines_of(one + "/ran.log"), 24u - 15u);
    EXPECT_EQ(lines_of(one + "/journal"), 24u);

    // Nothing left to run: nothing runs, the same results.
    fs::remove(one + "/ran.log");
    EXPECT_EQ(run_sweep(fake_plan(), settings_for(one, 3), fake_host(one)), exit_failed);
    EXPECT_FALSE(fs::exists(one + "/ran.log"));
    EXPECT_EQ(slurp(one + "/results.csv"), results);

    // Another FMU on the folder is refused before any case runs.
    sweep_settings first_fmu = settings_for(one, 2);
    first_fmu.inputs_identity = "0123456789abcdef  fmu/binaries/linux64/Ostrel.so\n";
    EXPECT_EQ(run_sweep(fake_plan(), first_fmu, fake_host(one)), exit_failed);
    sweep_settings other_fmu = first_fmu;
    other_fmu.inputs_identity = "fedcba9876543210  fmu/binaries/linux64/Ostrel.so\n";
    EXPECT_THROW(run_sweep(fake_plan(), other_fmu, fake_host(one)), plan_error);
    EXPECT_THROW(run_sweep_task(one, 0, 4, other_fmu, fake_host(one)), plan_error);
    EXPECT_FALSE(fs::exists(one + "/ran.log"));

    // Another plan on the folder is refused before any case runs.
    sweep_plan other = fake_plan();
    other.seed = 5;
    EXPECT_THROW(run_sweep(other, settings_for(one, 2), fake_host(one)), plan_error);
    EXPECT_FALSE(fs::exists(one + "/ran.log"));
    EXPECT_EQ(slurp(one + "/results.csv"), results);
}

TEST(SweepRun, SlurmTasksAndCollectGiveTheLocalResults)
{
    const std::string local = scratch_path("slurm-local");
    const std::string dir = scratch_path("slurm-tasks");
    sweep_plan p = fake_plan();
    p.grid = {parse_vary("a=1,2,4,6,8")}; // neither crash nor hang: quick
    run_sweep(p, settings_for(local, 2), fake_host(local));
    sweep_settings s = settings_for(dir, 0);
    s.slurm = slurm_mode::print;
    s.slurm_chunk = 4;
    s.slurm_options = {"--partition=short", "--time=00:10:00"};
    sweep_host h = fake_host(dir);
    h.task_command = {"/opt/ostrel/bin/ostrel-sim", "sweep", "--fmu", "/shared/Ostrel.fmu"};
    EXPECT_EQ(run_sweep(p, s, h), exit_ok);
    const std::string script = slurp(dir + "/sweep.sbatch");
    EXPECT_NE(script.find("#SBATCH --array=0-3\n"), std::string::npos) << script;
    EXPECT_NE(script.find("#SBATCH --partition=short\n#SBATCH --time=00:10:00\n"),
              std::string::npos)
        << script;
    EXPECT_NE(script.find("exec '/opt/ostrel/bin/ostrel-sim' 'sweep' '--fmu' "
                          "'/shared/Ostrel.fmu' '--slurm-task' \"$SLURM_ARRAY_TASK_ID\" "
                          "'--slurm-chunk' '4' '--out' '"),
              std::string::npos)
        << script;
    EXPECT_FALSE(fs::exists(dir + "/results.csv"));
    sweep_settings bad = s;
    bad.slurm_options = {"--time=5\nrm -rf /"};
    EXPECT_THROW(run_sweep(p, bad, h), plan_error);

    // Tasks 0 and 2 run; the collect is incomplete; the script is then
    // over the chunks still missing.
    EXPECT_EQ(run_sweep_task(dir, 0, 4, s, h), exit_ok);
    EXPECT_EQ(run_sweep_task(dir, 2, 4, s, h), exit_ok);
    EXPECT_EQ(collect_sweep(dir, s, h), exit_incomplete);
    EXPECT_EQ(run_sweep(p, s, h), exit_ok);
    EXPECT_NE(slurp(dir + "/sweep.sbatch").find("#SBATCH --array=1,3\n"), std::string::npos);
    EXPECT_EQ(run_sweep_task(dir, 1, 4, s, h), exit_ok);
    EXPECT_EQ(run_sweep_task(dir, 3, 4, s, h), exit_ok);
    EXPECT_EQ(collect_sweep(dir, s, h), exit_failed);
    EXPECT_EQ(slurp(dir + "/results.csv"), slurp(local + "/results.csv"));
    EXPECT_EQ(lines_of(dir + "/ran.log"), 15u);
}

TEST(SweepRun, TracesKeptForFailedCasesOnly)
{
    const std::string dir = scratch_path("traces");
    sweep_plan p;
    p.grid = {parse_vary("a=1,6,7")};
    p.requirements = {parse_require("rise_time_s<=4")};
    sweep_settings s = settings_for(dir, 2);
    s.keep_failed = true;
    EXPECT_EQ(run_sweep(p, s, fake_host(dir)), exit_failed);
    EXPECT_FALSE(fs::exists(dir + "/traces/case-0"));
    EXPECT_TRUE(fs::exists(dir + "/traces/case-1/run.csv"));
    EXPECT_TRUE(fs::exists(dir + "/traces/case-2/run.csv"));
}

TEST(SweepRun, BadPlanIsRefusedBeforeAnyCaseRuns)
{
    const std::string dir = scratch_path("bad-plan");
    sweep_plan p;
    p.grid = {parse_vary("aa=1,2")};
    EXPECT_THROW(run_sweep(p, settings_for(dir, 1), fake_host(dir)), plan_error);
    EXPECT_FALSE(fs::exists(dir));
}

// Quick cases only (no crash, no hang): 6 grid points x 4 samples.
sweep_plan quick_plan()
{
    sweep_plan p = fake_plan();
    p.grid = {parse_vary("a=1,2,4,6,8,9")};
    p.samples = 4;
    return p;
}

// The journal's lines, each with its newline.
std::vector<std::string> lines_in(const std::string &path)
{
    std::vector<std::string> out;
    std::istringstream in(slurp(path));
    std::string line;
    while (std::getline(in, line)) {
        out.push_back(line + "\n");
    }
    return out;
}

void write_lines(const std::string &path, const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &l : lines) {
        text += l;
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(SweepRun, ADamagedJournalCostsOnlyItsDamagedLines)
{
    const std::string whole = scratch_path("damage-whole");
    ASSERT_EQ(run_sweep(quick_plan(), settings_for(whole, 2), fake_host(whole)), exit_failed);
    const std::string results = slurp(whole + "/results.csv");
    const std::vector<std::string> journal = lines_in(whole + "/journal");
    ASSERT_EQ(journal.size(), 24u);

    struct damage {
        const char *what;
        void (*apply)(std::vector<std::string> &);
        std::size_t runs_again;
    };
    const damage table[] = {
        {"a byte changed in line 10",
         [](std::vector<std::string> &j) { j[9][j[9].size() / 2] ^= 0x20; }, 1},
        {"line 10 cut short", [](std::vector<std::string> &j) { j[9].erase(5, 9); }, 1},
        {"lines 10 and 11 run together",
         [](std::vector<std::string> &j) {
             j[9].pop_back();
             j[9] += j[10];
             j.erase(j.begin() + 10);
         },
         2},
        {"a byte changed in line 3 and the last line deleted",
         [](std::vector<std::string> &j) {
             j[2][4] = '#';
             j.pop_back();
         },
         2},
        {"the last line cut short", [](std::vector<std::string> &j) { j.back().resize(20); }, 1},
        {"an empty line in the middle",
         [](std::vector<std::string> &j) { j.insert(j.begin() + 5, "\n"); }, 0},
    };
    for (const damage &d : table) {
        SCOPED_TRACE(d.what);
        const std::string dir = scratch_path("damage");
        fs::copy(whole, dir, fs::copy_options::recursive);
        fs::remove(dir + "/ran.log");
        std::vector<std::string> j = journal;
        d.apply(j);
        write_lines(dir + "/journal", j);
        EXPECT_EQ(run_sweep(quick_plan(), settings_for(dir, 2), fake_host(dir)), exit_failed);
        EXPECT_EQ(slurp(dir + "/results.csv"), results);
        EXPECT_EQ(d.runs_again == 0 ? 0u : lines_of(dir + "/ran.log"), d.runs_again);
        if (d.runs_again > 0) {
            EXPECT_EQ(lines_of(dir + "/journal"), 24u) << "a good line lost or a bad one kept";
        }
        EXPECT_EQ(read_records(dir, 24).size(), 24u);
    }
}

TEST(SweepRun, ACompleteResultsCsvIsNeverReplacedByAShorterOne)
{
    const std::string dir = scratch_path("shorter");
    ASSERT_EQ(run_sweep(quick_plan(), settings_for(dir, 2), fake_host(dir)), exit_failed);
    const std::string results = slurp(dir + "/results.csv");
    const std::string summary = slurp(dir + "/summary.txt");
    // The journal loses cases that results.csv holds; a collect must not
    // throw them away.
    std::vector<std::string> j = lines_in(dir + "/journal");
    j.resize(10);
    write_lines(dir + "/journal", j);
    EXPECT_EQ(collect_sweep(dir, settings_for(dir, 2), fake_host(dir)), exit_incomplete);
    EXPECT_EQ(slurp(dir + "/results.csv"), results);
    EXPECT_EQ(slurp(dir + "/summary.txt"), summary);
    // The run that follows runs the 14 cases and gives the same bytes.
    fs::remove(dir + "/ran.log");
    EXPECT_EQ(run_sweep(quick_plan(), settings_for(dir, 2), fake_host(dir)), exit_failed);
    EXPECT_EQ(lines_of(dir + "/ran.log"), 14u);
    EXPECT_EQ(slurp(dir + "/results.csv"), results);
}

TEST(SweepRun, NothingInsideTheFolderIsFollowedThroughALink)
{
    // A finished sweep with its last three cases lost, so that a rerun runs
    // cases, keeps their traces and draws the plots.
    const std::string done = scratch_path("links-done");
    sweep_settings s = settings_for(done, 2);
    s.keep_traces = true;
    ASSERT_EQ(run_sweep(quick_plan(), s, fake_host(done)), exit_failed);
    const std::string results = slurp(done + "/results.csv");
    std::vector<std::string> j = lines_in(done + "/journal");
    j.resize(21);
    write_lines(done + "/journal", j);

    const std::string precious = std::string(OSTREL_SWEEP_TEST_DIR) + "/precious.txt";
    const std::string precious_dir = std::string(OSTREL_SWEEP_TEST_DIR) + "/precious-dir";
    struct planted {
        const char *name; // in the folder, replaced by a link
        bool to_folder;   // a link to precious_dir, else to precious
        bool refused;     // the sweep stops (store_error); else it ends as usual
    };
    const planted table[] = {
        {"journal", false, true},
        {".lock", false, true},
        {"plots", true, true},
        {"traces", true, true},
        {"parts", true, true},
        {"results.csv", false, false},
        {".results.csv.tmp", false, false},
        {".summary.txt.tmp", false, false},
        {"plots/a.gp", false, false},
        {"plots/a.png.tmp", false, false},
        {"plots/gnuplot.log", false, false},
        {"traces/case-23", true, false},
    };
    for (const planted &p : table) {
        SCOPED_TRACE(p.name);
        fs::remove_all(precious_dir);
        fs::create_directories(precious_dir);
        std::ofstream(precious) << "precious\n";
        const std::string dir = scratch_path("links");
        fs::copy(done, dir, fs::copy_options::recursive);
        fs::remove_all(dir + "/" + p.name);
        fs::create_symlink(p.to_folder ? precious_dir : precious, dir + "/" + p.name);
        sweep_settings again = settings_for(dir, 2);
        again.keep_traces = true;
        if (p.refused) {
            EXPECT_THROW(run_sweep(quick_plan(), again, fake_host(dir)), store_error);
        } else {
            EXPECT_EQ(run_sweep(quick_plan(), again, fake_host(dir)), exit_failed);
            EXPECT_EQ(slurp(dir + "/results.csv"), results);
        }
        EXPECT_EQ(slurp(precious), "precious\n");
        EXPECT_TRUE(fs::is_empty(precious_dir));
    }
}

TEST(SweepRun, TwoSweepsOnOneFolderNeverMix)
{
    // A sweep that runs holds the folder: another is refused before it reads
    // or writes anything there.
    const std::string held = scratch_path("held");
    fs::create_directories(held);
    {
        const folder_lock running(held, folder_lock::mode::alone);
        try {
            run_sweep(quick_plan(), settings_for(held, 1), fake_host(held));
            ADD_FAILURE() << "ran beside another sweep";
        } catch (const store_error &e) {
            EXPECT_NE(std::string(e.what()).find("another sweep is running in"), std::string::npos)
                << e.what();
        }
        EXPECT_FALSE(fs::exists(held + "/plan.toml"));
        EXPECT_THROW(collect_sweep(held, settings_for(held, 1), fake_host(held)), store_error);
    }

    // Two sweeps of different plans started at once into one new folder:
    // the folder ends with one of them, whole.
    sweep_plan a = quick_plan();
    sweep_plan b = quick_plan();
    b.grid = {parse_vary("a=2,4,6")};
    b.seed = 9;
    const std::string solo_a = scratch_path("solo-a");
    const std::string solo_b = scratch_path("solo-b");
    const int code_a = run_sweep(a, settings_for(solo_a, 1), fake_host(solo_a));
    const int code_b = run_sweep(b, settings_for(solo_b, 1), fake_host(solo_b));
    for (int trial = 0; trial < 12; ++trial) {
        SCOPED_TRACE(trial);
        const std::string dir = scratch_path("race");
        pid_t pids[2];
        for (int k = 0; k < 2; ++k) {
            pids[k] = ::fork();
            if (pids[k] == 0) {
                int code = 90;
                try {
                    code = run_sweep(k == 0 ? a : b, settings_for(dir, 1), fake_host(dir));
                } catch (const store_error &) {
                    code = 91;
                } catch (const plan_error &) {
                    code = 92;
                } catch (...) {
                }
                ::_exit(code);
            }
        }
        int codes[2];
        for (int k = 0; k < 2; ++k) {
            int status = 0;
            ::waitpid(pids[k], &status, 0);
            codes[k] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        const std::string plan = slurp(dir + "/plan.toml");
        const bool is_a = plan == plan_toml(a);
        ASSERT_TRUE(is_a || plan == plan_toml(b)) << plan;
        EXPECT_EQ(slurp(dir + "/results.csv"), slurp((is_a ? solo_a : solo_b) + "/results.csv"));
        EXPECT_EQ(codes[is_a ? 0 : 1], is_a ? code_a : code_b);
        const int other = codes[is_a ? 1 : 0];
        EXPECT_TRUE(other == 91 || other == 92) << other;
    }
}

TEST(SweepRun, StaleTemporariesOfAKilledWriterAreRemoved)
{
    const std::string dir = scratch_path("stale");
    ASSERT_EQ(run_sweep(quick_plan(), settings_for(dir, 2), fake_host(dir)), exit_failed);
    for (const char *name : {".results.csv.a1B2c3", ".summary.txt.ZZZZZZ", ".plan.toml.tmp"}) {
        std::ofstream(dir + "/" + name) << "partial";
    }
    std::ofstream(dir + "/.results.csv.notmine") << "a file of the user's";
    ASSERT_EQ(run_sweep(quick_plan(), settings_for(dir, 2), fake_host(dir)), exit_failed);
    EXPECT_FALSE(fs::exists(dir + "/.results.csv.a1B2c3"));
    EXPECT_FALSE(fs::exists(dir + "/.summary.txt.ZZZZZZ"));
    EXPECT_FALSE(fs::exists(dir + "/.plan.toml.tmp"));
    EXPECT_TRUE(fs::exists(dir + "/.results.csv.notmine"));
}

TEST(SweepRun, RetryFailedRunsAgainTheCasesThatCrashedOrTimedOut)
{
    const std::string dir = scratch_path("retry");
    ASSERT_EQ(run_sweep(fake_plan(), settings_for(dir, 3), fake_host(dir)), exit_failed);
    const std::string before = slurp(dir + "/results.csv");
    ASSERT_NE(before.find(",crashed,"), std::string::npos);
    ASSERT_NE(before.find(",timed out,"), std::string::npos);

    // The same command keeps them; --retry-failed runs those six again (the
    // runner now behaves) and nothing else.
    fs::remove(dir + "/ran.log");
    EXPECT_EQ(run_sweep(fake_plan(), settings_for(dir, 3), fake_host(dir, true)), exit_failed);
    EXPECT_FALSE(fs::exists(dir + "/ran.log"));
    sweep_settings retry = settings_for(dir, 3);
    retry.retry_failed = true;
    EXPECT_EQ(run_sweep(fake_plan(), retry, fake_host(dir, true)), exit_failed);
    EXPECT_EQ(lines_of(dir + "/ran.log"), 6u);
    const std::string after = slurp(dir + "/results.csv");
    EXPECT_EQ(after.find(",crashed,"), std::string::npos) << after;
    EXPECT_EQ(after.find(",timed out,"), std::string::npos) << after;
    EXPECT_EQ(lines_of(dir + "/journal"), 24u);
    // Every other row is as it was.
    std::istringstream a(before), b(after);
    std::size_t same = 0;
    for (std::string x, y; std::getline(a, x) && std::getline(b, y);) {
        same += x == y ? 1u : 0u;
    }
    EXPECT_EQ(same, 25u - 6u);
    // Nothing crashed or timed out is left to run again.
    fs::remove(dir + "/ran.log");
    EXPECT_EQ(run_sweep(fake_plan(), settings_for(dir, 3), fake_host(dir)), exit_failed);
    EXPECT_FALSE(fs::exists(dir + "/ran.log")) << "nothing failed any more";
}

TEST(SweepRun, SbatchThatFailsOrAnswersNothingIsSaidSo)
{
    const std::string bin = scratch_path("fake-sbatch");
    fs::create_directories(bin);
    struct answer {
        const char *script; // of the test's sbatch
        const char *says;
    };
    const answer table[] = {
        {"exit 0\n", "sweep.sbatch printed no job id (exit status 0)"},
        {"echo 'sbatch: error: invalid partition' >&2\nexit 1\n",
         "sweep.sbatch failed (exit status 1)"},
        {"case \"$*\" in *collect*) exit 0;; esac\necho 4242\n",
         "sbatch of the collecting job printed no job id (exit status 0): the job may or may not "
         "have been submitted; see squeue before submitting again; the array job 4242 runs"},
    };
    const std::string saved = std::getenv("PATH");
    ::setenv("PATH", (bin + ":" + saved).c_str(), 1);
    for (const answer &a : table) {
        SCOPED_TRACE(a.script);
        std::ofstream(bin + "/sbatch") << "#!/bin/sh\n" << a.script;
        fs::permissions(bin + "/sbatch", fs::perms::owner_all);
        const std::string dir = scratch_path("sbatch");
        sweep_plan p = fake_plan();
        p.grid = {parse_vary("a=1,2")};
        sweep_settings s = settings_for(dir, 1);
        s.slurm = slurm_mode::submit;
        try {
            run_sweep(p, s, fake_host(dir));
            ADD_FAILURE() << "taken for a submission";
        } catch (const store_error &e) {
            EXPECT_NE(std::string(e.what()).find(a.says), std::string::npos) << e.what();
        }
    }
    ::setenv("PATH", saved.c_str(), 1);
}

TEST(SweepRun, AStopSignalDuringTheSetUpStopsItBeforeAnyCase)
{
    const std::string dir = scratch_path("stopped");
    stop_signal = SIGTERM; // came while the plan was being read
    EXPECT_EQ(run_sweep(quick_plan(), settings_for(dir, 2), fake_host(dir)),
              exit_signalled + SIGTERM);
    EXPECT_EQ(collect_sweep(dir, settings_for(dir, 2), fake_host(dir)), exit_signalled + SIGTERM);
    std::string long_list = "a=1";
    for (int k = 0; k < 100000; ++k) {
        long_list += ",1";
    }
    EXPECT_THROW(parse_vary(long_list), sweep_stopped);
    EXPECT_THROW(read_plan_toml("seed = 3\n", "plan.toml"), sweep_stopped);
    stop_signal = 0;
    EXPECT_FALSE(fs::exists(dir)) << "the folder was touched";
    EXPECT_EQ(run_sweep(quick_plan(), settings_for(dir, 2), fake_host(dir)), exit_failed);
}

// The sweep's stop handlers go over what the process had, but never over a
// stop request it was started to ignore (nohup's SIGHUP), and none go in
// when the front end keeps its own; what was there is back after.
TEST(SweepRun, ItsStopHandlersLeaveAnIgnoredRequestAndTheFrontEndsOwn)
{
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction by_default = {};
    by_default.sa_handler = SIG_DFL;
    struct sigaction old_hup = {};
    struct sigaction old_int = {};
    ASSERT_EQ(sigaction(SIGHUP, &ignore, &old_hup), 0);
    ASSERT_EQ(sigaction(SIGINT, &by_default, &old_int), 0);
    const auto handler_of = [](int sig) {
        struct sigaction now = {};
        EXPECT_EQ(sigaction(sig, nullptr, &now), 0);
        return now.sa_handler;
    };
    for (const bool handle : {true, false}) {
        SCOPED_TRACE(handle);
        const std::string dir = scratch_path(handle ? "handlers-own" : "handlers-front-end");
        sweep_host host = fake_host(dir);
        const auto check = host.check_name;
        void (*hup_during)(int) = nullptr;
        void (*int_during)(int) = nullptr;
        host.check_name = [&](const std::string &name) { // while the sweep checks its plan
            hup_during = handler_of(SIGHUP);
            int_during = handler_of(SIGINT);
            check(name);
        };
        sweep_settings st = settings_for(dir, 2);
        st.handle_signals = handle;
        EXPECT_EQ(run_sweep(quick_plan(), st, host), exit_failed);
        EXPECT_EQ(hup_during, SIG_IGN);
        if (handle) {
            EXPECT_NE(int_during, SIG_DFL) << "SIGINT does not stop the sweep";
        } else {
            EXPECT_EQ(int_during, SIG_DFL) << "the front end's SIGINT was replaced";
        }
        EXPECT_EQ(handler_of(SIGHUP), SIG_IGN);
        EXPECT_EQ(handler_of(SIGINT), SIG_DFL);
    }
    sigaction(SIGHUP, &old_hup, nullptr);
    sigaction(SIGINT, &old_int, nullptr);
}

} // namespace
