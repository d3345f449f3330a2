// The arithmetic floor of one control step: only the operations a step cannot
// avoid under its fixed arithmetic, on the step's own inputs, each waiting
// for the one before it.
#pragma once

#include "drive_scenario.h"

namespace ostrel_bench {

// Carries the chain from one step to the next: the last result of a pass is
// what the first operation of the next pass waits for.
struct floor_chain {
    double last = 0.0;
    double theta_prev = 0.0; // the observer's previous angle sample
};

// The step's parameters, in the form the floor needs them.
struct floor_parameters {
    double pole_pairs;
    double v_max_frac;
    double torque_constant;
    double amax_twice;
    double observer_exponent; // (obs_fc_hz * -2 pi) * dt
    double dt;
};

// The parameters the floor uses, read from the signals as a step reads them.
floor_parameters floor_parameters_from_signals();

// One pass of the floor for the configuration, on one input row with the
// step's parameters (read from the signals by floor_parameters). The
// operations, in the order a step makes them:
//   observer on:    exp of the filter coefficient, the rate division;
//   position mode:  the trajectory's braking-test division;
//   torque mode:    the torque setpoint divided by the torque constant;
//   every step:     the voltage limit's division, the sine-cosine of the
//                   Park transform, the square root of the vector length,
//                   the sine-cosine of the inverse Park transform and the
//                   three duty divisions by v_dc.
// Chained (the floor the targets are set against): each operation's argument
// is its input from the row, made to depend on the previous result without
// changing its value, so that no two of them overlap, within a pass or from
// one pass to the next. Overlapped (for comparison): the same operations on
// the same arguments with nothing waiting for anything, so the processor
// overlaps all it can; this is below what any step can reach, since a step's
// duty divisions wait for its Park transform. Answers the last result (a duty
// fraction).
enum class floor_kind { chained, overlapped };

double floor_pass(floor_kind kind, const drive_config &config, const floor_parameters &p,
                  const input_row &row, floor_chain &chain);

} // namespace ostrel_bench
