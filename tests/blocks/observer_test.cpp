// Speed observer: wrapped angle difference, raw rate and first-order filter,
// called through Ostrel.so.
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "exact.h"
#include "math_constants.h"
#include "ostrel_blocks.h"

namespace {

constexpr double nan_v = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_v = std::numeric_limits<double>::infinity();
using ostrel::pi;
using ostrel::two_pi;

// The edge cases' settings: a = 1 - exp(-2 pi 150 0.001), about 0.610339.
constexpr double fc = 150.0;
constexpr double dt = 0.001;

double filter_coefficient(double fc_hz, double step)
{
    double a = 1.0 - std::exp((fc_hz * -two_pi) * step);
    return a < 0.0 ? 0.0 : a;
}

// ---- Filter, priming and guards ---------------------------------------------

TEST(ObsUpdate, ConstantSpeedSequenceApproachesTheTrueRate)
{
    const double samples[] = {0.1, 0.2, 0.3, 0.4, 0.5};
    const double stated[] = {0.0, 61.0339, 84.8164, 94.0835, 97.6946};
    const double a = filter_coefficient(fc, dt);
    EXPECT_NEAR(0.610339, a, 5e-7);

    obs_state st{};
    obs_reset(&st);
    double reference = 0.0;
    double previous = 0.0;
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(testing::Message() << "sample " << samples[i]);
        const double est = obs_update(&st, samples[i], fc, dt);
        if (i == 0) {
            EXPECT_BITS_EQ(0.0, est); // the priming sample
        } else {
            // rate = d / dt, then ((rate - old) * a) + old.
            const double rate = (samples[i] - previous) / dt;
            reference = ((rate - reference) * a) + reference;
            EXPECT_BITS_EQ(reference, est);
        }
        EXPECT_NEAR(stated[i], est, 5e-5);
        EXPECT_BITS_EQ(samples[i], st.theta_prev);
        previous = samples[i];
    }
}

TEST(ObsUpdate, ForwardThroughTheSeam)
{
    obs_state st{};
    obs_reset(&st);
    EXPECT_BITS_EQ(0.0, obs_update(&st, 3.1, fc, dt));
    const double est = obs_update(&st, -3.1, fc, dt);
    // -6.2 plus one step of 2 pi, about 0.0831853: 83.1853 rad/s raw.
    const double d = (-3.1 - 3.1) + two_pi;
    EXPECT_NEAR(0.0831853, d, 5e-8);
    EXPECT_NEAR(83.1853, d / dt, 5e-5);
    EXPECT_BITS_EQ(((d / dt) - 0.0) * filter_coefficient(fc, dt) + 0.0, est);
    EXPECT_NEAR(50.7712, est, 5e-5);
    EXPECT_BITS_EQ(-3.1, st.theta_prev); // the raw sample, not a wrapped one
}

// A record that differentiates against theta_prev = 0 with a = 1: the
// estimate is ((d / 1 - 0) * 1) + 0, the wrapped difference itself (only a
// zero difference loses its sign in the + 0).
double estimate_at_full_bandwidth(double theta, double step = 1.0)
{
    obs_state st{0.0, 0.0, 0};
    return obs_update(&st, theta, 1e300, step);
}

double as_estimate(double wrapped)
{
    return ((wrapped / 1.0 - 0.0) * 1.0) + 0.0;
}

TEST(ObsUpdate, HalfTurnsAreNotWrappedAndLargerStepsAre)
{
    ASSERT_EQ(1.0, filter_coefficient(1e300, 1.0));
    ASSERT_EQ(1.0, filter_coefficient(1e300, dt));

    // Exactly +-pi stays: +-pi / dt.
    EXPECT_BITS_EQ(pi / dt, estimate_at_full_bandwidth(pi, dt));
    EXPECT_BITS_EQ(-pi / dt, estimate_at_full_bandwidth(-pi, dt));

    // 3.2 becomes about -3.08319: a negative speed.
    const double wrapped = 3.2 - two_pi;
    EXPECT_NEAR(-3.08319, wrapped, 5e-6);
    EXPECT_BITS_EQ(wrapped / dt, estimate_at_full_bandwidth(3.2, dt));
    EXPECT_BITS_EQ((-3.2 + two_pi) / dt, estimate_at_full_bandwidth(-3.2, dt));

    // Just beyond a half-turn on either side.
    const double just_above = std::nextafter(pi, inf_v);
    EXPECT_BITS_EQ(just_above - two_pi, estimate_at_full_bandwidth(just_above));
    EXPECT_BITS_EQ(-just_above + two_pi, estimate_at_full_bandwidth(-just_above));

    // At the 150 Hz setting, pi from theta_prev 0 filters the raw pi / dt.
    obs_state st{0.0, 0.0, 0};
    EXPECT_BITS_EQ(((pi / dt) - 0.0) * filter_coefficient(fc, dt) + 0.0,
                   obs_update(&st, pi, fc, dt));
}

