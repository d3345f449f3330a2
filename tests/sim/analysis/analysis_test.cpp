// The numerics of the frequency response, the setpoint profiles and the gain
// rules, against hand-computed values and closed forms.
#include <cmath>
#include <complex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/freq_response.h"
#include "analysis/response.h"
#include "analysis/setpoint_profile.h"
#include "analysis/tune.h"

namespace {

using namespace ostrel_sim;

// ---- Step-response figures -------------------------------------------------

TEST(StepResponse, FirstOrderLagHasItsTextbookFigures)
{
    // y = 2 (1 - exp(-t / tau)) from 0 to target 2: rise 10-90 % is
    // tau ln 9, settling to 2 % is tau ln 50, no overshoot.
    const double dt = 1e-5;
    const double tau = 0.01;
    std::vector<double> y(20000);
    for (std::size_t k = 0; k < y.size(); ++k) {
        y[k] = 2.0 * (1.0 - std::exp(-static_cast<double>(k) * dt / tau));
    }
    const step_response r = measure_step(y.data(), y.size(), dt, 2.0, 0.02);
    EXPECT_TRUE(r.rises);
    ASSERT_TRUE(r.reached_90);
    EXPECT_NEAR(r.rise_time_s, tau * std::log(9.0), 2 * dt);
    ASSERT_TRUE(r.settled);
    EXPECT_NEAR(r.settling_time_s, tau * std::log(50.0), 2 * dt);
    EXPECT_EQ(r.overshoot_pct, 0.0);
    EXPECT_NEAR(r.steady_state_error, 2.0 * std::exp(-0.19999 / tau), 1e-12);
}

TEST(StepResponse, DownwardStepWithOvershootAndOneThatNeverSettles)
{
    // From 1 down to -1 (a change of -2), undershooting to -1.5: 25 %.
    const double y[] = {1.0, 0.0, -1.0, -1.5, -1.2, -1.01, -1.0, -1.0};
    const step_response r = measure_step(y, std::size(y), 0.1, -1.0, 0.02);
    ASSERT_TRUE(r.reached_90);
    EXPECT_NEAR(r.rise_time_s, 0.1, 1e-15); // 10 % at sample 1, 90 % at sample 2
    EXPECT_NEAR(r.overshoot_pct, 25.0, 1e-12);
    ASSERT_TRUE(r.settled);
    EXPECT_NEAR(r.settling_time_s, 0.5, 1e-15); // |y + 1| <= 0.04 from sample 5
    EXPECT_EQ(r.steady_state_error, 0.0);

    const double stuck[] = {0.0, 0.5, 0.6, 0.6};
    const step_response s = measure_step(stuck, std::size(stuck), 0.1, 1.0, 0.02);
    EXPECT_FALSE(s.reached_90);
    EXPECT_FALSE(s.settled);
    EXPECT_NEAR(s.steady_state_error, 0.4, 1e-15);
}

TEST(DisturbanceResponse, PeakAndRecovery)
{
    const double y[] = {20.0, 19.0, 17.0, 18.0, 19.7, 19.9, 20.1};
    const disturbance_response d = measure_disturbance(y, std::size(y), 0.01, 20.0, 0.4);
    EXPECT_EQ(d.peak_deviation, 3.0);
    EXPECT_EQ(d.peak_at, 2u);
    ASSERT_TRUE(d.recovered);
    EXPECT_NEAR(d.recovery_time_s, 0.04, 1e-15);
}

using cplx = std::complex<double>;
constexpr double two_pi = 6.283185307179586;

// ---- Single-bin DFT --------------------------------------------------------

TEST(ToneWindow, SpansWholePeriodsNearTheFrequencyAsked)
{
    const struct {
        double f_hz, dt_s;
        std::size_t min_cycles, min_samples;
        std::size_t samples, cycles;
        double f_out_hz;
    } cases[] = {
        {100.0, 1e-4, 10, 0, 1000, 10, 100.0},          // 100 samples a period exactly
        {333.0, 1e-4, 10, 0, 300, 10, 333.33333333333}, // 30.03 a period: 300.3 -> 300
        {1.0, 1e-3, 2, 5000, 5000, 5, 1.0},             // min_samples asks for 5 periods
        // 2.0004 a period: 3 periods would round to 6 samples, the Nyquist
        // frequency; 1536 periods take 3073 samples.
        {4999.0, 1e-4, 3, 0, 3073, 1536, 4998.372925479986},
    };
    for (const auto &c : cases) {
        const tone_window w = make_tone_window(c.f_hz, c.dt_s, c.min_cycles, c.min_samples);
        EXPECT_EQ(w.samples, c.samples) << c.f_hz;
        EXPECT_EQ(w.cycles, c.cycles) << c.f_hz;
        EXPECT_NEAR(w.f_hz, c.f_out_hz, 1e-9 * c.f_out_hz) << c.f_hz;
        EXPECT_GT(w.samples, 2 * w.cycles) << c.f_hz;
    }
    EXPECT_THROW(make_tone_window(5000.0, 1e-4, 1, 0), std::invalid_argument); // at Nyquist
    EXPECT_THROW(make_tone_window(0.0, 1e-4, 1, 0), std::invalid_argument);
    EXPECT_THROW(make_tone_window(10.0, 0.0, 1, 0), std::invalid_argument);
}

TEST(FitTone, TakesTheComponentAtTheBinOnly)
{
    // 3 + 2 cos(w k + 0.7) + 0.5 cos(11/5 w k): the mean and the harmonic
    // fall out; the harmonic's power 0.125 against the tone's 2 gives the
    // coherence 2 / 2.125.
    const std::size_t n = 64;
    std::vector<double> x(n);
    for (std::size_t k = 0; k < n; ++k) {
        const double a = two_pi * 5.0 * static_cast<double>(k) / 64.0;
        x[k] = 3.0 + 2.0 * std::cos(a + 0.7) + 0.5 * std::cos(a * 11.0 / 5.0);
    }
    const tone_fit f = fit_tone(x.data(), n, 5);
    EXPECT_NEAR(f.mean, 3.0, 1e-12);
    EXPECT_NEAR(std::abs(f.amplitude - std::polar(2.0, 0.7)), 0.0, 1e-12);
    EXPECT_NEAR(f.coherence, 2.0 / 2.125, 1e-12);

    const std::vector<double> flat(10, 4.0);
    EXPECT_EQ(fit_tone(flat.data(), flat.size(), 1).coherence, 0.0);
}

// ---- Margins from T ---------------------------------------------------------

std::vector<freq_point> sample(double f_lo, double f_hi, std::size_t n, cplx (*t)(double))
{
    std::vector<freq_point> p(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double f =
            f_lo * std::pow(f_hi / f_lo, static_cast<double>(i) / static_cast<double>(n - 1));
        p[i] = {f, t(f)};
    }
    return p;
}

// An integrator crossing over at 100 Hz behind a delay of 1 ms: phase margin
// 90 - 360 100 0.001 = 54 deg; phase crossover where w tau = pi/2, 250 Hz,
// with |L| = 100 / 250 there: gain margin 20 log10 2.5 = 7.9588 dB.
cplx delayed_integrator(double f)
{
    const cplx l = (100.0 / (cplx(0.0, 1.0) * f)) * std::polar(1.0, -two_pi * f * 1e-3);
    return l / (1.0 + l);
}

// A first-order loop of 100 Hz: L = 100 / (j f), phase margin 90 deg.
cplx first_order(double f)
{
    return 1.0 / (1.0 + cplx(0.0, f / 100.0));
}

// Second order, damping 0.2, natural frequency 50 Hz: peak 1/(2 z sqrt(1 - z^2))
// = 8.1361 dB at 50 sqrt(1 - 2 z^2) = 47.958 Hz.
cplx second_order(double f)
{
    const cplx s(0.0, f / 50.0);
    return 1.0 / (s * s + 0.4 * s + 1.0);
}

TEST(LoopFigures, MarginsOfKnownLoops)
{
    const auto d = sample(10.0, 1000.0, 400, delayed_integrator);
    const loop_figures a = analyse_loop(d);
    ASSERT_EQ(a.crossover, found::in_range);
    EXPECT_NEAR(a.crossover_hz, 100.0, 1e-6); // |L| in dB is linear in log f: exact
    EXPECT_NEAR(a.phase_margin_deg, 54.0, 0.02);
    ASSERT_EQ(a.phase_crossover, found::in_range);
    EXPECT_NEAR(a.phase_crossover_hz, 250.0, 0.2);
    EXPECT_NEAR(a.gain_margin_db, 7.9588, 0.01);
    // |S| = 1 / |1 + L| peaks where L comes nearest -1: 1.83206 at 193.68 Hz
    // (a dense evaluation of the closed form).
    EXPECT_NEAR(a.sensitivity_peak, 1.83206, 1e-3);
    EXPECT_NEAR(a.sensitivity_peak_hz, 193.68, 1.0);

    const loop_figures b = analyse_loop(sample(1.0, 10000.0, 200, first_order));
    ASSERT_EQ(b.bandwidth, found::in_range);
    EXPECT_NEAR(b.bandwidth_hz, 100.0, 0.1);
    EXPECT_NEAR(b.crossover_hz, 100.0, 1e-6);
    EXPECT_NEAR(b.phase_margin_deg, 90.0, 1e-9);
    EXPECT_EQ(b.phase_crossover, found::none);
    EXPECT_NEAR(b.peak_db, 0.0, 1e-3);
    EXPECT_NEAR(b.peak_hz, 1.0, 1e-12);

    const loop_figures c = analyse_loop(sample(5.0, 500.0, 300, second_order));
    EXPECT_NEAR(c.peak_db, 8.1361, 0.01);
    EXPECT_NEAR(c.peak_hz, 47.958, 0.4);
}

TEST(LoopFigures, FiguresOutsideTheRangeAreSaidSo)
{
    // All above -3 dB and |L| > 1: neither bandwidth nor crossover reached.
    const loop_figures low = analyse_loop(sample(1.0, 10.0, 5, first_order));
    EXPECT_EQ(low.bandwidth, found::above_range);
    EXPECT_EQ(low.crossover, found::above_range);
    // Already past both at the first point.
    const loop_figures high = analyse_loop(sample(1000.0, 5000.0, 5, first_order));
    EXPECT_EQ(high.bandwidth, found::below_range);
    EXPECT_EQ(high.crossover, found::below_range);

    const std::vector<freq_point> one = {{10.0, 1.0}};
    EXPECT_THROW(analyse_loop(one), std::invalid_argument);
    const std::vector<freq_point> unsorted = {{10.0, 0.5}, {10.0, 0.4}};
    EXPECT_THROW(analyse_loop(unsorted), std::invalid_argument);
}

// ---- Setpoint profiles --------------------------------------------------------

TEST(SetpointProfile, ValuesOfEachForm)
{
    const struct {
        const char *text;
        double t_s;
        double value;
    } cases[] = {
        {"sine:1:2:50", 0.0, 1.0},
        {"sine:1:2:50", 0.005, 3.0},  // a quarter period
        {"sine:1:2:50", 0.015, -1.0}, // three quarters
        {"ramp:-1:4", 0.5, 1.0},
        {"ramp:+2:-0.5", 4.0, 0.0},
        // f from 1 to e over 1 s: phase 2 pi (e - 1) at the end.
        {"chirp:0:1:1:2.718281828459045:1", 1.0, -0.9802071584778198},
        {"chirp:5:1:1:2.718281828459045:1", 0.0, 5.0},
    };
    for (const auto &c : cases) {
        EXPECT_NEAR(profile_value(parse_profile(c.text), c.t_s), c.value, 1e-9)
            << c.text << " at " << c.t_s;
    }
    // A chirp from F0 to F0 is a sine.
    const setpoint_profile chirp = parse_profile("chirp:0.5:2:7:7:1");
    const setpoint_profile sine = parse_profile("sine:0.5:2:7");
    for (double t = 0.0; t < 3.0; t += 0.0371) {
        EXPECT_NEAR(profile_value(chirp, t), profile_value(sine, t), 1e-12) << t;
    }
}

TEST(SetpointProfile, ChirpSweepsItsCyclesAndGoesOnAtF1)
{
    // From 10 Hz to 10 e^2 Hz in 1 s: 10 (e^2 - 1) / 2 = 31.95 cycles, about
    // 64 sign changes; after it 73.89 cycles a second at F1.
    const setpoint_profile p = parse_profile("chirp:0:1:10:73.89056098930650:1");
    auto sign_changes = [&](double from, double to) {
        int n = 0;
        double prev = profile_value(p, from + 1e-7);
        for (double t = from + 1e-5; t < to; t += 1e-5) {
            const double v = profile_value(p, t);
            n += (v > 0.0) != (prev > 0.0) ? 1 : 0;
            prev = v;
        }
        return n;
    };
    EXPECT_NEAR(sign_changes(0.0, 1.0), 63.9, 1.0);
    EXPECT_NEAR(sign_changes(1.0, 2.0), 147.8, 1.0);
    // No jump in value or slope at the end of the sweep.
    const double h = 1e-7;
    EXPECT_NEAR(profile_value(p, 1.0 - h), profile_value(p, 1.0 + h), 1e-4);
    const double slope_before = (profile_value(p, 1.0 - h) - profile_value(p, 1.0 - 2 * h)) / h;
    const double slope_after = (profile_value(p, 1.0 + 2 * h) - profile_value(p, 1.0 + h)) / h;
    EXPECT_NEAR(slope_before, slope_after, 1e-2 * two_pi * 73.9);
}

TEST(SetpointProfile, BadTextIsRefusedWithTheReason)
{
    const struct {
        const char *text;
        const char *reason;
    } cases[] = {
        {"saw:1:2", "unknown profile 'saw'"},
        {"sine:1:2", "expected 3 numbers, got 2"},
        {"sine:1:2:3:4", "expected 3 numbers, got 4"},
        {"sine:1:2:0", "FREQ_HZ must be positive"},
        {"sine:1:2:nan", "FREQ_HZ 'nan' is not a finite number"},
        {"ramp:x:1", "START 'x' is not a finite number"},
        {"chirp:0:1:10:100:0", "DURATION must be positive"},
        {"chirp:0:1:-10:100:1", "F0 must be positive"},
        {"", "unknown profile ''"},
        // One parser for numbers, the command line's: one sign, no hex.
        {"sine:+-1:1:1", "OFFSET '+-1' is not a finite number"},
        {"sine:0x1:1:1", "OFFSET '0x1' is not a finite number"},
        {"sine:1e999:1:1", "OFFSET '1e999' is not a finite number"},
        // Chirps whose phase would round away: held at OFFSET for the run.
        {"chirp:0:1:1:100:1e300", "the phase cannot be formed"},
        {"chirp:0:1:1:1.000000000000001:1", "the phase cannot be formed"},
        {"chirp:0:1:1e-300:1e300:1", "F1 / F0 is not a finite number"},
    };
    for (const auto &c : cases) {
        try {
            parse_profile(c.text);
            ADD_FAILURE() << c.text << " was accepted";
        } catch (const std::invalid_argument &e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos)
                << c.text << ": " << e.what();
        }
    }
    for (const char *text : {"sine:1:2:50", "ramp:-1:0.25", "chirp:0:1:1:1000:2.5"}) {
        EXPECT_EQ(profile_text(parse_profile(text)), text);
    }
    // The longest chirps that can be formed are taken, and so is F1 = F0
    // (a sine) of any duration; what is taken follows its sweep from t = 0.
    for (const char *text :
         {"chirp:0:1:1:100:2e9", "chirp:0:1:0.001:1000:1e8", "chirp:0:1:5:5:1e300"}) {
        SCOPED_TRACE(text);
        const setpoint_profile p = parse_profile(text);
        EXPECT_NE(profile_value(p, 0.01), 0.0);
    }
}

