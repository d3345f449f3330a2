// ostrel-sim: the Ostrel controller FMU moving a motor.
//
// An FMI 2.0 co-simulation host (fmu_host.h) coupled with the plant
// (plant.h): each control period the host samples the plant's sensors,
// writes them to the controller by value reference, steps the controller
// once and holds its three duties over the next period. A scenario
// (scenarios.h) gives the settings and the timed steps. The run writes
// run.csv, summary.txt (also printed) and plot.png into the output folder.
// Everything but the lines that start with "timing" is reproduced byte for
// byte by another run of the same build.
//
// Exit status: 0 the run completed (a trip is a result, not an error),
// 2 usage error, 3 FMU error, 4 the output could not be written.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "fmu_host.h"
#include "plant.h"
#include "plot.h"
#include "response.h"
#include "scenarios.h"

namespace ostrel_sim {
int bode_command(int argc, char **argv); // bode_command.h
int tune_command(int argc, char **argv);
} // namespace ostrel_sim

#ifndef OSTREL_SIM_DEFAULT_FMU
// The build can define this macro to set another default. It has to be a string literal, since it
// initialises options::fmu and is printed by the help.
#define OSTREL_SIM_DEFAULT_FMU "Ostrel.fmu"
#endif

namespace {

using namespace ostrel_sim;

// run returns exit_ok or throws, and main turns the type of the exception into one of the other
// codes.
constexpr int exit_ok = 0;
constexpr int exit_usage = 2;
constexpr int exit_fmu = 3;
constexpr int exit_output = 4;

constexpr const char *program = "ostrel-sim";
// run goes through options::sets twice: names with this prefix set plant parameters, the others
// controller signals.
constexpr const char *plant_prefix = "plant.";
constexpr double default_dt_s = 1e-4;
// Bounds the memory of a run, since run keeps one sample per period. At the default dt the limit
// is 2000 s of simulated time.
constexpr long long max_periods = 20000000;

// Bad command line input, including names that run can only check once the plant table or the
// model description is at hand. Ends in exit status 2.
struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A folder or file that cannot be created or written. Ends in exit status 4.
struct output_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ---- Options -----------------------------------------------------------------

struct assignment {
    std::string name; // as given, "plant." prefix included
    double value;
};

// The parsed command line. An empty optional means the default applies, which run looks up again
// with the same value_or calls that parse_options used for its checks.
struct options {
    // Points into the list of all_scenarios and is not owned. parse_options sets it before reading
    // any argument, so run can dereference it.
    const scenario *scn = nullptr;
    std::optional<double> t_end_s;
    std::optional<double> dt_s;
    // Kept in command line order, so when a name is given twice the later value is written last
    // and wins.
    std::vector<assignment> sets;
    std::string fmu = OSTREL_SIM_DEFAULT_FMU;
    std::string out; // empty: ostrel-sim-out/<scenario>
    bool csv = true;
    bool help = false;
};

void print_help()
{
    std::printf("usage: %s [options]\n"
                "\n"
                "Runs the Ostrel controller FMU in closed loop with a PMSM, its inverter and\n"
                "its DC source, and writes run.csv, summary.txt and plot.png.\n"
                "\n"
                "  --scenario NAME    what to run (default %s):\n",
                program, all_scenarios().front().name);
    for (const scenario &s : all_scenarios()) {
        std::printf("                       %-9s %s (%g s)\n", s.name, s.title, s.t_end_s);
    }
    std::printf("  --t-end S          simulated time, s (the scenario's)\n"
                "  --dt S             control period = communication step, s (%g)\n"
                "  --set NAME=VALUE   a controller signal of the model description, written by\n"
                "                     value reference after instantiation (it replaces the\n"
                "                     scenario's steps of that signal), or plant.NAME for a\n"
                "                     plant parameter, e.g. plant.J_kgm2=4e-5; repeatable\n"
                "  --fmu PATH         the FMU: a .fmu archive or an unpacked folder\n"
                "                     (%s)\n"
                "  --out DIR          output folder (ostrel-sim-out/<scenario>)\n"
                "  --no-csv           write neither run.csv nor the plot (for timing)\n"
                "  --help             this text\n"
                "\n"
                "Exit status: 0 run completed, 2 usage error, 3 FMU error, 4 output error.\n",
                default_dt_s, OSTREL_SIM_DEFAULT_FMU);
}

// Levenshtein distance with a single row of memory. After pass i, row[j] is the distance between
// the first i characters of a and the first j of b. For example, "--ot" against "--out" gives 1,
// one insertion.
std::size_t edit_distance(std::string_view a, std::string_view b)
{
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The old row[j] must be saved before it is overwritten: it is the diagonal neighbour
            // of the next column.
            const std::size_t above = row[j];
            row[j] =
                std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0u : 1u)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// "; did you mean 'x'?" for the nearest candidate, when one is near enough.
std::string suggestion(std::string_view name, const std::vector<std::string> &candidates)
{
    const std::string *best = nullptr;
    std::size_t best_distance = std::numeric_limits<std::size_t>::max();
    for (const std::string &c : candidates) {
        const std::size_t d = edit_distance(name, c);
        // The strict comparison keeps the first of equally near candidates.
        if (d < best_distance) {
            best_distance = d;
            best = &c;
        }
    }
    // Up to 2 edits are accepted for short names and a third of the length for longer ones: a
    // 12-character name may differ by 4. With no candidates best stays null.
    if (best == nullptr || best_distance > std::max<std::size_t>(2, name.size() / 3)) {
        return "";
    }
    return "; did you mean '" + *best + "'?";
}

// Reads the whole text as a number, independent of the locale. Trailing characters, as in "5ms",
// and values out of range, as in "1e999", are errors. "inf" and "nan" do parse, so callers that
// need a finite value must check for it.
double parse_number(std::string_view text, const std::string &what)
{
    double value = 0.0;
    const char *first = text.data();
    const char *last = text.data() + text.size();
    // from_chars does not accept a leading plus sign, so it is skipped here.
    if (!text.empty() && text.front() == '+') {
        ++first;
    }
    const auto [ptr, ec] = std::from_chars(first, last, value);
    if (text.empty() || ec != std::errc() || ptr != last) {
        throw usage_error(what + ": '" + std::string(text) + "' is not a number");
    }
    return value;
}

double parse_positive(std::string_view text, const std::string &what)
{
    const double x = parse_number(text, what);
    if (!std::isfinite(x) || !(x > 0.0)) {
        throw usage_error(what + " must be a positive finite number, got '" + std::string(text) +
                          "'");
    }
    return x;
}

// Reads the arguments from left to right and throws usage_error at the first bad one. --help only
// sets a flag, so the rest of the line is still checked. Signal and plant parameter names are not
// checked here, as that needs the tables run has.
options parse_options(int argc, char **argv)
{
    options o;
    o.scn = &all_scenarios().front();
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool inline_value = false;
        if (arg.rfind("--", 0) == 0) {
            // Only the first '=' splits the option from its value, so "--set=plant.J_kgm2=4e-5"
            // becomes "--set" with the value "plant.J_kgm2=4e-5".
            const std::size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg.resize(eq);
                inline_value = true;
            }
        }
        // Gives the inline value or else consumes the next argument by advancing the loop's i. It
        // must therefore be called once per option. The next argument is taken even when it starts
        // with a dash, so "--t-end -1" reaches parse_positive and is rejected there.
        auto take = [&]() -> std::string {
            if (inline_value) {
                return value;
            }
            if (i + 1 >= argc) {
                throw usage_error(arg + " needs a value");
            }
            return argv[++i];
        };
        // Rejects a value attached to a flag, such as "--no-csv=1", instead of ignoring it.
        auto no_value = [&]() {
            if (inline_value) {
                throw usage_error(arg + " takes no value");
            }
        };
        if (arg == "--help" || arg == "-h") {
            no_value();
            o.help = true;
        } else if (arg == "--scenario") {
            const std::string name = take();
            o.scn = find_scenario(name);
            if (o.scn == nullptr) {
                std::vector<std::string> names;
                for (const scenario &s : all_scenarios()) {
                    names.emplace_back(s.name);
                }
                throw usage_error("unknown scenario '" + name + "'" + suggestion(name, names));
            }
        } else if (arg == "--t-end") {
            o.t_end_s = parse_positive(take(), arg);
        } else if (arg == "--dt") {
            o.dt_s = parse_positive(take(), arg);
        } else if (arg == "--set") {
            const std::string text = take();
            const std::size_t eq = text.find('=');
            if (eq == std::string::npos || eq == 0) {
                throw usage_error("--set: expected NAME=VALUE, got '" + text + "'");
            }
            const std::string name = text.substr(0, eq);
            const double x = parse_number(std::string_view(text).substr(eq + 1), "--set " + name);
            // Only plant parameters must be finite. A controller signal may be set to inf or nan.
            if (name.rfind(plant_prefix, 0) == 0 && !std::isfinite(x)) {
                throw usage_error("--set " + name + ": '" + text.substr(eq + 1) +
                                  "' is not a finite number");
            }
            o.sets.push_back({name, x});
        } else if (arg == "--fmu") {
            o.fmu = take();
            if (o.fmu.empty()) {
                throw usage_error("--fmu needs a path");
            }
        } else if (arg == "--out") {
            o.out = take();
            if (o.out.empty()) {
                throw usage_error("--out needs a folder");
            }
        } else if (arg == "--no-csv") {
            no_value();
            o.csv = false;
        } else {
            // The candidates for the suggestion. A new option needs an entry here as well as its
            // own branch above.
            std::vector<std::string> known = {"--scenario", "--t-end", "--dt",     "--set",
                                              "--fmu",      "--out",   "--no-csv", "--help"};
            throw usage_error("unknown option '" + std::string(argv[i]) + "'" +
                              suggestion(arg, known));
        }
    }
    // Checked after the loop because the default end time depends on the scenario, and --scenario
    // may come after --t-end or --dt.
    const double t_end = o.t_end_s.value_or(o.scn->t_end_s);
    const double dt = o.dt_s.value_or(default_dt_s);
    if (t_end < dt) {
        throw usage_error("--t-end (" + std::to_string(t_end) + " s) is shorter than --dt (" +
                          std::to_string(dt) + " s)");
    }
    // The quotient is compared as a double, before run converts it to an integer, so a huge ratio
    // is rejected here and cannot overflow that conversion.
    if (t_end / dt > static_cast<double>(max_periods)) {
        throw usage_error("--t-end / --dt gives more than " + std::to_string(max_periods) +
                          " control periods");
    }
    return o;
}

