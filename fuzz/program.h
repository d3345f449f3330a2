// The fuzzing input format: a program of calls over the controller's native,
// building-block and FMI interfaces, read front to back.
//
// Each call is one opcode byte (taken modulo op_count) followed by its
// operands. A real is 8 raw bytes (any pattern: NaN, infinities, subnormals),
// an index is one byte taken modulo the size of what it selects, a value
// reference is 4 raw bytes (little-endian). Bytes missing at the end of the
// input read as zero; the program ends when the input does, and every FMI
// instance still held is then freed.
#pragma once

#include <cstdint>

namespace ostrel_fuzz {

enum op : std::uint8_t {
    op_set_signal,       // signal index, real: stored through the exported variable
    op_step,             // real t, real dt: kestu_step
    op_step_repeat,      // count byte, real dt: that many kestu_step with time advancing
    op_init,             // kestu_init
    op_reset_defaults,   // kestu_reset_defaults
    op_get_by_bytes,     // length byte (0..31), bytes: kestu_get on a NUL-terminated copy
    op_set_by_bytes,     // length byte, bytes, real: kestu_set on a NUL-terminated copy
    op_set_by_name,      // signal index, real: kestu_set under the signal's own name
    op_null_name,        // real: kestu_get(NULL), kestu_set(NULL, real)
    op_foc,              // which byte, reals a, b, theta: foc_clarke, foc_park or foc_inv_park
    op_pi_reset,         // record index
    op_pi_update,        // record index, reals error, kp, ki, dt, lo, hi
    op_svpwm,            // reals v_alpha, v_beta, v_dc
    op_safety_reset,     // record index
    op_safety_check,     // record index, reals i_a, i_b, omega, v_dc, i_max, omega_max,
                         // vdc_min, vdc_max
    op_obs_reset,        // record index
    op_obs_update,       // record index, reals theta, fc_hz, dt
    op_traj_reset,       // record index, real position
    op_traj_step,        // record index, reals target, vmax, amax, dt
    op_fill_record,      // kind byte, record index, raw bytes over the whole record
    op_instantiate,      // slot, name byte, type byte, guid byte, callbacks byte,
                         // visible byte, logging byte
    op_free,             // slot
    op_setup,            // slot, tolerance-defined byte, real tolerance, real start,
                         // stop-defined byte, real stop
    op_phase,            // slot, which byte: enter or exit initialisation, terminate
    op_reset,            // slot: fmi2Reset
    op_do_step,          // slot, real point, real step, flag byte
    op_get_real,         // slot, count byte (0..16), that many value references
    op_set_real,         // slot, count byte (0..16), that many (reference, real) pairs
    op_real_null_arrays, // slot, count byte: get and set Real with null arrays
    op_other_fmi,        // slot, which byte, count byte, status-kind byte, then as the
                         // function needs
    op_count
};

// The slot operand selects one of max_instances held instances (null while
// that slot is empty); the value max_instances passes a null component.
constexpr unsigned max_instances = 4;
// Records of each building block the program owns.
constexpr unsigned records_per_block = 2;
// The most value references one Get/Set Real call carries.
constexpr unsigned max_refs = 16;
// The longest name kestu_get/kestu_set receives from the input.
constexpr unsigned max_name = 31;

} // namespace ostrel_fuzz
