// ostrel-sim (no subcommand): one closed-loop run of a scenario, written to
// run.csv, summary.txt (also printed) and plot.png in the output folder.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/gnuplot.h"
#include "base/output_file.h"
#include "cli/command.h"
#include "cli/report.h"
#include "core/case_options.h"
#include "core/closed_loop.h"
#include "core/resources.h"
#include "core/run_request.h"
#include "core/stop_signal.h"
#include "outputs/csv_writer.h"
#include "outputs/plant_columns.h"
#include "outputs/plot_data.h"
#include "outputs/run_plot.h"
#include "outputs/run_report.h"
#include "outputs/summary.h"
#include "outputs/trace.h"

namespace ostrel_sim {

namespace {

// A trace larger than this is refused unless --trace-every or --no-csv
// says how to make it smaller.
constexpr double max_trace_bytes = 4e9;

// The plain run's own options; the shared ones are in shared_options.
struct run_options {
    bool no_csv = false;
    bool no_report = false;
    std::string trace;          // empty: not given (csv)
    long long trace_every = -1; // -1: not given
    long long csv_every = -1;   // the old name of --trace-every; -1: not given
    bool allow_nonfinite = false;
    std::optional<double> unpack_limit_mib; // none: the loader's limits
};

std::string help_footer()
{
    std::string s = "Scenarios (--scenario NAME, default " + std::string(default_scenario) +
                    "; files in " + scenario_folder() + "):\n";
    for (const std::string &name : builtin_scenario_names()) {
        try {
            const scenario scn = read_scenario_file(builtin_scenario_path(name));
            char line[256];
            std::snprintf(line, sizeof line, "  %-10s %s (%s s)\n", name.c_str(), scn.title.c_str(),
                          num(scn.t_end_s).c_str());
            s += line;
        } catch (const scenario_error &e) {
            s += "  " + name + "  (unreadable: " + e.what() + ")\n";
        }
    }
    s += "\nExit status: 0 run completed (a trip is a result), 1 internal error, 2 usage error,\n"
         "3 FMU error, 4 output error, 5 the run diverged, 6 out of memory, 128+N ended by\n"
         "signal N.";
    return s;
}

// A progress line on stderr when it is a terminal and the run takes more
// than a moment; it is cleared at the end.
class progress_line : public period_hook {
  public:
    progress_line() : on_(isatty(STDERR_FILENO) == 1)
    {
    }
    void start(const sim_case &c, controller_io &) override
    {
        periods_ = period_count(c);
        started_ = std::chrono::steady_clock::now();
        next_ = started_ + std::chrono::milliseconds(1500);
        last_read_ = started_;
        stride_ = 1;
        countdown_ = 1;
    }
    void after_step(const period_sample &p, controller_io &) override
    {
        // The clock is read every stride_ periods, a stride that keeps the
        // reads about 10 ms apart whatever a period costs.
        if (!on_ || --countdown_ > 0) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - last_read_ < std::chrono::milliseconds(10) && stride_ < (1 << 16)) {
            stride_ *= 2;
        } else if (now - last_read_ > std::chrono::milliseconds(40) && stride_ > 1) {
            stride_ /= 2;
        }
        countdown_ = stride_;
        last_read_ = now;
        if (now < next_) {
            return;
        }
        next_ = now + std::chrono::milliseconds(500);
        const double done = static_cast<double>(p.k) / static_cast<double>(periods_);
        const double elapsed = std::chrono::duration<double>(now - started_).count();
        std::fprintf(stderr, "\rostrel-sim: %5.1f %%, t = %s s, about %.0f s to go ", 100.0 * done,
                     num(p.t_s).c_str(), elapsed * (1.0 - done) / (done > 0.0 ? done : 1.0));
        shown_ = true;
    }
    void finish(const run_result &) override
    {
        clear();
    }
    void clear()
    {
        if (shown_) {
            std::fputs("\r\033[K", stderr);
            shown_ = false;
        }
    }