// ---- Gain rules ------------------------------------------------------------------

// The motor the rules are tried on, the tests' own: the plant's default
// motor when these figures were taken, pinned here so that they do not move
// with the plant's defaults.
const motor_data test_motor = {.pole_pairs = 7.0,
                               .flux_wb = 0.0085,
                               .Ld_h = 0.00012,
                               .Lq_h = 0.00014,
                               .Rs_ohm = 0.11,
                               .J_kgm2 = 2e-5,
                               .B_nms = 1e-5};

// The discrete current loop as the controller and the held winding make it:
// the controller's PI (integrator first, then kp e + integ) on the exact
// sampled R-L; its closed loop at f, by a single-bin DFT of a simulation.
cplx simulated_current_loop(const motor_data &m, double kp, double ki, double dt, double f_hz)
{
    const tone_window w = make_tone_window(f_hz, dt, 20, 2000);
    const double a = std::exp(-m.Rs_ohm * dt / m.Lq_h);
    const double b = -std::expm1(-m.Rs_ohm * dt / m.Lq_h) / m.Rs_ohm;
    std::vector<double> r(w.samples);
    std::vector<double> y(w.samples);
    double i = 0.0;
    double integ = 0.0;
    const std::size_t settle = 4 * w.samples;
    for (std::size_t k = 0; k < settle + w.samples; ++k) {
        const double ref = std::sin(two_pi * w.f_hz * dt * static_cast<double>(k));
        const double e = ref - i;
        integ = ki * e * dt + integ;
        const double v = e * kp + integ;
        if (k >= settle) {
            r[k - settle] = ref;
            y[k - settle] = i;
        }
        i = a * i + b * v;
    }
    return fit_tone(y.data(), w.samples, w.cycles).amplitude /
           fit_tone(r.data(), w.samples, w.cycles).amplitude;
}

