#include "scenarios.h"

namespace ostrel_sim {

namespace {

using T = step_target;

// position: a 1 rad point-to-point move with the trajectory on, on the
// controller's defaults.
const step position_steps[] = {{0.0, T::signal, "pos_ref", 1.0}};

// velocity: a speed step to 20 rad/s, then a load of 0.05 N.m (0.56 A of q
// current) that the speed loop has to reject.
const setting velocity_controller[] = {{"ctrl_mode", 1.0}};
const step velocity_steps[] = {
    {0.0, T::signal, "vel_ref_in", 20.0},
    {0.2, T::load_torque, nullptr, 0.05},
};

// torque: steps of the torque setpoint on a locked rotor. 0.5 N.m needs
// 5.6 A; 5 N.m would need 56 A and is held at i_max_a (25 A, 2.23 N.m).
// Then the rotor is let go under 0.002 N.m: it accelerates at about
// 100 rad/s^2.
const setting torque_controller[] = {{"ctrl_mode", 2.0}};
const setting torque_plant[] = {{"rotor_locked", 1.0}};
const step torque_steps[] = {
    {0.0, T::signal, "tau_ref", 0.5},       {0.02, T::signal, "tau_ref", -0.5},
    {0.04, T::signal, "tau_ref", 5.0},      {0.06, T::signal, "tau_ref", 0.0},
    {0.07, T::release_rotor, nullptr, 0.0}, {0.07, T::signal, "tau_ref", 0.002},
};

// observer: torque mode on the free rotor with the speed observer in use and
// a 16-bit encoder. A torque pulse accelerates the rotor to about 20 rad/s,
// an opposite one brings it back; in torque mode vel_ref is the speed in
// use, that is the observer's estimate.
const setting observer_controller[] = {{"ctrl_mode", 2.0}, {"use_observer", 1.0}};
const setting observer_plant[] = {{"encoder_counts", 65536.0}};
const step observer_steps[] = {
    {0.0, T::signal, "tau_ref", 0.004},
    {0.1, T::signal, "tau_ref", 0.0},
    {0.2, T::signal, "tau_ref", -0.004},
    {0.3, T::signal, "tau_ref", 0.0},
};

// fault: the drive runs at 20 rad/s when the supply dips to 8 V, below
// vdc_min (10 V), for 20 ms. The monitor trips with code 3 and latches: the
// duties stay at 0.5 after the supply is back, the motor windings are
// shorted through the bridge and the back-EMF brakes the rotor.
const setting fault_controller[] = {{"ctrl_mode", 1.0}};
const step fault_steps[] = {
    {0.0, T::signal, "vel_ref_in", 20.0},
    {0.15, T::source_voltage, nullptr, 8.0},
    {0.17, T::source_voltage, nullptr, 48.0},
};

const scenario scenarios[] = {
    {"position",
     "1 rad point-to-point move, trajectory on, controller defaults",
     0.5,
     {},
     {},
     position_steps,
     "pos_ref",
     measured::theta_m_rad,
     false},
    {"velocity",
     "speed step to 20 rad/s, load step of 0.05 N.m at 0.2 s",
     0.5,
     velocity_controller,
     {},
     velocity_steps,
     "vel_ref_in",
     measured::omega_m_rad_s,
     false},
    {"torque", "torque steps on a locked rotor, one beyond the current limit, then free", 0.11,
     torque_controller, torque_plant, torque_steps, "tau_ref", measured::tau_e_nm, false},
    {"observer", "torque pulses on the free rotor, speed from the observer", 0.4,
     observer_controller, observer_plant, observer_steps, "tau_ref", measured::tau_e_nm, true},
    {"fault",
     "speed step, then a supply dip to 8 V at 0.15 s trips the monitor",
     0.3,
     fault_controller,
     {},
     fault_steps,
     "vel_ref_in",
     measured::omega_m_rad_s,
     false},
};

} // namespace

std::span<const scenario> all_scenarios()
{
    return scenarios;
}

const scenario *find_scenario(std::string_view name)
{
    for (const scenario &s : scenarios) {
        if (name == s.name) {
            return &s;
        }
    }
    return nullptr;
}

} // namespace ostrel_sim
