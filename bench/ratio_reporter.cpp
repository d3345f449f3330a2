// The ratio table after the benchmark runs (see ratio_reporter.h).
#include "ratio_reporter.h"

#include <cstdarg>
#include <cstdio>
#include <ostream>
#include <unistd.h>
#include <utility>

namespace ostrel_bench {

std::string floor_name(const std::string &config)
{
    return "floor/" + config;
}

std::string overlapped_floor_name(const std::string &config)
{
    return "floor_overlapped/" + config;
}

std::string step_name(const std::string &config)
{
    return "kestu_step/" + config;
}

std::string communication_name(const std::string &config)
{
    return "fmi_communication_step/" + config;
}

std::string period_name(const std::string &config)
{
    return "control_period/" + config;
}

namespace {

// Appends printf-style text to the reporter's stream.
void print(std::ostream &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void print(std::ostream &out, const char *format, ...)
{
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    out << line;
}

} // namespace

// Coloured only on a terminal.
ratio_reporter::ratio_reporter(std::vector<std::string> configs)
    : benchmark::ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular),
      configs_(std::move(configs))
{
}

// Keeps one time per benchmark: the median when repetitions give one, else
// the fastest single run.
void ratio_reporter::ReportRuns(const std::vector<Run> &runs)
{
    benchmark::ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
        if (run.error_occurred) {
            failed_ = true;
            continue;
        }
        const double ns =
            run.GetAdjustedRealTime() * (run.time_unit == benchmark::kNanosecond    ? 1.0
                                         : run.time_unit == benchmark::kMicrosecond ? 1e3
                                         : run.time_unit == benchmark::kMillisecond ? 1e6
                                                                                    : 1e9);
        timing &t = times_[run.run_name.function_name];
        if (run.run_type == Run::RT_Aggregate) {
            if (run.aggregate_name == "median") {
                t = timing{ns, true};
            }
        } else if (!t.from_median && (t.ns == 0.0 || ns < t.ns)) {
            t.ns = ns;
        }
    }
}

bool ratio_reporter::any_failed() const
{
    return failed_;
}

void ratio_reporter::Finalize()
{
    benchmark::ConsoleReporter::Finalize();
    auto time_of = [this](const std::string &name) {
        const auto found = times_.find(name);
        return (found != times_.end()) ? found->second.ns : 0.0;
    };
    std::ostream &out = GetOutputStream();
    print(out, "\nRatios to the arithmetic floor (real time per step, ns; the targets are "
               "against the chained floor,\nthe overlapped floor is for comparison)\n");
    print(out, "%-22s %7s %7s | %10s %6s %4s %7s | %8s %6s %4s\n", "configuration", "floor",
          "overlap", "kestu_step", "ratio", "", "/overlap", "fmi_step", "ratio", "");
    bool all_met = true;
    int rows = 0;
    for (const std::string &config : configs_) {
        const double floor_ns = time_of(floor_name(config));
        const double overlap_ns = time_of(overlapped_floor_name(config));
        const double step_ns = time_of(step_name(config));
        const double comm_ns = time_of(communication_name(config));
        if (floor_ns <= 0.0 || (step_ns <= 0.0 && comm_ns <= 0.0)) {
            continue; // filtered out or failed
        }
        ++rows;
        print(out, "%-22s %7.2f %7.2f |", config.c_str(), floor_ns, overlap_ns);
        if (step_ns > 0.0) {
            const double ratio = step_ns / floor_ns;
            const bool met = ratio <= step_target_ratio;
            all_met = all_met && met;
            print(out, " %10.2f %5.2fx %4s", step_ns, ratio, met ? "ok" : "MISS");
            if (overlap_ns > 0.0) {
                print(out, " %6.2fx |", step_ns / overlap_ns);
            } else {
                print(out, " %7s |", "-");
            }
        } else {
            print(out, " %10s %6s %4s %7s |", "-", "-", "", "-");
        }
        if (comm_ns > 0.0) {
            const double ratio = comm_ns / floor_ns;
            const bool met = ratio <= communication_target_ratio;
            all_met = all_met && met;
            print(out, " %8.2f %5.2fx %4s", comm_ns, ratio, met ? "ok" : "MISS");
        } else {
            print(out, " %8s %6s %4s", "-", "-", "");
        }
        print(out, "\n");
    }
    int period_rows = 0;
    for (const std::string &config : configs_) {
        const double period_ns = time_of(period_name(config));
        const double step_ns = time_of(step_name(config));
        if (period_ns <= 0.0 || step_ns <= 0.0) {
            continue;
        }
        if (period_rows++ == 0) {
            print(out, "\nThe simulator's control period (plant included, no CSV) against "
                       "kestu_step (ns)\n");
            print(out, "%-22s %14s %10s %6s\n", "configuration", "control_period", "kestu_step",
                  "ratio");
        }
        const double ratio = period_ns / step_ns;
        const bool met = ratio <= period_target_ratio;
        all_met = all_met && met;
        print(out, "%-22s %14.2f %10.2f %5.2fx %4s\n", config.c_str(), period_ns, step_ns, ratio,
              met ? "ok" : "MISS");
    }
    print(out,
          "Targets: kestu_step <= %.1fx, communication step <= %.1fx its floor, control period "
          "<= %.0fx kestu_step: %s\n",
          step_target_ratio, communication_target_ratio, period_target_ratio,
          (rows == 0 && period_rows == 0) ? "not measured in this run"
          : all_met                       ? "all met"
                                          : "NOT all met");
    out.flush();
}

} // namespace ostrel_bench
