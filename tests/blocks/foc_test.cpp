// Frame transforms: Clarke, Park and inverse Park, called through Ostrel.so.
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "exact.h"
#include "libm_probe.h"
#include "math_constants.h"
#include "ostrel.h"

namespace {

constexpr double nan_v = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_v = std::numeric_limits<double>::infinity();
using ostrel::half_pi;
using ostrel::inv_sqrt3;
using ostrel::two_pi;

struct sine_cosine {
    double s;
    double c;
};

sine_cosine sine_cosine_of(double theta)
{
    sine_cosine sc{};
    sincos(theta, &sc.s, &sc.c);
    return sc;
}

// ---- Clarke ---------------------------------------------------------------

struct clarke_case {
    double a;
    double b;
    double alpha;
    double beta;
};

TEST(FocClarke, StatedValues)
{
    const clarke_case cases[] = {
        {1.0, -0.5, 1.0, 0.0},               // balanced set at angle 0
        {0.0, 1.0, 0.0, 1.1547005383792515}, // c implied as -1
        {1.0, 0.0, 1.0, 0.5773502691896257}, // exactly the stored reciprocal
        {-1.0, 0.5, -1.0, 0.0},              // (0.5 + 0.5) + -1 is +0
        {-0.0, -0.0, -0.0, -0.0},            // signed zeros pass through
        {3.0, 5.0, 3.0, 13.0 * inv_sqrt3},   // (5 + 5) + 3, one multiplication
        // Only ((b + b) + a) * 1/sqrt(3) rounds to this: not ((a + b) + b),
        // not a division by sqrt(3), not a * 1/sqrt(3) + 2b * 1/sqrt(3).
        {-981.843, -906.546, -981.843, -1613.6564746175065},
        {1e308, 1e308, 1e308, inf_v},  // the sum overflows before scaling
        {1.0, nan_v, 1.0, nan_v},      // a NaN b leaves alpha alone
        {nan_v, 1.0, nan_v, nan_v},    // a NaN a spoils both
        {inf_v, -inf_v, inf_v, nan_v}, // (-inf + -inf) + inf is NaN
        {-inf_v, 1.0, -inf_v, -inf_v},
    };
    for (const clarke_case &k : cases) {
        SCOPED_TRACE(testing::Message() << "a = " << k.a << ", b = " << k.b);
        const foc_ab r = foc_clarke(k.a, k.b);
        EXPECT_SAME_DOUBLE(k.alpha, r.alpha);
        EXPECT_SAME_DOUBLE(k.beta, r.beta);
    }
}

TEST(FocClarke, UsesTheStoredReciprocalNotADivision)
{
    // A division by the double nearest sqrt(3) rounds one bit higher. The
    // expected values are the stated literal written out, not the shared
    // constant, so that a wrong constant shows here.
    ASSERT_FALSE(ostrel_test::bits_equal(1.0 / ostrel::sqrt3, inv_sqrt3));
    EXPECT_BITS_EQ(0.5773502691896257, foc_clarke(1.0, 0.0).beta);
    EXPECT_BITS_EQ(-0.5773502691896257, foc_clarke(-1.0, 0.0).beta);
}

TEST(FocClarke, BalancedPositiveSequenceBecomesATurningVectorOfTheSameLength)
{
    // Phase b lags phase a by 120 degrees: the vector turns in the positive
    // sense with the amplitude of the phases.
    const double amplitude = 7.5;
    for (int k = 0; k < 36; ++k) {
        const double phi = k * (two_pi / 36.0);
        const double a = amplitude * std::cos(phi);
        const double b = amplitude * std::cos(phi - two_pi / 3.0);
        const foc_ab r = foc_clarke(a, b);
        EXPECT_NEAR(amplitude * std::cos(phi), r.alpha, 1e-12) << "phi = " << phi;
        EXPECT_NEAR(amplitude * std::sin(phi), r.beta, 1e-12) << "phi = " << phi;
    }
}

// ---- Park and inverse Park ----------------------------------------------------

TEST(FocPark, StatedValues)
{
    // On the alpha axis, seen from a frame turned by +90 degrees: -q.
    const foc_dq quarter = foc_park(1.0, 0.0, half_pi);
    EXPECT_BITS_EQ(6.123233995736766e-17, quarter.d);
    EXPECT_BITS_EQ(-1.0, quarter.q);

    const foc_dq on_beta = foc_park(0.0, 1.0, 0.0);
    EXPECT_BITS_EQ(0.0, on_beta.d);
    EXPECT_BITS_EQ(1.0, on_beta.q);

    const foc_ab back = foc_inv_park(0.0, 1.0, 0.0);
    EXPECT_BITS_EQ(0.0, back.alpha);
    EXPECT_BITS_EQ(1.0, back.beta);

    // The two products of q are the same product: q is exactly +0.
    const foc_dq aligned = foc_park(std::cos(1.0), std::sin(1.0), 1.0);
    EXPECT_NEAR(1.0, aligned.d, 4e-16);
    EXPECT_BITS_EQ(0.0, aligned.q);
}

TEST(FocInvPark, TurnsTheDAxisByPlusTheta)
{
    // A unit d vector lands at (cos theta, sin theta): positive angles turn
    // from alpha towards beta.
    const double angles[] = {0.3, 1.0, 2.5, -0.7, -2.9, 100.0, -12345.678};
    for (double theta : angles) {
        const sine_cosine sc = sine_cosine_of(theta);
        const foc_ab r = foc_inv_park(1.0, 0.0, theta);
        EXPECT_BITS_EQ(sc.c, r.alpha) << "theta = " << theta;
        EXPECT_BITS_EQ(sc.s, r.beta) << "theta = " << theta;
    }
}

TEST(FocPark, BothMatchTheWrittenOrderOfOperationsWithoutWrapping)
{
    // Large angles included: an angle reduced before sincos would change
    // the last bits.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> component(-400.0, 400.0);
    std::uniform_real_distribution<double> small_angle(-10.0, 10.0);
    std::uniform_real_distribution<double> large_angle(-1e6, 1e6);
    for (int i = 0; i < 2000; ++i) {
        const double x = component(rng);
        const double y = component(rng);
        const double theta = (i % 2 == 0) ? small_angle(rng) : large_angle(rng);
        const sine_cosine sc = sine_cosine_of(theta);

        const foc_dq dq = foc_park(x, y, theta);
        ASSERT_BITS_EQ((sc.c * x) + (sc.s * y), dq.d) << "theta = " << theta;
        ASSERT_BITS_EQ((sc.c * y) - (sc.s * x), dq.q) << "theta = " << theta;

        const foc_ab ab = foc_inv_park(x, y, theta);
        ASSERT_BITS_EQ((sc.c * x) - (sc.s * y), ab.alpha) << "theta = " << theta;
        ASSERT_BITS_EQ((sc.c * y) + (sc.s * x), ab.beta) << "theta = " << theta;
    }
}

TEST(FocPark, RoundTripReturnsTheInputAndPreservesLength)
{
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> component(-50.0, 50.0);
    std::uniform_real_distribution<double> angle(-100.0, 100.0);
    for (int i = 0; i < 1000; ++i) {
        const double alpha = component(rng);
        const double beta = component(rng);
        const double theta = angle(rng);
        const double length = std::hypot(alpha, beta);
        const double tolerance = 8.0 * std::numeric_limits<double>::epsilon() * length;

        const foc_dq dq = foc_park(alpha, beta, theta);
        EXPECT_NEAR(length, std::hypot(dq.d, dq.q), tolerance);
        const foc_ab back = foc_inv_park(dq.d, dq.q, theta);
        EXPECT_NEAR(alpha, back.alpha, tolerance);
        EXPECT_NEAR(beta, back.beta, tolerance);
    }
}

TEST(FocPark, WholeTurnsAddedToTheAngleChangeOnlyTheRounding)
{
    const double theta = 0.8;
    const foc_dq base = foc_park(3.0, -2.0, theta);
    for (int k = -5; k <= 5; ++k) {
        const foc_dq turned = foc_park(3.0, -2.0, theta + k * two_pi);
        EXPECT_NEAR(base.d, turned.d, 1e-13) << "k = " << k;
        EXPECT_NEAR(base.q, turned.q, 1e-13) << "k = " << k;
    }
}

TEST(FocPark, NonFiniteAngleOrComponentGivesNaNInBothOutputs)
{
    struct park_input {
        double x;
        double y;
        double theta;
    };
    // theta 0 has a sine of exactly 0, yet the NaN still spreads.
    const park_input inputs[] = {
        {1.0, 2.0, nan_v},     {0.0, 0.0, nan_v},     {1.0, 2.0, inf_v},  {0.0, 0.0, -inf_v},
        {nan_v, 1.0, 0.0},     {1.0, nan_v, 0.0},     {nan_v, 0.0, -0.0}, {0.0, nan_v, -0.0},
        {nan_v, 1.0, half_pi}, {1.0, nan_v, half_pi}, {nan_v, 1.0, 1.0},  {1.0, nan_v, 1.0},
    };
    for (const park_input &in : inputs) {
        SCOPED_TRACE(testing::Message()
                     << "x = " << in.x << ", y = " << in.y << ", theta = " << in.theta);
        const foc_dq dq = foc_park(in.x, in.y, in.theta);
        EXPECT_TRUE(std::isnan(dq.d));
        EXPECT_TRUE(std::isnan(dq.q));
        const foc_ab ab = foc_inv_park(in.x, in.y, in.theta);
        EXPECT_TRUE(std::isnan(ab.alpha));
        EXPECT_TRUE(std::isnan(ab.beta));
    }
}

// ---- Calls into the mathematics library -----------------------------------------

TEST(FocLibmCalls, EachParkTypeCallMakesOneSincosCallAndNoOther)
{
    using ostrel_test::libm_calls;
    const double angles[] = {0.0, 1.0, -3.0, 1e6, nan_v};
    for (double theta : angles) {
        SCOPED_TRACE(testing::Message() << "theta = " << theta);
        libm_calls = {};
        (void)foc_park(1.0, 2.0, theta);
        EXPECT_EQ(1, libm_calls.sincos);
        EXPECT_EQ(0, libm_calls.sin);
        EXPECT_EQ(0, libm_calls.cos);

        libm_calls = {};
        (void)foc_inv_park(1.0, 2.0, theta);
        EXPECT_EQ(1, libm_calls.sincos);
        EXPECT_EQ(0, libm_calls.sin);
        EXPECT_EQ(0, libm_calls.cos);
    }

    libm_calls = {};
    (void)foc_clarke(1.0, 2.0);
    EXPECT_EQ(0, libm_calls.sincos + libm_calls.sin + libm_calls.cos);
}

// Both transforms of a step turn by the same electrical angle; the step
// evaluates its sine and cosine once, and not at all when it faults.
TEST(FocLibmCalls, AControlStepMakesOneSincosCallAndAFaultedStepNone)
{
    using ostrel_test::libm_calls;
    kestu_reset_defaults();
    kestu_init();
    ctrl_mode = 1.0;
    vel_ref_in = 10.0;
    theta_m = 0.3;
    i_a = 2.0;
    i_b = -1.0;
    libm_calls = {};
    kestu_step(0.0001, 0.0001);
    ASSERT_EQ(0.0, fault);
    EXPECT_EQ(1, libm_calls.sincos);
    EXPECT_EQ(0, libm_calls.sin + libm_calls.cos);

    i_a = 100.0; // overcurrent: the step writes neutral outputs only
    libm_calls = {};
    kestu_step(0.0002, 0.0001);
    ASSERT_EQ(1.0, fault);
    EXPECT_EQ(0, libm_calls.sincos + libm_calls.sin + libm_calls.cos);
    kestu_reset_defaults();
    kestu_init();
}

} // namespace
