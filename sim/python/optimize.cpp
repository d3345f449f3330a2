#include "python/optimize.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "base/exit_status.h"
#include "optimize/optimize.h"
#include "python/arguments.h"
#include "python/interrupt.h"
#include "python/sweep.h"
#include "python/tables.h"
#include "sweep/loop_sweep.h"
#include "workers/workers.h"

namespace py = pybind11;

namespace ostrel_sim {

namespace {

struct optimize_output {
    py::dict gains;      // the best, by name
    py::dict tune_gains; // the start
    bool feasible = false;
    int status = 0;
    std::size_t best_evaluation = 0;
    table history;
    py::dict validation;
    std::string stop_reason;
    std::string summary;
    std::string folder;
};

// The gains to optimize: names, or {NAME: (LO, HI)} / {NAME: "LO:HI"} / {NAME: None}.
std::vector<gain_request> gain_words(const py::object &gain_list)
{
    std::vector<gain_request> out;
    if (gain_list.is_none()) {
        return out;
    }
    if (py::isinstance<py::str>(gain_list)) {
        out.push_back(parse_gain(gain_list.cast<std::string>()));
        return out;
    }
    if (py::isinstance<py::dict>(gain_list)) {
        for (const auto &[name, range] : gain_list.cast<py::dict>()) {
            std::string word = py::str(name).cast<std::string>();
            if (py::isinstance<py::str>(range)) {
                word += "=" + range.cast<std::string>();
            } else if (!range.is_none()) {
                std::string text;
                for (const py::handle &x : py::iter(range)) {
                    text += (text.empty() ? "" : ":") + number_word(x, "gains " + word);
                }
                word += "=" + text;
            }
            out.push_back(parse_gain(word));
        }
        return out;
    }
    for (const py::handle &x : py::iter(gain_list)) {
        out.push_back(parse_gain(py::str(x).cast<std::string>()));
    }
    return out;
}

// history.csv as arrays.
table history_table(const optimize_result &r)
{
    table t;
    const std::size_t n = r.history.size();
    std::vector<long long> index(n);
    for (std::size_t i = 0; i < n; ++i) {
        index[i] = static_cast<long long>(i);
    }
    t.add("evaluation", int64s(index));
    for (std::size_t g = 0; g < r.gain_names.size(); ++g) {
        std::vector<double> v(n);
        for (std::size_t i = 0; i < n; ++i) {
            v[i] = r.history[i].gains[g];
        }
        t.add(r.gain_names[g], doubles(v));
    }
    std::vector<double> objective(n);
    std::vector<bool> feasible(n);
    std::vector<std::string> worst(n);
    std::vector<double> passed(n), cases(n), pm(n), gm(n), bw(n);
    for (std::size_t i = 0; i < n; ++i) {
        const evaluation &e = r.history[i];
        objective[i] = e.objective;
        feasible[i] = e.feasible();
        worst[i] = r.constraints[e.worst_constraint()];
        passed[i] = static_cast<double>(e.passed);
        cases[i] = static_cast<double>(e.cases);
        pm[i] = e.margins.phase_margin_deg;
        gm[i] = e.margins.gain_margin_db;
        bw[i] = e.margins.bandwidth_hz;
    }
    t.add("objective", doubles(objective));
    t.add("feasible", bools(feasible));
    t.add("worst_requirement", texts(worst));
    for (std::size_t c = 0; c < r.constraints.size(); ++c) {
        std::vector<double> v(n);
        for (std::size_t i = 0; i < n; ++i) {
            v[i] = r.history[i].constraints[c];
        }
        t.add(r.constraints[c], doubles(v));
    }
    t.add("cases", doubles(cases));
    t.add("passed", doubles(passed));
    t.add("phase_margin_deg", doubles(pm));
    t.add("gain_margin_db", doubles(gm));
    t.add("bandwidth_hz", doubles(bw));
    return t;
}

// The problem of optimize() in the command line's words.
optimize_plan problem_of(const sweep_plan &cases, const py::object &require,
                         const py::object &gain_list, const std::string &objective,
                         const std::string &robust, const py::object &max_evals,
                         const py::object &margin_points, const py::object &validate_samples,
                         const py::object &validate_seed)
{
    optimize_plan p;
    p.cases = cases;
    for (const std::string &r : string_list(require, "require")) {
        add_requirement(p, r);
    }
    p.gains = gain_words(gain_list);
    p.objective = objective;
    p.robust = parse_robust(robust);
    if (!max_evals.is_none()) {
        p.max_evaluations = static_cast<std::size_t>(
            whole_number(max_evals, "--max-evals", 1, max_optimize_evaluations));
    }
    if (!margin_points.is_none()) {
        p.margin_points = static_cast<std::size_t>(
            whole_number(margin_points, "--margin-points", min_margin_points, max_margin_points));
    }
    if (!validate_samples.is_none()) {
        p.validate_samples = static_cast<std::size_t>(whole_number(
            validate_samples, "--validate-samples", min_validate_samples, max_plan_samples));
    }
    if (!validate_seed.is_none()) {
        p.validate_seed = whole_number(validate_seed, "--validate-seed", 0, max_plan_seed);
    }
    return p;
}

// The result of an optimization that ended.
optimize_output output_of(const optimize_result &r, int status, const std::string &out_dir)
{
    optimize_output o;
    for (std::size_t i = 0; i < r.gain_names.size(); ++i) {
        o.gains[py::str(r.gain_names[i])] = r.best[i];
        o.tune_gains[py::str(r.gain_names[i])] = r.start[i];
    }
    o.feasible = r.feasible;
    o.status = status;
    o.best_evaluation = r.best_evaluation;
    o.history = history_table(r);
    o.history.summary = r.summary;
    o.history.folder = out_dir;
    o.validation["samples"] = r.validate_samples;
    o.validation["tune_passed"] = r.validate_pass_tune;
    o.validation["best_passed"] = r.validate_pass_best;
    o.stop_reason = r.stop_reason;
    o.summary = r.summary;
    o.folder = out_dir;
    return o;
}

optimize_output sim_optimize(simulator &sim, const py::object &scenario,
                             const py::object &scenario_file, const py::object &set,
                             const py::object &signals, const py::object &t_end,
                             const py::object &dt, const py::object &vary, const py::object &random,
                             const py::object &samples, const py::object &seed,
                             const py::object &require, const py::object &gain_list,
                             const std::string &objective, const std::string &robust,
                             const py::object &max_evals, const py::object &margin_points,
                             const py::object &validate_samples, const py::object &validate_seed,
                             const py::object &workers, const py::object &out, bool force,
                             bool quiet, const py::object &plots)
{
    sim.open_loop();
    const optimize_plan p = problem_of(
        cases_of(scenario, scenario_file, set, signals, t_end, dt, vary, random, samples, seed),
        require, gain_list, objective, robust, max_evals, margin_points, validate_samples,
        validate_seed);

    const work_folder folder(out);
    optimize_settings st;
    st.out_dir = folder.path();
    if (!workers.is_none()) {
        st.workers = static_cast<unsigned>(whole_number(workers, "--workers", 1, max_workers));
    }
    st.force = force;
    st.quiet = quiet;
    st.plots = plots.is_none() ? !folder.given.empty() : plots.cast<bool>();
    st.print = false;

    optimize_result r;
    int status = 0;
    interrupt_scope stop;
    {
        py::gil_scoped_release nogil;
        const std::lock_guard<std::mutex> lock(sim.busy());
        const sweep_fmu fmu(sim.fmu_path());
        status = run_optimize(fmu, p, st, &r);
    }
    stop.raise_if_stopped(stop.interrupted() || status >= exit_signalled);
    return output_of(r, status, folder.given);
}

} // namespace

void bind_optimize(py::module_ &m, py::class_<simulator> &sim)
{
    py::class_<optimize_output>(m, "OptimizeResult", R"doc(
What `ostrel-sim optimize` finds and writes: the best gains, how the search
went and how the gains fare on fresh samples.

gains: the best gains by name (those that meet every requirement with the
smallest objective; else the least infeasible), the very doubles of
best.txt. tune_gains: the start, tune's gains. feasible: the best met every
requirement on the optimization's cases. status: the program's exit status
(0, or 8 when no candidate met them). history: history.csv as a Table (one
row per evaluation). validation: {samples, tune_passed, best_passed} on the
fresh samples (samples 0: the plan draws nothing). summary: summary.txt.
)doc")
        .def_readonly("gains", &optimize_output::gains, "The best gains by name.")
        .def_readonly("tune_gains", &optimize_output::tune_gains, "tune's gains, the start.")
        .def_readonly("feasible", &optimize_output::feasible,
                      "True when the best gains meet every requirement.")
        .def_readonly("status", &optimize_output::status,
                      "The exit status ostrel-sim optimize gives: 0, or 8 when infeasible.")
        .def_readonly("best_evaluation", &optimize_output::best_evaluation,
                      "The row of history that holds the best gains.")
        .def_readonly("history", &optimize_output::history, "history.csv as a Table.")
        .def_readonly("validation", &optimize_output::validation,
                      "{samples, tune_passed, best_passed} on the fresh samples.")
        .def_readonly("stop_reason", &optimize_output::stop_reason, "Why the search stopped.")
        .def_readonly("summary", &optimize_output::summary, "summary.txt.")
        .def_property_readonly(
            "folder",
            [](const optimize_output &o) {
                return o.folder.empty() ? py::object(py::none()) : py::object(py::str(o.folder));
            },
            "The folder written (out), or None.")
        .def("__repr__", [](const optimize_output &o) {
            return "<OptimizeResult " + std::string(o.feasible ? "feasible" : "infeasible") + ", " +
                   std::to_string(py::len(o.history.arrays[py::str("evaluation")])) +
                   " evaluations>";
        });

    sim.def("optimize", &sim_optimize, py::arg("scenario") = py::none(), py::kw_only(),
            py::arg("scenario_file") = py::none(), py::arg("set") = py::none(),
            py::arg("signals") = py::none(), py::arg("t_end") = py::none(),
            py::arg("dt") = py::none(), py::arg("vary") = py::none(),
            py::arg("random") = py::none(), py::arg("samples") = py::none(),
            py::arg("seed") = py::none(), py::arg("require") = py::none(),
            py::arg("gains") = py::none(), py::arg("objective") = "settling_time_s",
            py::arg("robust") = "worst", py::arg("max_evals") = py::none(),
            py::arg("margin_points") = py::none(), py::arg("validate_samples") = py::none(),
            py::arg("validate_seed") = py::none(), py::arg("workers") = py::none(),
            py::arg("out") = py::none(), py::arg("force") = false, py::arg("quiet") = true,
            py::arg("plots") = py::none(), R"doc(
Gains that meet the requirements over the cases, as `ostrel-sim optimize`
(NLopt's COBYLA from tune's gains, each candidate's cases on worker
processes); an OptimizeResult.

scenario, scenario_file, set, signals, t_end, dt, vary, random, samples,
seed: the base run and the cases every candidate runs, as for sweep().
require: ["METRIC<=VALUE", ...]: --require, on a metric of the run or a
  margin of the nominal loop (phase_margin_deg, gain_margin_db,
  bandwidth_hz).
gains: --gain: names, or {NAME: (LO, HI)}; None: those the scenario's mode
  uses, each from a tenth to ten times tune's value.
objective: --objective, the metric minimised. robust: --robust, "worst",
  "pNN" or "mean" over the cases.
max_evals, margin_points, validate_samples, validate_seed: --max-evals (60),
  --margin-points (20), --validate-samples (500, at least), --validate-seed
  (the seed + 1).
workers: --workers (the cores). out: --out, the folder as ostrel-sim writes
  it (resumed when the same problem runs on it again); None: a private
  folder, removed once the result is read. force: --force. quiet: --quiet.
  plots: draw the plots (by default when out is given).
Ctrl-C stops it, keeps the finished evaluations in out's journal, and raises
KeyboardInterrupt.
)doc");
}

} // namespace ostrel_sim
