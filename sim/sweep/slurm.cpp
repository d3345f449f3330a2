#include "sweep/slurm.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sweep/folder.h"
#include "sweep/plan.h"

extern char **environ;

namespace ostrel_sim {

namespace {

constexpr std::size_t slurm_max_tasks = 1000; // Slurm's default MaxArraySize is 1001
constexpr std::size_t slurm_default_tasks = 100;

// The options the script and the collecting job set themselves: long name
// and short letter (0: none).
struct own_option {
    const char *name;
    char letter;
};
constexpr own_option own_options[] = {
    {"--array", 'a'},      {"--output", 'o'}, {"--job-name", 'J'},
    {"--dependency", 'd'}, {"--wrap", 0},     {"--parsable", 0},
};

// The option of the script that o would set, or null. sbatch takes a long
// option by any unambiguous start of its name ("--arr=0-3").
const own_option *set_by_the_script(const std::string &o)
{
    if (o.size() >= 2 && o[0] == '-' && o[1] != '-') {
        for (const own_option &own : own_options) {
            if (own.letter != 0 && o[1] == own.letter) {
                return &own;
            }
        }
        return nullptr;
    }
    const std::string name = o.substr(0, o.find_first_of("= "));
    if (name.size() <= 2) {
        return nullptr;
    }
    for (const own_option &own : own_options) {
        if (std::string(own.name).rfind(name, 0) == 0) {
            return &own;
        }
    }
    return nullptr;
}

std::string sh_quoted(const std::string &s)
{
    std::string out = "'";
    for (const char c : s) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// Runs argv (no shell); returns its exit status (-1 when it did not exit:
// out says why) and what it wrote to stdout.
int run_command(const std::vector<std::string> &args, std::string &out)
{
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        out = std::strerror(errno);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::vector<std::string> copy = args;
    std::vector<char *> argv;
    for (std::string &a : copy) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (err != 0) {
        ::close(pipe_fds[0]);
        out = std::strerror(err);
        return -1;
    }
    char buf[4096];
    for (;;) {
        const ssize_t r = ::read(pipe_fds[0], buf, sizeof buf);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            break;
        }
        out.append(buf, static_cast<std::size_t>(r));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status)) {
        out = WIFSIGNALED(status)
                  ? std::string("ended by signal ") + std::to_string(WTERMSIG(status))
                  : std::string("did not exit");
        return -1;
    }
    return WEXITSTATUS(status);
}

// Runs one sbatch --parsable; answers the job id it printed. Throws
// store_error saying what went wrong with `what`.
std::string sbatch(const std::vector<std::string> &args, const std::string &what)
{
    std::string out;
    const int st = run_command(args, out);
    const std::string job_id = out.substr(0, out.find_first_of(";\n"));
    if (st < 0) {
        throw store_error(what + " failed: " + out);
    }
    if (st != 0) {
        throw store_error(what + " failed (exit status " + std::to_string(st) + ")");
    }
    if (job_id.empty()) {
        throw store_error(what + " printed no job id (exit status 0): the job may or may not "
                                 "have been submitted; see squeue before submitting again");
    }
    return job_id;
}

// "0-3,5,7-9"
std::string array_ranges(const std::vector<std::size_t> &tasks)
{
    std::string s;
    for (std::size_t i = 0; i < tasks.size();) {
        std::size_t j = i;
        while (j + 1 < tasks.size() && tasks[j + 1] == tasks[j] + 1) {
            ++j;
        }
        s += (s.empty() ? "" : ",") + std::to_string(tasks[i]) +
             (j > i ? "-" + std::to_string(tasks[j]) : "");
        i = j + 1;
    }
    return s;
}

} // namespace

slurm_chunks slurm_chunking(std::size_t n, std::size_t chunk_asked)
{
    slurm_chunks c;
    c.chunk = chunk_asked > 0 ? chunk_asked : (n + slurm_default_tasks - 1) / slurm_default_tasks;
    c.chunk = std::max<std::size_t>(c.chunk, 1);
    c.tasks = n / c.chunk + (n % c.chunk != 0 ? 1 : 0);
    if (c.tasks > slurm_max_tasks) {
        throw plan_error(std::to_string(n) + " cases in chunks of " + std::to_string(c.chunk) +
                         " make " + std::to_string(c.tasks) +
                         " array tasks; Slurm allows 1000 by default: give a larger "
                         "--slurm-chunk");
    }
    return c;
}

