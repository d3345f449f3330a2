#include "sweep/run.h"

#include <sched.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "sweep/inputs.h"
#include "sweep/plots.h"
#include "sweep/progress.h"
#include "sweep/report.h"
#include "sweep/results.h"
#include "sweep/slurm.h"
#include "sweep/stop.h"
#include "sweep/store.h"
#include "workers/workers.h"

namespace ostrel_sim {

namespace {

namespace fs = std::filesystem;

extern "C" void on_stop(int sig)
{
    stop_signal = sig;
}

// While it lives, SIGINT, SIGTERM and SIGHUP set stop_signal (which it
// does not clear: a signal that came before it still stops the sweep),
// except one the process was started to ignore, which stays ignored
// (nohup's SIGHUP, the SIGINT of a shell's background job); without
// install, it leaves the handlers to the front end.
class stop_handlers {
  public:
    explicit stop_handlers(bool install)
    {
        if (!install) {
            return;
        }
        struct sigaction sa = {};
        sa.sa_handler = on_stop;
        sigemptyset(&sa.sa_mask);
        for (std::size_t i = 0; i < signals.size(); ++i) {
            if (::sigaction(signals[i], nullptr, &saved_[i]) != 0 ||
                ((saved_[i].sa_flags & SA_SIGINFO) == 0 && saved_[i].sa_handler == SIG_IGN)) {
                continue;
            }
            installed_[i] = ::sigaction(signals[i], &sa, nullptr) == 0;
        }
    }
    ~stop_handlers()
    {
        for (std::size_t i = 0; i < signals.size(); ++i) {
            if (installed_[i]) {
                ::sigaction(signals[i], &saved_[i], nullptr);
            }
        }
    }
    stop_handlers(const stop_handlers &) = delete;
    stop_handlers &operator=(const stop_handlers &) = delete;

