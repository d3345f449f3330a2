/*
 * Runs a frequency response measurement for Python and packs the outcome into a BodeResult. The
 * bound bode() turns keyword arguments into a bode_plan and hands it to measure_loop(), which
 * checks the plan, measures with the GIL released and then raises any interrupt. Only a
 * measurement that was not stopped reaches bode_output_of(), which builds the table, the complex
 * arrays and the figures. Python objects are touched only while the GIL is held, so the measured
 * points wait in a plain C++ value until it is back.
 */
#include "python/bode.h"

#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <complex>
#include <sstream>
#include <stdexcept>

#include "base/number_text.h"
#include "base/usage.h"
#include "bode/bode_output.h"
#include "bode/figures.h"
#include "bode/measure.h"
#include "core/case_options.h"
#include "plant/plant.h"
#include "python/arguments.h"
#include "python/interrupt.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace ostrel_sim {

namespace {

// The value of a CSV field in the shortest exact form, or NaN for "n/a".
double field_number(const std::string &text)
{
    // "n/a" has to be caught before std::stod, which throws std::invalid_argument on text that
    // holds no number. "-nan" loses its sign here and gives the same NaN as the others.
    if (text == "n/a" || text == "nan" || text == "-nan") {
        return std::nan("");
    }
    std::size_t used = 0;
    const double x = std::stod(text, &used);
    return x;
}

// The match is exact and case-sensitive: "Speed" is refused, and the usage_error reaches Python as
// a ValueError.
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

// There is no default label, so a compiler that checks switches over enums can point out a state
// added later. Until it has a case, such a state reads "none in range".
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

// One state decides for both numbers of a crossing: a gain crossover below the range gives None
// for its frequency and for its phase margin. The cast to py::object gives the two arms of the
// conditional a common type.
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
    // The peak is stored without a look at any state, so these two entries are floats and not
    // None; the sensitivity peaks below are handled the same way.
    d["peak_db"] = a.resonance.value;
    d["peak_hz"] = a.resonance.f_hz;
    const struct {
        const char *prefix;
        // A reference into the analysis passed in, so the array must not outlive this call.
        const reading_figures &r;
    } readings[] = {{"", a.at_error}, {"plant_", a.at_plant}};
    // Both readings go through the same lines, so their keys differ only by the prefix:
    // "crossover_hz" and "plant_crossover_hz". The temporary string behind c_str() lives to the
    // end of its statement, by which time the dict has made its own key from it.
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

// bode.csv's table, read back from the text bode.csv holds (every number in
// its shortest exact form, so each reads back as the same double), and T
// and L as complex arrays.
bode_output_py bode_output_of(const bode_plan &plan, const bode_measurement &m,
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
    // One list per header name, filled row by row: 16 names and 30 rows give 16 lists of 30
    // strings. Fields beyond the header's length are dropped.
    std::vector<std::vector<std::string>> fields(header.size());
    while (std::getline(csv, line)) {
        std::istringstream l(line);
        std::size_t j = 0;
        for (std::string f; std::getline(l, f, ',') && j < header.size(); ++j) {
            fields[j].push_back(f);
        }
    }
    for (std::size_t j = 0; j < header.size(); ++j) {
        // The name alone picks a column's type: words, flags or doubles. A new column of words
        // must be named here, or its text goes to field_number() and std::stod throws.
        if (header[j] == "limits" || header[j] == "plant_limits") {
            b.points.add(header[j], texts(fields[j]));
        } else if (header[j] == "valid" || header[j] == "plant_valid") {
            std::vector<bool> v;
            for (const std::string &f : fields[j]) {
                v.push_back(f == "1");
            }
            b.points.add(header[j], bools(v));
        } else {
            std::vector<double> v;
            for (const std::string &f : fields[j]) {
                v.push_back(field_number(f));
            }
            b.points.add(header[j], doubles(v));
        }
    }
    // T and L come from the measured points themselves, not from the text. T = 0.5 gives L = 0.5 /
    // (1 - 0.5) = 1.
    std::vector<std::complex<double>> t, l;
    for (const bode_point &p : points) {
        t.push_back(p.t);
        l.push_back(open_loop(p.t));
    }
    // The explicit dtype keeps the array complex even with no points, where numpy would make an
    // empty list float64.
    b.t = py::module_::import("numpy").attr("array")(t, "dtype"_a = "complex128");
    b.l = py::module_::import("numpy").attr("array")(l, "dtype"_a = "complex128");
    b.figures = figures_of(m.analysis);
    b.points.summary = bode_summary(plan, m, settings);
    return b;
}

bode_output_py sim_bode(simulator &sim, const std::string &loop_word, const py::object &f_min,
                        const py::object &f_max, long long points, const py::object &amplitude,
                        double offset, bool free_rotor, const py::object &set, double dt,
                        const py::object &workers)
{
    // The result is not used, as measure_loop() asks for the loop again; an exception from this
    // call comes before any complaint about the arguments.
    sim.open_loop();
    bode_plan plan;
    plan.loop = loop_named(loop_word);
    plan.dt_s = parse_positive(shortest(dt), "--dt");
    // 0.0 only fills the place of None. The flags passed to default_range() tell a value left out
    // from one given as 0. The loop and dt are set before that call because the default range
    // depends on both: at 1e-4 s the sampling rate is 10 kHz, so the current loop spans 20 Hz to
    // 2500 Hz.
    plan.f_min_hz = f_min.is_none() ? 0.0 : f_min.cast<double>();
    plan.f_max_hz = f_max.is_none() ? 0.0 : f_max.cast<double>();
    plan.amplitude = amplitude.is_none() ? 0.0 : amplitude.cast<double>();
    default_range(plan, !f_min.is_none(), !f_max.is_none(), !amplitude.is_none());
    // The count is compared while still signed, since -1 converted to std::size_t first would be a
    // huge number.
    if (points < 2 || points > static_cast<long long>(max_bode_points)) {
        refuse_whole(std::to_string(points), "--points", 2, max_bode_points);
    }
    plan.points = static_cast<std::size_t>(points);
    plan.offset = offset;
    plan.free_rotor = free_rotor;
    const std::vector<std::string> words = set_words(set);
    // One call fills both halves of the plan: plant settings are written into plan.plant,
    // controller settings are returned. The same words go on to the summary.
    plan.controller = apply_sets(words, plan.plant);
    return measure_loop(sim, plan, words, worker_count(workers));
}

} // namespace

