#include "core/metrics.h"

#include <limits>

#include "base/number_text.h"

namespace ostrel_sim {

namespace {

constexpr double not_formed = std::numeric_limits<double>::quiet_NaN();

// The judged step changed the setpoint, so that its figures can be formed.
bool rises(const run_result &r)
{
    return r.response.judged && r.response.r.rises;
}

double rise_time(const run_result &r)
{
    return rises(r) && r.response.r.reached_90 ? r.response.r.rise_time_s : not_formed;
}

double overshoot(const run_result &r)
{
    return rises(r) ? r.response.r.overshoot_pct : not_formed;
}

double settling_time(const run_result &r)
{
    return rises(r) && r.response.r.settled ? r.response.r.settling_time_s : not_formed;
}

double steady_error(const run_result &r)
{
    return r.response.judged ? r.response.r.steady_state_error : not_formed;
}

double peak_current(const run_result &r)
{
    return r.i_phase_peak_a;
}

double peak_dc_current(const run_result &r)
{
    return r.i_dc_peak_a;
}

double energy(const run_result &r)
{
    return r.final_state.e_dc_j;
}

double fault_code(const run_result &r)
{
    return r.k_fault >= 0 ? r.fault_value : 0.0;
}

double itae(const run_result &r)
{
    return r.itae;
}

template <std::size_t N>
std::array<double, N> values_of(const std::array<run_metric, N> &table, const run_result &r)
{
    std::array<double, N> values{};
    const bool diverged = r.status == run_status::diverged;
    for (std::size_t i = 0; i < N; ++i) {
        const run_metric &m = table[i];
        values[i] = diverged && !m.kept_when_diverged ? not_formed : m.value(r);
    }
    return values;
}

} // namespace

std::string settling_band_text()
{
    return num(100.0 * settling_band) + " %";
}

const std::array<run_metric, metric_count> &run_metrics()
{
    static const std::array<run_metric, metric_count> table = {{
        {"rise_time_s", "s", "10-90 % rise time of the judged step", false, false, rise_time},
        {"overshoot_pct", "%", "overshoot beyond the setpoint, in % of the step", false, false,
         overshoot},
        {"settling_time_s", "s", "time to stay within " + settling_band_text() + " of the step",
         false, false, settling_time},
        {"steady_error", "", "setpoint - judged quantity at the end of the step", true, false,
         steady_error},
        {"peak_current_a", "A", "largest true phase current", false, false, peak_current},
        {"peak_dc_current_a", "A", "DC-link current of the largest magnitude", true, false,
         peak_dc_current},
        {"energy_j", "J", "energy drawn from the DC link", false, false, energy},
        {"fault", "", "latched fault code (0 none)", false, true, fault_code},
    }};
    return table;
}

std::vector<std::string> run_metric_names()
{
    std::vector<std::string> names;
    for (const run_metric &m : run_metrics()) {
        names.emplace_back(m.name);
    }
    return names;
}

std::array<double, metric_count> metric_values(const run_result &r)
{
    return values_of(run_metrics(), r);
}

const std::array<run_metric, extra_metric_count> &extra_metrics()
{
    static const std::array<run_metric, extra_metric_count> table = {{
        {"itae", "",
         "integral of the time-weighted absolute error from the judged step, in the judged "
         "quantity's unit times s^2",
         false, false, itae},
    }};
    return table;
}

std::array<double, extra_metric_count> extra_metric_values(const run_result &r)
{
    return values_of(extra_metrics(), r);
}

const run_metric &metric_ref::metric() const
{
    return extra ? extra_metrics()[index] : run_metrics()[index];
}

std::optional<metric_ref> find_metric(const std::string &name)
{
    for (std::size_t i = 0; i < metric_count; ++i) {
        if (name == run_metrics()[i].name) {
            return metric_ref{false, i};
        }
    }
    for (std::size_t i = 0; i < extra_metric_count; ++i) {
        if (name == extra_metrics()[i].name) {
            return metric_ref{true, i};
        }
    }
    return std::nullopt;
}

} // namespace ostrel_sim
