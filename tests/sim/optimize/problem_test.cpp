// ostrel-sim optimize: the robust measures, the words of the problem, and a
// candidate's score from its cases.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/metrics.h"
#include "optimize/problem.h"

namespace {

using namespace ostrel_sim;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(Robust, MeasuresOverTheCases)
{
    const std::vector<double> v = {5, 1, 4, 2, 3, 10, 9, 8, 7, 6};
    const struct {
        const char *text;
        double expected;
    } cases[] = {
        {"worst", 10.0}, {"mean", 5.5}, {"p100", 10.0}, {"p50", 5.0}, {"p95", 10.0},
        {"p90", 9.0},    {"p10", 1.0},  {"p1", 1.0},    {"p55", 6.0}, {"p99.5", 10.0},
    };
    for (const auto &c : cases) {
        const robust_measure r = parse_robust(c.text);
        EXPECT_EQ(robust_value(r, v), c.expected) << c.text;
        EXPECT_EQ(robust_text(r), c.text);
    }
    // The mean adds in index order: the same bits for the same cases.
    EXPECT_EQ(robust_value(parse_robust("mean"), {0.1, 0.2, 0.3}), (0.1 + 0.2 + 0.3) / 3.0);
    for (const char *bad : {"best", "p0", "p101", "p", "p-5", "pnan", "P95", "p9x"}) {
        EXPECT_THROW(parse_robust(bad), plan_error) << bad;
    }
}

TEST(Words, GainsAndRequirements)
{
    const gain_request plain = parse_gain("kp_vel");
    EXPECT_EQ(plain.name, "kp_vel");
    EXPECT_FALSE(plain.lo);
    const gain_request bounded = parse_gain("ki_vel=0.5:40");
    EXPECT_EQ(*bounded.lo, 0.5);
    EXPECT_EQ(*bounded.hi, 40.0);
    for (const char *bad : {"=1:2", "kp_vel=2:1", "kp_vel=0:1", "kp_vel=-1:1", "kp_vel=1",
                            "kp_vel=a:b", "kp_vel=1:inf"}) {
        EXPECT_THROW(parse_gain(bad), plan_error) << bad;
    }

    optimize_plan p;
    add_requirement(p, "phase_margin_deg>=45");
    add_requirement(p, "bandwidth_hz<=300");
    add_requirement(p, "overshoot_pct<=10");
    ASSERT_EQ(p.margins.size(), 2u);
    EXPECT_EQ(p.margins[0].figure, margin_figure::phase_margin);
    EXPECT_FALSE(p.margins[0].at_most);
    EXPECT_EQ(p.margins[0].bound, 45.0);
    EXPECT_TRUE(p.margins[1].at_most);
    ASSERT_EQ(p.cases.requirements.size(), 1u);
    EXPECT_EQ(p.cases.requirements[0].metric, "overshoot_pct");
    EXPECT_THROW(add_requirement(p, "phase_margin_deg>=fast"), plan_error);
    EXPECT_EQ(constraint_names(p),
              (std::vector<std::string>{"completed", "overshoot_pct<=10", "phase_margin_deg>=45",
                                        "bandwidth_hz<=300"}));
}

TEST(Words, PlansThatCannotRunAreRefused)
{
    auto plan = [] {
        optimize_plan p;
        p.cases.random.push_back(parse_random("plant.J_kgm2=tol:2e-5:50"));
        p.cases.samples = 8;
        return p;
    };
    EXPECT_NO_THROW(check_optimize_plan(plan()));
    const struct {
        const char *what;
        void (*change)(optimize_plan &);
    } bad[] = {
        {"objective unknown", [](optimize_plan &p) { p.objective = "settling"; }},
        {"objective fault", [](optimize_plan &p) { p.objective = "fault"; }},
        {"gain twice",
         [](optimize_plan &p) {
             p.gains = {parse_gain("kp_vel"), parse_gain("kp_vel=1:2")};
         }},
        {"gain varied",
         [](optimize_plan &p) {
             p.cases.grid.push_back(parse_vary("kp_vel=0.01,0.02"));
             p.gains = {parse_gain("kp_vel")};
         }},
        {"gain of the plant", [](optimize_plan &p) { p.gains = {parse_gain("plant.J_kgm2")}; }},
        {"no evaluation", [](optimize_plan &p) { p.max_evaluations = 0; }},
        {"three points", [](optimize_plan &p) { p.margin_points = 3; }},
        {"a small validation", [](optimize_plan &p) { p.validate_samples = 499; }},
        {"validation on the same seed", [](optimize_plan &p) { p.validate_seed = 1; }},
    };
    for (const auto &b : bad) {
        optimize_plan p = plan();
        b.change(p);
        EXPECT_THROW(check_optimize_plan(p), plan_error) << b.what;
    }
    EXPECT_EQ(validation_seed(plan()), 2u);
}

TEST(Words, ThePlanTextChangesWithEveryKey)
{
    optimize_plan base;
    base.cases.random.push_back(parse_random("plant.J_kgm2=tol:2e-5:50"));
    base.cases.samples = 8;
    const std::string text = optimize_plan_text(base);
    EXPECT_EQ(optimize_plan_text(base), text);
    void (*changes[])(optimize_plan &) = {
        [](optimize_plan &p) { p.objective = "energy_j"; },
        [](optimize_plan &p) { p.robust = parse_robust("p95"); },
        [](optimize_plan &p) { p.gains = {parse_gain("kp_vel")}; },
        [](optimize_plan &p) { p.gains = {parse_gain("kp_vel=0.01:0.1")}; },
        [](optimize_plan &p) { add_requirement(p, "phase_margin_deg>=45"); },
        [](optimize_plan &p) { add_requirement(p, "overshoot_pct<=10"); },
        [](optimize_plan &p) { p.max_evaluations = 61; },
        [](optimize_plan &p) { p.margin_points = 21; },
        [](optimize_plan &p) { p.validate_samples = 501; },
        [](optimize_plan &p) { p.validate_seed = 7; },
        [](optimize_plan &p) { p.cases.seed = 3; },
        [](optimize_plan &p) { p.cases.samples = 9; },
    };
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        optimize_plan p = base;
        changes[i](p);
        EXPECT_NE(optimize_plan_text(p), text) << "change " << i;
    }
}

