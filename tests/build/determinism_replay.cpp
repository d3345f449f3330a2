// Replays one long, fixed sequence of calls through a built Ostrel.so and
// writes every signal after every call, or compares two such traces.
//
//   determinism_replay run <library.so> <trace>
//       Loads the library, replays the sequence and writes, after each call
//       other than a signal write (each step, FMI step and reset), the 40
//       signals in table order as raw 8-byte doubles: one record per call.
//   determinism_replay compare <reference trace> <trace>
//       Exit status 0 when the traces hold the same values bit for bit, NaN
//       matching any NaN (see same_value); otherwise names the first record
//       (call) and signal that differ, with both values, and exits 1.
//
// The sequence comes from a fixed seed, so every run replays the same calls:
// the three control modes and values between them, trajectory and observer
// switched on and off, parameter changes, trips of each of the three codes
// and their clearing by kestu_init (with or without kestu_reset_defaults),
// FMI steps, and odd step lengths (zero, negative, subnormal, long, NaN).
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <limits>
#include <string_view>
#include <vector>

#include "ostrel_fmi2.h"
#include "signal_rows.h"

namespace {

// The sequence refers to signals by name, the trace by row.
using ostrel::row_of;
using ostrel::signal_count;

constexpr std::size_t records_in_sequence = 50000;
constexpr std::uint64_t sequence_seed = 0x05e1'2026'0001'c0deu;

// splitmix64: a fixed generator, so the sequence does not depend on the
// standard library's distributions.
class random_source {
  public:
    explicit random_source(std::uint64_t seed) : state_(seed)
    {
    }

    std::uint64_t next()
    {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15u);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        return z ^ (z >> 31);
    }

    // Uniform in [lo, hi).
    double uniform(double lo, double hi)
    {
        const double unit = static_cast<double>(next() >> 11) * 0x1.0p-53;
        return lo + (hi - lo) * unit;
    }

    // True with probability p.
    bool chance(double p)
    {
        return uniform(0.0, 1.0) < p;
    }

    std::size_t below(std::size_t n)
    {
        return static_cast<std::size_t>(next() % n);
    }

  private:
    std::uint64_t state_;
};

enum class call_kind : std::uint8_t { set_signal, step, fmi_step, init, reset_defaults };

struct call {
    call_kind kind;
    std::size_t row; // set_signal: the signal
    double value;    // set_signal: the value; step, fmi_step: dt
};

class sequence_builder {
  public:
    explicit sequence_builder(std::uint64_t seed) : rng_(seed)
    {
    }

    std::vector<call> build()
    {
        while (records_ < records_in_sequence) {
            segment();
        }
        // Drop the calls after the last record that counts.
        while (records_ > records_in_sequence || calls_.back().kind == call_kind::set_signal) {
            if (calls_.back().kind != call_kind::set_signal) {
                --records_;
            }
            calls_.pop_back();
        }
        return calls_;
    }

  private:
    void set(const char *name, double value)
    {
        calls_.push_back({call_kind::set_signal, row_of(name), value});
    }

    void plain(call_kind kind, double dt = 0.0)
    {
        calls_.push_back({kind, 0, dt});
        ++records_;
    }

    double step_length()
    {
        const double u = rng_.uniform(0.0, 1.0);
        if (u < 0.80) {
            return 1e-4;
        }
        if (u < 0.90) {
            return rng_.uniform(2e-5, 5e-4);
        }
        const double odd[] = {
            0.0,  -1e-4, std::numeric_limits<double>::denorm_min(), 1e-300, 1e-9,
            0.01, 0.25,  std::numeric_limits<double>::quiet_NaN(),  -0.0,   1.2345678901234567e-4};
        return odd[rng_.below(sizeof odd / sizeof odd[0])];
    }

    // A new operating point: mode, switches, setpoints and some parameters.
    void configure()
    {
        if (rng_.chance(0.15)) {
            plain(call_kind::init); // also clears a trip the inputs ran into
        }
        const double modes[] = {0.0, 1.0, 2.0, 0.49, 0.5, 1.4999, 1.5, -3.0, 7.0};
        set("ctrl_mode", modes[rng_.below(sizeof modes / sizeof modes[0])]);
        set("use_traj", rng_.chance(0.5) ? 1.0 : 0.0);
        set("use_observer", rng_.chance(0.5) ? 1.0 : 0.0);
        set("pos_ref", rng_.uniform(-20.0, 20.0));
        set("vel_ref_in", rng_.uniform(-50.0, 50.0));
        set("tau_ref", rng_.uniform(-1.0, 1.0));
        if (rng_.chance(0.5)) {
            const char *gains[] = {"kp_pos",     "kp_vel",     "ki_vel",    "kp_cur",
                                   "ki_cur",     "obs_fc_hz",  "traj_vmax", "traj_amax",
                                   "v_max_frac", "pole_pairs", "flux_wb",   "Ld_h",
                                   "Lq_h",       "i_max_a"};
            const char *name = gains[rng_.below(sizeof gains / sizeof gains[0])];
            const double scale = rng_.uniform(0.25, 4.0);
            set(name, ostrel::signals[row_of(name)].default_value * scale);
        }
    }

