// ostrel-sim end to end: what it writes, its exit statuses, how it ends on a
// signal, and the FMU it loads. The closed loop itself is tested in-process
// (sim_loop_test.cpp).
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sim_run_support.h"

namespace {

using sim_test::read_csv;
using sim_test::run_sim;
using sim_test::slurp;
using sim_test::table;
using sim_test::without_timing;
namespace fs = std::filesystem;

std::string out_dir(const std::string &name)
{
    const std::string dir = std::string(OSTREL_SIM_TEST_DIR) + "/" + name;
    fs::remove_all(dir);
    return dir;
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
                    name == "plot.gp" || name == "plot.bin" || name == "report.html")
            << name;
    }
    EXPECT_TRUE(slurp(a + "/plot.bin") == slurp(b + "/plot.bin"));
    EXPECT_TRUE(fs::is_regular_file(a + "/report.html"));
}

// --no-report writes no report.html and removes an older one, which would no
// longer match the run; --no-csv draws no traces, so it writes none either.
TEST(SimOutput, NoReportWritesNoneAndRemovesAnOlderOne)
{
    const std::string dir = out_dir("no-report");
    ASSERT_EQ(run_sim({"--scenario", "torque", "--t-end", "0.01", "--out", dir}), 0);
    ASSERT_TRUE(fs::is_regular_file(dir + "/report.html"));
    ASSERT_EQ(run_sim({"--scenario", "torque", "--t-end", "0.01", "--no-report", "--out", dir}), 0);
    EXPECT_FALSE(fs::exists(dir + "/report.html"));
    EXPECT_TRUE(fs::is_regular_file(dir + "/run.csv"));
    ASSERT_EQ(run_sim({"--scenario", "torque", "--t-end", "0.01", "--out", dir}), 0);
    ASSERT_TRUE(fs::is_regular_file(dir + "/report.html"));
    ASSERT_EQ(run_sim({"--scenario", "torque", "--t-end", "0.01", "--no-csv", "--out", dir}), 0);
    EXPECT_FALSE(fs::exists(dir + "/report.html"));
}

TEST(SimOutput, CsvNumbersReadBackExactly)
{
    const std::string dir = out_dir("read-back");
    ASSERT_EQ(run_sim({"--scenario", "torque", "--t-end", "0.005", "--out", dir}), 0);
    const table t = read_csv(dir + "/run.csv");
    ASSERT_EQ(t.rows.size(), 51u);
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
        for (std::size_t c = 0; c < t.text[r].size(); ++c) {
            // The shortest text that reads back as the same double.
            char buf[40];
            const auto end = std::to_chars(buf, buf + sizeof buf, t.rows[r][c]).ptr;
            ASSERT_EQ(t.text[r][c], std::string(buf, end));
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

    enum class sink { full, closed, broken_pipe };
    const std::pair<const char *, sink> sinks[] = {
        {"full", sink::full}, {"closed", sink::closed}, {"broken-pipe", sink::broken_pipe}};
    for (const auto &[what, kind] : sinks) {
        SCOPED_TRACE(what);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int pipe_fd[2] = {-1, -1};
        if (kind == sink::closed) {
            posix_spawn_file_actions_addclose(&actions, 1);
        } else if (kind == sink::full) {
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", 01 /* O_WRONLY */, 0);
        } else {
            ASSERT_EQ(pipe(pipe_fd), 0);
            close(pipe_fd[0]); // nobody reads
            posix_spawn_file_actions_adddup2(&actions, pipe_fd[1], 1);
        }
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 01, 0);
        const std::string out = dir + "/" + what;
        fs::create_directories(out);
        EXPECT_EQ(sim_test::wait_status(
                      sim_test::spawn(OSTREL_SIM_EXE, {"--t-end", "0.01", "--out", out}, &actions)),
                  4);
        posix_spawn_file_actions_destroy(&actions);
        if (pipe_fd[1] >= 0) {
            close(pipe_fd[1]);
        }
        // The run failed: nothing written, no temporary file left.
        EXPECT_TRUE(fs::is_empty(out));
    }
}