  private:
    bool on_;
    bool shown_ = false;
    long long periods_ = 1;
    long long stride_ = 1;
    long long countdown_ = 1;
    std::chrono::steady_clock::time_point last_read_;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point next_;
};

// The trace --trace, --trace-every (or its old name --csv-every) and
// --no-csv ask for; none with --no-csv. Throws usage_error.
std::optional<trace_options> trace_of(const run_options &o)
{
    const char *every_name = o.csv_every != -1 ? "--csv-every" : "--trace-every";
    const long long every = o.csv_every != -1 ? o.csv_every : o.trace_every;
    if (o.csv_every != -1 && o.trace_every != -1) {
        throw usage_error("--trace-every and --csv-every: give one of them");
    }
    if (every != -1 && o.no_csv) {
        throw usage_error(std::string(every_name) + " and --no-csv: give one of them");
    }
    trace_options t;
    if (!o.trace.empty()) {
        const std::optional<trace_format> f = trace_format_named(o.trace);
        if (!f) {
            throw usage_error("--trace must be " + std::string(trace_format_names()) + ", got " +
                              echoed(o.trace));
        }
        if (o.no_csv) {
            throw usage_error("--trace and --no-csv: give one of them");
        }
        t.format = *f;
    }
    if (o.no_csv) {
        return std::nullopt;
    }
    t.every = every > 0 ? every : 1;
    t.threads = default_trace_threads();
    return t;
}

// The request of the command line's words: the run's length, the --set
// words, the profiles. Throws usage_error.
run_request request_of(const run_options &o, const shared_options &sh)
{
    run_request q;
    q.dt_s = sh.dt_s();
    q.t_end_s = sh.t_end_s();
    (void)trace_of(o);
    for (const std::string &text : sh.sets) {
        q.sets.push_back(parse_set(text));
    }
    q.signals = sh.signals;
    q.allow_nonfinite = o.allow_nonfinite;
    return q;
}

fmu_host_options loader_options(const run_options &o)
{
    fmu_host_options loader;
    if (o.unpack_limit_mib) {
        const double mib = *o.unpack_limit_mib;
        const double bytes = std::min(mib * 1048576.0, 1.8e19);
        loader.unpack.max_total_bytes = static_cast<std::uint64_t>(bytes);
        loader.unpack.max_entry_bytes = static_cast<std::uint64_t>(bytes);
    }
    return loader;
}

// Throws usage_error when a trace of every period would be larger than
// max_trace_bytes.
void check_trace_size(const run_options &o, const sim_case &c, const closed_loop &loop)
{
    const std::optional<trace_options> t = trace_of(o);
    if (!t || o.csv_every != -1 || o.trace_every != -1) {
        return;
    }
    const long long periods = period_count(c);
    const std::size_t columns = 1 + loop.real_names().size() + plant_column_count;
    // A row's numbers take up to 24 characters and a comma in text, 16 is
    // typical; 8 bytes in a MAT-file.
    const double bytes = static_cast<double>(periods + 1) * static_cast<double>(columns) *
                         (t->format == trace_format::csv ? 17.0 : 8.0);
    if (bytes > max_trace_bytes) {
        throw usage_error(trace_file_name(t->format) + " would take about " + num(bytes / 1e9) +
                          " GB (" + std::to_string(periods + 1) + " rows of " +
                          std::to_string(columns) +
                          " numbers); give --trace-every N for every N-th row, or --no-csv");
    }
}

// The files of a run in its output folder: the trace (run.csv or run.mat)
// and the plot's data written by hooks while the case runs, then the plot,
// the summary and the report (whose traces a hook keeps while the case
// runs). Each file is written aside and renamed into place only
// when the run and every file are complete.
class run_outputs {
  public:
    // Creates the folder (without the partial files an earlier run ended by
    // a signal may have left there) and, unless --no-csv, the trace and the
    // plot's data aside. Throws output_error.
    run_outputs(const run_options &o, const closed_loop &loop, const sim_case &c,
                const std::string &out_dir)
        : out_dir_(out_dir), folder_(out_dir, {"run.csv", "run.mat", "plot.bin", "plot.gp",
                                               "plot.png", "report.html", "summary.txt"})
    {
        const std::optional<trace_options> t = trace_of(o);
        if (!t) {
            return;
        }
        format_ = t->format;
        trace_.emplace(out_dir_, loop, *t);
        plot_ = plot_of(c);
        plot_bin_.emplace(out_dir_, "plot.bin");
        plot_data_.emplace(plot_bin_->get(), loop, plot_columns(plot_));
        // The report draws the traces too: with a trace, unless --no-report.
        if (!o.no_report) {
            report_trace_.emplace();
        }
    }

