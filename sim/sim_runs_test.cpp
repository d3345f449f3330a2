// Closed-loop runs of ostrel-sim, judged from run.csv: the controller FMU
// drives the plant, and each scenario's physics is checked against figures
// worked out by hand from the motor constants and the controller's limits.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim_run_support.h"

namespace {

using sim_test::read_csv;
using sim_test::run_sim;
using sim_test::table;

// Motor constants shared by the plant's and the controller's defaults.
constexpr double pole_pairs = 7.0;
constexpr double flux_wb = 0.0085;
constexpr double Ld_h = 0.00012;
constexpr double Lq_h = 0.00014;
constexpr double kt_nm_per_a = 1.5 * pole_pairs * flux_wb; // 0.08925

std::string out_dir(const std::string &name)
{
    const std::string dir = std::string(OSTREL_SIM_TEST_DIR) + "/" + name;
    std::filesystem::remove_all(dir);
    return dir;
}

// Runs a scenario into its own folder and reads its run.csv.
table run_scenario(const std::string &name, std::vector<std::string> extra = {})
{
    const std::string dir = out_dir(name + (extra.empty() ? "" : "-variant"));
    std::vector<std::string> args = {"--scenario", name, "--out", dir};
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_EQ(run_sim(args), 0);
    return read_csv(dir + "/run.csv");
}

double largest_phase_current(const table &t, std::size_t r)
{
    return std::max({std::fabs(t.at(r, "plant_i_a_a")), std::fabs(t.at(r, "plant_i_b_a")),
                     std::fabs(t.at(r, "plant_i_c_a"))});
}

TEST(SimPosition, DefaultMoveEndsOnTargetWithoutTripInsideTheCurrentLimit)
{
    const table t = run_scenario("position");
    ASSERT_EQ(t.rows.size(), 5001u); // 0.5 s at 100 us, both ends
    const std::size_t last = t.rows.size() - 1;
    EXPECT_NEAR(t.at(last, "plant_theta_m_rad"), 1.0, 1e-3);
    EXPECT_NEAR(t.at(last, "theta_m"), 1.0, 1e-3); // the controller sees the same angle
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
        ASSERT_EQ(t.at(r, "fault"), 0.0) << "t = " << t.at(r, "t_s");
        ASSERT_LE(largest_phase_current(t, r), t.at(r, "i_max_a"));
    }
    // The move goes forward: half way through the trajectory (0.05 s of a
    // 0.1 s triangular profile) the rotor is between start and target.
    const double mid = t.at(t.row_at(0.05), "plant_theta_m_rad");
    EXPECT_GT(mid, 0.2);
    EXPECT_LT(mid, 0.8);
}

TEST(SimPosition, StepWithoutTrajectoryHoldsTheCurrentAtALoweredLimit)
{
    // Without the trajectory the speed loop asks for kp_vel * 30 rad/s =
    // 2.4 A at once; with i_max_a 1 A the reference is held at 1 A.
    const table t = run_scenario("position", {"--set", "use_traj=0", "--set", "i_max_a=1"});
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
    const table t = run_scenario("velocity");
    ASSERT_FALSE(t.rows.empty());
    const double before_load = t.at(t.row_at(0.1999), "plant_omega_m_rad_s");
    EXPECT_NEAR(before_load, 20.0, 0.4); // within 2 %
    // The load opposes positive speed: the speed dips, it does not rise.
    double lowest = 1e9;
    double highest = -1e9;
    for (std::size_t r = t.row_at(0.2); r < t.rows.size(); ++r) {
        lowest = std::min(lowest, t.at(r, "plant_omega_m_rad_s"));
        highest = std::max(highest, t.at(r, "plant_omega_m_rad_s"));
    }
    EXPECT_LT(lowest, 19.0);
    EXPECT_LT(highest, 20.4);
    // Back within 2 % by the end, with the q current carrying the load:
    // 0.05 N.m / Kt = 0.56 A (plus the small viscous part).
    const std::size_t last = t.rows.size() - 1;
    EXPECT_NEAR(t.at(last, "plant_omega_m_rad_s"), 20.0, 0.4);
    EXPECT_NEAR(t.at(last, "plant_i_q_a"), 0.05 / kt_nm_per_a, 0.05);
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
        ASSERT_EQ(t.at(r, "fault"), 0.0);
    }
}

