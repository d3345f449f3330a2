// The metrics of a run: the manual's table is the program's, and the
// figures a run reports are those worked out again here from its own
// trace, with the band of 2 % the manual promises.
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#define OSTREL_SIM_CORE_TESTS
#include "core/metrics.h"
#include "core/run_meter.h"
#include "outputs/summary.h"
#include "sim_run_support.h"

namespace {

using namespace ostrel_sim;
using sim_test::builtin;
using sim_test::run_case;

// The rows of the manual's table of metrics, as written.
std::vector<std::string> manual_metric_rows()
{
    std::ifstream in(std::string(OSTREL_SOURCE_DIR) + "/docs/simulator.md");
    std::vector<std::string> rows;
    std::string line;
    bool in_table = false;
    while (std::getline(in, line)) {
        if (line == "| Metric | Unit | Meaning |") {
            in_table = true;
        } else if (in_table && line.rfind("| `", 0) == 0) {
            rows.push_back(line);
        } else if (in_table && line != "|---|---|---|") {
            break;
        }
    }
    return rows;
}

TEST(Metrics, TheManualsTableIsTheProgramsTable)
{
    std::vector<std::string> expected;
    for (const run_metric &m : run_metrics()) {
        expected.push_back("| `" + std::string(m.name) + "` | " +
                           (m.unit[0] != '\0' ? m.unit : "–") + " | " + m.meaning + " |");
    }
    EXPECT_EQ(manual_metric_rows(), expected);
}

// Sample of y[from..to] from which |y - target| <= 2 % of |change| holds to
// the end of the window, counted from `from`; -1 when the last is outside.
long long settled_from(const sim_test::table &t, const std::string &column, std::size_t from,
                       std::size_t to, double target, double change)
{
    long long inside_from = 0;
    for (std::size_t r = from; r <= to; ++r) {
        if (!(std::fabs(t.at(r, column) - target) <= 0.02 * std::fabs(change))) {
            inside_from = static_cast<long long>(r - from) + 1;
        }
    }
    return inside_from > static_cast<long long>(to - from) ? -1 : inside_from;
}

TEST(Metrics, SettlingAndRecoveryAreToTwoPercentOfTheStep)
{
    // position: the judged move settles; velocity: the speed step settles and
    // the load step at 0.2 s recovers to within 2 % of the 20 rad/s step.
    for (const char *name : {"position", "velocity"}) {
        SCOPED_TRACE(name);
        const sim_case c = case_of(builtin(name), 1e-4);
        const sim_test::recorded run = run_case(c);
        const run_result &r = run.r;
        ASSERT_TRUE(r.response.judged);
        const std::string y = measured_column(c.response);
        const std::size_t k0 = static_cast<std::size_t>(r.response.k_step);
        const std::size_t k1 = static_cast<std::size_t>(r.response.k_end);
        const double change = r.response.target - run.t.at(k0, y);
        const long long settled = settled_from(run.t, y, k0, k1, r.response.target, change);
        ASSERT_GT(settled, 0);
        ASSERT_TRUE(r.response.r.settled);
        EXPECT_EQ(r.response.r.settling_time_s, static_cast<double>(settled) * c.dt_s);
        EXPECT_EQ(metric_values(r)[2], r.response.r.settling_time_s);
        EXPECT_STREQ(run_metrics()[2].name, "settling_time_s");

        summary_context ctx;
        const std::string text = summary_text(c, r, ctx);
        EXPECT_NE(text.find(ms(r.response.r.settling_time_s) + " to within 2 %\n"),
                  std::string::npos)
            << text;
        for (const load_step_metrics &l : r.load_steps) {
            const std::size_t end = run.t.rows.size() - 1;
            const long long back = settled_from(run.t, y, static_cast<std::size_t>(l.k), end,
                                                r.response.target, change);
            ASSERT_GT(back, 0);
            ASSERT_TRUE(l.d.recovered);
            EXPECT_EQ(l.d.recovery_time_s, static_cast<double>(back) * c.dt_s);
            EXPECT_NE(text.find("back within 2 % after " + ms(l.d.recovery_time_s)),
                      std::string::npos)
                << text;
        }
        EXPECT_EQ(r.load_steps.size(), std::string(name) == "velocity" ? 1u : 0u);
    }
}

// A meter fed by hand: dt = 0.5 s, the judged setpoint steps to 2 at
// period 1 and to 1 at period 3, a load step at period 2 between.
TEST(Metrics, ItaeIsTheTimeWeightedErrorByTheRectangleRule)
{
    sim_case c;
    c.dt_s = 0.5;
    c.response_ref = "vel_ref_in";
    const std::vector<metered_step> steps = {{1, step_target::signal, true, 2.0},
                                             {2, step_target::load_torque, false, 0.05},
                                             {3, step_target::signal, true, 1.0}};
    const double y[] = {5.0, 0.0, 1.5, 3.0, 0.5};
    // Period 0 lies before the judged step; then (k - 1) 0.5 |r - y| 0.5:
    // 0, 0.5 * 0.5 * 0.5, 1 * |1 - 3| * 0.5 (the setpoint of period 3 is
    // the later step's), 1.5 * 0.5 * 0.5.
    const double expected[] = {0.0, 0.0, 0.125, 1.125, 1.5}; // [0]: not formed
    run_meter meter;
    meter.start(c, steps, 0.0, false);
    for (long long k = 0; k < 5; ++k) {
        meter.add(k, {y[k], 0.0, 0.0, 0.0, 0.0, 0.0, false});
        run_result r;
        meter.finish(k, r); // a run that ended at period k
        if (k == 0) {
            EXPECT_TRUE(std::isnan(r.itae)); // the judged step has not acted
        } else {
            EXPECT_EQ(r.itae, expected[k]) << "period " << k;
            EXPECT_EQ(extra_metric_values(r)[find_metric("itae")->index], r.itae);
        }
        r.status = run_status::diverged;
        EXPECT_TRUE(std::isnan(extra_metric_values(r)[0]));
    }

    // Not formed without a judged setpoint, or when it follows a profile.
    sim_case none = c;
    none.response_ref.clear();
    sim_case profiled = c;
    profiled.profiles.push_back({"vel_ref_in", {}});
    for (const sim_case *k : {&none, &profiled}) {
        meter.start(*k, steps, 0.0, false);
        for (long long p = 0; p < 5; ++p) {
            meter.add(p, {y[p], 0.0, 0.0, 0.0, 0.0, 0.0, false});
        }
        run_result r;
        meter.finish(4, r);
        EXPECT_TRUE(std::isnan(r.itae));
    }
}

// A whole run's figure, summed again from its trace against the judged
// setpoint's steps in force, period by period.
TEST(Metrics, ItaeOfARunIsItsTraceSummedInPeriodOrder)
{
    for (const char *name : {"velocity", "torque"}) {
        SCOPED_TRACE(name);
        const sim_case c = case_of(builtin(name), 1e-4);
        const sim_test::recorded run = run_case(c);
        const run_result &r = run.r;
        ASSERT_TRUE(r.response.judged);
        const std::string y = measured_column(c.response);
        const long long k0 = r.response.k_step;
        double sum = 0.0;
        for (long long k = k0; k <= r.last_period; ++k) {
            double setpoint = std::nan("");
            for (const step &s : c.steps) {
                if (s.target == step_target::signal && s.signal == c.response_ref &&
                    period_of(s.t_s, c.dt_s) <= k) {
                    setpoint = s.value;
                }
            }
            const double t_s = static_cast<double>(k - k0) * c.dt_s;
            sum += t_s * std::fabs(setpoint - run.t.at(static_cast<std::size_t>(k), y)) * c.dt_s;
        }
        EXPECT_GT(sum, 0.0);
        EXPECT_EQ(r.itae, sum);
    }
}

} // namespace
