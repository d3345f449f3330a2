// ostrel_sim: closed-loop simulation of the Ostrel controller FMU.
//
// Loads the unpacked FMU, couples it with an averaged inverter and PMSM
// (pmsm.h) and runs the drive in position, velocity or torque mode. Each
// communication step the host samples the plant (theta_m, omega_m, i_a, i_b,
// v_dc), writes it with the setpoint, steps the controller and holds its
// three duties over the next interval. It prints a table of the run and a
// summary. Nothing printed depends on the clock or on addresses: two runs of
// the same build print the same bytes.
//
// Exit status: 0 run ended without a trip (and every --expect held),
// 1 the controller tripped, 2 usage error, 3 FMU error, 4 an --expect missed.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "fmu_host.h"
#include "pmsm.h"

#ifndef OSTREL_SIM_DEFAULT_FMU
#define OSTREL_SIM_DEFAULT_FMU "fmu/Ostrel"
#endif

namespace {

using ostrel_sim::fmu_error;
using ostrel_sim::fmu_host;

constexpr int exit_ok = 0;
constexpr int exit_tripped = 1;
constexpr int exit_usage = 2;
constexpr int exit_fmu = 3;
constexpr int exit_expectation = 4;

class usage_error : public std::exception {
  public:
    explicit usage_error(std::string message) : message_(std::move(message))
    {
    }
    const char *what() const noexcept override
    {
        return message_.c_str();
    }

  private:
    std::string message_;
};

// ---- Modes -------------------------------------------------------------------

enum class drive_mode { position, velocity, torque };

struct mode_info {
    const char *name;
    double ctrl_mode;     // value written to ctrl_mode
    const char *setpoint; // signal that carries the setpoint
    const char *unit;     // unit of setpoint and controlled variable
    const char *variable; // controlled variable, as the summary names it
    double default_ref;   // setpoint when --ref is not given
    int decimals;         // table decimals of the setpoint
};

const mode_info &info(drive_mode m)
{
    static const mode_info position{"position", 0.0, "pos_ref", "rad", "theta_m", 1.0, 6};
    static const mode_info velocity{"velocity", 1.0, "vel_ref_in", "rad/s", "omega_m", 20.0, 3};
    static const mode_info torque{"torque", 2.0, "tau_ref", "N.m", "motor torque", 0.002, 6};
    switch (m) {
    case drive_mode::position:
        return position;
    case drive_mode::velocity:
        return velocity;
    case drive_mode::torque:
        break;
    }
    return torque;
}

// ---- Options -----------------------------------------------------------------

struct options {
    std::string fmu_dir = OSTREL_SIM_DEFAULT_FMU;
    drive_mode mode = drive_mode::position;
    bool ref_given = false;
    double ref = 0.0;
    double t_end = 0.5;
    double dt = 1e-4;
    int substeps = 10;
    bool load_given = false;
    double load = 0.0;
    bool load_at_given = false;
    double load_at = 0.0;
    bool observer = false;
    std::vector<std::pair<std::string, double>> sets;
    std::vector<std::pair<std::string, double>> plant_sets;
    double every = 0.01;
    std::string csv;
    double J = 2e-5;
    double B = 1e-5;
    bool vdc_given = false;
    double vdc = 0.0;
    bool expect_final_given = false;
    double expect_final = 0.0;
    bool tolerance_given = false;
    double tolerance = 0.0;
    bool expect_fault_given = false;
    int expect_fault = 0;
    bool help = false;
};

void print_help()
{
    std::printf(
        "usage: ostrel_sim [options]\n"
        "\n"
        "Runs the Ostrel controller FMU in closed loop with an averaged inverter and PMSM.\n"
        "Without options: position mode with the controller's defaults (trajectory on), a\n"
        "1 rad step of pos_ref at t = 0, 0.5 s at a communication step of 100 us.\n"
        "\n"
        "Scenario\n"
        "  --mode position|velocity|torque  control mode (ctrl_mode 0, 1, 2)\n"
        "  --ref X           setpoint in the mode's unit: rad, rad/s or N.m\n"
        "                    (defaults 1 rad, 20 rad/s, 0.002 N.m)\n"
        "  --t-end S         simulated time, s (0.5)\n"
        "  --dt S            communication step, s (0.0001)\n"
        "  --load NM         step of load torque, N.m, opposing positive speed\n"
        "  --load-at S       time of the load step, s (half of --t-end)\n"
        "  --observer        use the controller's speed observer (use_observer 1)\n"
        "  --set NAME=VALUE  write a controller signal after instantiation (repeatable);\n"
        "                    the plant keeps its motor, so this can model a mismatch\n"
        "\n"
        "Plant\n"
        "  --inertia KGM2    rotor and load inertia J, kg m^2 (2e-05)\n"
        "  --friction NMS    viscous friction B, N.m s/rad (1e-05)\n"
        "  --vdc V           DC-link voltage, V (the controller's default v_dc)\n"
        "  --plant NAME=VALUE  motor constant of the plant (pole_pairs, flux_wb, Ld_h,\n"
        "                    Lq_h, Rs_ohm); by default the controller's defaults\n"
        "  --substeps N      RK4 substeps per communication step (10)\n"
        "\n"
        "Output and checks\n"
        "  --every S         table interval, s (0.01); 0 prints no table\n"
        "  --csv FILE        every step to FILE as CSV\n"
        "  --expect-final X  exit 4 unless the final value of the controlled variable\n"
        "                    (theta_m, omega_m or motor torque) is within --tolerance of X\n"
        "  --tolerance T     for --expect-final (default: the settling band)\n"
        "  --expect-fault C  exit 0 only if the controller tripped with fault code C\n"
        "                    (1 overcurrent, 2 overspeed, 3 DC link), else 4\n"
        "  --fmu DIR         unpacked FMU folder (%s)\n"
        "  --help            this text\n"
        "\n"
        "Exit status: 0 no trip, 1 the controller tripped, 2 usage error, 3 FMU error,\n"
        "4 an --expect-final or --expect-fault check missed.\n",
        OSTREL_SIM_DEFAULT_FMU);
}

double parse_number(std::string_view text, const std::string &what, bool finite_only = true)
{
    double value = 0.0;
    const char *first = text.data();
    const char *last = text.data() + text.size();
    if (!text.empty() && text.front() == '+') {
        ++first;
    }
    const auto [ptr, ec] = std::from_chars(first, last, value);
    if (text.empty() || ec != std::errc() || ptr != last) {
        throw usage_error(what + ": '" + std::string(text) + "' is not a number");
    }
    if (finite_only && !std::isfinite(value)) {
        throw usage_error(what + ": '" + std::string(text) + "' is not a finite number");
    }
    return value;
}

std::pair<std::string, double> parse_assignment(std::string_view text, const std::string &what)
{
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) {
        throw usage_error(what + ": expected NAME=VALUE, got '" + std::string(text) + "'");
    }
    const std::string name(text.substr(0, eq));
    return {name, parse_number(text.substr(eq + 1), what + " " + name, what != "--set")};
}

