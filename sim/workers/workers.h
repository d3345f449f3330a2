// ostrel-sim: a pool of worker processes running independent jobs.
//
// Each worker is a child of the calling process (fork, no exec): it runs the
// setup once (load an FMU, build a plant) and then job after job, each
// identified by its index, answering with a payload of bytes. The calling
// process keeps a few jobs queued in each worker's pipe (as many as last a
// few milliseconds), so that a worker goes from job to job without waiting,
// and collects the answers every millisecond, never sleeping on the pipes
// (an answer wakes nobody); it never runs a job itself. A worker that dies (a crash, an
// abort, exit) or runs past the timeout costs only the job it held: that job
// is recorded as crashed or timed out, the worker is replaced and the other
// jobs go on. The results of a job do not depend on which worker ran it or
// when: a worker's state between jobs is the job's own business (reset it
// at the start of each job).
//
// Workers ignore SIGINT, SIGTERM and SIGHUP (a Ctrl-C or a batch system's
// cancel reaches the whole process group: the caller decides), and die with
// the caller (PR_SET_PDEATHSIG).
// They end with _exit, so no destructor or atexit handler of the caller runs
// in them. Linux only.
#ifndef OSTREL_SIM_WORKERS_H
#define OSTREL_SIM_WORKERS_H

#include <csignal>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ostrel_sim {

enum class job_status {
    done,      // the job returned its payload
    failed,    // the job threw; reason holds what()
    crashed,   // the worker died holding the job; reason says how
    timed_out, // the job ran past the timeout; its worker was killed
    not_run,   // the pool stopped (stop flag) before the job ran
};

// "done", "failed", "crashed", "timed out", "not run".
const char *job_status_name(job_status s);

struct job_result {
    job_status status = job_status::not_run;
    std::string payload; // when done
    std::string reason;  // when failed, crashed or timed out: one line
    // The job's wall time, s (0 when not run): done or failed, its worker's
    // time from the end of its previous job (the first: from when it got
    // it) to its answer, so never less than what the job measured of
    // itself; crashed or timed out, from when it started to its end.
    double wall_s = 0.0;
};

// The most worker processes a front end asks of a pool (--workers of every
// command).
inline constexpr unsigned max_workers = 1024;

struct worker_pool_options {
    unsigned workers = 1;       // >= 1; more than jobs are never started
    double job_timeout_s = 0.0; // > 0: a job running longer is killed; 0: no limit
    // When non-null and set non-zero (e.g. by a signal handler), no further
    // job is handed out, the workers are killed, and run_jobs returns with
    // the jobs not finished marked not_run.
    const volatile std::sig_atomic_t *stop = nullptr;
};

// Runs in each worker once, before its first job. May throw: run_jobs then
// throws std::runtime_error with the message.
using worker_setup = std::function<void()>;
// Runs job `index` in a worker and returns its payload. May throw
// (job_status::failed).
using worker_job = std::function<std::string(std::size_t index)>;
// The same, writing its payload into `payload` (empty at the call; the one
// string of the worker, so that its capacity serves every job).
using worker_job_into = std::function<void(std::size_t index, std::string &payload)>;
// Called in the calling process as each job ends, in the order they end (not
// for jobs left not_run). The result is valid during the call only (its
// strings are reused).
using job_done = std::function<void(std::size_t index, const job_result &result)>;

// A pool whose workers live from one batch of jobs to the next: each
// worker runs the setup once, then the jobs of every batch handed to it.
// Each batch carries bytes of its own (`batch`) that every worker receives
// before its first job of the batch, so the jobs of a batch can depend on
// what the caller decided after the workers started (a batch job gets them
// with its index). Crashes, timeouts and the stop flag work as for
// run_jobs; a stop ends the workers, and the next batch starts new ones.
using batch_job =
    std::function<void(std::size_t index, const std::string &batch, std::string &payload)>;

class worker_pool {
  public:
    // Throws std::invalid_argument as run_jobs does; starts no worker yet.
    worker_pool(const worker_pool_options &options, worker_setup setup, batch_job job);
    ~worker_pool(); // ends the workers
    worker_pool(const worker_pool &) = delete;
    worker_pool &operator=(const worker_pool &) = delete;

    // Runs the jobs named by `indices` (each at most once) with `batch`;
    // on_done as for run_jobs. Throws std::runtime_error as run_jobs does.
    void run(const std::vector<std::size_t> &indices, const std::string &batch,
             const job_done &on_done);

  private:
    struct state;
    std::unique_ptr<state> state_;
};

// Runs the jobs named by `indices` (each index at most once) on up to
// options.workers processes. on_done may be empty. Throws
// std::invalid_argument for workers == 0 or a negative or non-finite
// timeout, std::runtime_error when a worker cannot be started or its setup
// fails (every worker is stopped first).
void run_jobs(const std::vector<std::size_t> &indices, const worker_pool_options &options,
              const worker_setup &setup, const worker_job_into &job, const job_done &on_done);
void run_jobs(const std::vector<std::size_t> &indices, const worker_pool_options &options,
              const worker_setup &setup, const worker_job &job, const job_done &on_done);

// Runs jobs 0 .. n-1 and returns their results by index.
std::vector<job_result> run_jobs(std::size_t n, const worker_pool_options &options,
                                 const worker_setup &setup, const worker_job &job);

} // namespace ostrel_sim

#endif // OSTREL_SIM_WORKERS_H
