// ostrel-sim sweep: many closed-loop runs of one scenario, each with some
// controller signals and plant parameters changed (sweep/plan.h), on worker
// processes or on Slurm (sweep/loop_sweep.h), into one folder
// (sweep/store.h). This file reads the command line into a plan and
// settings.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/input_file.h"
#include "base/number_text.h"
#include "base/output_file.h"
#include "cli/case_words.h"
#include "cli/command.h"
#include "core/metrics.h"
#include "core/resources.h"
#include "outputs/trace.h"
#include "sweep/loop_sweep.h"
#include "sweep/stop.h"
#include "sweep/store.h"

namespace ostrel_sim {

namespace {

// The sweep's own options, as given; the shared ones are in shared_options.
// Each of the others is parsed by the parser of its kind (base/usage.h) once
// the command line is parsed; the *_given options say which appeared.
struct sweep_options {
    std::string plan_file;
    std::vector<std::string> vary;
    std::vector<std::string> random;
    std::string samples;
    std::string seed;
    std::vector<std::string> require;
    std::string case_timeout;
    bool force = false;
    bool quiet = false;
    bool keep_traces = false;
    bool keep_failed = false;
    bool no_plots = false;
    bool retry_failed = false;
    bool no_report = false;
    std::string csv_every; // the old name of --trace-every
    std::string trace_every;
    std::string trace; // empty: the plan file's, else csv
    std::string slurm; // "", "submit" or "print"
    std::string slurm_chunk;
    std::vector<std::string> slurm_opts;
    std::string collect;
    std::string slurm_task;
    CLI::Option *plan_given = nullptr;
    CLI::Option *samples_given = nullptr;
    CLI::Option *seed_given = nullptr;
    CLI::Option *case_timeout_given = nullptr;
    CLI::Option *csv_every_given = nullptr;
    CLI::Option *trace_every_given = nullptr;
    CLI::Option *slurm_given = nullptr;
    CLI::Option *slurm_chunk_given = nullptr;
    CLI::Option *collect_given = nullptr;
    CLI::Option *slurm_task_given = nullptr;
};

// The most cases per Slurm task and Slurm array tasks an option may give.
constexpr std::uint64_t max_slurm_chunk = 10000000;
constexpr std::uint64_t max_slurm_task = 1000000;

// The plan: the plan file's, then the command line's (lists add, the rest
// replaces).
sweep_plan plan_of(const sweep_options &o, const shared_options &sh)
{
    sweep_plan p;
    if (given(o.plan_given)) {
        parse_path(o.plan_file, "--plan", "file");
        p = read_plan_toml(read_input_file(o.plan_file, "plan file", max_plan_bytes), o.plan_file);
        // A plan file's scenario file is found beside it.
        if (!p.scenario_file.empty() && std::filesystem::path(p.scenario_file).is_relative()) {
            p.scenario_file =
                (std::filesystem::absolute(o.plan_file).parent_path() / p.scenario_file)
                    .lexically_normal()
                    .string();
        }
    }
    if (sh.has(opt_scenario)) {
        p.scenario = sh.scenario;
    }
    if (sh.has(opt_scenario_file)) {
        p.scenario_file = std::filesystem::absolute(sh.scenario_file).lexically_normal().string();
    }
    if (sh.has(opt_dt)) {
        p.dt_s = sh.dt_s();
    }
    if (sh.has(opt_t_end)) {
        p.t_end_s = sh.t_end_s();
    }
    p.sets.insert(p.sets.end(), sh.sets.begin(), sh.sets.end());
    p.signals.insert(p.signals.end(), sh.signals.begin(), sh.signals.end());
    read_case_words(o, p);
    for (const std::string &r : o.require) {
        p.requirements.push_back(parse_require(r));
    }
    return p;
}

std::string self_path()
{
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("ostrel-sim");
}

// --trace-every (or its old name --csv-every), 0 when not given.
long long csv_every_of(const sweep_options &o)
{
    if (given(o.csv_every_given) && given(o.trace_every_given)) {
        throw usage_error("--trace-every and --csv-every: give one of them");
    }
    return given(o.csv_every_given)
               ? static_cast<long long>(parse_whole(o.csv_every, "--csv-every", 1))
           : given(o.trace_every_given)
               ? static_cast<long long>(parse_whole(o.trace_every, "--trace-every", 1))
               : 0;
}

// The kept traces' format: --trace, else the plan file's trace key, else
// csv.
trace_format trace_of(const sweep_options &o, const sweep_plan &plan)
{
    const std::string &name = !o.trace.empty() ? o.trace : plan.trace;
    if (name.empty()) {
        return trace_format::csv;
    }
    const std::optional<trace_format> f = trace_format_named(name);
    if (!f) {
        throw usage_error("--trace must be " + std::string(trace_format_names()) + ", got " +
                          echoed(name));
    }
    return *f;
}

// The settings of the sweep's run, from its options.
sweep_settings settings_of(const sweep_options &o, const shared_options &sh)
{
    sweep_settings s;
    s.out_dir = sh.out_dir("ostrel-sim-out/sweep");
    if (sh.has(opt_workers)) {
        s.workers = sh.worker_count();
    }
    if (given(o.case_timeout_given)) {
        s.case_timeout_s = parse_positive(o.case_timeout, "--case-timeout");
    }
    s.force = o.force;
    s.quiet = o.quiet;
    s.keep_traces = o.keep_traces;
    s.keep_failed = o.keep_failed;
    s.plots = !o.no_plots;
    s.retry_failed = o.retry_failed;
    s.report = !o.no_report;
    s.slurm = o.slurm.empty()      ? slurm_mode::none
              : o.slurm == "print" ? slurm_mode::print
                                   : slurm_mode::submit;
    if (!o.slurm.empty() && o.slurm != "print" && o.slurm != "submit") {
        throw usage_error("--slurm takes no value or =print, got " + echoed(o.slurm));
    }
    // The Slurm options mean nothing without Slurm (a task gets its chunk).
    if (s.slurm == slurm_mode::none && !given(o.slurm_task_given)) {
        if (given(o.slurm_chunk_given)) {
            throw usage_error("--slurm-chunk needs --slurm (or --slurm=print)");
        }
        if (!o.slurm_opts.empty()) {
            throw usage_error("--slurm-opt needs --slurm (or --slurm=print)");
        }
    }
    if (given(o.slurm_chunk_given)) {
        s.slurm_chunk = static_cast<std::size_t>(
            parse_whole(o.slurm_chunk, "--slurm-chunk", 1, max_slurm_chunk));
    }
    s.slurm_options = o.slurm_opts;
    return s;
}

// The command a Slurm task or the collecting job runs: this program on the
// same FMU, with the options that shape a case's run and outputs.
std::vector<std::string> task_command_of(const sweep_options &o, const std::string &fmu_path,
                                         long long csv_every)
{
    std::vector<std::string> c = {self_path(), "sweep", "--fmu", fmu_path};
    if (o.quiet) {
        c.push_back("--quiet");
    }
    if (given(o.case_timeout_given)) {
        c.insert(c.end(), {"--case-timeout", o.case_timeout});
    }
    if (o.keep_traces) {
        c.push_back("--keep-traces");
    }
    if (o.keep_failed) {
        c.push_back("--keep-failed");
    }
    if (csv_every > 0) {
        c.insert(c.end(), {"--trace-every", std::to_string(csv_every)});
    }
    if (o.no_plots) {
        c.push_back("--no-plots");
    }
    if (o.no_report) {
        c.push_back("--no-report");
    }
    return c;
}

// The three modes of `sweep`: --collect merges a folder's journals and
// stops; --slurm-task (the line of sweep.sbatch) runs one array task of the
// folder's own plan; otherwise the plan of the options runs here or is
// submitted to Slurm (--slurm).
int sweep(const sweep_options &o, const shared_options &sh)
{
    const sweep_settings s = settings_of(o, sh);
    const std::string fmu_path =
        std::filesystem::absolute(sh.fmu_path()).lexically_normal().string();
    loop_sweep_options lo;
    lo.csv_every = csv_every_of(o);
    lo.trace = trace_of(o, sweep_plan{});
    lo.task_command = task_command_of(o, fmu_path, lo.csv_every);
    if (given(o.collect_given)) {
        return collect_loop_sweep(parse_path(o.collect, "--collect", "folder"), s, lo);
    }
    std::optional<std::size_t> task;
    if (given(o.slurm_task_given)) {
        task =
            static_cast<std::size_t>(parse_whole(o.slurm_task, "--slurm-task", 0, max_slurm_task));
    }
    const sweep_plan plan = task ? sweep_plan{} : plan_of(o, sh);
    // The FMU is unpacked once; every worker loads the unpacked folder.
    const sweep_fmu fmu(fmu_path);
    if (task) {
        return run_loop_sweep_task(fmu, *task, s, lo);
    }
    // A Slurm task reads the folder's plan, which leaves the trace out.
    lo.trace = trace_of(o, plan);
    lo.task_command.insert(lo.task_command.end(), {"--trace", trace_format_name(lo.trace)});
    return run_loop_sweep(fmu, plan, s, lo);
}

// first, then the names separated by ", ", in lines of at most 80
// characters; every line after the first starts with indent.
std::string wrapped_list(const std::string &first, const std::vector<std::string> &names,
                         const std::string &indent)
{
    std::string s = first;
    std::size_t used = first.size();
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string word = names[i] + (i + 1 < names.size() ? "," : "");
        if (i > 0 && used + 1 + word.size() > 80) {
            s += "\n" + indent;
            used = indent.size();
        } else if (i > 0) {
            s += " ";
            ++used;
        }
        s += word;
        used += word.size();
    }
    return s;
}

std::string help_footer()
{
    return "NAME is a controller signal of the model description or plant.NAME, as for --set.\n"
           "--vary NAME=v1,v2,...  NAME=LO:HI:N  NAME=LO:HI:N:log   (several: a full grid)\n"
           "--random NAME=uniform:LO:HI  NAME=normal:MEAN:SD  NAME=tol:NOMINAL:PCT\n"
           "          with --samples N and --seed S: the same cases on any number of workers\n" +
           wrapped_list("--require METRIC<=VALUE or METRIC>=VALUE; metrics: ", run_metric_names(),
                        "          ") +
           "\n"
           "A plan file (--plan) has the same keys as TOML: scenario, scenario-file, set,\n"
           "signal, dt, t-end, vary, random, samples, seed, require, trace.\n"
           "\n"
           "Exit status: 0 every case ran and passed, 8 every case ran and some failed,\n"
           "7 cases are still missing (run the command again to run them), 2 usage or plan\n"
           "error (before any case runs), 3 FMU error, 4 output error, 128+N ended by\n"
           "signal N.";
}

} // namespace

