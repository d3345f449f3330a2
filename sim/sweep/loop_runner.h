// ostrel-sim sweep: the case runner on the closed loop.
//
// Every case of a sweep is the plan's base run (its scenario at its dt and
// t_end, its --set values and --signal profiles) with the case's varied
// values written over it: controller signals as settings, plant.NAME as
// plant parameters. A loop_runner holds one loaded controller FMU and the
// base run, built once, and runs case after case on them (closed_loop
// resets the FMU between runs), as one worker of the pool does.
#ifndef OSTREL_SIM_SWEEP_LOOP_RUNNER_H
#define OSTREL_SIM_SWEEP_LOOP_RUNNER_H

#include <string>
#include <vector>

#include "core/closed_loop.h"
#include "core/signal_check.h"
#include "outputs/run_report.h"
#include "outputs/trace.h"
#include "sweep/plan.h"
#include "sweep/run.h"

namespace ostrel_sim {

// Throws plan_error, its message starting with `where`, unless name is a
// plant.NAME parameter of the plant or one of the FMU's signals that the
// host may write (core/signal_check.h: not an output, not a sensor input).
void check_sweep_name(const signal_check &writable, const std::string &name,
                      const std::string &where);

// The case every sweep case starts from: the plan's scenario at its dt and
// t_end with its --set values and --signal profiles, every signal the
// scenario and they name checked against the FMU's (a scenario's by file,
// line and key), every value the scenario writes finite (a sweep has no
// --allow-nonfinite), its plant parameters in range. Throws usage_error (an
// unknown scenario or name, a signal the host may not write, a value or
// profile that does not parse or is not finite, a plant parameter out of
// range, a run too long).
sim_case sweep_base_case(const sweep_plan &plan, const signal_check &writable);

// Throws plan_error, naming the option, the value and the plant's reason,
// when a value of the plan's grid puts a plant parameter of the base case
// out of range (a drawn value out of range makes its case an error
// instead). Stops at a stop signal (sweep/stop.h).
void check_grid_values(const sweep_plan &plan, const sim_case &base);

// The lines of summary.txt that describe the plan's base run (scenario,
// run length, --set and --signal), each ending in "\n".
std::string sweep_base_lines(const sweep_plan &plan);

// One worker's simulator: the FMU loaded once, the base case built once.
class loop_runner : public case_runner {
  public:
    // Loads the FMU folder (closed_loop) and builds the plan's base case;
    // csv_every: a trace's row every csv_every periods (<= 0: every one);
    // report: a trace's report.html beside it (outputs/run_report.h); trace:
    // its format. Throws fmu_error and usage_error.
    loop_runner(const std::string &fmu_folder, const sweep_plan &plan, long long csv_every,
                bool report = true, trace_format trace = trace_format::csv);

    case_outcome run(const std::vector<std::string> &names, const std::vector<double> &values,
                     const std::string &trace_dir) override;
    // Allocates nothing of its own once a few cases have run (without a
    // trace): the case is written over a copy of the base case that keeps
    // its room.
    void run_into(const std::vector<std::string> &names, const std::vector<double> &values,
                  const std::string &trace_dir, case_outcome &out) override;

    // The loaded FMU, for other runs between cases (each run resets it).
    closed_loop &loop()
    {
        return loop_;
    }
    // The base case, as built from the plan.
    const sim_case &base_case() const
    {
        return base_;
    }

  private:
    void write_trace_report(const std::string &trace_dir, const sim_case &c, const run_result &r,
                            const std::vector<std::string> &names,
                            const std::vector<double> &values, const run_trace &trace);

    closed_loop loop_;
    sim_case base_;
    sim_case case_; // the case being run: base_ with its values
    long long csv_every_;
    bool report_;
    trace_format trace_;
};

} // namespace ostrel_sim

#endif // OSTREL_SIM_SWEEP_LOOP_RUNNER_H
