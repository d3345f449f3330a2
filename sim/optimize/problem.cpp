#include "optimize/problem.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/number_text.h"
#include "core/metrics.h"
#include "sweep/results.h"

namespace ostrel_sim {

namespace {

std::size_t metric_index(const std::string &name)
{
    const auto &m = run_metrics();
    for (std::size_t i = 0; i < m.size(); ++i) {
        if (name == m[i].name) {
            return i;
        }
    }
    return m.size();
}

bool parse_double(std::string_view text, double &x)
{
    const std::string s(text);
    if (s.empty()) {
        return false;
    }
    char *end = nullptr;
    x = std::strtod(s.c_str(), &end);
    return end == s.c_str() + s.size() && std::isfinite(x);
}

// How far x is past the requirement's bound, in units of the bound.
double violation(double x, bool at_most, double bound)
{
    if (std::isnan(x)) {
        return unmeasured_violation;
    }
    const double scale = bound != 0.0 ? std::fabs(bound) : 1.0;
    const double v = (at_most ? x - bound : bound - x) / scale;
    if (std::isnan(v)) {
        return unmeasured_violation;
    }
    return std::clamp(v, -unmeasured_violation, unmeasured_violation);
}

bool completed(const case_outcome &o)
{
    return o.status == case_status::ok;
}

} // namespace

const char *margin_name(margin_figure f)
{
    return margin_names[static_cast<std::size_t>(f)];
}

robust_measure parse_robust(std::string_view text)
{
    robust_measure r;
    if (text == "worst") {
        return r;
    }
    if (text == "mean") {
        r.kind = robust_kind::mean;
        return r;
    }
    double p = 0.0;
    if (text.size() > 1 && text[0] == 'p' && parse_double(text.substr(1), p) && p > 0.0 &&
        p <= 100.0) {
        r.kind = robust_kind::percentile;
        r.percent = p;
        return r;
    }
    throw plan_error("--robust '" + std::string(text) +
                     "': expected worst, mean or pNN (a percentile, 0 < NN <= 100, e.g. p95)");
}

std::string robust_text(const robust_measure &r)
{
    switch (r.kind) {
    case robust_kind::worst:
        return "worst";
    case robust_kind::mean:
        return "mean";
    case robust_kind::percentile:
        break;
    }
    return "p" + shortest(r.percent);
}

double robust_value(const robust_measure &r, std::vector<double> values)
{
    if (values.empty()) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    switch (r.kind) {
    case robust_kind::worst:
        return *std::max_element(values.begin(), values.end());
    case robust_kind::mean: {
        double sum = 0.0;
        for (const double v : values) {
            sum += v;
        }
        return sum / static_cast<double>(values.size());
    }
    case robust_kind::percentile:
        break;
    }
    std::sort(values.begin(), values.end());
    const double n = static_cast<double>(values.size());
    const double rank = std::ceil(r.percent / 100.0 * n);
    const std::size_t k = static_cast<std::size_t>(std::clamp(rank, 1.0, n)) - 1;
    return values[k];
}

gain_request parse_gain(std::string_view text)
{
    gain_request g;
    const std::size_t eq = text.find('=');
    g.name = std::string(text.substr(0, eq));
    if (g.name.empty()) {
        throw plan_error("--gain '" + std::string(text) + "': expected NAME or NAME=LO:HI");
    }
    if (eq == std::string_view::npos) {
        return g;
    }
    const std::string_view range = text.substr(eq + 1);
    const std::size_t colon = range.find(':');
    double lo = 0.0;
    double hi = 0.0;
    if (colon == std::string_view::npos || !parse_double(range.substr(0, colon), lo) ||
        !parse_double(range.substr(colon + 1), hi)) {
        throw plan_error("--gain '" + std::string(text) +
                         "': expected NAME=LO:HI with finite numbers");
    }
    if (!(lo > 0.0) || !(hi > lo)) {
        throw plan_error("--gain '" + std::string(text) + "': the bounds must be 0 < LO < HI");
    }
    g.lo = lo;
    g.hi = hi;
    return g;
}

void add_requirement(optimize_plan &plan, std::string_view text)
{
    for (std::size_t f = 0; f < std::size(margin_names); ++f) {
        const std::string_view name = margin_names[f];
        if (text.substr(0, name.size()) != name || text.size() < name.size() + 3) {
            continue;
        }
        const std::string_view op = text.substr(name.size(), 2);
        if (op != "<=" && op != ">=") {
            continue;
        }
        margin_requirement m;
        m.figure = static_cast<margin_figure>(f);
        m.at_most = op == "<=";
        if (!parse_double(text.substr(name.size() + 2), m.bound)) {
            throw plan_error("--require '" + std::string(text) +
                             "': the bound must be a finite number");
        }
        plan.margins.push_back(m);
        return;
    }
    plan.cases.requirements.push_back(parse_require(text));
}

void check_optimize_plan(const optimize_plan &plan)
{
    const std::size_t m = metric_index(plan.objective);
    if (m == run_metrics().size() || plan.objective == "fault") {
        std::string names;
        for (const run_metric &r : run_metrics()) {
            if (std::string(r.name) != "fault") {
                names += (names.empty() ? "" : ", ") + std::string(r.name);
            }
        }
        throw plan_error("--objective '" + plan.objective +
                         "': expected a metric of a run: " + names);
    }
    const std::vector<std::string> varied = varied_names(plan.cases);
    for (std::size_t i = 0; i < plan.gains.size(); ++i) {
        const std::string &name = plan.gains[i].name;
        for (std::size_t j = 0; j < i; ++j) {
            if (plan.gains[j].name == name) {
                throw plan_error("--gain " + name + ": named twice");
            }
        }
        if (std::find(varied.begin(), varied.end(), name) != varied.end()) {
            throw plan_error("--gain " + name +
                             ": it is also varied by the plan (--vary or --random)");
        }
        if (name.rfind("plant.", 0) == 0) {
            throw plan_error("--gain " + name +
                             ": a gain is a controller signal, not a plant parameter");
        }
    }
    if (plan.max_evaluations < 1 || plan.max_evaluations > max_optimize_evaluations) {
        throw plan_error("--max-evals must be from 1 to " +
                         std::to_string(max_optimize_evaluations));
    }
    if (plan.margin_points < min_margin_points || plan.margin_points > max_margin_points) {
        throw plan_error("--margin-points must be from " + std::to_string(min_margin_points) +
                         " to " + std::to_string(max_margin_points));
    }
    if (plan.validate_samples < min_validate_samples) {
        throw plan_error("--validate-samples must be at least " +
                         std::to_string(min_validate_samples) +
                         ": the validation proves the gains on fresh samples");
    }
    if (plan.validate_seed && *plan.validate_seed == plan.cases.seed) {
        throw plan_error("--validate-seed must differ from --seed: the validation draws fresh "
                         "samples");
    }
}

std::uint64_t validation_seed(const optimize_plan &plan)
{
    return plan.validate_seed.value_or(plan.cases.seed + 1);
}

std::string optimize_plan_text(const optimize_plan &plan)
{
    auto quoted = [](const std::string &s) {
        std::string out = "\"";
        for (const char c : s) {
            if (c == '"' || c == '\\') {
                out += '\\';
            }
            out += c;
        }
        return out + "\"";
    };
    std::string s = plan_toml(plan.cases);
    s += "\n[optimize]\n";
    s += "objective = " + quoted(plan.objective) + "\n";
    s += "robust = " + quoted(robust_text(plan.robust)) + "\n";
    s += "gain = [";
    for (std::size_t i = 0; i < plan.gains.size(); ++i) {
        const gain_request &g = plan.gains[i];
        s += (i == 0 ? "" : ", ") +
             quoted(g.name + (g.lo ? "=" + shortest(*g.lo) + ":" + shortest(*g.hi) : ""));
    }
    s += "]\nrequire-margin = [";
    for (std::size_t i = 0; i < plan.margins.size(); ++i) {
        const margin_requirement &r = plan.margins[i];
        s += (i == 0 ? "" : ", ") + quoted(std::string(margin_name(r.figure)) +
                                           (r.at_most ? "<=" : ">=") + shortest(r.bound));
    }
    s += "]\n";
    s += "max-evals = " + std::to_string(plan.max_evaluations) + "\n";
    s += "margin-points = " + std::to_string(plan.margin_points) + "\n";
    s += "validate-samples = " + std::to_string(plan.validate_samples) + "\n";
    s += "validate-seed = " + std::to_string(validation_seed(plan)) + "\n";
    return s;
}

double margin_values::value(margin_figure f) const
{
    switch (f) {
    case margin_figure::phase_margin:
        return phase_margin_deg;
    case margin_figure::gain_margin:
        return gain_margin_db;
    case margin_figure::bandwidth:
        break;
    }
    return bandwidth_hz;
}

bool evaluation::feasible() const
{
    return std::all_of(constraints.begin(), constraints.end(), [](double c) { return c <= 0.0; });
}

std::size_t evaluation::worst_constraint() const
{
    return static_cast<std::size_t>(std::max_element(constraints.begin(), constraints.end()) -
                                    constraints.begin());
}

std::vector<std::string> constraint_names(const optimize_plan &plan)
{
    std::vector<std::string> names = {"completed"};
    for (const requirement &r : plan.cases.requirements) {
        names.push_back(r.metric + (r.at_most ? "<=" : ">=") + shortest(r.bound));
    }
    for (const margin_requirement &r : plan.margins) {
        names.push_back(std::string(margin_name(r.figure)) + (r.at_most ? "<=" : ">=") +
                        shortest(r.bound));
    }
    return names;
}

bool optimize_case_passes(const sweep_plan &plan, const case_outcome &o)
{
    return completed(o) && case_passes(plan, o);
}

evaluation score_candidate(const optimize_plan &plan, const std::vector<double> &gains,
                           const std::vector<case_outcome> &cases, const margin_values &margins,
                           double t_end_s)
{
    evaluation e;
    e.gains = gains;
    e.cases = cases.size();
    e.margins = margins;
    const std::size_t m = metric_index(plan.objective);
    const bool magnitude = run_metrics()[m].magnitude;
    auto objective_of = [&](const case_outcome &o) {
        const double x = o.metrics.size() > m ? o.metrics[m] : std::nan("");
        return magnitude ? std::fabs(x) : x;
    };

    // Every case completed, without a trip, with its objective formed.
    double all_completed = -1.0;
    double worst_formed = -std::numeric_limits<double>::infinity();
    for (const case_outcome &o : cases) {
        const double x = objective_of(o);
        if (!completed(o) || std::isnan(x)) {
            all_completed = 1.0;
        } else {
            worst_formed = std::max(worst_formed, x);
        }
        e.passed += optimize_case_passes(plan.cases, o) ? 1u : 0u;
    }
    e.constraints.push_back(cases.empty() ? 1.0 : all_completed);

    for (const requirement &r : plan.cases.requirements) {
        const std::size_t k = metric_index(r.metric);
        std::vector<double> v;
        v.reserve(cases.size());
        for (const case_outcome &o : cases) {
            const double x = completed(o) && o.metrics.size() > k ? o.metrics[k] : std::nan("");
            v.push_back(violation(x, r.at_most, r.bound));
        }
        e.constraints.push_back(v.empty() ? unmeasured_violation : robust_value(plan.robust, v));
    }
    for (const margin_requirement &r : plan.margins) {
        e.constraints.push_back(violation(margins.value(r.figure), r.at_most, r.bound));
    }

    const double fallback = std::isfinite(worst_formed) ? worst_formed : t_end_s;
    std::vector<double> objective;
    objective.reserve(cases.size());
    for (const case_outcome &o : cases) {
        const double x = objective_of(o);
        objective.push_back(completed(o) && !std::isnan(x) ? x : fallback);
    }
    e.objective = objective.empty() ? fallback : robust_value(plan.robust, objective);
    return e;
}

} // namespace ostrel_sim
