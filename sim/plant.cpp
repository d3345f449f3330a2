#include "plant.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "math_constants.h"

namespace ostrel_sim {

const plant_param_info plant_param_table[] = {
    {"pole_pairs", &plant_params::pole_pairs, "count", "pole pairs of the motor (whole)"},
    {"flux_wb", &plant_params::flux_wb, "Wb", "permanent-magnet flux linkage"},
    {"Ld_h", &plant_params::Ld_h, "H", "d-axis inductance"},
    {"Lq_h", &plant_params::Lq_h, "H", "q-axis inductance"},
    {"Rs_ohm", &plant_params::Rs_ohm, "ohm", "phase resistance"},
    {"J_kgm2", &plant_params::J_kgm2, "kg m^2", "inertia of rotor and load"},
    {"B_nms", &plant_params::B_nms, "N.m s/rad", "viscous friction"},
    {"tau_coulomb_nm", &plant_params::tau_coulomb_nm, "N.m", "Coulomb friction magnitude"},
    {"rotor_locked", &plant_params::rotor_locked, "flag", "> 0.5: rotor held at its angle"},
    {"v_source_v", &plant_params::v_source_v, "V", "open-circuit voltage of the DC source"},
    {"r_source_ohm", &plant_params::r_source_ohm, "ohm", "internal resistance of the DC source"},
    {"dead_time_s", &plant_params::dead_time_s, "s", "bridge dead time"},
    {"f_pwm_hz", &plant_params::f_pwm_hz, "Hz", "switching frequency"},
    {"encoder_counts", &plant_params::encoder_counts, "count",
     "encoder counts per mechanical revolution (whole); 0: ideal angle"},
    {"i_noise_a", &plant_params::i_noise_a, "A", "standard deviation of current-sensor noise"},
    {"noise_seed", &plant_params::noise_seed, "count", "seed of the noise generator (whole)"},
    {"substeps", &plant_params::substeps, "count", "RK4 steps per control period (whole)"},
    {nullptr, nullptr, nullptr, nullptr},
};

namespace {

using ostrel::inv_sqrt3;
using ostrel::two_pi;
constexpr double sqrt3_2 = ostrel::sqrt3_half;
constexpr double largest_seed = 9007199254740992.0; // 2^53: every whole double below is exact
constexpr double largest_substeps = 1e6;

// The physical state as the RK4 stages see it.
struct motion {
    double i_d, i_q, omega_m, theta_m;
};

// What stays fixed over one advance(): the inputs, the parameters in the
// form the derivative takes them, and the RK4 step.
struct advance_inputs {
    double n_alpha, n_beta; // Clarke transform of the duties
    double v_source_v;
    double r_source_1_5_ohm; // 1.5 r_source: v_dc = v_source - r_source_1_5 (n_d i_d + n_q i_q)
    double tau_load_nm;
    double pole_pairs, Rs_ohm, Ld_h, Lq_h, flux_wb, B_nms;
    double inv_Ld, inv_Lq, inv_J; // reciprocals of Ld_h, Lq_h, J_kgm2
    double k_magnet_nm_a;         // 1.5 p flux: T_e = (k_magnet + k_reluctance i_d) i_q
    double k_reluctance_nm_a2;    // 1.5 p (Ld - Lq)
    double h, half_h, sixth_h;    // the RK4 step, s
};

// What stays fixed over one RK4 step, decided at its start: the dead-time
// error and the state of the Coulomb friction.
struct step_inputs {
    double dt_alpha, dt_beta; // Clarke transform of t_dead f_pwm sign(i_x)
    double tau_coulomb_nm;    // signed Coulomb torque, opposing the motion
    bool held;                // rotor locked or stuck: omega_m stays exactly 0
};

// The time derivative of the physical state and the rates the energy
// accounts integrate: the power drawn from the link (W), i_d^2 + i_q^2
// (A^2, the copper loss over 1.5 Rs), the dead-time loss over 1.5 (W) and
// the friction power (W). The work on the load is its torque times the
// angle turned, which needs no rate of its own.
struct rates {
    motion dx;
    double p_dc, i_squared, p_dead_time_per_1_5, p_friction;
};

// Cosine and sine of an electrical angle.
struct angle {
    double c, s;
};

// cos and sin of the angle theta_e = theta_0 + delta_e, from those of
// theta_0: a rotation by delta_e, whose cosine and sine are series exact to
// rounding for |delta_e| <= 0.1 rad. Larger turns (very high speeds or few
// substeps) take the library's cos and sin of theta_e.
[[gnu::always_inline]] inline angle rotated(const angle &a0, double delta_e, double theta_e)
{
    if (std::fabs(delta_e) <= 0.1) {
        // Taylor series to d^10 and d^9, grouped in powers of d^2 so that
        // the terms are computed side by side.
        const double d2 = delta_e * delta_e;
        const double d4 = d2 * d2;
        const double d8 = d4 * d4;
        const double cos_m1 =
            d2 * ((-1.0 / 2.0 + d2 * (1.0 / 24.0)) + d4 * (-1.0 / 720.0 + d2 * (1.0 / 40320.0)) +
                  d8 * (-1.0 / 3628800.0));
        const double sin_d =
            delta_e + delta_e * (d2 * (-1.0 / 6.0 + d2 * (1.0 / 120.0)) +
                                 d4 * d2 * (-1.0 / 5040.0 + d2 * (1.0 / 362880.0)));
        return {a0.c + (a0.c * cos_m1 - a0.s * sin_d), a0.s + (a0.s * cos_m1 + a0.c * sin_d)};
    }
    return {std::cos(theta_e), std::sin(theta_e)};
}

double sign_of(double x)
{
    return x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : 0.0);
}

// T_e = 1.5 p (flux i_q + (Ld - Lq) i_d i_q), N.m
double torque_nm(const plant_params &p, double i_d_a, double i_q_a)
{
    return 1.5 * p.pole_pairs * (p.flux_wb * i_q_a + (p.Ld_h - p.Lq_h) * i_d_a * i_q_a);
}

struct phase_currents {
    double a, b, c;
};

// Inverse Park and inverse Clarke (amplitude-invariant, phase a on alpha).
phase_currents phases_of(double i_d_a, double i_q_a, double cos_e, double sin_e)
{
    const double i_alpha = cos_e * i_d_a - sin_e * i_q_a;
    const double i_beta = sin_e * i_d_a + cos_e * i_q_a;
    return {i_alpha, -0.5 * i_alpha + sqrt3_2 * i_beta, -0.5 * i_alpha - sqrt3_2 * i_beta};
}

// Which parts of the bridge a plant has: the arithmetic of a part that is
// absent (its value zero) is left out, not done with zeros.
struct bridge_kind {
    bool dead_time;         // dead_time_s > 0
    bool source_resistance; // r_source_ohm > 0; else v_dc is the source voltage
};

// The derivative at state x whose electrical angle has cosine and sine a.
// The bridge is seen in the rotor frame: n_* is the duty vector and
// dt_* the dead-time error vector, both per volt of the DC link, so that
// i_dc = 1.5 (n_d i_d + n_q i_q) and v_dq = (n_dq - dt_dq) v_dc.
template <bridge_kind bridge>
[[gnu::always_inline]] inline rates derivative(const advance_inputs &c, const step_inputs &u,
                                               const motion &x, const angle &a)
{
    const double n_d = a.c * c.n_alpha + a.s * c.n_beta;
    const double n_q = a.c * c.n_beta - a.s * c.n_alpha;
    const double n_dot_i = n_d * x.i_d + n_q * x.i_q;
    const double i_dc_a = 1.5 * n_dot_i;
    double v_dc_v = c.v_source_v;
    if constexpr (bridge.source_resistance) {
        v_dc_v = c.v_source_v - c.r_source_1_5_ohm * n_dot_i;
    }

    rates r;
    double m_d = n_d; // the bridge's mean voltage vector per volt of the link
    double m_q = n_q;
    if constexpr (bridge.dead_time) {
        const double dt_d = a.c * u.dt_alpha + a.s * u.dt_beta;
        const double dt_q = a.c * u.dt_beta - a.s * u.dt_alpha;
        m_d = n_d - dt_d;
        m_q = n_q - dt_q;
        r.p_dead_time_per_1_5 = v_dc_v * (dt_d * x.i_d + dt_q * x.i_q);
    } else {
        r.p_dead_time_per_1_5 = 0.0;
    }
    // The terms that do not wait for v_dc are summed first.
    const double omega_e = c.pole_pairs * x.omega_m;
    r.dx.i_d = (m_d * v_dc_v + (omega_e * c.Lq_h * x.i_q - c.Rs_ohm * x.i_d)) * c.inv_Ld;
    r.dx.i_q =
        (m_q * v_dc_v - (c.Rs_ohm * x.i_q + omega_e * (c.Ld_h * x.i_d + c.flux_wb))) * c.inv_Lq;
    r.p_dc = v_dc_v * i_dc_a;
    r.i_squared = x.i_d * x.i_d + x.i_q * x.i_q;
    if (u.held) {
        // The lock (or static friction) takes the whole torque; nothing moves.
        r.dx.omega_m = 0.0;
        r.dx.theta_m = 0.0;
        r.p_friction = 0.0;
    } else {
        const double tau_e_nm = (c.k_magnet_nm_a + c.k_reluctance_nm_a2 * x.i_d) * x.i_q;
        const double tau_friction = c.B_nms * x.omega_m + u.tau_coulomb_nm;
        r.dx.omega_m = (tau_e_nm - tau_friction - c.tau_load_nm) * c.inv_J;
        r.dx.theta_m = x.omega_m;
        r.p_friction = tau_friction * x.omega_m;
    }
    return r;
}

motion stage(const motion &x, const motion &dx, double h)
{
    return {x.i_d + dx.i_d * h, x.i_q + dx.i_q * h, x.omega_m + dx.omega_m * h,
            x.theta_m + dx.theta_m * h};
}

double rk4_sum(double k1, double k2, double k3, double k4, double w)
{
    return (k1 + 2.0 * (k2 + k3) + k4) * w;
}

// `substeps` RK4 steps of c.h from x, whose electrical angle has cosine and
// sine a, with the inputs c. Writes x; leaves in a the angle at the start
// of the last step (the caller takes the library's for the end).
template <bridge_kind bridge>
void integrate(const advance_inputs &c, const plant_params &p, bool locked, int substeps,
               plant_state &x, angle &a)
{
    const double dead_time = p.dead_time_s * p.f_pwm_hz; // fraction of a period
    const double pp = c.pole_pairs;
    const double h = c.h;
    const double half_h = c.half_h;
    const double w = c.sixth_h;
    step_inputs in{0.0, 0.0, 0.0, locked};
    for (int n = 0; n < substeps; ++n) {
        const motion x0{x.i_d_a, x.i_q_a, x.omega_m_rad_s, x.theta_m_rad};
        const angle a0 = a;

        // Dead time: the polarity of each phase current at the start of the
        // step sets its leg's voltage error for the whole step (0 at 0 A).
        if constexpr (bridge.dead_time) {
            const phase_currents i = phases_of(x0.i_d, x0.i_q, a0.c, a0.s);
            const double s_a = sign_of(i.a) * dead_time;
            const double s_b = sign_of(i.b) * dead_time;
            const double s_c = sign_of(i.c) * dead_time;
            in.dt_alpha = (2.0 * s_a - s_b - s_c) / 3.0;
            in.dt_beta = (s_b - s_c) * inv_sqrt3;
        }
        // Coulomb friction: a moving rotor is braked by tau_coulomb against
        // its direction; a rotor at rest sticks while the torque driving it
        // does not exceed tau_coulomb, and breaks away against it otherwise.
        if (!locked && p.tau_coulomb_nm > 0.0) {
            if (x0.omega_m != 0.0) {
                in.held = false;
                in.tau_coulomb_nm = sign_of(x0.omega_m) * p.tau_coulomb_nm;
            } else {
                const double tau_drive = torque_nm(p, x0.i_d, x0.i_q) - c.tau_load_nm;
                in.held = std::fabs(tau_drive) <= p.tau_coulomb_nm;
                in.tau_coulomb_nm = in.held ? 0.0 : sign_of(tau_drive) * p.tau_coulomb_nm;
            }
        }

        const rates k1 = derivative<bridge>(c, in, x0, a0);
        const double d1 = k1.dx.theta_m * half_h;
        const motion x1 = stage(x0, k1.dx, half_h);
        const rates k2 = derivative<bridge>(c, in, x1, rotated(a0, pp * d1, pp * x1.theta_m));
        const double d2 = k2.dx.theta_m * half_h;
        const motion x2 = stage(x0, k2.dx, half_h);
        const rates k3 = derivative<bridge>(c, in, x2, rotated(a0, pp * d2, pp * x2.theta_m));
        const double d3 = k3.dx.theta_m * h;
        const motion x3 = stage(x0, k3.dx, h);
        const rates k4 = derivative<bridge>(c, in, x3, rotated(a0, pp * d3, pp * x3.theta_m));

        const double d_theta =
            rk4_sum(k1.dx.theta_m, k2.dx.theta_m, k3.dx.theta_m, k4.dx.theta_m, w);
        x.i_d_a += rk4_sum(k1.dx.i_d, k2.dx.i_d, k3.dx.i_d, k4.dx.i_d, w);
        x.i_q_a += rk4_sum(k1.dx.i_q, k2.dx.i_q, k3.dx.i_q, k4.dx.i_q, w);
        x.omega_m_rad_s += rk4_sum(k1.dx.omega_m, k2.dx.omega_m, k3.dx.omega_m, k4.dx.omega_m, w);
        x.theta_m_rad += d_theta;
        x.e_dc_j += rk4_sum(k1.p_dc, k2.p_dc, k3.p_dc, k4.p_dc, w);
        x.e_copper_j +=
            (1.5 * c.Rs_ohm) * rk4_sum(k1.i_squared, k2.i_squared, k3.i_squared, k4.i_squared, w);
        if constexpr (bridge.dead_time) {
            x.e_dead_time_j += 1.5 * rk4_sum(k1.p_dead_time_per_1_5, k2.p_dead_time_per_1_5,
                                             k3.p_dead_time_per_1_5, k4.p_dead_time_per_1_5, w);
        }
        x.e_friction_j += rk4_sum(k1.p_friction, k2.p_friction, k3.p_friction, k4.p_friction, w);
        x.e_load_j += c.tau_load_nm * d_theta;

        // A rotor braked by Coulomb friction through zero speed within the
        // step stops at zero: its remaining kinetic energy goes to friction.
        if (in.tau_coulomb_nm != 0.0 && !(x.omega_m_rad_s * in.tau_coulomb_nm > 0.0)) {
            x.e_friction_j += 0.5 * p.J_kgm2 * x.omega_m_rad_s * x.omega_m_rad_s;
            x.omega_m_rad_s = 0.0;
        }

        // The next step starts from the angle turned by this one (exactly
        // the difference of the stored angles); a held rotor keeps its angle.
        if (n + 1 < substeps && x.theta_m_rad != x0.theta_m) {
            a = rotated(a0, pp * (x.theta_m_rad - x0.theta_m), pp * x.theta_m_rad);
        }
    }
}

[[noreturn]] void reject(const char *name, const char *rule)
{
    throw std::invalid_argument(std::string("plant parameter ") + name + " must be " + rule);
}

bool is_whole(double x)
{
    return std::floor(x) == x;
}

void validate(const plant_params &p)
{
    for (const plant_param_info *row = plant_param_table; row->name != nullptr; ++row) {
        if (!std::isfinite(p.*(row->field))) {
            reject(row->name, "finite");
        }
    }
    if (!(p.pole_pairs > 0.0) || !is_whole(p.pole_pairs)) {
        reject("pole_pairs", "a whole number >= 1");
    }
    struct named_value {
        const char *name;
        double value;
    };
    const named_value positive[] = {
        {"Ld_h", p.Ld_h}, {"Lq_h", p.Lq_h}, {"J_kgm2", p.J_kgm2}, {"f_pwm_hz", p.f_pwm_hz}};
    const named_value not_negative[] = {{"flux_wb", p.flux_wb},
                                        {"Rs_ohm", p.Rs_ohm},
                                        {"B_nms", p.B_nms},
                                        {"tau_coulomb_nm", p.tau_coulomb_nm},
                                        {"v_source_v", p.v_source_v},
                                        {"r_source_ohm", p.r_source_ohm},
                                        {"dead_time_s", p.dead_time_s},
                                        {"i_noise_a", p.i_noise_a}};
    for (const auto &row : positive) {
        if (!(row.value > 0.0)) {
            reject(row.name, "positive");
        }
    }
    for (const auto &row : not_negative) {
        if (!(row.value >= 0.0)) {
            reject(row.name, "not negative");
        }
    }
    if (!(p.dead_time_s * p.f_pwm_hz < 1.0)) {
        reject("dead_time_s", "shorter than the switching period");
    }
    if (!(p.encoder_counts >= 0.0) || !is_whole(p.encoder_counts)) {
        reject("encoder_counts", "a whole number >= 0");
    }
    if (!(p.noise_seed >= 0.0 && p.noise_seed <= largest_seed) || !is_whole(p.noise_seed)) {
        reject("noise_seed", "a whole number from 0 to 2^53");
    }
    if (!(p.substeps >= 1.0 && p.substeps <= largest_substeps) || !is_whole(p.substeps)) {
        reject("substeps", "a whole number from 1 to 1e6");
    }
}

// splitmix64: a 64-bit state stepped by a fixed odd constant, then mixed.
std::uint64_t next_random(std::uint64_t &state)
{
    state += 0x9E3779B97F4A7C15u;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

// The top 53 bits of a random word as a double in [0, 1).
double unit_interval(std::uint64_t word)
{
    return static_cast<double>(word >> 11) * 0x1.0p-53;
}

} // namespace

plant::plant(const plant_params &params) : p_(params)
{
    validate(p_);
    u_.v_source_v = p_.v_source_v;
    rng_ = static_cast<std::uint64_t>(p_.noise_seed);
    substeps_ = static_cast<int>(p_.substeps);
    set_state(plant_state{});
}

void plant::set_state(const plant_state &x)
{
    x_ = x;
    if (p_.rotor_locked > 0.5) {
        x_.omega_m_rad_s = 0.0;
    }
    const double theta_e = p_.pole_pairs * x_.theta_m_rad;
    cos_e_ = std::cos(theta_e);
    sin_e_ = std::sin(theta_e);
}

void plant::release_rotor()
{
    p_.rotor_locked = 0.0;
}

void plant::advance(const plant_inputs &u, double dt)
{
    if (!(dt > 0.0) || !std::isfinite(dt)) {
        throw std::invalid_argument("plant::advance: dt must be positive and finite");
    }
    u_ = u;
    advance_inputs c;
    c.n_alpha = (2.0 * u.duty_a - u.duty_b - u.duty_c) / 3.0;
    c.n_beta = (u.duty_b - u.duty_c) * inv_sqrt3;
    c.v_source_v = u.v_source_v;
    c.r_source_1_5_ohm = 1.5 * p_.r_source_ohm;
    c.tau_load_nm = u.tau_load_nm;
    c.pole_pairs = p_.pole_pairs;
    c.Rs_ohm = p_.Rs_ohm;
    c.Ld_h = p_.Ld_h;
    c.Lq_h = p_.Lq_h;
    c.flux_wb = p_.flux_wb;
    c.B_nms = p_.B_nms;
    c.inv_Ld = 1.0 / p_.Ld_h;
    c.inv_Lq = 1.0 / p_.Lq_h;
    c.inv_J = 1.0 / p_.J_kgm2;
    c.k_magnet_nm_a = 1.5 * p_.pole_pairs * p_.flux_wb;
    c.k_reluctance_nm_a2 = 1.5 * p_.pole_pairs * (p_.Ld_h - p_.Lq_h);
    c.h = dt / static_cast<double>(substeps_);
    c.half_h = 0.5 * c.h;
    c.sixth_h = c.h / 6.0;

    const bool locked = p_.rotor_locked > 0.5;
    const double theta_start = x_.theta_m_rad;
    angle a{cos_e_, sin_e_};
    const bool dead_time = p_.dead_time_s > 0.0;
    if (p_.r_source_ohm > 0.0) {
        if (dead_time) {
            integrate<bridge_kind{true, true}>(c, p_, locked, substeps_, x_, a);
        } else {
            integrate<bridge_kind{false, true}>(c, p_, locked, substeps_, x_, a);
        }
    } else if (dead_time) {
        integrate<bridge_kind{true, false}>(c, p_, locked, substeps_, x_, a);
    } else {
        integrate<bridge_kind{false, false}>(c, p_, locked, substeps_, x_, a);
    }
    // Every advance ends on the library's cos and sin of the angle, so
    // the rotations of its substeps never drift beyond one period.
    if (x_.theta_m_rad != theta_start) {
        const double theta_e = p_.pole_pairs * x_.theta_m_rad;
        cos_e_ = std::cos(theta_e);
        sin_e_ = std::sin(theta_e);
    }
}

plant_sensors plant::sense()
{
    const phase_currents i = phases_of(x_.i_d_a, x_.i_q_a, cos_e_, sin_e_);
    plant_sensors out;
    out.theta_m_rad = x_.theta_m_rad;
    if (p_.encoder_counts > 0.0) {
        const double count = std::floor(x_.theta_m_rad * (p_.encoder_counts / two_pi));
        out.theta_m_rad = count * (two_pi / p_.encoder_counts);
    }
    out.omega_m_rad_s = x_.omega_m_rad_s;
    out.i_a_a = i.a;
    out.i_b_a = i.b;
    if (p_.i_noise_a > 0.0) {
        // Box-Muller: two independent standard normal values from two
        // uniform ones, u1 in (0, 1] so that its logarithm is finite.
        const double u1 = 1.0 - unit_interval(next_random(rng_));
        const double u2 = unit_interval(next_random(rng_));
        const double radius = std::sqrt(-2.0 * std::log(u1)) * p_.i_noise_a;
        const double angle = two_pi * u2;
        out.i_a_a += radius * std::cos(angle);
        out.i_b_a += radius * std::sin(angle);
    }
    const double i_dc_a = u_.duty_a * i.a + u_.duty_b * i.b + u_.duty_c * i.c;
    out.v_dc_v = u_.v_source_v - p_.r_source_ohm * i_dc_a;
    return out;
}

const plant_state &plant::state() const
{
    return x_;
}

plant_signals plant::signals() const
{
    const phase_currents i = phases_of(x_.i_d_a, x_.i_q_a, cos_e_, sin_e_);
    plant_signals out;
    out.i_a_a = i.a;
    out.i_b_a = i.b;
    out.i_c_a = i.c;
    out.i_dc_a = u_.duty_a * i.a + u_.duty_b * i.b + u_.duty_c * i.c;
    out.v_dc_v = u_.v_source_v - p_.r_source_ohm * out.i_dc_a;
    out.tau_e_nm = torque_nm(p_, x_.i_d_a, x_.i_q_a);
    out.theta_e_rad = p_.pole_pairs * x_.theta_m_rad;
    out.e_magnetic_j = 0.75 * (p_.Ld_h * x_.i_d_a * x_.i_d_a + p_.Lq_h * x_.i_q_a * x_.i_q_a);
    out.e_kinetic_j = 0.5 * p_.J_kgm2 * x_.omega_m_rad_s * x_.omega_m_rad_s;
    return out;
}

const plant_params &plant::params() const
{
    return p_;
}

} // namespace ostrel_sim
