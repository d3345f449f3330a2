// Writes the hand-made seed programs of the fuzzing corpus (program.h) into
// the folder given as the only argument, one file per program.
//   write_seeds <folder>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "math_constants.h"
#include "program.h"
#include "signal_rows.h"

namespace {

using namespace ostrel_fuzz;

// Signal indices: the rows of the signal table, from their names.
enum signal_row : std::uint8_t {
    row_pos_ref = ostrel::row_of("pos_ref"),
    row_vel_ref_in = ostrel::row_of("vel_ref_in"),
    row_tau_ref = ostrel::row_of("tau_ref"),
    row_theta_m = ostrel::row_of("theta_m"),
    row_omega_m = ostrel::row_of("omega_m"),
    row_i_a = ostrel::row_of("i_a"),
    row_i_b = ostrel::row_of("i_b"),
    row_v_dc = ostrel::row_of("v_dc"),
    row_ctrl_mode = ostrel::row_of("ctrl_mode"),
    row_use_traj = ostrel::row_of("use_traj"),
    row_use_observer = ostrel::row_of("use_observer"),
    row_obs_fc_hz = ostrel::row_of("obs_fc_hz"),
};

class program {
  public:
    program &op(ostrel_fuzz::op code)
    {
        bytes_.push_back(static_cast<std::uint8_t>(code));
        return *this;
    }
    program &byte(std::uint8_t b)
    {
        bytes_.push_back(b);
        return *this;
    }
    program &real(double x)
    {
        std::uint8_t raw[8];
        std::memcpy(raw, &x, sizeof raw);
        bytes_.insert(bytes_.end(), raw, raw + 8);
        return *this;
    }
    program &u32(std::uint32_t x)
    {
        for (unsigned i = 0; i < 4; ++i) {
            bytes_.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
        }
        return *this;
    }
    program &text(const char *s)
    {
        const auto n = static_cast<std::uint8_t>(std::strlen(s));
        byte(n);
        bytes_.insert(bytes_.end(), s, s + n);
        return *this;
    }
    program &set(signal_row row, double x)
    {
        return op(op_set_signal).byte(row).real(x);
    }
    program &steps(std::uint8_t count_less_one, double dt)
    {
        return op(op_step_repeat).byte(count_less_one).real(dt);
    }
    const std::vector<std::uint8_t> &bytes() const
    {
        return bytes_;
    }

