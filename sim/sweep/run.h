// ostrel-sim sweep: running a plan's cases, here or on Slurm, into its folder.
//
// Locally the missing cases of the folder (sweep_store.h) run on a pool of
// worker processes (workers.h), each with its own case runner, and every
// case is journalled as it ends; at the end results.csv, timings.csv,
// summary.txt and the plots are written. On Slurm, sweep.sbatch is an array
// job over chunks of cases: each task runs its chunk's missing cases with the
// same code into parts/chunk-K.journal, and a job that depends on the array
// collects the folder into the same files as a local run.
//
// Exit statuses (base/exit_status.h): 0 every case ran and passed; 8 every case ran
// and some failed; 2 usage or plan error (before any case runs); 3 FMU error;
// 4 output error; 7 cases are still missing (a Slurm collect before every
// task ran); 128 + N ended by signal N (SIGINT, SIGTERM, SIGHUP: the cases
// that ended are kept, the rest run when the command is run again), also
// when it came before the first case (sweep/stop.h).
#ifndef OSTREL_SIM_SWEEP_RUN_H
#define OSTREL_SIM_SWEEP_RUN_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/exit_status.h"
#include "sweep/case.h"
#include "sweep/plan.h"

namespace ostrel_sim {

// Runs one case of the base run in a worker.
class case_runner {
  public:
    virtual ~case_runner() = default;
    // Runs the base run with names[i] set to values[i] (controller signals and
    // plant.NAME parameters). A non-empty trace_dir asks for run.csv there.
    // Reports a case that cannot run as case_status::error with its reason;
    // anything it throws is recorded the same way.
    virtual case_outcome run(const std::vector<std::string> &names,
                             const std::vector<double> &values, const std::string &trace_dir) = 0;
    // The same into out, whose storage a runner may reuse from case to case
    // (the sweep calls this one, with one out per worker).
    virtual void run_into(const std::vector<std::string> &names, const std::vector<double> &values,
                          const std::string &trace_dir, case_outcome &out)
    {
        out = run(names, values, trace_dir);
    }
};

// What the sweep needs of the simulator.
struct sweep_host {
    // Throws plan_error for a name that is neither a controller signal of the
    // model description nor plant.NAME.
    std::function<void(const std::string &)> check_name;
    // Called once in each worker process: loads the FMU, reads the scenario.
    std::function<std::unique_ptr<case_runner>()> make_runner;
    // Lines describing the base run of a plan for summary.txt, each ending
    // in "\n"; may be empty.
    std::function<std::string(const sweep_plan &)> base_lines;
    // The command that runs a Slurm task or collects a folder: the program
    // and the options that must reach it (e.g. --fmu PATH), absolute paths.
    std::vector<std::string> task_command;
};

enum class slurm_mode { none, submit, print };

struct sweep_settings {
    std::string out_dir;
    unsigned workers = 0;        // 0: one per core this process may use
    double case_timeout_s = 0.0; // > 0: a case running longer is stopped
    bool force = false;          // start over on a folder holding another sweep
    bool quiet = false;
    bool keep_traces = false; // run.csv of every case, in traces/case-N/
    bool keep_failed = false; // run.csv of the cases that do not pass
    bool plots = true;        // draw the plots at the end
    bool report = true;       // write report.html at the end
    bool print = true;        // the summary and the folder's files on stdout at the end
    // SIGINT, SIGTERM and SIGHUP stop it while it runs; false: the front
    // end's own handlers set stop_signal (or leave it).
    bool handle_signals = true;
    bool retry_failed = false; // run again the cases that crashed or timed out
    slurm_mode slurm = slurm_mode::none;
    std::size_t slurm_chunk = 0;            // cases per array task; 0: about 100 tasks
    std::vector<std::string> slurm_options; // each an #SBATCH line, e.g. "--partition=short"
    // What identifies the inputs the cases run on (a digest of each file of
    // the FMU and of the scenario file); kept in the folder's inputs.txt,
    // and a sweep on other inputs is refused there. Empty: not checked.
    std::string inputs_identity;
};

// Validates the plan (plan_error: exit 2), prepares the folder and runs or
// submits the missing cases. Returns the exit status; throws plan_error,
// store_error and what host.make_runner throws in the caller.
int run_sweep(const sweep_plan &plan, const sweep_settings &settings, const sweep_host &host);

// One Slurm array task: the chunk's missing cases, on settings.workers
// processes (0: SLURM_CPUS_PER_TASK, else 1).
int run_sweep_task(const std::string &dir, std::size_t task, std::size_t chunk,
                   const sweep_settings &settings, const sweep_host &host);

// Merges the folder's journals into results.csv, timings.csv, summary.txt
// and the plots.
int collect_sweep(const std::string &dir, const sweep_settings &settings, const sweep_host &host);

// The line that ends what a sweep prints: the folder dir and the files
// written there (plots/ and report.html when they were), ending in "\n".
std::string sweep_output_line(const std::string &dir, bool plots, bool report);

// The processors this process may run on.
unsigned usable_cores();

} // namespace ostrel_sim

#endif // OSTREL_SIM_SWEEP_RUN_H