// A plot.png that gnuplot leaves incomplete (here a gnuplot that writes half
// a PNG file and exits 0, as on a full disk) is an output error, and the
// previous results stay.
TEST(SimOutput, AnIncompletePlotIsAnError)
{
    const std::string dir = out_dir("incomplete-plot");
    ASSERT_EQ(run_sim({"--scenario", "torque", "--t-end", "0.01", "--out", dir + "/out"}), 0);
    const std::string before = slurp(dir + "/out/run.csv");
    const std::string bin = dir + "/bin";
    fs::create_directories(bin);
    {
        std::FILE *f = std::fopen((bin + "/gnuplot").c_str(), "w");
        ASSERT_NE(f, nullptr);
        // -e "csv = '...'; png = '<name>'" script: the PNG signature, no IEND.
        std::fputs("#!/bin/sh\n"
                   "png=$(printf '%s' \"$2\" | sed -n \"s/.*png = '\\([^']*\\)'.*/\\1/p\")\n"
                   "printf '\\211PNG\\r\\n\\032\\nhalf a file' > \"$png\"\n",
                   f);
        std::fclose(f);
        fs::permissions(bin + "/gnuplot", fs::perms::owner_all);
    }
    const std::string path = getenv("PATH") != nullptr ? getenv("PATH") : "";
    ASSERT_EQ(setenv("PATH", (bin + ":" + path).c_str(), 1), 0);
    EXPECT_EQ(run_sim({"--scenario", "velocity", "--t-end", "0.02", "--out", dir + "/out"}), 4);
    setenv("PATH", path.c_str(), 1);
    EXPECT_TRUE(slurp(dir + "/out/run.csv") == before);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto &e : fs::directory_iterator(dir + "/out")) {
        ++entries;
    }
    EXPECT_EQ(entries, 6u); // the earlier run's files, no temporary one
}

// Installed, the program finds its FMU and its scenarios beside it, in
// <exe>/../share/ostrel.
TEST(SimResources, AnInstalledProgramFindsItsFmuAndScenariosBesideIt)
{
    const std::string prefix = out_dir("installed");
    fs::create_directories(prefix + "/bin");
    fs::create_directories(prefix + "/share/ostrel/scenarios");
    fs::copy_file(OSTREL_SIM_EXE, prefix + "/bin/ostrel-sim");
    fs::copy_file(OSTREL_FMU, prefix + "/share/ostrel/Ostrel.fmu");
    {
        std::FILE *f = std::fopen((prefix + "/share/ostrel/scenarios/only.toml").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("title = \"installed\"\nt_end_s = 0.01\n[response]\nsetpoint = "
                   "\"pos_ref\"\nmeasured = \"theta_m_rad\"\n",
                   f);
        std::fclose(f);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (prefix + "/stdout").c_str(),
                                     01 | 0100 /* O_WRONLY | O_CREAT */, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 01, 0);
    const pid_t pid =
        sim_test::spawn(prefix + "/bin/ostrel-sim",
                        {"--scenario", "only", "--no-csv", "--out", prefix + "/out"}, &actions);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(sim_test::wait_status(pid), 0);
    const std::string out = slurp(prefix + "/stdout");
    EXPECT_NE(out.find("scenario       only: installed"), std::string::npos) << out;
    EXPECT_NE(out.find("run            0.01 s in 100 control periods"), std::string::npos) << out;
}

// Starts a run of minutes (about 5 ms a period) with its unpacked FMU in
// dir/tmp and its stop requests as ignored holds them (the others at their
// defaults, as a terminal gives them); answers its pid once the run started.
pid_t start_long_run(const std::string &dir, const std::vector<int> &ignored = {})
{
    const std::string tmp = dir + "/tmp";
    fs::create_directories(tmp);
    EXPECT_EQ(setenv("TMPDIR", tmp.c_str(), 1), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 01, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 01, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&defaults, sig);
    }
    std::vector<struct sigaction> before(ignored.size());
    for (std::size_t i = 0; i < ignored.size(); ++i) {
        sigdelset(&defaults, ignored[i]);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(ignored[i], &ignore, &before[i]); // inherited through the exec
    }
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    const pid_t pid = sim_test::spawn(
        OSTREL_SIM_EXE, {"--set", "plant.substeps=100000", "--out", dir + "/out"}, &actions, &attr);
    for (std::size_t i = 0; i < ignored.size(); ++i) {
        sigaction(ignored[i], &before[i], nullptr);
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    unsetenv("TMPDIR");
    // The FMU is unpacked, the run started: the folder is there.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid > 0 && fs::is_empty(tmp) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return pid;
}

// SIGINT, SIGTERM and SIGHUP end the run at the next period: exit status
// 128 + signal, the unpacked FMU removed, no output written.
TEST(SimSignal, EndsTheRunCleanlyWithItsStatus)
{
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        const std::string dir = out_dir("signal-" + std::to_string(sig));
        const std::string tmp = dir + "/tmp";
        const pid_t pid = start_long_run(dir);
        ASSERT_GT(pid, 0);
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

// A stop request that the run was started to ignore (nohup's SIGHUP, a
// background job's SIGINT) does not end it; another one still does.
TEST(SimSignal, AnIgnoredRequestStaysIgnored)
{
    for (const int sig : {SIGHUP, SIGINT}) {
        SCOPED_TRACE(sig);
        const std::string dir = out_dir("ignored-" + std::to_string(sig));
        const pid_t pid = start_long_run(dir, {sig});
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, sig), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the ignored signal ended the run";
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
        EXPECT_TRUE(fs::is_empty(dir + "/tmp")) << "the unpacked FMU is left behind";
    }
}

// The largest resident memory of ostrel-sim run with args, KiB; -1 when it
// did not exit 0.
long peak_resident_kib(const std::vector<std::string> &args)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 01 /* O_WRONLY */, 0);
    const pid_t pid = sim_test::spawn(OSTREL_SIM_EXE, args, &actions);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    struct rusage usage = {};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return -1;
    }
    return usage.ru_maxrss;
}

