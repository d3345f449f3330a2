// Recorded input sequences for the step benchmarks: a drive running in one
// configuration (outer loop, observer on or off) with inputs that change on
// every step, and the check that the controller runs them as intended.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace ostrel_bench {

enum class outer_loop { position_trajectory, velocity, torque };

struct drive_config {
    outer_loop loop;
    bool observer;
};

// The six configurations, in the order the ratio table lists them.
extern const std::array<drive_config, 6> all_configs;

// "position_traj/obs_off" and the like.
std::string config_name(const drive_config &config);

// Column of an input row: the eight inputs in value-reference order (1 to 8).
enum input_column : std::size_t {
    in_pos_ref,
    in_vel_ref_in,
    in_tau_ref,
    in_theta_m,
    in_omega_m,
    in_i_a,
    in_i_b,
    in_v_dc,
    input_count
};

using input_row = std::array<double, input_count>;

// Step length of every scenario, s.
inline constexpr double scenario_dt_s = 0.0001;
// Rows of one scenario; a host replays them from kestu_init, then again.
inline constexpr std::size_t scenario_steps = 4096;

struct drive_scenario {
    drive_config config;
    std::vector<input_row> rows; // scenario_steps rows
};

// Built on first use (recorded against a simple electrical model of the
// motor, the mechanical motion being prescribed) and kept for the process.
const drive_scenario &scenario_for(const drive_config &config);

// Restores every signal's default, then sets ctrl_mode and use_observer for
// the configuration. Leaves the controller's state alone.
void apply_parameters(const drive_config &config);

// Writes one row into the eight input signals through their data symbols.
void write_inputs(const input_row &row);

// Runs the scenario once from kestu_init, exactly as the benchmarks replay
// it, and checks every step: no fault, the voltage vector inside its limit
// (so the step never rescales it), and the outer loop of the configuration
// doing its job (checked against the library's own building blocks run
// beside it). Answers an empty string when every step passes, else what
// failed first. Leaves the parameters applied.
std::string check_scenario(const drive_scenario &scenario);

} // namespace ostrel_bench
