#include "bode.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "fmu_host.h"
#include "freq_response.h"

namespace ostrel_sim {

namespace {

constexpr double two_pi = 6.283185307179586;
constexpr double sqrt3 = 1.7320508075688772;
constexpr std::size_t window_cycles = 8;
constexpr double settle_cycles = 6.0;
constexpr double settle_time_constants = 6.0;
// A limit has acted when a value reaches it to within this share.
constexpr double at_limit = 1e-9;

const char *const sensor_signals[] = {"theta_m", "omega_m", "i_a", "i_b", "v_dc"};
const char *const watched_outputs[] = {"duty_a",  "duty_b",  "duty_c",  "fault",
                                       "i_q_ref", "vel_ref", "v_d_cmd", "v_q_cmd"};

double read(fmu_host &fmu, const char *name)
{
    const std::uint32_t vr = fmu.real_reference(name);
    double x = 0.0;
    fmu.get_real(&vr, 1, &x);
    return x;
}

void write(fmu_host &fmu, const std::string &name, double x)
{
    const fmu_variable *v = fmu.find_real(name);
    if (v == nullptr) {
        throw std::invalid_argument("unknown signal '" + name + "'");
    }
    fmu.set_real(&v->value_reference, 1, &x);
}

} // namespace

const char *loop_name(bode_loop loop)
{
    switch (loop) {
    case bode_loop::current:
        return "current";
    case bode_loop::speed:
        return "speed";
    case bode_loop::position:
        break;
    }
    return "position";
}

const char *loop_unit(bode_loop loop)
{
    switch (loop) {
    case bode_loop::current:
        return "A";
    case bode_loop::speed:
        return "rad/s";
    case bode_loop::position:
        break;
    }
    return "rad";
}

std::string limits_text(unsigned limits)
{
    static const struct {
        unsigned bit;
        const char *text;
    } names[] = {{limit_voltage, "voltage limit"},
                 {limit_current, "current limit"},
                 {limit_speed, "speed limit"},
                 {limit_trip, "trip"}};
    std::string s;
    for (const auto &n : names) {
        if ((limits & n.bit) != 0) {
            s += s.empty() ? "" : "+";
            s += n.text;
        }
    }
    return s.empty() ? "-" : s;
}

std::vector<double> bode_frequencies(const bode_plan &plan)
{
    std::vector<double> f(plan.points);
    const double ratio = plan.f_max_hz / plan.f_min_hz;
    for (std::size_t i = 0; i < plan.points; ++i) {
        const double s = static_cast<double>(i) / static_cast<double>(plan.points - 1);
        f[i] = plan.f_min_hz * std::pow(ratio, s);
    }
    f.back() = plan.f_max_hz;
    return f;
}

void check_plan(const bode_plan &plan)
{
    auto positive = [](double x) { return std::isfinite(x) && x > 0.0; };
    if (!positive(plan.dt_s)) {
        throw std::invalid_argument("--dt must be a positive finite number");
    }
    if (!positive(plan.f_min_hz)) {
        throw std::invalid_argument("--f-min must be a positive finite number");
    }
    if (!std::isfinite(plan.f_max_hz) || !(plan.f_max_hz > plan.f_min_hz)) {
        throw std::invalid_argument("--f-max must be a finite number above --f-min");
    }
    const double nyquist = 0.5 / plan.dt_s;
    if (!(plan.f_max_hz < nyquist)) {
        throw std::invalid_argument("--f-max must be below the Nyquist frequency 1/(2 dt) = " +
                                    std::to_string(nyquist) + " Hz");
    }
    if (plan.points < 2) {
        throw std::invalid_argument("--points must be at least 2");
    }
    if (!positive(plan.amplitude)) {
        throw std::invalid_argument("--amplitude must be a positive finite number");
    }
    if (!std::isfinite(plan.offset)) {
        throw std::invalid_argument("--offset must be a finite number");
    }
}

bode_point measure_point(fmu_host &fmu, const bode_plan &plan, std::size_t index)
{
    const double dt = plan.dt_s;
    bode_point pt;
    pt.f_asked_hz = bode_frequencies(plan)[index];
    const tone_window w = make_tone_window(pt.f_asked_hz, dt, window_cycles, 0);
    pt.f_hz = w.f_hz;

    plant_params pp = plan.plant;
    if (plan.loop == bode_loop::current && !plan.free_rotor) {
        pp.rotor_locked = 1.0;
    }
    plant motor(pp); // throws std::invalid_argument for a bad parameter
    if (plan.loop == bode_loop::speed && pp.rotor_locked <= 0.5) {
        plant_state x = motor.state();
        x.omega_m_rad_s = plan.offset;
        motor.set_state(x);
    }

    fmu.instantiate(std::string("ostrel-sim-bode-") + loop_name(plan.loop));
    fmu.setup_experiment(0.0, 0.0);
    fmu.enter_initialization_mode();
    switch (plan.loop) {
    case bode_loop::current:
        write(fmu, "ctrl_mode", 2.0);
        break;
    case bode_loop::speed:
        write(fmu, "ctrl_mode", 1.0);
        break;
    case bode_loop::position:
        write(fmu, "ctrl_mode", 0.0);
        write(fmu, "use_traj", 0.0);
        break;
    }
    for (const auto &[name, value] : plan.controller) {
        write(fmu, name, value);
    }
    fmu.exit_initialization_mode();

    // The slowest time constant the loop's regulators leave (their zeros,
    // the winding's L/R, the position loop's 1/kp_pos): the settling time.
    double tau_s = pp.Lq_h / std::max(pp.Rs_ohm, 1e-12);
    tau_s = std::max(tau_s, read(fmu, "kp_cur") / read(fmu, "ki_cur"));
    if (plan.loop != bode_loop::current) {
        tau_s = std::max(tau_s, read(fmu, "kp_vel") / read(fmu, "ki_vel"));
    }
    if (plan.loop == bode_loop::position) {
        tau_s = std::max(tau_s, 1.0 / read(fmu, "kp_pos"));
    }
    if (!std::isfinite(tau_s) || tau_s < 0.0) {
        tau_s = 0.0;
    }
    tau_s = std::min(tau_s, 10.0);
    const double settle_s = std::max(settle_cycles / pt.f_hz, settle_time_constants * tau_s);
    const long long settle = static_cast<long long>(std::ceil(settle_s / dt));
    const long long total = settle + static_cast<long long>(w.samples);
    pt.settle_s = static_cast<double>(settle) * dt;
    pt.window_s = static_cast<double>(w.samples) * dt;
    const double ramp_s = 0.5 * pt.settle_s;

    const double kt = read(fmu, "pole_pairs") * 1.5 * read(fmu, "flux_wb");
    const double i_max = read(fmu, "i_max_a");
    const double v_max_frac = read(fmu, "v_max_frac");
    const double speed_limit = read(fmu, "traj_vmax");
    const char *input = plan.loop == bode_loop::current ? "tau_ref"
                        : plan.loop == bode_loop::speed ? "vel_ref_in"
                                                        : "pos_ref";
    const std::uint32_t input_vr = fmu.real_reference(input);
    std::uint32_t sensor_vr[std::size(sensor_signals)];
    for (std::size_t i = 0; i < std::size(sensor_signals); ++i) {
        sensor_vr[i] = fmu.real_reference(sensor_signals[i]);
    }
    std::uint32_t out_vr[std::size(watched_outputs)];
    for (std::size_t i = 0; i < std::size(watched_outputs); ++i) {
        out_vr[i] = fmu.real_reference(watched_outputs[i]);
    }

    std::vector<double> r(w.samples);
    std::vector<double> y(w.samples);
    plant_inputs u;
    u.v_source_v = pp.v_source_v;
    const double omega = two_pi * pt.f_hz;
    for (long long k = 0; k < total; ++k) {
        const double t = static_cast<double>(k) * dt;
        const double envelope =
            t >= ramp_s ? 1.0 : 0.5 - 0.5 * std::cos(3.141592653589793 * t / ramp_s);
        const double s = plan.amplitude * envelope * std::sin(omega * t);
        const double setpoint = plan.loop == bode_loop::current ? kt * s : plan.offset + s;
        fmu.set_real(&input_vr, 1, &setpoint);

        const plant_sensors m = motor.sense();
        const double in[] = {m.theta_m_rad, m.omega_m_rad_s, m.i_a_a, m.i_b_a, m.v_dc_v};
        fmu.set_real(sensor_vr, std::size(sensor_vr), in);
        fmu.do_step(t, dt);
        double out[std::size(watched_outputs)];
        fmu.get_real(out_vr, std::size(out_vr), out);
        if (out[3] != 0.0) {
            pt.limits |= limit_trip;
        }
        if (k >= settle) {
            const std::size_t j = static_cast<std::size_t>(k - settle);
            const plant_state &x = motor.state();
            switch (plan.loop) {
            case bode_loop::current:
                r[j] = out[4];
                y[j] = x.i_q_a;
                break;
            case bode_loop::speed:
                r[j] = out[5];
                y[j] = x.omega_m_rad_s;
                break;
            case bode_loop::position:
                r[j] = setpoint;
                y[j] = x.theta_m_rad;
                break;
            }
            const double v_lim = (v_max_frac * m.v_dc_v) / sqrt3;
            if (std::hypot(out[6], out[7]) >= v_lim * (1.0 - at_limit)) {
                pt.limits |= limit_voltage;
            }
            if (std::fabs(out[4]) >= i_max * (1.0 - at_limit)) {
                pt.limits |= limit_current;
            }
            if (plan.loop != bode_loop::current &&
                std::fabs(out[5]) >= speed_limit * (1.0 - at_limit)) {
                pt.limits |= limit_speed;
            }
        }
        u.duty_a = out[0];
        u.duty_b = out[1];
        u.duty_c = out[2];
        motor.advance(u, dt);
    }
    fmu.terminate();
    fmu.free_instance();

    const tone_fit fr = fit_tone(r.data(), w.samples, w.cycles);
    const tone_fit fy = fit_tone(y.data(), w.samples, w.cycles);
    // A setpoint the loop never saw (a trip from the start) has no phase.
    pt.t = std::abs(fr.amplitude) > 0.0 ? fy.amplitude / fr.amplitude
                                        : std::complex<double>(std::nan(""), std::nan(""));
    pt.coherence = fy.coherence;
    return pt;
}

} // namespace ostrel_sim