TEST(Tune, CurrentLoopIsFirstOrderAtTheBandwidthAsked)
{
    const motor_data m = test_motor;
    for (const double bw : {200.0, 500.0, 1000.0}) {
        tune_request r;
        r.current_bw_hz = bw;
        const tune_result g = tune_gains(m, r);
        const cplx at_bw = simulated_current_loop(m, g.kp_cur, g.ki_cur, r.dt_s, bw);
        EXPECT_NEAR(std::abs(at_bw), std::sqrt(0.5), 2e-3) << bw;
        // The zero cancels the winding's pole: the loop is K / (z - 1 + K).
        const cplx at_low = simulated_current_loop(m, g.kp_cur, g.ki_cur, r.dt_s, bw / 7.3);
        EXPECT_NEAR(std::abs(at_low - model_current_loop(g, r.dt_s, bw / 7.3)), 0.0, 2e-3) << bw;
        // Margin 90 deg less half a period of delay at the crossover.
        EXPECT_NEAR(g.current.phase_margin_deg, 90.0 - 180.0 * g.current.crossover_hz * r.dt_s,
                    1e-9);
    }
    // Short steps: the continuous rule kp = L w, ki = R w.
    tune_request fine;
    fine.dt_s = 1e-7;
    fine.current_bw_hz = 300.0;
    const tune_result g = tune_gains(m, fine);
    EXPECT_NEAR(g.kp_cur, m.Lq_h * two_pi * 300.0, 1e-3 * g.kp_cur);
    EXPECT_NEAR(g.ki_cur, m.Rs_ohm * two_pi * 300.0, 1e-3 * g.ki_cur);
}

