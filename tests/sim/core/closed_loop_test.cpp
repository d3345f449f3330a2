// Closed-loop runs in-process through the simulation core: the controller FMU
// drives the plant, and each scenario's physics is checked against figures
// worked out by hand from the motor constants and the controller's limits.
// The scenarios' times come from their files, the motor constants from the
// plant's defaults (which are the controller's).
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#define OSTREL_SIM_CORE_TESTS
#include "base/output_file.h"
#include "outputs/csv_writer.h"
#include "outputs/mat_writer.h"
#include "outputs/summary.h"
#include "sim_run_support.h"

namespace {

using namespace ostrel_sim;
using sim_test::builtin;
using sim_test::run_case;
using sim_test::table;
using sim_test::without_timing;

const plant_params motor{};
const double kt_nm_per_a = 1.5 * motor.pole_pairs * motor.flux_wb; // 0.08925

double largest_phase_current(const table &t, std::size_t r)
{
    return std::max({std::fabs(t.at(r, "plant_i_a_a")), std::fabs(t.at(r, "plant_i_b_a")),
                     std::fabs(t.at(r, "plant_i_c_a"))});
}

// The time of the scenario's n-th step of the given kind.
double step_time(const scenario &s, step_target target, std::size_t n = 0)
{
    for (const step &st : s.steps) {
        if (st.target == target && n-- == 0) {
            return st.t_s;
        }
    }
    ADD_FAILURE() << s.name << " has no such step";
    return 0.0;
}

sim_case builtin_case(const std::string &name)
{
    return case_of(builtin(name), 1e-4);
}

TEST(SimPosition, DefaultMoveEndsOnTargetWithoutTripInsideTheCurrentLimit)
{
    const sim_case c = builtin_case("position");
    const table t = run_case(c).t;
    ASSERT_EQ(t.rows.size(), static_cast<std::size_t>(period_count(c) + 1));
    const std::size_t last = t.rows.size() - 1;
    const double target = c.steps.front().value;
    EXPECT_NEAR(t.at(last, "plant_theta_m_rad"), target, 1e-3);
    EXPECT_NEAR(t.at(last, "theta_m"), target, 1e-3); // the controller sees the same angle
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
        ASSERT_EQ(t.at(r, "fault"), 0.0) << "t = " << t.at(r, "t_s");
        ASSERT_LE(largest_phase_current(t, r), t.at(r, "i_max_a"));
    }
    // Half way through the trajectory (a triangular profile at traj_amax
    // takes 2 sqrt(target / amax)) the rotor is between start and target.
    const double half = std::sqrt(target / t.at(0, "traj_amax"));
    const double mid = t.at(t.row_at(half), "plant_theta_m_rad");
    EXPECT_GT(mid, 0.2 * target);
    EXPECT_LT(mid, 0.8 * target);
}

TEST(SimPosition, StepWithoutTrajectoryHoldsTheCurrentAtALoweredLimit)
{
    // Without the trajectory the speed loop asks for kp_vel * 30 rad/s =
    // 2.4 A at once; with i_max_a 1 A the reference is held at 1 A.
    sim_case c = builtin_case("position");
    override_signal(c, "use_traj", 0.0);
    override_signal(c, "i_max_a", 1.0);
    const table t = run_case(c).t;
    ASSERT_FALSE(t.rows.empty());
    double largest_ref = 0.0;
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
        largest_ref = std::max(largest_ref, std::fabs(t.at(r, "i_q_ref")));
        ASSERT_LE(std::fabs(t.at(r, "plant_i_q_a")), 1.02) << "t = " << t.at(r, "t_s");
        ASSERT_LE(largest_phase_current(t, r), 1.02) << "t = " << t.at(r, "t_s");
        ASSERT_EQ(t.at(r, "fault"), 0.0);
    }
    EXPECT_EQ(largest_ref, 1.0); // the limit was reached, and held exactly
    EXPECT_NEAR(t.at(t.rows.size() - 1, "plant_theta_m_rad"), 1.0, 1e-3);
}