// ---- Formatting --------------------------------------------------------------

std::string num(double x)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.6g", x);
    return buf;
}

// Takes seconds and prints milliseconds: 0.0123 becomes "12.3 ms".
std::string ms(double t_s)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.1f ms", t_s * 1e3);
    return buf;
}

// run passes -1 for a fault value that is not finite, which ends in the default branch.
const char *fault_meaning(int code)
{
    switch (code) {
    case 1:
        return "phase overcurrent";
    case 2:
        return "overspeed";
    case 3:
        return "DC-link voltage outside its window";
    default:
        return "unknown code";
    }
}

// The names must match entries of plant_columns, since run hands the result to the plot as the
// column to draw.
const char *measured_column(measured m)
{
    switch (m) {
    case measured::theta_m_rad:
        return "plant_theta_m_rad";
    case measured::omega_m_rad_s:
        return "plant_omega_m_rad_s";
    case measured::tau_e_nm:
        break;
    }
    return "plant_tau_e_nm";
}

// Goes with measured_column: both must cover the same quantities, because run prints the unit next
// to figures from that column.
const char *measured_unit(measured m)
{
    switch (m) {
    case measured::theta_m_rad:
        return "rad";
    case measured::omega_m_rad_s:
        return "rad/s";
    case measured::tau_e_nm:
        break;
    }
    return "N.m";
}

