#include "optimize/report.h"

#include <cmath>
#include <filesystem>

#include "core/metrics.h"
#include "report/json.h"
#include "report/page.h"

namespace ostrel_sim {

namespace {

using records = std::map<std::size_t, case_record>;

// The page's own files, and the validations' reports when there are any.
void write_files(json_writer &j, bool validated)
{
    j.key("files").begin_array();
    for (const char *f : {"best.txt", "history.csv", "summary.txt", "plan.toml", "plots/"}) {
        j.begin_object().member("name", f).end_object();
    }
    if (validated) {
        j.begin_object()
            .member("name", "validate-tune/report.html")
            .member("label", "the validation of tune's gains")
            .end_object();
        j.begin_object()
            .member("name", "validate-best/report.html")
            .member("label", "the validation of the best")
            .end_object();
    }
    j.end_array();
}

// summary.txt in its three parts: its facts, a blank line, the before/after
// table, a blank line, the gains as --set lines and a table.
struct summary_parts {
    std::string head;
    std::string table;
    std::string gains_text;
};

summary_parts split_summary(const std::string &summary)
{
    summary_parts p;
    const std::size_t head_end = summary.find("\n\n");
    p.head = summary.substr(0, head_end + 1);
    const std::size_t table_end =
        head_end == std::string::npos ? std::string::npos : summary.find("\n\n", head_end + 2);
    p.table = head_end == std::string::npos
                  ? std::string()
                  : summary.substr(head_end + 2, table_end - head_end - 1);
    p.gains_text = table_end == std::string::npos ? std::string() : summary.substr(table_end + 2);
    return p;
}

// The before/after table's rows after its header ("tune", "optimized"),
// each as its label, tune's and the optimized figure (columns of 31 and 25
// characters, then the rest).
void write_comparison(json_writer &j, const std::string &table)
{
    j.key("comparison").begin_array();
    std::size_t at = 0;
    bool first = true;
    while (at < table.size()) {
        const std::size_t nl = table.find('\n', at);
        const std::string row = table.substr(at, nl - at);
        at = nl == std::string::npos ? table.size() : nl + 1;
        if (first) {
            first = false;
            continue;
        }
        const auto field = [&](std::size_t from, std::size_t length) {
            std::string f = from < row.size() ? row.substr(from, length) : std::string();
            while (!f.empty() && f.back() == ' ') {
                f.pop_back();
            }
            return f;
        };
        j.begin_array()
            .value(field(0, 31))
            .value(field(31, 25))
            .value(field(56, std::string::npos))
            .end_array();
    }
    j.end_array();
}

// One column of the history: figure(e) of each evaluation.
template <typename F>
void write_column(json_writer &j, std::string_view key, const std::vector<evaluation> &history,
                  F figure)
{
    j.key(key).begin_array();
    for (const evaluation &e : history) {
        j.value(figure(e));
    }
    j.end_array();
}

// The search, column by column.
void write_history(json_writer &j, const std::vector<std::string> &gain_names,
                   const std::vector<std::string> &constraints,
                   const std::vector<evaluation> &history)
{
    j.key("history").begin_object();
    write_column(j, "objective", history, [](const evaluation &e) { return e.objective; });
    write_column(j, "feasible", history, [](const evaluation &e) { return e.feasible(); });
    write_column(j, "worst", history,
                 [](const evaluation &e) { return e.constraints[e.worst_constraint()]; });
    write_column(j, "worst_requirement", history,
                 [&](const evaluation &e) { return constraints[e.worst_constraint()]; });
    write_column(j, "passed", history, [](const evaluation &e) { return e.passed; });
    j.key("gains").begin_object();
    for (std::size_t g = 0; g < gain_names.size(); ++g) {
        write_column(j, gain_names[g], history, [g](const evaluation &e) { return e.gains[g]; });
    }
    j.end_object();
    j.end_object();
}

// The validation's metrics shown: the objective, then each required one,
// each once, of those results.csv holds.
std::vector<std::size_t> shown_metrics(const optimize_plan &plan)
{
    const auto &metrics = run_metrics();
    std::vector<std::size_t> shown;
    auto add = [&](const std::string &name) {
        for (std::size_t m = 0; m < metrics.size(); ++m) {
            if (name == metrics[m].name) {
                bool seen = false;
                for (const std::size_t k : shown) {
                    seen = seen || k == m;
                }
                if (!seen) {
                    shown.push_back(m);
                }
            }
        }
    };
    add(plan.objective);
    for (const requirement &r : plan.cases.requirements) {
        add(r.metric);
    }
    return shown;
}

// Metric m of every record, in case order.
void write_values(json_writer &j, const records &r, std::size_t m)
{
    j.begin_array();
    for (const auto &[index, c] : r) {
        j.value(m < c.outcome.metrics.size() ? c.outcome.metrics[m] : std::nan(""));
    }
    j.end_array();
}

// The validation: the metrics shown, the bounds, each sample's figures.
void write_validation(json_writer &j, const optimize_plan &plan, const records &tune,
                      const records &optimized)
{
    const auto &metrics = run_metrics();
    j.begin_object();
    j.key("metrics").begin_array();
    for (const std::size_t m : shown_metrics(plan)) {
        j.begin_object().member("name", metrics[m].name).member("unit", metrics[m].unit);
        j.key("bounds").begin_array();
        for (const requirement &r : plan.cases.requirements) {
            if (r.metric == metrics[m].name) {
                j.begin_object().member("bound", r.bound).member("at_most", r.at_most).end_object();
            }
        }
        j.end_array();
        j.key("tune");
        write_values(j, tune, m);
        j.key("best");
        write_values(j, optimized, m);
        j.end_object();
    }
    j.end_array();
    j.end_object();
}

} // namespace

std::string optimize_report_page(const std::string &dir, const optimize_plan &plan,
                                 const std::vector<std::string> &gain_names,
                                 const std::vector<std::string> &constraints,
                                 const std::vector<evaluation> &history, std::size_t best,
                                 const std::string &summary, const records *tune,
                                 const records *optimized)
{
    const std::string folder = std::filesystem::path(dir).lexically_normal().filename().string();
    const std::string title = "ostrel-sim optimize: " + (folder.empty() ? dir : folder);
    const bool validated = tune != nullptr && optimized != nullptr;
    const summary_parts parts = split_summary(summary);
    json_writer j;
    j.begin_object();
    j.member("format", "ostrel-sim report").member("version", 1).member("kind", "optimize");
    j.member("title", title);
    j.member("subtitle", std::to_string(history.size()) + " evaluations in " + dir);
    write_files(j, validated);
    j.key("facts");
    summary_facts(j, parts.head);
    write_comparison(j, parts.table);
    j.member("gains_text", parts.gains_text);
    j.member("objective", plan.objective).member("robust", robust_text(plan.robust));
    j.member("best", best);
    write_history(j, gain_names, constraints, history);
    j.key("validation");
    if (validated) {
        write_validation(j, plan, *tune, *optimized);
    } else {
        j.null();
    }
    j.end_object();
    return report_page(title, j.text());
}

} // namespace ostrel_sim
