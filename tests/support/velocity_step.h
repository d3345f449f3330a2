// The velocity example worked by hand, to six significant digits: every
// signal at its default but ctrl_mode 1 (velocity) and vel_ref_in 10 rad/s,
// zero integrators, rotor at rest at angle 0, steps of 100 us.
//
// First step: the speed PI answers 0.08 * 10 + 1.6 * 10 * 1e-4 = 0.8016 A;
// the q-axis current PI 0.9 * 0.8016 + 900 * 0.8016 * 1e-4 = 0.793584 V; at
// angle 0 that is v_beta, so duty_b and duty_c are 0.5 +- 0.793584 *
// (sqrt(3)/2) / 48. The second step adds each integrator's share again:
// 0.8032 A and 0.072144 + 900 * 0.8032 * 1e-4 on top of 0.9 * 0.8032.
// duty_a stays 0.5, v_d_cmd 0 and vel_ref 10 exactly.
#pragma once

namespace ostrel_golden {

struct velocity_step_outputs {
    double i_q_ref;
    double v_q_cmd;
    double duty_b;
    double duty_c;
};

inline constexpr velocity_step_outputs velocity_first_step{0.8016, 0.793584, 0.514318, 0.485682};
inline constexpr velocity_step_outputs velocity_second_step{0.8032, 0.867312, 0.515648, 0.484352};

} // namespace ostrel_golden