TEST(SimVelocity, ReachesTheSetpointAndRejectsTheLoadStep)
{
    const scenario s = builtin("velocity");
    const double t_load = step_time(s, step_target::load_torque);
    const double tau_load = s.steps.back().value;
    const table t = run_case(case_of(s, 1e-4)).t;
    ASSERT_FALSE(t.rows.empty());
    EXPECT_NEAR(t.at(t.row_at(t_load - 1e-4), "plant_omega_m_rad_s"), 20.0, 0.4); // within 2 %
    // The load opposes positive speed: the speed dips, it does not rise.
    double lowest = 1e9;
    double highest = -1e9;
    for (std::size_t r = t.row_at(t_load); r < t.rows.size(); ++r) {
        lowest = std::min(lowest, t.at(r, "plant_omega_m_rad_s"));
        highest = std::max(highest, t.at(r, "plant_omega_m_rad_s"));
    }
    EXPECT_LT(lowest, 19.0);
    EXPECT_LT(highest, 20.4);
    // Back within 2 % by the end, with the q current carrying the load
    // (plus the small viscous part).
    const std::size_t last = t.rows.size() - 1;
    EXPECT_NEAR(t.at(last, "plant_omega_m_rad_s"), 20.0, 0.4);
    EXPECT_NEAR(t.at(last, "plant_i_q_a"), tau_load / kt_nm_per_a, 0.05);
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
        ASSERT_EQ(t.at(r, "fault"), 0.0);
    }
}

TEST(SimTorque, LockedRotorGivesTheCommandedTorqueLimitsALargeOneAndTheFreedRotorSpeedsUp)
{
    const scenario s = builtin("torque");
    const table t = run_case(case_of(s, 1e-4)).t;
    ASSERT_FALSE(t.rows.empty());
    const double i_max_a = t.at(0, "i_max_a");
    const double release = step_time(s, step_target::release_rotor);
    // Late in each phase of constant command on the locked rotor: the torque
    // asked, or what i_max_a allows.
    for (std::size_t n = 0; n + 1 < s.steps.size(); ++n) {
        const step &st = s.steps[n];
        if (st.target != step_target::signal || st.t_s >= release) {
            continue;
        }
        SCOPED_TRACE(st.t_s);
        const double i_q_ref = std::clamp(st.value / kt_nm_per_a, -i_max_a, i_max_a);
        const std::size_t r = t.row_at(s.steps[n + 1].t_s - 5e-4);
        const double i_d = t.at(r, "plant_i_d_a");
        const double i_q = t.at(r, "plant_i_q_a");
        EXPECT_NEAR(t.at(r, "i_q_ref"), i_q_ref, 1e-12);
        EXPECT_NEAR(i_q, i_q_ref, 0.005 * std::fabs(i_q_ref) + 1e-3);
        EXPECT_NEAR(i_d, 0.0, 1e-3);
        // (The torque equation of the plant itself is plant_test's.)
        EXPECT_NEAR(t.at(r, "plant_tau_e_nm"), kt_nm_per_a * i_q_ref,
                    0.005 * std::fabs(kt_nm_per_a * i_q_ref) + 1e-4);
    }
    const std::size_t k_release = t.row_at(release);
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
        if (r < k_release) {
            ASSERT_EQ(t.at(r, "plant_omega_m_rad_s"), 0.0); // the rotor is held
        }
        ASSERT_EQ(t.at(r, "fault"), 0.0);
        ASSERT_LE(std::fabs(t.at(r, "i_q_ref")), i_max_a);
    }
    // Let go under the last torque, the rotor speeds up at tau / J (viscous
    // friction takes under 1 %).
    const double tau_free = s.steps.back().value;
    const std::size_t last = t.rows.size() - 1;
    EXPECT_NEAR(t.at(last, "plant_omega_m_rad_s"), tau_free / motor.J_kgm2 * (s.t_end_s - release),
                0.1);
    EXPECT_NEAR(t.at(last, "plant_tau_e_nm"), tau_free, 2e-5);
}

