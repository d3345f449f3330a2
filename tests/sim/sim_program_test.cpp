// ostrel-sim end to end: what it writes, its exit statuses, how it ends on a
// signal, and the FMU it loads. The closed loop itself is tested in-process
// (sim_loop_test.cpp).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim_run_support.h"

namespace {

using sim_test::read_csv;
using sim_test::run_sim;
using sim_test::slurp;
using sim_test::table;
namespace fs = std::filesystem;

std::string out_dir(const std::string &name)
{
    const std::string dir = std::string(OSTREL_SIM_TEST_DIR) + "/" + name;
    fs::remove_all(dir);
    return dir;
}

std::string without_timing(const std::string &text)
{
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(start, end - start);
        if (line.rfind("timing", 0) != 0) {
            out += line;
        }
        start = end;
    }
    return out;
}

TEST(SimOutput, CsvAndSummaryAreReproducedBetweenRuns)
{
    const std::string a = out_dir("repro-a");
    const std::string b = out_dir("repro-b");
    ASSERT_EQ(run_sim({"--scenario", "velocity", "--t-end", "0.25", "--out", a}), 0);
    ASSERT_EQ(run_sim({"--scenario", "velocity", "--t-end", "0.25", "--out", b}), 0);
    const std::string csv = slurp(a + "/run.csv");
    EXPECT_GT(csv.size(), 1000u);
    EXPECT_TRUE(csv == slurp(b + "/run.csv"));
    const std::string sa = slurp(a + "/summary.txt");
    EXPECT_NE(sa.find("timing"), std::string::npos);
    EXPECT_NE(without_timing(sa).find("rise time"), std::string::npos);
    EXPECT_EQ(without_timing(sa), without_timing(slurp(b + "/summary.txt")));
    // Nothing but the outputs is left in the folder.
    for (const auto &e : fs::directory_iterator(a)) {
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name == "run.csv" || name == "summary.txt" || name == "plot.png" ||
                    name == "plot.gp")
            << name;
    }
}

TEST(SimOutput, CsvNumbersReadBackExactly)
{
    const std::string dir = out_dir("read-back");
    ASSERT_EQ(run_sim({"--scenario", "torque", "--t-end", "0.005", "--out", dir}), 0);
    const table t = read_csv(dir + "/run.csv");
    ASSERT_EQ(t.rows.size(), 51u);
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
        for (std::size_t c = 0; c < t.text[r].size(); ++c) {
            char buf[40];
            std::snprintf(buf, sizeof buf, "%.17g", t.rows[r][c]);
            ASSERT_EQ(t.text[r][c], buf);
        }
    }
}

// A run that fails leaves the previous results as they were; a run without
// run.csv removes the earlier run.csv and plot, which no longer match the
// summary.
TEST(SimOutput, AFailedRunLeavesThePreviousResultsUntouched)
{
    const std::string dir = out_dir("keep-results");
    ASSERT_EQ(run_sim({"--scenario", "torque", "--t-end", "0.01", "--out", dir}), 0);
    const std::vector<std::string> files = {"run.csv", "summary.txt", "plot.png", "plot.gp"};
    std::vector<std::string> before;
    for (const std::string &f : files) {
        before.push_back(slurp(dir + "/" + f));
        ASSERT_FALSE(before.back().empty()) << f;
    }
    // An FMU that fails, and a mistake in the command line.
    EXPECT_EQ(run_sim({"--scenario", "velocity", "--fmu",
                       std::string(OSTREL_BAD_FMU_DIR) + "/renamed_variable.fmu", "--out", dir}),
              3);
    EXPECT_EQ(run_sim({"--scenario", "velocity", "--set", "kp_vell=1", "--out", dir}), 2);
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_TRUE(slurp(dir + "/" + files[i]) == before[i]) << files[i] << " changed";
    }
    ASSERT_EQ(run_sim({"--scenario", "torque", "--t-end", "0.01", "--no-csv", "--out", dir}), 0);
    EXPECT_TRUE(fs::exists(dir + "/summary.txt"));
    EXPECT_FALSE(fs::exists(dir + "/run.csv"));
    EXPECT_FALSE(fs::exists(dir + "/plot.png"));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto &e : fs::directory_iterator(dir)) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u); // no temporary file is left behind
}

