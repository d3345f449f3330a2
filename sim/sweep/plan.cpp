#include "sweep/plan.h"

#include "outputs/trace.h"

#include <toml++/toml.h>

#include "base/splitmix.h"
#include "math_constants.h"
#include "sweep/stop.h"

#include <charconv>
#include <cmath>
#include <set>
#include <system_error>

namespace ostrel_sim {

namespace {

constexpr std::size_t max_cases = 10000000;
using ostrel::two_pi;

// Splits at every occurrence of sep.
std::vector<std::string_view> split(std::string_view text, char sep)
{
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find(sep, from);
        parts.push_back(text.substr(from, at - from));
        if (at == std::string_view::npos) {
            return parts;
        }
        from = at + 1;
    }
}

// A number of a plan's value `given` (e.g. "--vary kp_vel=1,2"). The
// message, which quotes both, is made only for a fault: a list's values are
// read in time linear in its length.
double number(std::string_view text, std::string_view given)
{
    const char *first = text.data();
    const char *last = text.data() + text.size();
    if (!text.empty() && text.front() == '+') {
        ++first;
    }
    double x = 0.0;
    const auto [ptr, ec] = std::from_chars(first, last, x);
    auto quoted = [&] { return "'" + std::string(given) + "': '" + std::string(text) + "'"; };
    if (ec == std::errc::result_out_of_range) {
        throw plan_error(quoted() + " is out of the range of a double");
    }
    if (text.empty() || first == last || ec != std::errc() || ptr != last ||
        (first != text.data() && *first == '-')) {
        throw plan_error(quoted() + " is not a number");
    }
    if (!std::isfinite(x)) {
        throw plan_error(quoted() + " is not a finite number");
    }
    return x;
}

// The most |z| of the Box-Muller draw of draw(): u1 is at least 2^-53, so
// sqrt(-2 ln u1) is at most sqrt(106 ln 2) = 8.5717..., and |cos| at most 1.
constexpr double most_normal_z = 8.58;

// NAME=REST; the name is not empty.
std::pair<std::string, std::string_view> name_and_rest(std::string_view given, const char *what)
{
    const std::size_t eq = given.find('=');
    if (eq == std::string_view::npos || eq == 0) {
        throw plan_error(std::string(what) + ": expected NAME=..., got '" + std::string(given) +
                         "'");
    }
    return {std::string(given.substr(0, eq)), given.substr(eq + 1)};
}

double draw(const sweep_random &r, std::uint64_t w0, std::uint64_t w1)
{
    switch (r.kind) {
    case distribution::uniform:
        return r.a + (r.b - r.a) * unit_interval(w0);
    case distribution::normal: {
        const double u1 = 1.0 - unit_interval(w0); // (0, 1]: a finite logarithm
        const double u2 = unit_interval(w1);
        return r.a + r.b * (std::sqrt(-2.0 * std::log(u1)) * std::cos(two_pi * u2));
    }
    case distribution::tolerance:
        break;
    }
    const double lo = r.a - r.a * (r.b / 100.0);
    const double hi = r.a + r.a * (r.b / 100.0);
    return lo + (hi - lo) * unit_interval(w0);
}

const char *distribution_name(distribution d)
{
    switch (d) {
    case distribution::uniform:
        return "uniform";
    case distribution::normal:
        return "normal";
    case distribution::tolerance:
        break;
    }
    return "tol";
}

std::string toml_string(const std::string &s)
{
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

} // namespace

sweep_axis parse_vary(std::string_view given)
{
    auto [name, rest] = name_and_rest(given, "--vary");
    sweep_axis axis;
    axis.name = name;
    const std::string where = "--vary " + std::string(given);
    if (rest.empty()) {
        throw plan_error(where + ": no values");
    }
    if (rest.find(':') == std::string_view::npos) {
        const std::vector<std::string_view> items = split(rest, ',');
        axis.values.reserve(items.size());
        for (std::size_t k = 0; k < items.size(); ++k) {
            if (k % 65536 == 65535) {
                stop_point();
            }
            axis.values.push_back(number(items[k], where));
        }
        return axis;
    }
    const std::vector<std::string_view> f = split(rest, ':');
    const bool log = f.size() == 4 && f[3] == "log";
    if (f.size() != 3 && !log) {
        throw plan_error(where + ": expected LO:HI:N or LO:HI:N:log");
    }
    const double lo = number(f[0], where);
    const double hi = number(f[1], where);
    const double n_value = number(f[2], where);
    if (!(n_value >= 1.0) || n_value != std::floor(n_value) ||
        n_value > static_cast<double>(max_cases)) {
        throw plan_error(where + ": N must be a whole number from 1 to 1e7, got '" +
                         std::string(f[2]) + "'");
    }
    const auto n = static_cast<std::size_t>(n_value);
    if (log && !(lo > 0.0 && lo <= hi)) {
        throw plan_error(where + ": a log range needs 0 < LO <= HI");
    }
    if (!std::isfinite(hi - lo)) {
        throw plan_error(where + ": HI - LO (" + num(hi - lo) +
                         ") is not a finite number; give a narrower range");
    }
    axis.values.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        if (k % 65536 == 65535) {
            stop_point();
        }
        const double f_k = n == 1 ? 0.0 : static_cast<double>(k) / static_cast<double>(n - 1);
        double v = 0.0;
        if (k + 1 == n && n > 1) {
            v = hi;
        } else if (log) {
            v = std::exp(std::log(lo) + (std::log(hi) - std::log(lo)) * f_k);
        } else {
            v = lo + (hi - lo) * f_k;
        }
        v = k == 0 ? lo : v;
        if (!std::isfinite(v)) {
            throw plan_error(where + ": value " + std::to_string(k + 1) + " is " + num(v) +
                             ", not a finite number; give a narrower range");
        }
        axis.values.push_back(v);
    }
    return axis;
}

