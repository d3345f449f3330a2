// ostrel-sim: a run's metrics, formed period by period as the run goes.
//
// The meter holds a few numbers for each figure (the judged step, each load
// step, the peaks, the fault, the observer's error), never a record per
// period, so that a run's memory does not grow with its length. It gives
// the figures of the periods it was fed, whenever the run ends.
#ifndef OSTREL_SIM_CORE_RUN_METER_H
#define OSTREL_SIM_CORE_RUN_METER_H

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "analysis/response.h"
#include "core/closed_loop.h"

namespace ostrel_sim {

// What the metrics need of one control period.
struct period_figures {
    double y;       // the judged plant quantity
    double i_phase; // largest |true phase current|, A
    double i_dc;    // DC-link current, A
    double fault;   // fault signal
    double omega;   // plant speed, rad/s
    double vel_ref; // controller's vel_ref
    bool neutral;   // all three duties exactly 0.5
};

// The steps of a case as the meter sees them.
struct metered_step {
    long long period; // the period it acts at
    step_target target;
    bool of_judged; // a step of the judged setpoint
    double value;
};

class run_meter {
  public:
    // Prepares for a run of c. steps: the case's steps in its order, each at
    // its period; response_start: the judged setpoint's value after
    // initialisation, judged as a step at period 0 (to that value) when
    // response_set and no step of it is among the steps. Allocates only when
    // a case has more load steps than any before it.
    void start(const sim_case &c, const std::vector<metered_step> &steps, double response_start,
               bool response_set);

    // Period k, fed in order from 0.
    void add(long long k, const period_figures &f);

    // The figures of periods 0 .. last (last >= 0, the last period fed) into r:
    // response, load_steps, itae, the peaks, the fault and the observer
    // comparison.
    void finish(long long last, run_result &r) const;

  private:
    // A load step's window, judged against the judged setpoint's target
    // when its step has acted by the end of the run, else against the
    // setpoint's start value: both are kept while it is not known which.
    struct load_window {
        long long k;
        long long end; // exclusive
        double tau_load_nm;
        disturbance_meter against_target;
        disturbance_meter against_start;
    };

    double dt_s_ = 0.0;
    double response_start_ = 0.0;
    bool judges_ = false;      // the case has a judged step
    long long k_step_ = 0;     // its period
    long long k_step_end_ = 0; // exclusive: the next step of anything
    double target_ = 0.0;      // its setpoint after the step
    std::optional<step_meter> step_;
    std::vector<load_window> loads_;

    // The time-weighted absolute error (run_result::itae): the judged
    // setpoint's steps from the judged one on (period, value), the next to
    // act, the setpoint in force and the sum so far.
    bool itae_formed_ = false;
    std::vector<std::pair<long long, double>> setpoints_;
    std::size_t next_setpoint_ = 0;
    double setpoint_ = 0.0;
    double itae_ = 0.0;

    long long k_phase_ = 0;
    double i_phase_peak_ = 0.0;
    long long k_dc_ = 0;
    double i_dc_peak_ = 0.0;
    long long k_fault_ = -1;
    double fault_value_ = 0.0;
    double omega_at_fault_ = 0.0;
    bool neutral_after_fault_ = true;

    bool compare_observer_ = false;
    long long k_observer_from_ = 0;
    double observer_sum_ = 0.0;
    double observer_worst_ = 0.0;
    double observer_fastest_ = 0.0;
    period_figures last_{};
};

} // namespace ostrel_sim

#endif // OSTREL_SIM_CORE_RUN_METER_H