TEST(SimFault, SupplyDipLatchesTheDcLinkCodeAndNeutralDutiesBrakeTheMotor)
{
    const scenario s = builtin("fault");
    const double dip = step_time(s, step_target::source_voltage);
    const sim_test::recorded run = run_case(case_of(s, 1e-4));
    const table &t = run.t;
    ASSERT_FALSE(t.rows.empty());
    std::size_t trip = t.rows.size();
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
        if (t.at(r, "fault") != 0.0) {
            trip = r;
            break;
        }
    }
    ASSERT_LT(trip, t.rows.size()) << "no trip";
    EXPECT_EQ(run.r.k_fault, static_cast<long long>(trip));
    // The controller sees the dip at the next sample.
    EXPECT_GE(t.at(trip, "t_s"), dip - 1e-9);
    EXPECT_LE(t.at(trip, "t_s"), dip + 2e-4);
    EXPECT_LT(t.at(trip, "v_dc"), t.at(trip, "vdc_min"));
    const double omega_at_trip = t.at(trip, "plant_omega_m_rad_s");
    EXPECT_NEAR(omega_at_trip, 20.0, 0.5);
    for (std::size_t r = trip; r < t.rows.size(); ++r) {
        SCOPED_TRACE(t.at(r, "t_s"));
        ASSERT_EQ(t.at(r, "fault"), 3.0); // latched, also after the supply is back
        ASSERT_EQ(t.at(r, "duty_a"), 0.5);
        ASSERT_EQ(t.at(r, "duty_b"), 0.5);
        ASSERT_EQ(t.at(r, "duty_c"), 0.5);
    }
    EXPECT_TRUE(run.r.neutral_after_fault);
    const std::size_t last = t.rows.size() - 1;
    EXPECT_EQ(t.at(last, "plant_v_dc_v"), s.steps.back().value); // the supply came back
    // Shorted windings brake the rotor: far slower than coasting on the
    // viscous friction alone (time constant J/B = 2 s).
    EXPECT_LT(std::fabs(t.at(last, "plant_omega_m_rad_s")), 0.05 * omega_at_trip);
}

TEST(SimObserver, EstimatedSpeedTracksThePlantsSpeed)
{
    const sim_test::recorded run = run_case(builtin_case("observer"));
    const table &t = run.t;
    ASSERT_FALSE(t.rows.empty());
    double sum = 0.0;
    double fastest = 0.0;
    std::size_t n = 0;
    for (std::size_t r = t.row_at(0.01); r < t.rows.size(); ++r) {
        // In torque mode vel_ref is the speed in use: here the estimate.
        const double e = t.at(r, "vel_ref") - t.at(r, "plant_omega_m_rad_s");
        sum += e * e;
        ++n;
        fastest = std::max(fastest, t.at(r, "plant_omega_m_rad_s"));
        ASSERT_EQ(t.at(r, "fault"), 0.0);
    }
    // 0.004 N.m for 0.1 s on 2e-5 kg m^2 is about 20 rad/s.
    EXPECT_GT(fastest, 15.0);
    const double rms = std::sqrt(sum / static_cast<double>(n));
    EXPECT_LT(rms, 0.5);
    ASSERT_TRUE(run.r.observer_compared);
    EXPECT_DOUBLE_EQ(run.r.observer_rms_rad_s, rms);
    EXPECT_EQ(run.r.observer_fastest_rad_s, fastest);
}

