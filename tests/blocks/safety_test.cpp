// Latched safety monitor, called through Ostrel.so.
#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "ostrel_blocks.h"

namespace {

// Checks the latched fault code that safety_check returns and stores, and its clearing by
// safety_reset. Table cases start from monitor_inputs defaults that trip nothing and override just
// the fields they name, and run_from_clear runs each on a fresh state, comparing both the returned
// and the stored code. The latch tests instead keep one state over several calls or preload a
// code, since a non-zero record decides the result before the inputs do.
constexpr double nan_v = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_v = std::numeric_limits<double>::infinity();

// Inputs within their limits unless a case names them: trip level 37.5 A,
// 60 rad/s, window [10, 60] V.
struct monitor_inputs {
    double i_a = 0.0;
    double i_b = 0.0;
    double omega = 0.0;
    double v_dc = 48.0;
    // The current trip level is 1.5 times this value, so 25 gives 37.5; cases that change i_max
    // move the level with it.
    double i_max = 25.0;
    double omega_max = 60.0;
    double vdc_min = 10.0;
    double vdc_max = 60.0;
};

int32_t check(safety_state &st, const monitor_inputs &in)
{
    // The eight inputs are all double, so the compiler would not notice a swapped pair here.
    return safety_check(&st, in.i_a, in.i_b, in.omega, in.v_dc, in.i_max, in.omega_max, in.vdc_min,
                        in.vdc_max);
}

double above(double x)
{
    // Gives the adjacent double, the smallest possible step past a limit, so a case built on it
    // separates a strict comparison from one with a margin.
    return std::nextafter(x, inf_v);
}

double below(double x)
{
    // Steps toward minus infinity, so for a negative argument the result is larger in magnitude:
    // below(-37.5) lies just outside the level.
    return std::nextafter(x, -inf_v);
}

struct monitor_case {
    const char *what;
    monitor_inputs in;
    // 0 means no trip, 1 a phase current, 2 the speed and 3 the DC voltage window.
    int32_t code;
};

void run_from_clear(const monitor_case &k)
{
    SCOPED_TRACE(k.what);
    // A new zero record for each case keeps a code latched by one row from deciding the next.
    safety_state st{0};
    EXPECT_EQ(k.code, check(st, k.in));
    EXPECT_EQ(k.code, st.latched); // a trip latches its code; no trip leaves 0
}

TEST(SafetyCheck, TripLevelsAreStrict)
{
    // The third current is minus the sum of the other two and is tested by magnitude: 20 and 17.5
    // give -37.5, exactly at the level, so there is no trip. Each limit is tried at equality and
    // just beyond it, since equality must pass.
    const monitor_case cases[] = {
        {"all normal", {}, 0},
        {"i_a at the level", {.i_a = 37.5}, 0},
        {"i_a just above", {.i_a = 37.500001}, 1},
        {"i_a one ulp above", {.i_a = above(37.5)}, 1},
        {"i_a at minus the level", {.i_a = -37.5}, 0},
        {"i_a one ulp below minus the level", {.i_a = below(-37.5)}, 1},
        {"i_b at the level", {.i_b = 37.5}, 0},
        {"i_b one ulp above", {.i_b = above(37.5)}, 1},
        {"i_b negative, one ulp beyond", {.i_b = below(-37.5)}, 1},
        {"derived i_c = -40 trips although a and b do not", {.i_a = 20.0, .i_b = 20.0}, 1},
        {"derived i_c = 0", {.i_a = -20.0, .i_b = 20.0}, 0},
        {"derived i_c at the level", {.i_a = 20.0, .i_b = 17.5}, 0},
        {"derived i_c just beyond the level", {.i_a = 20.0, .i_b = 17.500001}, 1},
        {"derived i_c positive, at the level", {.i_a = -20.0, .i_b = -17.5}, 0},
        {"derived i_c positive, beyond", {.i_a = -20.0, .i_b = -17.500001}, 1},
        {"omega at the limit", {.omega = 60.0}, 0},
        {"omega at minus the limit", {.omega = -60.0}, 0},
        {"omega -60.5", {.omega = -60.5}, 2},
        {"omega one ulp above", {.omega = above(60.0)}, 2},
        {"v_dc at vdc_min", {.v_dc = 10.0}, 0},
        {"v_dc at vdc_max", {.v_dc = 60.0}, 0},
        {"v_dc 9.999", {.v_dc = 9.999}, 3},
        {"v_dc one ulp below vdc_min", {.v_dc = below(10.0)}, 3},
        {"v_dc one ulp above vdc_max", {.v_dc = above(60.0)}, 3},
    };
    for (const monitor_case &k : cases) {
        run_from_clear(k);
    }
}

TEST(SafetyCheck, LowestCodeWinsWhenSeveralHold)
{
    // The tests run in the order current, speed, voltage, and the first that holds sets the code.
    // Speed -100 with 70 V therefore gives 2, although 70 V alone would give 3.
    const monitor_case cases[] = {
        {"overcurrent and overspeed", {.i_a = 40.0, .omega = 100.0}, 1},
        {"overcurrent on derived c and DC window", {.i_a = 20.0, .i_b = 20.0, .v_dc = 5.0}, 1},
        {"overspeed and DC window", {.omega = -100.0, .v_dc = 70.0}, 2},
        {"all three", {.i_b = -50.0, .omega = 100.0, .v_dc = 0.0}, 1},
    };
    for (const monitor_case &k : cases) {
        run_from_clear(k);
    }
}

TEST(SafetyCheck, LimitsAreNotValidated)
{
    // Limits are used as given. An i_max of -1 puts the level at -1.5, which even a zero current
    // exceeds, while an i_max of 0 leaves zero currents equal to the level and so untripped.
    const monitor_case cases[] = {
        {"negative i_max trips on zero currents", {.i_max = -1.0}, 1},
        {"i_max 0, zero currents", {.i_max = 0.0}, 0},
        {"i_max 0, signed zero currents", {.i_a = -0.0, .i_b = 0.0, .i_max = 0.0}, 0},
        {"i_max 0, a tiny current", {.i_b = 1e-300, .i_max = 0.0}, 1},
        {"negative omega_max trips at standstill", {.omega_max = -1.0}, 2},
        {"crossed window trips inside it", {.vdc_min = 60.0, .vdc_max = 10.0}, 3},
        {"crossed window trips at its bounds", {.v_dc = 10.0, .vdc_min = 60.0, .vdc_max = 10.0}, 3},
        {"crossed window, overcurrent first", {.i_a = 40.0, .vdc_min = 60.0, .vdc_max = 10.0}, 1},
    };
    for (const monitor_case &k : cases) {
        run_from_clear(k);
    }
}

TEST(SafetyCheck, NaNNeverTripsAndDisablesOnlyItsOwnTests)
{
    // Comparisons with NaN are false, so a test that involves one cannot trip. A NaN in i_a or i_b
    // also reaches the derived current, but the other phase is still compared by itself. The NaN
    // v_dc row uses a crossed window, in which any finite voltage would trip, to show that both
    // bounds drop out.
    const monitor_case cases[] = {
        {"NaN i_a alone", {.i_a = nan_v}, 0},
        {"NaN i_a disables the derived c test", {.i_a = nan_v, .i_b = 20.0}, 0},
        {"NaN i_a, i_b still tested", {.i_a = nan_v, .i_b = 40.0}, 1},
        {"NaN i_b disables the derived c test", {.i_a = 20.0, .i_b = nan_v}, 0},
        {"NaN i_b, i_a still tested", {.i_a = -40.0, .i_b = nan_v}, 1},
        {"NaN i_max disables all current tests", {.i_a = 1e6, .i_b = -1e6, .i_max = nan_v}, 0},
        {"NaN i_max, speed still tested", {.omega = 100.0, .i_max = nan_v}, 2},
        {"NaN omega", {.omega = nan_v}, 0},
        {"NaN omega_max", {.omega = 1e9, .omega_max = nan_v}, 0},
        {"NaN v_dc disables both bounds", {.v_dc = nan_v, .vdc_min = 60.0, .vdc_max = 10.0}, 0},
        {"NaN vdc_min, voltage below", {.v_dc = 1.0, .vdc_min = nan_v}, 0},
        {"NaN vdc_min, upper bound still tested", {.v_dc = 100.0, .vdc_min = nan_v}, 3},
        {"NaN vdc_max, voltage above", {.v_dc = 100.0, .vdc_max = nan_v}, 0},
        {"NaN vdc_max, lower bound still tested", {.v_dc = 1.0, .vdc_max = nan_v}, 3},
        {"every argument NaN", {nan_v, nan_v, nan_v, nan_v, nan_v, nan_v, nan_v, nan_v}, 0},
    };
    for (const monitor_case &k : cases) {
        run_from_clear(k);
    }
}

TEST(SafetyCheck, LatchPersistsUntilReset)
{
    // One state runs through the whole test, so the order of the calls matters.
    safety_state st{0};
    const monitor_inputs normal{};

    EXPECT_EQ(3, check(st, {.v_dc = 9.999}));
    // From a clear record these inputs would give 1, so the 3 shows that a lower code does not
    // displace the latched one.
    EXPECT_EQ(3, check(st, {.i_a = 100.0, .omega = 100.0})); // never replaced
    EXPECT_EQ(3, check(st, normal));
    EXPECT_EQ(3, check(st, {.vdc_min = 0.0, .vdc_max = 1000.0})); // nor by changed limits
    EXPECT_EQ(3, st.latched);

    safety_reset(&st);
    EXPECT_EQ(0, st.latched);
    // Normal inputs after the reset must leave the record at 0, which lets the next trip latch a
    // new code.
    EXPECT_EQ(0, check(st, normal));
    EXPECT_EQ(0, st.latched);

    EXPECT_EQ(2, check(st, {.omega = 61.0}));
    // Zero volts would give 3 from a clear record; the 2 latched by the call before stays.
    EXPECT_EQ(2, check(st, {.v_dc = 0.0}));
    EXPECT_EQ(2, st.latched);
}

TEST(SafetyCheck, AnyStoredNonZeroCodeIsReturnedUnexamined)
{
    // 7 and -1 are not codes the checks produce, and the negative values show that the latch tests
    // for non-zero rather than for positive.
    const int32_t stored[] = {7, -1, 1, std::numeric_limits<int32_t>::min()};
    const monitor_inputs inputs[] = {
        {},
        {.i_a = 100.0, .omega = 100.0, .v_dc = 0.0},
        {nan_v, nan_v, nan_v, nan_v, nan_v, nan_v, nan_v, nan_v},
    };
    for (int32_t code : stored) {
        for (const monitor_inputs &in : inputs) {
            SCOPED_TRACE(testing::Message() << "stored " << code);
            // The record is preloaded for each pair, so the inputs, including the all-NaN set,
            // meet an already latched state.
            safety_state st{code};
            EXPECT_EQ(code, check(st, in));
            EXPECT_EQ(code, st.latched);
        }
    }
}

TEST(SafetyReset, ClearsAnyRecord)
{
    const int32_t stored[] = {0, 1, 2, 3, 7, -5};
    for (int32_t code : stored) {
        safety_state st{code};
        safety_reset(&st);
        EXPECT_EQ(0, st.latched) << "stored " << code;
    }
}

} // namespace