// ---- The plant's columns of run.csv --------------------------------------------

const char *const plant_columns[] = {
    "plant_theta_m_rad", "plant_omega_m_rad_s", "plant_i_d_a",         "plant_i_q_a",
    "plant_i_a_a",       "plant_i_b_a",         "plant_i_c_a",         "plant_v_dc_v",
    "plant_i_dc_a",      "plant_tau_e_nm",      "plant_tau_load_nm",   "plant_v_source_v",
    "plant_e_dc_j",      "plant_e_copper_j",    "plant_e_dead_time_j", "plant_e_friction_j",
    "plant_e_load_j",    "plant_e_magnetic_j",  "plant_e_kinetic_j"};
// Also sizes the value list in plant_row. One value too many there fails to compile, but one too
// few would silently leave the last column at 0.
constexpr std::size_t n_plant_columns = std::size(plant_columns);

// Writes n_plant_columns numbers to row, in the order of plant_columns, which gives the header.
// The load torque and source voltage come from u because they are inputs, not part of the plant's
// state.
void plant_row(const plant_state &x, const plant_signals &s, const plant_inputs &u, double *row)
{
    const double values[n_plant_columns] = {
        x.theta_m_rad,  x.omega_m_rad_s, x.i_d_a,        x.i_q_a,      s.i_a_a,
        s.i_b_a,        s.i_c_a,         s.v_dc_v,       s.i_dc_a,     s.tau_e_nm,
        u.tau_load_nm,  u.v_source_v,    x.e_dc_j,       x.e_copper_j, x.e_dead_time_j,
        x.e_friction_j, x.e_load_j,      s.e_magnetic_j, s.e_kinetic_j};
    std::copy(std::begin(values), std::end(values), row);
}

// ---- The run -----------------------------------------------------------------

// What the summary needs of each control period.
struct sample {
    double y;       // the judged plant quantity
    double i_phase; // largest |true phase current|, A
    double i_dc;    // DC-link current, A
    double fault;   // fault signal
    double omega;   // plant speed, rad/s
    double vel_ref; // controller's vel_ref
    bool neutral;   // all three duties exactly 0.5
};

// A step resolved for the loop.
struct timed_step {
    // The first control period that starts at or after the step's time.
    long long period;
    step_target target;
    // Used only when target is signal; 0 otherwise.
    std::uint32_t vr;
    double value;
};

// The controller's signals the host drives from the plant every period.
const char *const sensor_signals[] = {"theta_m", "omega_m", "i_a", "i_b", "v_dc"};
// The outputs the loop and the summary use.
const char *const loop_outputs[] = {"duty_a", "duty_b", "duty_c", "fault", "vel_ref"};

// Owns the stream of run.csv. Writers use get() without checking each call; close() then reports
// any failure. The destructor closes without reporting and serves the case where an exception
// leaves run early.
class csv_file {
  public:
    explicit csv_file(const std::string &path) : path_(path)
    {
        f_ = std::fopen(path.c_str(), "w");
        if (f_ == nullptr) {
            throw output_error("cannot write " + path + ": " + std::strerror(errno));
        }
        // A 1 MiB buffer keeps the loop from making a system call for each row. setvbuf must come
        // before any other operation on the stream.
        std::setvbuf(f_, nullptr, _IOFBF, 1 << 20);
    }
    ~csv_file()
    {
        if (f_ != nullptr) {
            std::fclose(f_);
        }
    }
    // A copy would close the same stream a second time.
    csv_file(const csv_file &) = delete;
    csv_file &operator=(const csv_file &) = delete;
    std::FILE *get()
    {
        return f_;
    }
    void close()
    {
        // The error flag must be read before fclose, which ends the stream. It stays set after any
        // failed write, so one check covers all rows. fclose itself can fail too, when it flushes
        // the last of the buffer.
        const bool bad = std::ferror(f_) != 0;
        const int r = std::fclose(f_);
        // Cleared before the throw, so the destructor does not close the stream again.
        f_ = nullptr;
        if (bad || r != 0) {
            throw output_error("error writing " + path_);
        }
    }