sweep_random parse_random(std::string_view given)
{
    auto [name, rest] = name_and_rest(given, "--random");
    const std::string where = "--random " + std::string(given);
    const std::vector<std::string_view> f = split(rest, ':');
    sweep_random r;
    r.name = name;
    if (f.size() != 3 || (f[0] != "uniform" && f[0] != "normal" && f[0] != "tol")) {
        throw plan_error(where + ": expected uniform:LO:HI, normal:MEAN:SD or tol:NOMINAL:PCT");
    }
    r.kind = f[0] == "uniform"  ? distribution::uniform
             : f[0] == "normal" ? distribution::normal
                                : distribution::tolerance;
    r.a = number(f[1], where);
    r.b = number(f[2], where);
    if (r.kind == distribution::uniform && !(r.a <= r.b)) {
        throw plan_error(where + ": LO must not exceed HI");
    }
    if (r.kind == distribution::normal && !(r.b >= 0.0)) {
        throw plan_error(where + ": the standard deviation must not be negative");
    }
    if (r.kind == distribution::tolerance && !(r.b >= 0.0)) {
        throw plan_error(where + ": the tolerance must not be negative");
    }
    // Every value it can draw is a finite number.
    double lo = r.a;
    double hi = r.b;
    if (r.kind == distribution::normal) {
        lo = r.a - r.b * most_normal_z;
        hi = r.a + r.b * most_normal_z;
    } else if (r.kind == distribution::tolerance) {
        lo = r.a - r.a * (r.b / 100.0);
        hi = r.a + r.a * (r.b / 100.0);
    }
    if (!std::isfinite(lo) || !std::isfinite(hi) || !std::isfinite(hi - lo)) {
        throw plan_error(where + ": it can draw values that are not finite numbers; give a "
                                 "narrower distribution");
    }
    return r;
}

requirement parse_require(std::string_view given)
{
    const std::size_t le = given.find("<=");
    const std::size_t ge = given.find(">=");
    const std::size_t at = le != std::string_view::npos ? le : ge;
    if (at == std::string_view::npos || at == 0 ||
        (le != std::string_view::npos && ge != std::string_view::npos)) {
        throw plan_error("--require: expected METRIC<=VALUE or METRIC>=VALUE, got '" +
                         std::string(given) + "'");
    }
    requirement r;
    r.metric = std::string(given.substr(0, at));
    r.at_most = at == le;
    r.bound = number(given.substr(at + 2), "--require " + std::string(given));
    return r;
}