  private:
    std::vector<std::uint8_t> bytes_;
};

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double tiny = std::numeric_limits<double>::denorm_min();

// An FMI host's whole life of one instance: instantiate, set up, initialise,
// set inputs, step, read every output, terminate, free.
program fmi_lifecycle()
{
    program p;
    p.op(op_instantiate).byte(0).byte(2).byte(1).byte(2).byte(1).byte(0).byte(0);
    p.op(op_setup).byte(0).byte(0).real(0.0).real(0.0).byte(1).real(1.0);
    p.op(op_phase).byte(0).byte(0);
    p.op(op_set_real).byte(0).byte(2).u32(2).real(10.0).u32(20).real(1.0);
    p.op(op_phase).byte(0).byte(1);
    for (int k = 0; k < 20; ++k) {
        p.op(op_do_step).byte(0).real(k * 1e-4).real(1e-4).byte(1);
    }
    p.op(op_get_real).byte(0).byte(11);
    for (std::uint32_t vr = 9; vr <= 19; ++vr) {
        p.u32(vr);
    }
    p.op(op_get_real).byte(0).byte(3).u32(1).u32(0).u32(41);
    p.op(op_real_null_arrays).byte(0).byte(0);
    p.op(op_real_null_arrays).byte(0).byte(3);
    p.op(op_phase).byte(0).byte(2);
    p.op(op_reset).byte(0);
    p.op(op_free).byte(0);
    return p;
}

// Several instances created, stepped and freed out of order, plus the null
// component and the entry points that answer errors.
program fmi_many_instances()
{
    program p;
    for (std::uint8_t slot = 0; slot < 3; ++slot) {
        p.op(op_instantiate).byte(slot).byte(slot).byte(slot).byte(slot).byte(slot).byte(1).byte(1);
    }
    p.op(op_do_step).byte(1).real(0.0).real(1e-3).byte(0);
    p.op(op_do_step).byte(static_cast<std::uint8_t>(max_instances)).real(0.0).real(1e-3).byte(0);
    p.op(op_free).byte(1);
    p.op(op_do_step).byte(2).real(-inf).real(nan).byte(0);
    p.op(op_reset).byte(static_cast<std::uint8_t>(max_instances));
    for (std::uint8_t which = 0; which < 14; ++which) {
        p.op(op_other_fmi).byte(2).byte(which).byte(3).byte(which);
    }
    p.op(op_free).byte(0);
    // slot 2 is left for the end of the program to free
    return p;
}

// Position mode on the trajectory, then velocity and torque mode, with the
// observer on for the last part.
program native_modes()
{
    program p;
    p.set(row_pos_ref, 1.0).steps(199, 1e-4);
    p.set(row_ctrl_mode, 1.0).set(row_vel_ref_in, -5.0).steps(99, 1e-4);
    p.set(row_use_observer, 1.0).set(row_theta_m, 0.3).steps(49, 1e-4);
    p.set(row_ctrl_mode, 2.0).set(row_tau_ref, 0.2).steps(49, 5e-5);
    p.op(op_set_by_name).byte(row_use_traj).real(0.0);
    p.set(row_ctrl_mode, 0.0).steps(49, 1e-4);
    p.op(op_reset_defaults).op(op_init).steps(9, 1e-4);
    return p;
}

// Each trip: overcurrent, overspeed, DC link low, each cleared by a reset.
program native_trips()
{
    program p;
    p.set(row_i_a, 40.0).steps(2, 1e-4).op(op_init);
    p.set(row_i_a, 0.0).set(row_omega_m, 100.0).steps(2, 1e-4).op(op_init);
    p.set(row_omega_m, 0.0).set(row_v_dc, 5.0).steps(2, 1e-4).op(op_init);
    p.set(row_v_dc, 90.0).steps(2, 1e-4).op(op_reset_defaults).steps(2, 1e-4);
    return p;
}

// The observer on angles far apart: every step of the wrap, large binades,
// values a repeated subtraction would never reduce, infinities and NaN.
program observer_angles()
{
    program p;
    const double angles[] = {0.0,
                             3.2,
                             -3.2,
                             100.0,
                             -1e3,
                             1e6,
                             std::ldexp(1.0, 53),
                             1e17,
                             -1e17,
                             1e300,
                             -1e300,
                             1.7976931348623157e308,
                             inf,
                             -inf,
                             nan,
                             tiny,
                             -tiny,
                             ostrel::two_pi};
    // Differences in the binades where whole runs of steps are counted, each
    // from a fresh priming at 0.
    const double far[] = {64.0, 127.99, 128.5, 1000.123, 65535.9, 1048575.0, -777.77, -4097.5};
    for (double theta : far) {
        p.op(op_obs_reset).byte(0);
        p.op(op_obs_update).byte(0).real(0.0).real(150.0).real(1e-4);
        p.op(op_obs_update).byte(0).real(theta).real(150.0).real(1e-4);
    }
    for (std::uint8_t r = 0; r < records_per_block; ++r) {
        p.op(op_obs_reset).byte(r);
        for (double theta : angles) {
            p.op(op_obs_update).byte(r).real(theta).real(150.0).real(1e-4);
        }
    }
    p.set(row_use_observer, 1.0).set(row_obs_fc_hz, 1e9);
    for (double theta : angles) {
        p.set(row_theta_m, theta).steps(0, 1e-4);
    }
    return p;
}

// Each building block once with ordinary and once with extreme arguments.
program blocks()
{
    program p;
    p.op(op_foc).byte(0).real(1.0).real(2.0).real(0.0);
    p.op(op_foc).byte(1).real(1.0).real(2.0).real(1e300);
    p.op(op_foc).byte(2).real(inf).real(-tiny).real(nan);
    p.op(op_pi_reset).byte(0);
    p.op(op_pi_update).byte(0).real(1.0).real(0.1).real(10.0).real(1e-4).real(-1.0).real(1.0);
    p.op(op_pi_update).byte(1).real(inf).real(nan).real(1e308).real(1e308).real(nan).real(-inf);
    p.op(op_svpwm).real(10.0).real(-3.0).real(48.0);
    p.op(op_svpwm).real(1e308).real(-1e308).real(tiny);
    p.op(op_safety_reset).byte(0);
    p.op(op_safety_check)
        .byte(0)
        .real(1.0)
        .real(1.0)
        .real(1.0)
        .real(48.0)
        .real(25.0)
        .real(60.0)
        .real(10.0)
        .real(80.0);
    p.op(op_safety_check)
        .byte(1)
        .real(nan)
        .real(nan)
        .real(nan)
        .real(nan)
        .real(nan)
        .real(nan)
        .real(nan)
        .real(nan);
    p.op(op_traj_reset).byte(0).real(0.0);
    p.op(op_traj_step).byte(0).real(1.0).real(30.0).real(200.0).real(1e-4);
    p.op(op_traj_step).byte(1).real(1e308).real(inf).real(tiny).real(1e300);
    p.op(op_fill_record).byte(2).byte(1);
    for (int k = 0; k < 24; ++k) {
        p.byte(0xff);
    }
    p.op(op_obs_update).byte(1).real(1.0).real(1.0).real(1.0);
    return p;
}

// Signals by name: real names, near misses, empty and null.
program names()
{
    program p;
    p.op(op_set_by_bytes).text("v_dc").real(24.0);
    p.op(op_get_by_bytes).text("v_dc");
    p.op(op_get_by_bytes).text("v_dc ");
    p.op(op_set_by_bytes).text("V_DC").real(1.0);
    p.op(op_get_by_bytes).text("");
    p.op(op_null_name).real(3.0);
    p.op(op_set_by_name).byte(39).real(-inf);
    p.steps(3, 1e-4);
    return p;
}

// Steps of odd lengths: zero, negative, subnormal, huge, NaN.
program odd_steps()
{
    program p;
    const double lengths[] = {0.0, -0.0, -1.0, tiny, 1e-300, 1e300, inf, nan, 1.0};
    for (double dt : lengths) {
        p.op(op_step).real(0.0).real(dt);
    }
    p.set(row_use_observer, 1.0);
    for (double dt : lengths) {
        p.set(row_theta_m, dt).steps(1, dt);
    }
    return p;
}

struct seed {
    const char *name;
    program (*make)();
};

const seed seeds[] = {
    {"fmi_lifecycle", fmi_lifecycle},
    {"fmi_many_instances", fmi_many_instances},
    {"native_modes", native_modes},
    {"native_trips", native_trips},
    {"observer_angles", observer_angles},
    {"blocks", blocks},
    {"names", names},
    {"odd_steps", odd_steps},
};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    for (const seed &s : seeds) {
        const std::string path = std::string(argv[1]) + "/seed_" + s.name;
        const std::vector<std::uint8_t> bytes = s.make().bytes();
        FILE *f = std::fopen(path.c_str(), "wb");
        if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() ||
            std::fclose(f) != 0) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