TEST(ObsUpdate, NonPositiveStepChangesNothing)
{
    const double steps[] = {0.0, -0.0, -0.001, -inf_v};
    for (double step : steps) {
        SCOPED_TRACE(testing::Message() << "dt = " << step);
        // Right after a reset the priming stays pending.
        obs_state st{};
        obs_reset(&st);
        EXPECT_BITS_EQ(0.0, obs_update(&st, 1.5, fc, step));
        EXPECT_NE(0, st.first);
        EXPECT_BITS_EQ(0.0, st.theta_prev);
        EXPECT_BITS_EQ(0.0, obs_update(&st, 0.25, fc, dt)); // this one primes
        EXPECT_EQ(0, st.first);
        EXPECT_BITS_EQ(0.25, st.theta_prev);

        // Later the stored estimate is returned and nothing is written.
        const double est = obs_update(&st, 0.35, fc, dt);
        EXPECT_NE(0.0, est);
        const obs_state before = st;
        EXPECT_BITS_EQ(est, obs_update(&st, 2.0, fc, step));
        EXPECT_BITS_EQ(before.theta_prev, st.theta_prev);
        EXPECT_BITS_EQ(before.omega_est, st.omega_est);
        EXPECT_EQ(before.first, st.first);
    }
}

TEST(ObsUpdate, ZeroOrNegativeCornerFrequencyFreezesTheEstimate)
{
    const double corners[] = {0.0, -0.0, -150.0, -1e300, -inf_v};
    const double samples[] = {0.5, 2.5, -3.0, 100.0, 1e6};
    for (double corner : corners) {
        SCOPED_TRACE(testing::Message() << "fc_hz = " << corner);
        obs_state st{};
        obs_reset(&st);
        (void)obs_update(&st, 0.0, corner, dt);
        for (double theta : samples) {
            EXPECT_BITS_EQ(0.0, obs_update(&st, theta, corner, dt));
        }

        // A moving estimate stops where it is.
        obs_reset(&st);
        (void)obs_update(&st, 0.0, fc, dt);
        const double moving = obs_update(&st, 0.1, fc, dt);
        ASSERT_GT(moving, 0.0);
        for (double theta : samples) {
            EXPECT_BITS_EQ(moving, obs_update(&st, theta, corner, dt));
            EXPECT_BITS_EQ(theta, st.theta_prev);
        }
    }
}

TEST(ObsUpdate, NeverResetRecordDifferentiatesTheFirstSample)
{
    obs_state st{0.0, 0.0, 0};
    const double est = obs_update(&st, 2.0, fc, dt);
    EXPECT_BITS_EQ(2000.0, 2.0 / dt);
    EXPECT_BITS_EQ((2.0 / dt) * filter_coefficient(fc, dt), est);
    EXPECT_NEAR(1220.68, est, 5e-3);
    EXPECT_BITS_EQ(2.0, st.theta_prev);
    EXPECT_EQ(0, st.first);
}

