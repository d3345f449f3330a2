// Test support: runs ostrel-sim with an argument vector and reads run.csv
// back by column name, and records a run of the simulation core in the same
// table. Files read whole (slurp) are test_files.h's.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_files.h"

#ifdef OSTREL_SIM_CORE_TESTS
#include "core/closed_loop.h"
#include "core/resources.h"
#include "outputs/plant_columns.h"
#endif

extern char **environ;

namespace sim_test {

// Starts program with args, stdin, stdout and stderr as actions (null: the
// caller's) leaves them, with the attributes attr (null: the defaults);
// answers the child's pid, or -1.
inline pid_t spawn(const std::string &program, const std::vector<std::string> &args,
                   const posix_spawn_file_actions_t *actions,
                   const posix_spawnattr_t *attr = nullptr)
{
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], actions, attr, argv.data(), environ) != 0) {
        return -1;
    }
    return pid;
}

// The exit status of the child, 128 + N for a death by signal N, or -1.
inline int wait_status(pid_t pid)
{
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Exit status of ostrel-sim run with args, stdout and stderr to /dev/null.
inline int run_sim(const std::vector<std::string> &args)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 01 /* O_WRONLY */, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 01, 0);
    const pid_t pid = spawn(OSTREL_SIM_EXE, args, &actions);
    posix_spawn_file_actions_destroy(&actions);
    return wait_status(pid);
}

// A summary without its lines that change from run to run (timing) or name
// the output folder.
inline std::string without_timing(const std::string &text)
{
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(start, end - start);
        if (line.rfind("timing", 0) != 0 && line.rfind("output", 0) != 0) {
            out += line;
        }
        start = end;
    }
    return out;
}

// run.csv: one header line, then rows of numbers.
struct table {
    std::map<std::string, std::size_t> column;
    std::vector<std::vector<double>> rows;
    std::vector<std::vector<std::string>> text; // the fields as written

    std::size_t col(const std::string &name) const
    {
        const auto it = column.find(name);
        if (it == column.end()) {
            ADD_FAILURE() << "run.csv has no column " << name;
            return 0;
        }
        return it->second;
    }
    double at(std::size_t row, const std::string &name) const
    {
        return rows[row][col(name)];
    }
    // The row of the first time >= t_s.
    std::size_t row_at(double t_s) const
    {
        const std::size_t t = col("t_s");
        for (std::size_t r = 0; r < rows.size(); ++r) {
            if (rows[r][t] >= t_s - 1e-9) {
                return r;
            }
        }
        return rows.size() - 1;
    }
};

inline std::vector<std::string> split(const std::string &line)
{
    std::vector<std::string> out;
    std::stringstream s(line);
    std::string field;
    while (std::getline(s, field, ',')) {
        out.push_back(field);
    }
    return out;
}

inline table read_csv(const std::string &path)
{
    table t;
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line)) {
        ADD_FAILURE() << "cannot read " << path;
        return t;
    }
    const std::vector<std::string> names = split(line);
    for (std::size_t i = 0; i < names.size(); ++i) {
        t.column[names[i]] = i;
    }
    while (std::getline(in, line)) {
        std::vector<std::string> fields = split(line);
        std::vector<double> row;
        for (const std::string &f : fields) {
            row.push_back(std::strtod(f.c_str(), nullptr));
        }
        EXPECT_EQ(fields.size(), names.size()) << "row " << t.rows.size();
        t.rows.push_back(std::move(row));
        t.text.push_back(std::move(fields));
    }
    return t;
}

#ifdef OSTREL_SIM_CORE_TESTS
// Every period of a run as a table with the columns of run.csv.
class recorder : public ostrel_sim::period_hook {
  public:
    recorder(const ostrel_sim::closed_loop &loop, table &out) : loop_(loop), out_(out)
    {
    }
    void start(const ostrel_sim::sim_case &, ostrel_sim::controller_io &) override
    {
        out_ = table{};
        std::size_t i = 0;
        out_.column["t_s"] = i++;
        for (const std::string &n : loop_.real_names()) {
            out_.column[n] = i++;
        }
        for (std::size_t c = 0; c < ostrel_sim::plant_column_count; ++c) {
            out_.column[ostrel_sim::plant_columns[c].name] = i++;
        }
    }
    void after_step(const ostrel_sim::period_sample &p, ostrel_sim::controller_io &io) override
    {
        const std::vector<std::uint32_t> &vr = loop_.real_references();
        std::vector<double> row(1 + vr.size() + ostrel_sim::plant_column_count);
        row[0] = p.t_s;
        io.get(vr.data(), vr.size(), row.data() + 1);
        const ostrel_sim::plant_view view{p.x, p.s, p.u};
        for (std::size_t c = 0; c < ostrel_sim::plant_column_count; ++c) {
            row[1 + vr.size() + c] = ostrel_sim::plant_columns[c].value(view);
        }
        out_.rows.push_back(std::move(row));
    }

  private:
    const ostrel_sim::closed_loop &loop_;
    table &out_;
};

// One core for the test program, on the unpacked FMU.
inline ostrel_sim::closed_loop &shared_loop()
{
    static ostrel_sim::closed_loop loop(OSTREL_FMU_FOLDER);
    return loop;
}

// A built-in scenario as the source tree has it.
inline ostrel_sim::scenario builtin(const std::string &name)
{
    return ostrel_sim::read_scenario_file(ostrel_sim::builtin_scenario_path(name));
}

struct recorded {
    table t;
    ostrel_sim::run_result r;
};

// Runs c on the shared core and records every period.
inline recorded run_case(const ostrel_sim::sim_case &c)
{
    recorded out;
    recorder rec(shared_loop(), out.t);
    ostrel_sim::period_hook *hooks[] = {&rec};
    out.r = shared_loop().run(c, hooks);
    return out;
}
#endif

} // namespace sim_test