// The metrics are formed as the run goes: a run of 1000 s (10 million
// control periods) takes the resident memory of one of 0.5 s, within a few
// MiB.
TEST(SimMemory, ALongRunTakesTheMemoryOfAShortOne)
{
    const std::string dir = out_dir("memory");
    const long short_run = peak_resident_kib({"--t-end", "0.5", "--no-csv", "--out", dir});
    const long long_run = peak_resident_kib({"--t-end", "1000", "--no-csv", "--out", dir});
    ASSERT_GT(short_run, 0);
    ASSERT_GT(long_run, 0);
    EXPECT_LT(long_run - short_run, 4 * 1024) << short_run << " KiB against " << long_run;
}

// The entries of a folder whose names start with prefix.
std::vector<std::string> entries_starting(const std::string &dir, const std::string &prefix)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(prefix, 0) == 0) {
            found.push_back(name);
        }
    }
    return found;
}

// Every other signal that ends the process (SIGXCPU of a CPU limit, SIGXFSZ
// of a file size limit, SIGUSR1, SIGALRM, ...) still ends it by that
// signal, but leaves neither the partial run.csv in the output folder nor
// the unpacked FMU in $TMPDIR; the sweep's copy of the FMU goes too.
TEST(SimSignal, AnyOtherSignalThatEndsTheProcessLeavesNothingBehind)
{
    struct tried {
        int sig;
        bool sweep;
    };
    for (const tried t : {tried{SIGXCPU, false}, tried{SIGXFSZ, false}, tried{SIGUSR1, false},
                          tried{SIGALRM, false}, tried{SIGUSR2, false}, tried{SIGUSR1, true}}) {
        SCOPED_TRACE(std::to_string(t.sig) + (t.sweep ? " sweep" : " run"));
        const std::string dir =
            out_dir("fatal-" + std::to_string(t.sig) + (t.sweep ? "-sweep" : ""));
        const std::string tmp = dir + "/tmp";
        const std::string out = dir + "/out";
        fs::create_directories(tmp);
        ASSERT_EQ(setenv("TMPDIR", tmp.c_str(), 1), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 01, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 01, 0);
        // Minutes of running unless the signal ends it.
        const std::vector<std::string> args =
            t.sweep ? std::vector<std::string>{"sweep",     "--quiet",
                                               "--vary",    "plant.substeps=100000,100001",
                                               "--workers", "1",
                                               "--out",     out}
                    : std::vector<std::string>{"--set", "plant.substeps=100000", "--out", out};
        const pid_t pid = sim_test::spawn(OSTREL_SIM_EXE, args, &actions);
        ASSERT_GT(pid, 0);
        posix_spawn_file_actions_destroy(&actions);
        unsetenv("TMPDIR");
        // The FMU is unpacked and the run writes: a partial run.csv, or a
        // sweep's journal.
        const std::string writing = t.sweep ? "journal" : ".run.csv.";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((fs::is_empty(tmp) || entries_starting(out, writing).empty()) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_FALSE(entries_starting(out, writing).empty());
        ASSERT_EQ(kill(pid, t.sig), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), t.sig);
        EXPECT_TRUE(fs::is_empty(tmp)) << "the unpacked FMU is left behind";
        EXPECT_TRUE(entries_starting(out, ".run.csv.").empty()) << "a partial run.csv is left";
    }
}