    // The hooks that write during the run.
    std::vector<period_hook *> hooks()
    {
        std::vector<period_hook *> h;
        if (trace_) {
            h.push_back(&*trace_);
            h.push_back(&*plot_data_);
        }
        if (report_trace_) {
            h.push_back(&*report_trace_);
        }
        return h;
    }

    // The trace's name for the summary, or "" without one.
    std::string trace_name() const
    {
        return trace_ ? trace_->name() : std::string();
    }

    // After a run that was not interrupted: the plot, the summary on stdout,
    // every file into place. Answers the exit status.
    int write(const sim_case &c, const run_result &r, const std::string &summary)
    {
        const std::string plot_note = trace_ ? plot() : std::string();
        if (report_trace_) {
            page(c, r, summary, plot_note);
        }
        print(summary, plot_note);
        if (stop_signal != 0) {
            return report_stopped(stop_signal, out_dir_,
                                  static_cast<double>(r.last_period) * c.dt_s);
        }
        commit(plot_note);
        write_output(out_dir_, "summary.txt", summary);
        if (r.status == run_status::diverged) {
            say("the run diverged at t = " + num(static_cast<double>(r.k_diverged) * c.dt_s) +
                " s: " + r.diverged_quantity + " is not finite");
            return exit_diverged;
        }
        return exit_ok;
    }

  private:
    static plot_request plot_of(const sim_case &c)
    {
        plot_request pr;
        pr.title = "ostrel-sim " + c.name + ": " + c.title;
        pr.ref_col = c.response_ref;
        pr.y_col = measured_column(c.response);
        pr.y_label = measured_unit(c.response);
        if (c.compare_observer) {
            pr.ref_col = "plant_omega_m_rad_s";
            pr.y_col = "vel_ref";
            pr.y_label = "rad/s";
        }
        return pr;
    }

    // Completes the trace and draws plot.png from the plot's data; answers
    // why there is no plot, or "".
    std::string plot()
    {
        trace_->close();
        plot_bin_->close();
        gp_.emplace(out_dir_, "plot.gp");
        const std::string script = plot_script(plot_);
        std::fwrite(script.data(), 1, script.size(), gp_->get());
        gp_->close();
        png_.emplace(out_dir_, "plot.png");
        png_->close();
        auto base = [](const std::string &path) {
            return std::filesystem::path(path).filename().string();
        };
        return run_gnuplot(out_dir_, base(gp_->temp_path()), base(plot_bin_->temp_path()),
                           base(png_->temp_path()));
    }

    // report.html aside: the summary and the traces, linked to the files
    // beside it.
    void page(const sim_case &c, const run_result &r, const std::string &summary,
              const std::string &plot_note)
    {
        std::vector<report_link> beside = {{trace_->name(), ""}, {"summary.txt", ""}};
        if (plot_note.empty()) {
            beside.push_back({"plot.png", ""});
        }
        page_.emplace(out_dir_, "report.html");
        const std::string html = run_report_page(c, r, summary, *report_trace_, beside);
        std::fwrite(html.data(), 1, html.size(), page_->get());
        page_->close();
    }

    // The summary and the list of files on stdout. Throws output_error when
    // stdout cannot be written.
    void print(const std::string &summary, const std::string &plot_note)
    {
        std::fputs(summary.c_str(), stdout);
        if (!plot_note.empty()) {
            say(plot_note);
        }
        const std::string files =
            trace_ ? trace_->name() + (plot_note.empty() ? ", plot.png, " : ", ") : std::string();
        std::printf("output         %s/: %s%ssummary.txt\n", out_dir_.c_str(), files.c_str(),
                    page_ ? "report.html, " : "");
        flush_stdout();
    }

    // Every file is complete: into place, and no stale file of an earlier
    // run stays beside them.
    void commit(const std::string &plot_note)
    {
        for (const trace_format f : {trace_format::csv, trace_format::mat}) {
            if (!trace_ || f != format_) {
                remove_output(out_dir_, trace_file_name(f));
            }
        }
        if (trace_) {
            trace_->commit();
            plot_bin_->commit();
            gp_->commit();
            if (plot_note.empty()) {
                png_->commit();
            } else {
                remove_output(out_dir_, "plot.png");
            }
        } else {
            remove_output(out_dir_, "plot.bin");
            remove_output(out_dir_, "plot.gp");
            remove_output(out_dir_, "plot.png");
        }
        if (page_) {
            page_->commit();
        } else {
            remove_output(out_dir_, "report.html");
        }
    }

