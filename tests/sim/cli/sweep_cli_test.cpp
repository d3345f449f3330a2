// ostrel-sim sweep end to end, on the real FMU: the same results.csv for one
// and many workers and after a SIGKILL and a resume; a bad draw recorded as
// an error, a diverging case as diverged; bad plans refused before any case.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim_run_support.h"

namespace {

namespace fs = std::filesystem;
using sim_test::slurp;

const std::string test_dir = OSTREL_SWEEP_TEST_DIR;

// Starts ostrel-sim with args, stdout to /dev/null, stderr to a file.
pid_t start_sim(const std::vector<std::string> &args, const std::string &stderr_path)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // A process group of its own, as a terminal or a batch job gives it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const pid_t pid = sim_test::spawn(OSTREL_SIM_EXE, args, &actions, &attr);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return pid;
}

// Starts ostrel-sim sweep with args, stdout to /dev/null, stderr to a file.
pid_t start_sweep(const std::vector<std::string> &args, const std::string &stderr_path,
                  const std::string &fmu = OSTREL_FMU)
{
    std::vector<std::string> all = {"sweep", "--fmu", fmu, "--quiet"};
    all.insert(all.end(), args.begin(), args.end());
    return start_sim(all, stderr_path);
}

int wait_exit(pid_t pid)
{
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

int sweep(const std::vector<std::string> &args, std::string *err = nullptr,
          const std::string &fmu = OSTREL_FMU)
{
    // Tests run in parallel: a file of each test's own.
    const std::string path = test_dir + "/" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                             ".stderr";
    const int code = wait_exit(start_sweep(args, path, fmu));
    if (err != nullptr) {
        *err = slurp(path);
    }
    return code;
}

std::size_t lines_of(const std::string &path)
{
    const std::string text = slurp(path);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::vector<std::string> with_out(std::vector<std::string> args, const std::string &dir)
{
    args.insert(args.end(), {"--out", dir});
    return args;
}

// A plain run of ostrel-sim with args, its output thrown away; answers the
// exit status.
int plain_run(const std::vector<std::string> &args)
{
    std::vector<std::string> all = {"--fmu", OSTREL_FMU};
    all.insert(all.end(), args.begin(), args.end());
    return wait_exit(start_sim(all, "/dev/null"));
}

TEST(SweepCli, SameResultsForOneAndManyWorkersWithBadDrawsRecorded)
{
    // Inertia 2e-5 +- 2e-5 (one sd): about one draw in six is negative.
    const std::vector<std::string> plan = {"--t-end",   "0.1",
                                           "--vary",    "kp_vel=0.03,0.06",
                                           "--random",  "plant.J_kgm2=normal:2e-5:2e-5",
                                           "--samples", "40",
                                           "--seed",    "11"};
    const std::string one = test_dir + "/cli-one";
    const std::string many = test_dir + "/cli-many";
    fs::remove_all(one);
    fs::remove_all(many);
    ASSERT_EQ(sweep(with_out(plan, one)), 8);
    std::vector<std::string> four = with_out(plan, many);
    four.insert(four.end(), {"--workers", "4"});
    ASSERT_EQ(sweep(four), 8);
    const std::string results = slurp(one + "/results.csv");
    EXPECT_EQ(slurp(many + "/results.csv"), results);
    EXPECT_EQ(lines_of(one + "/results.csv"), 81u);
    EXPECT_NE(results.find(",error,fail,n/a,"), std::string::npos) << results;
    EXPECT_NE(results.find("J_kgm2 must be positive"), std::string::npos) << results;
    EXPECT_NE(results.find(",ok,pass,"), std::string::npos);
    for (const char *f : {"/summary.txt", "/timings.csv", "/plan.toml", "/plots/kp_vel.png",
                          "/plots/histograms.png"}) {
        EXPECT_TRUE(fs::exists(one + f)) << f;
    }
}

// Starts the sweep, lets `lines` cases end, sends sig to its process group
// (workers included, as Ctrl-C on a terminal or scancel does); answers the
// wait status.
int interrupt_after(const std::vector<std::string> &args, const std::string &dir, std::size_t lines,
                    int sig)
{
    const pid_t pid = start_sweep(args, dir + ".stderr");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (lines_of(dir + "/journal") < lines && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(-pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST(SweepCli, InterruptedAndKilledSweepsResumeToTheSameBytes)
{
    // 200 cases of about 10 ms each on two workers: about a second.
    const std::vector<std::string> plan = {"--t-end",   "1", "--vary", "kp_vel=0.02:0.2:200",
                                           "--workers", "2"};
    const std::string whole = test_dir + "/cli-whole";
    const std::string cut = test_dir + "/cli-cut";
    fs::remove_all(whole);
    fs::remove_all(cut);
    ASSERT_EQ(sweep(with_out(plan, whole)), 0);
    const std::string results = slurp(whole + "/results.csv");

    // SIGTERM to every process: the cases that ended are kept and written,
    // none recorded as crashed, exit 128 + 15.
    int status = interrupt_after(with_out(plan, cut), cut, 10, SIGTERM);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 143);
    const std::size_t after_int = lines_of(cut + "/journal");
    EXPECT_LT(after_int, 200u);
    EXPECT_EQ(lines_of(cut + "/results.csv"), after_int + 1);
    EXPECT_EQ(slurp(cut + "/results.csv").find("crashed"), std::string::npos);
    EXPECT_NE(slurp(cut + "/summary.txt").find(" not run yet: run the same command again"),
              std::string::npos);

    // SIGKILL of the resumed sweep: no results.csv is touched, nothing torn.
    status = interrupt_after(with_out(plan, cut), cut, after_int + 10, SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the sweep ended before it was killed";
    EXPECT_LT(lines_of(cut + "/journal"), 200u);

    std::string err;
    ASSERT_EQ(sweep(with_out(plan, cut), &err), 0) << err;
    EXPECT_EQ(slurp(cut + "/results.csv"), results);
    EXPECT_EQ(lines_of(cut + "/journal"), 200u);

    // A byte changed in line 101 and the last line deleted: those two cases
    // run again, every other line is kept, results.csv is the same.
    std::string journal = slurp(cut + "/journal");
    std::size_t at = 0;
    for (int k = 0; k < 100; ++k) {
        at = journal.find('\n', at) + 1;
    }
    journal[at + 3] ^= 0x01;
    journal.erase(journal.rfind('\n', journal.size() - 2) + 1);
    std::ofstream(cut + "/journal", std::ios::binary | std::ios::trunc) << journal;
    ASSERT_EQ(sweep(with_out(plan, cut), &err), 0) << err;
    EXPECT_NE(err.find("dropped 1 damaged line; its case runs again"), std::string::npos) << err;
    EXPECT_EQ(slurp(cut + "/results.csv"), results);
    EXPECT_EQ(lines_of(cut + "/journal"), 200u);

    // The same folder with another plan: refused, nothing touched.
    std::vector<std::string> other = with_out(plan, cut);
    other.insert(other.end(), {"--seed", "2"});
    EXPECT_EQ(sweep(other, &err), 2);
    EXPECT_NE(err.find("holds another sweep"), std::string::npos) << err;
    EXPECT_EQ(slurp(cut + "/results.csv"), results);
}

TEST(SweepCli, DivergedCasesAreRecordedAsSuch)
{
    const std::string dir = test_dir + "/cli-diverged";
    fs::remove_all(dir);
    ASSERT_EQ(sweep({"--dt", "0.02", "--t-end", "0.2", "--vary", "kp_vel=0.05,0.1", "--out", dir}),
              8);
    const std::string results = slurp(dir + "/results.csv");
    EXPECT_NE(results.find("0,0.05,diverged,fail,"), std::string::npos) << results;
    EXPECT_NE(results.find("went non-finite"), std::string::npos) << results;
}

TEST(SweepCli, ACaseThatTimedOutRunsAgainWithRetryFailed)
{
    // 20000 RK4 substeps per period: a second or two for this case.
    const std::string dir = test_dir + "/cli-retry";
    fs::remove_all(dir);
    const std::vector<std::string> plan = {"--t-end", "0.1", "--vary", "plant.substeps=4,20000",
                                           "--out",   dir};
    std::vector<std::string> first = plan;
    first.insert(first.end(), {"--case-timeout", "0.2"});
    ASSERT_EQ(sweep(first), 8);
    EXPECT_NE(slurp(dir + "/results.csv").find("\n1,20000,timed out,"), std::string::npos);
    const std::string case_0 =
        slurp(dir + "/results.csv").substr(0, slurp(dir + "/results.csv").find("\n1,"));
    std::vector<std::string> again = plan;
    again.insert(again.end(), {"--case-timeout", "1e10", "--retry-failed"});
    std::string err;
    ASSERT_EQ(sweep(again, &err), 0) << err;
    EXPECT_NE(err.find("1 case that crashed or timed out runs again"), std::string::npos) << err;
    const std::string results = slurp(dir + "/results.csv");
    EXPECT_NE(results.find("\n1,20000,ok,pass,"), std::string::npos) << results;
    EXPECT_EQ(results.substr(0, results.find("\n1,")), case_0);
}

TEST(SweepCli, ACaseRunningPastTheTimeoutIsStoppedAndTheRestRun)
{
    // A million RK4 substeps per period: hours for this case.
    const std::string dir = test_dir + "/cli-timeout";
    fs::remove_all(dir);
    ASSERT_EQ(sweep({"--t-end", "0.1", "--vary", "plant.substeps=4,1000000,8", "--case-timeout",
                     "1", "--workers", "2", "--out", dir}),
              8);
    const std::string results = slurp(dir + "/results.csv");
    EXPECT_NE(results.find("\n0,4,ok,"), std::string::npos) << results;
    EXPECT_NE(results.find("\n1,1e+06,timed out,fail,"), std::string::npos) << results;
    EXPECT_NE(results.find("ran past the timeout of 1 s"), std::string::npos) << results;
    EXPECT_NE(results.find("\n2,8,ok,"), std::string::npos) << results;
}

TEST(SweepCli, AnFmuThatAbortsOrHangsCostsOnlyThatCase)
{
    // kp_vel 666: fmi2DoStep aborts; 777: it never returns.
    const std::string dir = test_dir + "/cli-misbehaving";
    fs::remove_all(dir);
    std::string err;
    ASSERT_EQ(sweep({"--t-end", "0.05", "--vary", "kp_vel=0.05,666,0.06,777,0.07", "--workers", "2",
                     "--case-timeout", "1", "--out", dir},
                    &err, OSTREL_MISBEHAVING_FMU),
              8)
        << err;
    const std::string results = slurp(dir + "/results.csv");
    EXPECT_NE(results.find("\n0,0.05,ok,pass,"), std::string::npos) << results;
    EXPECT_NE(results.find("\n1,666,crashed,fail,"), std::string::npos) << results;
    EXPECT_NE(results.find("worker ended by signal 6 (Aborted)"), std::string::npos) << results;
    EXPECT_NE(results.find("\n2,0.06,ok,pass,"), std::string::npos) << results;
    EXPECT_NE(results.find("\n3,777,timed out,fail,"), std::string::npos) << results;
    EXPECT_NE(results.find("\n4,0.07,ok,pass,"), std::string::npos) << results;
    // The same plan on the folder with another FMU: refused.
    EXPECT_EQ(sweep({"--t-end", "0.05", "--vary", "kp_vel=0.05,666,0.06,777,0.07", "--workers", "2",
                     "--case-timeout", "1", "--out", dir},
                    &err),
              2);
    EXPECT_NE(err.find("holds a sweep run on another FMU"), std::string::npos) << err;
    EXPECT_NE(err.find("fmu/modelDescription.xml differs"), std::string::npos) << err;
    EXPECT_EQ(slurp(dir + "/results.csv"), results);
    // The cases that ran are those of the library itself.
    const std::string plain = test_dir + "/cli-plain";
    fs::remove_all(plain);
    ASSERT_EQ(sweep({"--t-end", "0.05", "--vary", "kp_vel=0.05,666,0.06,777,0.07", "--workers", "2",
                     "--case-timeout", "1", "--out", plain}),
              0);
    const std::string same = slurp(plain + "/results.csv");
    for (const char *row : {"\n0,0.05,", "\n2,0.06,", "\n4,0.07,"}) {
        const std::size_t a = results.find(row);
        const std::size_t b = same.find(row);
        ASSERT_NE(b, std::string::npos);
        EXPECT_EQ(results.substr(a, results.find('\n', a + 1) - a),
                  same.substr(b, same.find('\n', b + 1) - b));
    }
}

// A scenario file of the test's own, answering its path.
std::string scenario_file(const std::string &name, const std::string &text)
{
    const std::string path = test_dir + "/" + name;
    std::ofstream(path) << text;
    return path;
}

TEST(SweepCli, BadPlansAreRefusedBeforeAnyCaseRuns)
{
    struct bad {
        std::vector<std::string> args;
        const char *says;
    };
    const std::string step_on_output = scenario_file(
        "step-on-output.toml", "title = \"a step of an output\"\nt_end_s = 0.01\n[response]\n"
                               "setpoint = \"pos_ref\"\nmeasured = \"theta_m_rad\"\n[[step]]\n"
                               "t_s = 0.0\nsignal = \"duty_a\"\nvalue = 0.5\n");
    const std::string response_of_output = scenario_file(
        "response-of-output.toml", "title = \"judged on an output\"\nt_end_s = 0.01\n[response]\n"
                                   "setpoint = \"fault\"\nmeasured = \"omega_m_rad_s\"\n");
    const bad cases[] = {
        // Base settings, scenarios or values that would make every case an
        // error.
        {{"--set", "plant.J_kgm2=-1", "--vary", "kp_vel=1,2"}, "plant: "},
        {{"--set", "plant.substeps=0", "--vary", "kp_vel=1,2"}, "plant: "},
        {{"--scenario-file", step_on_output, "--vary", "kp_vel=1,2"},
         "step-on-output.toml:8: step[0].signal: signal 'duty_a' is an output"},
        {{"--scenario-file", response_of_output, "--vary", "kp_vel=1,2"},
         "response-of-output.toml:4: response.setpoint: signal 'fault' is an output"},
        {{"--vary", "plant.J_kgm2=2e-5,-1e-5"}, "--vary plant.J_kgm2: the value -1e-05 is out of"},
        {{"--vary", "plant.noise_seed=1,2.5"}, "--vary plant.noise_seed: the value 2.5 is out of"},
        // Finite numbers whose values are not.
        {{"--vary", "kp_vel=1e308:-1e308:3"}, "HI - LO (-inf) is not a finite number"},
        {{"--random", "kp_vel=uniform:-1e308:1e308", "--samples", "2"}, "not finite"},
        {{"--random", "plant.Rs_ohm=tol:1e308:100", "--samples", "2"}, "not finite"},
        // A varied value would replace what --set or --signal gives.
        {{"--set", "kp_vel=0.05", "--vary", "kp_vel=0.04,0.06"},
         "'kp_vel' is given by --set and varied"},
        {{"--signal", "pos_ref=sine:0:0.5:2", "--vary", "pos_ref=1,2"},
         "'pos_ref' is given by --signal and varied"},
        // What the Slurm script sets itself, refused before the folder is made.
        {{"--vary", "kp_vel=1,2", "--slurm=print", "--slurm-opt=--array=0-99"},
         "the sweep's script sets --array itself"},
        {{"--vary", "kp_vel=1,2", "--slurm=print", "--slurm-opt=--output=/tmp/x.out"},
         "sets --output itself"},
        {{"--vary", "kp_vel=1,2", "--slurm=print", "--slurm-opt=-Jname"}, "sets --job-name itself"},
        {{"--vary", "kp_vel=1,2", "--slurm=print", "--slurm-opt=--arr=1"}, "sets --array itself"},
        {{"--vary", "kp_vel=1,2", "--slurm=print", "--slurm-opt=--time=5\nrm -rf /"},
         "expected one option of sbatch"},
        {{"--vary", "kp_vel=1:2:5000", "--slurm=print", "--slurm-chunk", "2"},
         "make 2500 array tasks"},
        {{"--vary", "kp_vell=1,2"}, "unknown signal 'kp_vell'; did you mean 'kp_vel'?"},
        {{"--vary", "plant.J_kgm=1,2"}, "unknown plant parameter 'plant.J_kgm'"},
        {{"--vary", "theta_m=1,2"}, "written from the plant's sensors"},
        {{"--vary", "duty_a=1,2"}, "signal 'duty_a' is an output of the controller"},
        {{"--random", "fault=uniform:0:1", "--samples", "2"},
         "signal 'fault' is an output of the controller"},
        {{"--set", "duty_a=1", "--vary", "kp_vel=1"},
         "--set: signal 'duty_a' is an output of the controller"},
        {{"--signal", "vel_ref=ramp:0:1", "--vary", "kp_vel=1"},
         "--signal: signal 'vel_ref' is an output of the controller"},
        {{"--vary", "kp_vel="}, "no values"},
        {{"--vary", "kp_vel=1:2:0"}, "N must be a whole number"},
        {{"--vary", "kp_vel=2:1:3:log"}, "0 < LO <= HI"},
        {{"--vary", "kp_vel=1,nan"}, "not a finite number"},
        {{"--random", "plant.J_kgm2=normal:2e-5:-1e-6", "--samples", "3"},
         "standard deviation must not be negative"},
        {{"--random", "plant.J_kgm2=uniform:1:2"}, "needs --samples"},
        {{"--require", "overshot_pct<=5", "--vary", "kp_vel=1"}, "unknown metric 'overshot_pct'"},
        {{"--vary", "kp_vel=1", "--vary", "kp_vel=2"}, "'kp_vel' is varied twice"},
        {{"--vary", "kp_vel=1", "--workers", "0"},
         "--workers must be a whole number from 1 to 1024"},
        {{"--vary", "kp_vel=1", "--plan", "/no/such/plan.toml"}, "cannot read the plan file"},
        {{"--vary", "kp_vel=1", "--slurm=later"}, "--slurm takes no value or =print"},
    };
    for (const bad &c : cases) {
        std::string text;
        for (const std::string &a : c.args) {
            text += a + " ";
        }
        SCOPED_TRACE(text);
        const std::string dir = test_dir + "/cli-bad";
        fs::remove_all(dir);
        std::string err;
        EXPECT_EQ(sweep(with_out(c.args, dir), &err), 2);
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_FALSE(fs::exists(dir)) << "a case ran";
    }
}

} // namespace

TEST(SweepCli, ACaseFollowsTheProfileOfSignalAsAPlainRunDoes)
{
    const std::vector<std::string> plan = {"--t-end", "0.05", "--vary", "kp_vel=0.05",
                                           "--keep-traces"};
    const std::string profile = "pos_ref=sine:0:0.5:20";
    const std::string steps = test_dir + "/cli-signal-steps";
    const std::string sine = test_dir + "/cli-signal-sine";
    const std::string plain = test_dir + "/cli-signal-plain";
    fs::remove_all(steps);
    fs::remove_all(sine);
    fs::remove_all(plain);
    ASSERT_EQ(sweep(with_out(plan, steps)), 0);
    std::vector<std::string> with_signal = with_out(plan, sine);
    with_signal.insert(with_signal.end(), {"--signal", profile});
    ASSERT_EQ(sweep(with_signal), 0);
    EXPECT_NE(slurp(sine + "/results.csv"), slurp(steps + "/results.csv"));
    EXPECT_NE(slurp(sine + "/plan.toml").find(profile), std::string::npos);

    ASSERT_EQ(
        plain_run({"--t-end", "0.05", "--set", "kp_vel=0.05", "--signal", profile, "--out", plain}),
        0);
    const std::string trace = slurp(sine + "/traces/case-0/run.csv");
    EXPECT_FALSE(trace.empty());
    EXPECT_EQ(trace, slurp(plain + "/run.csv"));
}

namespace {

// The line of text that starts with label, without it.
std::string after_label(const std::string &text, const std::string &label)
{
    const std::size_t at = text.find("\n" + label);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no line " << label << " in\n" << text;
        return "";
    }
    const std::size_t from = at + 1 + label.size();
    return text.substr(from, text.find('\n', from) - from);
}

// x as the summary prints a figure (%.6g), and a time in ms (%.1f ms).
std::string g6(double x)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6g", x);
    return buf;
}
std::string in_ms(double t_s)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f ms", 1e3 * t_s);
    return buf;
}

// The row of results.csv whose first field is index, by column name.
std::map<std::string, std::string> result_row(const std::string &csv, std::size_t index)
{
    std::istringstream in(csv);
    std::string line;
    std::getline(in, line);
    const std::vector<std::string> names = sim_test::split(line);
    while (std::getline(in, line)) {
        const std::vector<std::string> f = sim_test::split(line);
        if (!f.empty() && f[0] == std::to_string(index)) {
            std::map<std::string, std::string> row;
            for (std::size_t i = 0; i < names.size() && i < f.size(); ++i) {
                row[names[i]] = f[i];
            }
            return row;
        }
    }
    ADD_FAILURE() << "no case " << index << " in\n" << csv;
    return {};
}

} // namespace

// Each metric of a sweep's row is the figure the plain run of the same case
// prints in its summary: the same run, the same column for each metric.
TEST(SweepCli, ARowOfResultsIsThePlainRunsSummaryOfItsCase)
{
    const struct {
        std::string scenario;
        std::string t_end;
        std::vector<std::string> kp_vel;
    } sweeps[] = {
        {"velocity", "0.3", {"0.05", "0.12"}}, // a speed step, then a load step
        {"position", "0.3", {"0.1"}},          // the move, with overshoot
        {"fault", "0.2", {"0.05"}},            // a trip: the fault code
    };
    for (const auto &s : sweeps) {
        SCOPED_TRACE(s.scenario);
        std::string values;
        for (const std::string &v : s.kp_vel) {
            values += (values.empty() ? "" : ",") + v;
        }
        const std::string dir = test_dir + "/cli-row-" + s.scenario;
        fs::remove_all(dir);
        ASSERT_EQ(sweep({"--scenario", s.scenario, "--t-end", s.t_end, "--vary", "kp_vel=" + values,
                         "--out", dir}),
                  0);
        const std::string csv = slurp(dir + "/results.csv");
        for (std::size_t i = 0; i < s.kp_vel.size(); ++i) {
            SCOPED_TRACE(s.kp_vel[i]);
            const std::string plain = dir + "-plain-" + std::to_string(i);
            ASSERT_EQ(plain_run({"--scenario", s.scenario, "--t-end", s.t_end, "--set",
                                 "kp_vel=" + s.kp_vel[i], "--no-csv", "--out", plain}),
                      0);
            const std::string text = "\n" + slurp(plain + "/summary.txt");
            std::map<std::string, std::string> row = result_row(csv, i);
            auto metric = [&](const char *name) { return std::strtod(row[name].c_str(), nullptr); };

            const std::string rise = after_label(text, "rise time      ");
            EXPECT_EQ(rise, in_ms(metric("rise_time_s")) + " (10-90 %)");
            EXPECT_EQ(after_label(text, "overshoot      "), g6(metric("overshoot_pct")) + " %");
            EXPECT_EQ(after_label(text, "settling time  "),
                      in_ms(metric("settling_time_s")) + " to within 2 %");
            const std::string error = g6(metric("steady_error")) + " ";
            EXPECT_EQ(after_label(text, "steady error   ").substr(0, error.size()), error);
            const std::string peaks = after_label(text, "peak current   ");
            EXPECT_EQ(peaks.rfind("phase " + g6(metric("peak_current_a")) + " A at", 0), 0u)
                << peaks;
            EXPECT_NE(peaks.find("DC link " + g6(metric("peak_dc_current_a")) + " A at"),
                      std::string::npos)
                << peaks;
            EXPECT_EQ(
                after_label(text, "energy         ").rfind(g6(metric("energy_j")) + " J drawn", 0),
                0u);
            const std::string fault = after_label(text, "fault          ");
            if (metric("fault") == 0.0) {
                EXPECT_EQ(fault, "none");
                EXPECT_EQ(row["status"], "ok");
            } else {
                EXPECT_EQ(fault.rfind(g6(metric("fault")) + " (", 0), 0u) << fault;
                EXPECT_EQ(row["status"], "tripped");
            }
        }
    }
}

// Kept traces in the format asked for, on the command line or in the plan
// file; the format changes neither the plan nor the results.
TEST(SweepCli, KeptTracesTakeTheFormatOfTraceOrThePlanFile)
{
    const std::vector<std::string> plan = {"--t-end", "0.02", "--vary", "kp_vel=0.05,0.1",
                                           "--keep-traces"};
    const std::string csv = test_dir + "/cli-trace-csv";
    const std::string mat = test_dir + "/cli-trace-mat";
    const std::string file = test_dir + "/cli-trace-plan";
    for (const std::string &d : {csv, mat, file}) {
        fs::remove_all(d);
    }
    ASSERT_EQ(sweep(with_out(plan, csv)), 0);
    std::vector<std::string> as_mat = with_out(plan, mat);
    as_mat.insert(as_mat.end(), {"--trace", "mat", "--trace-every", "2"});
    ASSERT_EQ(sweep(as_mat), 0);
    fs::create_directories(file);
    {
        std::ofstream f(file + "/plan.in.toml");
        f << "t-end = 0.02\nvary = [\"kp_vel=0.05,0.1\"]\ntrace = \"mat\"\n";
    }
    ASSERT_EQ(sweep({"--plan", file + "/plan.in.toml", "--keep-traces", "--out", file + "/out"}),
              0);
    for (int i = 0; i < 2; ++i) {
        const std::string c = "/traces/case-" + std::to_string(i);
        EXPECT_TRUE(fs::exists(csv + c + "/run.csv"));
        EXPECT_FALSE(fs::exists(csv + c + "/run.mat"));
        EXPECT_TRUE(fs::exists(mat + c + "/run.mat"));
        EXPECT_FALSE(fs::exists(mat + c + "/run.csv"));
        EXPECT_TRUE(fs::exists(file + "/out" + c + "/run.mat"));
    }
    EXPECT_EQ(slurp(mat + "/results.csv"), slurp(csv + "/results.csv"));
    EXPECT_EQ(slurp(file + "/out/results.csv"), slurp(csv + "/results.csv"));
    EXPECT_EQ(slurp(mat + "/plan.toml"), slurp(csv + "/plan.toml"));
    std::string err;
    EXPECT_EQ(
        sweep(with_out({"--vary", "kp_vel=0.1", "--trace", "hdf5"}, test_dir + "/cli-bad"), &err),
        2);
    EXPECT_NE(err.find("--trace must be csv or mat, got 'hdf5'"), std::string::npos) << err;
}