// Exit status of ostrel-sim with stdout and stderr set up by the caller's
// file actions; the status is 128 + N for a death by signal N.
int spawn_and_wait(const std::vector<std::string> &args, posix_spawn_file_actions_t *actions,
                   pid_t *pid_out = nullptr, bool wait = true)
{
    std::vector<std::string> all = {OSTREL_SIM_EXE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], actions, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    if (pid_out != nullptr) {
        *pid_out = pid;
    }
    if (!wait) {
        return 0;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Output that cannot be written is exit status 4: the folder, or the
// standard output (full, or closed).
TEST(SimOutput, OutputThatCannotBeWrittenIsExitStatusFour)
{
    const std::string dir = out_dir("unwritable");
    fs::create_directories(dir);
    {
        std::FILE *f = std::fopen((dir + "/a-file").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    EXPECT_EQ(run_sim({"--t-end", "0.01", "--out", dir + "/a-file/out"}), 4);

    struct stdout_case {
        const char *what;
        bool closed; // else /dev/full
    };
    for (const stdout_case c : {stdout_case{"full", false}, stdout_case{"closed", true}}) {
        SCOPED_TRACE(c.what);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (c.closed) {
            posix_spawn_file_actions_addclose(&actions, 1);
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", 01 /* O_WRONLY */, 0);
        }
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 01, 0);
        const std::string out = dir + "/" + c.what;
        EXPECT_EQ(spawn_and_wait({"--t-end", "0.01", "--no-csv", "--out", out}, &actions), 4);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_FALSE(fs::exists(out + "/summary.txt")); // the run failed: nothing written
    }
}

// SIGINT, SIGTERM and SIGHUP end the run at the next period: exit status
// 128 + signal, the unpacked FMU removed, no output written.
TEST(SimSignal, EndsTheRunCleanlyWithItsStatus)
{
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        const std::string dir = out_dir("signal-" + std::to_string(sig));
        const std::string tmp = dir + "/tmp";
        fs::create_directories(tmp);
        ASSERT_EQ(setenv("TMPDIR", tmp.c_str(), 1), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 01, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 01, 0);
        pid_t pid = 0;
        // About 5 ms a period: minutes in all, unless the signal ends it.
        ASSERT_EQ(spawn_and_wait({"--set", "plant.substeps=100000", "--out", dir + "/out"},
                                 &actions, &pid, false),
                  0);
        posix_spawn_file_actions_destroy(&actions);
        unsetenv("TMPDIR");
        // The FMU is unpacked, the run started: the folder is there.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (fs::is_empty(tmp) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_EQ(kill(pid, sig), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
        EXPECT_TRUE(fs::is_empty(tmp)) << "the unpacked FMU is left behind";
        EXPECT_FALSE(fs::exists(dir + "/out/summary.txt"));
        EXPECT_FALSE(fs::exists(dir + "/out/run.csv"));
    }
}

// A step too long for the gains: the run ends as diverged with its own
// status, and the summary says when, what and why.
TEST(SimDiverged, EndsTheRunWithItsStatusAndSaysWhen)
{
    const std::string dir = out_dir("diverged");
    ASSERT_EQ(run_sim({"--dt", "0.1", "--out", dir}), 5);
    const std::string s = slurp(dir + "/summary.txt");
    EXPECT_NE(s.find("DIVERGED       at 100.0 ms (period 1): plant_i_d_a is not finite"),
              std::string::npos)
        << s;
    EXPECT_EQ(s.find("nan"), std::string::npos) << s;
    EXPECT_EQ(read_csv(dir + "/run.csv").rows.size(), 1u);
}

TEST(SimFmu, LoadsACopyUnderAnotherNameAndAnUnpackedFolder)
{
    const std::string dir = out_dir("copied-fmu");
    fs::create_directories(dir);
    const std::string copy = dir + "/Elsewhere.fmu";
    fs::copy_file(OSTREL_FMU, copy);
    EXPECT_EQ(run_sim({"--fmu", copy, "--t-end", "0.01", "--no-csv", "--out", dir + "/a"}), 0);
    EXPECT_EQ(
        run_sim({"--fmu", OSTREL_FMU_FOLDER, "--t-end", "0.01", "--no-csv", "--out", dir + "/b"}),
        0);
    EXPECT_TRUE(fs::exists(dir + "/a/summary.txt"));
    EXPECT_FALSE(fs::exists(dir + "/a/run.csv"));
}

TEST(SimFmu, UnpackedCopyIsRemovedAfterARunAndAfterAnError)
{
    const std::string dir = out_dir("temp-removal");
    const std::string tmp = dir + "/tmp";
    fs::create_directories(tmp);
    ASSERT_EQ(setenv("TMPDIR", tmp.c_str(), 1), 0);
    EXPECT_EQ(run_sim({"--t-end", "0.01", "--no-csv", "--out", dir + "/a"}), 0);
    EXPECT_EQ(run_sim({"--fmu", std::string(OSTREL_BAD_FMU_DIR) + "/renamed_variable.fmu",
                       "--no-csv", "--out", dir + "/b"}),
              3);
    EXPECT_EQ(run_sim({"--set", "no_such_signal=1", "--no-csv", "--out", dir + "/c"}), 2);
    unsetenv("TMPDIR");
    EXPECT_TRUE(fs::is_empty(tmp));
}

} // namespace
