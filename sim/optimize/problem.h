// ostrel-sim optimize: the problem, in the sweep's words.
//
// The decision variables are controller gains, each between bounds (by
// default a decade either side of tune's value for the plan's motor, which
// is the starting point). The uncertainty is a sweep plan's cases (--vary
// for corners, --random with --samples and --seed for Monte Carlo): every
// candidate runs all of them. The requirements are the sweep's --require on
// a run's metrics (core/metrics.h), and the same on the loop's margins
// measured by the frequency response on the nominal plant (bode):
//   phase_margin_deg, gain_margin_db, bandwidth_hz.
// The objective is one metric of a run, judged over the cases by
//   worst  the largest value,
//   pNN    the NN-th percentile (nearest rank: the value below which NN % of
//          the cases lie; p100 is worst),
//   mean   the mean,
// and so is each requirement (on how far each case is past its bound).
// Among the candidates that meet every requirement, the one with the
// smallest objective is the best.
#ifndef OSTREL_SIM_OPTIMIZE_PROBLEM_H
#define OSTREL_SIM_OPTIMIZE_PROBLEM_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sweep/case.h"
#include "sweep/plan.h"

namespace ostrel_sim {

// The margin figures --require takes besides the run's metrics.
enum class margin_figure { phase_margin, gain_margin, bandwidth };
inline constexpr const char *margin_names[] = {"phase_margin_deg", "gain_margin_db",
                                               "bandwidth_hz"};
const char *margin_name(margin_figure f);

struct margin_requirement {
    margin_figure figure = margin_figure::phase_margin;
    bool at_most = false; // FIGURE <= bound; else FIGURE >= bound
    double bound = 0.0;
};

enum class robust_kind { worst, percentile, mean };

struct robust_measure {
    robust_kind kind = robust_kind::worst;
    double percent = 100.0; // pNN: NN, 0 < NN <= 100
};

// "worst", "mean" or "pNN" (NN a number in (0, 100], e.g. p95, p99.5).
// Throws plan_error naming --robust.
robust_measure parse_robust(std::string_view text);
std::string robust_text(const robust_measure &r); // as parse_robust reads it

// The measure over values (at least one): worst the largest, mean their
// mean in index order, pNN the value of rank ceil(NN / 100 n) (1-based)
// in ascending order. NaN values must have been replaced by the caller.
double robust_value(const robust_measure &r, std::vector<double> values);

// A gain to optimize: NAME, or NAME=LO:HI with 0 < LO < HI.
struct gain_request {
    std::string name;
    std::optional<double> lo, hi;
};
gain_request parse_gain(std::string_view text); // throws plan_error naming --gain

struct optimize_plan {
    // The base run, the cases every candidate runs and the requirements on
    // a run's metrics (plan.requirements).
    sweep_plan cases;
    std::vector<margin_requirement> margins;
    std::vector<gain_request> gains; // empty: those the scenario's mode uses
    std::string objective = "settling_time_s";
    robust_measure robust;
    std::size_t max_evaluations = 60;
    std::size_t margin_points = 20;             // frequencies of the margin measurement
    std::size_t validate_samples = 500;         // fresh samples of the validation
    std::optional<std::uint64_t> validate_seed; // default: the plan's seed + 1
};

// Adds one --require: a margin figure's or a run metric's (parse_require).
// Throws plan_error.
void add_requirement(optimize_plan &plan, std::string_view text);

// The smallest number of fresh samples the validation takes, and the
// ranges of the other counts.
inline constexpr std::size_t min_validate_samples = 500;
inline constexpr std::size_t max_optimize_evaluations = 100000;
inline constexpr std::size_t min_margin_points = 4;
inline constexpr std::size_t max_margin_points = 200;

// Checks what validate_plan does not: the objective names a metric (not
// fault), gains are named once and are not varied by the plan, at least 1
// evaluation (at most 100000), 4 to 200 margin points, at least
// min_validate_samples validation samples, a validation seed other than the
// plan's. Throws plan_error.
void check_optimize_plan(const optimize_plan &plan);

// The validation seed in use.
std::uint64_t validation_seed(const optimize_plan &plan);

// The plan as the folder keeps it (plan.toml): the cases' plan as
// plan_toml writes it, then the optimizer's keys, every number exact. Two
// plans give the same text exactly when they give the same optimization.
std::string optimize_plan_text(const optimize_plan &plan);

// ---- One candidate's score -----------------------------------------------------------

// A violation that cannot be measured (a case that did not complete, a
// metric not formed, a margin not found in the measured range) counts as
// this far past its bound, in units of the bound.
inline constexpr double unmeasured_violation = 10.0;

// The margin figures of the nominal loop; NaN where not found in range
// (gain margin: +inf when the phase does not cross -180 deg in range).
struct margin_values {
    double phase_margin_deg = 0.0;
    double gain_margin_db = 0.0;
    double bandwidth_hz = 0.0;
    double value(margin_figure f) const;
};

// What a candidate gave: objective, the constraint values (met when <= 0),
// and for the history the cases that passed and the margins.
struct evaluation {
    std::vector<double> gains;
    double objective = 0.0;          // the robust measure, in the metric's unit
    std::vector<double> constraints; // by constraint_names(); normalised, met when <= 0
    std::size_t cases = 0;
    std::size_t passed = 0; // cases that completed without a trip and met every requirement
    margin_values margins;
    bool feasible() const;
    // The constraint furthest past (or nearest to) its bound.
    std::size_t worst_constraint() const;
};

// "completed" (every case completed without a trip), then each run
// requirement ("overshoot_pct<=10"), then each margin requirement.
std::vector<std::string> constraint_names(const optimize_plan &plan);

// A case passes when it completed without a trip and meets every
// requirement of plan.cases (case_passes).
bool optimize_case_passes(const sweep_plan &plan, const case_outcome &o);

// The score of a candidate from its cases (in case order) and the margins:
// each requirement's violation per case, (value - bound) / |bound| (bound -
// value for >=; over 1 for a bound of 0), unmeasured_violation for a case
// that did not complete or a metric not formed; the robust measure of them;
// the margins' violations alike. The objective: the robust measure of the
// metric (|value| for a magnitude metric), a case where it is not formed
// counted as the worst formed one (t_end_s when none is formed).
evaluation score_candidate(const optimize_plan &plan, const std::vector<double> &gains,
                           const std::vector<case_outcome> &cases, const margin_values &margins,
                           double t_end_s);

} // namespace ostrel_sim

#endif // OSTREL_SIM_OPTIMIZE_PROBLEM_H
