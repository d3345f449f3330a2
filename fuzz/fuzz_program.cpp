// libFuzzer entry point: runs its input as a program of calls (program.h)
// against the controller's sources compiled into this binary, and traps when
// a call breaks a promise of the public headers that holds for any argument.
// Crashes, hangs, leaks and sanitizer reports are caught by libFuzzer and the
// sanitizers themselves.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <math.h>
#include <stdlib.h>

#include "math_constants.h"
#include "ostrel_fmi2.h"
#include "program.h"

namespace {

using namespace ostrel_fuzz;

// Stops the run when a promise is broken; libFuzzer keeps the input.
void require(bool holds)
{
    if (!holds) {
        __builtin_trap();
    }
}

bool same_bits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Within [0, 1], or NaN.
bool is_duty(double d)
{
    return !(d < 0.0) && !(d > 1.0);
}

struct signal_row {
    const char *name;
    double *value;
};

const signal_row signals[] = {
#define OSTREL_SIGNAL(vr, name, default_value, role, unit, meaning) {#name, &name},
#include "ostrel_signals.def"
#undef OSTREL_SIGNAL
};
constexpr unsigned signal_count = sizeof signals / sizeof signals[0];

bool is_signal_name(const char *name)
{
    for (const signal_row &row : signals) {
        if (std::strcmp(row.name, name) == 0) {
            return true;
        }
    }
    return false;
}

// Operands, read front to back; zero once the input is used up.
class program_reader {
  public:
    program_reader(const std::uint8_t *data, std::size_t size) : data_(data), left_(size)
    {
    }

    bool done() const
    {
        return left_ == 0;
    }

    std::uint8_t byte()
    {
        if (left_ == 0) {
            return 0;
        }
        --left_;
        return *data_++;
    }

    unsigned index(unsigned count)
    {
        return byte() % count;
    }

    void bytes(void *out, std::size_t n)
    {
        auto *to = static_cast<std::uint8_t *>(out);
        for (std::size_t i = 0; i < n; ++i) {
            to[i] = byte();
        }
    }

    double real()
    {
        double x;
        bytes(&x, sizeof x);
        return x;
    }

    std::uint32_t u32()
    {
        std::uint32_t x = 0;
        for (unsigned i = 0; i < 4; ++i) {
            x |= static_cast<std::uint32_t>(byte()) << (8 * i);
        }
        return x;
    }

