/*
 * Ostrel: digital controller of a PMSM servo drive, native interface.
 *
 * One header for C and C++ callers of Ostrel.so (and of OstrelB.so, which is
 * the same library without kestu_task_runs). It declares
 *   - the 40 signals, exported as plain doubles (see ostrel_signals.def);
 *   - the controller's reset and step, kestu_init() and kestu_step();
 *   - access to the signals by name (kestu_get, kestu_set, ...);
 *   - through ostrel_blocks.h, the building blocks the controller is made
 *     of, callable on records owned by the caller.
 * The FMI 2.0 co-simulation entry points are declared in ostrel_fmi2.h.
 *
 * All quantities are IEEE doubles in SI units: radians (mechanical at the
 * signals, electrical inside the transforms), rad/s, seconds, amperes, volts.
 * Duty cycles are fractions 0..1, 0.5 being neutral.
 *
 * The signals and the controller's state exist once per loaded library and
 * are shared by every caller; nothing in the library locks, so callers make
 * one call at a time.
 */
#ifndef OSTREL_H
#define OSTREL_H

#include <stdint.h>

#include "ostrel_blocks.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Signals -------------------------------------------------------------
 * Each signal is a double exported under its own name and holds its default
 * from the moment the library is loaded. Inputs and parameters written here
 * take effect at the next kestu_step(); outputs are written by the library.
 */
#define OSTREL_SIGNAL(vr, name, default_value, role, unit, meaning) extern OSTREL_API double name;
#include "ostrel_signals.def"
#undef OSTREL_SIGNAL

/* ---- Controller ----------------------------------------------------------- */

/* Resets the controller: the three PI integrators, the trajectory (to
 * position 0), the observer (priming), the latched fault and the first-step
 * flag; writes the outputs duty_a/b/c (0.5), v_d_cmd, v_q_cmd, fault,
 * tau_est, vel_ref and i_q_ref (0). Inputs, parameters, i_d_meas and
 * i_q_meas keep their values. */
OSTREL_API void kestu_init(void);

/* Advances the controller by one sampling period of dt seconds, reading the
 * inputs and parameters and writing the outputs. t, the time at the end of
 * the step, is not read. A dt <= 0 changes nothing. A latched safety fault
 * gives neutral duties (0.5) and zero voltage commands. */
OSTREL_API void kestu_step(double t, double dt);

/* ---- Signals by name ------------------------------------------------------ */

/* Current value of the signal called name (exact, case-sensitive); 0.0 when
 * no signal has that name or name is NULL. */
OSTREL_API double kestu_get(const char *name);

/* Stores value (any double) into the signal called name and answers 1;
 * answers 0 and stores nothing when no signal has that name or name is NULL. */
OSTREL_API int32_t kestu_set(const char *name, double value);

/* Writes every one of the 40 signals back to its default. The controller's
 * state (integrators, trajectory, observer, latched fault) is left alone. */
OSTREL_API void kestu_reset_defaults(void);

/* Always -1. Exported by Ostrel.so only, not by OstrelB.so. */
OSTREL_API int32_t kestu_task_runs(void);

#ifdef __cplusplus
}
#endif

#endif /* OSTREL_H */
