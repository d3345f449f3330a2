#include "python/run.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/number_text.h"
#include "base/usage.h"
#include "core/case_options.h"
#include "core/metrics.h"
#include "core/resources.h"
#include "core/run_request.h"
#include "outputs/summary.h"
#include "python/arguments.h"
#include "python/column_recorder.h"
#include "python/interrupt.h"
#include "python/tables.h"

namespace py = pybind11;

namespace ostrel_sim {

namespace {

constexpr double max_array_bytes = 4e9;

// Views of the columns of a block, which the capsule frees with the last view.
// One array is made over the whole block, a column per row of it, and each
// column is numpy's own view of its row: numpy makes those far faster than
// an array each from here.
py::dict column_views(column_block block, std::size_t capacity, std::size_t rows,
                      const std::vector<std::string> &names)
{
    double *data = block.get();
    py::capsule owner(new column_block(std::move(block)),
                      [](void *p) { delete static_cast<column_block *>(p); });
    const auto d = static_cast<py::ssize_t>(sizeof(double));
    const py::array_t<double> all(
        {static_cast<py::ssize_t>(names.size()), static_cast<py::ssize_t>(rows)},
        {static_cast<py::ssize_t>(capacity) * d, d}, data, owner);
    py::dict views;
    for (std::size_t c = 0; c < names.size(); ++c) {
        PyObject *column = PySequence_GetItem(all.ptr(), static_cast<py::ssize_t>(c));
        if (column == nullptr) {
            throw py::error_already_set();
        }
        views[py::str(names[c])] = py::reinterpret_steal<py::object>(column);
    }
    return views;
}

// The metrics of a run (core/metrics.h), by name; NaN where a figure cannot
// be formed.
py::dict run_metrics_of(const run_result &r)
{
    const std::array<double, metric_count> values = metric_values(r);
    py::dict d;
    for (std::size_t i = 0; i < metric_count; ++i) {
        d[run_metrics()[i].name] = values[i];
    }
    return d;
}

struct run_output {
    std::vector<std::string> columns;
    py::dict arrays;
    py::dict metrics;
    std::string status;
    double fault = 0.0;
    py::object fault_time;
    py::object diverged_time;
    std::string diverged_quantity;
    std::string summary;
    std::string scenario;
    std::string title;
    double dt = 0.0;
    double t_end = 0.0;
    long long periods = 0;
    double wall_s = 0.0;