// A run after others on the same core (fmi2Reset, start values and settings
// written again) gives the bytes of the same run in a fresh process: run.csv
// and the summary of ostrel-sim.
TEST(SimCore, RunOnAUsedCoreGivesTheBytesOfAFreshProcess)
{
    const std::string dir = std::string(OSTREL_SIM_TEST_DIR) + "/used-core";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    ASSERT_EQ(
        sim_test::run_sim({"--scenario", "velocity", "--t-end", "0.25", "--out", dir + "/fresh"}),
        0);

    // Before it: a trip that latches, other settings of every kind.
    sim_case other = builtin_case("fault");
    override_signal(other, "kp_vel", 0.2);
    override_signal(other, "use_observer", 1.0);
    override_plant(other, "i_noise_a", 0.05);
    EXPECT_GE(run_case(other).r.k_fault, 0);
    (void)run_case(builtin_case("torque"));

    sim_case c = builtin_case("velocity");
    c.t_end_s = 0.25;
    closed_loop &loop = sim_test::shared_loop();
    run_result r;
    {
        std::FILE *f = std::fopen((dir + "/run.csv").c_str(), "w");
        ASSERT_NE(f, nullptr);
        csv_writer w(f, loop.real_names(), loop.real_references());
        period_hook *hooks[] = {&w};
        r = loop.run(c, hooks);
        ASSERT_EQ(std::fclose(f), 0);
    }
    const std::string fresh = sim_test::slurp(dir + "/fresh/run.csv");
    EXPECT_GT(fresh.size(), 1000u);
    EXPECT_TRUE(fresh == sim_test::slurp(dir + "/run.csv")) << "run.csv differs";
    summary_context ctx;
    ctx.md = &loop.description();
    EXPECT_EQ(without_timing(summary_text(c, r, ctx)),
              without_timing(sim_test::slurp(dir + "/fresh/summary.txt")));
}

// A non-finite plant state or duty ends the run at that period as diverged,
// naming what went non-finite first.
TEST(SimCore, NonFiniteLoopEndsTheRunAsDiverged)
{
    struct diverging {
        const char *what;
        double dt_s;
        const char *signal; // set to NaN, or null
        long long k;        // expected period of the divergence
        const char *quantity;
    };
    const diverging cases[] = {
        {"step too long for the gains", 0.1, nullptr, 1, "plant_i_d_a"},
        {"a NaN current gain", 1e-4, "kp_cur", 0, "duty_a"},
    };
    for (const diverging &d : cases) {
        SCOPED_TRACE(d.what);
        sim_case c = builtin_case("velocity");
        c.dt_s = d.dt_s;
        c.t_end_s = 0.5;
        if (d.signal != nullptr) {
            override_signal(c, d.signal, std::nan(""));
        }
        const sim_test::recorded run = run_case(c);
        EXPECT_EQ(run.r.status, run_status::diverged);
        EXPECT_EQ(run.r.k_diverged, d.k);
        EXPECT_EQ(run.r.diverged_quantity, d.quantity);
        // A non-finite state stops the run before its period; a non-finite
        // duty after its period's row, which shows it.
        const bool duty = std::string(d.quantity).rfind("duty", 0) == 0;
        ASSERT_EQ(static_cast<long long>(run.t.rows.size()), d.k + (duty ? 1 : 0));
        if (duty) {
            EXPECT_TRUE(std::isnan(run.t.at(run.t.rows.size() - 1, d.quantity)));
        }
    }
}

// run.csv with every 7th period keeps the rows of the full one, and the last.
TEST(SimCore, CsvOfEveryNthPeriodKeepsThoseRowsAndTheLast)
{
    const std::string dir = std::string(OSTREL_SIM_TEST_DIR) + "/csv-every";
    std::filesystem::create_directories(dir);
    sim_case c = builtin_case("torque");
    c.t_end_s = 0.01; // 100 periods
    closed_loop &loop = sim_test::shared_loop();
    for (const long long every : {1LL, 7LL}) {
        std::FILE *f = std::fopen((dir + "/" + std::to_string(every) + ".csv").c_str(), "w");
        ASSERT_NE(f, nullptr);
        csv_writer w(f, loop.real_names(), loop.real_references(), every);
        period_hook *hooks[] = {&w};
        loop.run(c, hooks);
        ASSERT_EQ(std::fclose(f), 0);
    }
    const table all = sim_test::read_csv(dir + "/1.csv");
    const table some = sim_test::read_csv(dir + "/7.csv");
    ASSERT_EQ(all.rows.size(), 101u);
    ASSERT_EQ(some.rows.size(), 16u); // 0, 7, ..., 98 and 100
    for (std::size_t r = 0; r < some.rows.size(); ++r) {
        const std::size_t k = r + 1 < some.rows.size() ? 7 * r : 100;
        EXPECT_EQ(some.text[r], all.text[k]) << "row " << r;
    }
}

