// The signals by name (kestu_get, kestu_set, kestu_reset_defaults,
// kestu_task_runs), and two deliverables, or two copies of one, loaded side
// by side in one process.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "host_support.h"
#include "velocity_step.h"

namespace {

using namespace ostrel_host;
using namespace ostrel_golden;

// Compared by bit pattern in the tests below, since a NaN is unequal to itself under ==.
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double dt = 0.0001;

// GoogleTest builds a new fixture object for each test, so lib is constructed anew each time. The
// tests rely on that: some read defaults without calling kestu_reset_defaults or kestu_init first.
class HostPorts : public testing::TestWithParam<deliverable> {
  protected:
    // Gives the library's variable itself, not a copy. Reading or writing through the reference
    // goes past kestu_get and kestu_set, which lets a test check those functions against the
    // storage.
    double &sig(const char *name)
    {
        return lib.signal(name);
    }

    // Every signal set to a value of its own, none of them 0.
    snapshot write_distinct_values()
    {
        snapshot values{};
        for (std::size_t i = 0; i < signal_count; ++i) {
            // Index 0 gets -3.5 and index 39 gets -42.5. Both are exact in binary, so later bit
            // comparisons involve no rounding.
            values[i] = -3.5 - static_cast<double>(i);
            sig(signal_table[i].name) = values[i];
        }
        return values;
    }

    // Reads one signal by value reference with a null component, so no FMI instance has to exist.
    double get_vr(fmi2ValueReference vr)
    {
        // A marker value: if the call reported fmi2OK without writing a result, the caller's
        // comparison would show it.
        double value = -12345.0;
        EXPECT_EQ(fmi.GetReal(nullptr, &vr, 1, &value), fmi2OK);
        return value;
    }

    // lib must stay the first member. Members are constructed in declaration order, and api and
    // fmi look up their functions in it.
    ostrel_test::loaded_library lib{GetParam().path};
    native_api api{lib};
    fmi_api fmi{lib};
};

INSTANTIATE_TEST_SUITE_P(Host, HostPorts, testing::Values(ostrel_so, ostrel_b_so),
                         deliverable_name);

// Takes each signal through its three routes, by name, by data symbol and by value reference, and
// expects them to meet in one variable.
TEST_P(HostPorts, EveryRowReachesItsSignal)
{
    // A literal check before anything is written, independent of the defaults in signal_table that
    // the loop uses.
    EXPECT_TRUE(same_bits(api.get("v_dc"), 48.0));
    for (const signal_row &row : signal_table) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(same_bits(api.get(row.name), row.default_value));
        // A value no other row gets, so two rows with swapped storage would be noticed. Value
        // reference 8 gives 508.125, which is exact in binary.
        const double value = 500.125 + static_cast<double>(row.vr);
        EXPECT_EQ(api.set(row.name, value), 1);
        EXPECT_TRUE(same_bits(sig(row.name), value));
        EXPECT_TRUE(same_bits(get_vr(row.vr), value));
        // Writing through the variable shows that kestu_get reads the live storage and not a value
        // remembered by kestu_set.
        sig(row.name) = -value;
        EXPECT_TRUE(same_bits(api.get(row.name), -value));
    }
}

TEST_P(HostPorts, AnyDoubleIsStoredUnchanged)
{
    // The second value is a NaN with its quiet bit clear, which arithmetic would normally alter.
    // Negative zero and the smallest denormal would be lost by a plain == check or by flushing to
    // zero.
    const double values[] = {nan_value,
                             std::bit_cast<double>(0xfff0000000000001ULL),
                             -0.0,
                             std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::denorm_min(),
                             -1e308};
    // Includes outputs and a mode selector: storing by name neither limits nor rounds, whatever
    // the signal is used for.
    const char *const names[] = {"pos_ref", "duty_a", "fault", "ctrl_mode"};
    for (const double value : values) {
        for (const char *name : names) {
            EXPECT_EQ(api.set(name, value), 1);
            EXPECT_TRUE(same_bits(sig(name), value)) << name;
            EXPECT_TRUE(same_bits(api.get(name), value)) << name;
        }
    }
}

// Names must match exactly. The list tries other case, prefixes, added characters, blanks,
// exported function names, the empty string and null.
TEST_P(HostPorts, NamesThatNoRowHas)
{
    // No signal holds 0 after this, so the 0.0 expected for an unknown name cannot be the value of
    // some row matched by mistake.
    const snapshot written = write_distinct_values();
    const char *const unknown[] = {
        "V_DC",    "Duty_a", "DUTY_A", "",         "duty",   "duty_",     "duty_ab",     "duty_a ",
        " duty_a", "v_dc\n", "vdc",    "pos_ref_", "Rs_Ohm", "kestu_get", "fmi2GetReal", nullptr,
    };
    for (const char *name : unknown) {
        // Building a std::string from a null pointer is undefined, so the null entry gets its own
        // text.
        SCOPED_TRACE(name == nullptr ? "(null)" : "\"" + std::string(name) + "\"");
        EXPECT_TRUE(same_bits(api.get(name), 0.0));
        EXPECT_EQ(api.set(name, 9.75), 0);
    }
    // Catches a kestu_set that returned 0 but still wrote somewhere.
    EXPECT_TRUE(same_snapshot(read_all(lib), written));
}