TEST(SimTorque, LockedRotorGivesTheCommandedTorqueLimitsALargeOneAndTheFreedRotorSpeedsUp)
{
    const table t = run_scenario("torque");
    ASSERT_FALSE(t.rows.empty());
    struct expectation {
        double t_s;       // late in a phase of constant command
        double tau_nm;    // the torque the motor should give
        double i_q_ref_a; // the reference the controller should hold
    };
    const expectation cases[] = {
        {0.0195, 0.5, 0.5 / kt_nm_per_a},
        {0.0395, -0.5, -0.5 / kt_nm_per_a},
        {0.0595, kt_nm_per_a * 25.0, 25.0}, // 5 N.m asked, i_max_a 25 A given
        {0.0695, 0.0, 0.0},
    };
    for (const expectation &c : cases) {
        SCOPED_TRACE(c.t_s);
        const std::size_t r = t.row_at(c.t_s);
        const double i_d = t.at(r, "plant_i_d_a");
        const double i_q = t.at(r, "plant_i_q_a");
        EXPECT_NEAR(t.at(r, "i_q_ref"), c.i_q_ref_a, 1e-12);
        EXPECT_NEAR(i_q, c.i_q_ref_a, 0.005 * std::fabs(c.i_q_ref_a) + 1e-3);
        EXPECT_NEAR(i_d, 0.0, 1e-3);
        // The plant's torque is the motor's torque equation of its currents.
        const double tau = 1.5 * pole_pairs * (flux_wb * i_q + (Ld_h - Lq_h) * i_d * i_q);
        EXPECT_NEAR(t.at(r, "plant_tau_e_nm"), tau, 1e-9);
        EXPECT_NEAR(tau, c.tau_nm, 0.005 * std::fabs(c.tau_nm) + 1e-4);
    }
    const std::size_t release = t.row_at(0.07);
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
        if (r < release) {
            ASSERT_EQ(t.at(r, "plant_omega_m_rad_s"), 0.0); // the rotor is held
        }
        ASSERT_EQ(t.at(r, "fault"), 0.0);
        ASSERT_LE(std::fabs(t.at(r, "i_q_ref")), 25.0);
    }
    // Let go under 0.002 N.m, the rotor speeds up at tau / J = 100 rad/s^2
    // (viscous friction takes under 1 % over 40 ms): 4 rad/s at the end.
    const std::size_t last = t.rows.size() - 1;
    EXPECT_NEAR(t.at(last, "plant_omega_m_rad_s"), 0.002 / 2e-5 * 0.04, 0.1);
    EXPECT_NEAR(t.at(last, "plant_tau_e_nm"), 0.002, 2e-5);
}

TEST(SimFault, SupplyDipLatchesTheDcLinkCodeAndNeutralDutiesBrakeTheMotor)
{
    const table t = run_scenario("fault");
    ASSERT_FALSE(t.rows.empty());
    std::size_t trip = t.rows.size();
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
        if (t.at(r, "fault") != 0.0) {
            trip = r;
            break;
        }
    }
    ASSERT_LT(trip, t.rows.size()) << "no trip";
    // The dip begins at 0.15 s; the controller sees it at the next sample.
    EXPECT_GE(t.at(trip, "t_s"), 0.15 - 1e-9);
    EXPECT_LE(t.at(trip, "t_s"), 0.1502);
    EXPECT_LT(t.at(trip, "v_dc"), t.at(trip, "vdc_min"));
    const double omega_at_trip = t.at(trip, "plant_omega_m_rad_s");
    EXPECT_NEAR(omega_at_trip, 20.0, 0.5);
    for (std::size_t r = trip; r < t.rows.size(); ++r) {
        SCOPED_TRACE(t.text[r][t.col("t_s")]);
        ASSERT_EQ(t.at(r, "fault"), 3.0); // latched, also after the supply is back
        ASSERT_EQ(t.text[r][t.col("duty_a")], "0.5");
        ASSERT_EQ(t.text[r][t.col("duty_b")], "0.5");
        ASSERT_EQ(t.text[r][t.col("duty_c")], "0.5");
    }
    const std::size_t last = t.rows.size() - 1;
    EXPECT_NEAR(t.at(last, "plant_v_dc_v"), 48.0, 1e-9); // the supply came back
    // Shorted windings brake the rotor: far slower than coasting on the
    // viscous friction alone (time constant J/B = 2 s).
    EXPECT_LT(std::fabs(t.at(last, "plant_omega_m_rad_s")), 0.05 * omega_at_trip);
}