TEST(ObsUpdate, NaNSpoilsTheEstimateUntilReset)
{
    struct spoiler {
        const char *what;
        double theta;
        double fc_hz;
        double step;
    };
    const spoiler spoilers[] = {
        {"NaN sample", nan_v, fc, dt},
        {"NaN corner frequency", 0.2, nan_v, dt},
        {"NaN step", 0.2, fc, nan_v},
    };
    for (const spoiler &s : spoilers) {
        SCOPED_TRACE(s.what);
        obs_state st{};
        obs_reset(&st);
        (void)obs_update(&st, 0.1, fc, dt);
        EXPECT_TRUE(std::isnan(obs_update(&st, s.theta, s.fc_hz, s.step)));
        EXPECT_TRUE(std::isnan(obs_update(&st, 0.3, fc, dt)));
        EXPECT_TRUE(std::isnan(obs_update(&st, 0.4, fc, dt)));

        // The reset's priming sample replaces theta_prev: the observer recovers.
        obs_reset(&st);
        EXPECT_BITS_EQ(0.0, obs_update(&st, 0.5, fc, dt));
        const double est = obs_update(&st, 0.6, fc, dt);
        EXPECT_BITS_EQ(((0.6 - 0.5) / dt) * filter_coefficient(fc, dt), est);
    }
}

TEST(ObsUpdate, NaNPrimingSampleSpoilsTheNextDifference)
{
    obs_state st{};
    obs_reset(&st);
    EXPECT_BITS_EQ(0.0, obs_update(&st, nan_v, fc, dt));
    EXPECT_TRUE(std::isnan(st.theta_prev));
    EXPECT_TRUE(std::isnan(obs_update(&st, 0.1, fc, dt)));

    // A NaN step after a reset still primes: the step guard lets NaN through.
    obs_reset(&st);
    EXPECT_BITS_EQ(0.0, obs_update(&st, 0.7, fc, nan_v));
    EXPECT_EQ(0, st.first);
    EXPECT_BITS_EQ(0.7, st.theta_prev);
}

TEST(ObsReset, ClearsEveryField)
{
    obs_state st{nan_v, -inf_v, 0};
    obs_reset(&st);
    EXPECT_BITS_EQ(0.0, st.theta_prev);
    EXPECT_BITS_EQ(0.0, st.omega_est);
    EXPECT_EQ(1, st.first);
}

// ---- Wrapping of large differences ---------------------------------------------
//
// The wrapping must give exactly what repeated steps of 2 pi give, whenever
// a step changes the difference. Two references: the repeated steps
// themselves (usable up to about 2^27), and a count of the steps per binade
// derived from the bits of 2 pi, checked against the first on that range and
// used beyond it.

double naive_wrap(double d)
{
    if (d > pi) {
        while (d > pi) {
            d = d - two_pi;
        }
    } else if (d < -pi) {
        while (d < -pi) {
            d = d + two_pi;
        }
    }
    return d;
}

// 2 pi = t * 2^-47 with t odd, and t < 2^50.
constexpr std::uint64_t two_pi_units = 884279719003555u;
constexpr int two_pi_unit_exponent = -47;

// Below 64 every double is a multiple of 2^-52, and the steps are exact: the
// result is d - n * 2 pi with the least n that reaches (-pi, pi], worked in
// integers of 2^-52.
double wrap_below_64(double d)
{
    const auto scaled = [](double x) { return static_cast<std::int64_t>(std::ldexp(x, 52)); };
    const std::int64_t big_d = scaled(d);
    const std::int64_t big_pi = scaled(pi);
    const std::int64_t big_two_pi = scaled(two_pi);
    const std::int64_t n = (big_d - big_pi + big_two_pi - 1) / big_two_pi;
    return std::ldexp(static_cast<double>(big_d - n * big_two_pi), -52);
}

