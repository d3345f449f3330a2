// PI regulator with the integrator held within the output bounds, called
// through Ostrel.so.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "exact.h"
#include "ostrel_blocks.h"

namespace {

// Checks pi_update and pi_reset against exact expected values rather than tolerances. The update()
// helper hands one pi_args bundle to the library and pairs the returned output with the integrator
// left in the caller's pi_state. That integrator is what carries over from call to call, so the
// sequence tests keep a single state through their calls, while the table test builds a new state
// from integ0 for each case.
constexpr double nan_v = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_v = std::numeric_limits<double>::infinity();

// The rows fill this by position, in the order of pi_update's parameters after the state. All six
// members are double, so two swapped values would still compile.
struct pi_args {
    double error;
    double kp;
    double ki;
    double dt;
    double lo;
    double hi;
};

struct pi_result {
    double integ;
    double out;
};

pi_result update(pi_state &st, const pi_args &a)
{
    // The library changes st in place, so st.integ must be read after this call; read earlier, it
    // would be the previous integrator.
    const double out = pi_update(&st, a.error, a.kp, a.ki, a.dt, a.lo, a.hi);
    return {st.integ, out};
}

TEST(PiUpdate, SaturatingSequenceThenUnwinding)
{
    // kp 2, ki 10, dt 0.1, bounds +-5: each call adds 1 to the integrator.
    struct step {
        double error;
        pi_result expected;
    };
    const step steps[] = {
        {1.0, {1.0, 3.0}},  {1.0, {2.0, 4.0}},
        {1.0, {3.0, 5.0}},                     // output equal to hi, returned as computed
        {1.0, {4.0, 5.0}},                     // output 6 clamped
        {1.0, {5.0, 5.0}},  {1.0, {5.0, 5.0}}, // sum 6 clamped to 5
        {-1.0, {4.0, 2.0}}, // no wind-up: the first reversed call leaves saturation
        {-1.0, {3.0, 1.0}},
    };
    // The state lives outside the loop because each row depends on the one before. At call 7 the
    // integrator goes from 5 to 5 - 1 = 4, and the output is 2 * (-1) + 4 = 2.
    pi_state st{0.0};
    int call = 0;
    for (const step &s : steps) {
        ++call;
        SCOPED_TRACE(testing::Message() << "call " << call);
        const pi_result r = update(st, {s.error, 2.0, 10.0, 0.1, -5.0, 5.0});
        EXPECT_BITS_EQ(s.expected.integ, r.integ);
        EXPECT_BITS_EQ(s.expected.out, r.out);
    }
}

struct pi_case {
    const char *what;
    double integ0;
    pi_args args;
    pi_result expected;
};

TEST(PiUpdate, SingleCallsFromAGivenIntegrator)
{
    // The rows follow from integ0 + (ki*error)*dt, limited, and then kp*error plus that result,
    // limited again. The upper bound is tested first and the lower one only if that test fails.
    // With lo 1, hi -1 and error 0, the sum 0 is above -1 and becomes -1; the output -1 is not
    // above -1 but is below 1, so it becomes 1.
    const pi_case cases[] = {
        {"narrowed bounds pull the integrator in with a zero increment",
         5.0,
         {0.0, 2.0, 10.0, 0.0, -3.0, 3.0},
         {3.0, 3.0}},
        {"narrowed bounds, from below", -5.0, {0.0, 2.0, 10.0, 0.0, -3.0, 3.0}, {-3.0, -3.0}},
        {"integrator at hi, negative error pulls the output below hi",
         5.0,
         {-1.0, 2.0, 0.0, 0.1, -5.0, 5.0},
         {5.0, 3.0}},
        {"crossed bounds, error 1", 0.0, {1.0, 2.0, 10.0, 0.1, 1.0, -1.0}, {-1.0, -1.0}},
        {"crossed bounds, error 0", 0.0, {0.0, 2.0, 10.0, 0.1, 1.0, -1.0}, {-1.0, 1.0}},
        {"crossed bounds, error -1", 0.0, {-1.0, 2.0, 10.0, 0.1, 1.0, -1.0}, {1.0, 1.0}},
        {"NaN hi limits nothing from above",
         0.0,
         {100.0, 2.0, 10.0, 0.1, -5.0, nan_v},
         {100.0, 300.0}},
        {"NaN lo limits nothing from below",
         0.0,
         {-100.0, 2.0, 10.0, 0.1, nan_v, 5.0},
         {-100.0, -300.0}},
        {"both bounds NaN", 0.0, {100.0, 2.0, 10.0, 0.1, nan_v, nan_v}, {100.0, 300.0}},
        {"infinite error with ki 0 is not skipped",
         0.0,
         {inf_v, 1.0, 0.0, 0.1, -5.0, 5.0},
         {nan_v, nan_v}},
        {"infinite error with dt 0 is not skipped",
         0.0,
         {-inf_v, 1.0, 10.0, 0.0, -5.0, 5.0},
         {nan_v, nan_v}},
        {"NaN kp leaves the integrator update intact",
         0.0,
         {1.0, nan_v, 10.0, 0.1, -5.0, 5.0},
         {1.0, nan_v}},
        {"NaN ki", 0.0, {1.0, 2.0, nan_v, 0.1, -5.0, 5.0}, {nan_v, nan_v}},
        {"NaN dt", 0.0, {1.0, 2.0, 10.0, nan_v, -5.0, 5.0}, {nan_v, nan_v}},
        {"NaN stored integrator", nan_v, {0.0, 2.0, 10.0, 0.1, -5.0, 5.0}, {nan_v, nan_v}},
        // The gain multiplies the error first, then dt: 7*(3*0.1) would
        // round differently.
        {"increment is (ki*error)*dt",
         0.0,
         {3.0, 0.0, 7.0, 0.1, -100.0, 100.0},
         {(7.0 * 3.0) * 0.1, (7.0 * 3.0) * 0.1}},
        // Strict bound tests: a value equal to a bound passes unchanged,
        // which the sign of a zero shows.
        {"+0 sum and output against hi = -0 stay +0",
         0.0,
         {0.0, 1.0, 1.0, 1.0, -1.0, -0.0},
         {0.0, 0.0}},
        {"-0 sum and output against lo = +0 stay -0",
         -0.0,
         {-0.0, 1.0, 1.0, 1.0, 0.0, 1.0},
         {-0.0, -0.0}},
    };
    // Confirms that the two multiplication orders differ in this arithmetic; if they were equal,
    // the rounding case could not tell them apart.
    ASSERT_FALSE(ostrel_test::bits_equal((7.0 * 3.0) * 0.1, 7.0 * (3.0 * 0.1)));
    for (const pi_case &k : cases) {
        SCOPED_TRACE(k.what);
        pi_state st{k.integ0};
        const pi_result r = update(st, k.args);
        EXPECT_SAME_DOUBLE(k.expected.integ, r.integ);
        EXPECT_SAME_DOUBLE(k.expected.out, r.out);
    }
}

TEST(PiUpdate, NaNErrorSticksUntilReset)
{
    const pi_args normal{1.0, 2.0, 10.0, 0.1, -5.0, 5.0};
    pi_state st{0.0};

    pi_args bad = normal;
    bad.error = nan_v;
    pi_result r = update(st, bad);
    EXPECT_TRUE(std::isnan(r.integ));
    EXPECT_TRUE(std::isnan(r.out));

    // Valid inputs cannot bring the integrator back: NaN plus an increment is NaN, and both bound
    // comparisons are false for it, so no clamp replaces it.
    for (int i = 0; i < 3; ++i) {
        r = update(st, normal);
        EXPECT_TRUE(std::isnan(r.integ));
        EXPECT_TRUE(std::isnan(r.out));
    }

    pi_reset(&st);
    r = update(st, normal);
    EXPECT_BITS_EQ(1.0, r.integ);
    EXPECT_BITS_EQ(3.0, r.out);
}

TEST(PiReset, StoresPositiveZero)
{
    const double previous[] = {-0.0, 7.0, -3.5, nan_v, -inf_v};
    for (double integ : previous) {
        SCOPED_TRACE(testing::Message() << "integ before reset = " << integ);
        pi_state st{integ};
        pi_reset(&st);
        // The stored value is compared directly because the update below would hide a leftover -0:
        // adding its +0 increment gives +0 either way.
        EXPECT_BITS_EQ(0.0, st.integ);

        // A zero error within bounds that contain 0 then gives (+0, +0).
        const pi_result r = update(st, {0.0, 2.0, 10.0, 0.1, -5.0, 5.0});
        EXPECT_BITS_EQ(0.0, r.integ);
        EXPECT_BITS_EQ(0.0, r.out);
    }
}

} // namespace
