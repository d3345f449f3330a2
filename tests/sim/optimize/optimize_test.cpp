// ostrel-sim optimize end to end, through the program on the real FMU: the
// proof on the velocity scenario (tune's gains miss the settling bound,
// the optimized ones pass on fresh samples with the margin bode measures),
// the same gains on any number of workers and after a SIGKILL and a
// resume, and candidates that trip counted as infeasible.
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
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char **environ;

namespace {

namespace fs = std::filesystem;

const std::string test_dir = OSTREL_SIM_TEST_DIR;

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::size_t lines_of(const std::string &path)
{
    const std::string text = slurp(path);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Starts ostrel-sim with args in a process group of its own, stdout and
// stderr to files.
pid_t start_sim(const std::vector<std::string> &args, const std::string &out_path,
                const std::string &err_path)
{
    std::vector<std::string> all = {OSTREL_SIM_EXE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return pid;
}

int wait_exit(pid_t pid)
{
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// Runs ostrel-sim; answers the exit status, its stdout and stderr.
int sim(const std::vector<std::string> &args, std::string *out = nullptr,
        std::string *err = nullptr)
{
    const std::string stem =
        test_dir + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const int code = wait_exit(start_sim(args, stem + ".stdout", stem + ".stderr"));
    if (out != nullptr) {
        *out = slurp(stem + ".stdout");
    }
    if (err != nullptr) {
        *err = slurp(stem + ".stderr");
    }
    return code;
}

std::vector<std::string> optimize_args(std::vector<std::string> args, const std::string &dir)
{
    std::vector<std::string> all = {"optimize", "--fmu", OSTREL_FMU, "--quiet", "--out", dir};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// The rows of a results.csv as fields.
std::vector<std::vector<std::string>> csv_rows(const std::string &path)
{
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(slurp(path));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::size_t from = 0;
        for (;;) {
            const std::size_t at = line.find(',', from);
            f.push_back(line.substr(from, at - from));
            if (at == std::string::npos) {
                break;
            }
            from = at + 1;
        }
        rows.push_back(f);
    }
    return rows;
}

std::size_t column_of(const std::vector<std::string> &header, const std::string &name)
{
    return static_cast<std::size_t>(std::find(header.begin(), header.end(), name) - header.begin());
}

// The words after "--set" in best.txt's --set line.
std::vector<std::string> best_sets(const std::string &dir)
{
    std::istringstream in(slurp(dir + "/best.txt"));
    std::string line;
    std::getline(in, line);
    std::getline(in, line);
    std::istringstream words(line);
    std::vector<std::string> out;
    std::string w;
    while (words >> w) {
        if (w != "--set") {
            out.push_back(w);
        }
    }
    return out;
}

// Default motor, velocity scenario, inertia +-50 % and resistance +-20 %:
// overshoot at most 10 %, settling within 30 ms, a phase margin of at
// least 45 deg. About 5 s on all cores.
TEST(Optimize, TheGainsPassWhereTunesMissOnFreshSamples)
{
    const std::string dir = test_dir + "/proof";
    fs::remove_all(dir);
    std::string out;
    std::string err;
    const int code = sim(optimize_args({"--scenario",
                                        "velocity",
                                        "--t-end",
                                        "0.2",
                                        "--random",
                                        "plant.J_kgm2=tol:2e-5:50",
                                        "--random",
                                        "plant.Rs_ohm=tol:0.11:20",
                                        "--samples",
                                        "128",
                                        "--seed",
                                        "1",
                                        "--require",
                                        "overshoot_pct<=10",
                                        "--require",
                                        "settling_time_s<=0.03",
                                        "--require",
                                        "phase_margin_deg>=45",
                                        "--validate-samples",
                                        "500"},
                                       dir),
                         &out, &err);
    ASSERT_EQ(code, 0) << out << err;

    // tune's gains miss the settling bound in at least 5 % of the fresh
    // samples.
    const auto tune = csv_rows(dir + "/validate-tune/results.csv");
    ASSERT_EQ(tune.size(), 501u);
    const std::size_t settling = column_of(tune[0], "settling_time_s");
    ASSERT_LT(settling, tune[0].size());
    std::size_t tune_missed = 0;
    for (std::size_t i = 1; i < tune.size(); ++i) {
        const std::string &x = tune[i][settling];
        tune_missed += (x == "n/a" || std::stod(x) > 0.03) ? 1u : 0u;
    }
    EXPECT_GE(tune_missed, 25u) << "tune's gains should miss 30 ms in at least 5 % of 500";

    // The optimized gains pass in at least 99 % of 500 fresh samples, on a
    // seed the optimization never saw.
    const auto best = csv_rows(dir + "/validate-best/results.csv");
    ASSERT_EQ(best.size(), 501u);
    const std::size_t pass = column_of(best[0], "pass");
    const std::size_t status = column_of(best[0], "status");
    std::size_t passed = 0;
    for (std::size_t i = 1; i < best.size(); ++i) {
        passed += best[i][pass] == "pass" && best[i][status] == "ok" ? 1u : 0u;
    }
    EXPECT_GE(passed, 495u);
    EXPECT_NE(slurp(dir + "/validate-best/plan.toml").find("seed = 2"), std::string::npos);

    // bode, run on its own on the optimized gains over its default range,
    // measures a phase margin of at least 45 deg.
    std::vector<std::string> bode = {"bode",  "--fmu", OSTREL_FMU,         "--loop",
                                     "speed", "--out", dir + "/bode-check"};
    for (const std::string &s : best_sets(dir)) {
        bode.insert(bode.end(), {"--set", s});
    }
    ASSERT_EQ(bode.size(), 7u + 2u * 4u) << slurp(dir + "/best.txt");
    std::string bode_out;
    ASSERT_EQ(sim(bode, &bode_out), 0) << bode_out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(bode_out, m, std::regex("phase margin +([0-9.]+) deg")))
        << bode_out;
    EXPECT_GE(std::stod(m[1]), 45.0) << bode_out;

    // The validation is a sweep folder: the sweep of its plan gives the same
    // results.csv.
    const int sweep_code =
        sim({"sweep", "--fmu", OSTREL_FMU, "--plan", dir + "/validate-best/plan.toml", "--out",
             dir + "/sweep-check", "--quiet", "--no-plots"});
    ASSERT_TRUE(sweep_code == 0 || sweep_code == 8) << sweep_code;
    EXPECT_EQ(slurp(dir + "/sweep-check/results.csv"), slurp(dir + "/validate-best/results.csv"));

    // What the folder holds.
    for (const char *f : {"/history.csv", "/summary.txt", "/best.txt", "/plan.toml",
                          "/plots/convergence.png", "/plots/distributions.png",
                          "/validate-best/summary.txt", "/validate-tune/plots/histograms.png"}) {
        EXPECT_TRUE(fs::exists(dir + f)) << f;
    }
    EXPECT_NE(out.find("[controller]\nkp_cur = "), std::string::npos) << out;
    EXPECT_NE(out.find("pass, validation (seed 2)"), std::string::npos) << out;
}

const std::vector<std::string> small_problem = {"--scenario",      "velocity",
                                                "--t-end",         "0.1",
                                                "--random",        "plant.J_kgm2=tol:2e-5:50",
                                                "--samples",       "12",
                                                "--require",       "overshoot_pct<=10",
                                                "--require",       "phase_margin_deg>=45",
                                                "--gain",          "kp_vel",
                                                "--gain",          "ki_vel",
                                                "--max-evals",     "30",
                                                "--margin-points", "8",
                                                "--no-plots"};

std::vector<std::string> with(std::vector<std::string> args, std::vector<std::string> more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Everything but the wall times: the same bytes.
void expect_same_folders(const std::string &a, const std::string &b)
{
    for (const char *f : {"/history.csv", "/best.txt", "/summary.txt", "/journal",
                          "/validate-best/results.csv", "/validate-tune/results.csv"}) {
        EXPECT_EQ(slurp(a + f), slurp(b + f)) << f;
        EXPECT_FALSE(slurp(a + f).empty()) << f;
    }
}

TEST(Optimize, TheSameGainsOnAnyNumberOfWorkersAndAfterAKill)
{
    const std::string one = test_dir + "/one-worker";
    const std::string five = test_dir + "/five-workers";
    const std::string cut = test_dir + "/killed";
    for (const std::string &d : {one, five, cut}) {
        fs::remove_all(d);
    }
    std::string out;
    ASSERT_EQ(sim(optimize_args(with(small_problem, {"--workers", "1"}), one), &out), 0) << out;
    ASSERT_EQ(sim(optimize_args(with(small_problem, {"--workers", "5"}), five)), 0);
    expect_same_folders(one, five);
    const std::size_t evaluations = lines_of(one + "/journal");
    ASSERT_GE(evaluations, 10u);

    // SIGTERM to the whole group (as a batch system's cancel): exit 143,
    // the evaluations that ended kept. Then SIGKILL to the resumed one in
    // the middle of the optimization: the journal keeps what ended, and the
    // same command replays it and goes on to the same end.
    auto interrupt_after = [&](std::size_t lines, int sig) {
        const pid_t pid = start_sim(optimize_args(with(small_problem, {"--workers", "3"}), cut),
                                    "/dev/null", cut + ".stderr");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (lines_of(cut + "/journal") < lines && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::kill(-pid, sig);
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    };
    int status = interrupt_after(3, SIGTERM);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal, not by the program";
    EXPECT_EQ(WEXITSTATUS(status), 143);
    EXPECT_GE(lines_of(cut + "/journal"), 3u);
    EXPECT_NE(slurp(cut + ".stderr").find("run the same command again to resume"),
              std::string::npos)
        << slurp(cut + ".stderr");
    status = interrupt_after(evaluations / 2, SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the optimization ended before it was killed";
    const std::size_t kept = lines_of(cut + "/journal");
    EXPECT_LT(kept, evaluations);
    EXPECT_FALSE(fs::exists(cut + "/history.csv"));
    std::string err;
    ASSERT_EQ(sim(optimize_args(with(small_problem, {"--workers", "2"}), cut), &out, &err), 0)
        << err;
    expect_same_folders(one, cut);

    // Run again on a finished folder: everything from the journal, the
    // same outputs.
    ASSERT_EQ(sim(optimize_args(with(small_problem, {"--workers", "2"}), cut)), 0);
    expect_same_folders(one, cut);

    // Another problem on the folder is refused, the folder left as it was.
    ASSERT_EQ(sim(optimize_args(with(small_problem, {"--robust", "p90"}), cut), &out, &err), 2);
    EXPECT_NE(err.find("holds another optimization"), std::string::npos) << err;
    expect_same_folders(one, cut);
}

TEST(Optimize, CandidatesThatTripOrDivergeAreInfeasibleNotACrash)
{
    // The fault scenario trips on its supply dip whatever the gains; a step
    // of 20 ms makes the position loop diverge.
    const struct {
        const char *name;
        std::vector<std::string> args;
        const char *status;
    } cases[] = {
        {"tripping", {"--scenario", "fault", "--t-end", "0.2"}, ",tripped,"},
        {"diverging",
         {"--dt", "0.02", "--t-end", "0.2", "--gain", "kp_vel=0.05:0.5"},
         ",diverged,"},
    };
    for (const auto &c : cases) {
        const std::string dir = test_dir + "/" + c.name;
        fs::remove_all(dir);
        std::string out;
        std::string err;
        const int code =
            sim(optimize_args(with(c.args, {"--random", "plant.J_kgm2=tol:2e-5:50", "--samples",
                                            "4", "--max-evals", "5", "--no-plots"}),
                              dir),
                &out, &err);
        EXPECT_EQ(code, 8) << c.name << out << err;
        EXPECT_NE(out.find("the least infeasible: no candidate met completed"), std::string::npos)
            << out;
        const auto history = csv_rows(dir + "/history.csv");
        ASSERT_EQ(history.size(), 6u) << c.name;
        const std::size_t feasible = column_of(history[0], "feasible");
        const std::size_t worst = column_of(history[0], "worst_requirement");
        for (std::size_t i = 1; i < history.size(); ++i) {
            EXPECT_EQ(history[i][feasible], "no") << c.name;
            EXPECT_EQ(history[i][worst], "completed") << c.name;
        }
        const std::string results = slurp(dir + "/validate-best/results.csv");
        EXPECT_NE(results.find(c.status), std::string::npos) << results.substr(0, 2000);
    }
}

} // namespace