// For a finite d > pi: the steps while d > pi. Returns false for a d that
// a step can no longer change (the loop would not end).
bool counted_wrap_from_above(double d, double &result)
{
    while (d >= 64.0) {
        const int e = std::ilogb(d); // binade [2^e, 2^(e+1)), ulp u = 2^(e-52)
        const std::uint64_t m = std::bit_cast<std::uint64_t>(d) & ((1ull << 52) - 1);
        // 2 pi / u = t / 2^s = whole + frac / 2^s, s >= 1. From s = 51 on,
        // t < 2^(s-1): less than half an ulp.
        const int s = (e - 52) - two_pi_unit_exponent;
        const bool tiny = s >= 51;
        const std::uint64_t whole = tiny ? 0 : two_pi_units >> s;
        const std::uint64_t frac = tiny ? two_pi_units : two_pi_units & ((1ull << s) - 1);
        const std::uint64_t half = tiny ? ~0ull : 1ull << (s - 1);
        // A step whose exact result stays in the binade rounds onto the grid
        // of u: it removes round(t / 2^s) ulps, and at a tie the choice that
        // leaves the significand even. Such a step is possible while the
        // significand offset m is at least ceil(t / 2^s).
        const std::uint64_t room = whole + (frac != 0 ? 1 : 0);
        if (m >= room) {
            std::uint64_t first = whole;
            std::uint64_t later = whole;
            if (frac > half) {
                first = later = whole + 1;
            } else if (frac == half) {
                first = ((m - whole) % 2 == 0) ? whole : whole + 1;
                later = (whole % 2 == 0) ? whole : whole + 1;
            }
            if (first == 0) {
                return false;
            }
            std::uint64_t left = m - first;
            if (left >= room) {
                left -= ((left - room) / later + 1) * later;
            }
            d = std::bit_cast<double>((std::bit_cast<std::uint64_t>(d) & ~((1ull << 52) - 1)) |
                                      left);
        }
        // The step that leaves the binade: its exact result lies below 2^e.
        const double next = d - two_pi;
        if (next == d) {
            return false;
        }
        d = next;
    }
    result = d > pi ? wrap_below_64(d) : d;
    return true;
}

// The independent reference for any difference: the counted steps where a
// step changes the value; otherwise the exact remainder modulo 2 pi, and NaN
// for an infinite difference. Steps from below mirror steps from above
// (rounding to nearest is symmetric).
double reference_wrap(double d)
{
    if (std::isinf(d)) {
        return nan_v;
    }
    if (!(std::fabs(d) > pi)) {
        return d;
    }
    double r = 0.0;
    if (!counted_wrap_from_above(std::fabs(d), r)) {
        r = std::remainder(std::fabs(d), two_pi);
    }
    if (d > 0.0) {
        return r;
    }
    // x + 2 pi mirrors x - 2 pi, except that an exact zero is +0 both ways.
    return r == 0.0 ? 0.0 : -r;
}

std::vector<double> differences_up_to_2_27()
{
    std::vector<double> out;
    auto add_near = [&out](double x, int ulps) {
        double lo = x;
        double hi = x;
        out.push_back(x);
        for (int i = 0; i < ulps; ++i) {
            lo = std::nextafter(lo, 0.0);
            hi = std::nextafter(hi, inf_v);
            out.push_back(lo);
            out.push_back(hi);
        }
    };
    add_near(pi, 2);
    add_near(3.0 * pi, 2);
    add_near(two_pi, 2);
    add_near(2.0 * two_pi, 2);
    // The loop's cost grows with the difference: the higher binades get
    // fewer values.
    for (int k = 2; k <= 24; ++k) {
        const double edge = std::ldexp(1.0, k);
        add_near(edge, k <= 20 ? 3 : 1); // the step out of a binade and into the next
        if (k <= 20) {
            // Thresholds of the in-binade steps and of the last step.
            add_near(edge + two_pi, 2);
            add_near(edge + 2.0 * two_pi, 1);
            add_near(edge - two_pi, 1);
            add_near(std::ldexp(1.5, k), 1);
        } else {
            out.push_back(edge + two_pi);
        }
    }
    out.push_back(std::ldexp(1.0, 25));
    out.push_back(std::nextafter(std::ldexp(1.0, 26), 0.0));
    out.push_back(std::ldexp(1.0, 27) + two_pi);
    // [64, 128): 2 pi is a grid point plus half an ulp, so the first step
    // depends on the parity of the significand.
    for (int i = 0; i < 16; ++i) {
        out.push_back(64.0 + i * std::ldexp(1.0, -46));
        out.push_back(100.0 + i * std::ldexp(1.0, -46));
    }
    // Random significands, spread over the exponents.
    std::mt19937_64 rng(1234);
    auto random_in_binade = [&rng](int e) {
        const std::uint64_t bits =
            (static_cast<std::uint64_t>(1023 + e) << 52) | (rng() & ((1ull << 52) - 1));
        return std::bit_cast<double>(bits);
    };
    for (int i = 0; i < 300; ++i) {
        out.push_back(random_in_binade(2 + static_cast<int>(rng() % 21))); // below 2^23
    }
    out.push_back(random_in_binade(24));
    out.push_back(random_in_binade(25));
    return out;
}

