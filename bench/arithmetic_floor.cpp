// The arithmetic floor of one control step (see arithmetic_floor.h).
#include "arithmetic_floor.h"

#include <math.h>

#include "math_constants.h"
#include "ostrel.h"

namespace ostrel_bench {

namespace {

using ostrel::minus_two_pi;
using ostrel::sqrt3;

// Chained: x, made to wait for prev: x | (prev & 0), two one-cycle bitwise
// operations that the compiler cannot see through and that leave x's bits
// unchanged. Overlapped: x as it is, prev kept (its operation is not
// removed) but waited for by nothing.
template <floor_kind kind> inline double after(double x, double prev)
{
    if constexpr (kind == floor_kind::chained) {
        double zero = 0.0;
        asm("andpd %[zero], %[prev]\n\t"
            "orpd %[prev], %[x]"
            : [x] "+x"(x), [prev] "+x"(prev)
            : [zero] "x"(zero));
    } else {
        asm volatile("" : : "x"(prev));
    }
    return x;
}

template <floor_kind kind>
double pass(const drive_config &config, const floor_parameters &p, const input_row &row,
            floor_chain &chain)
{
    double last = chain.last;
    const double theta = row[in_theta_m];

    if (config.observer) {
        last = exp(after<kind>(p.observer_exponent, last));
        last = after<kind>(theta - chain.theta_prev, last) / p.dt;
        chain.theta_prev = theta;
    }
    if (config.loop == outer_loop::position_trajectory) {
        const double speed = row[in_omega_m];
        last = after<kind>(speed * speed, last) / p.amax_twice;
    } else if (config.loop == outer_loop::torque) {
        last = after<kind>(row[in_tau_ref], last) / p.torque_constant;
    }

    const double v_dc = row[in_v_dc];
    last = after<kind>(p.v_max_frac * v_dc, last) / sqrt3;

    const double theta_e = theta * p.pole_pairs;
    double s;
    double c;
    sincos(after<kind>(theta_e, last), &s, &c);

    const double i_a = row[in_i_a];
    const double i_b = row[in_i_b];
    last = sqrt(after<kind>(i_a * i_a + i_b * i_b, s));
    (void)after<kind>(0.0, c);

    sincos(after<kind>(theta_e, last), &s, &c);

    last = after<kind>(i_a, c) / v_dc;
    last = after<kind>(i_b, last) / v_dc;
    last = after<kind>((-i_a) - i_b, last) / v_dc;
    (void)after<kind>(0.0, s);
    chain.last = last;
    return last;
}

} // namespace

floor_parameters floor_parameters_from_signals()
{
    return floor_parameters{pole_pairs,
                            v_max_frac,
                            (pole_pairs * 1.5) * flux_wb,
                            traj_amax + traj_amax,
                            (obs_fc_hz * minus_two_pi) * ostrel_bench::scenario_dt_s,
                            ostrel_bench::scenario_dt_s};
}

double floor_pass(floor_kind kind, const drive_config &config, const floor_parameters &p,
                  const input_row &row, floor_chain &chain)
{
    return (kind == floor_kind::chained) ? pass<floor_kind::chained>(config, p, row, chain)
                                         : pass<floor_kind::overlapped>(config, p, row, chain);
}

} // namespace ostrel_bench