// A case of the given status with two metrics set (the rest not formed).
case_outcome outcome(case_status status, double overshoot_pct, double settling_s)
{
    case_outcome o;
    o.status = status;
    o.metrics.assign(metric_count, nan);
    for (std::size_t m = 0; m < metric_count; ++m) {
        const std::string name = run_metrics()[m].name;
        if (name == "overshoot_pct") {
            o.metrics[m] = overshoot_pct;
        } else if (name == "settling_time_s") {
            o.metrics[m] = settling_s;
        } else if (name == "fault") {
            o.metrics[m] = status == case_status::tripped ? 3.0 : 0.0;
        }
    }
    return o;
}

margin_values margins(double pm, double gm, double bw)
{
    margin_values m;
    m.phase_margin_deg = pm;
    m.gain_margin_db = gm;
    m.bandwidth_hz = bw;
    return m;
}

TEST(Score, ConstraintsObjectiveAndPassedCases)
{
    optimize_plan p;
    add_requirement(p, "overshoot_pct<=10");
    add_requirement(p, "phase_margin_deg>=45");
    add_requirement(p, "gain_margin_db>=10");
    const std::vector<case_outcome> good = {outcome(case_status::ok, 5.0, 0.02),
                                            outcome(case_status::ok, 8.0, 0.03),
                                            outcome(case_status::ok, 12.0, 0.01)};
    const evaluation e = score_candidate(
        p, {1.0}, good, margins(50.0, std::numeric_limits<double>::infinity(), 80), 0.2);
    ASSERT_EQ(e.constraints.size(), 4u);
    EXPECT_EQ(e.constraints[0], -1.0);                        // every case completed
    EXPECT_DOUBLE_EQ(e.constraints[1], (12.0 - 10.0) / 10.0); // the worst case, 20 % over
    EXPECT_DOUBLE_EQ(e.constraints[2], (45.0 - 50.0) / 45.0);
    EXPECT_EQ(e.constraints[3], -unmeasured_violation); // no phase crossover in range: met
    EXPECT_FALSE(e.feasible());
    EXPECT_EQ(e.worst_constraint(), 1u);
    EXPECT_EQ(e.objective, 0.03); // the worst settling time
    EXPECT_EQ(e.passed, 2u);
    EXPECT_EQ(e.cases, 3u);

    // pNN and mean judge the requirements and the objective alike.
    p.robust = parse_robust("p50");
    const evaluation median = score_candidate(p, {1.0}, good, margins(50, 20, 80), 0.2);
    EXPECT_DOUBLE_EQ(median.constraints[1], (8.0 - 10.0) / 10.0);
    EXPECT_EQ(median.objective, 0.02);
    EXPECT_TRUE(median.feasible());
}

TEST(Score, ACaseThatTripsOrDivergesMakesTheCandidateInfeasible)
{
    optimize_plan p;
    add_requirement(p, "overshoot_pct<=10");
    p.robust = parse_robust("mean");
    for (const case_status bad : {case_status::tripped, case_status::diverged, case_status::error,
                                  case_status::crashed, case_status::timed_out}) {
        const std::vector<case_outcome> cases = {outcome(case_status::ok, 5.0, 0.02),
                                                 outcome(bad, 5.0, 0.05)};
        const evaluation e = score_candidate(p, {1.0}, cases, margins(nan, nan, nan), 0.2);
        EXPECT_EQ(e.constraints[0], 1.0) << case_status_name(bad);
        EXPECT_FALSE(e.feasible()) << case_status_name(bad);
        // The failed case counts as far past the bound, not as its metrics.
        EXPECT_DOUBLE_EQ(e.constraints[1], (-0.5 + unmeasured_violation) / 2.0);
        // ... and at the worst formed objective.
        EXPECT_EQ(e.objective, 0.02);
        EXPECT_EQ(e.passed, 1u);
    }
    // A metric not formed (not settled) makes it infeasible too, and an
    // objective formed in no case is the run's length.
    const std::vector<case_outcome> unsettled = {outcome(case_status::ok, 5.0, nan)};
    const evaluation e = score_candidate(p, {1.0}, unsettled, margins(nan, nan, nan), 0.2);
    EXPECT_EQ(e.constraints[0], 1.0);
    EXPECT_EQ(e.objective, 0.2);
    // A margin that was not measured violates its requirement.
    add_requirement(p, "phase_margin_deg>=45");
    const evaluation m = score_candidate(p, {1.0}, {outcome(case_status::ok, 5.0, 0.02)},
                                         margins(nan, nan, nan), 0.2);
    EXPECT_EQ(m.constraints.back(), unmeasured_violation);
}

} // namespace
