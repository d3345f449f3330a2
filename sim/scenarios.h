// ostrel-sim: the scenarios, as data.
//
// A scenario is a list of controller settings written once before the run,
// plant parameters, and timed steps of a controller signal (a setpoint), of
// the load torque, of the source voltage, or the release of a locked rotor. Its response names the
// setpoint whose first step the summary judges (rise, overshoot, settling, error) and the plant
// quantity that follows it.
#ifndef OSTREL_SIM_SCENARIOS_H
#define OSTREL_SIM_SCENARIOS_H

#include <span>
#include <string_view>

namespace ostrel_sim {

// A name and a value: a controller signal or a plant parameter.
struct setting {
    const char *name;
    double value;
};

enum class step_target {
    signal,         // the controller signal named by step::signal
    load_torque,    // plant input tau_load_nm, N.m
    source_voltage, // plant input v_source_v, V
    release_rotor,  // a locked rotor is let go, keeping the plant's state
};

struct step {
    double t_s; // time of the step; it acts from the first period at or after it
    step_target target;
    const char *signal; // for step_target::signal
    double value;
};

// The plant quantity a response is judged on.
enum class measured {
    theta_m_rad,   // mechanical angle
    omega_m_rad_s, // mechanical speed
    tau_e_nm,      // electromagnetic torque
};

struct scenario {
    const char *name;
    const char *title;                   // one line for the summary and the help
    double t_end_s;                      // default end time
    std::span<const setting> controller; // written after instantiation
    std::span<const setting> plant;      // plant_params fields by table name
    std::span<const step> steps;         // in time order
    const char *response_ref;            // setpoint signal the summary judges
    measured response;
    bool compare_observer; // summary compares vel_ref (the speed in use) with the plant's speed
};

// All scenarios; the first is the default.
std::span<const scenario> all_scenarios();

// The scenario called name, or null.
const scenario *find_scenario(std::string_view name);

} // namespace ostrel_sim

#endif // OSTREL_SIM_SCENARIOS_H
