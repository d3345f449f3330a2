/*
 * Turns the finished optimization into one JSON document and hands its text to report_page, which
 * gives the page. The document is written strictly in order through a single json_writer: title
 * and file links, then the facts, comparison table and gains cut out of the summary text, then the
 * search history, then the validation. The history is stored as parallel arrays, so position i in
 * each of them is evaluation i. The validation is null unless both sets of records are given, and
 * without them the links to the validation reports are left out too.
 */
#include "optimize/report.h"

#include <cmath>
#include <filesystem>

#include "core/metrics.h"
#include "report/json.h"
#include "report/page.h"

namespace ostrel_sim {

std::string optimize_report_page(const std::string &dir, const optimize_plan &plan,
                                 const std::vector<std::string> &gain_names,
                                 const std::vector<std::string> &constraints,
                                 const std::vector<evaluation> &history, std::size_t best,
                                 const std::string &summary,
                                 const std::map<std::size_t, case_record> *tune,
                                 const std::map<std::size_t, case_record> *optimized)
{
    // A dir that ends in a slash has an empty filename, so the title then falls back to dir as
    // given.
    const std::string folder = std::filesystem::path(dir).lexically_normal().filename().string();
    const std::string title = "ostrel-sim optimize: " + (folder.empty() ? dir : folder);
    const bool validated = tune != nullptr && optimized != nullptr;
    json_writer j;
    j.begin_object();
    j.member("format", "ostrel-sim report").member("version", 1).member("kind", "optimize");
    j.member("title", title);
    j.member("subtitle", std::to_string(history.size()) + " evaluations in " + dir);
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
    // summary.txt: its facts, a blank line, the before/after table (a
    // label, tune's and the optimized figure, in columns of 31 and 25
    // characters), a blank line, the gains as --set lines and a table.
    const std::size_t head_end = summary.find("\n\n");
    // head_end + 1 keeps the newline that ends the last fact and drops the one that forms the
    // blank line.
    const std::string head = summary.substr(0, head_end + 1);
    const std::size_t table_end =
        head_end == std::string::npos ? std::string::npos : summary.find("\n\n", head_end + 2);
    // The length runs up to and including the newline of the last row. With head_end 10 and
    // table_end 50 it starts at 12 and takes 39 characters, 12 to 50. When no second blank line
    // exists, substr cuts the length at the end of the text.
    const std::string table = head_end == std::string::npos
                                  ? std::string()
                                  : summary.substr(head_end + 2, table_end - head_end - 1);
    j.key("facts");
    summary_facts(j, head);
    j.key("comparison").begin_array();
    std::size_t at = 0;
    bool first = true;
    while (at < table.size()) {
        const std::size_t nl = table.find('\n', at);
        const std::string row = table.substr(at, nl - at);
        at = nl == std::string::npos ? table.size() : nl + 1;
        if (first) {
            first = false; // the header: "tune", "optimized"
            continue;
        }
        // Cuts a fixed-width column and trims its padding. A row too short to reach the column
        // gives an empty string, so each row still has three cells.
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
    // Everything after the second blank line is passed on unparsed.
    j.member("gains_text",
             table_end == std::string::npos ? std::string() : summary.substr(table_end + 2));
    j.member("objective", plan.objective).member("robust", robust_text(plan.robust));
    j.member("best", best);

    // The search, column by column.
    j.key("history").begin_object();
    j.key("objective").begin_array();
    for (const evaluation &e : history) {
        j.value(e.objective);
    }
    j.end_array();
    j.key("feasible").begin_array();
    for (const evaluation &e : history) {
        j.value(e.feasible());
    }
    j.end_array();
    j.key("worst").begin_array();
    for (const evaluation &e : history) {
        // worst_constraint gives an index into e.constraints. The same index picks the name from
        // constraints below, so both must keep the order of constraint_names.
        j.value(e.constraints[e.worst_constraint()]);
    }
    j.end_array();
    j.key("worst_requirement").begin_array();
    for (const evaluation &e : history) {
        j.value(constraints[e.worst_constraint()]);
    }
    j.end_array();
    j.key("passed").begin_array();
    for (const evaluation &e : history) {
        j.value(e.passed);
    }
    j.end_array();
    j.key("gains").begin_object();
    // gain_names[g] labels e.gains[g], so each evaluation must hold its gains in the order of
    // gain_names.
    for (std::size_t g = 0; g < gain_names.size(); ++g) {
        j.key(gain_names[g]).begin_array();
        for (const evaluation &e : history) {
            j.value(e.gains[g]);
        }
        j.end_array();
    }
    j.end_object();
    j.end_object();

    // The validation: the metrics shown, the bounds, each sample's figures.
    j.key("validation");
    if (!validated) {
        j.null();
    } else {
        const auto &metrics = run_metrics();
        std::vector<std::size_t> shown;
        // Adds the index of a metric once, however many requirements name it. A name that is not
        // in run_metrics adds nothing.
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
        // The objective goes in first, so it leads the list even when a requirement names it as
        // well.
        add(plan.objective);
        for (const requirement &r : plan.cases.requirements) {
            add(r.metric);
        }
        j.begin_object();
        j.key("metrics").begin_array();
        for (const std::size_t m : shown) {
            j.begin_object().member("name", metrics[m].name).member("unit", metrics[m].unit);
            j.key("bounds").begin_array();
            // A metric can have several bounds, such as a lower and an upper one, or none when it
            // is only the objective.
            for (const requirement &r : plan.cases.requirements) {
                if (r.metric == metrics[m].name) {
                    j.begin_object()
                        .member("bound", r.bound)
                        .member("at_most", r.at_most)
                        .end_object();
                }
            }
            j.end_array();
            const auto values = [&](const std::map<std::size_t, case_record> &records) {
                j.begin_array();
                for (const auto &[index, r] : records) {
                    // A record without this metric still writes a value, NaN, so each sample keeps
                    // its place in ascending index order.
                    j.value(m < r.outcome.metrics.size() ? r.outcome.metrics[m] : std::nan(""));
                }
                j.end_array();
            };
            j.key("tune");
            values(*tune);
            j.key("best");
            values(*optimized);
            j.end_object();
        }
        j.end_array();
        j.end_object();
    }
    j.end_object();
    return report_page(title, j.text());
}

} // namespace ostrel_sim