bode_output_py measure_loop(simulator &sim, const bode_plan &plan,
                            const std::vector<std::string> &shown, unsigned workers)
{
    closed_loop &loop = sim.open_loop();
    try {
        check_plan(plan);
    } catch (const std::invalid_argument &e) {
        throw usage_error(e.what());
    }
    check_settings(loop, plan);
    try {
        // Built only so that its constructor checks the values, then dropped; the prefix tells the
        // caller that the plant's settings are at fault.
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
    // Made before the GIL is released and destroyed after it is taken back, as interrupt_scope
    // requires.
    interrupt_scope stop;
    {
        py::gil_scoped_release nogil;
        // The GIL is let go before this wait; holding it would stall the other Python threads
        // while another call has the simulator. On leaving the block the mutex is unlocked first,
        // so this thread does not wait for the GIL with the mutex in hand.
        const std::lock_guard<std::mutex> lock(sim.busy());
        measured = measure(loop, plan, workers);
    }
    // Stopped, the points are not all there: KeyboardInterrupt, whatever
    // Python's handler did.
    stop.raise_if_stopped(stop.interrupted() || measured.stopped_by != 0);
    return bode_output_of(plan, measured, shown);
}

void bind_bode(py::module_ &m, py::class_<simulator> &sim)
{
    // No constructor is bound, so Python code gets a BodeResult only from a measurement. Read-only
    // covers the attributes, not their contents: the figures dict can still be changed.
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

    // The py::arg entries match sim_bode's parameters by position after the simulator, so both
    // lists must change together. Everything after loop is keyword-only.
    sim.def("bode", &sim_bode, py::arg("loop") = "current", py::kw_only(),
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
)doc");
}

} // namespace ostrel_sim
