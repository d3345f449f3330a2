// The worker pool: results by index whatever the number of workers, and a
// crash, an exit, an exception or a hang costing only the job that did it;
// a pool that lives across batches.
#include "workers/workers.h"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "allocation_count.h"

namespace {

using ostrel_sim::job_result;
using ostrel_sim::job_status;
using ostrel_sim::run_jobs;
using ostrel_sim::worker_pool_options;

int setups_in_this_process = 0;
int jobs_in_this_process = 0;

// Also keeps the deliberate aborts from writing core files.
void count_setup()
{
    const rlimit no_core = {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ++setups_in_this_process;
    jobs_in_this_process = 0;
}

// Job 3 aborts, 5 hangs, 6 throws, 9 exits with status 3, 11 gets the
// SIGTERM and SIGINT a cancelled job's process group gets (which a worker
// leaves to its caller); the others answer with their index squared.
std::string misbehaving_job(std::size_t index)
{
    ++jobs_in_this_process;
    switch (index) {
    case 3:
        std::abort();
    case 5:
        for (;;) {
            ::pause();
        }
    case 6:
        throw std::runtime_error("job 6 refuses");
    case 9:
        std::_Exit(3);
    case 11:
        std::raise(SIGTERM);
        std::raise(SIGINT);
        return "still here";
    default:
        return std::to_string(index * index);
    }
}

TEST(Workers, ResultsByIndexWithCrashesAndHangsIsolated)
{
    for (unsigned w : {1u, 4u}) {
        SCOPED_TRACE("workers " + std::to_string(w));
        worker_pool_options o;
        o.workers = w;
        o.job_timeout_s = 0.3;
        const std::vector<job_result> r = run_jobs(14, o, count_setup, misbehaving_job);
        ASSERT_EQ(r.size(), 14u);
        for (std::size_t i = 0; i < r.size(); ++i) {
            SCOPED_TRACE("job " + std::to_string(i));
            switch (i) {
            case 3:
                EXPECT_EQ(r[i].status, job_status::crashed);
                EXPECT_NE(r[i].reason.find("signal 6"), std::string::npos) << r[i].reason;
                break;
            case 5:
                EXPECT_EQ(r[i].status, job_status::timed_out);
                EXPECT_NE(r[i].reason.find("0.3 s"), std::string::npos) << r[i].reason;
                EXPECT_GE(r[i].wall_s, 0.3);
                break;
            case 6:
                EXPECT_EQ(r[i].status, job_status::failed);
                EXPECT_EQ(r[i].reason, "job 6 refuses");
                break;
            case 9:
                EXPECT_EQ(r[i].status, job_status::crashed);
                EXPECT_EQ(r[i].reason, "worker exited with status 3");
                break;
            case 11:
                EXPECT_EQ(r[i].status, job_status::done) << r[i].reason;
                EXPECT_EQ(r[i].payload, "still here");
                break;
            default:
                EXPECT_EQ(r[i].status, job_status::done);
                EXPECT_EQ(r[i].payload, std::to_string(i * i));
            }
        }
    }
    EXPECT_EQ(jobs_in_this_process, 0) << "a job ran in the calling process";
}

TEST(Workers, ATimeoutTooLongForTheClockEndsNoJob)
{
    // About 9.22e9 s is as far as the clock's nanoseconds count.
    for (const double timeout_s : {9.2e9, 9.3e9, 1e10, 1e300}) {
        SCOPED_TRACE(timeout_s);
        worker_pool_options o;
        o.workers = 2;
        o.job_timeout_s = timeout_s;
        const auto job = [](std::size_t i) {
            ::usleep(20000);
            return std::to_string(i);
        };
        const std::vector<job_result> r = run_jobs(4, o, nullptr, job);
        for (std::size_t i = 0; i < r.size(); ++i) {
            EXPECT_EQ(r[i].status, job_status::done) << r[i].reason;
        }
    }
}

TEST(Workers, AJobAndItsHandOverAllocateNothingOnceTheyRun)
{
    // Each job answers with the allocations its worker made since the job
    // before it returned; the caller counts its own between answers.
    constexpr std::size_t jobs = 200;
    constexpr std::size_t warm_up = 20; // room of the buffers, the first answers
    static std::size_t at_last_job = 0;
    const ostrel_sim::worker_job_into job = [](std::size_t, std::string &payload) {
        const std::size_t since = sim_test::allocations() - at_last_job;
        payload.append(reinterpret_cast<const char *>(&since), sizeof since);
        ::usleep(100);
        at_last_job = sim_test::allocations();
    };
    std::vector<std::size_t> indices(jobs);
    for (std::size_t i = 0; i < jobs; ++i) {
        indices[i] = i;
    }
    std::vector<std::size_t> in_workers;
    std::vector<std::size_t> in_caller;
    in_workers.reserve(jobs);
    in_caller.reserve(jobs);
    std::size_t at_last_answer = 0;
    worker_pool_options o;
    o.workers = 2;
    o.job_timeout_s = 10.0;
    ostrel_sim::run_jobs(indices, o, nullptr, job, [&](std::size_t, const job_result &r) {
        std::size_t since = 0;
        std::memcpy(&since, r.payload.data(), sizeof since);
        in_workers.push_back(since);
        in_caller.push_back(sim_test::allocations() - at_last_answer);
        at_last_answer = sim_test::allocations();
    });
    ASSERT_EQ(in_workers.size(), jobs);
    for (std::size_t i = warm_up; i < jobs; ++i) {
        EXPECT_EQ(in_workers[i], 0u) << "answer " << i;
        EXPECT_EQ(in_caller[i], 0u) << "answer " << i;
    }
}

TEST(Workers, OneSetupPerWorkerForManyJobs)
{
    worker_pool_options o;
    o.workers = 1;
    const auto job = [](std::size_t) {
        ++jobs_in_this_process;
        return std::to_string(setups_in_this_process) + "/" + std::to_string(jobs_in_this_process);
    };
    const std::vector<job_result> r = run_jobs(50, o, count_setup, job);
    for (std::size_t i = 0; i < r.size(); ++i) {
        EXPECT_EQ(r[i].payload, "1/" + std::to_string(i + 1));
    }
}

TEST(Workers, LargePayloadsArriveWhole)
{
    worker_pool_options o;
    o.workers = 3;
    const auto job = [](std::size_t i) {
        return std::string(300000 + i, static_cast<char>('a' + i));
    };
    const std::vector<job_result> r = run_jobs(6, o, nullptr, job);
    for (std::size_t i = 0; i < r.size(); ++i) {
        EXPECT_EQ(r[i].payload, job(i));
    }
}

TEST(Workers, SetupFailureAndBadOptionsThrow)
{
    worker_pool_options o;
    o.workers = 2;
    const auto failing_setup = [] { throw std::runtime_error("cannot load the FMU"); };
    EXPECT_THROW(
        {
            try {
                run_jobs(4, o, failing_setup, misbehaving_job);
            } catch (const std::runtime_error &e) {
                EXPECT_STREQ(e.what(), "cannot load the FMU");
                throw;
            }
        },
        std::runtime_error);
    o.workers = 0;
    EXPECT_THROW(run_jobs(4, o, nullptr, misbehaving_job), std::invalid_argument);
    o.workers = 1;
    o.job_timeout_s = -1.0;
    EXPECT_THROW(run_jobs(4, o, nullptr, misbehaving_job), std::invalid_argument);
}

TEST(Workers, StopFlagLeavesTheRestNotRun)
{
    static volatile std::sig_atomic_t stop = 0;
    worker_pool_options o;
    o.workers = 2;
    o.stop = &stop;
    std::vector<std::size_t> indices(100);
    for (std::size_t i = 0; i < indices.size(); ++i) {
        indices[i] = i;
    }
    std::size_t reported = 0;
    const auto slow = [](std::size_t i) {
        ::usleep(2000);
        return std::to_string(i);
    };
    ostrel_sim::run_jobs(indices, o, nullptr, slow, [&](std::size_t, const job_result &r) {
        EXPECT_EQ(r.status, job_status::done);
        if (++reported == 5) {
            stop = 1;
        }
    });
    EXPECT_GE(reported, 5u);
    EXPECT_LT(reported, 10u);
}

} // namespace

namespace {

// A pool across batches: each worker is set up once and gets every batch's
// bytes before its jobs, a worker lost in one batch is replaced, and the
// results of a batch are by index whatever the workers.
TEST(WorkerPool, WorkersLiveFromBatchToBatchAndGetEachBatchsBytes)
{
    worker_pool_options o;
    o.workers = 3;
    o.job_timeout_s = 5.0;
    const auto job = [](std::size_t index, const std::string &batch, std::string &payload) {
        ++jobs_in_this_process;
        if (batch == "crash" && index == 2) {
            std::abort();
        }
        // The process's setups, the index, a digest of the bytes, the process.
        std::size_t sum = 0;
        for (const char c : batch) {
            sum += static_cast<unsigned char>(c);
        }
        payload = std::to_string(setups_in_this_process) + ":" + std::to_string(index) + ":" +
                  std::to_string(batch.size()) + ":" + std::to_string(sum) + ":" +
                  std::to_string(::getpid());
    };
    ostrel_sim::worker_pool pool(o, count_setup, job);
    std::set<std::string> pids;
    // Bytes larger than a pipe holds, and of a length not a multiple of a
    // word, arrive whole.
    const std::string big(200003, 'x');
    const std::vector<std::string> batches = {"first", big, "crash", "", "last"};
    for (const std::string &batch : batches) {
        std::vector<std::size_t> indices = {0, 1, 2, 3, 4, 5, 6, 7};
        std::map<std::size_t, job_result> results;
        pool.run(indices, batch,
                 [&](std::size_t i, const job_result &r) { results.emplace(i, r); });
        ASSERT_EQ(results.size(), indices.size()) << batch.substr(0, 10);
        std::size_t sum = 0;
        for (const char c : batch) {
            sum += static_cast<unsigned char>(c);
        }
        for (const auto &[i, r] : results) {
            if (batch == "crash" && i == 2) {
                EXPECT_EQ(r.status, job_status::crashed);
                continue;
            }
            ASSERT_EQ(r.status, job_status::done) << r.reason;
            const std::string expected = "1:" + std::to_string(i) + ":" +
                                         std::to_string(batch.size()) + ":" + std::to_string(sum) +
                                         ":";
            EXPECT_EQ(r.payload.substr(0, expected.size()), expected);
            pids.insert(r.payload.substr(expected.size()));
        }
    }
    // The three workers and the one that replaced the lost one, at most.
    EXPECT_LE(pids.size(), 4u);
    EXPECT_EQ(jobs_in_this_process, 0) << "a job ran in the calling process";
}

TEST(WorkerPool, AStopEndsTheBatchAndTheNextStartsAfresh)
{
    static volatile std::sig_atomic_t stop = 0;
    worker_pool_options o;
    o.workers = 2;
    o.stop = &stop;
    ostrel_sim::worker_pool pool(o, nullptr,
                                 [](std::size_t index, const std::string &, std::string &payload) {
                                     ::usleep(2000);
                                     payload = std::to_string(index);
                                 });
    std::vector<std::size_t> indices(40);
    for (std::size_t i = 0; i < indices.size(); ++i) {
        indices[i] = i;
    }
    std::size_t done = 0;
    pool.run(indices, "", [&](std::size_t, const job_result &) {
        if (++done == 3) {
            stop = 1;
        }
    });
    EXPECT_LT(done, indices.size());
    stop = 0;
    std::size_t again = 0;
    pool.run(indices, "", [&](std::size_t i, const job_result &r) {
        again += r.status == job_status::done && r.payload == std::to_string(i) ? 1u : 0u;
    });
    EXPECT_EQ(again, indices.size());
}

} // namespace