    // One stretch of steps with the plant-like inputs moving smoothly.
    void segment()
    {
        configure();
        const std::size_t steps = 50 + rng_.below(750);
        const std::size_t trip_at = rng_.chance(0.4) ? rng_.below(steps) : steps;
        const std::size_t trip_code = 1 + rng_.below(3);
        const double amplitude = rng_.uniform(0.0, 20.0);
        const double v_dc_level = rng_.uniform(20.0, 70.0);
        const bool through_fmi = rng_.chance(0.2);
        for (std::size_t k = 0; k < steps; ++k) {
            const double dt = step_length();
            if (std::isfinite(dt) && dt > 0.0 && dt < 1.0) {
                omega_ = omega_ + rng_.uniform(-2000.0, 2000.0) * dt;
                omega_ = std::fmax(-50.0, std::fmin(50.0, omega_));
                theta_ = theta_ + omega_ * dt;
            }
            const double phase = theta_ * 7.0;
            set("theta_m", theta_);
            set("omega_m", omega_ + rng_.uniform(-0.5, 0.5));
            set("i_a", amplitude * std::cos(phase) + rng_.uniform(-0.2, 0.2));
            set("i_b", amplitude * std::cos(phase - 2.0943951023931953) + rng_.uniform(-0.2, 0.2));
            set("v_dc", v_dc_level + rng_.uniform(-1.0, 1.0));
            if (k >= trip_at) {
                trip(trip_code);
            }
            plain(through_fmi ? call_kind::fmi_step : call_kind::step, dt);
        }
        if (trip_at < steps) {
            // The latch holds a few more steps, then a reset clears it.
            plain(call_kind::step, 1e-4);
            if (rng_.chance(0.5)) {
                plain(call_kind::reset_defaults);
            }
            plain(call_kind::init);
        } else if (rng_.chance(0.05)) {
            plain(call_kind::reset_defaults);
        }
    }

    void trip(std::size_t code)
    {
        if (code == 1) {
            set("i_a", rng_.chance(0.5) ? 45.0 : -45.0);
        } else if (code == 2) {
            set("omega_m", rng_.chance(0.5) ? 80.0 : -80.0);
            theta_ = theta_ + rng_.uniform(-3.0, 3.0); // the observer sees a jump
            set("theta_m", theta_);
        } else {
            set("v_dc", rng_.chance(0.5) ? 5.0 : 95.0);
        }
    }

    random_source rng_;
    std::vector<call> calls_;
    std::size_t records_ = 0; // calls other than signal writes
    double theta_ = 0.0;
    double omega_ = 0.0;
};

template <class F> F *resolve(void *library, const char *name)
{
    void *address = dlsym(library, name);
    if (address == nullptr) {
        std::fprintf(stderr, "symbol missing: %s\n", name);
        std::exit(2);
    }
    return reinterpret_cast<F *>(address);
}