TEST(Tune, SpeedAndPositionModelsMeetWhatWasAsked)
{
    const motor_data m = test_motor;
    tune_request r;
    r.speed_bw_hz = 40.0;
    r.position_bw_hz = 8.0;
    r.speed_pm_deg = 55.0;
    const tune_result g = tune_gains(m, r);
    // The figures of the models, measured the way bode measures.
    std::vector<freq_point> speed;
    std::vector<freq_point> position;
    for (int i = 0; i < 400; ++i) {
        const double f = 1.0 * std::pow(1000.0, i / 399.0);
        speed.push_back({f, model_speed_loop(m, g, r.dt_s, f)});
        position.push_back({f, model_position_loop(m, g, r.dt_s, f)});
    }
    const loop_figures s = analyse_loop(speed);
    EXPECT_NEAR(s.bandwidth_hz, 40.0, 0.05);
    EXPECT_NEAR(s.phase_margin_deg, 55.0, 0.1);
    EXPECT_NEAR(s.crossover_hz, g.speed.crossover_hz, 0.05);
    const loop_figures p = analyse_loop(position);
    EXPECT_NEAR(p.bandwidth_hz, 8.0, 0.02);
    EXPECT_NEAR(p.phase_margin_deg, g.position.phase_margin_deg, 0.1);
    // kp_vel is near J w_x / Kt, the inertia's rule.
    const double kt = 1.5 * m.pole_pairs * m.flux_wb;
    EXPECT_NEAR(g.kp_vel, m.J_kgm2 * two_pi * g.speed.crossover_hz / kt, 0.25 * g.kp_vel);
    // The step overshoot of the model is the overshoot of its step response.
    EXPECT_GT(g.speed_step_overshoot_pct, 10.0);
    EXPECT_LT(g.speed_step_overshoot_pct, 40.0);
}

