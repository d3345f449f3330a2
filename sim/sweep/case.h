// ostrel-sim sweep: what one case gives back. Its metrics are those of a
// run (core/metrics.h).
#ifndef OSTREL_SIM_SWEEP_CASE_H
#define OSTREL_SIM_SWEEP_CASE_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/metrics.h"

namespace ostrel_sim {

enum class case_status {
    ok,        // the run completed without a fault
    tripped,   // the run completed; the safety monitor latched a fault
    diverged,  // the plant state went non-finite; the run stopped there
    error,     // the case could not run (e.g. a plant parameter out of range)
    crashed,   // the worker died running it
    timed_out, // it ran past --case-timeout
};

// "ok", "tripped", "diverged", "error", "crashed", "timed out".
const char *case_status_name(case_status s);
std::optional<case_status> case_status_from_name(std::string_view name);

struct case_outcome {
    case_status status = case_status::error;
    std::string reason;          // why, for every status but ok and tripped; one line
    std::vector<double> metrics; // by run_metrics(), the fault code
                                 // included; NaN: could not be formed
    std::vector<double> extra;   // by extra_metrics(); NaN: could not be formed. Empty:
                                 // not carried (a journal leaves them out)
    double loop_s = 0.0;         // wall time of the run's period loop, s (timings only)
};

// Metric m of o (by find_metric); NaN when o does not hold it.
double metric_of(const case_outcome &o, const metric_ref &m);

// One line of text (tab-separated; the reason's tabs and line breaks become
// spaces), and back: the outcome in the journal. decode throws
// std::runtime_error on a malformed text.
std::string encode_outcome(const case_outcome &o);
void append_encoded_outcome(const case_outcome &o, std::string &out);
case_outcome decode_outcome(std::string_view text);

// A binary record, and back: the worker's answer to the sweep, every
// number as its bits (status, the count of metrics, the metrics, the count
// of extra metrics (0 or all of them), the extra metrics, loop_s, the
// reason's length, the reason). append writes at the end of out; read
// fills o, reusing its storage, and throws std::runtime_error for a record
// of another shape.
void append_outcome_record(const case_outcome &o, std::string &out);
void read_outcome_record(std::string_view record, case_outcome &o);

} // namespace ostrel_sim

#endif // OSTREL_SIM_SWEEP_CASE_H
