// The simulator's control period: the FMI exchange with the Ostrel FMU, one
// fmi2DoStep and one plant advance and sample, as ostrel-sim's loop does them.
// The budget is ten controller steps, about 0.7 us.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "fmu_host.h"
#include "plant.h"

namespace {

using namespace ostrel_sim;

// The drive at 20 rad/s in velocity mode, stepped period after period.
void BM_ControlPeriod(benchmark::State &state)
{
    fmu_host fmu(OSTREL_FMU);
    const char *const sensors[] = {"theta_m", "omega_m", "i_a", "i_b", "v_dc"};
    const char *const outputs[] = {"duty_a", "duty_b", "duty_c", "fault", "vel_ref"};
    std::uint32_t in_vr[5];
    std::uint32_t out_vr[5];
    for (int i = 0; i < 5; ++i) {
        in_vr[i] = fmu.real_reference(sensors[i]);
        out_vr[i] = fmu.real_reference(outputs[i]);
    }
    fmu.instantiate("bench");
    fmu.setup_experiment(0.0, 1e9);
    fmu.enter_initialization_mode();
    const std::uint32_t mode_vr[] = {fmu.real_reference("ctrl_mode"),
                                     fmu.real_reference("vel_ref_in")};
    const double mode[] = {1.0, 20.0};
    fmu.set_real(mode_vr, 2, mode);
    fmu.exit_initialization_mode();

    plant motor{plant_params{}};
    plant_inputs u;
    const double dt = 1e-4;
    double t = 0.0;
    for (auto _ : state) {
        const plant_sensors m = motor.sense();
        const double in[] = {m.theta_m_rad, m.omega_m_rad_s, m.i_a_a, m.i_b_a, m.v_dc_v};
        fmu.set_real(in_vr, 5, in);
        fmu.do_step(t, dt);
        double y[5];
        fmu.get_real(out_vr, 5, y);
        benchmark::DoNotOptimize(y);
        u.duty_a = y[0];
        u.duty_b = y[1];
        u.duty_c = y[2];
        motor.advance(u, dt);
        t += dt;
    }
    fmu.terminate();
    fmu.free_instance();
}
BENCHMARK(BM_ControlPeriod);

} // namespace

BENCHMARK_MAIN();
