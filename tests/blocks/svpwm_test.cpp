// Min-max space-vector duty computation, called through Ostrel.so.
#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "exact.h"
#include "math_constants.h"
#include "ostrel_blocks.h"

namespace {

// Checks the three phase duties that svpwm_duties writes through its output pointers. The
// modulate() helper gives it three separate outputs, and a table compares hand-computed duties
// exactly, including the low-voltage guard and non-finite inputs. A sweep over a full turn then
// checks properties that hold at any angle, within rounding. The last test passes the same address
// for several outputs, which makes the order of the writes visible.
constexpr double nan_v = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_v = std::numeric_limits<double>::infinity();
using ostrel::pi;
using ostrel::sqrt3;
using ostrel::sqrt3_half;
using ostrel::two_pi;

struct duties {
    double a;
    double b;
    double c;
};

// Every output starts at a value no case expects, so an output left
// unwritten shows.
duties modulate(double v_alpha, double v_beta, double v_dc)
{
    // 123 lies outside the duty range 0 to 1, so it cannot be mistaken for a computed result.
    duties d{123.0, 123.0, 123.0};
    svpwm_duties(&d.a, &d.b, &d.c, v_alpha, v_beta, v_dc);
    return d;
}

struct svpwm_case {
    const char *what;
    double v_alpha;
    double v_beta;
    double v_dc;
    duties expected;
};

TEST(SvpwmDuties, StatedAndHandComputedCases)
{
    // The guard includes 1e-9 itself, so the next double is the smallest voltage that takes the
    // normal path.
    const double above_guard = std::nextafter(1e-9, inf_v);
    // The phases are v_alpha and -v_alpha/2 +- (sqrt3/2)*v_beta, and off is the mean of the
    // largest and smallest. For 10, 0 at 48 V they are 10, -5, -5 and off is 2.5, so phase a gets
    // 7.5/48 + 0.5 = 0.65625. A NaN v_beta leaves phase a as both extremes, so its duty is 0.5,
    // while an infinite command makes off inf - inf, which is NaN and spoils all three.
    const svpwm_case cases[] = {
        {"on the alpha axis", 10.0, 0.0, 48.0, {0.65625, 0.34375, 0.34375}},
        {"on the negative alpha axis", -10.0, 0.0, 48.0, {0.34375, 0.65625, 0.65625}},
        {"on the beta axis", 0.0, 10.0, 48.0, {0.5, 0.6804219591217581, 0.31957804087824193}},
        {"beyond the linear range, limited per phase", 40.0, 0.0, 48.0, {1.0, 0.0, 0.0}},
        {"edge of the linear range at 30 degrees",
         24.0,
         8.0 * sqrt3,
         48.0,
         {1.0, 0.49999999999999994, 0.0}},
        // (v - off) / v_dc is a true division: 7.5 * (1/49) rounds differently.
        {"division by v_dc",
         10.0,
         0.0,
         49.0,
         {(7.5 / 49.0) + 0.5, (-7.5 / 49.0) + 0.5, (-7.5 / 49.0) + 0.5}},
        // Only ((v - off) / v_dc) + 0.5 rounds to these: not (v - off) times
        // 1/v_dc, not v/v_dc - off/v_dc.
        {"written order of the duty",
         -19.25,
         -21.25,
         300.0,
         {0.42120326694930116, 0.4561098008479034, 0.5787967330506989}},
        {"guard at 1e-9", 5.0, 5.0, 1e-9, {0.5, 0.5, 0.5}},
        {"guard at 0", 40.0, -3.0, 0.0, {0.5, 0.5, 0.5}},
        {"guard at -0", 40.0, -3.0, -0.0, {0.5, 0.5, 0.5}},
        {"guard at -1", -7.0, 2.0, -1.0, {0.5, 0.5, 0.5}},
        {"guard at -inf", 1.0, 1.0, -inf_v, {0.5, 0.5, 0.5}},
        {"guard with a NaN command", nan_v, nan_v, 0.0, {0.5, 0.5, 0.5}},
        {"guard with an infinite command", inf_v, -inf_v, -1.0, {0.5, 0.5, 0.5}},
        {"next double above the guard", 5.0, 5.0, above_guard, {1.0, 1.0, 0.0}},
        {"NaN v_dc passes the guard", 10.0, 0.0, nan_v, {nan_v, nan_v, nan_v}},
        {"infinite v_dc scales every phase to 0", 10.0, 3.0, inf_v, {0.5, 0.5, 0.5}},
        {"NaN v_beta: phase a alone sets the extremes", 7.0, nan_v, 48.0, {0.5, nan_v, nan_v}},
        {"NaN v_alpha", nan_v, 7.0, 48.0, {nan_v, nan_v, nan_v}},
        {"NaN v_alpha and v_beta", nan_v, nan_v, 48.0, {nan_v, nan_v, nan_v}},
        {"infinite v_alpha", inf_v, 0.0, 48.0, {nan_v, nan_v, nan_v}},
        {"negative infinite v_alpha", -inf_v, 1.0, 48.0, {nan_v, nan_v, nan_v}},
        {"infinite v_beta", 0.0, inf_v, 48.0, {nan_v, nan_v, nan_v}},
        {"negative infinite v_beta", 1.0, -inf_v, 48.0, {nan_v, nan_v, nan_v}},
    };
    // Confirms that dividing and multiplying by the reciprocal really round differently for 7.5
    // and 49; otherwise that case would prove nothing.
    ASSERT_FALSE(ostrel_test::bits_equal((7.5 / 49.0) + 0.5, (7.5 * (1.0 / 49.0)) + 0.5));
    for (const svpwm_case &k : cases) {
        SCOPED_TRACE(k.what);
        const duties d = modulate(k.v_alpha, k.v_beta, k.v_dc);
        EXPECT_SAME_DOUBLE(k.expected.a, d.a);
        EXPECT_SAME_DOUBLE(k.expected.b, d.b);
        EXPECT_SAME_DOUBLE(k.expected.c, d.c);
    }
}

TEST(SvpwmDuties, FullTurnAtTheControllersVoltageLimitStaysInsideTheBand)
{
    // Length 0.95 * v_dc / sqrt(3): every duty within [0.025, 0.975], the
    // extremes centred on 0.5, and the line-to-line voltages reproduced.
    const double v_dc = 48.0;
    // The largest line-to-line voltage in a turn is sqrt3 times the length, here 0.95 * v_dc.
    // Centred on 0.5, that span reaches 0.475 to either side, which gives 0.025 and 0.975.
    const double length = 0.95 * v_dc / sqrt3;
    const double rounding = 1e-15;
    // 7200 steps are 0.05 degrees each, so 30 degrees is step 600 and each further 60 degrees is
    // 1200 steps. A count that misses those angles would not reach the band edges.
    const int steps = 7200;
    // Both trackers start at the opposite end of the duty range, so the sweep has to move them to
    // the band edges.
    double lowest = 1.0;
    double highest = 0.0;
    for (int k = 0; k < steps; ++k) {
        const double phi = k * (two_pi / steps);
        const double v_alpha = length * std::cos(phi);
        const double v_beta = length * std::sin(phi);
        const duties d = modulate(v_alpha, v_beta, v_dc);
        SCOPED_TRACE(testing::Message() << "phi = " << phi);
        const double dmax = std::max({d.a, d.b, d.c});
        const double dmin = std::min({d.a, d.b, d.c});
        ASSERT_GE(dmin, 0.025 - rounding);
        ASSERT_LE(dmax, 0.975 + rounding);
        // The offset puts the highest and lowest duty at equal distances from 0.5.
        ASSERT_NEAR(0.5, (dmax + dmin) * 0.5, rounding);
        // va - vb = 1.5 v_alpha - (sqrt3/2) v_beta; vb - vc = sqrt3 v_beta.
        ASSERT_NEAR((1.5 * v_alpha - sqrt3_half * v_beta) / v_dc, d.a - d.b, 4 * rounding);
        // The offset is common to all phases and cancels in differences, so these must match the
        // command as long as no duty is clamped.
        ASSERT_NEAR(sqrt3 * v_beta / v_dc, d.b - d.c, 4 * rounding);
        lowest = std::min(lowest, dmin);
        highest = std::max(highest, dmax);
    }
    // The sweep passes through 30 degrees + k * 60, where the band is reached.
    EXPECT_NEAR(0.025, lowest, 1e-12);
    EXPECT_NEAR(0.975, highest, 1e-12);

    // At exactly the linear limit the extremes touch 0 and 1 there.
    const duties edge =
        modulate(v_dc / sqrt3 * std::cos(pi / 6.0), v_dc / sqrt3 * std::sin(pi / 6.0), v_dc);
    // This is the command 24, 8*sqrt3 from the table, reached through cos and sin, hence a
    // tolerance instead of an exact comparison.
    EXPECT_NEAR(1.0, edge.a, 1e-12);
    EXPECT_NEAR(0.0, edge.c, 1e-12);
}

TEST(SvpwmDuties, SharedOutputHoldsTheLaterPhase)
{
    // On the beta axis the three duties all differ: 0.5, b > 0.5, c < 0.5.
    const duties separate = modulate(0.0, 10.0, 48.0);
    // With equal duties a shared output could not show which phase was written last.
    ASSERT_NE(separate.a, separate.b);
    ASSERT_NE(separate.b, separate.c);

    double x = 123.0;
    double y = 123.0;
    // The duties are stored in the order a, b, c, so an address given twice keeps the later one:
    // here b replaces a in x.
    svpwm_duties(&x, &x, &y, 0.0, 10.0, 48.0);
    EXPECT_BITS_EQ(separate.b, x);
    EXPECT_BITS_EQ(separate.c, y);

    svpwm_duties(&x, &y, &x, 0.0, 10.0, 48.0);
    EXPECT_BITS_EQ(separate.c, x);
    EXPECT_BITS_EQ(separate.b, y);

    svpwm_duties(&y, &x, &x, 0.0, 10.0, 48.0);
    EXPECT_BITS_EQ(separate.c, x);
    EXPECT_BITS_EQ(separate.a, y);

    svpwm_duties(&x, &x, &x, 0.0, 10.0, 48.0);
    EXPECT_BITS_EQ(separate.c, x);

    // The guard path writes its outputs too; the marker value shows that the 0.5 comes from this
    // call.
    x = 123.0;
    svpwm_duties(&x, &x, &x, 0.0, 10.0, 0.0);
    EXPECT_BITS_EQ(0.5, x);
}

} // namespace
