// Recording and checking of the step benchmarks' input sequences.
#include "drive_scenario.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <sstream>

#include "math_constants.h"
#include "ostrel.h"

namespace ostrel_bench {

const std::array<drive_config, 6> all_configs = {{
    {outer_loop::position_trajectory, false},
    {outer_loop::velocity, false},
    {outer_loop::torque, false},
    {outer_loop::position_trajectory, true},
    {outer_loop::velocity, true},
    {outer_loop::torque, true},
}};

std::string config_name(const drive_config &config)
{
    const char *loop = "torque";
    if (config.loop == outer_loop::position_trajectory) {
        loop = "position_traj";
    } else if (config.loop == outer_loop::velocity) {
        loop = "velocity";
    }
    return std::string(loop) + (config.observer ? "/obs_on" : "/obs_off");
}

namespace {

using ostrel::sqrt3;
using ostrel::sqrt3_half;
using ostrel::two_pi;

// A sine with a whole number of periods over the scenario, so that it
// averages to zero over one replay.
double wave(std::size_t k, double periods)
{
    return std::sin(two_pi * periods * static_cast<double>(k) /
                    static_cast<double>(scenario_steps));
}

// Measurement noise: a fixed pseudo-random sequence in [-1, 1).
class noise {
  public:
    double next()
    {
        state_ = state_ * 6364136223846793005u + 1442695040888963407u;
        return static_cast<double>(state_ >> 11) * 0x1p-52 - 1.0;
    }

  private:
    std::uint64_t state_ = 0x2545f4914f6cdd1du;
};

// The position targets: three moves per replay, each settling well inside
// its third of the sequence (a 0.8 rad move takes about 0.13 s).
double position_target(std::size_t k)
{
    if (k < scenario_steps / 3) {
        return 0.6;
    }
    if (k < 2 * scenario_steps / 3) {
        return -0.2;
    }
    return 0.3;
}

// Electrical model of the motor in the rotor frame, the speed prescribed:
// L di/dt = v - R i - (rotation terms), stepped by explicit Euler.
struct motor_currents {
    double i_d_a = 0.0;
    double i_q_a = 0.0;

