// Cost of the control step, the FMI round trip of one communication step and
// the building blocks, called through the shared library as a host would.
#include <cmath>
#include <cstdint>
#include <limits>

#include <benchmark/benchmark.h>

#include "ostrel_fmi2.h"

namespace {

// A motor turning at 20 rad/s with some current flowing, in each mode.
void set_running_inputs(double mode, double observer)
{
    kestu_reset_defaults();
    kestu_init();
    ctrl_mode = mode;
    use_observer = observer;
    pos_ref = 1.0;
    vel_ref_in = 20.0;
    tau_ref = 0.5;
    omega_m = 20.0;
    i_a = 3.0;
    i_b = -1.0;
}

void BM_kestu_step(benchmark::State &state)
{
    const double mode = static_cast<double>(state.range(0));
    const double observer = static_cast<double>(state.range(1));
    set_running_inputs(mode, observer);
    double theta = 0.0;
    for (auto _ : state) {
        theta += 0.002;
        theta_m = theta;
        kestu_step(0.0, 0.0001);
        benchmark::DoNotOptimize(duty_a);
    }
}
BENCHMARK(BM_kestu_step)
    ->ArgNames({"mode", "observer"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({0, 1});

// One communication step as a host makes it: seven inputs in, a step, the
// eleven outputs out.
void BM_fmi_communication_step(benchmark::State &state)
{
    set_running_inputs(1.0, 0.0);
    fmi2Component c = fmi2Instantiate("bench", fmi2CoSimulation, "", "", nullptr, 0, 0);
    const fmi2ValueReference inputs[] = {2, 4, 5, 6, 7, 8};
    const fmi2ValueReference outputs[] = {9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    double in[] = {20.0, 0.0, 20.0, 3.0, -1.0, 48.0};
    double out[11];
    double t = 0.0;
    for (auto _ : state) {
        in[1] += 0.002;
        fmi2SetReal(c, inputs, 6, in);
        fmi2DoStep(c, t, 0.0001, fmi2True);
        fmi2GetReal(c, outputs, 11, out);
        benchmark::DoNotOptimize(out);
        t += 0.0001;
    }
    fmi2FreeInstance(c);
}
BENCHMARK(BM_fmi_communication_step);

// The observer's wrapping of one angle difference, from small to the
// largest doubles and infinity.
void BM_obs_update_difference(benchmark::State &state, double difference)
{
    for (auto _ : state) {
        obs_state s{0.0, 0.0, 0};
        benchmark::DoNotOptimize(obs_update(&s, difference, 150.0, 0.001));
    }
}
BENCHMARK_CAPTURE(BM_obs_update_difference, 0.1, 0.1);
BENCHMARK_CAPTURE(BM_obs_update_difference, 100, 100.0);
BENCHMARK_CAPTURE(BM_obs_update_difference, 1e6, 1e6);
BENCHMARK_CAPTURE(BM_obs_update_difference, 1e15, 1e15);
BENCHMARK_CAPTURE(BM_obs_update_difference, 2p55, std::ldexp(1.0, 55) + 8.0);
BENCHMARK_CAPTURE(BM_obs_update_difference, 1e300, 1e300);
BENCHMARK_CAPTURE(BM_obs_update_difference, max, std::numeric_limits<double>::max());
BENCHMARK_CAPTURE(BM_obs_update_difference, inf, std::numeric_limits<double>::infinity());

void BM_foc_park(benchmark::State &state)
{
    double theta = 0.0;
    for (auto _ : state) {
        theta += 0.01;
        benchmark::DoNotOptimize(foc_park(1.0, 0.5, theta));
    }
}
BENCHMARK(BM_foc_park);

void BM_svpwm_duties(benchmark::State &state)
{
    double a;
    double b;
    double c;
    double v_alpha = 0.0;
    for (auto _ : state) {
        v_alpha += 0.001;
        svpwm_duties(&a, &b, &c, v_alpha, 5.0, 48.0);
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_svpwm_duties);

void BM_traj_step(benchmark::State &state)
{
    traj_state s{0.0, 0.0};
    for (auto _ : state) {
        traj_step(&s, 1.0, 30.0, 200.0, 0.001);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_traj_step);

} // namespace

BENCHMARK_MAIN();