    std::string out_dir_;
    output_folder folder_;
    trace_format format_ = trace_format::csv;
    std::optional<trace_file> trace_;
    plot_request plot_;
    std::optional<output_file> plot_bin_;
    std::optional<plot_data> plot_data_;
    std::optional<output_file> gp_;
    std::optional<output_file> png_;
    std::optional<run_trace> report_trace_;
    std::optional<output_file> page_;
};

int run(const run_options &o, const shared_options &sh)
{
    const scenario scn = load_scenario(sh.scenario, sh.scenario_file);
    const run_request q = request_of(o, sh);
    sim_case c = build_case(scn, q);
    closed_loop loop(sh.fmu_path(), loader_options(o));
    summary_context ctx;
    ctx.md = &loop.description();
    for (const set_word &w : q.sets) {
        ctx.sets.push_back({w.name, w.value});
    }
    ctx.csv = !o.no_csv;
    ctx.trace = trace_of(o) ? trace_file_name(trace_of(o)->format) : std::string("run.csv");
    ctx.notes = check_case(loop, scn, q, c);
    check_trace_size(o, c, loop);

    const std::string out_dir = sh.out_dir("ostrel-sim-out/" + scn.name);
    run_outputs outputs(o, loop, c, out_dir);
    progress_line progress;
    std::vector<period_hook *> hooks = outputs.hooks();
    hooks.push_back(&progress);
    loop.set_stop_flag(&stop_signal);
    const run_result r = loop.run(c, hooks);
    progress.clear();
    if (r.status == run_status::interrupted) {
        return report_stopped(stop_signal, out_dir,
                              static_cast<double>(r.last_period + 1) * c.dt_s);
    }
    return outputs.write(c, r, summary_text(c, r, ctx));
}

} // namespace

command run_command()
{
    return {"run",
            "run a scenario in closed loop",
            true,
            opt_scenario | opt_scenario_file | opt_t_end | opt_dt | opt_set | opt_signal | opt_fmu |
                opt_out,
            "ostrel-sim-out/<scenario>",
            [](CLI::App &app, shared_options &shared) {
                auto o = std::make_shared<run_options>();
                auto unpack_limit = std::make_shared<std::string>();
                auto csv_every = std::make_shared<std::string>();
                auto trace_every = std::make_shared<std::string>();
                app.add_flag("--allow-nonfinite", o->allow_nonfinite,
                             "let nan and inf through --set (they switch limits off)");
                CLI::Option *limit =
                    app.add_option("--unpack-limit", *unpack_limit,
                                   "largest size a .fmu may unpack to, in all and per entry, MiB "
                                   "(1024 in all, 512 per entry)")
                        ->type_name("MIB");
                app.add_flag("--no-csv", o->no_csv, "write neither run.csv nor the plot");
                app.add_flag(
                    "--no-report", o->no_report,
                    "no report.html (the page of the summary and the traces; --no-csv writes none "
                    "either)");
                app.add_option("--trace", o->trace,
                               "the trace's format: csv (run.csv, the default) or mat (run.mat, "
                               "MAT 7.3 for MATLAB, Octave and Python)")
                    ->type_name("FORMAT");
                CLI::Option *trace_every_option =
                    app.add_option("--trace-every", *trace_every,
                                   "write every N-th period to the trace (and the last)")
                        ->type_name("N");
                CLI::Option *every =
                    app.add_option("--csv-every", *csv_every, "the old name of --trace-every")
                        ->type_name("N");
                app.footer(help_footer);
                return [o, &shared, limit, unpack_limit, every, csv_every, trace_every_option,
                        trace_every] {
                    if (limit->count() > 0) {
                        o->unpack_limit_mib = parse_positive(*unpack_limit, "--unpack-limit");
                    }
                    if (every->count() > 0) {
                        o->csv_every =
                            static_cast<long long>(parse_whole(*csv_every, "--csv-every", 1));
                    }
                    if (trace_every_option->count() > 0) {
                        o->trace_every =
                            static_cast<long long>(parse_whole(*trace_every, "--trace-every", 1));
                    }
                    return run(*o, shared);
                };
            }};
}

} // namespace ostrel_sim
