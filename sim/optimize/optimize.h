// ostrel-sim optimize: gains that meet the requirements over the plan's
// cases, found by NLopt's COBYLA, proved on fresh samples.
//
// The optimizer works on u_i = log10(gain_i / start_i), between the logs of
// the bounds over the start, from u = 0 (tune's gains, evaluation 0). The
// objective is the robust measure of the objective metric over one
// candidate's cases, divided by that of evaluation 0; the constraints are
// those of problem.h, each met when <= 0. COBYLA (Powell's constrained
// optimization by linear approximations) needs no derivative, takes the
// inequality constraints and the bounds as they are, and is deterministic:
// the same values give the same next candidate, so the optimization
// replays from its journal. It stops at --max-evals evaluations, or when a
// step of the gains is below 1e-3 in log10 (0.23 %).
//
// The folder (--out, ostrel-sim-out/optimize):
//   plan.toml       the problem in full (optimize_plan_text); one per folder
//   inputs.txt      the FMU's and the scenario file's digests (sweep/inputs.h)
//   journal         one line per evaluation (optimize/journal.h)
//   history.csv     each evaluation: the gains, the objective, whether it
//                   met every requirement, the worst one and each
//                   constraint, the cases passed, the margins
//   best.txt        the best gains as --set lines and a [controller] table
//   summary.txt     the problem, the method, the before/after table (tune's
//                   gains against the best: nominal metrics, margins, the
//                   pass rate over the cases and over the validation)
//   validate-tune/, validate-best/  the validation, each a sweep folder
//                   (plan.toml, journal, results.csv, summary.txt, plots/):
//                   the plan's cases on a new seed with validate_samples
//                   samples, with tune's and the best gains set
//   plots/convergence.png   the objective and the worst constraint of each
//                   evaluation, and the best so far
//   plots/distributions.png the validation's distribution of the objective
//                   and of each required metric, tune's gains against the best
//   report.html     all of it as a page a browser opens offline (report.h)
// Everything but the wall times is the same bit for bit on any number of
// workers, and after a kill and a resume.
#ifndef OSTREL_SIM_OPTIMIZE_OPTIMIZE_H
#define OSTREL_SIM_OPTIMIZE_OPTIMIZE_H

#include <cstddef>
#include <string>
#include <vector>

#include "optimize/problem.h"
#include "sweep/loop_sweep.h"

namespace ostrel_sim {

struct optimize_settings {
    std::string out_dir = "ostrel-sim-out/optimize";
    unsigned workers = 0; // 0: one per core this process may use
    bool force = false;   // start over on a folder holding another optimization
    bool quiet = false;   // no progress lines on stderr
    bool plots = true;
    bool print = true; // the summary and the gains on stdout
};

// What a front end may show of a finished optimization.
struct optimize_result {
    std::vector<std::string> gain_names;
    std::vector<double> start; // tune's
    std::vector<double> best;
    std::size_t best_evaluation = 0;
    bool feasible = false; // the best met every requirement on the plan's cases
    std::vector<evaluation> history;
    std::vector<std::string> constraints; // constraint_names
    std::string stop_reason;
    std::size_t validate_samples = 0; // 0: no validation (no --random)
    std::size_t validate_pass_tune = 0;
    std::size_t validate_pass_best = 0;
    std::string summary;
    std::string gains_text; // best.txt
};

// Checks the plan (plan_error), prepares the folder (store_error; plan_error
// for one holding another optimization), runs or resumes the optimization,
// validates the best gains and writes the folder. Answers the exit status:
// 0 the best gains meet every requirement on the plan's cases, 8 no
// candidate did (the least infeasible is written), 128 + N stopped by
// signal N (the journal keeps the evaluations that ended: run the same
// command again). Throws usage_error, fmu_error, output_error as a run does.
int run_optimize(const sweep_fmu &fmu, const optimize_plan &plan, const optimize_settings &settings,
                 optimize_result *result = nullptr);

} // namespace ostrel_sim

#endif // OSTREL_SIM_OPTIMIZE_OPTIMIZE_H
