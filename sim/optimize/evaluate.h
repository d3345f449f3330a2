// ostrel-sim optimize: a candidate's cases and margin measurement on the
// worker pool.
//
// The FMU is loaded once, in this process, by the sweep's case runner
// (sweep/loop_runner.h), which also builds the plan's base case once. Each
// evaluation runs its cases and the frequency points of the margin
// measurement as one batch of jobs on a pool whose workers live from one
// evaluation to the next (workers/worker_pool): they are forks of this
// process, made at the first batch, and run on its loaded FMU (reset before
// every run); each batch hands them the candidate's gains. A case's values are the plan's
// for that case and the candidate's gains; a point is measured on the
// nominal plant (bode/bode.h). Results come back in case and point order
// whatever the number of workers, so a candidate's score is the same bit
// for bit on any of them.
#ifndef OSTREL_SIM_OPTIMIZE_EVALUATE_H
#define OSTREL_SIM_OPTIMIZE_EVALUATE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/tune.h"
#include "bode/bode.h"
#include "core/signal_check.h"
#include "optimize/problem.h"
#include "sweep/case.h"
#include "sweep/loop_runner.h"
#include "sweep/store.h"
#include "workers/workers.h"

namespace ostrel_sim {

struct decision_variable {
    std::string name;
    double lo = 0.0, hi = 0.0; // bounds, 0 < lo <= start <= hi
    double start = 0.0;        // tune's value, within the bounds
};

// The problem made concrete on the FMU and the plan's motor.
struct resolved_problem {
    std::vector<decision_variable> gains;
    tune_result tuned;               // tune's gains for the base case's motor and step
    bode_plan margin_plan;           // the nominal loop without the gains (added per candidate)
    bool margins_measurable = false; // the plan fits the step (else the margins are n/a)
    double t_end_s = 0.0;            // of the base case
    std::size_t cases = 0;           // per candidate
};

// The loop whose margins are measured: the scenario's mode (ctrl_mode 0
// position, 1 speed, 2 current); the gains that mode uses, by default.
bode_loop margin_loop_of(double ctrl_mode);
std::vector<std::string> default_gains(double ctrl_mode);

class candidate_runner {
  public:
    // Loads the FMU folder and builds the plan's base case (usage_error for
    // a base run that does not fit the FMU, plan_error for a gain that is not
    // a signal the host may write, fmu_error for the FMU); resolves the
    // gains, their bounds and start, and the margin measurement.
    candidate_runner(const std::string &fmu_folder, const optimize_plan &plan, unsigned workers);

    const resolved_problem &problem() const;
    // What the host may write of the FMU's signals.
    const signal_check &writable() const;

    // Called in each worker as it starts (e.g. to close a journal's lock);
    // give it before the first batch, which starts the workers.
    void set_child_setup(std::function<void()> setup);

    // Runs the candidate's cases and, when the plan requires a margin, its
    // margin measurement. False when a stop signal (core/stop_signal.h)
    // ended it; the results are then incomplete. A case whose worker died or
    // hung is crashed or timed out; a point whose worker died is invalid.
    bool evaluate(const std::vector<double> &gains, std::vector<case_outcome> &cases,
                  margin_values &margins);

    // The cases `indices` of plan p (the same base run) with the gains set,
    // on the pool; done is called here as each ends. False when stopped.
    bool run_cases(const sweep_plan &p, const std::vector<double> &gains,
                   const std::vector<std::size_t> &indices,
                   const std::function<void(std::size_t, const case_record &)> &done);

    // The base case with the gains, in this process (no samples drawn).
    case_outcome nominal(const std::vector<double> &gains);

    // The margins of the nominal loop with the gains (the points on the pool).
    margin_values measure_margins(const std::vector<double> &gains, bool &stopped);

  private:
    worker_pool &pool();
    // One job of a batch, in a worker: a case's binary outcome record or a
    // frequency point, appended to payload.
    void run_job(std::size_t index, const std::string &batch, std::string &payload);

    optimize_plan plan_;
    unsigned workers_;
    std::unique_ptr<loop_runner> runner_;
    std::optional<signal_check> writable_;
    resolved_problem problem_;
    std::vector<std::string> names_; // the plan's varied names, then the gains
    std::function<void()> child_setup_;
    std::unique_ptr<worker_pool> pool_; // started by the first batch, kept to the end
    // A worker's own: the batch it runs and the storage of its cases.
    struct job_state {
        std::string bytes;
        std::uint64_t kind = 0;
        sweep_plan plan;
        std::vector<double> gains;
        bode_plan margin_plan;
        std::vector<double> values;
        case_outcome outcome;
    } job_;
};

} // namespace ostrel_sim

#endif // OSTREL_SIM_OPTIMIZE_EVALUATE_H
