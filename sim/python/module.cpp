// ostrel (Python): the module `ostrel._ostrel`, a front end of the
// simulation core beside ostrel-sim. Every call is put into the command
// line's words and built, checked and run by the same code as the program's;
// the results come back as numpy arrays that view the memory the core
// filled. The docstrings here are the module's reference (help(), and
// docs/python.md made from them).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <complex>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "analysis/tune.h"
#include "base/number_text.h"
#include "base/output_file.h"
#include "base/suggest.h"
#include "base/usage.h"
#include "bode/bode.h"
#include "bode/bode_output.h"
#include "bode/figures.h"
#include "bode/measure.h"
#include "bode/verify.h"
#include "core/case_options.h"
#include "core/closed_loop.h"
#include "core/metrics.h"
#include "core/resources.h"
#include "core/run_request.h"
#include "core/stop_signal.h"
#include "optimize/optimize.h"
#include "outputs/summary.h"
#include "python/column_recorder.h"
#include "sweep/case.h"
#include "sweep/loop_runner.h"
#include "sweep/loop_sweep.h"
#include "sweep/plan.h"
#include "sweep/results.h"
#include "sweep/run.h"
#include "sweep/store.h"
#include "workers/workers.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace ostrel_sim {

namespace {

// ---- Errors -----------------------------------------------------------------

PyObject *fmu_error_type = nullptr;
PyObject *output_error_type = nullptr;

// The module's errors, each with the message ostrel-sim prints after
// "ostrel-sim: ".
void translate(std::exception_ptr p)
{
    try {
        if (p) {
            std::rethrow_exception(p);
        }
    } catch (const usage_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const plan_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const scenario_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const fmu_error &e) {
        PyErr_SetString(fmu_error_type, e.what());
    } catch (const output_error &e) {
        PyErr_SetString(output_error_type, e.what());
    } catch (const store_error &e) {
        PyErr_SetString(output_error_type, e.what());
    }
}

// ---- Arguments as the command line's words -------------------------------------

// A number as a word the command line reads back as the same double.
std::string number_word(const py::handle &x, const std::string &what)
{
    if (py::isinstance<py::str>(x)) {
        return x.cast<std::string>();
    }
    if (py::isinstance<py::bool_>(x) || !PyNumber_Check(x.ptr())) {
        throw py::type_error(what + ": expected a number, got " +
                             py::str(py::type::of(x).attr("__name__")).cast<std::string>());
    }
    return shortest(py::float_(py::reinterpret_borrow<py::object>(x)).cast<double>());
}

// NAME=VALUE for each item of a mapping (in its order).
std::vector<std::string> set_words(const py::object &set)
{
    std::vector<std::string> words;
    if (set.is_none()) {
        return words;
    }
    if (!py::isinstance<py::dict>(set)) {
        throw py::type_error("set: expected a dict of NAME: VALUE");
    }
    for (const auto &[name, value] : set.cast<py::dict>()) {
        const std::string n = py::str(name).cast<std::string>();
        words.push_back(n + "=" + number_word(value, "set " + n));
    }
    return words;
}

// NAME=PROFILE for each item of a mapping.
std::vector<std::string> signal_words(const py::object &signals)
{
    std::vector<std::string> words;
    if (signals.is_none()) {
        return words;
    }
    if (!py::isinstance<py::dict>(signals)) {
        throw py::type_error("signals: expected a dict of NAME: PROFILE");
    }
    for (const auto &[name, profile] : signals.cast<py::dict>()) {
        words.push_back(py::str(name).cast<std::string>() + "=" +
                        py::str(profile).cast<std::string>());
    }
    return words;
}

std::string path_word(const py::object &path)
{
    if (path.is_none()) {
        return {};
    }
    return py::str(py::module_::import("os").attr("fspath")(path)).cast<std::string>();
}

// ---- Ctrl-C -----------------------------------------------------------------------

bool in_main_thread()
{
    const py::module_ threading = py::module_::import("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

extern "C" void on_interrupt(int sig)
{
    stop_signal = sig;
}

// While it lives, in the main thread, SIGINT raises the core's stop flag
// (the run ends at the next period boundary) instead of Python's handler,
// which cannot run while the core holds no GIL. Elsewhere, and when SIGINT
// is ignored, it does nothing. raise_if_interrupted() hands the interrupt
// to Python's own handler, which raises KeyboardInterrupt by default.
class interrupt_scope {
  public:
    interrupt_scope()
    {
        stop_signal = 0;
        if (!in_main_thread()) {
            return;
        }
        struct sigaction sa = {};
        sa.sa_handler = on_interrupt;
        sigemptyset(&sa.sa_mask);
        if (::sigaction(SIGINT, nullptr, &saved_) != 0 || saved_.sa_handler == SIG_IGN) {
            return;
        }
        installed_ = ::sigaction(SIGINT, &sa, nullptr) == 0;
    }
    ~interrupt_scope()
    {
        restore();
    }
    interrupt_scope(const interrupt_scope &) = delete;
    interrupt_scope &operator=(const interrupt_scope &) = delete;

    const volatile std::sig_atomic_t *flag() const
    {
        return installed_ ? &stop_signal : nullptr;
    }
    bool interrupted() const
    {
        return installed_ && stop_signal != 0;
    }
    // Throws error_already_set when Python's handler raises.
    void raise_if_interrupted()
    {
        const bool was = interrupted();
        restore();
        if (was) {
            stop_signal = 0;
            PyErr_SetInterruptEx(SIGINT);
            if (PyErr_CheckSignals() != 0) {
                throw py::error_already_set();
            }
        }
    }

  private:
    void restore()
    {
        if (installed_) {
            ::sigaction(SIGINT, &saved_, nullptr);
            installed_ = false;
        }
    }
    struct sigaction saved_ = {};
    bool installed_ = false;
};

// ---- Arrays -----------------------------------------------------------------------

// Views of the columns of a block, which the capsule frees with the last view.
py::dict column_views(column_block block, std::size_t capacity, std::size_t rows,
                      const std::vector<std::string> &names)
{
    double *data = block.get();
    py::capsule owner(new column_block(std::move(block)),
                      [](void *p) { delete static_cast<column_block *>(p); });
    py::dict views;
    for (std::size_t c = 0; c < names.size(); ++c) {
        views[py::str(names[c])] = py::array_t<double>({static_cast<py::ssize_t>(rows)},
                                                       {static_cast<py::ssize_t>(sizeof(double))},
                                                       data + c * capacity, owner);
    }
    return views;
}

[[noreturn]] void unknown_key(const std::string &what, const std::string &name,
                              const std::vector<std::string> &names)
{
    throw py::key_error("unknown " + what + " '" + name + "'" + suggestion(name, names));
}

// ---- Results ----------------------------------------------------------------------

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

// A pandas DataFrame of named arrays; ImportError without pandas.
py::object data_frame(const py::dict &arrays)
{
    py::module_ pandas;
    try {
        pandas = py::module_::import("pandas");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) {
            throw;
        }
        throw py::import_error("to_pandas() needs pandas (Debian: apt-get install python3-pandas)");
    }
    return pandas.attr("DataFrame")(arrays);
}

// ---- Tables ---------------------------------------------------------------------------

// A table of named columns, numpy arrays all of one length, in order.
struct table {
    std::vector<std::string> columns;
    py::dict arrays;
    std::string summary;
    std::string folder; // where it was written, or empty

    py::object column(const std::string &name) const
    {
        if (!arrays.contains(name)) {
            unknown_key("column", name, columns);
        }
        return arrays[py::str(name)];
    }
    void add(const std::string &name, py::object array)
    {
        columns.push_back(name);
        arrays[py::str(name)] = std::move(array);
    }
};

py::array_t<double> doubles(const std::vector<double> &v)
{
    py::array_t<double> a(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
}

py::array texts(const std::vector<std::string> &v)
{
    py::list l;
    for (const std::string &x : v) {
        l.append(x);
    }
    return py::module_::import("numpy").attr("array")(l, "dtype"_a = "str");
}

// The value of a CSV field in the shortest exact form, or NaN for "n/a".
double field_number(const std::string &text)
{
    if (text == "n/a" || text == "nan" || text == "-nan") {
        return std::nan("");
    }
    std::size_t used = 0;
    const double x = std::stod(text, &used);
    return x;
}

// ---- Sweeps ----------------------------------------------------------------------------

// A mapping's items as "NAME=TEXT", each value a string as given or a list of
// numbers ("v1,v2,...") or a sequence of a word and numbers ("tol:2e-5:50").
std::vector<std::string> list_words(const py::object &m, const std::string &what,
                                    const char *separator)
{
    std::vector<std::string> words;
    if (m.is_none()) {
        return words;
    }
    if (!py::isinstance<py::dict>(m)) {
        throw py::type_error(what + ": expected a dict of NAME: VALUES");
    }
    for (const auto &[name, value] : m.cast<py::dict>()) {
        const std::string n = py::str(name).cast<std::string>();
        std::string text;
        if (py::isinstance<py::str>(value)) {
            text = value.cast<std::string>();
        } else {
            for (const py::handle &x : py::iter(value)) {
                text += (text.empty() ? "" : separator) + number_word(x, what + " " + n);
            }
        }
        words.push_back(n + "=" + text);
    }
    return words;
}

std::vector<std::string> string_list(const py::object &v, const std::string &what)
{
    std::vector<std::string> out;
    if (v.is_none()) {
        return out;
    }
    if (py::isinstance<py::str>(v)) {
        return {v.cast<std::string>()};
    }
    for (const py::handle &x : py::iter(v)) {
        if (!py::isinstance<py::str>(x)) {
            throw py::type_error(what + ": expected strings such as 'overshoot_pct<=10'");
        }
        out.push_back(x.cast<std::string>());
    }
    return out;
}

// An int from lo to most, refused in the program's words (parse_whole).
unsigned long long whole_number(const py::object &x, const std::string &what, unsigned long long lo,
                                unsigned long long most)
{
    const std::string text = py::str(x).cast<std::string>();
    if (!py::isinstance<py::int_>(x) || py::isinstance<py::bool_>(x)) {
        refuse_whole(text, what, lo, most);
    }
    return parse_whole(text, what, lo, most);
}

// A private folder for a sweep that was given no out=, removed with it.
class scratch_folder {
  public:
    scratch_folder()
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
    ~scratch_folder()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    scratch_folder(const scratch_folder &) = delete;
    scratch_folder &operator=(const scratch_folder &) = delete;
    const std::string &path() const
    {
        return path_;
    }

  private:
    std::string path_;
};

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
    t.add("case", py::module_::import("numpy").attr("array")(index, "dtype"_a = "int64"));
    for (std::size_t j = 0; j < names.size(); ++j) {
        t.add(names[j], doubles(varied[j]));
    }
    t.add("status", texts(status));
    t.add("pass", py::module_::import("numpy").attr("array")(pass, "dtype"_a = "bool"));
    for (std::size_t j = 0; j < metrics.size(); ++j) {
        t.add(metrics[j].name, doubles(figures[j]));
    }
    t.add("reason", texts(reason));
    return t;
}

// ---- Frequency responses ------------------------------------------------------------------

bode_loop loop_named(const std::string &name)
{
    if (name == "current") {
        return bode_loop::current;
    }
    if (name == "speed") {
        return bode_loop::speed;
    }
    if (name == "position") {
        return bode_loop::position;
    }
    throw usage_error("--loop: " + name + " not in {current,position,speed}");
}

const char *state_word(figure_state f)
{
    switch (f) {
    case figure_state::found:
        return "in range";
    case figure_state::below:
        return "below range";
    case figure_state::not_reached:
        return "above range";
    case figure_state::cut_short:
        return "cut short";
    case figure_state::none:
        break;
    }
    return "none in range";
}

py::object found_at(const crossing_figure &f, double x)
{
    return f.state == figure_state::found ? py::object(py::float_(x)) : py::none();
}

// The figures of the summary, by name; None where a figure is not in range.
// The margins are those of the loop at its own error; the same with
// "plant_" before them at the plant's input; "status" is "complete",
// "incomplete" or "unstable", "why" says why when it is not complete.
py::dict figures_of(const bode_analysis &a)
{
    py::dict d;
    d["bandwidth_hz"] = found_at(a.bandwidth, a.bandwidth.f_hz);
    d["bandwidth"] = state_word(a.bandwidth.state);
    d["peak_db"] = a.resonance.value;
    d["peak_hz"] = a.resonance.f_hz;
    const struct {
        const char *prefix;
        const reading_figures &r;
    } readings[] = {{"", a.at_error}, {"plant_", a.at_plant}};
    for (const auto &r : readings) {
        const std::string p = r.prefix;
        const crossing_figure &gx = r.r.gain_crossover;
        const crossing_figure &px = r.r.phase_crossover;
        d[(p + "crossover_hz").c_str()] = found_at(gx, gx.f_hz);
        d[(p + "phase_margin_deg").c_str()] = found_at(gx, gx.value);
        d[(p + "crossover").c_str()] = state_word(gx.state);
        d[(p + "phase_crossover_hz").c_str()] = found_at(px, px.f_hz);
        d[(p + "gain_margin_db").c_str()] = found_at(px, px.value);
        d[(p + "phase_crossover").c_str()] = state_word(px.state);
        d[(p + "sensitivity_peak").c_str()] = r.r.sensitivity.value;
        d[(p + "sensitivity_peak_hz").c_str()] = r.r.sensitivity.f_hz;
    }
    d["status"] = a.status == bode_status::complete     ? "complete"
                  : a.status == bode_status::incomplete ? "incomplete"
                                                        : "unstable";
    d["why"] = a.why;
    return d;
}

struct bode_output_py {
    table points; // bode.csv's columns
    py::object t; // complex T
    py::object l; // complex L
    py::dict figures;
    std::string loop;
};

// bode.csv's table, read back from the text bode.csv holds (every number in
// its shortest exact form, so each reads back as the same double), and T
// and L as complex arrays.
bode_output_py bode_result(const bode_plan &plan, const bode_measurement &m,
                           const std::vector<std::string> &settings)
{
    const std::vector<bode_point> &points = m.points;
    bode_output_py b;
    b.loop = loop_name(plan.loop);
    std::istringstream csv(bode_csv(points));
    std::string line;
    std::getline(csv, line);
    std::vector<std::string> header;
    {
        std::istringstream h(line);
        for (std::string f; std::getline(h, f, ',');) {
            header.push_back(f);
        }
    }
    std::vector<std::vector<std::string>> fields(header.size());
    while (std::getline(csv, line)) {
        std::istringstream l(line);
        std::size_t j = 0;
        for (std::string f; std::getline(l, f, ',') && j < header.size(); ++j) {
            fields[j].push_back(f);
        }
    }
    for (std::size_t j = 0; j < header.size(); ++j) {
        if (header[j] == "limits" || header[j] == "plant_limits") {
            b.points.add(header[j], texts(fields[j]));
        } else if (header[j] == "valid" || header[j] == "plant_valid") {
            std::vector<bool> v;
            for (const std::string &f : fields[j]) {
                v.push_back(f == "1");
            }
            b.points.add(header[j],
                         py::module_::import("numpy").attr("array")(v, "dtype"_a = "bool"));
        } else {
            std::vector<double> v;
            for (const std::string &f : fields[j]) {
                v.push_back(field_number(f));
            }
            b.points.add(header[j], doubles(v));
        }
    }
    std::vector<std::complex<double>> t, l;
    for (const bode_point &p : points) {
        t.push_back(p.t);
        l.push_back(open_loop(p.t));
    }
    b.t = py::module_::import("numpy").attr("array")(t, "dtype"_a = "complex128");
    b.l = py::module_::import("numpy").attr("array")(l, "dtype"_a = "complex128");
    b.figures = figures_of(m.analysis);
    b.points.summary = bode_summary(plan, m, settings);
    return b;
}

// --workers of bode and tune: 1 to max_workers, by default the cores this
// process may use.
unsigned worker_count(const py::object &workers)
{
    if (workers.is_none()) {
        return usable_cores();
    }
    return static_cast<unsigned>(whole_number(workers, "--workers", 1, max_workers));
}

// ---- Tuning -----------------------------------------------------------------------------

struct gain {
    const char *name;
    double tune_result::*field;
};
constexpr gain gains[] = {{"kp_cur", &tune_result::kp_cur},
                          {"ki_cur", &tune_result::ki_cur},
                          {"kp_vel", &tune_result::kp_vel},
                          {"ki_vel", &tune_result::ki_vel},
                          {"kp_pos", &tune_result::kp_pos}};

py::dict design_of(const loop_design &d)
{
    py::dict x;
    x["bandwidth_hz"] = d.bandwidth_hz;
    x["crossover_hz"] = d.crossover_hz;
    x["phase_margin_deg"] = d.phase_margin_deg;
    x["drive_margin_deg"] = d.drive_margin_deg;
    return x;
}

struct tune_output {
    py::dict gains;  // kp_cur ... kp_pos
    py::dict design; // by loop: bandwidth, crossover, margins of the model
    py::list warnings;
    double d_axis_bandwidth_hz = 0.0;
    double speed_step_overshoot_pct = 0.0;
    py::dict verify; // by loop: a BodeResult, when verified
    tune_result g;
    plant_params pp;
    double dt = 1e-4;
};

// ---- Robust tuning -------------------------------------------------------------------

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
    t.add("evaluation", py::module_::import("numpy").attr("array")(index, "dtype"_a = "int64"));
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
    t.add("feasible", py::module_::import("numpy").attr("array")(feasible, "dtype"_a = "bool"));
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

tune_output tune_of(const py::object &current_bw, const py::object &speed_bw,
                    const py::object &position_bw, double speed_pm, double dt,
                    const py::object &set)
{
    tune_output t;
    tune_request req;
    req.dt_s = dt;
    req.speed_pm_deg = speed_pm;
    if (!current_bw.is_none()) {
        req.current_bw_hz = current_bw.cast<double>();
    }
    if (!speed_bw.is_none()) {
        req.speed_bw_hz = speed_bw.cast<double>();
    }
    if (!position_bw.is_none()) {
        req.position_bw_hz = position_bw.cast<double>();
    }
    const auto controller = apply_sets(set_words(set), t.pp);
    if (!controller.empty()) {
        throw usage_error("tune takes plant.NAME settings only, not '" + controller.front().first +
                          "'");
    }
    try {
        t.g = tune_gains(motor_of(t.pp), req);
    } catch (const std::invalid_argument &e) {
        throw usage_error(e.what());
    }
    t.dt = dt;
    for (const gain &k : gains) {
        t.gains[k.name] = t.g.*(k.field);
    }
    t.design["current"] = design_of(t.g.current);
    t.design["speed"] = design_of(t.g.speed);
    t.design["position"] = design_of(t.g.position);
    for (const std::string &w : t.g.warnings) {
        t.warnings.append(w);
    }
    t.d_axis_bandwidth_hz = t.g.d_axis_bandwidth_hz;
    t.speed_step_overshoot_pct = t.g.speed_step_overshoot_pct;
    return t;
}

// ---- The simulator ------------------------------------------------------------------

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

// The base run and the cases of a sweep (or of each candidate of an
// optimization), as the command line's words give them.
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

// The binaries loaded by an open Simulator, by device and inode: the
// controller is one per loaded binary, so a second Simulator on the same
// file would drive the first one's controller.
std::mutex loaded_mutex;
std::set<std::pair<dev_t, ino_t>> loaded_binaries;

constexpr double max_array_bytes = 4e9;

class simulator {
  public:
    explicit simulator(const py::object &fmu)
    {
        fmu_path_ = fmu.is_none() ? default_fmu_path() : path_word(fmu);
        if (fmu_path_.empty()) {
            throw usage_error("--fmu needs a path");
        }
        {
            py::gil_scoped_release nogil;
            loop_ = std::make_unique<closed_loop>(fmu_path_);
        }
        claim_binary();
    }
    ~simulator()
    {
        release_binary();
    }
    simulator(const simulator &) = delete;
    simulator &operator=(const simulator &) = delete;

    void close()
    {
        py::gil_scoped_release nogil;
        const std::lock_guard<std::mutex> lock(busy_);
        release_binary();
        loop_.reset();
    }
    bool closed() const
    {
        return loop_ == nullptr;
    }
    const std::string &fmu_path() const
    {
        return fmu_path_;
    }
    std::vector<std::string> signals() const
    {
        return open_loop().real_names();
    }

    run_output run(const py::object &scenario, const py::object &scenario_file,
                   const py::object &set, const py::object &signals, const py::object &t_end,
                   const py::object &dt, long long every, bool allow_nonfinite)
    {
        closed_loop &loop = open_loop();
        if (every < 1) {
            refuse_whole(std::to_string(every), "--csv-every", 1);
        }
        const built_run b =
            build_run(loop, scenario, scenario_file, set, signals, t_end, dt, allow_nonfinite);
        const long long periods = period_count(b.c);
        const std::vector<std::string> names = run_columns(loop.real_names());
        const double bytes = static_cast<double>(run_rows(periods, every)) *
                             static_cast<double>(names.size()) * sizeof(double);
        if (bytes > max_array_bytes) {
            throw usage_error("the arrays would take about " + num(bytes / 1e9) + " GB (" +
                              std::to_string(run_rows(periods, every)) + " rows of " +
                              std::to_string(names.size()) +
                              " numbers); give every=N for every N-th row");
        }

        column_recorder recorder(loop.real_references(), every);
        period_hook *hooks[] = {&recorder};
        run_result r;
        interrupt_scope stop;
        {
            py::gil_scoped_release nogil;
            const std::lock_guard<std::mutex> lock(busy_);
            loop.set_stop_flag(stop.flag());
            try {
                r = loop.run(b.c, hooks);
            } catch (...) {
                loop.set_stop_flag(nullptr);
                throw;
            }
            loop.set_stop_flag(nullptr);
        }
        stop.raise_if_interrupted();

        run_output out;
        out.columns = names;
        const std::size_t rows = recorder.rows();
        const std::size_t capacity = recorder.capacity();
        out.arrays = column_views(recorder.release(), capacity, rows, names);
        out.metrics = run_metrics_of(r);
        out.status = status_word(r);
        out.fault = r.k_fault >= 0 ? r.fault_value : 0.0;
        out.fault_time = r.k_fault >= 0
                             ? py::object(py::float_(static_cast<double>(r.k_fault) * b.c.dt_s))
                             : py::none();
        out.diverged_time =
            r.status == run_status::diverged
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

    table sweep(const py::object &scenario, const py::object &scenario_file, const py::object &set,
                const py::object &signals, const py::object &t_end, const py::object &dt,
                const py::object &vary, const py::object &random, const py::object &samples,
                const py::object &seed, const py::object &require, const py::object &workers,
                const py::object &out, const py::object &case_timeout, bool force, bool quiet,
                const py::object &plots)
    {
        open_loop();
        sweep_plan p =
            cases_of(scenario, scenario_file, set, signals, t_end, dt, vary, random, samples, seed);
        for (const std::string &r : string_list(require, "require")) {
            p.requirements.push_back(parse_require(r));
        }

        sweep_settings st;
        const std::string out_dir = path_word(out);
        std::optional<scratch_folder> scratch;
        if (out_dir.empty()) {
            scratch.emplace();
            st.out_dir = scratch->path();
        } else {
            st.out_dir = out_dir;
        }
        if (!workers.is_none()) {
            st.workers = static_cast<unsigned>(whole_number(workers, "--workers", 1, max_workers));
        }
        if (!case_timeout.is_none()) {
            st.case_timeout_s =
                parse_positive(number_word(case_timeout, "case_timeout"), "--case-timeout");
        }
        st.force = force;
        st.quiet = quiet;
        st.plots = plots.is_none() ? !out_dir.empty() : plots.cast<bool>();
        st.report = !out_dir.empty(); // report.html beside the plots, in a folder one keeps

        int status = 0;
        {
            py::gil_scoped_release nogil;
            const sweep_fmu fmu(fmu_path_);
            status = run_loop_sweep(fmu, p, st, loop_sweep_options{});
        }
        if (status >= exit_signalled) {
            PyErr_SetInterruptEx(status - exit_signalled);
            if (PyErr_CheckSignals() != 0) {
                throw py::error_already_set();
            }
        }
        const std::map<std::size_t, case_record> records = read_records(st.out_dir, case_count(p));
        table t = sweep_table(p, records);
        t.summary = sweep_summary(p, sweep_base_lines(p), records);
        t.folder = out_dir;
        return t;
    }

    optimize_output optimize(const py::object &scenario, const py::object &scenario_file,
                             const py::object &set, const py::object &signals,
                             const py::object &t_end, const py::object &dt, const py::object &vary,
                             const py::object &random, const py::object &samples,
                             const py::object &seed, const py::object &require,
                             const py::object &gain_list, const std::string &objective,
                             const std::string &robust, const py::object &max_evals,
                             const py::object &margin_points, const py::object &validate_samples,
                             const py::object &validate_seed, const py::object &workers,
                             const py::object &out, bool force, bool quiet, const py::object &plots)
    {
        open_loop();
        optimize_plan p;
        p.cases =
            cases_of(scenario, scenario_file, set, signals, t_end, dt, vary, random, samples, seed);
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
            p.margin_points = static_cast<std::size_t>(whole_number(
                margin_points, "--margin-points", min_margin_points, max_margin_points));
        }
        if (!validate_samples.is_none()) {
            p.validate_samples = static_cast<std::size_t>(whole_number(
                validate_samples, "--validate-samples", min_validate_samples, max_plan_samples));
        }
        if (!validate_seed.is_none()) {
            p.validate_seed = whole_number(validate_seed, "--validate-seed", 0, max_plan_seed);
        }

        optimize_settings st;
        const std::string out_dir = path_word(out);
        std::optional<scratch_folder> scratch;
        if (out_dir.empty()) {
            scratch.emplace();
            st.out_dir = scratch->path();
        } else {
            st.out_dir = out_dir;
        }
        if (!workers.is_none()) {
            st.workers = static_cast<unsigned>(whole_number(workers, "--workers", 1, max_workers));
        }
        st.force = force;
        st.quiet = quiet;
        st.plots = plots.is_none() ? !out_dir.empty() : plots.cast<bool>();
        st.print = false;

        optimize_result r;
        int status = 0;
        interrupt_scope stop;
        {
            py::gil_scoped_release nogil;
            const std::lock_guard<std::mutex> lock(busy_);
            const sweep_fmu fmu(fmu_path_);
            status = run_optimize(fmu, p, st, &r);
        }
        const bool interrupted = stop.interrupted() || status >= exit_signalled;
        stop.raise_if_interrupted();
        if (interrupted) {
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            throw py::error_already_set();
        }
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

    bode_output_py bode(const std::string &loop_word, const py::object &f_min,
                        const py::object &f_max, long long points, const py::object &amplitude,
                        double offset, bool free_rotor, const py::object &set, double dt,
                        const py::object &workers)
    {
        closed_loop &loop = open_loop();
        bode_plan plan;
        plan.loop = loop_named(loop_word);
        plan.dt_s = parse_positive(shortest(dt), "--dt");
        plan.f_min_hz = f_min.is_none() ? 0.0 : f_min.cast<double>();
        plan.f_max_hz = f_max.is_none() ? 0.0 : f_max.cast<double>();
        plan.amplitude = amplitude.is_none() ? 0.0 : amplitude.cast<double>();
        default_range(plan, !f_min.is_none(), !f_max.is_none(), !amplitude.is_none());
        if (points < 2 || points > static_cast<long long>(max_bode_points)) {
            refuse_whole(std::to_string(points), "--points", 2, max_bode_points);
        }
        plan.points = static_cast<std::size_t>(points);
        plan.offset = offset;
        plan.free_rotor = free_rotor;
        const std::vector<std::string> words = set_words(set);
        plan.controller = apply_sets(words, plan.plant);
        return measure(loop, plan, words, worker_count(workers));
    }

    bode_output_py measure(closed_loop &loop, const bode_plan &plan,
                           const std::vector<std::string> &shown, unsigned workers)
    {
        try {
            check_plan(plan);
        } catch (const std::invalid_argument &e) {
            throw usage_error(e.what());
        }
        check_settings(loop, plan);
        try {
            const plant check(plan.plant);
        } catch (const std::invalid_argument &e) {
            throw usage_error(std::string("plant: ") + e.what());
        }
        try {
            check_run_lengths(loop, plan);
        } catch (const std::invalid_argument &e) {
            throw usage_error(e.what());
        }
        bode_measurement measured;
        interrupt_scope stop;
        {
            py::gil_scoped_release nogil;
            const std::lock_guard<std::mutex> lock(busy_);
            measured = ostrel_sim::measure(loop, plan, workers);
        }
        const bool interrupted = stop.interrupted();
        stop.raise_if_interrupted();
        if (interrupted) { // Python's handler did not raise: the points are not all there
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            throw py::error_already_set();
        }
        return bode_result(plan, measured, shown);
    }

    tune_output tune(const py::object &current_bw, const py::object &speed_bw,
                     const py::object &position_bw, double speed_pm, double dt,
                     const py::object &set, const py::object &workers)
    {
        closed_loop &loop = open_loop();
        tune_output t = tune_of(current_bw, speed_bw, position_bw, speed_pm, dt, set);
        const unsigned n = worker_count(workers);
        for (const verification_plan &v : verification_plans(t.g, t.dt, t.pp)) {
            t.verify[loop_name(v.loop)] = py::cast(measure(loop, v.plan, v.settings, n));
        }
        return t;
    }

    // For the benchmark: the core's own run of a built-in scenario, as a C++
    // caller runs it for the same arrays (the case built, the same recorder),
    // timed from the request to the filled block, s. record false: no hook.
    double core_run_s(const std::string &scenario_name, bool record)
    {
        closed_loop &loop = open_loop();
        py::gil_scoped_release nogil;
        const std::lock_guard<std::mutex> lock(busy_);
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

  private:
    closed_loop &open_loop() const
    {
        if (!loop_) {
            throw usage_error("this Simulator is closed");
        }
        return *loop_;
    }

    // The binary's identity when the FMU is a folder (an archive is unpacked
    // afresh, into a folder of its own, for every Simulator).
    void claim_binary()
    {
        struct stat st = {};
        const platform &p = host_platform();
        const model_description &md = loop_->description();
        const std::string binary = fmu_path_ + "/" + binary_folder(fmu_path_, md, p) + "/" +
                                   md.model_identifier + p.suffix;
        if (::stat(fmu_path_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            ::stat(binary.c_str(), &st) != 0) {
            return;
        }
        const std::lock_guard<std::mutex> lock(loaded_mutex);
        const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
        if (!loaded_binaries.insert(id).second) {
            loop_.reset();
            throw fmu_error("FMU " + fmu_path_ + ": its binary " + binary +
                            " is loaded by another open Simulator, and the controller is one per "
                            "loaded binary; close that one, or open a copy of the FMU (a .fmu "
                            "archive is unpacked afresh for each Simulator)");
        }
        binary_ = id;
    }
    void release_binary()
    {
        if (binary_) {
            const std::lock_guard<std::mutex> lock(loaded_mutex);
            loaded_binaries.erase(*binary_);
            binary_.reset();
        }
    }

    std::string fmu_path_;
    std::unique_ptr<closed_loop> loop_;
    std::optional<std::pair<dev_t, ino_t>> binary_;
    std::mutex busy_;
};

} // namespace

} // namespace ostrel_sim

using namespace ostrel_sim;

PYBIND11_MODULE(_ostrel, m)
{
    m.doc() = "The Ostrel simulator's core, for Python: runs, sweeps, frequency responses and "
              "tuning as one call each, their results as numpy arrays.";

    fmu_error_type = PyErr_NewExceptionWithDoc(
        "ostrel.FmuError",
        "The FMU cannot be used: a missing or malformed archive, model description or binary, "
        "a variable it lacks, an fmi2 call that failed. ostrel-sim's exit status 3; the message "
        "is its one line.",
        PyExc_RuntimeError, nullptr);
    output_error_type = PyErr_NewExceptionWithDoc(
        "ostrel.OutputError",
        "An output folder or file cannot be written (out=...). ostrel-sim's exit status 4; the "
        "message names the file and the reason.",
        PyExc_OSError, nullptr);
    m.add_object("FmuError", py::handle(fmu_error_type));
    m.add_object("OutputError", py::handle(output_error_type));
    py::register_exception_translator(translate);

    m.def("_set_share_folder", &set_share_folder, py::arg("path"),
          "Where the installed FMU and scenarios are (the package sets it on import).");
    m.def("default_fmu", &default_fmu_path,
          "The FMU a Simulator loads without fmu=: the installed Ostrel.fmu, else the build's.");
    m.def("scenarios", &builtin_scenario_names, "The built-in scenarios' names, sorted.");

    py::class_<run_output>(m, "RunResult", R"doc(
The result of Simulator.run(): every column of run.csv as a numpy array, the
summary's metrics and the run's status.

r["NAME"] is the column NAME of run.csv (t_s, each Real variable of the model
description, the plant's columns), as a float64 array with one element per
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
                      "'ok', 'tripped' (the safety monitor latched a fault) or 'diverged' (the "
                      "plant or the loop went non-finite; the arrays end there).")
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

    py::class_<table>(m, "Table", R"doc(
A table of named columns, each a numpy array of one length: a sweep's
results.csv or a frequency response's bode.csv, bit for bit.

t["NAME"] is the column NAME; t.columns the names in the file's order;
len(t) the rows; t.to_pandas() a pandas DataFrame (needs pandas).
)doc")
        .def_readonly("columns", &table::columns, "The column names in the file's order.")
        .def(
            "__getitem__", [](const table &t, const std::string &n) { return t.column(n); },
            py::arg("name"), "The column called name; KeyError (with the nearest name) otherwise.")
        .def(
            "__contains__",
            [](const table &t, const std::string &n) { return t.arrays.contains(n); },
            py::arg("name"))
        .def(
            "__len__",
            [](const table &t) { return t.columns.empty() ? 0 : py::len(t.column(t.columns[0])); },
            "The number of rows.")
        .def_readonly("summary", &table::summary,
                      "The summary ostrel-sim prints and writes to summary.txt.")
        .def_property_readonly(
            "folder",
            [](const table &t) {
                return t.folder.empty() ? py::object(py::none()) : py::str(t.folder);
            },
            "The folder written (out=), or None.")
        .def(
            "to_pandas", [](const table &t) { return data_frame(t.arrays); },
            "A pandas DataFrame of the columns (needs pandas).")
        .def("__repr__", [](const table &t) {
            return "<ostrel.Table of " +
                   std::to_string(t.columns.empty() ? 0 : py::len(t.column(t.columns[0]))) +
                   " rows: " + std::to_string(t.columns.size()) + " columns>";
        });

    py::class_<bode_output_py>(m, "BodeResult", R"doc(
A loop's frequency response, as `ostrel-sim bode` measures it.

points: bode.csv as a Table (f_hz, f_asked_hz, magnitude_db, phase_deg,
open_loop_magnitude_db, open_loop_phase_deg, coherence, valid, limits,
error_loop_magnitude_db, error_loop_phase_deg, plant_loop_magnitude_db,
plant_loop_phase_deg, plant_coherence, plant_valid, plant_limits), bit for
bit. T and L: the closed loop and T / (1 - T) at each point, complex.
figures: the summary's figures (bandwidth_hz, peak_db, peak_hz; of the loop
at its own error crossover_hz, phase_margin_deg, phase_crossover_hz,
gain_margin_db, sensitivity_peak, sensitivity_peak_hz, and the same with
plant_ before them at the plant's input; None where not found, and the
words bandwidth, crossover, phase_crossover say where it is; status
"complete", "incomplete" or "unstable" and why). summary: summary.txt.
)doc")
        .def_readonly("points", &bode_output_py::points, "bode.csv as a Table.")
        .def_readonly("T", &bode_output_py::t, "The closed loop T at each point, complex.")
        .def_readonly("L", &bode_output_py::l, "The open loop L = T / (1 - T), complex.")
        .def_readonly("figures", &bode_output_py::figures, "The summary's figures by name.")
        .def_readonly("loop", &bode_output_py::loop, "'current', 'speed' or 'position'.")
        .def_property_readonly(
            "f_hz", [](const bode_output_py &b) { return b.points.column("f_hz"); },
            "The measured frequencies, Hz (ascending).")
        .def_property_readonly(
            "summary", [](const bode_output_py &b) { return b.points.summary; },
            "The summary ostrel-sim prints and writes to summary.txt.")
        .def("__repr__", [](const bode_output_py &b) {
            return "<ostrel.BodeResult " + b.loop + " loop, " +
                   std::to_string(py::len(b.points.column("f_hz"))) + " points>";
        });

    py::class_<tune_output>(m, "TuneResult", R"doc(
The gains from the motor's data and the bandwidths asked, as `ostrel-sim
tune` computes and prints them.

gains: {kp_cur, ki_cur, kp_vel, ki_vel, kp_pos}, the very doubles the
program prints as --set lines (ready for Simulator.run(set=r.gains)).
design: by loop, the model's bandwidth_hz, crossover_hz, phase_margin_deg
and drive_margin_deg (with one period more of delay). warnings: the
program's warnings. verify: by loop, the BodeResult of the measurement on
these gains (Simulator.tune); empty from ostrel.tune.
)doc")
        .def_readonly("gains", &tune_output::gains, "The five gains by name.")
        .def_readonly("design", &tune_output::design, "The model's figures of each loop.")
        .def_readonly("warnings", &tune_output::warnings, "The program's warnings, one line each.")
        .def_readonly("d_axis_bandwidth_hz", &tune_output::d_axis_bandwidth_hz,
                      "The d axis's bandwidth, Hz (its Ld is not cancelled).")
        .def_readonly("speed_step_overshoot_pct", &tune_output::speed_step_overshoot_pct,
                      "The model's overshoot for a small speed step, %.")
        .def_readonly("verify", &tune_output::verify,
                      "By loop, the measured BodeResult; empty without a measurement.")
        .def("__repr__", [](const tune_output &t) {
            return "<ostrel.TuneResult " + py::repr(t.gains).cast<std::string>() + ">";
        });

    m.def(
        "tune",
        [](const py::object &current_bw, const py::object &speed_bw, const py::object &position_bw,
           double speed_pm, double dt, const py::object &set) {
            return tune_of(current_bw, speed_bw, position_bw, speed_pm, dt, set);
        },
        py::kw_only(), py::arg("current_bw") = py::none(), py::arg("speed_bw") = py::none(),
        py::arg("position_bw") = py::none(), py::arg("speed_pm") = 60.0, py::arg("dt") = 1e-4,
        py::arg("set") = py::none(), R"doc(
The five gains from the motor's data and the bandwidths asked, as `ostrel-sim
tune`; a TuneResult. No FMU is needed (Simulator.tune also measures them).

current_bw, speed_bw, position_bw: --current-bw, --speed-bw, --position-bw,
  Hz (1/20 of the sampling rate; 1/10 of the current loop's; 1/4 of the
  speed loop's).
speed_pm: --speed-pm, the speed loop's phase margin, deg (60).
dt: --dt, the control period, s (1e-4).
set: {"plant.NAME": VALUE}, the motor's data (--set plant.NAME=VALUE).
ValueError with the program's message for what it refuses.
)doc");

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

    py::class_<simulator>(m, "Simulator", R"doc(
The simulator: the Ostrel FMU loaded once, in closed loop with the plant
(DC source, inverter, PMSM, load), as ostrel-sim runs it.

Simulator(fmu=None) loads fmu (a .fmu archive, unpacked into a private
temporary folder, or an unpacked FMU folder); None loads the installed
Ostrel.fmu (else the build's). close() frees it, and so does the end of a
with block. FmuError when the FMU cannot be used.

The controller is one per loaded binary: each Simulator on an archive has a
copy of its own, and two Simulators may run in two threads at once without
waiting for each other (the core runs without the GIL). A second Simulator
on the same unpacked folder is refused while the first is open.
)doc")
        .def(py::init<const py::object &>(), py::arg("fmu") = py::none())
        .def("close", &simulator::close,
             "Frees the FMU (the instance, the library, the unpacked copy); idempotent.")
        .def_property_readonly("closed", &simulator::closed, "True once closed.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__",
             [](simulator &s, const py::object &, const py::object &, const py::object &) {
                 s.close();
                 return false;
             })
        .def_property_readonly("fmu", &simulator::fmu_path, "The FMU's path as given.")
        .def_property_readonly("signals", &simulator::signals,
                               "Every Real variable of the model description, in its order.")
        .def("run", &simulator::run, py::arg("scenario") = py::none(), py::kw_only(),
             py::arg("scenario_file") = py::none(), py::arg("set") = py::none(),
             py::arg("signals") = py::none(), py::arg("t_end") = py::none(),
             py::arg("dt") = py::none(), py::arg("every") = 1, py::arg("allow_nonfinite") = false,
             R"doc(
One closed-loop run of a scenario, as `ostrel-sim` runs it; a RunResult.

scenario: a built-in scenario (ostrel.scenarios(); None: "position"), or
scenario_file: a scenario file of one's own (TOML), not both.
set: {NAME: VALUE} for --set NAME=VALUE: a controller signal of the model
  description or "plant.NAME" for a plant parameter; in the dict's order.
signals: {NAME: PROFILE} for --signal NAME=PROFILE ("sine:OFFSET:AMPLITUDE:FREQ_HZ",
  "ramp:START:SLOPE", "chirp:OFFSET:AMPLITUDE:F0:F1:DURATION").
t_end, dt: --t-end and --dt, s (the scenario's end time; 1e-4).
every: --csv-every: every N-th period in the arrays, and the last.
allow_nonfinite: --allow-nonfinite: let nan and inf through set.

ValueError where ostrel-sim reports a usage error, with its message; FmuError
for the FMU. A run that diverges is a result with status "diverged". Ctrl-C
ends the run at the next control period and raises KeyboardInterrupt; the
simulator stays usable.
)doc")
        .def("_core_run_s", &simulator::core_run_s, py::arg("scenario"), py::arg("record") = true,
             "For the benchmark: seconds of the core's own run of a scenario, in C++.")
        .def("sweep", &simulator::sweep, py::arg("scenario") = py::none(), py::kw_only(),
             py::arg("scenario_file") = py::none(), py::arg("set") = py::none(),
             py::arg("signals") = py::none(), py::arg("t_end") = py::none(),
             py::arg("dt") = py::none(), py::arg("vary") = py::none(),
             py::arg("random") = py::none(), py::arg("samples") = py::none(),
             py::arg("seed") = py::none(), py::arg("require") = py::none(),
             py::arg("workers") = py::none(), py::arg("out") = py::none(),
             py::arg("case_timeout") = py::none(), py::arg("force") = false,
             py::arg("quiet") = true, py::arg("plots") = py::none(), R"doc(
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
case_timeout: --case-timeout, s. force: --force. quiet: --quiet (True: no
  progress on stderr). plots: draw the plots (by default when out is given).

The workers are forks of this process that run the core only. Ctrl-C stops
the sweep, keeps the finished cases in out's journal, and raises
KeyboardInterrupt.
)doc")
        .def("optimize", &simulator::optimize, py::arg("scenario") = py::none(), py::kw_only(),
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
)doc")
        .def("bode", &simulator::bode, py::arg("loop") = "current", py::kw_only(),
             py::arg("f_min") = py::none(), py::arg("f_max") = py::none(), py::arg("points") = 30,
             py::arg("amplitude") = py::none(), py::arg("offset") = 0.0,
             py::arg("free_rotor") = false, py::arg("set") = py::none(), py::arg("dt") = 1e-4,
             py::arg("workers") = py::none(), R"doc(
One loop's frequency response in closed loop with the plant, as `ostrel-sim
bode`; a BodeResult.

loop: --loop, "current" (torque mode, rotor locked), "speed" or "position".
f_min, f_max: --f-min, --f-max, Hz (by loop: 1/500 to 1/4, 1/10000 to 1/20,
  1/20000 to 1/100 of the sampling rate).
points: --points, log-spaced frequencies (30). amplitude: --amplitude (1 A,
  2 rad/s, 0.02 rad). offset: --offset. free_rotor: --free-rotor.
set: {NAME: VALUE}: controller signals and plant.NAME, as for run(); the
  mode, the setpoint and the sensors belong to the measurement.
dt: --dt, s. workers: --workers, processes to run the points on (the cores;
  1: in this process).
Ctrl-C ends the measurement and raises KeyboardInterrupt.
)doc")
        .def("tune", &simulator::tune, py::kw_only(), py::arg("current_bw") = py::none(),
             py::arg("speed_bw") = py::none(), py::arg("position_bw") = py::none(),
             py::arg("speed_pm") = 60.0, py::arg("dt") = 1e-4, py::arg("set") = py::none(),
             py::arg("workers") = py::none(), R"doc(
ostrel.tune() and its measurement, as `ostrel-sim tune --verify`: the three
loops measured on the gains, each from a twentieth of its bandwidth to five
(current) or twenty times it; a TuneResult whose verify holds the three
BodeResults.
)doc");
}