    py::object column(const std::string &name) const
    {
        if (!arrays.contains(name)) {
            unknown_key("column", name, columns);
        }
        return arrays[py::str(name)];
    }
};

const char *status_word(const run_result &r)
{
    switch (r.status) {
    case run_status::diverged:
        return "diverged";
    case run_status::interrupted:
        return "interrupted";
    case run_status::completed:
        break;
    }
    return r.k_fault >= 0 ? "tripped" : "ok";
}

// A run's case from the keyword arguments, as the command line's words, by
// the core's two steps (core/run_request.h), and what its summary says of the
// settings.
struct built_run {
    sim_case c;
    std::vector<setting> sets;
    std::vector<std::string> notes;
};

built_run build_run(const closed_loop &loop, const py::object &scenario_name,
                    const py::object &scenario_file, const py::object &set,
                    const py::object &signals, const py::object &t_end, const py::object &dt,
                    bool allow_nonfinite)
{
    const std::string name =
        scenario_name.is_none() ? std::string() : py::str(scenario_name).cast<std::string>();
    const std::string file = path_word(scenario_file);
    const scenario scn = load_scenario(name, file);
    run_request q;
    if (!dt.is_none()) {
        q.dt_s = parse_positive(number_word(dt, "dt"), "--dt");
    }
    if (!t_end.is_none()) {
        q.t_end_s = parse_positive(number_word(t_end, "t_end"), "--t-end");
    }
    for (const std::string &text : set_words(set)) {
        q.sets.push_back(parse_set(text));
    }
    q.signals = signal_words(signals);
    q.allow_nonfinite = allow_nonfinite;
    built_run b;
    b.c = build_case(scn, q);
    for (const set_word &w : q.sets) {
        b.sets.push_back({w.name, w.value});
    }
    b.notes = check_case(loop, scn, q, b.c);
    return b;
}

// The arrays of a run are refused before it runs when they would not fit.
void check_array_size(long long periods, long long every, std::size_t columns)
{
    const double bytes = static_cast<double>(run_rows(periods, every)) *
                         static_cast<double>(columns) * sizeof(double);
    if (bytes > max_array_bytes) {
        throw usage_error("the arrays would take about " + num(bytes / 1e9) + " GB (" +
                          std::to_string(run_rows(periods, every)) + " rows of " +
                          std::to_string(columns) + " numbers); give every=N for every N-th row");
    }
}

// The case run on the simulator's loop without the GIL, stopped by Ctrl-C
// in the main thread (interrupt.h).
run_result run_case(simulator &sim, closed_loop &loop, const sim_case &c,
                    std::span<period_hook *const> hooks)
{
    run_result r;
    interrupt_scope stop;
    {
        py::gil_scoped_release nogil;
        const std::lock_guard<std::mutex> lock(sim.busy());
        loop.set_stop_flag(stop.flag());
        try {
            r = loop.run(c, hooks);
        } catch (...) {
            loop.set_stop_flag(nullptr);
            throw;
        }
        loop.set_stop_flag(nullptr);
    }
    stop.raise_if_interrupted();
    return r;
}

// The result of a run that ended: its arrays, figures and summary.
run_output output_of(const closed_loop &loop, const built_run &b, const run_result &r,
                     column_recorder &recorder, std::vector<std::string> names, long long periods)
{
    run_output out;
    out.columns = std::move(names);
    const std::size_t rows = recorder.rows();
    const std::size_t capacity = recorder.capacity();
    out.arrays = column_views(recorder.release(), capacity, rows, out.columns);
    out.metrics = run_metrics_of(r);
    out.status = status_word(r);
    out.fault = r.k_fault >= 0 ? r.fault_value : 0.0;
    out.fault_time = r.k_fault >= 0
                         ? py::object(py::float_(static_cast<double>(r.k_fault) * b.c.dt_s))
                         : py::none();
    out.diverged_time = r.status == run_status::diverged
                            ? py::object(py::float_(static_cast<double>(r.k_diverged) * b.c.dt_s))
                            : py::none();
    out.diverged_quantity = r.diverged_quantity;
    summary_context ctx;
    ctx.md = &loop.description();
    ctx.sets = b.sets;
    ctx.csv = false;
    ctx.notes = b.notes;
    out.summary = summary_text(b.c, r, ctx);
    out.scenario = b.c.name;
    out.title = b.c.title;
    out.dt = b.c.dt_s;
    out.t_end = b.c.t_end_s;
    out.periods = periods;
    out.wall_s = r.wall_s;
    return out;
}

run_output sim_run(simulator &sim, const py::object &scenario, const py::object &scenario_file,
                   const py::object &set, const py::object &signals, const py::object &t_end,
                   const py::object &dt, long long every, bool allow_nonfinite)
{
    closed_loop &loop = sim.open_loop();
    if (every < 1) {
        refuse_whole(std::to_string(every), "--csv-every", 1);
    }
    const built_run b =
        build_run(loop, scenario, scenario_file, set, signals, t_end, dt, allow_nonfinite);
    const long long periods = period_count(b.c);
    std::vector<std::string> names = run_columns(loop.real_names());
    check_array_size(periods, every, names.size());
    column_recorder recorder(loop.real_references(), every);
    period_hook *hooks[] = {&recorder};
    const run_result r = run_case(sim, loop, b.c, hooks);
    return output_of(loop, b, r, recorder, std::move(names), periods);
}

// For the benchmark: the core's own run of a built-in scenario, as a C++
// caller runs it for the same arrays (the case built, the same recorder),
// timed from the request to the filled block, s. record false: no hook.
double core_run_s(simulator &sim, const std::string &scenario_name, bool record)
{
    closed_loop &loop = sim.open_loop();
    py::gil_scoped_release nogil;
    const std::lock_guard<std::mutex> lock(sim.busy());
    const auto started = std::chrono::steady_clock::now();
    const scenario scn = load_scenario(scenario_name, "");
    const run_request q;
    sim_case c = build_case(scn, q);
    (void)check_case(loop, scn, q, c);
    column_recorder recorder(loop.real_references(), 1);
    period_hook *hooks[] = {&recorder};
    const run_result r = loop.run(c, record ? std::span<period_hook *const>(hooks)
                                            : std::span<period_hook *const>());
    const column_block block = recorder.release();
    (void)r;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

void bind_run_result(py::module_ &m)
{
    py::class_<run_output>(m, "RunResult", R"doc(
The result of Simulator.run(): every column of run.csv as a numpy array, the
summary's metrics and the run's status.

r["NAME"] is the column NAME of run.csv (t_s, each controller signal of
Simulator.signals, the plant's columns), as a float64 array with one element per
row of run.csv: the same doubles that ostrel-sim writes, bit for bit. The
arrays view one block of memory that the core filled; no value is copied.
)doc")
        .def_property_readonly(
            "t", [](const run_output &o) { return o.column("t_s"); },
            "The time of each row, s (the column t_s).")
        .def_readonly("columns", &run_output::columns,
                      "The column names in run.csv's order, t_s first.")
        .def(
            "__getitem__", [](const run_output &o, const std::string &n) { return o.column(n); },
            py::arg("name"), "The column called name; KeyError (with the nearest name) otherwise.")
        .def(
            "__contains__",
            [](const run_output &o, const std::string &n) { return o.arrays.contains(n); },
            py::arg("name"))
        .def(
            "__len__", [](const run_output &o) { return py::len(o.column("t_s")); },
            "The number of rows.")
        .def_readonly("metrics", &run_output::metrics, R"doc(
The summary's figures by the names of a sweep's results.csv: rise_time_s,
overshoot_pct, settling_time_s, steady_error, peak_current_a,
peak_dc_current_a, energy_j, fault. NaN where the figure cannot be formed
(nothing judged, 90 % not reached, not settled, the run diverged).
)doc")
        .def_readonly("status", &run_output::status,
                      "'ok', 'tripped' (the safety monitor latched a fault), 'diverged' (the "
                      "plant or the loop went non-finite; the arrays end there) or "
                      "'interrupted' (Ctrl-C stopped it and a SIGINT handler of one's own "
                      "raised nothing; the arrays end there).")
        .def_readonly("fault", &run_output::fault, "The latched fault code; 0.0 for none.")
        .def_readonly("fault_time", &run_output::fault_time,
                      "When the fault latched, s; None without a fault.")
        .def_readonly("diverged_time", &run_output::diverged_time,
                      "When the run diverged, s; None when it did not.")
        .def_readonly("diverged_quantity", &run_output::diverged_quantity,
                      "The first quantity found non-finite (a column name or 'sensor NAME'); "
                      "empty when the run did not diverge.")
        .def_readonly("summary", &run_output::summary,
                      "The summary ostrel-sim prints (summary.txt); its two last lines, "
                      "'timing', are the only ones that change from run to run.")
        .def_readonly("scenario", &run_output::scenario, "The scenario's name.")
        .def_readonly("title", &run_output::title, "The scenario's title.")
        .def_readonly("dt", &run_output::dt, "The control period, s.")
        .def_readonly("t_end", &run_output::t_end, "The end time asked for, s.")
        .def_readonly("periods", &run_output::periods,
                      "The control periods of the run: floor(t_end / dt).")
        .def_readonly("wall_s", &run_output::wall_s, "Wall time of the core's period loop, s.")
        .def(
            "to_pandas", [](const run_output &o) { return data_frame(o.arrays); },
            "A pandas DataFrame of the columns (a copy; needs pandas).")
        .def("__repr__", [](const run_output &o) {
            return "<ostrel.RunResult " + o.scenario + ": " + o.status + ", " +
                   std::to_string(py::len(o.column("t_s"))) + " rows of " +
                   std::to_string(o.columns.size()) + " columns>";
        });
}

} // namespace

void bind_run(py::module_ &m, py::class_<simulator> &sim)
{
    bind_run_result(m);
    sim.def("run", &sim_run, py::arg("scenario") = py::none(), py::kw_only(),
            py::arg("scenario_file") = py::none(), py::arg("set") = py::none(),
            py::arg("signals") = py::none(), py::arg("t_end") = py::none(),
            py::arg("dt") = py::none(), py::arg("every") = 1, py::arg("allow_nonfinite") = false,
            R"doc(
One closed-loop run of a scenario, as `ostrel-sim` runs it; a RunResult.

scenario: a built-in scenario (ostrel.scenarios(); None: "position"), or
scenario_file: a scenario file of one's own (TOML), not both.
set: {NAME: VALUE} for --set NAME=VALUE: a controller signal (one of
  Simulator.signals) or "plant.NAME" for a plant parameter; in the dict's order.
signals: {NAME: PROFILE} for --signal NAME=PROFILE, a controller input driven
  every period ("sine:OFFSET:AMPLITUDE:FREQ_HZ", "ramp:START:SLOPE",
  "chirp:OFFSET:AMPLITUDE:F0:F1:DURATION").
t_end, dt: --t-end and --dt, s (the scenario's end time; 1e-4).
every: --csv-every: every N-th period in the arrays, and the last.
allow_nonfinite: --allow-nonfinite: let nan and inf through set.

ValueError where ostrel-sim reports a usage error, with its message; FmuError
for the FMU. A run that diverges is a result with status "diverged". Ctrl-C
ends the run at the next control period and raises KeyboardInterrupt; the
simulator stays usable.
)doc")
        .def("_core_run_s", &core_run_s, py::arg("scenario"), py::arg("record") = true,
             "For the benchmark: seconds of the core's own run of a scenario, in C++.");
}

} // namespace ostrel_sim