TEST(SimObserver, EstimatedSpeedTracksThePlantsSpeed)
{
    const table t = run_scenario("observer");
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
    EXPECT_LT(std::sqrt(sum / static_cast<double>(n)), 0.5);
}

TEST(SimOutput, CsvAndSummaryAreReproducedBetweenRuns)
{
    const std::string a = out_dir("repro-a");
    const std::string b = out_dir("repro-b");
    ASSERT_EQ(run_sim({"--scenario", "velocity", "--t-end", "0.25", "--out", a}), 0);
    ASSERT_EQ(run_sim({"--scenario", "velocity", "--t-end", "0.25", "--out", b}), 0);
    const std::string csv = sim_test::slurp(a + "/run.csv");
    EXPECT_GT(csv.size(), 1000u);
    EXPECT_TRUE(csv == sim_test::slurp(b + "/run.csv"));
    auto without_timing = [](const std::string &text) {
        std::string out;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            end = end == std::string::npos ? text.size() : end + 1;
            const std::string line = text.substr(start, end - start);
            if (line.rfind("timing", 0) != 0) {
                out += line;
            }
            start = end;
        }
        return out;
    };
    const std::string sa = sim_test::slurp(a + "/summary.txt");
    EXPECT_NE(sa.find("timing"), std::string::npos);
    EXPECT_NE(without_timing(sa).find("rise time"), std::string::npos);
    EXPECT_EQ(without_timing(sa), without_timing(sim_test::slurp(b + "/summary.txt")));
}

TEST(SimOutput, CsvNumbersReadBackExactly)
{
    const table t = run_scenario("torque", {"--t-end", "0.005"});
    ASSERT_FALSE(t.rows.empty());
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
        for (std::size_t c = 0; c < t.text[r].size(); ++c) {
            // The shortest text that reads back as the same double.
            char buf[40];
            const auto end = std::to_chars(buf, buf + sizeof buf, t.rows[r][c]).ptr;
            ASSERT_EQ(t.text[r][c], std::string(buf, end));
        }
    }
}

TEST(SimFmu, LoadsACopyUnderAnotherNameAndAnUnpackedFolder)
{
    const std::string dir = out_dir("copied-fmu");
    std::filesystem::create_directories(dir);
    const std::string copy = dir + "/Elsewhere.fmu";
    std::filesystem::copy_file(OSTREL_FMU, copy);
    EXPECT_EQ(run_sim({"--fmu", copy, "--t-end", "0.01", "--no-csv", "--out", dir + "/a"}), 0);
    EXPECT_EQ(
        run_sim({"--fmu", OSTREL_FMU_FOLDER, "--t-end", "0.01", "--no-csv", "--out", dir + "/b"}),
        0);
    EXPECT_TRUE(std::filesystem::exists(dir + "/a/summary.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/a/run.csv"));
}

TEST(SimFmu, UnpackedCopyIsRemovedAfterARunAndAfterAnError)
{
    const std::string dir = out_dir("temp-removal");
    const std::string tmp = dir + "/tmp";
    std::filesystem::create_directories(tmp);
    ASSERT_EQ(setenv("TMPDIR", tmp.c_str(), 1), 0);
    EXPECT_EQ(run_sim({"--t-end", "0.01", "--no-csv", "--out", dir + "/a"}), 0);
    EXPECT_EQ(run_sim({"--fmu", std::string(OSTREL_BAD_FMU_DIR) + "/renamed_variable.fmu",
                       "--no-csv", "--out", dir + "/b"}),
              3);
    EXPECT_EQ(run_sim({"--set", "no_such_signal=1", "--no-csv", "--out", dir + "/c"}), 2);
    unsetenv("TMPDIR");
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

} // namespace