TEST(SimCore, RefusesACaseWithoutAPeriod)
{
    for (const auto &[dt, t_end] : {std::pair{0.0, 0.5}, std::pair{-1e-4, 0.5},
                                    std::pair{std::nan(""), 0.5}, std::pair{1e-4, 5e-5}}) {
        sim_case c = builtin_case("velocity");
        c.dt_s = dt;
        c.t_end_s = t_end;
        EXPECT_THROW(sim_test::shared_loop().run(c), std::invalid_argument) << dt << " " << t_end;
    }
    // The core is still good for a run.
    EXPECT_EQ(run_case(builtin_case("torque")).r.status, run_status::completed);
}

// An observer writes a controller input before each step (a setpoint
// profile) and stops the run at a period boundary through the stop flag.
TEST(SimCore, ObserverWritesInputsBeforeTheStepAndTheStopFlagEndsTheRun)
{
    struct ramp : period_hook {
        volatile std::sig_atomic_t stop = 0;
        std::uint32_t vr = 0;
        void start(const sim_case &, controller_io &io) override
        {
            vr = io.reference("vel_ref_in");
        }
        void before_step(long long k, double t_s, controller_io &io) override
        {
            io.set(vr, 100.0 * t_s);
            if (k == 300) {
                stop = 1;
            }
        }
    } profile;
    sim_case c = builtin_case("velocity");
    closed_loop &loop = sim_test::shared_loop();
    loop.set_stop_flag(&profile.stop);
    table t;
    sim_test::recorder rec(loop, t);
    period_hook *hooks[] = {&profile, &rec};
    const run_result r = loop.run(c, hooks);
    loop.set_stop_flag(nullptr);
    EXPECT_EQ(r.status, run_status::interrupted);
    EXPECT_EQ(r.last_period, 300);
    ASSERT_EQ(t.rows.size(), 301u);
    for (std::size_t k = 0; k < t.rows.size(); ++k) {
        ASSERT_EQ(t.at(k, "vel_ref_in"), 100.0 * t.at(k, "t_s"));
    }
    EXPECT_GT(t.at(300, "plant_omega_m_rad_s"), 0.5);
}

// Stepping by hand (the benchmark's way) runs the periods run() runs: the
// case's timed steps act at their periods, and after each advance() the
// plant is where run() had it one period later, bit for bit.
TEST(SimCore, AdvanceRunsThePeriodsOfARun)
{
    // velocity: the speed step at 0, the load step at 0.2 s.
    sim_case c = builtin_case("velocity");
    c.t_end_s = 0.25;
    const table t = run_case(c).t;
    ASSERT_EQ(t.rows.size(), 2501u);
    closed_loop &loop = sim_test::shared_loop();
    c.record = false;
    loop.begin(c);
    for (std::size_t k = 0; k + 1 < t.rows.size(); ++k) {
        loop.advance();
        const plant_state &x = loop.plant_model().state();
        ASSERT_EQ(x.omega_m_rad_s, t.at(k + 1, "plant_omega_m_rad_s")) << "period " << k;
        ASSERT_EQ(x.i_q_a, t.at(k + 1, "plant_i_q_a")) << "period " << k;
        ASSERT_EQ(loop.outputs()[out_vel_ref], t.at(k, "vel_ref")) << "period " << k;
    }
    loop.end();
    EXPECT_EQ(t.at(t.row_at(0.2), "plant_tau_load_nm"), c.steps.back().value);
}