  private:
    static constexpr std::array<int, 3> signals = {SIGINT, SIGTERM, SIGHUP};
    std::array<struct sigaction, 3> saved_ = {};
    std::array<bool, 3> installed_ = {};
};

// The record of a job's result, into rec (its room reused).
void record_of(const job_result &r, case_record &rec)
{
    rec.wall_s = r.wall_s;
    if (r.status == job_status::done) {
        try {
            read_outcome_record(r.payload, rec.outcome);
            return;
        } catch (const std::runtime_error &e) {
            rec.outcome.status = case_status::error;
            rec.outcome.reason = std::string("the worker answered: ") + e.what();
        }
    } else {
        rec.outcome.status = r.status == job_status::crashed     ? case_status::crashed
                             : r.status == job_status::timed_out ? case_status::timed_out
                                                                 : case_status::error;
        rec.outcome.reason = r.reason;
    }
    rec.outcome.loop_s = 0.0;
    rec.outcome.metrics.assign(run_metrics().size(), std::nan(""));
}

// Runs `indices` on the pool, journalling each case as it ends. Returns
// the signal that interrupted it, or 0.
int run_cases(const std::string &dir, const sweep_plan &plan,
              const std::vector<std::size_t> &indices, const std::string &journal_path,
              const sweep_settings &settings, const sweep_host &host, unsigned workers,
              std::size_t already, progress_style style, folder_lock *lock)
{
    if (indices.empty()) {
        return 0;
    }
    journal_writer journal(journal_path);
    if (journal.damaged_lines() > 0) {
        std::fprintf(
            stderr, "ostrel-sim sweep: %s: dropped %zu damaged line%s; %s case%s run%s again\n",
            journal_path.c_str(), journal.damaged_lines(), journal.damaged_lines() == 1 ? "" : "s",
            journal.damaged_lines() == 1 ? "its" : "their", journal.damaged_lines() == 1 ? "" : "s",
            journal.damaged_lines() == 1 ? "s" : "");
    }
    if (settings.keep_traces || settings.keep_failed) {
        make_subfolder(dir, "traces");
    }
    sweep_progress progress(stderr, style, indices.size(), already);
    const std::vector<std::string> names = varied_names(plan);
    std::unique_ptr<case_runner> runner; // one per worker process
    const worker_setup setup = [&] {
        journal.close_in_child();
        if (lock != nullptr) {
            lock->close_in_child();
        }
        runner = host.make_runner();
    };
    // One of each per worker, their room kept from case to case.
    std::vector<double> values;
    case_outcome outcome;
    std::string trace;
    const worker_job_into job = [&](std::size_t index, std::string &payload) {
        trace.clear();
        if (settings.keep_traces || settings.keep_failed) {
            // A case's trace folder is the sweep's own: whatever else is
            // there (a link) goes, unfollowed.
            const std::string name = "case-" + std::to_string(index);
            std::error_code ec;
            if (fs::is_symlink(dir + "/traces/" + name, ec)) {
                fs::remove(dir + "/traces/" + name, ec);
            }
            trace = make_subfolder(dir + "/traces", name);
        }
        case_values(plan, index, values);
        try {
            runner->run_into(names, values, trace, outcome);
        } catch (const std::exception &e) {
            outcome.status = case_status::error;
            outcome.reason = e.what();
            outcome.loop_s = 0.0;
            outcome.metrics.assign(run_metrics().size(), std::nan(""));
        }
        if (!trace.empty() && !settings.keep_traces && case_passes(plan, outcome)) {
            std::error_code ec;
            fs::remove_all(trace, ec);
        }
        append_outcome_record(outcome, payload);
    };
    case_record rec;
    const job_done done = [&](std::size_t index, const job_result &r) {
        if (stop_signal != 0 && r.status == job_status::crashed) {
            return; // killed with the sweep, not by its case: it runs again
        }
        record_of(r, rec);
        journal.append(index, rec);
        progress.case_done(!case_passes(plan, rec.outcome));
    };
    worker_pool_options po;
    po.workers = workers;
    po.job_timeout_s = settings.case_timeout_s;
    po.stop = &stop_signal;
    run_jobs(indices, po, setup, job, done);
    if (stop_signal != 0) {
        if (style == progress_style::bar) {
            std::fputs("\n", stderr);
        }
        return stop_signal;
    }
    progress.finish();
    return 0;
}

// The cases that crashed or timed out leave the journals and records:
// they run again.
void retry_failed_cases(const std::string &dir, std::map<std::size_t, case_record> &records)
{
    std::set<std::size_t> again;
    for (const auto &[index, r] : records) {
        if (r.outcome.status == case_status::crashed ||
            r.outcome.status == case_status::timed_out) {
            again.insert(index);
        }
    }
    drop_records(dir, again);
    for (const std::size_t index : again) {
        records.erase(index);
    }
    if (again.empty()) {
        std::fputs("ostrel-sim sweep: --retry-failed: no case crashed or timed out\n", stderr);
    } else {
        std::fprintf(stderr,
                     "ostrel-sim sweep: --retry-failed: %zu case%s that crashed or timed out "
                     "run%s again\n",
                     again.size(), again.size() == 1 ? "" : "s", again.size() == 1 ? "s" : "");
    }
}

std::vector<std::size_t> missing_cases(const std::map<std::size_t, case_record> &records,
                                       std::size_t from, std::size_t to)
{
    std::vector<std::size_t> out;
    for (std::size_t i = from; i < to; ++i) {
        if (records.count(i) == 0) {
            out.push_back(i);
        }
    }
    return out;
}

// results.csv, timings.csv, summary.txt (also printed, with print) and the
// plots.
int write_outputs(const std::string &dir, const sweep_plan &plan, const sweep_host &host,
                  bool plots, bool report, bool print)
{
    const std::size_t n = case_count(plan);
    const std::map<std::size_t, case_record> records = read_records(dir, n);
    const std::string summary =
        sweep_summary(plan, host.base_lines ? host.base_lines(plan) : std::string(), records);
    const std::size_t held = results_rows(dir);
    if (held > records.size()) {
        // The journals lost cases that results.csv holds (a journal removed
        // or damaged): the fuller results stay until every case has run.
        if (print) {
            std::fputs(summary.c_str(), stdout);
            std::fflush(stdout);
        }
        std::fprintf(stderr,
                     "ostrel-sim sweep: kept %s/results.csv, timings.csv and summary.txt: they "
                     "hold %zu cases, the journals %zu; run the same command again to run the "
                     "missing ones\n",
                     dir.c_str(), held, records.size());
        return exit_incomplete;
    }
    write_file_atomically(dir, "results.csv", results_csv(plan, records));
    write_file_atomically(dir, "timings.csv", timings_csv(records));
    write_file_atomically(dir, "summary.txt", summary);
    if (print) {
        std::fputs(summary.c_str(), stdout);
    }
    if (plots) {
        for (const std::string &why : make_sweep_plots(dir, plan, records)) {
            std::fprintf(stderr, "ostrel-sim sweep: %s\n", why.c_str());
        }
    }
    if (report) {
        write_file_atomically(dir, "report.html", sweep_report_page(dir, plan, records, summary));
    } else {
        std::error_code ec;
        fs::remove(dir + "/report.html", ec);
    }
    if (print) {
        std::fputs(sweep_output_line(dir, plots, report).c_str(), stdout);
        std::fflush(stdout);
    }
    if (records.size() < n) {
        return exit_incomplete;
    }
    for (const auto &[index, r] : records) {
        if (!case_passes(plan, r.outcome)) {
            return exit_failed;
        }
    }
    return exit_ok;
}

// Writes sweep.sbatch over the chunks with missing cases and submits it
// (or, with --slurm=print, says how to); with none missing, collects.
int submit_to_slurm(const std::string &dir, const sweep_plan &plan,
                    const std::map<std::size_t, case_record> &records,
                    const sweep_settings &settings, const sweep_host &host, folder_lock &lock)
{
    const std::size_t n = case_count(plan);
    const slurm_chunks chunks = slurm_chunking(n, settings.slurm_chunk);
    const std::string abs_dir = fs::absolute(dir).lexically_normal().string();
    std::vector<std::size_t> tasks;
    for (std::size_t t = 0; t < chunks.tasks; ++t) {
        const std::size_t from = t * chunks.chunk;
        if (!missing_cases(records, from, std::min(n, from + chunks.chunk)).empty()) {
            tasks.push_back(t);
        }
    }
    make_subfolder(abs_dir, "slurm");
    make_subfolder(abs_dir, "parts");
    std::vector<std::string> collect = host.task_command;
    collect.insert(collect.end(), {"--collect", abs_dir});
    if (tasks.empty()) {
        std::printf("every case of %s has run; collecting\n", dir.c_str());
        return write_outputs(dir, plan, host, true, settings.report, settings.print);
    }
    write_file_atomically(
        abs_dir, "sweep.sbatch",
        slurm_script(abs_dir, chunks, tasks, settings.slurm_options, host.task_command));
    lock.release(); // the tasks share the folder from now on
    if (settings.slurm == slurm_mode::print) {
        std::printf("wrote %s/sweep.sbatch (%zu array tasks)\n"
                    "submit it with: sbatch %s/sweep.sbatch\n"
                    "then, when it has run: %s\n",
                    abs_dir.c_str(), tasks.size(), command_line({abs_dir}).c_str(),
                    command_line(collect).c_str());
        return exit_ok;
    }
    const std::vector<std::string> ids =
        submit_slurm_jobs(abs_dir, settings.slurm_options, collect);
    std::printf("submitted array job %s (%zu tasks) and collecting job %s; results in %s/\n",
                ids[0].c_str(), tasks.size(), ids[1].c_str(), abs_dir.c_str());
    return exit_ok;
}

} // namespace

std::string sweep_output_line(const std::string &dir, bool plots, bool report)
{
    return "output         " + dir + "/: results.csv, timings.csv, summary.txt" +
           (plots ? ", plots/" : "") + (report ? ", report.html" : "") + "\n";
}

unsigned usable_cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    }
    return 1;
}

