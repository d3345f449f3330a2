// ostrel_sim: the plant, a two-level inverter and a PMSM.
//
// The inverter is averaged: over one controller step each leg holds the mean
// voltage duty_x * v_dc against the negative rail (zero-order hold of the
// duties). The motor is modelled in the rotor frame, d axis on the magnet
// flux at theta_e = pole_pairs * theta_m, with the amplitude-invariant
// Clarke/Park convention of the controller (phase a on alpha, b at +120 deg):
//
//   di_d/dt      = (v_d - Rs i_d + omega_e Lq i_q) / Ld
//   di_q/dt      = (v_q - Rs i_q - omega_e (Ld i_d + flux)) / Lq
//   T_e          = 1.5 p (flux i_q + (Ld - Lq) i_d i_q)
//   J domega/dt  = T_e - B omega_m - T_load
//   dtheta/dt    = omega_m
//
// integrated by classical fourth-order Runge-Kutta with a fixed number of
// substeps per controller step. The common-mode voltage of the three legs
// drops out of the Clarke transform, as it does for a star winding with an
// isolated neutral.
//
// Units: A, V, rad (mechanical unless named _e), rad/s, N.m, s.
#ifndef OSTREL_SIM_PMSM_H
#define OSTREL_SIM_PMSM_H

namespace ostrel_sim {

// Electrical constants of the motor, those of the controller's signals.
struct motor_constants {
    double pole_pairs = 0.0; // count
    double flux_wb = 0.0;    // permanent-magnet flux linkage, Wb
    double Ld_h = 0.0;       // d-axis inductance, H
    double Lq_h = 0.0;       // q-axis inductance, H
    double Rs_ohm = 0.0;     // stator phase resistance, ohm
};

// Mechanics of rotor and coupled load.
struct mechanical_constants {
    double J_kgm2 = 0.0; // total inertia, kg m^2
    double B_nms = 0.0;  // viscous friction, N.m s/rad
};

struct pmsm_state {
    double i_d = 0.0;     // d-axis current, A
    double i_q = 0.0;     // q-axis current, A
    double omega_m = 0.0; // mechanical speed, rad/s
    double theta_m = 0.0; // mechanical angle, rad, not wrapped
};

// What the drive's sensors see at a sampling instant.
struct pmsm_measurement {
    double theta_m = 0.0; // rad
    double omega_m = 0.0; // rad/s
    double i_a = 0.0;     // phase a current, A
    double i_b = 0.0;     // phase b current, A
    double i_c = 0.0;     // phase c current, A (not measured by the drive)
};

class pmsm {
  public:
    pmsm(const motor_constants &motor, const mechanical_constants &mech);

    // Advances by dt seconds with the three duties (0..1) and the DC-link
    // voltage held, against the load torque t_load (N.m, opposing positive
    // speed when positive), in `substeps` equal RK4 steps.
    void advance(double duty_a, double duty_b, double duty_c, double v_dc, double t_load, double dt,
                 int substeps);

    const pmsm_state &state() const;
    pmsm_measurement measure() const;
    double torque() const;  // electromagnetic torque T_e, N.m
    double theta_e() const; // electrical angle, rad

    const motor_constants &motor() const;
    const mechanical_constants &mechanics() const;

  private:
    pmsm_state derivative(const pmsm_state &x, double v_alpha, double v_beta, double t_load) const;

    motor_constants motor_;
    mechanical_constants mech_;
    pmsm_state x_;
};

} // namespace ostrel_sim

#endif // OSTREL_SIM_PMSM_H