// Something due at a time between two periods acts at the first period at
// or after it; a time on the grid acts at its own period, even when t / dt
// rounds a little above or below the whole number.
TEST(SimCore, AStepOffTheGridActsAtTheNextPeriod)
{
    const struct {
        double t_s, dt_s;
        long long period;
    } cases[] = {
        {0.00015, 1e-4, 2}, {0.00011, 1e-4, 2}, {0.00019, 1e-4, 2}, {0.0002, 1e-4, 2},
        {0.3, 1e-4, 3000},  {0.7, 1e-4, 7000},  {0.01, 3e-4, 34},   {0.0, 1e-4, 0},
    };
    for (const auto &e : cases) {
        EXPECT_EQ(period_of(e.t_s, e.dt_s), e.period) << e.t_s << " / " << e.dt_s;
    }
    // In a run: a setpoint stepped at 0.25 ms is first seen at period 3.
    sim_case c = builtin_case("velocity");
    c.t_end_s = 0.001;
    c.steps = {{0.00025, step_target::signal, "vel_ref_in", 7.0}};
    c.controller.push_back({"vel_ref_in", 0.0});
    const table t = run_case(c).t;
    ASSERT_EQ(t.rows.size(), 11u);
    for (std::size_t k = 0; k < t.rows.size(); ++k) {
        EXPECT_EQ(t.at(k, "vel_ref_in"), k < 3 ? 0.0 : 7.0) << "period " << k;
    }
}

// run.csv is the same text on one thread and on four (blocks encoded out of
// order, written in order), and each of its numbers is the shortest text of
// the value the run had: a number written once and reused (a held value, a
// sensor input equal to its plant quantity) is the number of its own cell.
TEST(SimCore, CsvIsTheSameOnAnyNumberOfThreadsAndEachNumberIsItsCells)
{
    const std::string dir = std::string(OSTREL_SIM_TEST_DIR) + "/csv-threads";
    std::filesystem::create_directories(dir);
    sim_case c = builtin_case("fault");
    c.t_end_s = 0.25; // 2501 rows: five blocks, a trip, held duties
    closed_loop &loop = sim_test::shared_loop();
    for (const unsigned threads : {1u, 4u}) {
        std::FILE *f = std::fopen((dir + "/" + std::to_string(threads) + ".csv").c_str(), "w");
        ASSERT_NE(f, nullptr);
        csv_writer w(f, loop.real_names(), loop.real_references(), 1, threads);
        period_hook *hooks[] = {&w};
        loop.run(c, hooks);
        ASSERT_EQ(std::fclose(f), 0);
    }
    const std::string one = sim_test::slurp(dir + "/1.csv");
    EXPECT_GT(one.size(), 1000000u);
    EXPECT_TRUE(one == sim_test::slurp(dir + "/4.csv")) << "run.csv differs on four threads";

    const table t = sim_test::read_csv(dir + "/4.csv");
    const table recorded = run_case(c).t;
    ASSERT_EQ(t.rows.size(), recorded.rows.size());
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
        for (std::size_t col = 0; col < t.rows[r].size(); ++col) {
            char text[32];
            const double x = recorded.rows[r][col];
            const auto end = std::to_chars(text, text + sizeof text, x).ptr;
            ASSERT_EQ(t.text[r][col], std::string(text, end)) << "row " << r << " column " << col;
        }
    }
}