void check_slurm_settings(const std::string &abs_dir, const std::vector<std::string> &options)
{
    // The folder goes into #SBATCH lines, which end at white space and where
    // % starts a pattern; an option is one line of the script.
    if (abs_dir.find_first_of(" \t\n\r%") != std::string::npos) {
        throw plan_error("--slurm: the output folder " + abs_dir +
                         " holds a space or a %; give a folder without them");
    }
    for (const std::string &o : options) {
        const bool plain =
            o.size() > 1 && o[0] == '-' && std::none_of(o.begin(), o.end(), [](char c) {
                return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
            });
        if (!plain) {
            throw plan_error("--slurm-opt '" + o +
                             "': expected one option of sbatch, e.g. --partition=short");
        }
        if (const own_option *own = set_by_the_script(o)) {
            throw plan_error("--slurm-opt '" + o + "': the sweep's script sets " + own->name +
                             " itself; give other options only");
        }
    }
}

std::string slurm_script(const std::string &abs_dir, const slurm_chunks &chunks,
                         const std::vector<std::size_t> &tasks,
                         const std::vector<std::string> &options,
                         const std::vector<std::string> &task_command)
{
    std::vector<std::string> task = task_command;
    task.insert(task.end(), {"--slurm-task", "$SLURM_ARRAY_TASK_ID", "--slurm-chunk",
                             std::to_string(chunks.chunk), "--out", abs_dir});
    std::string s = "#!/bin/sh\n"
                    "# ostrel-sim sweep on Slurm: one array task per chunk of " +
                    std::to_string(chunks.chunk) + " cases (" + std::to_string(tasks.size()) +
                    " of " + std::to_string(chunks.tasks) +
                    " chunks have cases to run).\n"
                    "# Then: ostrel-sim sweep --collect " +
                    sh_quoted(abs_dir) + " (submitted as a job that depends on this one).\n";
    s += "#SBATCH --job-name=ostrel-sweep\n";
    s += "#SBATCH --array=" + array_ranges(tasks) + "\n";
    s += "#SBATCH --output=" + abs_dir + "/slurm/task-%a.out\n";
    for (const std::string &o : options) {
        s += "#SBATCH " + o + "\n";
    }
    s += "exec " + command_line(task) + "\n";
    return s;
}

std::vector<std::string> submit_slurm_jobs(const std::string &abs_dir,
                                           const std::vector<std::string> &options,
                                           const std::vector<std::string> &collect_command)
{
    const std::string script = abs_dir + "/sweep.sbatch";
    const std::string job_id = sbatch({"sbatch", "--parsable", script}, "sbatch " + script);
    std::vector<std::string> collect_job = {
        "sbatch", "--parsable", "--job-name=ostrel-sweep-collect",
        "--dependency=afterany:" + job_id, "--output=" + abs_dir + "/slurm/collect.out"};
    collect_job.insert(collect_job.end(), options.begin(), options.end());
    collect_job.push_back("--wrap=exec " + command_line(collect_command));
    std::string collect_id;
    try {
        collect_id = sbatch(collect_job, "sbatch of the collecting job");
    } catch (const store_error &e) {
        throw store_error(std::string(e.what()) + "; the array job " + job_id +
                          " runs: collect with " + command_line(collect_command));
    }
    return {job_id, collect_id};
}

std::string command_line(const std::vector<std::string> &argv)
{
    std::string s;
    for (const std::string &a : argv) {
        s += (s.empty() ? "" : " ") +
             (a == "$SLURM_ARRAY_TASK_ID" ? "\"$SLURM_ARRAY_TASK_ID\"" : sh_quoted(a));
    }
    return s;
}

} // namespace ostrel_sim