TEST_P(HostPorts, WrittenOutputIsSeenUntilTheNextStep)
{
    api.init();
    EXPECT_EQ(api.set("duty_a", 0.7), 1);
    EXPECT_TRUE(same_bits(api.get("duty_a"), 0.7));
    // Value reference 9 is duty_a, so the FMI read sees the value written by name.
    EXPECT_TRUE(same_bits(get_vr(9), 0.7));
    api.step(dt, dt);
    EXPECT_TRUE(same_bits(api.get("duty_a"), 0.5));
    EXPECT_TRUE(same_bits(get_vr(9), 0.5));
}

// The fault signal only reports the trip. The latch is held elsewhere in the controller, so
// overwriting the signal lasts until the next step writes the code again.
TEST_P(HostPorts, ClearingFaultByNameKeepsTheLatch)
{
    api.init();
    api.set("i_a", 40.0);
    api.step(dt, dt);
    ASSERT_TRUE(same_bits(api.get("fault"), 1.0));
    // With the current back to normal, the code seen after the second step can come only from the
    // latch, not from a new trip.
    api.set("i_a", 0.0);
    EXPECT_EQ(api.set("fault", 0.0), 1);
    EXPECT_TRUE(same_bits(api.get("fault"), 0.0));
    api.step(2 * dt, dt);
    EXPECT_TRUE(same_bits(api.get("fault"), 1.0));
    EXPECT_TRUE(same_bits(api.get("duty_b"), 0.5));
}

TEST_P(HostPorts, ResetDefaultsRestoresEverySignal)
{
    write_distinct_values();
    api.reset_defaults();
    EXPECT_TRUE(same_snapshot(read_all(lib), defaults()));
}

// Each part builds up one kind of state, restores the defaults, and steps again to see that the
// state went on. The restore also puts the inputs back, so they must be written again before that
// next step.
TEST_P(HostPorts, ResetDefaultsLeavesTheControllerState)
{
    // Latched trip: fault reads the default until the next step writes the
    // latched code again, with every input back to normal.
    api.init();
    api.set("v_dc", 100.0);
    api.step(dt, dt);
    ASSERT_TRUE(same_bits(api.get("fault"), 3.0));
    api.reset_defaults();
    EXPECT_TRUE(same_bits(api.get("fault"), 0.0));
    api.step(dt, dt);
    EXPECT_TRUE(same_bits(api.get("fault"), 3.0));

    // Integrators: the second velocity step goes on from the first.
    api.init();
    api.set("ctrl_mode", 1.0);
    api.set("vel_ref_in", 10.0);
    api.step(dt, dt);
    api.reset_defaults();
    // Without these two writes the second step would run in the default mode 0 and say nothing
    // about the velocity integrators.
    api.set("ctrl_mode", 1.0);
    api.set("vel_ref_in", 10.0);
    api.step(2 * dt, dt);
    EXPECT_TRUE(six_digits(api.get("i_q_ref"), velocity_second_step.i_q_ref));
    EXPECT_TRUE(six_digits(api.get("v_q_cmd"), velocity_second_step.v_q_cmd));

    // Trajectory, and the first-step flag: the profile seeded at 1.2 goes on
    // (0.04024) rather than seeding again (0.02008).
    api.reset_defaults();
    // Here the state has to go: kestu_init clears what the velocity part left behind, so the
    // profile seeds at the new theta_m of 1.2.
    api.init();
    api.set("theta_m", 1.2);
    api.set("pos_ref", 3.0);
    api.step(dt, dt);
    ASSERT_TRUE(six_digits(api.get("vel_ref"), 0.02008));
    api.reset_defaults();
    api.set("theta_m", 1.2);
    api.set("pos_ref", 3.0);
    api.step(2 * dt, dt);
    EXPECT_TRUE(six_digits(api.get("vel_ref"), 0.04024));

    // Observer: samples 0.1 (priming), 0.2, then 0.3 after the restore give
    // the estimates 0, 61.0339, 84.8164 at 150 Hz and 1 ms.
    api.reset_defaults();
    api.init();
    // Writes all its inputs on every call, so it works unchanged after the restore between the
    // second and third sample. The estimate is read back through vel_ref.
    const auto observe = [&](double theta) {
        api.set("use_observer", 1.0);
        api.set("ctrl_mode", 2.0);
        api.set("omega_max", 1000.0);
        api.set("theta_m", theta);
        api.step(0.001, 0.001);
        return api.get("vel_ref");
    };
    EXPECT_TRUE(same_bits(observe(0.1), 0.0));
    EXPECT_TRUE(six_digits(observe(0.2), 61.0339));
    api.reset_defaults();
    // The numbers follow a first-order low-pass on a raw speed of 0.1 / 0.001 = 100. With a = 1 -
    // exp(-2 * pi * 150 * 0.001) = 0.610339, the second sample gives 61.0339 and the third 61.0339
    // + a * (100 - 61.0339) = 84.8164. An observer primed again would give 0.
    EXPECT_TRUE(six_digits(observe(0.3), 84.8164));
}

