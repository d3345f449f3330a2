// ostrel-sim: the metrics of a run, one table of name, unit and the figure
// of the run result it shows.
//
// The table is the one list of metrics: a sweep's results.csv columns and
// summary, --require, the sweep's help and the manual's table of metrics
// are made from it. A metric that cannot be formed (no step judged, 90 %
// not reached, not settled, a diverged run) is NaN.
#ifndef OSTREL_SIM_CORE_METRICS_H
#define OSTREL_SIM_CORE_METRICS_H

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/closed_loop.h"

namespace ostrel_sim {

// The band a settled response stays within, as a fraction of the judged
// change: the step's settling time and a load step's recovery are to it.
inline constexpr double settling_band = 0.02;

// settling_band as the summaries write it: "2 %".
std::string settling_band_text();

struct run_metric {
    const char *name;        // results.csv column and --require name, with its unit
    const char *unit;        // "s", "%", "A", "J", or "" for a pure number
    std::string meaning;     // one line, for the help and the manual
    bool magnitude;          // the worst case is the largest |value| (else the largest value)
    bool kept_when_diverged; // formed also when the run diverged (else NaN there)
    double (*value)(const run_result &); // NaN when it cannot be formed
};

inline constexpr std::size_t metric_count = 8;

// The metrics in the order of results.csv's columns.
const std::array<run_metric, metric_count> &run_metrics();

// The names of run_metrics(), in order.
std::vector<std::string> run_metric_names();

// Each metric of r, in the order of run_metrics(); NaN where one cannot be
// formed (and every metric not kept_when_diverged of a diverged run).
std::array<double, metric_count> metric_values(const run_result &r);

// Metrics a run also forms that its listings (results.csv and a sweep's
// journal, the summaries, run.mat, the Python module's metrics) leave out,
// so that those stay as they are: an optimization's objective may name
// them. Their figures follow run_metrics()' in a case's outcome.
//   itae  run_result::itae (the judged quantity's unit times s^2)
inline constexpr std::size_t extra_metric_count = 1;
const std::array<run_metric, extra_metric_count> &extra_metrics();

// Each extra metric of r, in the order of extra_metrics(), NaN as in
// metric_values.
std::array<double, extra_metric_count> extra_metric_values(const run_result &r);

// A metric of run_metrics() (extra false) or of extra_metrics() (extra
// true) by its name; std::nullopt for a name of neither.
struct metric_ref {
    bool extra = false;
    std::size_t index = 0;
    const run_metric &metric() const;
};
std::optional<metric_ref> find_metric(const std::string &name);

} // namespace ostrel_sim

#endif // OSTREL_SIM_CORE_METRICS_H