namespace {

int sweep_here(const sweep_plan &plan, const sweep_settings &settings, const sweep_host &host)
{
    const stop_handlers stopping(settings.handle_signals);
    stop_point();
    validate_plan(plan, host.check_name, run_metric_names());
    if (!std::isfinite(settings.case_timeout_s) || settings.case_timeout_s < 0.0) {
        throw plan_error("--case-timeout must be a finite number of seconds >= 0");
    }
    const std::string &dir = settings.out_dir;
    const std::size_t n = case_count(plan);
    if (settings.slurm != slurm_mode::none) {
        slurm_chunking(n, settings.slurm_chunk);
        check_slurm_settings(fs::absolute(dir).lexically_normal().string(), settings.slurm_options);
    }
    // The lock first: nothing of the folder is read or written before it.
    make_folder(dir);
    folder_lock lock(dir, folder_lock::mode::alone);
    prepare_folder(dir, plan_toml(plan), settings.force);
    check_inputs(dir, settings.inputs_identity);
    std::map<std::size_t, case_record> records = read_records(dir, n);
    if (settings.retry_failed) {
        retry_failed_cases(dir, records);
    }
    if (settings.slurm != slurm_mode::none) {
        return submit_to_slurm(dir, plan, records, settings, host, lock);
    }
    const std::vector<std::size_t> todo = missing_cases(records, 0, n);
    stop_point();
    if (!todo.empty() && !records.empty() && !settings.quiet) {
        std::fprintf(stderr, "ostrel-sim sweep: resuming %s: %zu of %zu cases done, %zu to run\n",
                     dir.c_str(), records.size(), n, todo.size());
    }
    const unsigned workers = settings.workers > 0 ? settings.workers : usable_cores();
    const int sig = run_cases(dir, plan, todo, dir + "/journal", settings, host, workers,
                              records.size(), progress_style_for(stderr, settings.quiet), &lock);
    const int status = write_outputs(dir, plan, host, sig == 0 && settings.plots,
                                     sig == 0 && settings.report, settings.print);
    if (sig != 0) {
        std::fprintf(stderr,
                     "ostrel-sim sweep: interrupted by signal %d; run the same command again "
                     "to run the missing cases\n",
                     sig);
        return exit_signalled + sig;
    }
    return status;
}

int one_task(const std::string &dir, std::size_t task, std::size_t chunk,
             const sweep_settings &settings, const sweep_host &host)
{
    const stop_handlers stopping(settings.handle_signals);
    stop_point();
    if (chunk == 0) {
        throw plan_error("--slurm-task needs --slurm-chunk K (K >= 1)");
    }
    // The array's tasks share the folder; each writes its own journal.
    folder_lock lock(dir, folder_lock::mode::shared);
    const sweep_plan plan = read_plan_toml(folder_plan(dir), dir + "/plan.toml");
    check_inputs(dir, settings.inputs_identity);
    const std::size_t n = case_count(plan);
    const std::size_t from = std::min(n, task * chunk);
    const std::size_t to = std::min(n, from + chunk);
    const std::map<std::size_t, case_record> records = read_records(dir, n, from, to);
    const std::vector<std::size_t> todo = missing_cases(records, from, to);
    unsigned workers = settings.workers;
    if (workers == 0) {
        // Slurm's count of the task's processors; one without it, or when
        // it is not a whole number from 1 to the pool's most.
        const char *cpus = std::getenv("SLURM_CPUS_PER_TASK");
        unsigned given = 0;
        const std::string_view text = cpus != nullptr ? cpus : "";
        const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), given);
        const bool whole = err == std::errc() && end == text.data() + text.size();
        workers = whole && given >= 1 && given <= max_workers ? given : 1u;
    }
    make_subfolder(dir, "parts");
    std::printf("task %zu: cases %zu to %zu, %zu to run on %u workers\n", task, from,
                std::min(n, from + chunk) - 1, todo.size(), workers);
    std::fflush(stdout);
    const int sig = run_cases(
        dir, plan, todo, dir + "/parts/chunk-" + std::to_string(task) + ".journal", settings, host,
        workers, 0, settings.quiet ? progress_style::quiet : progress_style::lines, &lock);
    return sig == 0 ? exit_ok : exit_signalled + sig;
}