// A trace that cannot be written ends the run with the reason, however many
// threads write it: a disk that is full is no result.
TEST(SimCore, ATraceOnAFullDiskEndsTheRunWithTheReason)
{
    sim_case c = builtin_case("velocity");
    c.t_end_s = 0.1; // 1001 rows, two blocks
    closed_loop &loop = sim_test::shared_loop();
    for (const unsigned threads : {1u, 3u}) {
        std::FILE *f = std::fopen("/dev/full", "w");
        ASSERT_NE(f, nullptr);
        csv_writer w(f, loop.real_names(), loop.real_references(), 1, threads);
        period_hook *hooks[] = {&w};
        try {
            loop.run(c, hooks);
            ADD_FAILURE() << "the run ended as if its trace were written";
        } catch (const std::system_error &e) {
            EXPECT_EQ(e.code().value(), ENOSPC) << e.what();
        }
        std::fclose(f);
    }
    // The core is still good for a run.
    EXPECT_EQ(run_case(c).r.status, run_status::completed);
}

// The same for run.mat, whose columns go to the file on the writer's
// thread: a file size limit stands for the full disk, the run ends with the
// file's name and the core is still good.
TEST(SimCore, AMatTraceOnAFullDiskEndsTheRunWithTheReason)
{
    sim_case c = builtin_case("velocity");
    c.t_end_s = 1.0; // 10001 rows, some 4.7 MB
    closed_loop &loop = sim_test::shared_loop();
    const std::string dir = std::string(OSTREL_SIM_TEST_DIR) + "/mat-full";
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/run.mat";
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved;
    ::getrlimit(RLIMIT_FSIZE, &saved);
    {
        mat_writer w(path, loop);
        period_hook *hooks[] = {&w};
        const rlimit small = {rlim_t{1} << 20, saved.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &small);
        try {
            loop.run(c, hooks);
            ADD_FAILURE() << "the run ended as if its trace were written";
        } catch (const output_error &e) {
            EXPECT_NE(std::string(e.what()).find("error writing " + path), std::string::npos)
                << e.what();
        }
        ::setrlimit(RLIMIT_FSIZE, &saved);
    }
    EXPECT_EQ(run_case(c).r.status, run_status::completed);
}

// A hook's before_advance changes the inputs of that one advance, and may
// drive the plant: a duty offset in period 100 moves the plant from period
// 101 on, the next period takes the controller's duties again, and a hook
// that leaves them as they are changes no number of the run.
TEST(SimCore, BeforeAdvanceChangesOnlyThatAdvance)
{
    struct nudge : period_hook {
        long long at = -1;
        std::vector<double> duty_a; // as the plant took them
        void before_advance(long long k, plant_inputs &u, plant &) override
        {
            if (k == at) {
                u.duty_a += 0.01;
            }
            duty_a.push_back(u.duty_a);
        }
    };
    struct watch : period_hook {
        std::vector<double> omega, duty_a;
        void after_step(const period_sample &p, controller_io &) override
        {
            omega.push_back(p.x.omega_m_rad_s);
            duty_a.push_back(p.outputs[out_duty_a]);
        }
    };
    sim_case c = builtin_case("velocity");
    c.t_end_s = 0.03;
    closed_loop &loop = sim_test::shared_loop();
    watch plain;
    period_hook *plain_hooks[] = {&plain};
    loop.run(c, plain_hooks);
    nudge idle;
    watch idle_watch;
    period_hook *idle_hooks[] = {&idle, &idle_watch};
    loop.run(c, idle_hooks);
    EXPECT_EQ(idle_watch.omega, plain.omega);
    nudge once;
    once.at = 100;
    watch moved;
    period_hook *hooks[] = {&once, &moved};
    loop.run(c, hooks);
    ASSERT_EQ(moved.omega.size(), plain.omega.size());
    for (std::size_t k = 0; k <= 100; ++k) {
        ASSERT_EQ(moved.omega[k], plain.omega[k]) << k;
    }
    EXPECT_NE(moved.omega[101], plain.omega[101]);
    EXPECT_EQ(once.duty_a[100], moved.duty_a[100] + 0.01);
    EXPECT_EQ(once.duty_a[101], moved.duty_a[101]);         // the controller's own again
    EXPECT_EQ(once.duty_a.size(), moved.duty_a.size() - 1); // not after the last period
}

} // namespace
