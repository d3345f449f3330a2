// ostrel-sim: the simulation core. A closed_loop owns a loaded controller FMU
// (fmu_host.h) and, for each run, a plant (plant.h); it takes a case, runs
// it period by period and answers a result record. Front ends (the command
// line, the benchmark, sweeps, frequency responses) are clients of it.
//
// One control period of length dt at t = k dt: apply the case's steps due at
// k and write its profiles' values at t; the hooks' before_step (inputs
// of their own, e.g. a measurement's sine); sample the plant's sensors and
// write them in one call; one communication step from t of length dt; read
// the loop outputs; the hooks' after_step (the CSV row: the plant at t, the
// controller's outputs of the step taken at t); the hooks' before_advance (a
// disturbance at the plant's input); advance the plant by dt with the three
// duties held. A run has t_end/dt + 1 periods, the last without a plant
// advance. The loop allocates nothing, and the run's metrics are formed as
// it goes (run_meter.h), so its memory does not grow with its length.
//
// Every run starts from the same state: the first instantiates the FMU,
// every later one resets it; then, in initialisation mode, the start values
// of the description's inputs and parameters and the case's settings are
// written. A run on a used closed_loop gives the same numbers as the first
// run in a fresh process, except where the FMU keeps outputs across a reset
// that it does not recompute (the controller's i_d_meas and i_q_meas when
// its very first step trips).
#ifndef OSTREL_SIM_CLOSED_LOOP_H
#define OSTREL_SIM_CLOSED_LOOP_H

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "analysis/response.h"
#include "core/scenario.h"
#include "fmi_host/fmu_host.h"
#include "plant/plant.h"

namespace ostrel_sim {

// ---- The signals the host exchanges with the controller every period --------

// Written from the plant's sensors, in one call, in this order.
enum sensor_index : std::size_t {
    sensor_theta_m,
    sensor_omega_m,
    sensor_i_a,
    sensor_i_b,
    sensor_v_dc,
    sensor_count
};
inline constexpr const char *sensor_names[sensor_count] = {"theta_m", "omega_m", "i_a", "i_b",
                                                           "v_dc"};

// Read after each step, in one call, in this order.
enum output_index : std::size_t {
    out_duty_a,
    out_duty_b,
    out_duty_c,
    out_fault,
    out_vel_ref,
    output_count
};
inline constexpr const char *output_names[output_count] = {"duty_a", "duty_b", "duty_c", "fault",
                                                           "vel_ref"};

// True when name is one of the sensor inputs (written by the host every
// period, so a setting of it would be overwritten).
bool is_sensor_input(const std::string &name);

// ---- The case -------------------------------------------------------------------

// Everything that defines a run. Plain data.
struct sim_case {
    std::string name = "run";        // names the FMU instance, "ostrel-sim-<name>"
    std::string title;               // for the summary
    double t_end_s = 0.5;            // simulated time, s, > 0
    double dt_s = 1e-4;              // control period = communication step, s, > 0
    std::vector<setting> controller; // written in initialisation mode, in order
    plant_params plant;
    std::vector<step> steps; // in time order
    // Inputs written every period with their profile's value at t = k dt,
    // after the steps due at k and before the hooks' before_step.
    std::vector<profile_setting> profiles;
    // The judged response: the first step of response_ref among the steps,
    // or, when there is none, a setting of it, judged as a step at the start.
    // Empty: nothing is judged.
    std::string response_ref;
    measured response = measured::theta_m_rad;
    bool compare_observer = false; // vel_ref (the speed in use) against the plant's speed
    bool record = true;            // form the metrics as the run goes (off: none)
};

// The period at which something due at t_s acts: the first at or after it.
long long period_of(double t_s, double dt_s);

// The number of control periods of a case: floor(t_end / dt), to 1e-9 of a
// period.
long long period_count(const sim_case &c);

// The case of a scenario at the period dt_s: its settings, its plant
// parameters over the plant's defaults, its steps, its profiles (each over
// the setting and steps of its signal) and its response. Throws
// scenario_error naming an unknown plant parameter.
sim_case case_of(const scenario &s, double dt_s);

// A controller setting that replaces the case's setting, steps and profile of
// that signal (it is appended to the settings).
void override_signal(sim_case &c, const std::string &name, double value);

// A profile that drives the signal every period; it replaces the case's
// setting, steps and profile of that signal.
void override_profile(sim_case &c, const std::string &name, const setpoint_profile &p);

// A plant parameter by its plant_param_table name; false when there is none.
bool override_plant(sim_case &c, const std::string &name, double value);

// ---- The result -------------------------------------------------------------------

enum class run_status {
    completed,   // every period ran
    diverged,    // a plant quantity, a sensor value or a duty went non-finite
    interrupted, // the stop flag was raised; the run ended at a period boundary
};

const char *status_name(run_status s); // "completed", "diverged", "interrupted"

// The judged setpoint step, over periods [k_step, k_end].
struct step_metrics {
    bool judged = false; // false: the setpoint does not step in this run
    long long k_step = 0;
    long long k_end = 0;
    double target = 0.0;  // the setpoint after the step
    double y_start = 0.0; // the measured quantity at k_step
    step_response r;
};

// A load step at period k, judged against the judged setpoint's target up to
// the next step of anything, with a band of settling_band (core/metrics.h)
// of the judged change.
struct load_step_metrics {
    long long k = 0;
    double tau_load_nm = 0.0;
    disturbance_response d;
};

// Plain data. Metrics are over the periods that ran (0 .. last_period).
struct run_result {
    run_status status = run_status::completed;
    long long periods = 0;     // planned: the case's period count
    long long last_period = 0; // the last period that ran
    // When diverged: the period and the first quantity found non-finite
    // (a run.csv column name, or "sensor <input>").
    long long k_diverged = -1;
    std::string diverged_quantity;

