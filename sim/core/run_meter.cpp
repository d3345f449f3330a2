#include "core/run_meter.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "core/metrics.h"

namespace ostrel_sim {

namespace {

// The period of the first step after `from`, or LLONG_MAX: a window that
// opens at `from` closes there.
long long window_end(const std::vector<metered_step> &steps, long long from)
{
    long long end = LLONG_MAX;
    for (const metered_step &s : steps) {
        if (s.period > from && s.period < end) {
            end = s.period;
        }
    }
    return end;
}

} // namespace

void run_meter::start(const sim_case &c, const std::vector<metered_step> &steps,
                      double response_start, bool response_set)
{
    dt_s_ = c.dt_s;
    response_start_ = response_start;

    // The judged step: the first of the judged setpoint, else its setting,
    // judged as a step at the start.
    judges_ = false;
    if (!c.response_ref.empty()) {
        for (const metered_step &s : steps) {
            if (s.of_judged) {
                judges_ = true;
                k_step_ = s.period;
                target_ = s.value;
                break;
            }
        }
        if (!judges_ && response_set) {
            judges_ = true;
            k_step_ = 0;
            target_ = response_start;
        }
    }
    step_.reset();
    if (judges_) {
        k_step_end_ = window_end(steps, k_step_);
        step_.emplace(c.dt_s, target_, settling_band);
    }

    // Against a setpoint that follows a profile a load step has no fixed
    // reference to deviate from.
    const bool profiled =
        std::any_of(c.profiles.begin(), c.profiles.end(),
                    [&](const profile_setting &p) { return p.name == c.response_ref; });

    // The time-weighted error follows the judged setpoint through its steps
    // (a profile's values are not seen here: then it is not formed).
    itae_formed_ = judges_ && !profiled;
    setpoints_.clear();
    if (itae_formed_) {
        for (const metered_step &s : steps) {
            if (s.of_judged && s.period >= k_step_) {
                setpoints_.emplace_back(s.period, s.value);
            }
        }
    }
    next_setpoint_ = 0;
    setpoint_ = target_;
    itae_ = 0.0;
    loads_.clear();
    const double target = judges_ ? target_ : response_start;
    for (const metered_step &s : steps) {
        if (profiled || s.target != step_target::load_torque) {
            continue;
        }
        loads_.push_back(
            {s.period, window_end(steps, s.period), s.value,
             disturbance_meter(c.dt_s, target, settling_band * std::fabs(target - response_start)),
             disturbance_meter(c.dt_s, response_start,
                               settling_band * std::fabs(response_start - response_start))});
    }

    k_phase_ = 0;
    i_phase_peak_ = 0.0;
    k_dc_ = 0;
    i_dc_peak_ = 0.0;
    k_fault_ = -1;
    fault_value_ = 0.0;
    omega_at_fault_ = 0.0;
    neutral_after_fault_ = true;

    compare_observer_ = c.compare_observer;
    k_observer_from_ = static_cast<long long>(std::ceil(0.01 / c.dt_s));
    observer_sum_ = 0.0;
    observer_worst_ = 0.0;
    observer_fastest_ = 0.0;
    last_ = period_figures{};
}

void run_meter::add(long long k, const period_figures &f)
{
    if (step_ && k >= k_step_ && k < k_step_end_) {
        step_->add(f.y);
    }
    if (itae_formed_ && k >= k_step_) {
        while (next_setpoint_ < setpoints_.size() && setpoints_[next_setpoint_].first <= k) {
            setpoint_ = setpoints_[next_setpoint_].second;
            ++next_setpoint_;
        }
        const double t_s = static_cast<double>(k - k_step_) * dt_s_;
        itae_ += t_s * std::fabs(setpoint_ - f.y) * dt_s_;
    }
    for (load_window &l : loads_) {
        if (k >= l.k && k < l.end) {
            l.against_target.add(f.y);
            l.against_start.add(f.y);
        }
    }

    if (k == 0 || f.i_phase > i_phase_peak_) {
        i_phase_peak_ = f.i_phase;
        k_phase_ = k;
    }
    if (k == 0 || std::fabs(f.i_dc) > std::fabs(i_dc_peak_)) {
        i_dc_peak_ = f.i_dc;
        k_dc_ = k;
    }

    if (k_fault_ < 0 && f.fault != 0.0) {
        k_fault_ = k;
        fault_value_ = f.fault;
        omega_at_fault_ = f.omega;
    }
    if (k_fault_ >= 0) {
        neutral_after_fault_ = neutral_after_fault_ && f.neutral;
    }

    if (compare_observer_ && k >= k_observer_from_) {
        const double e = f.vel_ref - f.omega;
        observer_sum_ += e * e;
        observer_worst_ = std::max(observer_worst_, std::fabs(e));
        observer_fastest_ = std::max(observer_fastest_, std::fabs(f.omega));
    }
    last_ = f;
}

void run_meter::finish(long long last, run_result &r) const
{
    const bool stepped = judges_ && k_step_ <= last;
    if (stepped) {
        r.response.judged = true;
        r.response.k_step = k_step_;
        r.response.k_end = std::min(k_step_end_ - 1, last);
        r.response.target = target_;
        r.response.y_start = step_->first();
        r.response.r = step_->result();
    }
    if (stepped && itae_formed_) {
        r.itae = itae_;
    }
    for (const load_window &l : loads_) {
        if (l.k <= last) {
            r.load_steps.push_back(
                {l.k, l.tau_load_nm,
                 stepped ? l.against_target.result() : l.against_start.result()});
        }
    }

    r.i_phase_peak_a = i_phase_peak_;
    r.k_phase_peak = k_phase_;
    r.i_dc_peak_a = i_dc_peak_;
    r.k_dc_peak = k_dc_;
    r.k_fault = k_fault_;
    if (k_fault_ >= 0) {
        r.fault_value = fault_value_;
        r.omega_at_fault_rad_s = omega_at_fault_;
        r.neutral_after_fault = neutral_after_fault_;
    }
    r.omega_end_rad_s = last_.omega;

    if (compare_observer_) {
        // From 10 ms on; a run that ended before is compared at its last period.
        const long long from = std::min(last, k_observer_from_);
        double sum = observer_sum_;
        double worst = observer_worst_;
        double fastest = observer_fastest_;
        if (from < k_observer_from_) {
            const double e = last_.vel_ref - last_.omega;
            sum = 0.0;
            sum += e * e;
            worst = std::max(0.0, std::fabs(e));
            fastest = std::max(0.0, std::fabs(last_.omega));
        }
        r.observer_compared = true;
        r.k_observer_from = from;
        r.observer_rms_rad_s = std::sqrt(sum / static_cast<double>(last + 1 - from));
        r.observer_worst_rad_s = worst;
        r.observer_fastest_rad_s = fastest;
    }
}

} // namespace ostrel_sim
