#include "python/sweep.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <stdlib.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include "base/output_file.h"
#include "base/usage.h"
#include "core/metrics.h"
#include "python/arguments.h"
#include "python/interrupt.h"
#include "python/tables.h"
#include "sweep/case.h"
#include "sweep/loop_runner.h"
#include "sweep/loop_sweep.h"
#include "sweep/results.h"
#include "sweep/run.h"
#include "sweep/store.h"
#include "workers/workers.h"

namespace py = pybind11;

namespace ostrel_sim {

sweep_plan cases_of(const py::object &scenario, const py::object &scenario_file,
                    const py::object &set, const py::object &signals, const py::object &t_end,
                    const py::object &dt, const py::object &vary, const py::object &random,
                    const py::object &samples, const py::object &seed)
{
    sweep_plan p;
    p.scenario = scenario.is_none() ? std::string() : py::str(scenario).cast<std::string>();
    const std::string file = path_word(scenario_file);
    if (!file.empty()) {
        p.scenario_file = std::filesystem::absolute(file).lexically_normal().string();
    }
    if (!dt.is_none()) {
        p.dt_s = parse_positive(number_word(dt, "dt"), "--dt");
    }
    if (!t_end.is_none()) {
        p.t_end_s = parse_positive(number_word(t_end, "t_end"), "--t-end");
    }
    p.sets = set_words(set);
    p.signals = signal_words(signals);
    for (const std::string &v : list_words(vary, "vary", ",")) {
        p.grid.push_back(parse_vary(v));
    }
    for (const std::string &r : list_words(random, "random", ":")) {
        p.random.push_back(parse_random(r));
    }
    if (!samples.is_none()) {
        p.samples =
            static_cast<std::size_t>(whole_number(samples, "--samples", 1, max_plan_samples));
    }
    if (!seed.is_none()) {
        p.seed = whole_number(seed, "--seed", 0, max_plan_seed);
    }
    return p;
}

scratch_folder::scratch_folder()
{
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ostrel-sweep-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw output_error("cannot make a folder for the sweep in " + pattern + ": " +
                           std::strerror(errno));
    }
    path_ = pattern;
}

scratch_folder::~scratch_folder()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

const std::string &scratch_folder::path() const
{
    return path_;
}

work_folder::work_folder(const py::object &out) : given(path_word(out))
{
    if (given.empty()) {
        scratch.emplace();
    }
}

const std::string &work_folder::path() const
{
    return scratch ? scratch->path() : given;
}