    void advance(double v_d_v, double v_q_v, double omega_e, double dt)
    {
        const double di_d = (v_d_v - Rs_ohm * i_d_a + omega_e * Lq_h * i_q_a) / Ld_h;
        const double di_q = (v_q_v - Rs_ohm * i_q_a - omega_e * (Ld_h * i_d_a + flux_wb)) / Lq_h;
        i_d_a += di_d * dt;
        i_q_a += di_q * dt;
    }
};

drive_scenario record(const drive_config &config)
{
    drive_scenario scenario{config, {}};
    scenario.rows.reserve(scenario_steps);
    apply_parameters(config);
    kestu_init();

    noise ripple;
    motor_currents motor;
    traj_state profile{};    // the motion a stiff servo follows in position mode
    double theta_mech = 0.0; // prescribed angle in the speed-driven modes
    traj_reset(&profile, 0.0);

    for (std::size_t k = 0; k < scenario_steps; ++k) {
        input_row row{};
        double theta_true;
        double omega_true;
        if (config.loop == outer_loop::position_trajectory) {
            // The rotor follows the profile one step late, with a small ripple.
            theta_true = profile.pos + 2e-4 * wave(k, 11);
            omega_true = profile.vel + 0.05 * wave(k, 13);
            row[in_pos_ref] = position_target(k);
            traj_step(&profile, row[in_pos_ref], traj_vmax, traj_amax, scenario_dt_s);
        } else if (config.loop == outer_loop::velocity) {
            omega_true = 20.0 + 1.5 * wave(k, 3);
            theta_true = theta_mech;
            row[in_vel_ref_in] = 20.0 + 0.5 * wave(k, 2);
        } else {
            omega_true = 25.0 + 2.0 * wave(k, 3);
            theta_true = theta_mech;
            row[in_tau_ref] = 0.3 + 0.25 * wave(k, 4);
        }
        theta_mech += omega_true * scenario_dt_s;

        const double theta_e = pole_pairs * theta_true;
        const double s = std::sin(theta_e);
        const double c = std::cos(theta_e);
        const double i_alpha = c * motor.i_d_a - s * motor.i_q_a;
        const double i_beta = s * motor.i_d_a + c * motor.i_q_a;
        row[in_theta_m] = theta_true;
        row[in_omega_m] = omega_true + 0.05 * ripple.next();
        row[in_i_a] = i_alpha + 0.05 * ripple.next();
        row[in_i_b] = (-0.5 * i_alpha + sqrt3_half * i_beta) + 0.05 * ripple.next();
        row[in_v_dc] = 48.0 + 0.8 * wave(k, 5) + 0.05 * ripple.next();

        write_inputs(row);
        kestu_step(0.0, scenario_dt_s);
        motor.advance(v_d_cmd, v_q_cmd, pole_pairs * omega_true, scenario_dt_s);
        scenario.rows.push_back(row);
    }
    return scenario;
}

std::string failure(std::size_t k, const char *what)
{
    std::ostringstream text;
    text << "step " << k << ": " << what;
    return text.str();
}

} // namespace

const drive_scenario &scenario_for(const drive_config &config)
{
    static std::map<std::string, drive_scenario> recorded;
    const std::string name = config_name(config);
    auto found = recorded.find(name);
    if (found == recorded.end()) {
        found = recorded.emplace(name, record(config)).first;
    }
    return found->second;
}

void apply_parameters(const drive_config &config)
{
    kestu_reset_defaults();
    ctrl_mode = (config.loop == outer_loop::position_trajectory) ? 0.0
                : (config.loop == outer_loop::velocity)          ? 1.0
                                                                 : 2.0;
    use_traj = 1.0;
    use_observer = config.observer ? 1.0 : 0.0;
}

void write_inputs(const input_row &row)
{
    pos_ref = row[in_pos_ref];
    vel_ref_in = row[in_vel_ref_in];
    tau_ref = row[in_tau_ref];
    theta_m = row[in_theta_m];
    omega_m = row[in_omega_m];
    i_a = row[in_i_a];
    i_b = row[in_i_b];
    v_dc = row[in_v_dc];
}

std::string check_scenario(const drive_scenario &scenario)
{
    const drive_config &config = scenario.config;
    apply_parameters(config);
    kestu_init();

    // The library's own blocks, run beside the controller on the same inputs.
    obs_state observer{};
    obs_reset(&observer);
    pi_state speed_loop{};
    pi_reset(&speed_loop);
    traj_state profile{};
    std::size_t moving_steps = 0;
    const double kt = (pole_pairs * 1.5) * flux_wb;

    for (std::size_t k = 0; k < scenario.rows.size(); ++k) {
        const input_row &row = scenario.rows[k];
        write_inputs(row);
        kestu_step(0.0, scenario_dt_s);

        if (fault != 0.0) {
            return failure(k, "the drive tripped");
        }
        const double v_lim = (v_max_frac * row[in_v_dc]) / sqrt3;
        if (!(std::sqrt(v_d_cmd * v_d_cmd + v_q_cmd * v_q_cmd) < 0.99 * v_lim)) {
            return failure(k, "the voltage vector reached its limit");
        }
        const double omega = config.observer
                                 ? obs_update(&observer, row[in_theta_m], obs_fc_hz, scenario_dt_s)
                                 : row[in_omega_m];

        if (config.loop == outer_loop::torque) {
            if (vel_ref != omega) {
                return failure(k, "torque mode does not report the speed in use");
            }
            const double current_ref = row[in_tau_ref] / kt;
            if (i_q_ref != current_ref || !(std::fabs(current_ref) < i_max_a)) {
                return failure(k, "torque mode does not follow the torque setpoint");
            }
            continue;
        }

        double speed_ref = row[in_vel_ref_in];
        if (config.loop == outer_loop::position_trajectory) {
            if (k == 0) {
                traj_reset(&profile, row[in_theta_m]);
            }
            traj_step(&profile, row[in_pos_ref], traj_vmax, traj_amax, scenario_dt_s);
            moving_steps += (profile.vel != 0.0) ? 1 : 0;
            speed_ref = (profile.pos - row[in_theta_m]) * kp_pos + profile.vel;
        }
        if (vel_ref != speed_ref || !(std::fabs(speed_ref) < traj_vmax)) {
            return failure(k, "the speed reference is not the outer loop's");
        }
        const double current_ref = pi_update(&speed_loop, speed_ref - omega, kp_vel, ki_vel,
                                             scenario_dt_s, -i_max_a, i_max_a);
        if (i_q_ref != current_ref || !(std::fabs(current_ref) < i_max_a)) {
            return failure(k, "the speed regulator does not act on the speed in use");
        }
    }
    if (config.loop == outer_loop::position_trajectory && moving_steps < scenario_steps / 2) {
        return "the trajectory stands still for most of the scenario";
    }
    return {};
}

} // namespace ostrel_bench
