#include "python/tune.h"

#include <pybind11/stl.h>

#include <stdexcept>
#include <string>

#include "analysis/tune.h"
#include "base/usage.h"
#include "bode/verify.h"
#include "core/case_options.h"
#include "python/arguments.h"
#include "python/bode.h"

namespace py = pybind11;

namespace ostrel_sim {

namespace {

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

tune_output sim_tune(simulator &sim, const py::object &current_bw, const py::object &speed_bw,
                     const py::object &position_bw, double speed_pm, double dt,
                     const py::object &set, const py::object &workers)
{
    sim.open_loop();
    tune_output t = tune_of(current_bw, speed_bw, position_bw, speed_pm, dt, set);
    const unsigned n = worker_count(workers);
    for (const verification_plan &v : verification_plans(t.g, t.dt, t.pp)) {
        t.verify[loop_name(v.loop)] = py::cast(measure_loop(sim, v.plan, v.settings, n));
    }
    return t;
}

} // namespace

void bind_tune(py::module_ &m, py::class_<simulator> &sim)
{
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

    sim.def("tune", &sim_tune, py::kw_only(), py::arg("current_bw") = py::none(),
            py::arg("speed_bw") = py::none(), py::arg("position_bw") = py::none(),
            py::arg("speed_pm") = 60.0, py::arg("dt") = 1e-4, py::arg("set") = py::none(),
            py::arg("workers") = py::none(), R"doc(
ostrel.tune() and its measurement, as `ostrel-sim tune --verify`: the three
loops measured on the gains, each from a twentieth of its bandwidth to five
(current) or twenty times it; a TuneResult whose verify holds the three
BodeResults.
)doc");
}

} // namespace ostrel_sim