command sweep_command()
{
    return {
        "sweep",
        "run many cases of a scenario: a grid, Monte Carlo, on every core or Slurm",
        false,
        all_shared_options,
        "ostrel-sim-out/sweep",
        [](CLI::App &app, shared_options &shared) {
            auto o = std::make_shared<sweep_options>();
            o->plan_given = app.add_option("--plan", o->plan_file, "a plan file (TOML; keys below)")
                                ->type_name("FILE");
            declare_case_words(app, *o, "a parameter of the grid; repeatable");
            add_repeatable(app, "--require", o->require, "METRIC<=VALUE",
                           "a pass criterion; repeatable");
            o->case_timeout_given = app.add_option("--case-timeout", o->case_timeout,
                                                   "stop a case running longer, s (none)")
                                        ->type_name("S");
            app.add_flag("--force", o->force, "start over, removing the folder's sweep");
            app.add_flag("--quiet", o->quiet, "no progress on stderr");
            app.add_flag("--keep-traces", o->keep_traces,
                         "keep run.csv of every case (traces/case-N/)");
            app.add_flag("--keep-failed", o->keep_failed, "keep run.csv of the cases that fail");
            app.add_flag("--no-plots", o->no_plots, "draw no plots");
            app.add_flag("--retry-failed", o->retry_failed,
                         "run again the cases that crashed or timed out");
            app.add_flag("--no-report", o->no_report,
                         "no report.html (the page of the results and their charts, and of "
                         "each kept trace)");
            app.add_option("--trace", o->trace,
                           "the kept traces' format: csv (run.csv, the default) or mat (run.mat)")
                ->type_name("FORMAT");
            o->trace_every_given = app.add_option("--trace-every", o->trace_every,
                                                  "traces: every N-th period (and the last)")
                                       ->type_name("N");
            o->csv_every_given =
                app.add_option("--csv-every", o->csv_every, "the old name of --trace-every")
                    ->type_name("N");
            o->slurm_given =
                app.add_option("--slurm", o->slurm,
                               "run as a Slurm array job (sbatch); --slurm=print: only "
                               "write sweep.sbatch")
                    ->expected(0, 1)
                    ->type_name("[=print]");
            o->slurm_chunk_given =
                app.add_option("--slurm-chunk", o->slurm_chunk, "cases per array task")
                    ->type_name("K");
            add_repeatable(app, "--slurm-opt", o->slurm_opts, "OPTION",
                           "an #SBATCH option, e.g. --partition=short; repeatable");
            o->collect_given = app.add_option("--collect", o->collect,
                                              "merge a folder's results (after Slurm) and stop")
                                   ->type_name("DIR");
            o->slurm_task_given =
                app.add_option("--slurm-task", o->slurm_task, "run one array task (sweep.sbatch)")
                    ->type_name("K")
                    ->group("");
            app.footer(help_footer);
            return [o, &shared] {
                if (given(o->slurm_given) && o->slurm.empty()) {
                    o->slurm = "submit";
                }
                try {
                    return sweep(*o, shared);
                } catch (const sweep_stopped &e) {
                    std::fprintf(stderr,
                                 "ostrel-sim sweep: stopped by signal %d before its cases ran; "
                                 "run the same command again\n",
                                 e.sig);
                    return exit_signalled + e.sig;
                } catch (const plan_error &e) {
                    throw usage_error(e.what());
                } catch (const store_error &e) {
                    throw output_error(e.what());
                }
            };
        }};
}

} // namespace ostrel_sim