int collect(const std::string &dir, const sweep_settings &settings, const sweep_host &host)
{
    stop_point();
    const folder_lock lock(dir, folder_lock::mode::alone);
    const sweep_plan plan = read_plan_toml(folder_plan(dir), dir + "/plan.toml");
    const int status =
        write_outputs(dir, plan, host, settings.plots, settings.report, settings.print);
    if (status == exit_incomplete) {
        std::fprintf(stderr,
                     "ostrel-sim sweep: %s is incomplete; run the sweep again (with --slurm to "
                     "resubmit) to run the missing cases\n",
                     dir.c_str());
    }
    return status;
}

// A stop signal during the set-up: no case ran.
int stopped_before_cases(const sweep_stopped &e)
{
    std::fprintf(stderr,
                 "ostrel-sim sweep: stopped by signal %d before its cases ran; run the same "
                 "command again\n",
                 e.sig);
    return exit_signalled + e.sig;
}

} // namespace

int run_sweep(const sweep_plan &plan, const sweep_settings &settings, const sweep_host &host)
{
    try {
        return sweep_here(plan, settings, host);
    } catch (const sweep_stopped &e) {
        return stopped_before_cases(e);
    }
}

int run_sweep_task(const std::string &dir, std::size_t task, std::size_t chunk,
                   const sweep_settings &settings, const sweep_host &host)
{
    try {
        return one_task(dir, task, chunk, settings, host);
    } catch (const sweep_stopped &e) {
        return stopped_before_cases(e);
    }
}

int collect_sweep(const std::string &dir, const sweep_settings &settings, const sweep_host &host)
{
    try {
        return collect(dir, settings, host);
    } catch (const sweep_stopped &e) {
        return stopped_before_cases(e);
    }
}

} // namespace ostrel_sim