  private:
    std::string path_;
    std::FILE *f_ = nullptr;
};

void write_text(const std::string &path, const std::string &text)
{
    std::FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        throw output_error("cannot write " + path + ": " + std::strerror(errno));
    }
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose stands first in the condition so that the file is closed even after a short write.
    if (std::fclose(f) != 0 || !ok) {
        throw output_error("error writing " + path);
    }
}

// Runs one scenario from start to end: plant parameters, FMU variables, steps, output files,
// initialisation, the control loop, then the summary and the plot. Names and plant values given by
// the user are checked before the output folder is created, so a mistyped --set leaves no files
// behind. It returns only exit_ok; failures leave as exceptions that main maps to exit codes.
int run(const options &o)
{
    const scenario &scn = *o.scn;
    const double dt = o.dt_s.value_or(default_dt_s);
    const double t_end = o.t_end_s.value_or(scn.t_end_s);
    // The small term makes up for rounding in the division: 0.3 / 0.1 gives 2.9999999999999996,
    // which floor alone would turn into 2 periods, not 3. A partial period at the end is dropped,
    // so 0.25 s at 0.1 s gives 2.
    const long long periods = static_cast<long long>(std::floor(t_end / dt + 1e-9));

    // ---- Plant parameters: the scenario's, then the user's.
    plant_params pp;
    std::vector<std::string> plant_names;
    // Searches the table, which ends at an entry with a null name.
    auto find_param = [&](const std::string &name) -> const plant_param_info * {
        for (const plant_param_info *p = plant_param_table; p->name != nullptr; ++p) {
            if (name == p->name) {
                return p;
            }
        }
        return nullptr;
    };
    for (const plant_param_info *p = plant_param_table; p->name != nullptr; ++p) {
        // Stored with the prefix, so the suggestion compares and prints names in the form the user
        // types.
        plant_names.push_back(std::string(plant_prefix) + p->name);
    }
    for (const setting &s : scn.plant) {
        const plant_param_info *p = find_param(s.name);
        if (p == nullptr) {
            // A mistake in the scenario table, not in the user's input, so it is not a
            // usage_error. main's last handler reports it.
            throw std::logic_error(std::string("scenario sets unknown plant parameter ") + s.name);
        }
        pp.*(p->field) = s.value;
    }
    for (const assignment &a : o.sets) {
        if (a.name.rfind(plant_prefix, 0) != 0) {
            continue;
        }
        const plant_param_info *p = find_param(a.name.substr(std::strlen(plant_prefix)));
        if (p == nullptr) {
            throw usage_error("unknown plant parameter '" + a.name + "'" +
                              suggestion(a.name, plant_names));
        }
        // Runs after the scenario's settings and so overrides them. Of repeated settings the last
        // one stays.
        pp.*(p->field) = a.value;
    }
    // An optional lets the plant be built inside the try block and still live until the summary.
    std::optional<plant> motor;
    try {
        motor.emplace(pp);
    } catch (const std::invalid_argument &e) {
        throw usage_error(std::string("plant: ") + e.what());
    }

    // ---- The FMU and the variables the host needs, by name.
    fmu_host fmu(o.fmu);
    const model_description &md = fmu.description();
    // Same order as sensor_signals, which is also the order of the in array in the loop.
    std::uint32_t sensor_vr[std::size(sensor_signals)];
    for (std::size_t i = 0; i < std::size(sensor_signals); ++i) {
        sensor_vr[i] = fmu.real_reference(sensor_signals[i]);
    }
    // Same order as loop_outputs, so in the loop y[0] to y[2] are the duties, y[3] is fault and
    // y[4] is vel_ref.
    std::uint32_t output_vr[std::size(loop_outputs)];
    for (std::size_t i = 0; i < std::size(loop_outputs); ++i) {
        output_vr[i] = fmu.real_reference(loop_outputs[i]);
    }
    std::vector<std::string> signal_names;
    std::vector<std::uint32_t> all_vr;
    // The two lists grow together: all_vr[i] belongs to signal_names[i]. They fix the controller
    // columns of run.csv, and the names also serve for suggestions.
    for (const fmu_variable &v : md.variables) {
        if (v.type == "Real") {
            signal_names.push_back(v.name);
            all_vr.push_back(v.value_reference);
        }
    }

    // User settings of controller signals, checked against the description.
    std::vector<std::pair<std::uint32_t, double>> user_sets;
    std::vector<std::string> user_set_names;
    for (const assignment &a : o.sets) {
        if (a.name.rfind(plant_prefix, 0) == 0) {
            continue;
        }
        const fmu_variable *v = fmu.find_real(a.name);
        if (v == nullptr) {
            throw usage_error("unknown signal '" + a.name + "'" + suggestion(a.name, signal_names));
        }
        // A value set for one of these signals would be overwritten before the first controller
        // step, so it is refused.
        for (const char *s : sensor_signals) {
            if (a.name == s) {
                throw usage_error("signal '" + a.name +
                                  "' is written from the plant's sensors every period");
            }
        }
        user_sets.emplace_back(v->value_reference, a.value);
        user_set_names.push_back(a.name);
    }
    // True when the user set the signal. Both the scenario's steps and its initial settings of
    // that signal are then skipped.
    auto user_sets_signal = [&](const char *name) {
        return std::find(user_set_names.begin(), user_set_names.end(), name) !=
               user_set_names.end();
    };

    // The scenario's steps; a signal the user sets keeps the user's value.
    std::vector<timed_step> steps;
    for (const step &s : scn.steps) {
        // A step between two period starts takes effect at the later one: 0.15 ms at a dt of 0.1
        // ms gives period 2. The small term stops rounding from adding a period, as 0.07 / 0.01
        // gives slightly more than 7, which ceil alone would make 8.
        timed_step t{static_cast<long long>(std::ceil(s.t_s / dt - 1e-9)), s.target, 0, s.value};
        if (s.target == step_target::signal) {
            if (user_sets_signal(s.signal)) {
                continue;
            }
            t.vr = fmu.real_reference(s.signal);
        }
        steps.push_back(t);
    }

    // ---- Output folder and files.
    const std::string out_dir = o.out.empty() ? std::string("ostrel-sim-out/") + scn.name : o.out;
    {
        // The error_code overload keeps a failure from throwing filesystem_error, so it is
        // reported as an output_error with the folder's name.
        std::error_code ec;
        std::filesystem::create_directories(out_dir, ec);
        if (ec || !std::filesystem::is_directory(out_dir)) {
            throw output_error("cannot create output folder " + out_dir);
        }
    }
    // Stays empty with --no-csv, and the loop then skips both reading all the signals and
    // formatting the row.
    std::optional<csv_file> csv;
    if (o.csv) {
        csv.emplace(out_dir + "/run.csv");
        // The header order, time, then controller signals, then plant columns, must match how the
        // loop fills row.
        std::fputs("t_s", csv->get());
        for (const std::string &n : signal_names) {
            std::fprintf(csv->get(), ",%s", n.c_str());
        }
        for (const char *n : plant_columns) {
            std::fprintf(csv->get(), ",%s", n);
        }
        std::fputs("\n", csv->get());
    }

    // ---- Instantiate and initialise.
    fmu.instantiate(std::string("ostrel-sim-") + scn.name);
    // FMI 2.0 fixes this order of calls: instantiate, set up the experiment, enter initialization
    // mode, write the start values, leave the mode, and only then step.
    fmu.setup_experiment(0.0, t_end);
    fmu.enter_initialization_mode();
    for (const setting &s : scn.controller) {
        if (user_sets_signal(s.name)) {
            continue;
        }
        const std::uint32_t vr = fmu.real_reference(s.name);
        fmu.set_real(&vr, 1, &s.value);
    }
    // Written in command line order, so the last of several settings of one signal takes effect.
    for (const auto &[vr, value] : user_sets) {
        fmu.set_real(&vr, 1, &value);
    }
    fmu.exit_initialization_mode();

    // The judged setpoint's value at the start (the user's or the default).
    const std::uint32_t response_vr = fmu.real_reference(scn.response_ref);
    // Read after initialization, so it includes the settings just written. It is the reference
    // level for the load step band, and the target when the setpoint does not step.
    double response_start = 0.0;
    fmu.get_real(&response_vr, 1, &response_start);
    // Read only to print the limit next to the measured peak current.
    double i_max_a = 0.0;
    const std::uint32_t i_max_vr = fmu.real_reference("i_max_a");
    fmu.get_real(&i_max_vr, 1, &i_max_a);

    // ---- The loop: sample, step the controller, hold its duties.
    std::vector<sample> samples(static_cast<std::size_t>(periods + 1));
    // One row of run.csv: the time, every Real signal, then the plant columns.
    std::vector<double> row(1 + all_vr.size() + n_plant_columns);
    std::vector<char> row_text(row.size() * 32 + 2); // a number takes at most 24 characters
    plant_inputs u;
    u.v_source_v = pp.v_source_v;
    std::size_t next_step = 0;
    // Started after loading and initialization, so the timing lines cover the loop alone, with the
    // formatting of run.csv when that is on.
    const auto started = std::chrono::steady_clock::now();
    // Runs periods + 1 times. The last pass samples the plant at the end time and steps the
    // controller once more, but does not advance the plant.
    for (long long k = 0; k <= periods; ++k) {
        // Computed from k, not summed up, so rounding errors do not build up over a long run.
        const double t = static_cast<double>(k) * dt;
        // Applies all steps that are due, as several can share a period. They act before sensing,
        // so the controller sees a new setpoint in this same period. Since next_step only moves
        // forward, the scenario must list its steps in time order.
        while (next_step < steps.size() && steps[next_step].period <= k) {
            const timed_step &s = steps[next_step++];
            switch (s.target) {
            case step_target::signal:
                fmu.set_real(&s.vr, 1, &s.value);
                break;
            case step_target::load_torque:
                u.tau_load_nm = s.value;
                break;
            case step_target::source_voltage:
                u.v_source_v = s.value;
                break;
            case step_target::release_rotor:
                motor->release_rotor();
                break;
            }
        }
        const plant_sensors m = motor->sense();
        // The order must follow sensor_signals, because set_real pairs these values with sensor_vr
        // by position.
        const double in[] = {m.theta_m_rad, m.omega_m_rad_s, m.i_a_a, m.i_b_a, m.v_dc_v};
        fmu.set_real(sensor_vr, std::size(sensor_vr), in);
        // The sensors must be written before this call and the outputs read after it, so the
        // duties below answer to this period's measurements.
        fmu.do_step(t, dt);
        double y[std::size(loop_outputs)];
        fmu.get_real(output_vr, std::size(output_vr), y);

        const plant_state &x = motor->state();
        const plant_signals sig = motor->signals();
        // One sample per period, indexed by k. The summary relies on that when it turns an index
        // into a time.
        sample &r = samples[static_cast<std::size_t>(k)];
        r.y = scn.response == measured::theta_m_rad     ? x.theta_m_rad
              : scn.response == measured::omega_m_rad_s ? x.omega_m_rad_s
                                                        : sig.tau_e_nm;
        r.i_phase = std::max({std::fabs(sig.i_a_a), std::fabs(sig.i_b_a), std::fabs(sig.i_c_a)});
        r.i_dc = sig.i_dc_a;
        r.fault = y[3];
        r.omega = x.omega_m_rad_s;
        r.vel_ref = y[4];
        // An exact comparison works here because 0.5 has an exact binary form.
        r.neutral = y[0] == 0.5 && y[1] == 0.5 && y[2] == 0.5;
        if (csv) {
            row[0] = t;
            // Read after the controller step, so a row pairs the plant's state at t with the
            // outputs computed from it.
            fmu.get_real(all_vr.data(), all_vr.size(), row.data() + 1);
            plant_row(x, sig, u, row.data() + 1 + all_vr.size());
            // %.17g: every number reads back as the same double.
            char *p = row_text.data();
            char *const end = row_text.data() + row_text.size();
            for (std::size_t c = 0; c < row.size(); ++c) {
                if (c > 0) {
                    *p++ = ',';
                }
                // The result's error code is not looked at, since row_text leaves 32 characters
                // per number. to_chars also ignores the locale, so the decimal sign is a point
                // everywhere.
                p = std::to_chars(p, end, row[c], std::chars_format::general, 17).ptr;
            }
            *p++ = '\n';
            // A failed write is not noticed here. It sets the stream's error flag, which
            // csv_file::close checks after the loop.
            std::fwrite(row_text.data(), 1, static_cast<std::size_t>(p - row_text.data()),
                        csv->get());
        }
        // The duties just computed act on the plant over the period that follows. In the last pass
        // no period follows, so the plant stays at the final sampled state, which the summary
        // reads.
        if (k < periods) {
            u.duty_a = y[0];
            u.duty_b = y[1];
            u.duty_c = y[2];
            motor->advance(u, dt);
        }
    }
    const auto stopped = std::chrono::steady_clock::now();
    fmu.terminate();
    fmu.free_instance();
    if (csv) {
        // Closed explicitly so that a write error is thrown, and so that the file is complete
        // before the plot is made.
        csv->close();
    }
    const double wall_s = std::chrono::duration<double>(stopped - started).count();

    // ---- Summary.
    std::string s;
    // The summary is collected in one string, so the text on the screen and the text in
    // summary.txt are the same.
    auto line = [&s](const std::string &text) { s += text + "\n"; };
    line(std::string("scenario       ") + scn.name + ": " + scn.title);
    line("model          " + md.model_name + " (modelIdentifier " + md.model_identifier +
         ", guid " + md.guid + ")");
    line("run            " + num(t_end) + " s in " + std::to_string(periods) +
         " control periods of " + num(dt) + " s");
    for (const assignment &a : o.sets) {
        line("set            " + a.name + " = " + num(a.value));
    }

    // The judged setpoint step: the scenario's first step of response_ref,
    // judged up to the next step of anything.
    const char *unit = measured_unit(scn.response);
    // Gives the end of the window that starts at from, not included: the period of the next later
    // step, or periods + 1. With 1000 periods and steps at 100 and 500, the first window is 100 to
    // 499 and the second 500 to 1000. Steps in the same period as from do not end it.
    auto window_end = [&](long long from) {
        long long end = periods + 1;
        for (const timed_step &t : steps) {
            if (t.period > from && t.period < end) {
                end = t.period;
            }
        }
        return end;
    };
    auto at = [&](long long k) { return ms(static_cast<double>(k) * dt); };
    const timed_step *judged = nullptr;
    // Without a setpoint step this stays at the starting value, and the load steps further down
    // are judged against that.
    double target = response_start;
    // Only the first step of the judged signal counts. It is matched by value reference, the key
    // steps carry after being resolved.
    for (const timed_step &t : steps) {
        if (t.target == step_target::signal && t.vr == response_vr) {
            judged = &t;
            break;
        }
    }
    // A setpoint the user set is judged as a step at the start of the run.
    const timed_step user_step{0, step_target::signal, response_vr, response_start};
    if (judged == nullptr && user_sets_signal(scn.response_ref)) {
        judged = &user_step;
    }
    // A step after the end of the run has no samples, so it is reported as no step. The check also
    // keeps k0 and the window inside samples.
    if (judged != nullptr && judged->period <= periods) {
        const long long k0 = judged->period;
        const long long k1 = window_end(k0);
        std::vector<double> y;
        y.reserve(static_cast<std::size_t>(k1 - k0));
        for (long long k = k0; k < k1; ++k) {
            y.push_back(samples[static_cast<std::size_t>(k)].y);
        }
        // Kept beyond this block, because the load steps below are measured as deviations from it.
        target = judged->value;
        const step_response r = measure_step(y.data(), y.size(), dt, target, 0.02);
        line(std::string("response       ") + scn.response_ref + " steps to " + num(target) + " " +
             unit + " at " + at(k0) + "; " + measured_column(scn.response) + " from " +
             num(y.front()) + ", judged up to " + at(k1 - 1));
        if (!r.rises) {
            line("rise time      - (no change)");
        } else {
            line(std::string("rise time      ") +
                 (r.reached_90 ? ms(r.rise_time_s) + " (10-90 %)" : "90 % not reached"));
            line("overshoot      " + num(r.overshoot_pct) + " %");
            line(std::string("settling time  ") +
                 (r.settled ? ms(r.settling_time_s) + " to within 2 %" : "not settled to 2 %"));
        }
        line("steady error   " + num(r.steady_state_error) + " " + unit + " (setpoint - " +
             measured_column(scn.response) + " at " + at(k1 - 1) + ")");
    } else {
        line(std::string("response       none: ") + scn.response_ref +
             " does not step in this run");
    }
    for (const timed_step &t : steps) {
        // Steps resolved to a period after the end were never applied, so they get no line.
        if (t.period > periods) {
            continue;
        }
        if (t.target == step_target::source_voltage) {
            line("supply         steps to " + num(t.value) + " V at " + at(t.period));
        } else if (t.target == step_target::release_rotor) {
            line("rotor          released at " + at(t.period) + "; " + num(samples.back().omega) +
                 " rad/s at " + at(periods));
        }
        // Supply steps and the rotor release have had their line above; only load steps are
        // measured as disturbances.
        if (t.target != step_target::load_torque) {
            continue;
        }
        const long long k1 = window_end(t.period);
        std::vector<double> y;
        y.reserve(static_cast<std::size_t>(k1 - t.period));
        for (long long k = t.period; k < k1; ++k) {
            y.push_back(samples[static_cast<std::size_t>(k)].y);
        }
        // The band is 2 % of the size of the setpoint step, not of the load: after a step from 0
        // to 100 rad/s it is 2 rad/s either side of the target.
        const double band = 0.02 * std::fabs(target - response_start);
        const disturbance_response d = measure_disturbance(y.data(), y.size(), dt, target, band);
        line("load step      " + num(t.value) + " N.m at " + at(t.period) + ": peak deviation " +
             num(d.peak_deviation) + " " + unit + " at " +
             at(t.period + static_cast<long long>(d.peak_at)) + ", " +
             (d.recovered ? "back within 2 % after " + ms(d.recovery_time_s)
                          : std::string("not back within 2 %")));
    }

    // Peaks, energy, fault.
    std::size_t k_phase = 0;
    std::size_t k_dc = 0;
    long long k_fault = -1;
    // Strict comparisons keep the earliest of equal peaks. The DC-link current is compared by
    // magnitude because it can be negative, but it is printed with its sign. k_fault stays at -1
    // when no sample shows a fault.
    for (std::size_t k = 0; k < samples.size(); ++k) {
        if (samples[k].i_phase > samples[k_phase].i_phase) {
            k_phase = k;
        }
        if (std::fabs(samples[k].i_dc) > std::fabs(samples[k_dc].i_dc)) {
            k_dc = k;
        }
        if (k_fault < 0 && samples[k].fault != 0.0) {
            k_fault = static_cast<long long>(k);
        }
    }
    line("peak current   phase " + num(samples[k_phase].i_phase) + " A at " +
         at(static_cast<long long>(k_phase)) + " (i_max_a " + num(i_max_a) + " A); DC link " +
         num(samples[k_dc].i_dc) + " A at " + at(static_cast<long long>(k_dc)));
    // The plant has not moved since the last pass of the loop, so these energies belong to the end
    // time.
    const plant_state &xe = motor->state();
    const plant_signals se = motor->signals();
    line("energy         " + num(xe.e_dc_j) + " J drawn from the DC link; copper " +
         num(xe.e_copper_j) + " J, dead time " + num(xe.e_dead_time_j) + " J, friction " +
         num(xe.e_friction_j) + " J, load " + num(xe.e_load_j) + " J, stored " +
         num(se.e_magnetic_j + se.e_kinetic_j) + " J");
    // The energy drawn, less the losses, the work on the load and the energy stored at the end.
    const double residual = xe.e_dc_j - (xe.e_copper_j + xe.e_dead_time_j + xe.e_friction_j +
                                         xe.e_load_j + se.e_magnetic_j + se.e_kinetic_j);
    // The relative figure is left out when no energy was drawn, which would divide by zero.
    line("energy balance residual " + num(residual) + " J" +
         (xe.e_dc_j != 0.0 ? " (" + num(residual / xe.e_dc_j) + " of the energy drawn)"
                           : std::string()));
    if (k_fault >= 0) {
        const sample &f = samples[static_cast<std::size_t>(k_fault)];
        // Converting a value that is not finite to int is undefined in C++, so it is replaced by
        // -1, which reads as an unknown code.
        const int code = std::isfinite(f.fault) ? static_cast<int>(f.fault) : -1;
        bool neutral_after = true;
        for (std::size_t k = static_cast<std::size_t>(k_fault); k < samples.size(); ++k) {
            // A single later sample with other duties makes this false. Equal duties put the same
            // average voltage on the three phases, so no voltage remains between them, which is
            // why the line speaks of shorted windings.
            neutral_after = neutral_after && samples[k].neutral;
        }
        line("fault          " + num(f.fault) + " (" + fault_meaning(code) + ") at " + at(k_fault) +
             "; duties " +
             (neutral_after ? "exactly 0.5 from then on: the windings are shorted"
                            : "NOT all 0.5 after it"));
        line("after the trip speed " + num(f.omega) + " -> " + num(samples.back().omega) +
             " rad/s by " + at(periods));
    } else {
        line("fault          none");
    }
    if (scn.compare_observer) {
        // Leaves out the first 10 ms. The limit to periods keeps at least one sample for shorter
        // runs: with 5 ms at 0.1 ms, from is 50, the last sample, and the mean below divides by 1.
        const long long from = std::min(periods, static_cast<long long>(std::ceil(0.01 / dt)));
        double sum = 0.0;
        double worst = 0.0;
        double fastest = 0.0;
        for (long long k = from; k <= periods; ++k) {
            const sample &q = samples[static_cast<std::size_t>(k)];
            // Positive when the controller's speed is above the plant's. RMS and largest value
            // both lose the sign.
            const double e = q.vel_ref - q.omega;
            sum += e * e;
            worst = std::max(worst, std::fabs(e));
            fastest = std::max(fastest, std::fabs(q.omega));
        }
        const double rms = std::sqrt(sum / static_cast<double>(periods + 1 - from));
        line("observer       speed in use (vel_ref) - plant speed from " + at(from) + ": RMS " +
             num(rms) + " rad/s, largest " + num(worst) + " rad/s; plant speed up to " +
             num(fastest) + " rad/s");
    }
    line("final          theta_m " + num(xe.theta_m_rad) + " rad, omega_m " +
         num(xe.omega_m_rad_s) + " rad/s, i_d " + num(xe.i_d_a) + " A, i_q " + num(xe.i_q_a) +
         " A");
    // Divided by periods + 1, the number of passes the loop made.
    const double per_period_ns = wall_s * 1e9 / static_cast<double>(periods + 1);
    line("timing         " + num(per_period_ns) + " ns per control period (" +
         (o.csv ? "with run.csv" : "without run.csv") + ")");
    line("timing         real-time factor " + num(t_end / wall_s) + " (simulated / wall time)");

    // Printed before the file is written, so the result still appears when writing summary.txt
    // fails.
    std::fputs(s.c_str(), stdout);
    write_text(out_dir + "/summary.txt", s);
    if (o.csv) {
        plot_request pr;
        pr.title = std::string("ostrel-sim ") + scn.name + ": " + scn.title;
        pr.ref_col = scn.response_ref;
        pr.y_col = measured_column(scn.response);
        pr.y_label = unit;
        // Here the plant's speed is drawn as the reference and the controller's vel_ref as the
        // curve, in place of the setpoint and the judged quantity.
        if (scn.compare_observer) {
            pr.ref_col = "plant_omega_m_rad_s";
            pr.y_col = "vel_ref";
            pr.y_label = "rad/s";
        }
        // Returns an empty string on success, else the reason. A missing plot gives only a message
        // on stderr, and the exit status stays 0.
        const std::string why = make_plot(out_dir, pr);
        if (!why.empty()) {
            std::fprintf(stderr, "%s: %s\n", program, why.c_str());
        }
    }
    std::printf("output         %s/: %ssummary.txt\n", out_dir.c_str(),
                o.csv ? "run.csv, plot.png, " : "");
    std::fflush(stdout);
    return exit_ok;
}

} // namespace

// A first argument of "bode" or "tune" hands over to that command, with argv moved so that its
// argv[0] is the command's name. Those calls stand outside the try block, so the handlers below do
// not apply to them. Any other command line is a scenario run.
int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "bode") == 0) {
        return ostrel_sim::bode_command(argc - 1, argv + 1);
    }
    if (argc > 1 && std::strcmp(argv[1], "tune") == 0) {
        return ostrel_sim::tune_command(argc - 1, argv + 1);
    }
    try {
        const options o = parse_options(argc, argv);
        if (o.help) {
            print_help();
            return exit_ok;
        }
        return run(o);
    } catch (const usage_error &e) {
        std::fprintf(stderr, "%s: %s\n", program, e.what());
        return exit_usage;
    } catch (const fmu_error &e) {
        std::fprintf(stderr, "%s: %s\n", program, e.what());
        return exit_fmu;
    } catch (const output_error &e) {
        std::fprintf(stderr, "%s: %s\n", program, e.what());
        return exit_output;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: error: %s\n", program, e.what());
        return exit_output;
    }
}