void validate_plan(const sweep_plan &plan,
                   const std::function<void(const std::string &)> &check_name,
                   const std::vector<std::string> &metrics)
{
    std::set<std::string> seen;
    for (const std::string &name : varied_names(plan)) {
        if (!seen.insert(name).second) {
            throw plan_error("'" + name + "' is varied twice");
        }
        check_name(name);
    }
    // A varied value replaces a --set or a --signal profile of its name in
    // every case: one of them would be given in vain.
    auto given_in_vain = [&seen](const std::vector<std::string> &words, const char *option) {
        for (const std::string &w : words) {
            const std::string name = w.substr(0, w.find('='));
            if (seen.count(name) != 0) {
                throw plan_error("'" + name + "' is given by " + option +
                                 " and varied: the varied values replace it in every case; "
                                 "give one of them");
            }
        }
    };
    given_in_vain(plan.sets, "--set");
    given_in_vain(plan.signals, "--signal");
    if (plan.random.empty() != (plan.samples == 0)) {
        throw plan_error(plan.random.empty() ? "--samples needs a --random parameter"
                                             : "--random needs --samples N (N >= 1)");
    }
    for (const requirement &r : plan.requirements) {
        bool known = false;
        std::string list;
        for (const std::string &m : metrics) {
            known = known || m == r.metric;
            list += (list.empty() ? "" : ", ") + m;
        }
        if (!known) {
            throw plan_error("--require: unknown metric '" + r.metric + "' (metrics: " + list +
                             ")");
        }
    }
    double n = static_cast<double>(std::max<std::size_t>(plan.samples, 1));
    for (const sweep_axis &a : plan.grid) {
        if (a.values.empty()) {
            throw plan_error("--vary " + a.name + ": no values");
        }
        n *= static_cast<double>(a.values.size());
    }
    if (n > static_cast<double>(max_cases)) {
        throw plan_error("the plan has " + shortest(n) + " cases; at most 1e7 are run at once");
    }
}

std::size_t case_count(const sweep_plan &plan)
{
    std::size_t n = std::max<std::size_t>(plan.samples, 1);
    for (const sweep_axis &a : plan.grid) {
        n *= a.values.size();
    }
    return n;
}

std::vector<std::string> varied_names(const sweep_plan &plan)
{
    std::vector<std::string> names;
    for (const sweep_axis &a : plan.grid) {
        names.push_back(a.name);
    }
    for (const sweep_random &r : plan.random) {
        names.push_back(r.name);
    }
    return names;
}

std::vector<double> case_values(const sweep_plan &plan, std::size_t index)
{
    std::vector<double> values;
    case_values(plan, index, values);
    return values;
}

void case_values(const sweep_plan &plan, std::size_t index, std::vector<double> &values)
{
    const std::size_t samples = std::max<std::size_t>(plan.samples, 1);
    std::size_t point = index / samples;
    const std::size_t sample = index % samples;
    values.resize(plan.grid.size() + plan.random.size());
    for (std::size_t a = plan.grid.size(); a-- > 0;) {
        const std::vector<double> &v = plan.grid[a].values;
        values[a] = v[point % v.size()];
        point /= v.size();
    }
    const std::uint64_t n_random = plan.random.size();
    for (std::size_t j = 0; j < plan.random.size(); ++j) {
        const std::uint64_t k = 2 * (static_cast<std::uint64_t>(sample) * n_random + j);
        values[plan.grid.size() + j] =
            draw(plan.random[j], splitmix64_word(plan.seed, k), splitmix64_word(plan.seed, k + 1));
    }
}

std::string plan_toml(const sweep_plan &plan)
{
    std::string s = "# ostrel-sim sweep plan\n";
    auto list = [&s](const char *key, const std::vector<std::string> &items) {
        s += key;
        s += " = [";
        for (std::size_t i = 0; i < items.size(); ++i) {
            s += (i == 0 ? "\n  " : ",\n  ") + toml_string(items[i]);
        }
        s += items.empty() ? "]\n" : ",\n]\n";
    };
    if (!plan.scenario.empty()) {
        s += "scenario = " + toml_string(plan.scenario) + "\n";
    }
    if (!plan.scenario_file.empty()) {
        s += "scenario-file = " + toml_string(plan.scenario_file) + "\n";
    }
    if (plan.dt_s) {
        s += "dt = " + shortest(*plan.dt_s) + "\n";
    }
    if (plan.t_end_s) {
        s += "t-end = " + shortest(*plan.t_end_s) + "\n";
    }
    list("set", plan.sets);
    if (!plan.signals.empty()) {
        list("signal", plan.signals);
    }
    std::vector<std::string> items;
    for (const sweep_axis &a : plan.grid) {
        std::string v = a.name + "=";
        for (std::size_t k = 0; k < a.values.size(); ++k) {
            if (k % 65536 == 65535) {
                stop_point();
            }
            if (k > 0) {
                v += ',';
            }
            v += shortest(a.values[k]);
        }
        items.push_back(v);
    }
    list("vary", items);
    items.clear();
    for (const sweep_random &r : plan.random) {
        items.push_back(r.name + "=" + distribution_name(r.kind) + ":" + shortest(r.a) + ":" +
                        shortest(r.b));
    }
    list("random", items);
    s += "samples = " + std::to_string(plan.samples) + "\n";
    s += "seed = " + std::to_string(plan.seed) + "\n";
    items.clear();
    for (const requirement &r : plan.requirements) {
        items.push_back(r.metric + (r.at_most ? "<=" : ">=") + shortest(r.bound));
    }
    list("require", items);
    return s;
}

