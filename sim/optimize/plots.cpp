#include "optimize/plots.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include "base/gnuplot.h"
#include "base/number_text.h"
#include "base/output_file.h"
#include "core/metrics.h"

namespace ostrel_sim {

namespace {

namespace fs = std::filesystem;

constexpr int histogram_bins = 30;

// Writes the script and data, runs gnuplot on them; "" or why not.
std::string draw(const std::string &dir, const std::string &stem, const std::string &script,
                 const std::string &data)
{
    try {
        write_output(dir, stem + ".gp", script);
        write_output(dir, stem + ".dat", data);
        output_file png(dir, stem + ".png");
        png.close();
        const std::string why = run_gnuplot(dir, stem + ".gp", stem + ".dat",
                                            fs::path(png.temp_path()).filename().string());
        if (!why.empty()) {
            remove_output(dir, stem + ".png");
            return why + " (" + stem + ".png)";
        }
        png.commit();
    } catch (const output_error &e) {
        throw store_error(e.what());
    }
    return {};
}

std::string header(const std::string &title, int rows, int cols, int width)
{
    std::string s = "set terminal pngcairo size " + std::to_string(cols * width) + "," +
                    std::to_string(rows * 340) + " font ',10'\n";
    s += "set output png\nset termoption noenhanced\nset datafile separator ','\n"
         "set datafile missing 'n/a'\nset grid\nset key top right\n";
    s += "set multiplot layout " + std::to_string(rows) + "," + std::to_string(cols) + " title " +
         gnuplot_quoted(title) + "\n";
    return s;
}

std::string convergence(const optimize_plan &plan, const std::vector<std::string> &constraints,
                        const std::vector<evaluation> &history, std::size_t best, std::string &data)
{
    // Blocks: 0 the evaluations meeting every requirement, 1 the others
    // (evaluation, objective, worst constraint); 2 the best so far.
    for (int feasible = 1; feasible >= 0; --feasible) {
        bool any = false;
        for (std::size_t i = 0; i < history.size(); ++i) {
            const evaluation &e = history[i];
            if (e.feasible() == (feasible == 1)) {
                data += std::to_string(i) + "," + shortest(e.objective) + "," +
                        shortest(e.constraints[e.worst_constraint()]) + "\n";
                any = true;
            }
        }
        if (!any) {
            data += "n/a,n/a,n/a\n";
        }
        data += "\n\n";
    }
    double best_so_far = std::numeric_limits<double>::infinity();
    bool any = false;
    for (std::size_t i = 0; i < history.size(); ++i) {
        if (history[i].feasible()) {
            best_so_far = std::min(best_so_far, history[i].objective);
        }
        if (std::isfinite(best_so_far)) {
            data += std::to_string(i) + "," + shortest(best_so_far) + "\n";
            any = true;
        }
    }
    if (!any) {
        data += "n/a,n/a\n";
    }
    std::string s = header("ostrel-sim optimize: " + std::to_string(history.size()) +
                               " evaluations, the best is evaluation " + std::to_string(best),
                           2, 1, 1000);
    std::string objective_unit;
    for (const run_metric &m : run_metrics()) {
        if (plan.objective == m.name) {
            objective_unit = m.unit;
        }
    }
    s += "set xlabel 'evaluation'\nset ylabel " +
         gnuplot_quoted(plan.objective + " (" + robust_text(plan.robust) + ")" +
                        (objective_unit.empty() ? "" : ", " + objective_unit)) +
         "\n";
    s += "plot csv index 2 using 1:2 with steps lw 2 lc rgb '#222222' title 'best so far', \\\n"
         "     csv index 0 using 1:2 with points pt 7 ps 1.2 lc rgb '#1f5fa8' title 'meets "
         "every requirement', \\\n"
         "     csv index 1 using 1:2 with points pt 7 ps 1.0 lc rgb '#c0392b' title 'infeasible'\n";
    s += "set ylabel 'worst constraint (met at or below 0)'\n"
         "set yrange [*:*]\n";
    std::string names;
    for (std::size_t i = 0; i < constraints.size(); ++i) {
        names += (i == 0 ? "" : ", ") + constraints[i];
    }
    s +=
        "set title " + gnuplot_quoted("constraints: " + names + " (in units of each bound)") + "\n";
    s += "plot csv index 0 using 1:3 with points pt 7 ps 1.2 lc rgb '#1f5fa8' title 'meets "
         "every requirement', \\\n"
         "     csv index 1 using 1:3 with points pt 7 ps 1.0 lc rgb '#c0392b' title 'infeasible', "
         "\\\n"
         "     0 with lines lc rgb '#888888' notitle\n";
    return s + "unset multiplot\n";
}

std::string distributions(const optimize_plan &plan, const std::map<std::size_t, case_record> &a,
                          const std::map<std::size_t, case_record> &b, std::string &data)
{
    // The metrics shown: the objective, then each required one (once).
    std::vector<std::size_t> shown;
    const auto &metrics = run_metrics();
    auto add = [&](const std::string &name) {
        for (std::size_t m = 0; m < metrics.size(); ++m) {
            if (name == metrics[m].name &&
                std::find(shown.begin(), shown.end(), m) == shown.end()) {
                shown.push_back(m);
            }
        }
    };
    add(plan.objective);
    for (const requirement &r : plan.cases.requirements) {
        add(r.metric);
    }
    const int rows = static_cast<int>((shown.size() + 1) / 2);
    std::string s = header("ostrel-sim optimize: the validation, " + std::to_string(b.size()) +
                               " fresh samples: the gains of tune against the optimized ones",
                           rows, 2, 600);
    s += "set ylabel 'samples'\nset style fill transparent solid 0.5 border -1\n"
         "set yrange [0:*]\nset format x '%.4g'\n";
    int block = 0;
    for (const std::size_t m : shown) {
        double lo = std::numeric_limits<double>::infinity();
        double hi = -lo;
        for (const auto *records : {&a, &b}) {
            for (const auto &[index, r] : *records) {
                const double x = r.outcome.metrics[m];
                if (!std::isnan(x)) {
                    lo = std::min(lo, x);
                    hi = std::max(hi, x);
                }
            }
        }
        for (const requirement &r : plan.cases.requirements) {
            if (r.metric == metrics[m].name) {
                lo = std::min(lo, r.bound);
                hi = std::max(hi, r.bound);
            }
        }
        if (!std::isfinite(lo)) {
            lo = 0.0;
            hi = 1.0;
        }
        double w = (hi - lo) / histogram_bins;
        if (!(w > 0.0)) {
            w = lo != 0.0 ? std::fabs(lo) * 0.1 : 1.0;
            lo -= w * histogram_bins / 2.0;
        }
        for (const auto *records : {&a, &b}) {
            std::vector<std::size_t> count(histogram_bins, 0);
            for (const auto &[index, r] : *records) {
                const double x = r.outcome.metrics[m];
                if (!std::isnan(x)) {
                    const double k = std::floor((x - lo) / w);
                    ++count[static_cast<std::size_t>(
                        std::clamp(k, 0.0, static_cast<double>(histogram_bins - 1)))];
                }
            }
            for (int k = 0; k < histogram_bins; ++k) {
                data += shortest(lo + w * (static_cast<double>(k) + 0.5)) + "," +
                        std::to_string(count[static_cast<std::size_t>(k)]) + "\n";
            }
            data += "\n\n";
        }
        s += "set xlabel " +
             gnuplot_quoted(
                 std::string(metrics[m].name) +
                 (metrics[m].unit[0] != '\0' ? std::string(", ") + metrics[m].unit : "")) +
             "\nset boxwidth " + shortest(w) + "\nunset arrow\n";
        for (const requirement &r : plan.cases.requirements) {
            if (r.metric == metrics[m].name) {
                s += "set arrow from " + shortest(r.bound) + ", graph 0 to " + shortest(r.bound) +
                     ", graph 1 nohead lw 2 dt 2 lc rgb '#222222'\n";
            }
        }
        s += "plot csv index " + std::to_string(block) +
             " using 1:2 with boxes lc rgb '#999999' title 'tune', \\\n     csv index " +
             std::to_string(block + 1) +
             " using 1:2 with boxes lc rgb '#1f5fa8' title 'optimized'\n";
        block += 2;
    }
    return s + "unset multiplot\n";
}

} // namespace

std::vector<std::string> make_optimize_plots(const std::string &dir, const optimize_plan &plan,
                                             const std::vector<std::string> &constraints,
                                             const std::vector<evaluation> &history,
                                             std::size_t best,
                                             const std::map<std::size_t, case_record> *tune,
                                             const std::map<std::size_t, case_record> *optimized)
{
    std::vector<std::string> problems;
    const std::string plots = (fs::path(dir) / "plots").string();
    std::error_code ec;
    fs::create_directories(plots, ec);
    if (ec) {
        throw store_error("cannot create " + plots + ": " + ec.message());
    }
    std::string data;
    const std::string script = convergence(plan, constraints, history, best, data);
    std::string why = draw(plots, "convergence", script, data);
    if (!why.empty()) {
        problems.push_back(why);
        return problems;
    }
    if (tune != nullptr && optimized != nullptr) {
        data.clear();
        const std::string d = distributions(plan, *tune, *optimized, data);
        why = draw(plots, "distributions", d, data);
        if (!why.empty()) {
            problems.push_back(why);
        }
    }
    return problems;
}

} // namespace ostrel_sim