// A run removes what an earlier run in its folder could not (one ended by
// SIGKILL): the partial files of its own outputs, and nothing else.
TEST(SimOutput, ARunRemovesStalePartialsOfItsOwnOutputs)
{
    const std::string dir = out_dir("stale-partials");
    fs::create_directories(dir);
    const std::vector<std::string> stale = {".run.csv.AbC123", ".plot.png.zz9ZZ9",
                                            ".plot.gp.000000", ".summary.txt.q1w2e3"};
    const std::vector<std::string> kept = {".run.csv.keep", ".results.csv.AbC123", "notes.txt",
                                           ".run.csv.AbC12-"};
    for (const std::string &name : stale) {
        std::ofstream(dir + "/" + name) << "left by a killed run";
    }
    for (const std::string &name : kept) {
        std::ofstream(dir + "/" + name) << "not ours";
    }
    ASSERT_EQ(run_sim({"--t-end", "0.001", "--out", dir}), 0);
    for (const std::string &name : stale) {
        EXPECT_FALSE(fs::exists(dir + "/" + name)) << name;
    }
    for (const std::string &name : kept) {
        EXPECT_TRUE(fs::exists(dir + "/" + name)) << name;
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

// A variable name with a comma, a line feed and double quotes reaches the
// header of run.csv as one quoted field (RFC 4180): every column stays put.
TEST(SimOutput, OddVariableNamesAreQuotedInTheCsvHeader)
{
    const std::string dir = out_dir("odd-name");
    ASSERT_EQ(run_sim({"--fmu", std::string(OSTREL_BAD_FMU_DIR) + "/odd_name.fmu", "--scenario",
                       "torque", "--t-end", "0.001", "--out", dir}),
              0);
    const std::string csv = slurp(dir + "/run.csv");
    // The header, read as RFC 4180 says: fields up to the first line feed
    // outside quotes.
    std::vector<std::string> header(1);
    std::size_t i = 0;
    bool quoted = false;
    for (; i < csv.size(); ++i) {
        const char ch = csv[i];
        if (quoted) {
            if (ch == '"' && i + 1 < csv.size() && csv[i + 1] == '"') {
                header.back() += '"';
                ++i;
            } else if (ch == '"') {
                quoted = false;
            } else {
                header.back() += ch;
            }
        } else if (ch == '"') {
            quoted = true;
        } else if (ch == ',') {
            header.emplace_back();
        } else if (ch == '\n') {
            break;
        } else {
            header.back() += ch;
        }
    }
    EXPECT_NE(std::find(header.begin(), header.end(), "kp,\n\"vel\""), header.end());
    const std::string first_row = csv.substr(i + 1, csv.find('\n', i + 1) - i - 1);
    EXPECT_EQ(static_cast<std::size_t>(std::count(first_row.begin(), first_row.end(), ',')) + 1,
              header.size());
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

// ostrel-sim with args: its exit status and what it wrote on stderr. A run
// still going after 20 s is killed and answers -1.
std::pair<int, std::string> status_and_stderr(const std::vector<std::string> &args)
{
    static int serial = 0;
    const std::string err = std::string(OSTREL_SIM_TEST_DIR) + "/stderr-" +
                            std::to_string(getpid()) + "-" + std::to_string(serial++);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 01, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), 01 | 0100 | 01000, 0644);
    const pid_t pid = sim_test::spawn(OSTREL_SIM_EXE, args, &actions);
    posix_spawn_file_actions_destroy(&actions);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return {-1, slurp(err)};
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), slurp(err)};
}

// A scenario's title reaches plot.gp inside one gnuplot string: a quote, a
// line break, a backquote or a macro in it cannot start gnuplot code, so
// gnuplot's system() is never reached from the scenario's text.
TEST(SimOutput, AHostileTitleStaysInsideItsGnuplotString)
{
    const std::string dir = out_dir("hostile-title");
    fs::create_directories(dir);
    const std::string mark = dir + "/mark";
    // TOML escapes: \n a line break, \u0060 a backquote.
    const std::string title = "x' . system('touch " + mark + "1') . '\\n" + "print system('touch " +
                              mark + "2')\\n" + "\\u0060touch " + mark + "3\\u0060 @mark '";
    {
        std::ofstream f(dir + "/hostile.toml");
        f << "title = \"" << title << "\"\nt_end_s = 0.002\n[response]\nsetpoint = \"pos_ref\"\n"
          << "measured = \"theta_m_rad\"\n";
    }
    auto [status, err] =
        status_and_stderr({"--scenario-file", dir + "/hostile.toml", "--out", dir + "/out"});
    ASSERT_EQ(status, 0) << err;
    const std::string gp = slurp(dir + "/out/plot.gp");
    std::size_t titles = 0;
    std::size_t start = 0;
    while (start < gp.size()) {
        const std::size_t end = gp.find('\n', start);
        const std::string line = gp.substr(start, end - start);
        start = end == std::string::npos ? gp.size() : end + 1;
        if (line.rfind("set multiplot", 0) == 0) {
            ++titles;
            // One string, opened and closed on the line: two quotes only.
            EXPECT_EQ(std::count(line.begin(), line.end(), '\''), 2) << line;
            EXPECT_EQ(line.back(), '\'') << line;
        }
        EXPECT_NE(line.rfind("print", 0), 0u) << "a line of the title became a command: " << line;
    }
    EXPECT_EQ(titles, 1u) << gp;
    for (const char *n : {"1", "2", "3"}) {
        EXPECT_FALSE(fs::exists(mark + n)) << "gnuplot ran system() from the title";
    }
    // gnuplot read the whole script (when it is installed: its plot is there).
    if (err.find("no plot") == std::string::npos) {
        EXPECT_TRUE(fs::exists(dir + "/out/plot.png"));
    }
}