options parse_options(int argc, char **argv)
{
    options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool has_value = false;
        if (arg.rfind("--", 0) == 0) {
            const std::size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg.resize(eq);
                has_value = true;
            }
        }
        auto take = [&]() -> std::string {
            if (has_value) {
                return value;
            }
            if (i + 1 >= argc) {
                throw usage_error(arg + " needs a value");
            }
            return argv[++i];
        };
        auto no_value = [&]() {
            if (has_value) {
                throw usage_error(arg + " takes no value");
            }
        };
        auto positive = [&](const std::string &text) {
            const double x = parse_number(text, arg);
            if (!(x > 0.0)) {
                throw usage_error(arg + " must be positive, got " + text);
            }
            return x;
        };

        if (arg == "--help" || arg == "-h") {
            no_value();
            o.help = true;
        } else if (arg == "--mode") {
            const std::string m = take();
            if (m == "position") {
                o.mode = drive_mode::position;
            } else if (m == "velocity") {
                o.mode = drive_mode::velocity;
            } else if (m == "torque") {
                o.mode = drive_mode::torque;
            } else {
                throw usage_error("--mode: '" + m + "' is none of position, velocity, torque");
            }
        } else if (arg == "--ref") {
            o.ref = parse_number(take(), arg);
            o.ref_given = true;
        } else if (arg == "--t-end") {
            o.t_end = positive(take());
        } else if (arg == "--dt") {
            o.dt = positive(take());
        } else if (arg == "--substeps") {
            const double n = positive(take());
            if (n != std::floor(n) || n > 10000.0) {
                throw usage_error("--substeps must be a whole number from 1 to 10000");
            }
            o.substeps = static_cast<int>(n);
        } else if (arg == "--load") {
            o.load = parse_number(take(), arg);
            o.load_given = true;
        } else if (arg == "--load-at") {
            o.load_at = parse_number(take(), arg);
            if (o.load_at < 0.0) {
                throw usage_error("--load-at must not be negative");
            }
            o.load_at_given = true;
        } else if (arg == "--observer") {
            no_value();
            o.observer = true;
        } else if (arg == "--set") {
            o.sets.push_back(parse_assignment(take(), arg));
        } else if (arg == "--plant") {
            o.plant_sets.push_back(parse_assignment(take(), arg));
        } else if (arg == "--every") {
            o.every = parse_number(take(), arg);
            if (o.every < 0.0) {
                throw usage_error("--every must not be negative");
            }
        } else if (arg == "--csv") {
            o.csv = take();
            if (o.csv.empty()) {
                throw usage_error("--csv needs a file name");
            }
        } else if (arg == "--inertia") {
            o.J = positive(take());
        } else if (arg == "--friction") {
            o.B = parse_number(take(), arg);
            if (o.B < 0.0) {
                throw usage_error("--friction must not be negative");
            }
        } else if (arg == "--vdc") {
            o.vdc = parse_number(take(), arg);
            o.vdc_given = true;
        } else if (arg == "--expect-final") {
            o.expect_final = parse_number(take(), arg);
            o.expect_final_given = true;
        } else if (arg == "--tolerance") {
            o.tolerance = parse_number(take(), arg);
            if (o.tolerance < 0.0) {
                throw usage_error("--tolerance must not be negative");
            }
            o.tolerance_given = true;
        } else if (arg == "--expect-fault") {
            const double c = parse_number(take(), arg);
            if (c != std::floor(c) || c < 0.0 || c > 1000.0) {
                throw usage_error("--expect-fault needs a fault code 0, 1, 2 or 3");
            }
            o.expect_fault = static_cast<int>(c);
            o.expect_fault_given = true;
        } else if (arg == "--fmu") {
            o.fmu_dir = take();
        } else {
            throw usage_error("unknown option '" + std::string(argv[i]) + "'");
        }
    }
    if (o.tolerance_given && !o.expect_final_given) {
        throw usage_error("--tolerance needs --expect-final");
    }
    if (!o.ref_given) {
        o.ref = info(o.mode).default_ref;
    }
    if (!o.load_at_given) {
        o.load_at = 0.5 * o.t_end;
    }
    if (o.load_at_given && !o.load_given) {
        throw usage_error("--load-at needs --load");
    }
    const double steps = std::round(o.t_end / o.dt);
    if (steps < 1.0 || steps > 1e9) {
        throw usage_error("--t-end / --dt gives no usable number of steps");
    }
    // The host writes these every step; --set would be overwritten at once.
    for (const auto &[name, value] : o.sets) {
        static const char *const driven[] = {"theta_m", "omega_m", "i_a", "i_b", "v_dc"};
        for (const char *d : driven) {
            if (name == d) {
                throw usage_error("--set " + name +
                                  ": the simulator drives this input from the plant every step" +
                                  (name == "v_dc" ? " (use --vdc)" : ""));
            }
        }
        if (name == "ctrl_mode") {
            throw usage_error("--set ctrl_mode: use --mode");
        }
        if (name == info(o.mode).setpoint) {
            throw usage_error("--set " + name + ": this is the setpoint of " + info(o.mode).name +
                              " mode, use --ref");
        }
    }
    for (const auto &[name, value] : o.plant_sets) {
        static const char *const known[] = {"pole_pairs", "flux_wb", "Ld_h", "Lq_h", "Rs_ohm"};
        if (std::find_if(std::begin(known), std::end(known),
                         [&](const char *k) { return name == k; }) == std::end(known)) {
            throw usage_error("--plant " + name +
                              ": not a motor constant (pole_pairs, flux_wb, Ld_h, Lq_h, Rs_ohm)");
        }
    }
    return o;
}