namespace {

// results.csv as arrays: case, the varied values, status, pass, the metrics
// (NaN where n/a), reason; read from the folder's records as results.csv is.
table sweep_table(const sweep_plan &plan, const std::map<std::size_t, case_record> &records)
{
    const std::vector<std::string> names = varied_names(plan);
    const std::array<run_metric, metric_count> &metrics = run_metrics();
    std::vector<long long> index;
    std::vector<std::vector<double>> varied(names.size());
    std::vector<std::string> status;
    std::vector<bool> pass;
    std::vector<std::vector<double>> figures(metrics.size());
    std::vector<std::string> reason;
    for (const auto &[i, r] : records) {
        index.push_back(static_cast<long long>(i));
        const std::vector<double> v = case_values(plan, i);
        for (std::size_t j = 0; j < names.size(); ++j) {
            varied[j].push_back(v[j]);
        }
        status.emplace_back(case_status_name(r.outcome.status));
        pass.push_back(case_passes(plan, r.outcome));
        for (std::size_t j = 0; j < metrics.size(); ++j) {
            figures[j].push_back(j < r.outcome.metrics.size() ? r.outcome.metrics[j]
                                                              : std::nan(""));
        }
        reason.push_back(r.outcome.reason);
    }
    table t;
    t.add("case", int64s(index));
    for (std::size_t j = 0; j < names.size(); ++j) {
        t.add(names[j], doubles(varied[j]));
    }
    t.add("status", texts(status));
    t.add("pass", bools(pass));
    for (std::size_t j = 0; j < metrics.size(); ++j) {
        t.add(metrics[j].name, doubles(figures[j]));
    }
    t.add("reason", texts(reason));
    return t;
}

// The settings of sweep() in the command line's words.
sweep_settings settings_of(const work_folder &folder, const py::object &workers,
                           const py::object &case_timeout, bool force, bool quiet,
                           const py::object &plots)
{
    sweep_settings st;
    st.out_dir = folder.path();
    if (!workers.is_none()) {
        st.workers = static_cast<unsigned>(whole_number(workers, "--workers", 1, max_workers));
    }
    if (!case_timeout.is_none()) {
        st.case_timeout_s =
            parse_positive(number_word(case_timeout, "case_timeout"), "--case-timeout");
    }
    st.force = force;
    st.quiet = quiet;
    st.plots = plots.is_none() ? !folder.given.empty() : plots.cast<bool>();
    st.report = !folder.given.empty(); // report.html beside the plots, in a folder one keeps
    st.print = false;                  // through sys.stdout, by sim_sweep
    st.handle_signals = false;         // Ctrl-C by interrupt_scope, in the main thread only
    return st;
}

// text on Python's sys.stdout (where a notebook or a redirection takes it);
// nowhere when there is none.
void print_to_python(const std::string &text)
{
    const py::object out = py::module_::import("sys").attr("stdout");
    if (!out.is_none()) {
        out.attr("write")(text);
    }
}

table sim_sweep(simulator &sim, const py::object &scenario, const py::object &scenario_file,
                const py::object &set, const py::object &signals, const py::object &t_end,
                const py::object &dt, const py::object &vary, const py::object &random,
                const py::object &samples, const py::object &seed, const py::object &require,
                const py::object &workers, const py::object &out, const py::object &case_timeout,
                bool force, bool quiet, const py::object &plots)
{
    sim.open_loop();
    sweep_plan p =
        cases_of(scenario, scenario_file, set, signals, t_end, dt, vary, random, samples, seed);
    for (const std::string &r : string_list(require, "require")) {
        p.requirements.push_back(parse_require(r));
    }
    const work_folder folder(out);
    const sweep_settings st = settings_of(folder, workers, case_timeout, force, quiet, plots);

    int status = 0;
    interrupt_scope stop;
    {
        py::gil_scoped_release nogil;
        const sweep_fmu fmu(sim.fmu_path());
        status = run_loop_sweep(fmu, p, st, loop_sweep_options{});
    }
    // Stopped, the cases are not all there (the finished ones are in the
    // folder's journal): KeyboardInterrupt, whatever Python's handler did.
    stop.raise_if_stopped(stop.interrupted() || status >= exit_signalled);
    const std::map<std::size_t, case_record> records = read_records(st.out_dir, case_count(p));
    table t = sweep_table(p, records);
    t.summary = sweep_summary(p, sweep_base_lines(p), records);
    t.folder = folder.given;
    if (!quiet) {
        // What ostrel-sim prints at the end; a private folder is not named.
        print_to_python(folder.given.empty()
                            ? t.summary
                            : t.summary + sweep_output_line(folder.given, st.plots, st.report));
    }
    return t;
}

} // namespace

void bind_sweep(py::class_<simulator> &sim)
{
    sim.def("sweep", &sim_sweep, py::arg("scenario") = py::none(), py::kw_only(),
            py::arg("scenario_file") = py::none(), py::arg("set") = py::none(),
            py::arg("signals") = py::none(), py::arg("t_end") = py::none(),
            py::arg("dt") = py::none(), py::arg("vary") = py::none(),
            py::arg("random") = py::none(), py::arg("samples") = py::none(),
            py::arg("seed") = py::none(), py::arg("require") = py::none(),
            py::arg("workers") = py::none(), py::arg("out") = py::none(),
            py::arg("case_timeout") = py::none(), py::arg("force") = false, py::arg("quiet") = true,
            py::arg("plots") = py::none(), R"doc(
Many cases of one run, as `ostrel-sim sweep`, on worker processes; a Table:
results.csv's columns (case, the varied values, status, pass, the metrics,
reason), bit for bit, with NaN where results.csv says n/a.

scenario, scenario_file, set, signals, t_end, dt: the base run, as for run().
vary: {NAME: [v1, v2, ...]} or {NAME: "LO:HI:N"} or {NAME: "LO:HI:N:log"}:
  --vary; several make a full grid, the first varying slowest.
random: {NAME: "uniform:LO:HI" | "normal:MEAN:SD" | "tol:NOMINAL:PCT"} (or
  the same as a sequence, ("tol", 2e-5, 50)): --random, with samples (per
  grid point) and seed (1).
require: ["METRIC<=VALUE", "METRIC>=VALUE", ...]: --require.
workers: --workers (one per core this process may use).
out: --out: the sweep's folder, written exactly as ostrel-sim writes it
  (plan.toml, journal, results.csv, timings.csv, summary.txt, plots/,
  report.html), and
  resumed when the same sweep is run on it again; None: a private folder,
  removed once the table is read.
case_timeout: --case-timeout, s. force: --force. quiet: True (the default):
  nothing printed, the summary is the Table's summary; False: the progress
  on stderr as the sweep runs, then the summary (and, with out, the folder's
  files) on sys.stdout, as ostrel-sim prints them. plots: draw the plots (by
  default when out is given).

The workers are forks of this process that run the core only. Ctrl-C stops
the sweep, keeps the finished cases in out's journal, and raises
KeyboardInterrupt.
)doc");
}

} // namespace ostrel_sim
