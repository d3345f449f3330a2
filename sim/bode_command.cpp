#include "bode_command.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "bode_output.h"
#include "fmu_host.h"
#include "plot.h"

#ifndef OSTREL_SIM_DEFAULT_FMU
#define OSTREL_SIM_DEFAULT_FMU "Ostrel.fmu"
#endif

namespace ostrel_sim {

namespace {

constexpr int exit_ok = 0;
constexpr int exit_usage = 2;
constexpr int exit_fmu = 3;
constexpr int exit_output = 4;
constexpr const char *plant_prefix = "plant.";

void write_file(const std::string &path, const std::string &text)
{
    std::FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        throw output_error("cannot write " + path + ": " + std::strerror(errno));
    }
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) != 0 || !ok) {
        throw output_error("error writing " + path);
    }
}

void make_folder(const std::string &dir)
{
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir)) {
        throw output_error("cannot create output folder " + dir);
    }
}

double parse_double(const std::string &text, const std::string &what)
{
    double x = 0.0;
    const char *first = text.data();
    const char *last = text.data() + text.size();
    if (!text.empty() && text.front() == '+') {
        ++first;
    }
    const auto [ptr, ec] = std::from_chars(first, last, x);
    if (text.empty() || ec != std::errc() || ptr != last) {
        throw usage_error(what + ": '" + text + "' is not a number");
    }
    return x;
}

} // namespace

std::vector<std::pair<std::string, double>> apply_sets(const std::vector<std::string> &sets,
                                                       plant_params &pp)
{
    std::vector<std::pair<std::string, double>> controller;
    for (const std::string &text : sets) {
        const std::size_t eq = text.find('=');
        if (eq == std::string::npos || eq == 0) {
            throw usage_error("--set: expected NAME=VALUE, got '" + text + "'");
        }
        const std::string name = text.substr(0, eq);
        const double x = parse_double(text.substr(eq + 1), "--set " + name);
        if (name.rfind(plant_prefix, 0) == 0) {
            const std::string field = name.substr(std::strlen(plant_prefix));
            const plant_param_info *p = plant_param_table;
            while (p->name != nullptr && field != p->name) {
                ++p;
            }
            if (p->name == nullptr) {
                throw usage_error("unknown plant parameter '" + name + "'");
            }
            if (!std::isfinite(x)) {
                throw usage_error("--set " + name + ": '" + text.substr(eq + 1) +
                                  "' is not a finite number");
            }
            pp.*(p->field) = x;
        } else {
            controller.emplace_back(name, x);
        }
    }
    return controller;
}

namespace {

// Controller signals a measurement may not be given: the plant writes the
// sensors, the loop its mode and setpoint.
void check_controller_sets(const fmu_host &fmu, const bode_plan &plan)
{
    static const char *const owned[] = {"theta_m",    "omega_m",   "i_a",      "i_b",
                                        "v_dc",       "ctrl_mode", "use_traj", "tau_ref",
                                        "vel_ref_in", "pos_ref"};
    for (const auto &[name, value] : plan.controller) {
        if (fmu.find_real(name) == nullptr) {
            throw usage_error("unknown signal '" + name + "'");
        }
        for (const char *o : owned) {
            if (name == o) {
                throw usage_error("signal '" + name + "' is set by the measurement itself");
            }
        }
    }
}

} // namespace

unsigned default_workers()
{
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

int report_errors(const std::function<int()> &body)
{
    try {
        return body();
    } catch (const usage_error &e) {
        std::fprintf(stderr, "ostrel-sim: %s\n", e.what());
        return exit_usage;
    } catch (const std::invalid_argument &e) {
        std::fprintf(stderr, "ostrel-sim: %s\n", e.what());
        return exit_usage;
    } catch (const fmu_error &e) {
        std::fprintf(stderr, "ostrel-sim: %s\n", e.what());
        return exit_fmu;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "ostrel-sim: %s\n", e.what());
        return exit_output;
    }
}

int parse(CLI::App &app, int argc, char **argv, bool &done)
{
    done = false;
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        std::fputs(app.help().c_str(), stdout);
        done = true;
        return exit_ok;
    } catch (const CLI::ParseError &e) {
        std::fprintf(stderr, "ostrel-sim: %s: %s\n", app.get_name().c_str(), e.what());
        done = true;
        return exit_usage;
    }
    return exit_ok;
}

namespace {

const std::map<std::string, bode_loop> loop_names = {{"current", bode_loop::current},
                                                     {"speed", bode_loop::speed},
                                                     {"position", bode_loop::position}};

} // namespace