// ---- Formatting ----------------------------------------------------------------

// Shortest text that reads back as the same double.
std::string exact(double x)
{
    char buf[40];
    const auto result = std::to_chars(buf, buf + sizeof buf, x);
    return std::string(buf, result.ptr);
}

// Fixed-point text; a value that rounds to zero prints without a sign.
std::string fixed(double x, int decimals)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
    if (buf[0] == '-' && std::strspn(buf + 1, "0.") == std::strlen(buf + 1)) {
        return std::string(buf + 1);
    }
    return buf;
}

std::string signed_sci(double x)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "%+.2e", x);
    return buf;
}

std::string seconds(double t, int decimals)
{
    return fixed(t, decimals) + " s";
}

const char *fault_meaning(int code)
{
    switch (code) {
    case 0:
        return "none";
    case 1:
        return "phase overcurrent";
    case 2:
        return "overspeed";
    case 3:
        return "DC-link voltage outside its window";
    }
    return "unknown code";
}

struct column {
    const char *name;
    const char *unit;
    int width;
    int decimals;
};

// ---- Response metrics ----------------------------------------------------------

// Peak of a quantity with the time it was reached.
struct peak {
    double value = 0.0;
    double at = 0.0;
    bool seen = false;
    void offer(double v, double t)
    {
        if (!seen || v > value) {
            value = v;
            at = t;
            seen = true;
        }
    }
};