TEST(Tune, WarnsOfFastLoopsAndRefusesBadRequests)
{
    const motor_data m = test_motor;
    EXPECT_TRUE(tune_gains(m, tune_request{}).warnings.empty());
    tune_request fast;
    fast.current_bw_hz = 1600.0; // above 1 kHz, margin 90 - 1.5 w_x dt below 45
    const tune_result g = tune_gains(m, fast);
    ASSERT_EQ(g.warnings.size(), 2u);
    EXPECT_NE(g.warnings[0].find("above a tenth of the sampling rate"), std::string::npos);
    EXPECT_NE(g.warnings[1].find("less than 45 deg"), std::string::npos);

    const struct {
        tune_request r;
        const char *reason;
    } bad[] = {
        {{1e-4, 0.0, {}, {}, 60.0}, "--current-bw must be a positive"},
        {{1e-4, NAN, {}, {}, 60.0}, "--current-bw must be a positive"},
        {{1e-4, 6000.0, {}, {}, 60.0}, "not below the Nyquist"},
        {{1e-4, {}, -3.0, {}, 60.0}, "--speed-bw must be a positive"},
        {{1e-4, {}, 400.0, {}, 60.0}, "out of reach of a current loop"},
        {{1e-4, {}, {}, INFINITY, 60.0}, "--position-bw must be a positive"},
        {{1e-4, {}, {}, {}, 95.0}, "--speed-pm"},
        {{0.0, {}, {}, {}, 60.0}, "--dt"},
        // Too slow, not too fast: below the mechanics' corner B/(2 pi J).
        {{1e-4, {}, 1e-9, {}, 60.0}, "--speed-bw 1e-09 Hz is too slow for 60.0 deg"},
        // A bandwidth nobody gave is named as the default it is, with what
        // to change instead.
        {{1e-4, 1e-6, {}, {}, 60.0},
         "the speed loop's bandwidth 1e-07 Hz (1/10 of the current loop's, by default) is too "
         "slow"},
        {{1e-4, 1e-6, {}, {}, 60.0},
         "ask more of the current loop (now 1e-06 Hz), or give "
         "--speed-bw"},
        {{1.0, {}, {}, {}, 60.0},
         "(now 0.050 Hz, 1/20 of the sampling rate at --dt 1 s: give "
         "--current-bw or a shorter --dt)"},
        {{1e-4, {}, 2.0, 1000.0, 60.0}, "--position-bw 1000.0 Hz is out of reach"},
    };
    for (const auto &c : bad) {
        try {
            tune_gains(m, c.r);
            ADD_FAILURE() << c.reason << ": accepted";
        } catch (const std::invalid_argument &e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
    motor_data no_inertia = test_motor;
    no_inertia.J_kgm2 = 0.0;
    EXPECT_THROW(tune_gains(no_inertia, tune_request{}), std::invalid_argument);
    // A motor nobody filled in has no data to tune on.
    EXPECT_THROW(tune_gains(motor_data{}, tune_request{}), std::invalid_argument);
}

// The d axis shares the q axis's gains on its own Ld. At 2500 Hz asked of
// the current loop its |T| stays above -3 dB up to the Nyquist frequency
// (no bandwidth, not NaN read as one) and it is stable; on an Ld of 40 uH
// its loop gain, Lq/Ld times the q axis's, puts its poles outside the unit
// circle, and tune says so.
TEST(Tune, TheDAxisIsJudgedOnItsOwnInductance)
{
    tune_request r;
    r.current_bw_hz = 2500.0;
    const tune_result wide = tune_gains(test_motor, r);
    EXPECT_TRUE(std::isnan(wide.d_axis_bandwidth_hz));
    EXPECT_TRUE(wide.d_axis_stable);
    r.current_bw_hz = 500.0;
    const tune_result plain = tune_gains(test_motor, r);
    EXPECT_NEAR(plain.d_axis_bandwidth_hz, 573.1, 0.1);
    EXPECT_TRUE(plain.d_axis_stable);
    motor_data thin = test_motor;
    thin.Ld_h = 4e-5;
    r.current_bw_hz = 1500.0;
    const tune_result g = tune_gains(thin, r);
    EXPECT_FALSE(g.d_axis_stable);
    EXPECT_NE(g.warnings.back().find("the d axis is unstable"), std::string::npos);
    r.current_bw_hz = 300.0;
    EXPECT_TRUE(tune_gains(thin, r).d_axis_stable);
}

} // namespace