int run(const char *library_path, const char *trace_path)
{
    void *library = dlopen(library_path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "dlopen %s: %s\n", library_path, dlerror());
        return 2;
    }
    double *signals[signal_count];
    for (std::size_t i = 0; i < signal_count; ++i) {
        signals[i] = resolve<double>(library, ostrel::signals[i].name);
    }
    auto *init = resolve<decltype(kestu_init)>(library, "kestu_init");
    auto *step = resolve<decltype(kestu_step)>(library, "kestu_step");
    auto *reset_defaults = resolve<decltype(kestu_reset_defaults)>(library, "kestu_reset_defaults");
    auto *instantiate = resolve<decltype(fmi2Instantiate)>(library, "fmi2Instantiate");
    auto *do_step = resolve<decltype(fmi2DoStep)>(library, "fmi2DoStep");
    auto *free_instance = resolve<decltype(fmi2FreeInstance)>(library, "fmi2FreeInstance");

    FILE *trace = std::fopen(trace_path, "wb");
    if (trace == nullptr) {
        std::fprintf(stderr, "cannot write %s\n", trace_path);
        return 2;
    }
    const std::vector<call> calls = sequence_builder(sequence_seed).build();
    // The instance is made before the sequence, so its reset is the start.
    fmi2Component instance = instantiate("replay", fmi2CoSimulation, "", "", nullptr, 0, 0);
    double t = 0.0;
    std::vector<double> row(signal_count);
    struct {
        std::size_t steps = 0;
        std::size_t fault[4] = {};
        std::size_t mode[3] = {};
    } count; // what the sequence reached, for the log
    for (const call &c : calls) {
        switch (c.kind) {
        case call_kind::set_signal:
            *signals[c.row] = c.value;
            continue;
        case call_kind::step:
            t = t + c.value;
            step(t, c.value);
            break;
        case call_kind::fmi_step:
            do_step(instance, t, c.value, fmi2True);
            t = t + c.value;
            break;
        case call_kind::init:
            init();
            break;
        case call_kind::reset_defaults:
            reset_defaults();
            break;
        }
        for (std::size_t i = 0; i < signal_count; ++i) {
            row[i] = *signals[i];
        }
        if ((c.kind == call_kind::step || c.kind == call_kind::fmi_step) && c.value > 0.0) {
            ++count.steps;
            const double code = row[row_of("fault")];
            count.fault[(code >= 1.0 && code <= 3.0) ? static_cast<std::size_t>(code) : 0] += 1;
            const double mode = row[row_of("ctrl_mode")];
            count.mode[(mode < 0.5) ? 0 : (mode < 1.5) ? 1 : 2] += 1;
        }
        if (std::fwrite(row.data(), sizeof(double), signal_count, trace) != signal_count) {
            std::fprintf(stderr, "cannot write %s\n", trace_path);
            return 2;
        }
    }
    free_instance(instance);
    if (std::fclose(trace) != 0) {
        return 2;
    }
    dlclose(library);
    std::printf("%s: %zu calls, %zu steps run; after them fault 1: %zu, 2: %zu, 3: %zu; "
                "position %zu, velocity %zu, torque %zu\n",
                library_path, calls.size(), count.steps, count.fault[1], count.fault[2],
                count.fault[3], count.mode[0], count.mode[1], count.mode[2]);
    return 0;
}

std::vector<double> read_trace(const char *path)
{
    std::vector<double> values;
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr) {
        std::fprintf(stderr, "cannot read %s\n", path);
        std::exit(2);
    }
    double buffer[signal_count];
    std::size_t n;
    while ((n = std::fread(buffer, sizeof(double), signal_count, f)) > 0) {
        values.insert(values.end(), buffer, buffer + n);
    }
    std::fclose(f);
    return values;
}

std::uint64_t bits_of(double x)
{
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// Same value bit for bit; any two NaNs count as the same value. IEEE 754
// leaves the sign and payload of a NaN result open, and x86 hands on the
// first operand's NaN, so a compiler that swaps the operands of a + b or
// a * b (both NaN) changes those bits and nothing else.
bool same_value(double a, double b)
{
    return bits_of(a) == bits_of(b) || (std::isnan(a) && std::isnan(b));
}

int compare(const char *reference_path, const char *other_path)
{
    const std::vector<double> reference = read_trace(reference_path);
    const std::vector<double> other = read_trace(other_path);
    if (reference.size() != records_in_sequence * signal_count) {
        std::fprintf(stderr, "%s: %zu values, expected %zu\n", reference_path, reference.size(),
                     records_in_sequence * signal_count);
        return 1;
    }
    const std::size_t common = std::min(reference.size(), other.size());
    std::size_t nan_bits_differ = 0;
    for (std::size_t i = 0; i < common; ++i) {
        if (bits_of(reference[i]) == bits_of(other[i])) {
            continue;
        }
        if (same_value(reference[i], other[i])) {
            ++nan_bits_differ;
            continue;
        }
        std::printf("%s differs from %s first at record %zu, signal %s: %.17g (0x%016" PRIx64
                    ") against %.17g (0x%016" PRIx64 ")\n",
                    other_path, reference_path, i / signal_count,
                    ostrel::signals[i % signal_count].name, other[i], bits_of(other[i]),
                    reference[i], bits_of(reference[i]));
        return 1;
    }
    if (other.size() != reference.size()) {
        std::printf("%s holds %zu values, %s %zu\n", other_path, other.size(), reference_path,
                    reference.size());
        return 1;
    }
    std::printf("%s matches %s; NaNs of other sign or payload: %zu\n", other_path, reference_path,
                nan_bits_differ);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::strcmp(argv[1], "run") == 0) {
        return run(argv[2], argv[3]);
    }
    if (argc == 4 && std::strcmp(argv[1], "compare") == 0) {
        return compare(argv[2], argv[3]);
    }
    std::fprintf(stderr, "usage: %s run <library.so> <trace> | compare <reference> <trace>\n",
                 argv[0]);
    return 2;
}
