// The controller as a native caller sees it: the signal defaults at load,
// kestu_init, and kestu_step's cascade observed through the output signals.
// Every test works on its own freshly loaded copy of a deliverable.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "host_support.h"
#include "velocity_step.h"

namespace {

using namespace ostrel_host;
using namespace ostrel_golden;

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr double dt = 0.0001;

class HostController : public testing::TestWithParam<deliverable> {
  protected:
    double &sig(const char *name)
    {
        return lib.signal(name);
    }

    void apply(const std::vector<setting> &settings)
    {
        for (const setting &s : settings) {
            sig(s.name) = s.value;
        }
    }

    void restore_defaults_through_symbols()
    {
        for (const signal_row &row : signal_table) {
            sig(row.name) = row.default_value;
        }
    }

    ostrel_test::loaded_library lib{GetParam().path};
    native_api api{lib};
};

INSTANTIATE_TEST_SUITE_P(Host, HostController, testing::Values(ostrel_so, ostrel_b_so),
                         deliverable_name);

// ---- Load and reset ---------------------------------------------------------

TEST_P(HostController, EverySignalHoldsItsDefaultAtLoad)
{
    EXPECT_TRUE(same_snapshot(read_all(lib), defaults()));

    EXPECT_TRUE(same_bits(sig("v_dc"), 48.0));
    EXPECT_TRUE(same_bits(sig("pole_pairs"), 7.0));
    EXPECT_TRUE(same_bits(sig("duty_a"), 0.5));
    EXPECT_TRUE(same_bits(sig("use_traj"), 1.0));
    EXPECT_TRUE(same_bits(sig("Rs_ohm"), 0.11));
    EXPECT_TRUE(same_bits(sig("fault"), 0.0));
}

TEST_P(HostController, InitResetsNineOutputsAndNothingElse)
{
    // The rows that the library, the model description and this test read:
    // every output but the measured d/q currents.
    std::vector<std::string> reset;
    for (const signal_row &row : signal_table) {
        if (row.reset_by_init) {
            EXPECT_EQ(row.causality, role::output) << row.name;
            reset.emplace_back(row.name);
        }
    }
    EXPECT_EQ(reset, (std::vector<std::string>{"duty_a", "duty_b", "duty_c", "v_d_cmd", "v_q_cmd",
                                               "i_q_ref", "vel_ref", "tau_est", "fault"}));

    snapshot written{};
    for (std::size_t i = 0; i < signal_count; ++i) {
        written[i] = 100.25 + static_cast<double>(signal_table[i].vr);
        sig(signal_table[i].name) = written[i];
    }

    api.init();

    snapshot expected = written;
    for (std::size_t i = 0; i < signal_count; ++i) {
        if (signal_table[i].reset_by_init) {
            expected[i] = signal_table[i].default_value;
        }
    }
    const snapshot after_first = read_all(lib);
    EXPECT_TRUE(same_snapshot(after_first, expected));

    api.init();
    EXPECT_TRUE(same_snapshot(read_all(lib), after_first)) << "a second kestu_init changed signals";

    // Private state after two resets: the velocity example from zero integrators.
    restore_defaults_through_symbols();
    apply({{"ctrl_mode", 1.0}, {"vel_ref_in", 10.0}});
    api.step(dt, dt);
    EXPECT_TRUE(six_digits(sig("i_q_ref"), velocity_first_step.i_q_ref));
    EXPECT_TRUE(six_digits(sig("v_q_cmd"), velocity_first_step.v_q_cmd));
}

// ---- Worked examples ----------------------------------------------------------

struct worked_example {
    const char *label;
    std::vector<setting> inputs;
    int steps;
    std::vector<setting> exact;
    std::vector<setting> approx; // six significant digits
};

const worked_example worked_examples[] = {
    {"velocity mode",
     {{"ctrl_mode", 1.0}, {"vel_ref_in", 10.0}},
     1,
     {{"vel_ref", 10.0},
      {"v_d_cmd", 0.0},
      {"duty_a", 0.5},
      {"tau_est", 0.0},
      {"fault", 0.0},
      {"i_d_meas", 0.0},
      {"i_q_meas", 0.0}},
     {{"i_q_ref", velocity_first_step.i_q_ref},
      {"v_q_cmd", velocity_first_step.v_q_cmd},
      {"duty_b", velocity_first_step.duty_b},
      {"duty_c", velocity_first_step.duty_c}}},
    // The second step shows the stored integrators: pi_vel 0.0016 + 0.0016,
    // pi_iq 0.072144 + 900 * 0.8032 * 1e-4.
    {"velocity mode, second step",
     {{"ctrl_mode", 1.0}, {"vel_ref_in", 10.0}},
     2,
     {{"vel_ref", 10.0}, {"v_d_cmd", 0.0}, {"duty_a", 0.5}, {"fault", 0.0}},
     {{"i_q_ref", velocity_second_step.i_q_ref},
      {"v_q_cmd", velocity_second_step.v_q_cmd},
      {"duty_b", velocity_second_step.duty_b},
      {"duty_c", velocity_second_step.duty_c}}},
    {"voltage limit in torque mode",
     {{"ctrl_mode", 2.0},
      {"tau_ref", 2.0},
      {"v_dc", 24.0},
      {"omega_m", 55.0},
      {"theta_m", 0.0},
      {"i_a", 0.0},
      {"i_b", 5.0}},
     1,
     {{"vel_ref", 55.0}, {"i_d_meas", 0.0}, {"fault", 0.0}},
     {{"i_q_ref", 22.4090},
      {"i_q_meas", 5.77350},
      {"v_d_cmd", -0.249187},
      {"v_q_cmd", 13.1612},
      {"tau_est", 0.515285},
      {"duty_a", 0.484426},
      {"duty_b", 0.974915},
      {"duty_c", 0.0250851}}},
};

TEST_P(HostController, WorkedExamples)
{
    for (const worked_example &example : worked_examples) {
        SCOPED_TRACE(example.label);
        api.init();
        restore_defaults_through_symbols();
        apply(example.inputs);
        for (int i = 0; i < example.steps; ++i) {
            api.step(dt * (i + 1), dt);
        }
        for (const setting &e : example.exact) {
            EXPECT_TRUE(same_bits(sig(e.name), e.value)) << e.name;
        }
        for (const setting &e : example.approx) {
            EXPECT_TRUE(six_digits(sig(e.name), e.value)) << e.name;
        }
    }
}

TEST_P(HostController, VoltageLimitKeepsTheDirectionAtLengthVlim)
{
    api.init();
    apply({{"ctrl_mode", 2.0}, {"tau_ref", 2.0}, {"v_dc", 24.0}, {"omega_m", 55.0}, {"i_b", 5.0}});
    api.step(dt, dt);
    const double vd = sig("v_d_cmd");
    const double vq = sig("v_q_cmd");
    // Scaled from length 16.4390 down to Vlim = 0.95 * 24 / sqrt(3).
    EXPECT_TRUE(six_digits(std::sqrt(vd * vd + vq * vq), 13.1636));
}

// ---- First step -------------------------------------------------------------

struct seeding_case {
    const char *label;
    bool init;
    double theta_at_init;
    int earlier_steps; // steps run (and then reset away) before the init
};

TEST_P(HostController, FirstStepSeedsTheTrajectoryAtTheMeasuredAngle)
{
    const seeding_case cases[] = {
        {"after kestu_init", true, 0.0, 0},
        {"theta_m moved after kestu_init", true, 0.5, 0},
        {"kestu_init after earlier steps", true, 0.7, 3},
        {"at load, no kestu_init", false, 0.0, 0},
    };
    for (const seeding_case &c : cases) {
        SCOPED_TRACE(c.label);
        ostrel_test::loaded_library fresh(GetParam().path);
        native_api native(fresh);
        fresh.signal("pos_ref") = -2.0;
        for (int i = 0; i < c.earlier_steps; ++i) {
            native.step(dt, dt);
        }
        if (c.init) {
            fresh.signal("theta_m") = c.theta_at_init;
            native.init();
        }
        fresh.signal("theta_m") = 1.2;
        fresh.signal("pos_ref") = 3.0;
        native.step(dt, dt);
        // Profile (1.200002, 0.02): (1.200002 - 1.2) * 40 + 0.02. A profile
        // from 0 would give -30 after the clamp.
        EXPECT_TRUE(six_digits(fresh.signal("vel_ref"), 0.02008));
        native.step(2 * dt, dt);
        // Profile (1.200006, 0.04) carried over from the first step.
        EXPECT_TRUE(six_digits(fresh.signal("vel_ref"), 0.04024));
    }
}

TEST_P(HostController, StepsBeforeAnyInitStartFromZeroState)
{
    // Integrators and latch are zero at load: the velocity example holds.
    {
        ostrel_test::loaded_library fresh(GetParam().path);
        native_api native(fresh);
        fresh.signal("ctrl_mode") = 1.0;
        fresh.signal("vel_ref_in") = 10.0;
        native.step(dt, dt);
        EXPECT_TRUE(same_bits(fresh.signal("fault"), 0.0));
        EXPECT_TRUE(six_digits(fresh.signal("i_q_ref"), velocity_first_step.i_q_ref));
        EXPECT_TRUE(six_digits(fresh.signal("v_q_cmd"), velocity_first_step.v_q_cmd));
    }
    // The observer's priming flag is clear at load: without kestu_init its
    // first update differentiates theta 2.0 against 0; after kestu_init it
    // primes and answers 0.
    struct {
        bool init;
        double speed;
    } const observer_cases[] = {{false, 1220.68}, {true, 0.0}};
    for (const auto &c : observer_cases) {
        SCOPED_TRACE(c.init ? "after kestu_init" : "no kestu_init");
        ostrel_test::loaded_library fresh(GetParam().path);
        native_api native(fresh);
        if (c.init) {
            native.init();
        }
        fresh.signal("use_observer") = 1.0;
        fresh.signal("ctrl_mode") = 2.0;
        fresh.signal("omega_max") = 1e4;
        fresh.signal("theta_m") = 2.0;
        native.step(0.001, 0.001);
        EXPECT_TRUE(same_bits(fresh.signal("fault"), 0.0));
        if (c.speed == 0.0) {
            EXPECT_TRUE(same_bits(fresh.signal("vel_ref"), 0.0));
        } else {
            EXPECT_TRUE(six_digits(fresh.signal("vel_ref"), c.speed));
        }
    }
}

// ---- Step-length guard ------------------------------------------------------

TEST_P(HostController, NonPositiveStepChangesNothing)
{
    const double lengths[] = {0.0, -0.0, -0.001};
    for (const double length : lengths) {
        SCOPED_TRACE(describe(length));
        api.init();
        restore_defaults_through_symbols();
        // Inputs that would change every output, and trip, if the step ran.
        apply({{"theta_m", 1.2},
               {"pos_ref", 3.0},
               {"i_b", 5.0},
               {"v_dc", 5.0},
               {"duty_a", 0.7},
               {"fault", 0.0}});
        const snapshot before = read_all(lib);
        api.step(1.0, length);
        EXPECT_TRUE(same_snapshot(read_all(lib), before));

        // The seeding is still pending.
        sig("v_dc") = 48.0;
        api.step(1.0, dt);
        EXPECT_TRUE(six_digits(sig("vel_ref"), 0.02008));
    }

    // Integrators are not touched either.
    api.init();
    restore_defaults_through_symbols();
    apply({{"ctrl_mode", 1.0}, {"vel_ref_in", 10.0}});
    api.step(dt, dt);
    api.step(dt, 0.0);
    api.step(dt, -0.001);
    api.step(2 * dt, dt);
    EXPECT_TRUE(six_digits(sig("i_q_ref"), velocity_second_step.i_q_ref));
    EXPECT_TRUE(six_digits(sig("v_q_cmd"), velocity_second_step.v_q_cmd));
}

// ---- Selectors and switches -------------------------------------------------

TEST_P(HostController, ModeThresholds)
{
    // vel_ref tells the mode apart: position (0.1 - 0) * 40 = 4, velocity
    // vel_ref_in = 10, torque the measured speed 5.
    const struct {
        double mode;
        double vel_ref;
    } cases[] = {{-1.0, 4.0}, {0.4999, 4.0}, {0.5, 10.0},     {1.4999, 10.0},
                 {1.5, 5.0},  {2.0, 5.0},    {7.0, 5.0},      {nan_value, 5.0},
                 {0.0, 4.0},  {1.0, 10.0},   {-infinity, 4.0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(describe(c.mode));
        api.init();
        restore_defaults_through_symbols();
        apply({{"ctrl_mode", c.mode},
               {"use_traj", 0.0},
               {"pos_ref", 0.1},
               {"vel_ref_in", 10.0},
               {"omega_m", 5.0}});
        api.step(dt, dt);
        EXPECT_TRUE(six_digits(sig("vel_ref"), c.vel_ref));
    }
}

TEST_P(HostController, SwitchesAreOnOnlyAboveOneHalf)
{
    // use_traj, position mode, pos_ref 3 from theta_m 0: the profile gives
    // 0.02008, the bare position error 3 * 40 is clamped to 30.
    const struct {
        double value;
        bool on;
    } switch_values[] = {{1.0, true},        {0.5000001, true}, {0.5, false},
                         {nan_value, false}, {0.0, false},      {-1.0, false}};
    for (const auto &c : switch_values) {
        SCOPED_TRACE("use_traj " + describe(c.value));
        api.init();
        restore_defaults_through_symbols();
        apply({{"use_traj", c.value}, {"pos_ref", 3.0}});
        api.step(dt, dt);
        if (c.on) {
            EXPECT_TRUE(six_digits(sig("vel_ref"), 0.02008));
        } else {
            EXPECT_TRUE(same_bits(sig("vel_ref"), 30.0));
        }
    }
    // use_observer, torque mode: the primed observer answers 0, the
    // measurement is 5.
    for (const auto &c : switch_values) {
        SCOPED_TRACE("use_observer " + describe(c.value));
        api.init();
        restore_defaults_through_symbols();
        apply({{"use_observer", c.value}, {"ctrl_mode", 2.0}, {"omega_m", 5.0}});
        api.step(dt, dt);
        EXPECT_TRUE(same_bits(sig("vel_ref"), c.on ? 0.0 : 5.0));
    }
}

// ---- Clamps -------------------------------------------------------------------

TEST_P(HostController, SpeedClampAgainstTrajVmax)
{
    const struct {
        double vmax;
        double request;
        double vel_ref;
    } cases[] = {
        {30.0, 50.0, 30.0}, {30.0, -50.0, -30.0},   {30.0, 29.5, 29.5},  {30.0, 30.0, 30.0},
        {-5.0, 0.0, 5.0},   {-5.0, 100.0, 5.0},     {-5.0, -100.0, 5.0}, {nan_value, 50.0, 50.0},
        {0.0, 7.0, 0.0},    {30.0, infinity, 30.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(describe(c.vmax) + " / " + describe(c.request));
        api.init();
        restore_defaults_through_symbols();
        apply({{"ctrl_mode", 1.0}, {"traj_vmax", c.vmax}, {"vel_ref_in", c.request}});
        api.step(dt, dt);
        EXPECT_TRUE(same_bits(sig("vel_ref"), c.vel_ref));
    }
}

TEST_P(HostController, TorqueModeCurrentReference)
{
    const struct {
        const char *label;
        std::vector<setting> settings;
        double i_q_ref;
        bool exact;
    } cases[] = {
        {"inside the limit", {{"tau_ref", 1.0}}, 11.2045, false},
        {"clamped high", {{"tau_ref", 10.0}}, 25.0, true},
        {"clamped low", {{"tau_ref", -10.0}}, -25.0, true},
        {"NaN limit clamps nothing", {{"tau_ref", 10.0}, {"i_max_a", nan_value}}, 112.045, false},
        {"pole_pairs 0", {{"tau_ref", 2.0}, {"pole_pairs", 0.0}}, 0.0, true},
        {"flux_wb 0", {{"tau_ref", 2.0}, {"flux_wb", 0.0}}, 0.0, true},
        {"negative Kt", {{"tau_ref", 2.0}, {"flux_wb", -0.0085}}, 0.0, true},
        {"Kt below 1e-9", {{"tau_ref", 2.0}, {"flux_wb", 1e-12}}, 0.0, true},
        {"Kt 0, tau_ref NaN not read", {{"tau_ref", nan_value}, {"pole_pairs", 0.0}}, 0.0, true},
        {"NaN Kt", {{"tau_ref", 2.0}, {"flux_wb", nan_value}}, 0.0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        api.init();
        restore_defaults_through_symbols();
        sig("ctrl_mode") = 2.0;
        apply(c.settings);
        api.step(dt, dt);
        ASSERT_TRUE(same_bits(sig("fault"), 0.0));
        if (c.exact) {
            EXPECT_TRUE(same_bits(sig("i_q_ref"), c.i_q_ref));
        } else {
            EXPECT_TRUE(six_digits(sig("i_q_ref"), c.i_q_ref));
        }
    }
}

TEST_P(HostController, TorqueEstimateUsesTheMeasuredCurrent)
{
    const struct {
        const char *label;
        std::vector<setting> settings;
        double tau_est;
    } cases[] = {
        {"default Kt", {}, 0.515285},
        {"negative Kt still multiplies", {{"flux_wb", -0.0085}}, -0.515285},
        {"Kt exactly 0", {{"flux_wb", 0.0}}, 0.0},
        {"pole_pairs 0", {{"pole_pairs", 0.0}}, 0.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        api.init();
        restore_defaults_through_symbols();
        apply({{"ctrl_mode", 2.0}, {"tau_ref", 1.0}, {"i_b", 5.0}});
        apply(c.settings);
        api.step(dt, dt);
        if (c.tau_est == 0.0) {
            EXPECT_TRUE(same_bits(sig("tau_est"), 0.0));
        } else {
            EXPECT_TRUE(six_digits(sig("tau_est"), c.tau_est));
        }
    }
}

TEST_P(HostController, ZeroPolePairsUseAngleZeroAndNoFeedForward)
{
    api.init();
    // theta_m 1 would be 7 electrical rad; the speed would add feed-forward.
    apply({{"ctrl_mode", 2.0},
           {"pole_pairs", 0.0},
           {"theta_m", 1.0},
           {"omega_m", 50.0},
           {"i_a", 1.0},
           {"i_b", -0.5}});
    api.step(dt, dt);
    EXPECT_TRUE(same_bits(sig("i_d_meas"), 1.0));
    EXPECT_TRUE(same_bits(sig("i_q_meas"), 0.0));
    // u_d = -1 * 0.9 + 900 * -1 * 1e-4; no cross-coupling term.
    EXPECT_TRUE(six_digits(sig("v_d_cmd"), -0.99));
    EXPECT_TRUE(same_bits(sig("v_q_cmd"), 0.0));
}

// ---- Faults -------------------------------------------------------------------

TEST_P(HostController, OvercurrentTripLatchesUntilInit)
{
    api.init();
    apply({{"ctrl_mode", 1.0}, {"vel_ref_in", 10.0}, {"i_b", 5.0}});
    api.step(dt, dt);
    ASSERT_TRUE(same_bits(sig("fault"), 0.0));
    const snapshot before = read_all(lib);

    sig("i_a") = 40.0;
    api.step(2 * dt, dt);

    snapshot expected = before;
    expected[index_of("i_a")] = 40.0;
    expected[index_of("fault")] = 1.0;
    expected[index_of("duty_a")] = 0.5;
    expected[index_of("duty_b")] = 0.5;
    expected[index_of("duty_c")] = 0.5;
    expected[index_of("v_d_cmd")] = 0.0;
    expected[index_of("v_q_cmd")] = 0.0;
    expected[index_of("i_q_ref")] = 0.0;
    // vel_ref, tau_est, i_d_meas and i_q_meas keep the previous step's values.
    EXPECT_TRUE(same_snapshot(read_all(lib), expected));

    sig("i_a") = 0.0;
    expected[index_of("i_a")] = 0.0;
    for (int i = 0; i < 2; ++i) {
        api.step(3 * dt, dt);
        EXPECT_TRUE(same_snapshot(read_all(lib), expected)) << "step " << i;
    }

    api.init();
    EXPECT_TRUE(same_bits(sig("fault"), 0.0));
    sig("i_b") = 0.0;
    api.step(dt, dt);
    EXPECT_TRUE(same_bits(sig("fault"), 0.0));
    EXPECT_TRUE(six_digits(sig("i_q_ref"), velocity_first_step.i_q_ref));
    EXPECT_TRUE(six_digits(sig("v_q_cmd"), velocity_first_step.v_q_cmd));
    EXPECT_TRUE(six_digits(sig("duty_b"), velocity_first_step.duty_b));
}

TEST_P(HostController, ZeroDcLink)
{
    // Default window: undervoltage trip, neutral outputs.
    api.init();
    apply({{"ctrl_mode", 1.0}, {"vel_ref_in", 10.0}, {"omega_m", 5.0}, {"v_dc", 0.0}});
    api.step(dt, dt);
    EXPECT_TRUE(same_bits(sig("fault"), 3.0));
    EXPECT_TRUE(same_bits(sig("duty_a"), 0.5));
    EXPECT_TRUE(same_bits(sig("i_q_ref"), 0.0));

    // Window opened below zero: the step runs with Vlim 0. The speed loop
    // still asks 5 * 0.08 + 1.6 * 5 * 1e-4; the back-EMF term 0.0085 * 35 is
    // scaled to nothing.
    api.init();
    sig("vdc_min") = -1.0;
    api.step(dt, dt);
    EXPECT_TRUE(same_bits(sig("fault"), 0.0));
    EXPECT_TRUE(six_digits(sig("i_q_ref"), 0.4008));
    EXPECT_EQ(sig("v_d_cmd"), 0.0);
    EXPECT_EQ(sig("v_q_cmd"), 0.0);
    EXPECT_TRUE(same_bits(sig("duty_a"), 0.5));
    EXPECT_TRUE(same_bits(sig("duty_b"), 0.5));
    EXPECT_TRUE(same_bits(sig("duty_c"), 0.5));

    // A vector no longer than 1e-9 is left as it is: back-EMF 0.0085 * 7e-10.
    api.init();
    sig("omega_m") = 1e-10;
    api.step(dt, dt);
    EXPECT_TRUE(same_bits(sig("fault"), 0.0));
    EXPECT_TRUE(six_digits(sig("v_q_cmd"), 5.95e-12));
    EXPECT_TRUE(same_bits(sig("duty_a"), 0.5));
}

// ---- State across steps -----------------------------------------------------

TEST_P(HostController, TorqueModeHoldsTheSpeedIntegrator)
{
    api.init();
    apply({{"ctrl_mode", 1.0}, {"vel_ref_in", 10.0}});
    api.step(dt, dt);
    api.step(2 * dt, dt); // pi_vel 0.0032
    sig("ctrl_mode") = 2.0;
    for (int i = 0; i < 3; ++i) {
        api.step(3 * dt, dt);
    }
    ASSERT_TRUE(same_bits(sig("vel_ref"), 0.0)) << "torque mode did not run";
    sig("ctrl_mode") = 1.0;
    api.step(6 * dt, dt);
    // 10 * 0.08 + 0.0032 + 0.0016
    EXPECT_TRUE(six_digits(sig("i_q_ref"), 0.8048));

    // Position mode goes on from the same integrator: error 0 - 0 adds 0.
    sig("ctrl_mode") = 0.0;
    sig("use_traj") = 0.0;
    api.step(7 * dt, dt);
    EXPECT_TRUE(six_digits(sig("i_q_ref"), 0.0048));
}

TEST_P(HostController, WrittenOutputsDoNotFeedBack)
{
    const std::vector<setting> scenario = {
        {"pos_ref", 0.4}, {"theta_m", 0.1}, {"omega_m", 2.0}, {"i_a", 1.0}, {"i_b", 2.0}};

    api.init();
    apply(scenario);
    api.step(dt, dt);
    api.step(2 * dt, dt);
    const snapshot untouched = read_all(lib);

    // Any use of an earlier output value would carry a NaN or an infinity on.
    const double fills[] = {nan_value, -infinity, 1e6};
    for (const double fill : fills) {
        SCOPED_TRACE(describe(fill));
        api.init();
        apply(scenario);
        api.step(dt, dt);
        for (const signal_row &row : signal_table) {
            if (row.causality == role::output) {
                sig(row.name) = fill;
            }
        }
        EXPECT_TRUE(same_bits(sig("i_q_ref"), fill)) << "a reader sees the written value";
        api.step(2 * dt, dt);
        EXPECT_TRUE(same_snapshot(read_all(lib), untouched));
    }
}

TEST_P(HostController, StatorResistanceChangesNothing)
{
    const auto run = [&](double rs) {
        std::vector<double> trace;
        api.init();
        restore_defaults_through_symbols();
        apply({{"Rs_ohm", rs}, {"use_observer", 1.0}, {"pos_ref", 0.5}, {"i_b", 1.5}});
        for (int i = 0; i < 12; ++i) {
            sig("theta_m") = 0.01 * i;
            sig("i_a") = 0.2 * i;
            sig("ctrl_mode") = (i < 8) ? 0.0 : 2.0;
            sig("tau_ref") = 0.3;
            api.step(dt * (i + 1), dt);
            const snapshot s = read_all(lib);
            trace.insert(trace.end(), s.begin(), s.end());
        }
        return trace;
    };
    const std::vector<double> reference = run(0.11);
    const double values[] = {0.0, -1.0, 1e6, nan_value, infinity, -0.0};
    for (const double rs : values) {
        SCOPED_TRACE(describe(rs));
        const std::vector<double> trace = run(rs);
        ASSERT_EQ(trace.size(), reference.size());
        for (std::size_t i = 0; i < trace.size(); ++i) {
            if (signal_table[i % signal_count].vr == 27) {
                continue; // Rs_ohm itself
            }
            ASSERT_TRUE(same_bits(trace[i], reference[i]))
                << signal_table[i % signal_count].name << " in step " << i / signal_count;
        }
    }
}

TEST_P(HostController, NanStepPoisonsTheIntegratorsUntilInit)
{
    api.init();
    apply({{"ctrl_mode", 1.0}, {"vel_ref_in", 10.0}, {"i_b", 5.0}, {"fault", 7.0}});
    api.step(1.0, nan_value);
    // The step ran: fault written, currents measured.
    EXPECT_TRUE(same_bits(sig("fault"), 0.0));
    EXPECT_TRUE(same_bits(sig("vel_ref"), 10.0));
    EXPECT_TRUE(std::isnan(sig("i_q_ref")));
    EXPECT_TRUE(std::isnan(sig("v_d_cmd")));
    EXPECT_TRUE(std::isnan(sig("v_q_cmd")));
    EXPECT_TRUE(std::isnan(sig("duty_a")));

    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        api.step(1.0, dt);
        EXPECT_TRUE(std::isnan(sig("i_q_ref")));
        EXPECT_TRUE(std::isnan(sig("v_d_cmd")));
        EXPECT_TRUE(std::isnan(sig("v_q_cmd")));
        EXPECT_TRUE(same_bits(sig("i_d_meas"), 0.0));
        EXPECT_TRUE(six_digits(sig("i_q_meas"), 5.77350));
        EXPECT_TRUE(six_digits(sig("tau_est"), 0.515285));
    }

    // Torque mode does not use pi_vel, but the current loops stay poisoned.
    sig("ctrl_mode") = 2.0;
    sig("tau_ref") = 1.0;
    api.step(1.0, dt);
    EXPECT_TRUE(six_digits(sig("i_q_ref"), 11.2045));
    EXPECT_TRUE(std::isnan(sig("v_d_cmd")));
    EXPECT_TRUE(std::isnan(sig("v_q_cmd")));

    api.init();
    apply({{"ctrl_mode", 1.0}, {"i_b", 0.0}});
    api.step(1.0, dt);
    EXPECT_TRUE(six_digits(sig("i_q_ref"), velocity_first_step.i_q_ref));
    EXPECT_TRUE(six_digits(sig("v_q_cmd"), velocity_first_step.v_q_cmd));
}

} // namespace