TEST_P(HostPorts, TaskRunsOnlyInOstrel)
{
    // Looked up as a plain symbol first, because one deliverable is expected not to export it.
    // That run ends at the return below, before the function is resolved for calling.
    void *const symbol = lib.symbol("kestu_task_runs");
    if (!GetParam().exports_task_runs) {
        EXPECT_EQ(symbol, nullptr);
        return;
    }
    ASSERT_NE(symbol, nullptr);
    // -1 before any other call and after a trip and both resets, and it
    // touches no signal.
    const auto task_runs = OSTREL_FN(lib, kestu_task_runs);
    const snapshot before = read_all(lib);
    EXPECT_EQ(task_runs(), -1);
    EXPECT_TRUE(same_snapshot(read_all(lib), before));
    api.init();
    api.set("i_a", 40.0);
    api.step(dt, dt);
    api.reset_defaults();
    EXPECT_EQ(task_runs(), -1);
}

// ---- Several libraries in one process -------------------------------------

struct library_pair {
    // Becomes part of the test name, so it has to be unique and made of characters GoogleTest
    // accepts there.
    const char *label;
    deliverable first;
    deliverable second;
};

class HostSideBySide : public testing::TestWithParam<library_pair> {};

void PrintTo(const library_pair &pair, std::ostream *os)
{
    *os << pair.label;
}

std::string pair_name(const testing::TestParamInfo<library_pair> &pair)
{
    return pair.param.label;
}

INSTANTIATE_TEST_SUITE_P(Host, HostSideBySide,
                         testing::Values(library_pair{"OstrelAndOstrelB", ostrel_so, ostrel_b_so},
                                         library_pair{"OstrelBAndOstrel", ostrel_b_so, ostrel_so},
                                         library_pair{"TwoOstrel", ostrel_so, ostrel_so},
                                         library_pair{"TwoOstrelB", ostrel_b_so, ostrel_b_so}),
                         pair_name);

TEST_P(HostSideBySide, EachLibraryKeepsItsOwnSignalsAndState)
{
    ostrel_test::loaded_library one(GetParam().first.path);
    ostrel_test::loaded_library other(GetParam().second.path);
    native_api one_api(one);
    native_api other_api(other);
    // Everything below depends on this. Opening one path twice with plain dlopen gives the same
    // handle and the same variables, so the pairs made of one deliverable need two separate loads.
    EXPECT_NE(&one.signal("v_dc"), &other.signal("v_dc"));

    // Charge the first library's integrators and latch a fault in it.
    one_api.init();
    one.signal("ctrl_mode") = 1.0;
    one_api.set("vel_ref_in", 10.0);
    one_api.step(dt, dt);
    one_api.step(2 * dt, dt);
    ASSERT_TRUE(six_digits(one.signal("i_q_ref"), velocity_second_step.i_q_ref));
    one_api.set("v_dc", 5.0);
    one_api.step(3 * dt, dt);
    ASSERT_TRUE(same_bits(one.signal("fault"), 3.0));

    // The other library has not been initialized or stepped yet, so any difference from the
    // defaults would have come from the first one.
    EXPECT_TRUE(same_snapshot(read_all(other), defaults()));
    EXPECT_TRUE(same_bits(other_api.get("v_dc"), 48.0));

    // The other one starts from its own zero state: no latch, no integrator.
    other.signal("ctrl_mode") = 1.0;
    other_api.set("vel_ref_in", 10.0);
    other_api.step(dt, dt);
    EXPECT_TRUE(same_bits(other.signal("fault"), 0.0));
    EXPECT_TRUE(six_digits(other.signal("i_q_ref"), velocity_first_step.i_q_ref));
    EXPECT_TRUE(six_digits(other.signal("v_q_cmd"), velocity_first_step.v_q_cmd));

    // ... and stepping it left the first alone.
    EXPECT_TRUE(same_bits(one.signal("fault"), 3.0));
    EXPECT_TRUE(same_bits(one.signal("v_dc"), 5.0));
    // The trip step had set this to 0. A step of the other library that reached into this one
    // would have left the first-step velocity result here.
    EXPECT_TRUE(same_bits(one.signal("i_q_ref"), 0.0));

    // The FMI interface of each library sees its own signals.
    const auto one_get = OSTREL_FN(one, fmi2GetReal);
    const auto other_get = OSTREL_FN(other, fmi2GetReal);
    // The same reference is used on both libraries, and the differing answers, 5 and 48, show that
    // each function reads its own storage.
    const fmi2ValueReference vr_v_dc = 8;
    double one_value = 0.0;
    double other_value = 0.0;
    ASSERT_EQ(one_get(nullptr, &vr_v_dc, 1, &one_value), fmi2OK);
    ASSERT_EQ(other_get(nullptr, &vr_v_dc, 1, &other_value), fmi2OK);
    EXPECT_TRUE(same_bits(one_value, 5.0));
    EXPECT_TRUE(same_bits(other_value, 48.0));
}

} // namespace
