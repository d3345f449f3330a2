#include "cli/shared_options.h"

#include <CLI/CLI.hpp>

#include "base/usage.h"
#include "core/resources.h"
#include "sweep/run.h"
#include "workers/workers.h"

namespace ostrel_sim {

namespace {

// Each shared option: its name, what it takes, its help and the field it
// fills.
struct shared_def {
    shared_option bit;
    const char *name;
    const char *type;
    const char *help; // "%s" (--fmu, --out) is the default, per command
    std::string shared_options::*text;
    std::vector<std::string> shared_options::*list;
};

const shared_def shared_table[] = {
    {opt_scenario, "--scenario", "NAME",
     "built-in scenario to run (default position; ostrel-sim --help lists them)",
     &shared_options::scenario, nullptr},
    {opt_scenario_file, "--scenario-file", "PATH",
     "a scenario file of one's own (TOML, as in the scenarios folder)",
     &shared_options::scenario_file, nullptr},
    {opt_t_end, "--t-end", "S", "simulated time, s (the scenario's)", &shared_options::t_end,
     nullptr},
    {opt_dt, "--dt", "S", "control period = communication step, s (1e-4)", &shared_options::dt,
     nullptr},
    {opt_set, "--set", "NAME=VALUE",
     "a controller signal of the model description, written by value reference after "
     "instantiation (it replaces the scenario's setting, steps and profile of that signal), or "
     "plant.NAME for a plant parameter, e.g. plant.J_kgm2=4e-5; repeatable",
     nullptr, &shared_options::sets},
    {opt_signal, "--signal", "NAME=PROFILE",
     "drive a controller input every period by a profile: sine:OFFSET:AMPLITUDE:FREQ_HZ, "
     "ramp:START:SLOPE or chirp:OFFSET:AMPLITUDE:F0:F1:DURATION (logarithmic); it replaces the "
     "scenario's setting, steps and profile of that signal; repeatable",
     nullptr, &shared_options::signals},
    {opt_fmu, "--fmu", "PATH", "the FMU: a .fmu archive or an unpacked folder (%s)",
     &shared_options::fmu, nullptr},
    {opt_out, "--out", "DIR", "output folder (%s)", &shared_options::out, nullptr},
    {opt_workers, "--workers", "N", "worker processes (all cores)", &shared_options::workers,
     nullptr},
};

std::string help_of(const shared_def &s, const std::string &fill)
{
    std::string help = s.help;
    const std::size_t at = help.find("%s");
    if (at != std::string::npos) {
        help.replace(at, 2, fill);
    }
    return help;
}

} // namespace

bool is_shared_option(const std::string &name)
{
    for (const shared_def &d : shared_table) {
        if (name == d.name) {
            return true;
        }
    }
    return false;
}

std::string shared_option_names(unsigned bits)
{
    std::string s;
    for (const shared_def &d : shared_table) {
        if ((bits & d.bit) != 0) {
            s += (s.empty() ? "" : ", ") + std::string(d.name);
        }
    }
    return s;
}

std::optional<double> shared_options::dt_s() const
{
    if (!has(opt_dt)) {
        return std::nullopt;
    }
    return parse_positive(dt, "--dt");
}

std::optional<double> shared_options::t_end_s() const
{
    if (!has(opt_t_end)) {
        return std::nullopt;
    }
    return parse_positive(t_end, "--t-end");
}

std::string shared_options::fmu_path() const
{
    return has(opt_fmu) ? parse_path(fmu, "--fmu", "path") : default_fmu_path();
}

std::string shared_options::out_dir(const std::string &fallback) const
{
    return has(opt_out) ? parse_path(out, "--out", "folder") : fallback;
}

unsigned shared_options::worker_count() const
{
    if (!has(opt_workers)) {
        return usable_cores();
    }
    return static_cast<unsigned>(parse_whole(workers, "--workers", 1, max_workers));
}

void declare_shared_options(CLI::App &app, shared_options &o, unsigned which,
                            const std::string &out_default, unsigned hidden)
{
    for (const shared_def &s : shared_table) {
        if ((which & s.bit) == 0) {
            continue;
        }
        const std::string help = help_of(s, s.bit == opt_fmu ? default_fmu_path() : out_default);
        CLI::Option *opt = s.list != nullptr
                               ? app.add_option(s.name, o.*(s.list), help)
                                     ->allow_extra_args(false)
                                     ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                               : app.add_option(s.name, o.*(s.text), help);
        opt->type_name(s.type);
        if ((hidden & s.bit) != 0) {
            opt->group("");
        }
    }
}

void note_shared_options(const CLI::App &app, shared_options &o, unsigned which)
{
    for (const shared_def &s : shared_table) {
        if ((which & s.bit) != 0 && app.get_option(s.name)->count() > 0) {
            o.given |= s.bit;
        }
    }
    // Everything given is checked now, before any work: an empty path or
    // name, a number that does not parse.
    if (o.has(opt_scenario)) {
        parse_path(o.scenario, "--scenario", "name");
    }
    if (o.has(opt_scenario_file)) {
        parse_path(o.scenario_file, "--scenario-file", "file");
    }
    (void)o.dt_s();
    (void)o.t_end_s();
    (void)o.fmu_path();
    (void)o.out_dir("");
    (void)o.worker_count();
}

void carry_shared_options(const shared_options &top, shared_options &sub, unsigned takes,
                          const std::string &command)
{
    const unsigned refused = top.given & ~takes;
    if (refused != 0) {
        throw usage_error(command + " does not take " + shared_option_names(refused) +
                          " (given before '" + command + "')");
    }
    for (const shared_def &s : shared_table) {
        if (!top.has(s.bit)) {
            continue;
        }
        if (s.list != nullptr) {
            std::vector<std::string> all = top.*(s.list);
            all.insert(all.end(), (sub.*(s.list)).begin(), (sub.*(s.list)).end());
            sub.*(s.list) = std::move(all);
        } else if (!sub.has(s.bit)) {
            sub.*(s.text) = top.*(s.text);
        }
        sub.given |= s.bit;
    }
}

void take_last_values(CLI::App &app)
{
    for (CLI::Option *opt : app.get_options()) {
        if (opt->get_items_expected_max() <= 1) {
            opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        }
    }
}

} // namespace ostrel_sim