void default_range(bode_plan &plan, bool f_min_given, bool f_max_given, bool amplitude_given)
{
    const double fs = 1.0 / plan.dt_s;
    double lo = 0.0;
    double hi = 0.0;
    double a = 0.0;
    switch (plan.loop) {
    case bode_loop::current:
        lo = fs / 500.0, hi = fs / 4.0, a = 1.0;
        break;
    case bode_loop::speed:
        lo = fs / 10000.0, hi = fs / 20.0, a = 2.0;
        break;
    case bode_loop::position:
        lo = fs / 20000.0, hi = fs / 100.0, a = 0.02;
        break;
    }
    if (!f_min_given) {
        plan.f_min_hz = lo;
    }
    if (!f_max_given) {
        plan.f_max_hz = hi;
    }
    if (!amplitude_given) {
        plan.amplitude = a;
    }
}

bode_run run_bode(const bode_plan &plan, const std::string &fmu_path, const std::string &out_dir,
                  unsigned /*workers*/, const std::vector<std::string> &settings)
{
    check_plan(plan);
    fmu_host fmu(fmu_path);
    check_controller_sets(fmu, plan);
    {
        plant check(plan.plant); // a bad plant parameter is a usage error, before any run
        (void)check;
    }
    make_folder(out_dir);
    bode_run run;
    run.points.reserve(plan.points);
    for (std::size_t i = 0; i < plan.points; ++i) {
        run.points.push_back(measure_point(fmu, plan, i));
    }
    write_file(out_dir + "/bode.csv", bode_csv(run.points));
    run.summary = bode_summary(plan, run.points, settings);
    write_file(out_dir + "/summary.txt", run.summary);
    write_file(out_dir + "/bode.gp", bode_plot_script(plan, run.points));
    run.plot_note = run_gnuplot(out_dir, "bode.gp");
    return run;
}

int bode_command(int argc, char **argv)
{
    CLI::App app("Measures the frequency response of one of the controller's loops in closed "
                 "loop with the plant, and writes bode.csv, bode.png and summary.txt.",
                 "bode");
    bode_plan plan;
    std::string loop = "current";
    std::vector<std::string> sets;
    std::string fmu = OSTREL_SIM_DEFAULT_FMU;
    std::string out;
    unsigned workers = default_workers();
    app.add_option("--loop", loop, "current, speed or position")
        ->check(CLI::IsMember({"current", "speed", "position"}))
        ->capture_default_str();
    CLI::Option *f_min = app.add_option("--f-min", plan.f_min_hz, "lowest frequency, Hz");
    CLI::Option *f_max = app.add_option("--f-max", plan.f_max_hz, "highest frequency, Hz");
    plan.points = 30;
    app.add_option("--points", plan.points, "number of log-spaced frequencies")
        ->capture_default_str();
    CLI::Option *amplitude = app.add_option("--amplitude", plan.amplitude,
                                            "setpoint amplitude in A, rad/s or rad (1, 2, 0.02)");
    app.add_option("--offset", plan.offset, "speed and position: the setpoint's mean");
    app.add_flag("--free-rotor", plan.free_rotor, "current loop: let the rotor turn");
    app.add_option("--set", sets, "NAME=VALUE: a controller signal or plant.NAME; repeatable");
    app.add_option("--dt", plan.dt_s, "control period, s")->capture_default_str();
    app.add_option("--workers", workers, "processes to run the points on");
    app.add_option("--fmu", fmu, "the FMU: a .fmu archive or an unpacked folder")
        ->capture_default_str();
    app.add_option("--out", out, "output folder (ostrel-sim-out/bode-LOOP)");
    bool done = false;
    const int status = parse(app, argc, argv, done);
    if (done) {
        return status;
    }
    return report_errors([&] {
        plan.loop = loop_names.at(loop);
        if (!std::isfinite(plan.dt_s) || !(plan.dt_s > 0.0)) {
            throw usage_error("--dt must be a positive finite number");
        }
        default_range(plan, f_min->count() > 0, f_max->count() > 0, amplitude->count() > 0);
        plan.controller = apply_sets(sets, plan.plant);
        check_plan(plan);
        if (workers < 1) {
            throw usage_error("--workers must be at least 1");
        }
        const std::string dir = out.empty() ? "ostrel-sim-out/bode-" + loop : out;
        std::vector<std::string> shown;
        for (const std::string &s : sets) {
            shown.push_back(s);
        }
        const bode_run run = run_bode(plan, fmu, dir, workers, shown);
        std::fputs(run.summary.c_str(), stdout);
        if (!run.plot_note.empty()) {
            std::fprintf(stderr, "ostrel-sim: %s\n", run.plot_note.c_str());
        }
        std::printf("output         %s/: bode.csv, %ssummary.txt\n", dir.c_str(),
                    run.plot_note.empty() ? "bode.png, " : "");
        return exit_ok;
    });
}

} // namespace ostrel_sim
