/*
 * One control step from a native C program: the inputs and parameters are
 * written through the library's data symbols, the step is run, and the
 * outputs are read back the same way.
 */
#include <stdio.h>

#include <ostrel.h>

int main(void)
{
    kestu_init();

    /* Velocity mode, 10 rad/s asked for, motor at rest, 48 V DC link. */
    ctrl_mode = 1.0;
    vel_ref_in = 10.0;

    kestu_step(0.0001, 0.0001); /* one 100 us step */

    printf("vel_ref  %.6g rad/s\n", vel_ref);
    printf("i_q_ref  %.6g A\n", i_q_ref);
    printf("v_d_cmd  %.6g V\n", v_d_cmd);
    printf("v_q_cmd  %.6g V\n", v_q_cmd);
    printf("duties   %.6g %.6g %.6g\n", duty_a, duty_b, duty_c);
    printf("fault    %.0f\n", fault);

    /* The same signals by name. */
    kestu_set("v_dc", 24.0);
    printf("v_dc     %.6g V (set by name, read as data)\n", v_dc);
    return fault == 0.0 ? 0 : 1;
}