  private:
    const std::uint8_t *data_;
    std::size_t left_;
};

// Host callbacks handed to fmi2Instantiate; the library never calls them.
void host_logger(fmi2ComponentEnvironment, fmi2String, fmi2Status, fmi2String, fmi2String, ...)
{
}
void *host_allocate(size_t nobj, size_t size)
{
    return calloc(nobj, size);
}
void host_free(void *obj)
{
    free(obj);
}
void host_step_finished(fmi2ComponentEnvironment, fmi2Status)
{
}

int host_environment;
const fmi2CallbackFunctions host_callbacks = {host_logger, host_allocate, host_free,
                                              host_step_finished, &host_environment};

struct program_state {
    fmi2Component instances[max_instances] = {};
    pi_state pis[records_per_block] = {};
    safety_state safeties[records_per_block] = {};
    obs_state observers[records_per_block] = {};
    traj_state trajectories[records_per_block] = {};
    double time = 0.0;
};

fmi2Component component(program_state &s, program_reader &in)
{
    const unsigned slot = in.index(max_instances + 1);
    return (slot < max_instances) ? s.instances[slot] : nullptr;
}

// After a step that ran: the fault code is one of the four and the duties
// are fractions.
void check_step_outputs()
{
    require(fault == 0.0 || fault == 1.0 || fault == 2.0 || fault == 3.0);
    require(is_duty(duty_a) && is_duty(duty_b) && is_duty(duty_c));
    if (fault != 0.0) {
        require(duty_a == 0.5 && duty_b == 0.5 && duty_c == 0.5);
        require(same_bits(v_d_cmd, 0.0) && same_bits(v_q_cmd, 0.0));
    }
}

void run_step(double t, double dt)
{
    kestu_step(t, dt);
    if (!(dt <= 0.0)) {
        check_step_outputs();
    }
}

void run_name_call(program_reader &in, bool set)
{
    char name[max_name + 1] = {};
    const unsigned length = in.index(max_name + 1);
    in.bytes(name, length); // a NUL among the bytes ends the name early
    if (set) {
        const double value = in.real();
        const std::int32_t stored = kestu_set(name, value);
        require(stored == (is_signal_name(name) ? 1 : 0));
        if (stored == 1) {
            require(same_bits(kestu_get(name), value));
        }
    } else {
        const double value = kestu_get(name);
        if (!is_signal_name(name)) {
            require(same_bits(value, 0.0));
        }
    }
}

void run_foc(program_reader &in)
{
    const unsigned which = in.index(3);
    const double a = in.real();
    const double b = in.real();
    const double theta = in.real();
    if (which == 0) {
        const foc_ab ab = foc_clarke(a, b);
        require(same_bits(ab.alpha, a));
    } else if (which == 1) {
        (void)foc_park(a, b, theta);
    } else {
        (void)foc_inv_park(a, b, theta);
    }
}

void run_pi_update(program_state &s, program_reader &in)
{
    pi_state &pi = s.pis[in.index(records_per_block)];
    const double error = in.real();
    const double kp = in.real();
    const double ki = in.real();
    const double dt = in.real();
    const double lo = in.real();
    const double hi = in.real();
    const double out = pi_update(&pi, error, kp, ki, dt, lo, hi);
    if (lo <= hi) { // both bounds are numbers and in order: both results are held
        require(!(out > hi) && !(out < lo));
        require(!(pi.integ > hi) && !(pi.integ < lo));
    }
}

void run_svpwm(program_reader &in)
{
    double d[3] = {-1.0, -1.0, -1.0};
    const double v_alpha = in.real();
    const double v_beta = in.real();
    const double v_dc_in = in.real();
    svpwm_duties(&d[0], &d[1], &d[2], v_alpha, v_beta, v_dc_in);
    require(is_duty(d[0]) && is_duty(d[1]) && is_duty(d[2]));
    if (v_dc_in <= 1e-9) {
        require(d[0] == 0.5 && d[1] == 0.5 && d[2] == 0.5);
    }
}

void run_safety_check(program_state &s, program_reader &in)
{
    safety_state &saf = s.safeties[in.index(records_per_block)];
    double args[8];
    for (double &x : args) {
        x = in.real();
    }
    const std::int32_t before = saf.latched;
    const std::int32_t code =
        safety_check(&saf, args[0], args[1], args[2], args[3], args[4], args[5], args[6], args[7]);
    if (before != 0) {
        require(code == before && saf.latched == before);
    } else {
        require(code >= 0 && code <= 3 && saf.latched == code);
    }
}

// Differences below this size are checked against the wrapping steps run
// one by one (at most about 170 000 of them).
constexpr double stepped_wrap_below = 1048576.0;

// The observer's update written out with the wrapping done step by step:
// subtract 2*pi while above pi, or add it while below -pi.
double stepped_update(const obs_state &before, double theta, double fc_hz, double dt)
{
    using ostrel::pi;
    using ostrel::two_pi;
    double d = theta - before.theta_prev;
    if (d > pi) {
        while (d > pi) {
            d = d - two_pi;
        }
    } else {
        while (d < -pi) {
            d = d + two_pi;
        }
    }
    const double rate = d / dt;
    double a = 1.0 - exp((fc_hz * -two_pi) * dt);
    if (a < 0.0) {
        a = 0.0;
    }
    return ((rate - before.omega_est) * a) + before.omega_est;
}

void run_obs_update(program_state &s, program_reader &in)
{
    obs_state &obs = s.observers[in.index(records_per_block)];
    const double theta = in.real();
    const double fc_hz = in.real();
    const double dt = in.real();
    const obs_state before = obs;
    const double omega = obs_update(&obs, theta, fc_hz, dt);
    if (dt <= 0.0) {
        require(same_bits(omega, before.omega_est));
        require(std::memcmp(&obs, &before, sizeof obs) == 0);
    } else if (before.first != 0) {
        require(same_bits(omega, 0.0) && obs.first == 0 && same_bits(obs.theta_prev, theta));
    } else {
        require(same_bits(omega, obs.omega_est) && same_bits(obs.theta_prev, theta));
        const double d = theta - before.theta_prev;
        if (fabs(d) < stepped_wrap_below) {
            const double expected = stepped_update(before, theta, fc_hz, dt);
            require(same_bits(omega, expected) || (isnan(omega) && isnan(expected)));
        }
    }
}

void run_traj_step(program_state &s, program_reader &in)
{
    traj_state &traj = s.trajectories[in.index(records_per_block)];
    const double target = in.real();
    const double vmax = in.real();
    const double amax = in.real();
    const double dt = in.real();
    traj_step(&traj, target, vmax, amax, dt);
    if (vmax <= 0.0 || amax <= 0.0 || dt <= 0.0) {
        require(same_bits(traj.pos, target) && same_bits(traj.vel, 0.0));
    }
}

void run_fill_record(program_state &s, program_reader &in)
{
    const unsigned kind = in.index(4);
    const unsigned r = in.index(records_per_block);
    if (kind == 0) {
        in.bytes(&s.pis[r], sizeof s.pis[r]);
    } else if (kind == 1) {
        in.bytes(&s.safeties[r], sizeof s.safeties[r]);
    } else if (kind == 2) {
        in.bytes(&s.observers[r], sizeof s.observers[r]);
    } else {
        in.bytes(&s.trajectories[r], sizeof s.trajectories[r]);
    }
}

const char *const instance_names[] = {nullptr, "", "instance", "\xff\xfe not UTF-8"};
const char *const guids[] = {nullptr, "", "{00000000-0000-0000-0000-000000000000}"};

void run_instantiate(program_state &s, program_reader &in)
{
    const unsigned slot = in.index(max_instances);
    const char *name = instance_names[in.index(4)];
    // Only the enumerators: another value is not representable in C++.
    const auto type = static_cast<fmi2Type>(in.index(2));
    const char *guid = guids[in.index(3)];
    const fmi2CallbackFunctions *callbacks = (in.byte() & 1u) ? &host_callbacks : nullptr;
    const fmi2Boolean visible = in.byte();
    const fmi2Boolean logging = in.byte();
    fmi2FreeInstance(s.instances[slot]);
    s.instances[slot] = fmi2Instantiate(name, type, guid, nullptr, callbacks, visible, logging);
    require(s.instances[slot] != nullptr);
}

void run_free(program_state &s, program_reader &in)
{
    const unsigned slot = in.index(max_instances);
    fmi2FreeInstance(s.instances[slot]);
    s.instances[slot] = nullptr;
}

void run_setup(program_state &s, program_reader &in)
{
    const fmi2Component c = component(s, in);
    const fmi2Boolean tolerance_defined = in.byte();
    const double tolerance = in.real();
    const double start = in.real();
    const fmi2Boolean stop_defined = in.byte();
    const double stop = in.real();
    require(fmi2SetupExperiment(c, tolerance_defined, tolerance, start, stop_defined, stop) ==
            fmi2OK);
}

void run_phase(program_state &s, program_reader &in)
{
    const fmi2Component c = component(s, in);
    const unsigned which = in.index(3);
    fmi2Status status = fmi2OK;
    if (which == 0) {
        status = fmi2EnterInitializationMode(c);
    } else if (which == 1) {
        status = fmi2ExitInitializationMode(c);
    } else {
        status = fmi2Terminate(c);
    }
    require(status == fmi2OK);
}

void run_do_step(program_state &s, program_reader &in)
{
    const fmi2Component c = component(s, in);
    const double point = in.real();
    const double step = in.real();
    const fmi2Boolean flag = in.byte();
    const fmi2Status status = fmi2DoStep(c, point, step, flag);
    require(status == ((c == nullptr) ? fmi2Error : fmi2OK));
    if (c != nullptr && !(step <= 0.0)) {
        check_step_outputs();
    }
}

void run_get_real(program_state &s, program_reader &in)
{
    const fmi2Component c = component(s, in);
    const unsigned n = in.index(max_refs + 1);
    fmi2ValueReference refs[max_refs] = {};
    for (unsigned i = 0; i < n; ++i) {
        refs[i] = in.u32();
    }
    fmi2Real values[max_refs] = {};
    const fmi2Status status = fmi2GetReal(c, refs, n, values);
    bool all_valid = true;
    for (unsigned i = 0; i < n && all_valid; ++i) {
        if (refs[i] >= 1 && refs[i] <= signal_count) {
            require(same_bits(values[i], *signals[refs[i] - 1].value));
        } else {
            all_valid = false;
        }
    }
    require(status == (all_valid ? fmi2OK : fmi2Error));
}

void run_set_real(program_state &s, program_reader &in)
{
    const fmi2Component c = component(s, in);
    const unsigned n = in.index(max_refs + 1);
    fmi2ValueReference refs[max_refs] = {};
    fmi2Real values[max_refs] = {};
    for (unsigned i = 0; i < n; ++i) {
        refs[i] = in.u32();
        values[i] = in.real();
    }
    const fmi2Status status = fmi2SetReal(c, refs, n, values);
    // The last write to each reference before the first invalid one stays.
    unsigned valid = 0;
    while (valid < n && refs[valid] >= 1 && refs[valid] <= signal_count) {
        ++valid;
    }
    require(status == ((valid == n) ? fmi2OK : fmi2Error));
    for (unsigned i = 0; i < valid; ++i) {
        bool rewritten = false;
        for (unsigned j = i + 1; j < valid; ++j) {
            rewritten = rewritten || refs[j] == refs[i];
        }
        if (!rewritten) {
            require(same_bits(*signals[refs[i] - 1].value, values[i]));
        }
    }
}

void run_real_null_arrays(program_state &s, program_reader &in)
{
    const fmi2Component c = component(s, in);
    const size_t n = in.byte();
    fmi2ValueReference ref = 1;
    double value = 0.0;
    const fmi2Status expected = (n == 0) ? fmi2OK : fmi2Error;
    require(fmi2GetReal(c, nullptr, n, nullptr) == expected);
    require(fmi2SetReal(c, nullptr, n, nullptr) == expected);
    if (n > 0) {
        // One array present, the other null: still an error, nothing touched.
        const double before = pos_ref;
        require(fmi2GetReal(c, &ref, 1, nullptr) == fmi2Error);
        require(fmi2SetReal(c, &ref, 1, nullptr) == fmi2Error);
        require(fmi2GetReal(c, nullptr, 1, &value) == fmi2Error);
        require(fmi2SetReal(c, nullptr, 1, &value) == fmi2Error);
        require(same_bits(pos_ref, before) && same_bits(value, 0.0));
    }
}

// Every remaining entry point, with arrays and outputs the program owns.
void run_other_fmi(program_state &s, program_reader &in)
{
    const fmi2Component c = component(s, in);
    const unsigned which = in.index(14);
    const size_t n = in.index(max_refs + 1);
    fmi2ValueReference refs[max_refs] = {};
    fmi2Integer ints[max_refs] = {};
    fmi2Boolean bools[max_refs] = {};
    fmi2String strings[max_refs] = {};
    fmi2Real reals[max_refs] = {};
    fmi2FMUstate state = nullptr;
    size_t size = 0;
    fmi2Byte serialized[8] = {};
    const auto kind = static_cast<fmi2StatusKind>(in.index(4));
    switch (which) {
    case 0:
        require(std::strcmp(fmi2GetTypesPlatform(), "default") == 0);
        require(std::strcmp(fmi2GetVersion(), "2.0") == 0);
        require(kestu_task_runs() == -1);
        break;
    case 1:
        require(fmi2SetDebugLogging(c, in.byte(), n, strings) == fmi2OK);
        break;
    case 2:
        require(fmi2GetInteger(c, refs, n, ints) == fmi2Error);
        require(fmi2SetInteger(c, refs, n, ints) == fmi2Error);
        break;
    case 3:
        require(fmi2GetBoolean(c, refs, n, bools) == fmi2Error);
        require(fmi2SetBoolean(c, refs, n, bools) == fmi2Error);
        break;
    case 4:
        require(fmi2GetString(c, refs, n, strings) == fmi2Error);
        require(fmi2SetString(c, refs, n, strings) == fmi2Error);
        break;
    case 5:
        require(fmi2GetFMUstate(c, &state) == fmi2Error);
        require(fmi2SetFMUstate(c, state) == fmi2Error);
        require(fmi2FreeFMUstate(c, &state) == fmi2Error);
        break;
    case 6:
        require(fmi2SerializedFMUstateSize(c, state, &size) == fmi2Error);
        require(fmi2SerializeFMUstate(c, state, serialized, sizeof serialized) == fmi2Error);
        require(fmi2DeSerializeFMUstate(c, serialized, sizeof serialized, &state) == fmi2Error);
        break;
    case 7:
        require(fmi2GetDirectionalDerivative(c, refs, n, refs, n, reals, reals) == fmi2Error);
        break;
    case 8:
        require(fmi2SetRealInputDerivatives(c, refs, n, ints, reals) == fmi2Error);
        require(fmi2GetRealOutputDerivatives(c, refs, n, ints, reals) == fmi2Error);
        break;
    case 9:
        require(fmi2CancelStep(c) == fmi2OK);
        break;
    case 10: {
        fmi2Status status = fmi2Pending;
        require(fmi2GetStatus(c, kind, &status) == fmi2Discard && status == fmi2Pending);
        break;
    }
    case 11: {
        double value = 7.0;
        require(fmi2GetRealStatus(c, kind, &value) == fmi2Discard && value == 7.0);
        break;
    }
    case 12: {
        fmi2Integer value = 7;
        require(fmi2GetIntegerStatus(c, kind, &value) == fmi2Discard && value == 7);
        fmi2Boolean flag = 7;
        require(fmi2GetBooleanStatus(c, kind, &flag) == fmi2Discard && flag == 7);
        break;
    }
    default: {
        fmi2String text = "kept";
        const char *const kept = text;
        require(fmi2GetStringStatus(c, kind, &text) == fmi2Discard && text == kept);
        break;
    }
    }
}

void run_call(program_state &s, program_reader &in)
{
    switch (static_cast<op>(in.byte() % op_count)) {
    case op_set_signal: {
        const unsigned i = in.index(signal_count);
        *signals[i].value = in.real();
        break;
    }
    case op_step: {
        const double t = in.real();
        run_step(t, in.real());
        break;
    }
    case op_step_repeat: {
        const unsigned count = in.byte() + 1u;
        const double dt = in.real();
        for (unsigned k = 0; k < count; ++k) {
            s.time = s.time + dt;
            run_step(s.time, dt);
        }
        break;
    }
    case op_init:
        kestu_init();
        require(fault == 0.0 && duty_a == 0.5 && duty_b == 0.5 && duty_c == 0.5);
        break;
    case op_reset_defaults:
        kestu_reset_defaults();
        require(v_dc == 48.0 && pole_pairs == 7.0 && same_bits(pos_ref, 0.0));
        break;
    case op_get_by_bytes:
        run_name_call(in, false);
        break;
    case op_set_by_bytes:
        run_name_call(in, true);
        break;
    case op_set_by_name: {
        const signal_row &row = signals[in.index(signal_count)];
        const double value = in.real();
        require(kestu_set(row.name, value) == 1);
        require(same_bits(*row.value, value) && same_bits(kestu_get(row.name), value));
        break;
    }
    case op_null_name:
        require(same_bits(kestu_get(nullptr), 0.0));
        require(kestu_set(nullptr, in.real()) == 0);
        break;
    case op_foc:
        run_foc(in);
        break;
    case op_pi_reset: {
        pi_state &pi = s.pis[in.index(records_per_block)];
        pi_reset(&pi);
        require(same_bits(pi.integ, 0.0));
        break;
    }
    case op_pi_update:
        run_pi_update(s, in);
        break;
    case op_svpwm:
        run_svpwm(in);
        break;
    case op_safety_reset: {
        safety_state &saf = s.safeties[in.index(records_per_block)];
        safety_reset(&saf);
        require(saf.latched == 0);
        break;
    }
    case op_safety_check:
        run_safety_check(s, in);
        break;
    case op_obs_reset: {
        obs_state &obs = s.observers[in.index(records_per_block)];
        obs_reset(&obs);
        require(obs.first != 0);
        break;
    }
    case op_obs_update:
        run_obs_update(s, in);
        break;
    case op_traj_reset: {
        traj_state &traj = s.trajectories[in.index(records_per_block)];
        const double position = in.real();
        traj_reset(&traj, position);
        require(same_bits(traj.pos, position) && same_bits(traj.vel, 0.0));
        break;
    }
    case op_traj_step:
        run_traj_step(s, in);
        break;
    case op_fill_record:
        run_fill_record(s, in);
        break;
    case op_instantiate:
        run_instantiate(s, in);
        break;
    case op_free:
        run_free(s, in);
        break;
    case op_setup:
        run_setup(s, in);
        break;
    case op_phase:
        run_phase(s, in);
        break;
    case op_reset:
        require(fmi2Reset(component(s, in)) == fmi2OK);
        break;
    case op_do_step:
        run_do_step(s, in);
        break;
    case op_get_real:
        run_get_real(s, in);
        break;
    case op_set_real:
        run_set_real(s, in);
        break;
    case op_real_null_arrays:
        run_real_null_arrays(s, in);
        break;
    case op_other_fmi:
        run_other_fmi(s, in);
        break;
    case op_count:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Every input starts from the same controller: defaults and a reset.
    kestu_reset_defaults();
    kestu_init();

    program_state s;
    program_reader in(data, size);
    while (!in.done()) {
        run_call(s, in);
    }
    for (fmi2Component &c : s.instances) {
        fmi2FreeInstance(c);
        c = nullptr;
    }
    return 0;
}