TEST(ObsWrap, MatchesRepeatedStepsUpTo2To27)
{
    for (double magnitude : differences_up_to_2_27()) {
        for (double d : {magnitude, -magnitude}) {
            const double naive = naive_wrap(d);
            ASSERT_BITS_EQ(naive, reference_wrap(d)) << "reference, d = " << d;
            ASSERT_BITS_EQ(as_estimate(naive), estimate_at_full_bandwidth(d))
                << "library, d = " << d;
        }
    }
}

TEST(ObsWrap, LargeDifferencesStillStepWhereAStepChangesThem)
{
    std::vector<double> magnitudes = {
        1e15, 1e9, 123456789012.0, std::ldexp(1.0, 50), std::ldexp(1.0, 55),
        std::nextafter(std::ldexp(1.0, 55), inf_v), std::nextafter(std::ldexp(1.0, 56), 0.0),
        // 2^56 - 2 pi rounds to 2^56 - 8: a step still changes it.
        std::ldexp(1.0, 56)};
    for (int k = 28; k < 56; ++k) {
        const double edge = std::ldexp(1.0, k);
        magnitudes.push_back(edge);
        magnitudes.push_back(std::nextafter(edge, 0.0));
        magnitudes.push_back(std::nextafter(edge, inf_v));
        magnitudes.push_back(edge + two_pi);
    }
    std::mt19937_64 rng(99);
    for (int i = 0; i < 300; ++i) {
        const int e = 27 + static_cast<int>(rng() % 29); // [2^27, 2^56)
        const std::uint64_t bits =
            (static_cast<std::uint64_t>(1023 + e) << 52) | (rng() & ((1ull << 52) - 1));
        magnitudes.push_back(std::bit_cast<double>(bits));
    }
    ASSERT_NE(std::ldexp(1.0, 56), std::ldexp(1.0, 56) - two_pi);
    for (double magnitude : magnitudes) {
        for (double d : {magnitude, -magnitude}) {
            double counted = 0.0;
            ASSERT_TRUE(counted_wrap_from_above(std::fabs(d), counted)) << "d = " << d;
            const double expected = reference_wrap(d);
            EXPECT_GE(expected, -pi) << "d = " << d;
            EXPECT_LE(expected, pi) << "d = " << d;
            ASSERT_BITS_EQ(as_estimate(expected), estimate_at_full_bandwidth(d)) << "d = " << d;
        }
    }
}

TEST(ObsWrap, DifferencesAStepCannotChangeAreReducedExactly)
{
    const double magnitudes[] = {std::nextafter(std::ldexp(1.0, 56), inf_v),
                                 std::ldexp(1.0, 57),
                                 std::ldexp(3.0, 60),
                                 1e20,
                                 1e300,
                                 DBL_MAX};
    for (double magnitude : magnitudes) {
        for (double d : {magnitude, -magnitude}) {
            ASSERT_EQ(d, d - two_pi) << "d = " << d;
            const double expected = std::remainder(d, two_pi);
            ASSERT_BITS_EQ(expected, reference_wrap(d));
            EXPECT_BITS_EQ(as_estimate(expected), estimate_at_full_bandwidth(d)) << "d = " << d;
        }
    }
}

TEST(ObsWrap, InfiniteDifferenceGivesNaN)
{
    EXPECT_TRUE(std::isnan(estimate_at_full_bandwidth(inf_v)));
    EXPECT_TRUE(std::isnan(estimate_at_full_bandwidth(-inf_v)));

    // And it stays NaN: the next sample differs from an infinite angle.
    obs_state st{0.0, 0.0, 0};
    (void)obs_update(&st, inf_v, fc, dt);
    EXPECT_TRUE(std::isnan(obs_update(&st, 0.1, fc, dt)));
}

} // namespace