// The first sample from which a quantity stays within its band.
struct settling {
    long long from = -1;
    void offer(bool inside, long long k)
    {
        if (!inside) {
            from = -1;
        } else if (from < 0) {
            from = k;
        }
    }
};

// ---- The run -------------------------------------------------------------------

struct controller_outputs {
    double duty_a, duty_b, duty_c, v_d_cmd, v_q_cmd, i_d_meas, i_q_meas, i_q_ref, vel_ref, tau_est,
        fault;
};

int run(const options &o)
{
    const mode_info &mi = info(o.mode);
    fmu_host fmu(o.fmu_dir);
    const ostrel_sim::model_description &md = fmu.description();

    for (const auto &[name, value] : o.sets) {
        if (!fmu.has_variable(name)) {
            throw usage_error("--set " + name + ": " + md.model_identifier +
                              " has no variable of that name");
        }
    }

    // Everything the loop exchanges, resolved once.
    static const char *const input_names[] = {"theta_m", "omega_m", "i_a", "i_b", "v_dc"};
    static const char *const output_names[] = {"duty_a",  "duty_b",   "duty_c",   "v_d_cmd",
                                               "v_q_cmd", "i_d_meas", "i_q_meas", "i_q_ref",
                                               "vel_ref", "tau_est",  "fault"};
    std::vector<std::uint32_t> in_vr;
    in_vr.push_back(fmu.real_reference(mi.setpoint));
    for (const char *n : input_names) {
        in_vr.push_back(fmu.real_reference(n));
    }
    std::vector<std::uint32_t> out_vr;
    for (const char *n : output_names) {
        out_vr.push_back(fmu.real_reference(n));
    }

    fmu.instantiate("ostrel_sim");
    const long long steps = std::llround(o.t_end / o.dt);
    const double t_final = static_cast<double>(steps) * o.dt;
    fmu.setup_experiment(0.0, t_final);
    fmu.enter_initialization_mode();

    // The plant is the motor the controller is configured for by default.
    ostrel_sim::motor_constants motor;
    motor.pole_pairs = fmu.get_real("pole_pairs");
    motor.flux_wb = fmu.get_real("flux_wb");
    motor.Ld_h = fmu.get_real("Ld_h");
    motor.Lq_h = fmu.get_real("Lq_h");
    motor.Rs_ohm = fmu.get_real("Rs_ohm");
    const double vdc = o.vdc_given ? o.vdc : fmu.get_real("v_dc");
    for (const auto &[name, value] : o.plant_sets) {
        double *target = name == "pole_pairs" ? &motor.pole_pairs
                         : name == "flux_wb"  ? &motor.flux_wb
                         : name == "Ld_h"     ? &motor.Ld_h
                         : name == "Lq_h"     ? &motor.Lq_h
                                              : &motor.Rs_ohm;
        *target = value;
    }
    if (!(motor.Ld_h > 0.0) || !(motor.Lq_h > 0.0) || !std::isfinite(motor.pole_pairs) ||
        !std::isfinite(motor.flux_wb) || !std::isfinite(motor.Rs_ohm) || !std::isfinite(vdc)) {
        throw usage_error("the plant needs positive inductances and finite motor constants");
    }
    ostrel_sim::mechanical_constants mech;
    mech.J_kgm2 = o.J;
    mech.B_nms = o.B;

    fmu.set_real("ctrl_mode", mi.ctrl_mode);
    if (o.observer) {
        fmu.set_real("use_observer", 1.0);
    }
    for (const auto &[name, value] : o.sets) {
        fmu.set_real(name, value);
    }

    // What the controller now works with, for the header and the metrics.
    const double c_pole_pairs = fmu.get_real("pole_pairs");
    const double c_flux = fmu.get_real("flux_wb");
    const double c_Ld = fmu.get_real("Ld_h");
    const double c_Lq = fmu.get_real("Lq_h");
    const double c_Rs = fmu.get_real("Rs_ohm");
    const double use_traj = fmu.get_real("use_traj");
    const double use_observer = fmu.get_real("use_observer");
    const double i_max = fmu.get_real("i_max_a");
    const double v_max_frac = fmu.get_real("v_max_frac");
    const double traj_vmax = fmu.get_real("traj_vmax");
    const double traj_amax = fmu.get_real("traj_amax");
    const double omega_max = fmu.get_real("omega_max");
    const double vdc_min = fmu.get_real("vdc_min");
    const double vdc_max = fmu.get_real("vdc_max");
    const double v_lim = (v_max_frac * vdc) / 1.7320508075688772;

    const int t_decimals = std::clamp(static_cast<int>(std::ceil(-std::log10(o.dt) - 1e-9)), 3, 9);
    const long long every_steps = o.every > 0.0 ? std::max(1LL, std::llround(o.every / o.dt)) : 0;
    const long long load_step = o.load_given ? std::llround(o.load_at / o.dt) : steps + 1;

    // ---- Header
    std::printf("ostrel_sim: closed-loop run of %s\n", md.model_identifier.c_str());
    std::printf("  FMU          %s\n", fmu.directory().c_str());
    std::printf("  model        %s, FMI %s co-simulation, guid %s\n", md.model_name.c_str(),
                fmu.fmi_version().c_str(), md.guid.c_str());
    std::string scenario = std::string(mi.name) + " mode";
    if (o.mode == drive_mode::position) {
        scenario += use_traj > 0.5 ? ", trajectory on" : ", trajectory off";
    }
    scenario +=
        std::string(", ") + mi.setpoint + " = " + exact(o.ref) + " " + mi.unit + " from t = 0 s";
    scenario += use_observer > 0.5 ? ", speed from the observer" : ", speed from omega_m";
    std::printf("  scenario     %s\n", scenario.c_str());
    std::printf("  time         %s s in %lld steps of %g us (%g kHz), %d RK4 substeps per step\n",
                fixed(t_final, t_decimals).c_str(), steps, o.dt * 1e6, 1e-3 / o.dt, o.substeps);
    if (o.load_given) {
        std::printf("  load         %s N.m from t = %s s\n", exact(o.load).c_str(),
                    fixed(static_cast<double>(load_step) * o.dt, t_decimals).c_str());
    } else {
        std::printf("  load         none\n");
    }
    for (const auto &[name, value] : o.sets) {
        std::printf("  set          %s = %s\n", name.c_str(), exact(value).c_str());
    }
    std::printf(
        "  motor        pole_pairs %s, flux_wb %s Wb, Ld_h %s H, Lq_h %s H, Rs_ohm %s ohm\n",
        exact(motor.pole_pairs).c_str(), exact(motor.flux_wb).c_str(), exact(motor.Ld_h).c_str(),
        exact(motor.Lq_h).c_str(), exact(motor.Rs_ohm).c_str());
    const std::pair<const char *, std::pair<double, double>> pairs[] = {
        {"pole_pairs", {motor.pole_pairs, c_pole_pairs}},
        {"flux_wb", {motor.flux_wb, c_flux}},
        {"Ld_h", {motor.Ld_h, c_Ld}},
        {"Lq_h", {motor.Lq_h, c_Lq}},
        {"Rs_ohm", {motor.Rs_ohm, c_Rs}}};
    for (const auto &[name, values] : pairs) {
        if (!(values.first == values.second)) {
            std::printf("  mismatch     controller %s = %s, plant %s\n", name,
                        exact(values.second).c_str(), exact(values.first).c_str());
        }
    }
    std::printf("  mechanics    J %s kg m^2, B %s N.m s/rad, v_dc %s V\n",
                exact(mech.J_kgm2).c_str(), exact(mech.B_nms).c_str(), exact(vdc).c_str());
    std::printf("  limits       i_max_a %s A (trip above %s A), voltage vector %s V, "
                "v_dc window %s..%s V\n",
                exact(i_max).c_str(), exact(i_max * 1.5).c_str(), fixed(v_lim, 3).c_str(),
                exact(vdc_min).c_str(), exact(vdc_max).c_str());
    std::printf("               traj_vmax %s rad/s, traj_amax %s rad/s^2, omega_max %s rad/s\n",
                exact(traj_vmax).c_str(), exact(traj_amax).c_str(), exact(omega_max).c_str());

    fmu.exit_initialization_mode();

    // ---- Table
    const column columns[] = {
        {"t", "s", 2 + t_decimals + 2, t_decimals},
        {mi.setpoint, mi.unit, 11, mi.decimals},
        {"theta_m", "rad", 11, 6},
        {"omega_m", "rad/s", 9, 3},
        {"i_q_meas", "A", 9, 4},
        {"i_q_ref", "A", 9, 4},
        {"v_q_cmd", "V", 9, 4},
        {"duty_a", "1", 7, 4},
        {"duty_b", "1", 7, 4},
        {"duty_c", "1", 7, 4},
        {"tau_est", "N.m", 10, 6},
        {"fault", "code", 7, 0},
    };
    if (every_steps > 0) {
        std::printf("\n");
        for (const column &c : columns) {
            std::printf(" %*s", c.width - 1, c.name);
        }
        std::printf("\n");
        for (const column &c : columns) {
            std::printf(" %*s", c.width - 1, (std::string("[") + c.unit + "]").c_str());
        }
        std::printf("\n");
    }

    std::FILE *csv = nullptr;
    if (!o.csv.empty()) {
        csv = std::fopen(o.csv.c_str(), "w");
        if (csv == nullptr) {
            throw usage_error("--csv: cannot write " + o.csv + ": " + std::strerror(errno));
        }
        std::fprintf(csv,
                     "t_s,%s_%s,theta_m_rad,omega_m_rad_s,i_a_A,i_b_A,i_d_A,i_q_A,"
                     "torque_Nm,load_Nm,duty_a,duty_b,duty_c,v_d_cmd_V,v_q_cmd_V,"
                     "i_d_meas_A,i_q_meas_A,i_q_ref_A,vel_ref_rad_s,tau_est_Nm,fault\n",
                     mi.setpoint,
                     o.mode == drive_mode::position   ? "rad"
                     : o.mode == drive_mode::velocity ? "rad_s"
                                                      : "Nm");
    }

    // ---- Loop: sample, step the controller, hold its duties over the next interval.
    ostrel_sim::pmsm plant(motor, mech);
    const double x0 = 0.0; // the plant starts at rest, without current
    const double step_size = o.ref - x0;
    const double band = o.mode == drive_mode::position ? 1e-3 : 0.02 * std::fabs(step_size);
    const double direction = step_size >= 0.0 ? 1.0 : -1.0;

    peak overshoot;
    peak peak_iq;
    peak peak_phase;
    peak peak_omega;
    peak load_deviation;
    peak peak_phase_after_trip;
    settling settle;
    settling load_settle;
    int fault_code = 0;
    double fault_at = 0.0;
    long long current_limited = 0;
    long long voltage_limited = 0;
    double final_x = 0.0;
    controller_outputs y{};

    for (long long k = 0; k <= steps; ++k) {
        const double t = static_cast<double>(k) * o.dt;
        const ostrel_sim::pmsm_measurement m = plant.measure();
        const double t_load = k >= load_step ? o.load : 0.0;

        const double inputs[] = {o.ref, m.theta_m, m.omega_m, m.i_a, m.i_b, vdc};
        fmu.set_real(in_vr.data(), in_vr.size(), inputs);
        fmu.do_step(t, o.dt);
        double out[11];
        fmu.get_real(out_vr.data(), out_vr.size(), out);
        y = controller_outputs{out[0], out[1], out[2], out[3], out[4], out[5],
                               out[6], out[7], out[8], out[9], out[10]};

        // Controlled variable, from the plant.
        const double x = o.mode == drive_mode::position   ? m.theta_m
                         : o.mode == drive_mode::velocity ? m.omega_m
                                                          : plant.torque();
        final_x = x;
        // The response is judged up to the trip; after it the drive no
        // longer regulates. Peaks cover the whole run.
        const bool inside = std::fabs(x - o.ref) <= band;
        if (fault_code == 0) {
            if (k < load_step) {
                overshoot.offer((x - o.ref) * direction, t);
                settle.offer(inside, k);
            } else {
                load_deviation.offer(std::fabs(x - o.ref), t);
                load_settle.offer(inside, k);
            }
        }
        const double phase_current =
            std::max({std::fabs(m.i_a), std::fabs(m.i_b), std::fabs(m.i_c)});
        peak_iq.offer(std::fabs(plant.state().i_q), t);
        peak_phase.offer(phase_current, t);
        peak_omega.offer(std::fabs(m.omega_m), t);
        if (fault_code != 0) {
            peak_phase_after_trip.offer(phase_current, t);
        }

        const int code = std::isnan(y.fault) ? -1 : static_cast<int>(std::lround(y.fault));
        if (fault_code == 0 && code != 0) {
            fault_code = code;
            fault_at = t;
        }
        if (code == 0) {
            if (std::fabs(y.i_q_ref) >= i_max) {
                ++current_limited;
            }
            if (std::hypot(y.v_d_cmd, y.v_q_cmd) >= v_lim * (1.0 - 1e-9)) {
                ++voltage_limited;
            }
        }

        if (every_steps > 0 && (k % every_steps == 0 || k == steps)) {
            const double row[] = {t,         o.ref,    m.theta_m, m.omega_m, y.i_q_meas, y.i_q_ref,
                                  y.v_q_cmd, y.duty_a, y.duty_b,  y.duty_c,  y.tau_est,  y.fault};
            for (std::size_t c = 0; c < std::size(columns); ++c) {
                std::printf(" %*s", columns[c].width - 1,
                            fixed(row[c], columns[c].decimals).c_str());
            }
            std::printf("\n");
        }
        if (csv != nullptr) {
            const double row[] = {t,
                                  o.ref,
                                  m.theta_m,
                                  m.omega_m,
                                  m.i_a,
                                  m.i_b,
                                  plant.state().i_d,
                                  plant.state().i_q,
                                  plant.torque(),
                                  t_load,
                                  y.duty_a,
                                  y.duty_b,
                                  y.duty_c,
                                  y.v_d_cmd,
                                  y.v_q_cmd,
                                  y.i_d_meas,
                                  y.i_q_meas,
                                  y.i_q_ref,
                                  y.vel_ref,
                                  y.tau_est,
                                  y.fault};
            for (std::size_t c = 0; c < std::size(row); ++c) {
                std::fprintf(csv, c == 0 ? "%.17g" : ",%.17g", row[c]);
            }
            std::fprintf(csv, "\n");
        }

        // The duties of this sample act until the next one; the last sample
        // only shows the controller's view of the final state.
        if (k < steps) {
            plant.advance(y.duty_a, y.duty_b, y.duty_c, vdc, t_load, o.dt, o.substeps);
        }
    }
    fmu.terminate();
    fmu.free_instance();
    if (csv != nullptr && std::fclose(csv) != 0) {
        throw usage_error("--csv: error writing " + o.csv);
    }

    // ---- Summary
    const char *unit = mi.unit;
    const int xd = o.mode == drive_mode::position ? 6 : o.mode == drive_mode::velocity ? 4 : 6;
    auto band_text = [&]() {
        return o.mode == drive_mode::position ? std::string("1 mrad")
                                              : "2 % = " + exact(band) + " " + unit;
    };
    std::printf("\nsummary (%s mode, %s %s %s)\n", mi.name, mi.setpoint, exact(o.ref).c_str(),
                unit);
    std::printf("  final %-14s %s %s at t = %s (error %s %s)\n", mi.variable,
                fixed(final_x, xd).c_str(), unit, seconds(t_final, t_decimals).c_str(),
                signed_sci(final_x - o.ref).c_str(), unit);
    const std::string phase = std::string(o.load_given ? " before the load step" : "") +
                              (fault_code != 0 ? " (response judged up to the trip)" : "");
    if (step_size != 0.0) {
        const double over = std::max(0.0, overshoot.value);
        if (over > 0.0) {
            std::printf("  peak overshoot       %s %s (%s %%) at t = %s%s\n",
                        fixed(over, xd).c_str(), unit,
                        fixed(100.0 * over / std::fabs(step_size), 3).c_str(),
                        seconds(overshoot.at, t_decimals).c_str(), phase.c_str());
        } else {
            std::printf("  peak overshoot       none%s\n", phase.c_str());
        }
        if (settle.from >= 0) {
            std::printf("  settling time        %s to within %s%s\n",
                        seconds(static_cast<double>(settle.from) * o.dt, t_decimals).c_str(),
                        band_text().c_str(), phase.c_str());
        } else {
            std::printf("  settling time        not settled to within %s%s\n", band_text().c_str(),
                        phase.c_str());
        }
    } else {
        std::printf("  peak overshoot       - (no setpoint change)\n");
        std::printf("  settling time        - (no setpoint change)\n");
    }
    if (o.load_given) {
        const double at = static_cast<double>(load_step) * o.dt;
        if (load_deviation.seen) {
            std::printf("  load step            %s N.m at t = %s: peak deviation %s %s at t = %s\n",
                        exact(o.load).c_str(), seconds(at, t_decimals).c_str(),
                        fixed(load_deviation.value, xd).c_str(), unit,
                        seconds(load_deviation.at, t_decimals).c_str());
            if (band > 0.0 && load_settle.from >= 0) {
                std::printf(
                    "  load recovery        within %s from t = %s (%s after the step)\n",
                    band_text().c_str(),
                    seconds(static_cast<double>(load_settle.from) * o.dt, t_decimals).c_str(),
                    seconds(static_cast<double>(load_settle.from - load_step) * o.dt, t_decimals)
                        .c_str());
            } else {
                std::printf("  load recovery        not back within %s by the end\n",
                            band_text().c_str());
            }
        } else if (load_step > steps) {
            std::printf("  load step            at t = %s, after the end of the run\n",
                        seconds(at, t_decimals).c_str());
        } else {
            std::printf("  load step            at t = %s, after the trip: not judged\n",
                        seconds(at, t_decimals).c_str());
        }
    }
    std::printf("  peak |i_q|           %s A at t = %s\n", fixed(peak_iq.value, 4).c_str(),
                seconds(peak_iq.at, t_decimals).c_str());
    std::printf("  peak phase current   %s A at t = %s\n", fixed(peak_phase.value, 4).c_str(),
                seconds(peak_phase.at, t_decimals).c_str());
    std::printf("  peak |omega_m|       %s rad/s at t = %s\n", fixed(peak_omega.value, 4).c_str(),
                seconds(peak_omega.at, t_decimals).c_str());
    std::printf("  at the current limit %lld of %lld steps; voltage vector at its limit %lld\n",
                current_limited, steps + 1, voltage_limited);
    if (fault_code != 0) {
        std::printf("  fault                %d (%s), tripped at t = %s\n", fault_code,
                    fault_meaning(fault_code), seconds(fault_at, t_decimals).c_str());
        std::printf(
            "  after the trip       neutral duties (zero voltage vector): peak phase current "
            "%s A at t = %s\n",
            fixed(peak_phase_after_trip.value, 4).c_str(),
            seconds(peak_phase_after_trip.at, t_decimals).c_str());
        std::printf("  note                 from the trip on, the controller holds i_q_meas and "
                    "tau_est at their\n"
                    "                       last values; the plant's currents are in --csv\n");
    } else {
        std::printf("  fault                none\n");
    }

    if (o.mode == drive_mode::velocity && std::fabs(o.ref) > traj_vmax) {
        std::printf(
            "  note                 the controller clamps vel_ref to +-traj_vmax = %s rad/s\n",
            exact(traj_vmax).c_str());
    }
    if (o.mode == drive_mode::torque) {
        const double kt = (c_pole_pairs * 1.5) * c_flux;
        if (kt > 1e-9 && std::fabs(o.ref / kt) > i_max) {
            std::printf(
                "  note                 tau_ref needs %s A; the controller clamps i_q_ref to "
                "+-i_max_a = %s A\n",
                fixed(std::fabs(o.ref / kt), 3).c_str(), exact(i_max).c_str());
        }
    }

    // ---- Checks
    bool expectations_met = true;
    if (o.expect_final_given) {
        const double tol = o.tolerance_given ? o.tolerance : band;
        const bool ok = std::fabs(final_x - o.expect_final) <= tol;
        std::printf("  check                final %s %s within %s %s of %s: %s\n", mi.variable,
                    fixed(final_x, xd).c_str(), exact(tol).c_str(), unit,
                    exact(o.expect_final).c_str(), ok ? "pass" : "FAIL");
        expectations_met = expectations_met && ok;
    }
    if (o.expect_fault_given) {
        const bool ok = fault_code == o.expect_fault;
        std::printf("  check                fault %d expected, got %d: %s\n", o.expect_fault,
                    fault_code, ok ? "pass" : "FAIL");
        expectations_met = expectations_met && ok;
        return ok && expectations_met ? exit_ok : exit_expectation;
    }
    if (fault_code != 0) {
        return exit_tripped;
    }
    return expectations_met ? exit_ok : exit_expectation;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        const options o = parse_options(argc, argv);
        if (o.help) {
            print_help();
            return exit_ok;
        }
        const int status = run(o);
        std::fflush(stdout);
        return status;
    } catch (const usage_error &e) {
        std::fflush(stdout);
        std::fprintf(stderr, "ostrel_sim: %s\n(ostrel_sim --help lists the options)\n", e.what());
        return exit_usage;
    } catch (const fmu_error &e) {
        std::fflush(stdout);
        std::fprintf(stderr, "ostrel_sim: FMU error: %s\n", e.what());
        return exit_fmu;
    } catch (const std::exception &e) {
        std::fflush(stdout);
        std::fprintf(stderr, "ostrel_sim: error: %s\n", e.what());
        return exit_fmu;
    }
}