    step_metrics response;
    std::vector<load_step_metrics> load_steps;
    // The integral of the absolute error weighted by time, in the judged
    // quantity's unit times s^2: from the judged step's period k0 to the
    // last period that ran, the sum in period order of
    //   ((k - k0) dt) |r_k - y_k| dt,
    // r_k the judged setpoint in force at period k (its later steps
    // included), y_k the judged quantity. NaN when no step is judged or
    // the judged setpoint follows a profile.
    double itae = std::numeric_limits<double>::quiet_NaN();

    double i_max_a = 0.0; // the controller's current limit after initialisation
    double i_phase_peak_a = 0.0;
    long long k_phase_peak = 0;
    double i_dc_peak_a = 0.0; // signed, of the largest magnitude
    long long k_dc_peak = 0;

    long long k_fault = -1;           // first period with fault != 0, or -1
    double fault_value = 0.0;         // the fault signal there
    bool neutral_after_fault = false; // all duties exactly 0.5 from k_fault on
    double omega_at_fault_rad_s = 0.0;

    bool observer_compared = false;
    long long k_observer_from = 0; // from 10 ms on
    double observer_rms_rad_s = 0.0;
    double observer_worst_rad_s = 0.0;
    double observer_fastest_rad_s = 0.0;

    plant_state final_state; // with its energy accounts
    double e_magnetic_j = 0.0;
    double e_kinetic_j = 0.0;
    double omega_end_rad_s = 0.0;

    double wall_s = 0.0; // of the period loop
};

// ---- Observers --------------------------------------------------------------------

// The controller's signals, by value reference, during a run.
class controller_io {
  public:
    explicit controller_io(fmu_host &fmu) : fmu_(fmu)
    {
    }
    // Throws fmu_error "FMU lacks variable 'name'".
    std::uint32_t reference(const std::string &name) const
    {
        return fmu_.real_reference(name);
    }
    void set(std::uint32_t vr, double value)
    {
        fmu_.set_real(&vr, 1, &value);
    }
    void get(const std::uint32_t *vr, std::size_t n, double *values)
    {
        fmu_.get_real(vr, n, values);
    }

  private:
    fmu_host &fmu_;
};

// One period as the hooks see it after the controller's step.
struct period_sample {
    long long k;
    double t_s;
    const double *outputs; // output_count values, by output_index
    const plant_state &x;  // the plant at t
    const plant_signals &s;
    const plant_inputs &u; // load and source voltage of this period
};

// Called by run(); every hook may throw, which ends the run (the FMU is
// terminated) and leaves run().
class period_hook {
  public:
    virtual ~period_hook() = default;
    // After initialisation, before period 0.
    virtual void start(const sim_case &, controller_io &)
    {
    }
    // Each period after the case's steps due at k, before the sensors are
    // written and the controller steps: writes controller inputs.
    virtual void before_step(long long /*k*/, double /*t_s*/, controller_io &)
    {
    }
    // Each period after the controller's step, before the plant advances.
    virtual void after_step(const period_sample &, controller_io &)
    {
    }
    // Each period that the plant advances after (all but the run's last),
    // after after_step, just before the advance: may change the inputs of
    // this one advance (u is a copy; the next period starts again from the
    // controller's duties and the case's load and source) and call the
    // plant's shaft torque and lock-in (plant.h), e.g. to inject a
    // disturbance at the plant's input. The plant lives until run() returns.
    virtual void before_advance(long long /*k*/, plant_inputs & /*u*/, plant & /*p*/)
    {
    }
    // After the last period, with the result.
    virtual void finish(const run_result &)
    {
    }
};

// ---- The core -----------------------------------------------------------------------

class closed_loop {
  public:
    // Loads the FMU (a .fmu archive or an unpacked folder), checks the
    // exchanged signals (fmu_host::check_variables) and looks them up.
    // Throws fmu_error.
    explicit closed_loop(const std::string &fmu_path, const fmu_host_options &options = {});
    ~closed_loop();
    closed_loop(const closed_loop &) = delete;
    closed_loop &operator=(const closed_loop &) = delete;

    const model_description &description() const;
    // Every signal of the description (its scalar Real or Float64 variables
    // but time), in its order.
    const std::vector<std::string> &real_names() const;
    const std::vector<std::uint32_t> &real_references() const;

    // While *flag is non-zero at the start of a period the run ends there with
    // run_status::interrupted. Null: never.
    void set_stop_flag(const volatile std::sig_atomic_t *flag);

    // Runs the case. Throws fmu_error (an FMU call failed, or a signal the
    // case writes is missing or not an input or parameter), std::invalid_argument (a plant
    // parameter out of range, naming it, or dt_s not positive and finite, or t_end_s below it) and
    // whatever a hook throws.
    run_result run(const sim_case &c, std::span<period_hook *const> hooks = {});

    // Stepping by hand, for benchmarks: begin() initialises as run() does;
    // each advance() runs the next period as run() runs it, without hooks
    // or metrics (the case's steps and profiles act, the plant advances), also
    // past the case's end; end() terminates.
    void begin(const sim_case &c);
    void advance();
    void end();
    const plant &plant_model() const; // of the run begun
    const double *outputs() const;    // of the last period, by output_index

  private:
    struct impl;
    std::unique_ptr<impl> s_;
};

} // namespace ostrel_sim

#endif // OSTREL_SIM_CLOSED_LOOP_H