// A step of the scenario that the run never reaches is said so in the
// summary; one at the last period acts, and is not.
TEST(SimOutput, AStepAfterTheEndOfTheRunIsWarned)
{
    const std::string warning =
        "warning        step[1] at 0.2 s comes after the end of the run (0.1 s); it never acts\n";
    const std::string dir = out_dir("late-step");
    ASSERT_EQ(run_sim({"--scenario", "velocity", "--t-end", "0.1", "--no-csv", "--out", dir}), 0);
    EXPECT_NE(slurp(dir + "/summary.txt").find(warning), std::string::npos);
    ASSERT_EQ(run_sim({"--scenario", "velocity", "--t-end", "0.2", "--no-csv", "--out", dir}), 0);
    EXPECT_EQ(slurp(dir + "/summary.txt").find("warning"), std::string::npos);
    // Steps a --set replaces are not the run's, so not warned of.
    ASSERT_EQ(run_sim({"--scenario", "torque", "--t-end", "0.03", "--set", "tau_ref=0.1",
                       "--no-csv", "--out", dir}),
              0);
    const std::string s = slurp(dir + "/summary.txt");
    EXPECT_NE(s.find("warning        step[4] at 0.07 s comes after the end of the run (0.03 s)"),
              std::string::npos)
        << s;
    EXPECT_EQ(s.find("step[5]"), std::string::npos) << s;
}

// A FIFO given as a scenario file or a plan is refused at once: nothing
// waits for a writer that never comes.
TEST(SimInput, AFifoIsRefusedWithoutWaitingForAWriter)
{
    const std::string dir = out_dir("fifo");
    fs::create_directories(dir);
    const std::string fifo = dir + "/scenario.toml";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto [status, err] = status_and_stderr({"--scenario-file", fifo, "--out", dir + "/out"});
    EXPECT_EQ(status, 2);
    EXPECT_EQ(err, "ostrel-sim: " + fifo + ": is a FIFO, not a scenario file\n");
    std::tie(status, err) = status_and_stderr({"sweep", "--plan", fifo, "--out", dir + "/sweep"});
    EXPECT_EQ(status, 2);
    EXPECT_EQ(err, "ostrel-sim: " + fifo + ": is a FIFO, not a plan file\n");
}

// What an error line echoes of the input is quoted: a line break, an escape
// sequence or a NUL in a name stays inside the one line, escaped, and the
// line is whole.
TEST(SimInput, ErrorLinesQuoteWhatTheyEcho)
{
    const std::string dir = out_dir("echo");
    fs::create_directories(dir);
    auto [status, err] = status_and_stderr({"--set", "kp\nvel=1", "--out", dir});
    EXPECT_EQ(status, 2);
    EXPECT_EQ(err, "ostrel-sim: --set: unknown signal 'kp\\nvel'; did you mean 'kp_vel'?\n");
    std::tie(status, err) = status_and_stderr({"--set", "\x1b]0;owned\x07\x1b[2J=1", "--out", dir});
    EXPECT_EQ(status, 2);
    EXPECT_EQ(err, "ostrel-sim: --set: unknown signal '\\x1b]0;owned\\x07\\x1b[2J'\n");
    // A NUL reaches a message from a file (a TOML string may hold one).
    const std::string plan = dir + "/plan.toml";
    {
        std::FILE *f = std::fopen(plan.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("vary = [\"kp_vel\\u0000x=1,2\"]\n", f);
        std::fclose(f);
    }
    std::tie(status, err) = status_and_stderr({"sweep", "--plan", plan, "--out", dir + "/sweep"});
    EXPECT_EQ(status, 2);
    EXPECT_EQ(err, "ostrel-sim: unknown signal 'kp_vel\\0x'; did you mean 'kp_vel'?\n");
}

} // namespace
