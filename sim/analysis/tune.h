// ostrel-sim: the controller's five gains from the motor's data and the
// bandwidths asked for, and what the loops they give are expected to do.
//
// The loops are designed in discrete time, for this host's timing: the
// controller samples at t = k dt and its duties act over the period that
// follows (a zero-order hold; no further delay). Notation: dt the control
// period, R, L the winding's resistance and q-axis inductance, Kt = 1.5 p
// flux the torque constant, J the inertia, B the viscous friction.
//
// Current loop, by pole-zero cancellation. With the rotor still, the winding
// sampled through the hold is i[k+1] = a i[k] + (1 - a) v[k] / R, a =
// exp(-R dt / L). The regulator's zero, kp / (kp + ki dt), is put on a, and
// the loop becomes L_i(z) = K / (z - 1), T_i(z) = K / (z - 1 + K): first
// order, with
//   ki_cur = K R / dt,  kp_cur = K R / (exp(R dt / L) - 1)  (K L / dt at R = 0)
// (to first order in dt, kp = L w_c and ki = R w_c, the continuous rule).
// K is chosen so that |T_i| is exactly -3 dB at the bandwidth asked w_b:
// with c = cos(w_b dt), the pole p = 1 - K = (2 - c) - sqrt((2 - c)^2 - 1).
// The gain crossover is at w_x dt = 2 asin(K / 2), where the phase of
// L_i is -90 deg - w_x dt / 2: phase margin 90 deg - w_x dt / 2, the hold's
// delay of half a period.
//
// Speed loop, from inertia and torque constant: the speed PI kp_vel (1 +
// ki_vel/kp_vel dt z / (z - 1)) drives the current loop T_i(z) and the
// mechanics Kt / (J s + B), taken by the trapezoidal rule, (Kt dt / 2J)
// (z + 1) / ((z - 1) + B dt / 2J (z + 1)). For a gain crossover w_x the PI
// zero ki_vel/kp_vel is placed so that the phase margin is the one asked
// and kp_vel (near J w_x / Kt) gives |L| = 1 there; w_x is then moved until
// the closed loop's -3 dB point is the bandwidth asked.
//
// Position loop: vel_ref = kp_pos (pos_ref - theta_m) on the closed speed
// loop and the angle by the trapezoidal rule, (dt / 2) (z + 1) / (z - 1);
// kp_pos (near 2 pi times the bandwidth, 1/s) is set so that the -3 dB point
// is the bandwidth asked.
//
// A drive (or host) that applies the duties one period after their sample
// has one period more of delay: the phase of every loop falls by a further
// w dt at w, so with the hold about w 1.5 dt in all. The drive estimates of
// the phase margins below take that from the margins of this host.
#ifndef OSTREL_SIM_TUNE_H
#define OSTREL_SIM_TUNE_H

#include <complex>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace ostrel_sim {

// The motor's data the rules use (SI units, as in plant_params). It has no
// defaults of its own: the plant's parameters are the motor's one home, and
// motor_of() (bode/verify.h) fills this record from them. A field left
// unset is NaN, which tune_gains() refuses.
struct motor_data {
    double pole_pairs = std::numeric_limits<double>::quiet_NaN();
    double flux_wb = std::numeric_limits<double>::quiet_NaN();
    double Ld_h = std::numeric_limits<double>::quiet_NaN();
    double Lq_h = std::numeric_limits<double>::quiet_NaN();
    double Rs_ohm = std::numeric_limits<double>::quiet_NaN();
    double J_kgm2 = std::numeric_limits<double>::quiet_NaN();
    double B_nms = std::numeric_limits<double>::quiet_NaN();
};

struct tune_request {
    double dt_s = 1e-4;
    // Asked -3 dB bandwidths; each one left out follows from the next inner
    // one (the current loop's from the sampling rate).
    std::optional<double> current_bw_hz;  // default: 1/20 of the sampling rate
    std::optional<double> speed_bw_hz;    // default: 1/10 of the current loop's
    std::optional<double> position_bw_hz; // default: 1/4 of the speed loop's
    double speed_pm_deg = 60.0;           // phase margin asked of the speed loop
};

// What the design expects of one loop.
struct loop_design {
    double bandwidth_hz = 0.0;     // -3 dB, as asked
    double crossover_hz = 0.0;     // gain crossover of the model
    double phase_margin_deg = 0.0; // of the model, in this host
    double drive_margin_deg = 0.0; // with one period more of delay
};

struct tune_result {
    double kp_cur = 0.0, ki_cur = 0.0; // V/A, V/(A s)
    double kp_vel = 0.0, ki_vel = 0.0; // A s/rad, A/rad
    double kp_pos = 0.0;               // 1/s
    double loop_gain_k = 0.0;          // K of the current loop
    loop_design current, speed, position;
    // The d axis, whose Ld the rule does not cancel: its -3 dB point (NaN:
    // above the Nyquist frequency) and whether it is stable.
    double d_axis_bandwidth_hz = 0.0;
    bool d_axis_stable = true;
    double speed_step_overshoot_pct = 0.0; // model's response to a small speed step
    std::vector<std::string> warnings;
};

// The five gains by the names of the controller's signals, in the order
// the controller's table lists them.
struct tuned_gain {
    const char *name;
    double tune_result::*field;
};
inline constexpr tuned_gain tuned_gains[] = {{"kp_cur", &tune_result::kp_cur},
                                             {"ki_cur", &tune_result::ki_cur},
                                             {"kp_vel", &tune_result::kp_vel},
                                             {"ki_vel", &tune_result::ki_vel},
                                             {"kp_pos", &tune_result::kp_pos}};

// Throws std::invalid_argument with a message naming the option when a
// bandwidth is not a positive finite number or not below the Nyquist
// frequency, the phase margin is not in (0, 90), a motor datum is out of
// range (inductances, inertia, pole pairs, flux positive; resistance and
// friction not negative), or no speed gains give the margin asked at that
// bandwidth (the current loop too slow for it).
tune_result tune_gains(const motor_data &m, const tune_request &r);

// The models of the design, at frequency f_hz (closed loops T; for tests
// and for the comparison with a measurement).
std::complex<double> model_current_loop(const tune_result &g, double dt_s, double f_hz);
std::complex<double> model_speed_loop(const motor_data &m, const tune_result &g, double dt_s,
                                      double f_hz);
std::complex<double> model_position_loop(const motor_data &m, const tune_result &g, double dt_s,
                                         double f_hz);

// The model's speed in response to a speed step of 1 at sample 0 (samples
// 0..n), for the overshoot.
std::vector<double> model_speed_step(const motor_data &m, const tune_result &g, double dt_s,
                                     std::size_t n);

} // namespace ostrel_sim

#endif // OSTREL_SIM_TUNE_H
