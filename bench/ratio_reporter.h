// Console output of Google Benchmark, followed by a table of every step
// figure as a ratio to the arithmetic floor of its configuration.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace ostrel_bench {

// Benchmark names the table pairs up: "<kind>/<configuration>", with kind
// "floor", "floor_overlapped", "kestu_step", "fmi_communication_step" or
// "control_period" (one period of the closed-loop simulator).
std::string floor_name(const std::string &config);
std::string overlapped_floor_name(const std::string &config);
std::string step_name(const std::string &config);
std::string communication_name(const std::string &config);
std::string period_name(const std::string &config);

// Highest ratios that count as met: the steps against their floor, the
// simulator's control period against kestu_step of its configuration.
inline constexpr double step_target_ratio = 1.5;
inline constexpr double communication_target_ratio = 2.0;
inline constexpr double period_target_ratio = 10.0;

class ratio_reporter : public benchmark::ConsoleReporter {
  public:
    // configs: the configuration names, in the order of the table's rows.
    explicit ratio_reporter(std::vector<std::string> configs);

    void ReportRuns(const std::vector<Run> &runs) override;
    void Finalize() override;

    // True when a benchmark stopped with an error (a failed check).
    bool any_failed() const;

  private:
    struct timing {
        double ns = 0.0;
        bool from_median = false;
    };
    std::vector<std::string> configs_;
    bool failed_ = false;
    std::map<std::string, timing> times_; // by benchmark name
};

} // namespace ostrel_bench