namespace {

// The value of one key of a plan file, read as the key wants it; `where`
// ("plan.toml:3: key 'dt'") starts every message.
struct plan_value {
    const toml::node &node;
    const std::string &where;

    double number() const
    {
        if (const auto v = node.value<double>()) {
            if (!std::isfinite(*v)) {
                throw plan_error(where + ": not a finite number");
            }
            return *v;
        }
        throw plan_error(where + ": expected a number");
    }

    std::string string() const
    {
        if (const auto v = node.value<std::string>()) {
            return *v;
        }
        throw plan_error(where + ": expected a string");
    }

    std::vector<std::string> strings() const
    {
        std::vector<std::string> out;
        const toml::array *a = node.as_array();
        if (a == nullptr) {
            throw plan_error(where + ": expected an array of strings");
        }
        for (const toml::node &item : *a) {
            const auto v = item.value<std::string>();
            if (!v) {
                throw plan_error(where + ": expected an array of strings");
            }
            out.push_back(*v);
        }
        return out;
    }

    std::uint64_t count(double most) const
    {
        const auto v = node.value<std::int64_t>();
        if (!v || *v < 0 || static_cast<double>(*v) > most) {
            throw plan_error(where + ": expected a whole number from 0 to " + shortest(most));
        }
        return static_cast<std::uint64_t>(*v);
    }
};

// Sets what the key of a plan file names in plan; throws plan_error for an
// unknown key or a value it cannot take.
void read_plan_key(const std::string &key, const plan_value &value, sweep_plan &plan)
{
    const std::string &where = value.where;
    if (key == "scenario") {
        plan.scenario = value.string();
        if (plan.scenario.empty()) {
            throw plan_error(where + ": expected the name of a built-in scenario, got \"\"");
        }
    } else if (key == "scenario-file") {
        plan.scenario_file = value.string();
        if (plan.scenario_file.empty()) {
            throw plan_error(where + ": expected the path of a scenario file, got \"\"");
        }
    } else if (key == "set") {
        plan.sets = value.strings();
    } else if (key == "signal") {
        plan.signals = value.strings();
    } else if (key == "dt") {
        plan.dt_s = value.number();
    } else if (key == "t-end") {
        plan.t_end_s = value.number();
    } else if (key == "vary") {
        for (const std::string &v : value.strings()) {
            plan.grid.push_back(parse_vary(v));
        }
    } else if (key == "random") {
        for (const std::string &v : value.strings()) {
            plan.random.push_back(parse_random(v));
        }
    } else if (key == "samples") {
        plan.samples = static_cast<std::size_t>(value.count(static_cast<double>(max_cases)));
    } else if (key == "seed") {
        plan.seed = value.count(static_cast<double>(max_plan_seed));
    } else if (key == "require") {
        for (const std::string &v : value.strings()) {
            plan.requirements.push_back(parse_require(v));
        }
    } else if (key == "trace") {
        plan.trace = value.string();
        if (!trace_format_named(plan.trace)) {
            throw plan_error(where + ": expected " + trace_format_names() + ", got '" + plan.trace +
                             "'");
        }
    } else {
        throw plan_error(where + ": unknown key (known: scenario, scenario-file, set, signal, "
                                 "dt, t-end, vary, random, samples, seed, require, trace)");
    }
}

} // namespace

sweep_plan read_plan_toml(const std::string &text, const std::string &file_name)
{
    toml::table t;
    try {
        t = toml::parse(text, file_name);
    } catch (const toml::parse_error &e) {
        throw plan_error(file_name + ":" + std::to_string(e.source().begin.line) + ": " +
                         std::string(e.description()));
    }
    stop_point();
    sweep_plan plan;
    for (const auto &[key_node, node] : t) {
        const std::string key(key_node.str());
        const std::string where =
            file_name + ":" + std::to_string(node.source().begin.line) + ": key '" + key + "'";
        try {
            read_plan_key(key, plan_value{node, where}, plan);
        } catch (const plan_error &e) {
            // The words of parse_vary and its kin get the place in the file.
            const std::string what = e.what();
            if (what.rfind(file_name, 0) == 0) {
                throw;
            }
            throw plan_error(where + ": " + what);
        }
    }
    return plan;
}

} // namespace ostrel_sim
