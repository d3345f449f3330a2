#include "pmsm.h"

#include <cmath>

namespace ostrel_sim {

namespace {

constexpr double sqrt3 = 1.7320508075688772;
constexpr double sqrt3_2 = 0.8660254037844386;

pmsm_state add_scaled(const pmsm_state &x, const pmsm_state &dx, double h)
{
    pmsm_state y;
    y.i_d = x.i_d + dx.i_d * h;
    y.i_q = x.i_q + dx.i_q * h;
    y.omega_m = x.omega_m + dx.omega_m * h;
    y.theta_m = x.theta_m + dx.theta_m * h;
    return y;
}

// T_e = 1.5 p (flux i_q + (Ld - Lq) i_d i_q), N.m
double electromagnetic_torque(const motor_constants &m, double i_d, double i_q)
{
    return 1.5 * m.pole_pairs * (m.flux_wb * i_q + (m.Ld_h - m.Lq_h) * i_d * i_q);
}

} // namespace

pmsm::pmsm(const motor_constants &motor, const mechanical_constants &mech)
    : motor_(motor), mech_(mech)
{
}

pmsm_state pmsm::derivative(const pmsm_state &x, double v_alpha, double v_beta, double t_load) const
{
    const motor_constants &m = motor_;
    // Stator voltage seen from the rotor at this instant.
    const double angle_e = m.pole_pairs * x.theta_m;
    const double s = std::sin(angle_e);
    const double c = std::cos(angle_e);
    const double v_d = c * v_alpha + s * v_beta;
    const double v_q = c * v_beta - s * v_alpha;
    const double omega_e = m.pole_pairs * x.omega_m;

    const double t_e = electromagnetic_torque(m, x.i_d, x.i_q);

    pmsm_state dx;
    dx.i_d = (v_d - m.Rs_ohm * x.i_d + omega_e * m.Lq_h * x.i_q) / m.Ld_h;
    dx.i_q = (v_q - m.Rs_ohm * x.i_q - omega_e * (m.Ld_h * x.i_d + m.flux_wb)) / m.Lq_h;
    dx.omega_m = (t_e - mech_.B_nms * x.omega_m - t_load) / mech_.J_kgm2;
    dx.theta_m = x.omega_m;
    return dx;
}

void pmsm::advance(double duty_a, double duty_b, double duty_c, double v_dc, double t_load,
                   double dt, int substeps)
{
    // Mean leg voltages against the negative rail, then Clarke
    // (amplitude-invariant); the common mode of the three legs cancels.
    const double v_a = duty_a * v_dc;
    const double v_b = duty_b * v_dc;
    const double v_c = duty_c * v_dc;
    const double v_alpha = (2.0 * v_a - v_b - v_c) / 3.0;
    const double v_beta = (v_b - v_c) / sqrt3;

    const double h = dt / substeps;
    for (int n = 0; n < substeps; ++n) {
        const pmsm_state k1 = derivative(x_, v_alpha, v_beta, t_load);
        const pmsm_state k2 = derivative(add_scaled(x_, k1, 0.5 * h), v_alpha, v_beta, t_load);
        const pmsm_state k3 = derivative(add_scaled(x_, k2, 0.5 * h), v_alpha, v_beta, t_load);
        const pmsm_state k4 = derivative(add_scaled(x_, k3, h), v_alpha, v_beta, t_load);
        const double w = h / 6.0;
        x_.i_d += (k1.i_d + 2.0 * k2.i_d + 2.0 * k3.i_d + k4.i_d) * w;
        x_.i_q += (k1.i_q + 2.0 * k2.i_q + 2.0 * k3.i_q + k4.i_q) * w;
        x_.omega_m += (k1.omega_m + 2.0 * k2.omega_m + 2.0 * k3.omega_m + k4.omega_m) * w;
        x_.theta_m += (k1.theta_m + 2.0 * k2.theta_m + 2.0 * k3.theta_m + k4.theta_m) * w;
    }
}

const pmsm_state &pmsm::state() const
{
    return x_;
}

pmsm_measurement pmsm::measure() const
{
    // Inverse Park, then inverse Clarke to the phases.
    const double angle_e = theta_e();
    const double s = std::sin(angle_e);
    const double c = std::cos(angle_e);
    const double i_alpha = c * x_.i_d - s * x_.i_q;
    const double i_beta = c * x_.i_q + s * x_.i_d;

    pmsm_measurement out;
    out.theta_m = x_.theta_m;
    out.omega_m = x_.omega_m;
    out.i_a = i_alpha;
    out.i_b = -0.5 * i_alpha + sqrt3_2 * i_beta;
    out.i_c = -0.5 * i_alpha - sqrt3_2 * i_beta;
    return out;
}

double pmsm::torque() const
{
    return electromagnetic_torque(motor_, x_.i_d, x_.i_q);
}

double pmsm::theta_e() const
{
    return motor_.pole_pairs * x_.theta_m;
}

const motor_constants &pmsm::motor() const
{
    return motor_;
}

const mechanical_constants &pmsm::mechanics() const
{
    return mech_;
}

} // namespace ostrel_sim
