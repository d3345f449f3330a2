// The optimizer's own cost: the cases of its evaluations per second against
// the sweep's cases per second, on the same worker processes and the same
// cases (the velocity scenario, 0.2 s, inertia +-50 % and resistance +-20 %
// drawn per sample). A sweep iteration is the cost of 768 cases to a sweep
// as a front end runs it (folder, journal, workers that each load the FMU,
// results.csv): a sweep of twice as many less one of as many;
// an optimizer iteration is one evaluation of a candidate on the pool
// (candidate_runner::evaluate: its workers are forks of the process that
// holds the loaded FMU), without the margin measurement, whose frequency
// points are not sweep cases. The table at the end gives the ratio; the
// optimizer's overhead is 1 - ratio (target <= 5 %).
//   build/default/bench/ostrel_optimize_bench [--benchmark_min_time=2]
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/resources.h"
#include "optimize/evaluate.h"
#include "optimize/problem.h"
#include "sweep/loop_sweep.h"

namespace {

using namespace ostrel_sim;

constexpr std::size_t samples_per_candidate = 96;
constexpr std::size_t evaluations_per_sweep = 8; // a sweep iteration's cases, in evaluations

const sweep_fmu &fmu()
{
    static const sweep_fmu f(default_fmu_path());
    return f;
}

optimize_plan problem(std::size_t samples)
{
    optimize_plan p;
    p.cases.scenario = "velocity";
    p.cases.t_end_s = 0.2;
    p.cases.random = {parse_random("plant.J_kgm2=tol:2e-5:50"),
                      parse_random("plant.Rs_ohm=tol:0.11:20")};
    p.cases.samples = samples;
    p.cases.requirements = {parse_require("overshoot_pct<=10")};
    return p;
}

// The seconds of one sweep of `samples` cases into dir, its summary kept
// off the benchmark's table; negative when the sweep failed.
double sweep_seconds(const optimize_plan &p, std::size_t samples, const sweep_settings &s)
{
    sweep_plan plan = p.cases;
    plan.samples = samples;
    std::fflush(stdout);
    const int saved = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    const auto t0 = std::chrono::steady_clock::now();
    const int status = run_loop_sweep(fmu(), plan, s, loop_sweep_options{});
    const auto t1 = std::chrono::steady_clock::now();
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(null);
    ::close(saved);
    if (status != 0 && status != 8) {
        return -1.0;
    }
    return std::chrono::duration<double>(t1 - t0).count();
}

// A sweep's cost of n cases: a sweep of 2n less one of n, so that what
// every sweep does once (the folder, the FMU's digest, starting and loading
// the workers, results.csv and the summary) is left out, as in
// scripts/bench-sweep.
void sweep_cases(benchmark::State &state)
{
    const auto workers = static_cast<unsigned>(state.range(0));
    const optimize_plan p = problem(samples_per_candidate);
    const std::size_t n = samples_per_candidate * evaluations_per_sweep;
    const std::string dir = std::filesystem::temp_directory_path().string() +
                            "/ostrel-optimize-bench-" + std::to_string(::getpid());
    sweep_settings s;
    s.out_dir = dir;
    s.workers = workers;
    s.force = true;
    s.quiet = true;
    s.plots = false;
    std::size_t cases = 0;
    for (auto _ : state) {
        const double one = sweep_seconds(p, n, s);
        const double two = sweep_seconds(p, 2 * n, s);
        if (one < 0.0 || two < 0.0) {
            state.SkipWithError("the sweep failed");
            break;
        }
        state.SetIterationTime(std::max(two - one, 1e-9));
        cases += n;
    }
    std::filesystem::remove_all(dir);
    state.counters["cases_per_s"] =
        benchmark::Counter(static_cast<double>(cases), benchmark::Counter::kIsRate);
}

void optimizer_evaluations(benchmark::State &state)
{
    const auto workers = static_cast<unsigned>(state.range(0));
    const optimize_plan p = problem(samples_per_candidate);
    candidate_runner runner(fmu().folder(), p, workers);
    std::vector<double> gains;
    for (const decision_variable &d : runner.problem().gains) {
        gains.push_back(d.start);
    }
    std::size_t cases = 0;
    std::size_t evaluations = 0;
    for (auto _ : state) {
        std::vector<case_outcome> outcomes;
        margin_values margins;
        if (!runner.evaluate(gains, outcomes, margins)) {
            state.SkipWithError("stopped");
            break;
        }
        benchmark::DoNotOptimize(outcomes.data());
        cases += outcomes.size();
        ++evaluations;
    }
    state.counters["cases_per_s"] =
        benchmark::Counter(static_cast<double>(cases), benchmark::Counter::kIsRate);
    state.counters["evaluations_per_s"] =
        benchmark::Counter(static_cast<double>(evaluations), benchmark::Counter::kIsRate);
}

void worker_counts(benchmark::internal::Benchmark *b)
{
    const long cores = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    for (long w = 1; w <= cores && w <= 8; w *= 2) {
        b->Arg(w);
    }
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(sweep_cases)->Apply(worker_counts)->UseManualTime();
BENCHMARK(optimizer_evaluations)->Apply(worker_counts)->UseRealTime();

// The console table, then optimizer against sweep by worker count.
class ratio_table : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            // One figure per benchmark: the run itself, or with repetitions
            // their median.
            const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            const auto c = r.counters.find("cases_per_s");
            if ((single || median) && c != r.counters.end() && !r.error_occurred) {
                rates_[{r.run_name.function_name, r.run_name.args}] = c->second.value;
            }
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\n%8s %16s %18s %14s %8s\n", "workers", "sweep cases/s", "optimizer cases/s",
                    "evaluations/s", "ratio");
        for (const auto &[key, rate] : rates_) {
            if (key.first != "optimizer_evaluations") {
                continue;
            }
            const auto sweep = rates_.find({"sweep_cases", key.second});
            if (sweep == rates_.end()) {
                continue;
            }
            std::printf("%8s %16.1f %18.1f %14.2f %8.3f\n", key.second.c_str(), sweep->second, rate,
                        rate / static_cast<double>(samples_per_candidate), rate / sweep->second);
        }
    }

  private:
    std::map<std::pair<std::string, std::string>, double> rates_; // by name and argument
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    ratio_table table;
    benchmark::RunSpecifiedBenchmarks(&table);
    benchmark::Shutdown();
    return 0;
}
