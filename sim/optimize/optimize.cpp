/*
 * Searches for the controller gains with the smallest objective that meet the plan's requirements,
 * then compares them with tune's gains on nominal runs and, where the plan draws random cases, on
 * fresh samples. run_optimize drives it: it locks the folder, opens the journal and hands
 * run_search two functions, one turning log10 steps into gains and one evaluating gains.
 * Evaluations collect in one history, whose positions are also the journal's line numbers, so
 * replay, the choice of the best and the reports all depend on its order. The outputs are written
 * after search and validation have both ended; a signal leaves before that, and the journals let
 * the same command carry on.
 */
#include "optimize/optimize.h"

#include <unistd.h>

#include <nlopt.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "base/number_text.h"
#include "core/metrics.h"
#include "core/stop_signal.h"
#include "optimize/evaluate.h"
#include "optimize/journal.h"
#include "optimize/plots.h"
#include "optimize/report.h"
#include "sweep/inputs.h"
#include "sweep/loop_runner.h"
#include "sweep/plots.h"
#include "sweep/report.h"
#include "sweep/results.h"
#include "sweep/run.h"
#include "sweep/store.h"

namespace ostrel_sim {

namespace {

namespace fs = std::filesystem;

// Both steps are in log10 of a gain over its start, so they are ratios and not absolute changes.
// run_search shortens the first one for a gain with a narrow range. stop_text spells out the
// second in words (10^0.001 is 1.0023, hence 0.23 %), so the two must be changed together.
constexpr double initial_step_log10 = 0.25; // a factor of 1.78
constexpr double xtol_log10 = 1e-3;

// The files of an optimization's folder besides the sweep's own.
constexpr const char *own_files[] = {"history.csv", "best.txt", "report.html"};
// Each of these is a sweep folder with a journal and a lock of its own, made by validate(). The
// names appear again as literals where run_optimize calls validate() and in the printed summary.
constexpr const char *own_folders[] = {"validate-tune", "validate-best"};

// Thrown when the runner reports that it did not finish, from evaluate and from validate(). It
// carries nothing: run_optimize catches it and reads the signal number from stop_signal for the
// exit code.
struct stopped_by_signal {};

std::string gains_text(const std::vector<std::string> &names, const std::vector<double> &g)
{
    // Writes the same pairs twice, first as arguments on one line and then as settings one to a
    // line. g is indexed by the position of the name, so it must have at least as many entries as
    // names.
    std::string sets;
    for (std::size_t i = 0; i < names.size(); ++i) {
        sets += std::string(i == 0 ? "" : " ") + "--set " + names[i] + "=" + shortest(g[i]);
    }
    std::string s =
        "as --set:\n  " + sets + "\n\nas a scenario's controller settings:\n[controller]\n";
    for (std::size_t i = 0; i < names.size(); ++i) {
        s += names[i] + " = " + shortest(g[i]) + "\n";
    }
    return s;
}

std::string csv_number(double x)
{
    return std::isnan(x) ? std::string("n/a") : shortest(x);
}

std::string csv_field(const std::string &s)
{
    // A field is quoted when it holds a comma, a quote or a line break, and a quote inside is
    // doubled: a,b becomes "a,b" and a"b becomes "a""b". Other text goes out unchanged.
    if (s.find_first_of(",\"\n\r") == std::string::npos) {
        return s;
    }
    std::string out = "\"";
    for (const char c : s) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    return out + "\"";
}

std::string history_csv(const std::vector<std::string> &gain_names,
                        const std::vector<std::string> &constraints,
                        const std::vector<evaluation> &history)
{
    // The header and the rows are built separately and must keep the same column order. Each
    // evaluation's gains and constraints are written in their stored order, so they have to match
    // gain_names and constraints entry for entry.
    std::string s = "evaluation";
    for (const std::string &n : gain_names) {
        s += "," + csv_field(n);
    }
    s += ",objective,feasible,worst_requirement";
    for (const std::string &c : constraints) {
        s += "," + csv_field(c);
    }
    s += ",cases,passed,phase_margin_deg,gain_margin_db,bandwidth_hz\n";
    for (std::size_t i = 0; i < history.size(); ++i) {
        const evaluation &e = history[i];
        s += std::to_string(i);
        for (const double g : e.gains) {
            s += "," + shortest(g);
        }
        s += "," + csv_number(e.objective) + "," + (e.feasible() ? "yes" : "no") + "," +
             csv_field(constraints[e.worst_constraint()]);
        for (const double c : e.constraints) {
            s += "," + csv_number(c);
        }
        s += "," + std::to_string(e.cases) + "," + std::to_string(e.passed) + "," +
             csv_number(e.margins.phase_margin_deg) + "," + csv_number(e.margins.gain_margin_db) +
             "," + csv_number(e.margins.bandwidth_hz) + "\n";
    }
    return s;
}

// The best: the feasible evaluation of the smallest objective, else the one
// whose worst constraint is the least violated; the earliest of equals.
std::size_t best_of(const std::vector<evaluation> &h)
{
    // Starts from evaluation 0 and replaces it only on a strict improvement, which is what keeps
    // the earliest of equals. With evaluation 0 infeasible and 1, 2 and 3 feasible at objectives
    // 5, 3 and 3, the answer is 2. An empty history also gives 0, which the caller must not use as
    // an index.
    std::size_t best = 0;
    for (std::size_t i = 1; i < h.size(); ++i) {
        const evaluation &a = h[i];
        const evaluation &b = h[best];
        // Feasibility is compared first, so a feasible evaluation beats an infeasible one however
        // good the objective of the latter. Objectives are compared between two feasible ones, and
        // worst constraints between two infeasible ones, where the smaller value is the lesser
        // violation.
        const bool better = a.feasible() != b.feasible() ? a.feasible()
                            : a.feasible()               ? a.objective < b.objective
                                                         : a.constraints[a.worst_constraint()] <
                                                 b.constraints[b.worst_constraint()];
        if (better) {
            best = i;
        }
    }
    return best;
}

const char *stop_text(nlopt::result r)
{
    switch (r) {
    case nlopt::SUCCESS:
        return "converged";
    case nlopt::STOPVAL_REACHED:
        return "the objective reached its stop value";
    case nlopt::FTOL_REACHED:
        return "the objective changed by less than its tolerance";
    case nlopt::XTOL_REACHED:
        return "the step of the gains fell below 1e-3 in log10 (0.23 %)";
    case nlopt::MAXEVAL_REACHED:
        return "the evaluations reached --max-evals";
    case nlopt::MAXTIME_REACHED:
        return "the time limit was reached";
    default:
        break;
    }
    return "NLopt stopped";
}

// The validation: the plan's cases on the validation seed and samples, the
// gains set; a sweep folder of its own.
sweep_plan validation_plan(const optimize_plan &plan, const std::vector<std::string> &names,
                           const std::vector<double> &gains)
{
    // Works on a copy, so the optimization's own plan keeps its seed and samples. The gains are
    // added after the --set values already there, and so become part of the plan text that
    // validate() stores in the folder.
    sweep_plan v = plan.cases;
    v.seed = validation_seed(plan);
    v.samples = plan.validate_samples;
    for (std::size_t i = 0; i < names.size(); ++i) {
        v.sets.push_back(names[i] + "=" + shortest(gains[i]));
    }
    return v;
}

// The result of validating one set of gains. cases is the number the plan asks for, records maps a
// case's index to its record, and passed counts the records that meet the plan. Default values
// stand for a validation that did not take place.
struct validation {
    std::size_t cases = 0;
    std::size_t passed = 0;
    std::map<std::size_t, case_record> records;
};

// Runs the cases that the folder does not hold yet, so an interrupted validation continues where
// it stopped. gains must be the values that vplan's last --set entries spell out, since the runner
// takes them as numbers while the folder's plan and reports take them from vplan.
validation validate(candidate_runner &runner, const std::string &dir, const sweep_plan &vplan,
                    const std::vector<double> &gains, bool plots)
{
    make_folder(dir);
    const folder_lock lock(dir, folder_lock::mode::alone);
    prepare_folder(dir, plan_toml(vplan), false);
    const std::size_t n = case_count(vplan);
    {
        // This block ends the writer's life before the records are read back below. Each case is
        // appended as the runner hands it over, so the results are on file even when the run is
        // cut short.
        journal_writer journal(dir + "/journal");
        const std::map<std::size_t, case_record> held = read_records(dir, n);
        std::vector<std::size_t> todo;
        for (std::size_t i = 0; i < n; ++i) {
            if (held.count(i) == 0) {
                todo.push_back(i);
            }
        }
        // The cases are the plan's with the gains written over the base run,
        // as the plan's --set values of them are.
        const bool done =
            runner.run_cases(vplan, gains, todo, [&](std::size_t index, const case_record &r) {
                journal.append(index, r);
            });
        if (!done) {
            throw stopped_by_signal{};
        }
    }
    validation v;
    // Read from the folder again and not gathered in the callback, so that cases from an earlier,
    // interrupted run are counted together with the new ones.
    v.records = read_records(dir, n);
    v.cases = n;
    for (const auto &[index, r] : v.records) {
        v.passed += optimize_case_passes(vplan, r.outcome) ? 1u : 0u;
    }
    // The folder as a sweep of its plan writes it.
    const std::string summary = sweep_summary(vplan, sweep_base_lines(vplan), v.records);
    write_file_atomically(dir, "results.csv", results_csv(vplan, v.records));
    write_file_atomically(dir, "timings.csv", timings_csv(v.records));
    write_file_atomically(dir, "summary.txt", summary);
    if (plots) {
        for (const std::string &why : make_sweep_plots(dir, vplan, v.records)) {
            std::fprintf(stderr, "ostrel-sim optimize: %s\n", why.c_str());
        }
    }
    write_file_atomically(dir, "report.html", sweep_report_page(dir, vplan, v.records, summary));
    return v;
}

std::string percent_of(std::size_t k, std::size_t n)
{
    // The test on n avoids a division by zero: 0 of 0 shows as 0.0 per cent, and 47 of 50 as 94.
    return std::to_string(k) + " of " + std::to_string(n) + " (" +
           fixed(1, n > 0 ? 100.0 * static_cast<double>(k) / static_cast<double>(n) : 0.0) + " %)";
}

std::string column(const std::string &label, const std::string &a, const std::string &b)
{
    char buf[256];
    // The widths are minimums, so a label over 30 characters pushes the later columns right
    // instead of being cut. snprintf cuts a line at 255 characters and still terminates it; the
    // newline is added afterwards so that it survives the cut.
    std::snprintf(buf, sizeof buf, "%-30s %-24s %s", label.c_str(), a.c_str(), b.c_str());
    return std::string(buf) + "\n";
}

std::string metric_text(double x, const char *unit)
{
    if (std::isnan(x)) {
        return "n/a";
    }
    return num(x) + (unit[0] != '\0' ? std::string(" ") + unit : "");
}

std::string margin_text(double x, const char *unit)
{
    // Infinity and NaN are told apart: an infinite margin reads "none in range", while NaN falls
    // through to metric_text and reads "n/a".
    if (std::isinf(x)) {
        return "none in range";
    }
    return metric_text(x, unit);
}

// What summary.txt says before the gains.
struct summary_inputs {
    // Mostly references to locals of run_optimize, so the struct must not outlive that call.
    // v_before and v_after are set or null together: summary_of tests the first and then reads
    // both.
    const optimize_plan &plan;
    const resolved_problem &problem;
    const std::vector<std::string> &constraints;
    const std::vector<evaluation> &history;
    std::size_t best;
    const std::string &stop_reason;
    const case_outcome &nominal_before, &nominal_after;
    const margin_values &margins_before, &margins_after;
    const validation *v_before, *v_after; // null: no validation
};

std::string summary_of(const summary_inputs &in)
{
    const optimize_plan &plan = in.plan;
    const resolved_problem &problem = in.problem;
    const std::vector<std::string> &constraints = in.constraints;
    const std::vector<evaluation> &history = in.history;
    const std::size_t best = in.best;
    // The first evaluation is always that of tune's gains, because run_search evaluates them
    // before it starts the optimizer. This makes it the "tune" column below, and the history must
    // not be empty.
    const evaluation &before = history.front();
    const evaluation &after = history[best];
    const bool validated = in.v_before != nullptr;
    std::string s = sweep_base_lines(plan.cases);
    auto line = [&s](const std::string &t) { s += t + "\n"; };
    for (const sweep_axis &a : plan.cases.grid) {
        line("vary           " + a.name + ": " + std::to_string(a.values.size()) + " values");
    }
    for (const sweep_random &r : plan.cases.random) {
        // r.a and r.b change meaning with the kind: lower and upper end for uniform, mean and
        // standard deviation for normal, nominal value and percentage for a tolerance. The two
        // strings frame them, so uniform with 1 and 2 reads "uniform from 1 to 2".
        const char *kind = r.kind == distribution::uniform  ? "uniform from "
                           : r.kind == distribution::normal ? "normal, mean "
                                                            : "within tolerance: nominal ";
        const char *second = r.kind == distribution::uniform  ? " to "
                             : r.kind == distribution::normal ? ", standard deviation "
                                                              : " +- % ";
        line("random         " + r.name + ": " + kind + num(r.a) + second + num(r.b));
    }
    if (plan.cases.samples > 0) {
        line("samples        " + std::to_string(plan.cases.samples) + " per grid point, seed " +
             std::to_string(plan.cases.seed));
    }
    line("cases          " + std::to_string(problem.cases) + " per candidate");
    const bode_plan &mp = problem.margin_plan;
    const std::string margin_how = std::string(loop_name(mp.loop)) +
                                   " loop on the nominal plant, " + std::to_string(mp.points) +
                                   " points from " + hz(mp.f_min_hz) + " to " + hz(mp.f_max_hz);
    // Constraint 0 is passed over here because the line after the loop describes it in words. The
    // plan's requirements follow from 1, then the margins: with two requirements, 1 and 2 are told
    // as taken over the cases, and 3 onwards as measured on the nominal plant.
    for (std::size_t i = 1; i < constraints.size(); ++i) {
        line("require        " + constraints[i] +
             (i > plan.cases.requirements.size()
                  ? " (" + margin_how + ")"
                  : ", " + robust_text(plan.robust) + " over the cases"));
    }
    line("require        every case completes without a trip, its objective formed");
    line("objective      " + plan.objective + ", " + robust_text(plan.robust) +
         " over the cases, smallest");
    line("method         NLopt's LN_COBYLA on log10 of the gains from tune's, initial step " +
         shortest(initial_step_log10) + ", at most " + std::to_string(plan.max_evaluations) +
         " evaluations");
    for (const decision_variable &d : problem.gains) {
        line("gain           " + d.name + " from " + num(d.lo) + " to " + num(d.hi) + ", tune " +
             num(d.start));
    }
    std::size_t feasible = 0;
    for (const evaluation &e : history) {
        feasible += e.feasible() ? 1u : 0u;
    }
    line("evaluations    " + std::to_string(history.size()) + ", " + std::to_string(feasible) +
         " meeting every requirement; stopped: " + in.stop_reason);
    line("best           evaluation " + std::to_string(best) +
         (after.feasible() ? ", meets every requirement"
                           : ", the least infeasible: no candidate met " +
                                 constraints[after.worst_constraint()]));
    if (validated) {
        line("validation     " + std::to_string(plan.validate_samples) +
             " fresh samples per grid point on seed " + std::to_string(validation_seed(plan)) +
             " (the optimization's: " + std::to_string(plan.cases.seed) +
             "): validate-tune/, validate-best/");
    } else {
        line("validation     none: the plan draws nothing (--random), so there are no fresh "
             "samples to draw");
    }
    line("");
    s += column("", "tune", "optimized");
    for (std::size_t i = 0; i < problem.gains.size(); ++i) {
        const decision_variable &d = problem.gains[i];
        const double g = after.gains[i];
        // Exact comparison is meant: gains_of clamps to these same bounds, so a gain that reached
        // or passed one holds precisely that number. The journal stores numbers in exact form, so
        // this also holds for replayed evaluations.
        s += column(problem.gains[i].name, num(before.gains[i]),
                    num(g) + (g == d.hi   ? " (its upper bound)"
                              : g == d.lo ? " (its lower bound)"
                                          : ""));
    }
    const auto &metrics = run_metrics();
    for (std::size_t m = 0; m < metrics.size(); ++m) {
        // A tripped run still shows its metrics. For other failures the name of the status takes
        // the place of each number.
        auto value = [&](const case_outcome &o) {
            return o.status == case_status::ok || o.status == case_status::tripped
                       ? metric_text(o.metrics[m], metrics[m].unit)
                       : std::string(case_status_name(o.status));
        };
        s += column(std::string("nominal ") + metrics[m].name, value(in.nominal_before),
                    value(in.nominal_after));
    }
    // The position in margin_names is used as the margin_figure value, so that array and the
    // enumeration must keep the same order.
    for (std::size_t f = 0; f < std::size(margin_names); ++f) {
        const auto fig = static_cast<margin_figure>(f);
        const char *unit = fig == margin_figure::phase_margin  ? "deg"
                           : fig == margin_figure::gain_margin ? "dB"
                                                               : "Hz";
        s += column(std::string("nominal ") + margin_name(fig),
                    margin_text(in.margins_before.value(fig), unit),
                    margin_text(in.margins_after.value(fig), unit));
    }
    s += column(plan.objective + " (" + robust_text(plan.robust) + ")", num(before.objective),
                num(after.objective));
    s += column("worst requirement", constraints[before.worst_constraint()],
                constraints[after.worst_constraint()]);
    s += column("pass, the optimization's cases", percent_of(before.passed, before.cases),
                percent_of(after.passed, after.cases));
    if (validated) {
        s += column("pass, validation (seed " + std::to_string(validation_seed(plan)) + ")",
                    percent_of(in.v_before->passed, in.v_before->cases),
                    percent_of(in.v_after->passed, in.v_after->cases));
    }
    return s;
}

// COBYLA on u from 0 (tune's gains, evaluated first: the scale of the
// objective); answers why it stopped. What evaluate throws is thrown here.
std::string
run_search(const resolved_problem &problem, std::size_t max_evaluations, std::size_t n_constraints,
           const std::function<std::vector<double>(const std::vector<double> &)> &gains_of,
           const std::function<evaluation(const std::vector<double> &)> &evaluate)
{
    const std::size_t n_gains = problem.gains.size();
    std::vector<double> start(n_gains);
    for (std::size_t i = 0; i < n_gains; ++i) {
        start[i] = problem.gains[i].start;
    }
    // Evaluated directly, outside NLopt, so that the scale is known before the objective is set
    // up. When the optimizer then asks for u = 0, gains_of gives the same gains (10^0 is exactly
    // 1) and the history answers without running the cases again.
    const evaluation first = evaluate(start);
    // Dividing by the size of the first objective makes the search start near 1 or -1: with 40 at
    // the start, a later 30 is seen as 0.75. Zero, infinite and NaN values fall back to 1. The
    // scale is positive, so the order of candidates is unchanged.
    const double scale = std::fabs(first.objective) > 0.0 && std::isfinite(first.objective)
                             ? std::fabs(first.objective)
                             : 1.0;
    nlopt::opt opt(nlopt::LN_COBYLA, static_cast<unsigned>(n_gains));
    std::vector<double> lo(n_gains), hi(n_gains);
    for (std::size_t i = 0; i < n_gains; ++i) {
        // Bounds relative to the start: a lower bound of a tenth of it becomes -1, an upper bound
        // of a hundred times it becomes 2. Start and bounds must be positive, and the start must
        // lie between them for u = 0 to be a valid first point.
        lo[i] = std::log10(problem.gains[i].lo / start[i]);
        hi[i] = std::log10(problem.gains[i].hi / start[i]);
    }
    opt.set_lower_bounds(lo);
    opt.set_upper_bounds(hi);
    opt.set_maxeval(static_cast<int>(max_evaluations));
    opt.set_xtol_abs(xtol_log10);
    std::vector<double> step(n_gains, initial_step_log10);
    for (std::size_t i = 0; i < n_gains; ++i) {
        // At most half the range, so a range of 0.3 gives a step of 0.15 instead of 0.25. The
        // floor of 1e-6 keeps the step above zero when both bounds are equal, as NLopt refuses a
        // step of zero.
        step[i] = std::min(step[i], std::max(hi[i] - lo[i], 1e-6) / 2.0);
    }
    opt.set_initial_step(step);
    // Keeps an exception raised in a callback until optimize() has returned, since it must not
    // unwind through NLopt's C code. It is then thrown again with its type intact, which is how
    // stopped_by_signal reaches run_optimize.
    std::exception_ptr failure;
    // The callbacks are plain function pointers to NLopt, so their lambdas capture nothing and get
    // what they need through this struct. It points at locals and must live until optimize() has
    // ended.
    struct context {
        const std::function<evaluation(const std::vector<double> &)> *eval;
        const std::function<std::vector<double>(const std::vector<double> &)> *gains;
        double scale;
        std::exception_ptr *failure;
        nlopt::opt *opt;
    } ctx{&evaluate, &gains_of, scale, &failure, &opt};
    // The gradient argument is ignored, as COBYLA uses no derivatives. Objective and constraints
    // are asked for separately at the same point; both go through evaluate, which runs the cases
    // for the first request and answers the second from the history.
    auto objective = [](unsigned n, const double *x, double *, void *data) -> double {
        auto *c = static_cast<context *>(data);
        try {
            const evaluation e = (*c->eval)((*c->gains)(std::vector<double>(x, x + n)));
            return e.objective / c->scale;
        } catch (...) {
            *c->failure = std::current_exception();
            // Makes optimize() end with forced_stop. The value returned after it is a filler and
            // decides nothing.
            c->opt->force_stop();
            return 0.0;
        }
    };
    auto constraint = [](unsigned m, double *out, unsigned n, const double *x, double *,
                         void *data) {
        auto *c = static_cast<context *>(data);
        try {
            const evaluation e = (*c->eval)((*c->gains)(std::vector<double>(x, x + n)));
            for (unsigned i = 0; i < m; ++i) {
                // NLopt counts a constraint as met when its value is at most zero. m is the number
                // of constraint names, and the evaluation must hold at least that many values.
                out[i] = e.constraints[i];
            }
        } catch (...) {
            *c->failure = std::current_exception();
            c->opt->force_stop();
            for (unsigned i = 0; i < m; ++i) {
                out[i] = 0.0;
            }
        }
    };
    opt.set_min_objective(objective, &ctx);
    // The length of the tolerance vector tells NLopt how many constraints there are, and its zeros
    // allow no violation.
    opt.add_inequality_mconstraint(constraint, &ctx, std::vector<double>(n_constraints, 0.0));
    std::vector<double> u(n_gains, 0.0);
    double f = 0.0;
    nlopt::result r = nlopt::FAILURE;
    try {
        // u and f receive NLopt's own final point but are not used: the best is picked from the
        // history by best_of.
        r = opt.optimize(u, f);
    } catch (const nlopt::forced_stop &) {
        // forced_stop and roundoff_limited are themselves runtime errors, so their handlers have
        // to come before the general one. Reaching the round-off limit counts as a normal end,
        // because the evaluations made so far remain usable.
        if (failure) {
            std::rethrow_exception(failure);
        }
        return "stopped";
    } catch (const nlopt::roundoff_limited &) {
        return "NLopt: limited by round-off";
    } catch (const std::runtime_error &) {
        if (failure) {
            std::rethrow_exception(failure);
        }
        throw;
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    return stop_text(r);
}

} // namespace

// Returns exit_ok when the best evaluation is feasible, exit_failed when none is, and
// exit_signalled plus the signal number after an interruption. Plans that do not fit and folder
// errors leave as exceptions. result may be null and is filled only by a run that gets to its end.
int run_optimize(const sweep_fmu &fmu, const optimize_plan &plan, const optimize_settings &settings,
                 optimize_result *result)
{
    check_optimize_plan(plan);
    const unsigned workers = settings.workers > 0 ? settings.workers : usable_cores();
    candidate_runner runner(fmu.folder(), plan, workers);
    validate_plan(
        plan.cases, [&](const std::string &name) { check_sweep_name(runner.writable(), name, ""); },
        run_metric_names());
    const resolved_problem &problem = runner.problem();
    const std::size_t n_gains = problem.gains.size();
    std::vector<std::string> gain_names;
    std::vector<double> start;
    for (const decision_variable &d : problem.gains) {
        gain_names.push_back(d.name);
        start.push_back(d.start);
    }
    const std::vector<std::string> constraints = constraint_names(plan);

    // The folder.
    const std::string &dir = settings.out_dir;
    std::error_code ec;
    make_folder(dir);
    // One optimization at a time on the folder, from before it reads it.
    folder_lock lock(dir, folder_lock::mode::alone);
    const std::string plan_text = optimize_plan_text(plan);
    // An equal plan text means resuming. A different one is refused here, before prepare_folder
    // touches the folder. A folder without plan.toml goes ahead, and --force skips the comparison.
    if (!settings.force && fs::exists(fs::path(dir) / "plan.toml") &&
        folder_plan(dir) != plan_text) {
        throw plan_error(dir + " holds another optimization (its plan.toml differs from this "
                               "problem); give another --out, or --force to start this one over "
                               "there");
    }
    // (With force, prepare_folder removes the sweep's files; then ours go.)
    prepare_folder(dir, plan_text, settings.force);
    if (settings.force) {
        for (const char *f : own_files) {
            // The error code keeps these calls from throwing; a file that is not there is no error
            // in any case. The validation folders go too, since validate() takes the records it
            // finds there as cases already done.
            fs::remove(fs::path(dir) / f, ec);
        }
        for (const char *f : own_folders) {
            fs::remove_all(fs::path(dir) / f, ec);
        }
    }
    check_inputs(dir, inputs_identity(fmu.folder(), plan.cases));

    evaluation_journal journal(dir + "/journal");
    // A flock lasts until every inherited copy of its descriptor is closed. A child that outlived
    // this process would otherwise keep the folder locked and block the run that resumes it.
    runner.set_child_setup([&journal, &lock] {
        journal.close_in_child();
        lock.close_in_child();
    });
    const std::vector<evaluation> held = journal.held();
    if (!held.empty() && !settings.quiet) {
        std::fprintf(stderr, "ostrel-sim optimize: resuming %s: %zu evaluations journalled\n",
                     dir.c_str(), held.size());
    }
    const bool progress = !settings.quiet && ::isatty(2) != 0;

    std::vector<evaluation> history;
    // The candidate of u (log10 of gain over start, per gain).
    const std::function<std::vector<double>(const std::vector<double> &)> gains_of =
        [&](const std::vector<double> &u) {
            std::vector<double> g(n_gains);
            for (std::size_t i = 0; i < n_gains; ++i) {
                // A step of 0.25 from a start of 2 gives about 3.56, or 3 when that is the upper
                // bound. The clamp also removes rounding that would carry a gain slightly past a
                // bound.
                g[i] = std::clamp(start[i] * std::pow(10.0, u[i]), problem.gains[i].lo,
                                  problem.gains[i].hi);
            }
            return g;
        };
    // The evaluation of gains: from the history when it holds them, else the
    // journal's next line (checked to be these gains), else run and
    // journalled.
    const std::function<evaluation(const std::vector<double> &)> evaluate =
        [&](const std::vector<double> &gains) -> evaluation {
        // Compares the doubles exactly, with no tolerance. A repeated request takes no new index,
        // so the history holds each set of gains once and its numbering stays in step with the
        // journal's.
        for (const evaluation &e : history) {
            if (e.gains == gains) {
                return e;
            }
        }
        const std::size_t index = history.size();
        // With 12 evaluations held, indexes 0 to 11 are answered from the journal and 12 is the
        // first to be run. The number of constraints is checked as well because the constraint
        // callback reads that many values from the evaluation.
        if (index < held.size()) {
            if (held[index].gains != gains ||
                held[index].constraints.size() != constraints.size()) {
                throw plan_error(dir +
                                 "/journal holds other evaluations than this optimization "
                                 "asks for (evaluation " +
                                 std::to_string(index) +
                                 "); give another --out, or --force to start over");
            }
            history.push_back(held[index]);
            return history.back();
        }
        std::vector<case_outcome> cases;
        margin_values margins;
        // Nothing is added for an evaluation that was cut short, so history and journal hold
        // complete ones and the next run repeats this one from its start.
        if (!runner.evaluate(gains, cases, margins)) {
            throw stopped_by_signal{};
        }
        history.push_back(score_candidate(plan, gains, cases, margins, problem.t_end_s));
        // index was taken before the push, so it is the position of the new entry and the number
        // the journal expects next.
        journal.append(index, history.back());
        if (progress) {
            const evaluation &e = history.back();
            // The carriage return rewrites the same terminal line, and the trailing spaces cover
            // the remains of a slightly longer one.
            std::fprintf(stderr, "\revaluation %zu: %s %s, %s, %zu of %zu cases pass   ", index,
                         plan.objective.c_str(), num(e.objective).c_str(),
                         e.feasible() ? "meets every requirement" : "infeasible", e.passed,
                         e.cases);
        }
        return history.back();
    };

    // The search, from tune's gains.
    std::string stop_reason;
    int signalled = 0;
    try {
        stop_reason =
            run_search(problem, plan.max_evaluations, constraints.size(), gains_of, evaluate);
    } catch (const stopped_by_signal &) {
        signalled = stop_signal;
    }
    if (progress) {
        std::fputs("\n", stderr);
    }
    if (signalled != 0) {
        std::fprintf(stderr,
                     "ostrel-sim optimize: interrupted by signal %d after %zu evaluations; run "
                     "the same command again to resume\n",
                     signalled, history.size());
        return exit_signalled + signalled;
    }

    const std::size_t best = best_of(history);
    // These references stay valid because the history does not grow after the search. It has at
    // least one entry here, since run_search returns only after evaluating the start.
    const evaluation &before = history.front();
    const evaluation &after = history[best];

    // Nominal runs and margins of both gain sets.
    const case_outcome nominal_before = runner.nominal(before.gains);
    const case_outcome nominal_after = runner.nominal(after.gains);
    margin_values margins_before = before.margins;
    margin_values margins_after = after.margins;
    bool stopped = false;
    // With margin requirements in the plan, the margins carried by the two evaluations are used as
    // they are. Without them they are measured here, and the second measurement is skipped when
    // the first was stopped.
    if (plan.margins.empty()) {
        margins_before = runner.measure_margins(before.gains, stopped);
        if (!stopped) {
            margins_after = runner.measure_margins(after.gains, stopped);
        }
    }

    // The validation on fresh samples.
    validation v_before, v_after;
    const bool validated = !plan.cases.random.empty();
    try {
        // Thrown inside the try so that a stop while measuring margins ends in the same handler as
        // one during the validation.
        if (stopped) {
            throw stopped_by_signal{};
        }
        if (validated) {
            // Both sets of gains get the same seed and number of samples, so their pass counts can
            // be compared. The order matters on an interruption: tune's folder is completed before
            // the best's is begun.
            v_before = validate(runner, dir + "/validate-tune",
                                validation_plan(plan, gain_names, before.gains), before.gains,
                                settings.plots);
            v_after = validate(runner, dir + "/validate-best",
                               validation_plan(plan, gain_names, after.gains), after.gains,
                               settings.plots);
        }
    } catch (const stopped_by_signal &) {
        const int sig = stop_signal;
        std::fprintf(stderr,
                     "ostrel-sim optimize: interrupted by signal %d during the validation; run "
                     "the same command again to finish it\n",
                     sig);
        return exit_signalled + sig;
    }

    // The outputs.
    write_file_atomically(dir, "history.csv", history_csv(gain_names, constraints, history));
    const std::string best_text = gains_text(gain_names, after.gains);
    write_file_atomically(dir, "best.txt", best_text);

    summary_inputs in{plan,
                      problem,
                      constraints,
                      history,
                      best,
                      stop_reason,
                      nominal_before,
                      nominal_after,
                      margins_before,
                      margins_after,
                      validated ? &v_before : nullptr,
                      validated ? &v_after : nullptr};
    // The gains text closes the summary, and this same string goes to summary.txt, the report
    // page, the terminal and the result.
    std::string s = summary_of(in) + "\n" + best_text;
    write_file_atomically(dir, "summary.txt", s);

    if (settings.plots) {
        // A plot that could not be made gives a message on stderr and does not fail the run.
        for (const std::string &why : make_optimize_plots(dir, plan, constraints, history, best,
                                                          validated ? &v_before.records : nullptr,
                                                          validated ? &v_after.records : nullptr)) {
            std::fprintf(stderr, "ostrel-sim optimize: %s\n", why.c_str());
        }
    }
    write_file_atomically(dir, "report.html",
                          optimize_report_page(dir, plan, gain_names, constraints, history, best, s,
                                               validated ? &v_before.records : nullptr,
                                               validated ? &v_after.records : nullptr));
    if (settings.print) {
        std::fputs(s.c_str(), stdout);
        std::printf("output         %s/: best.txt, history.csv, summary.txt%s%s, report.html\n",
                    dir.c_str(), validated ? ", validate-tune/, validate-best/" : "",
                    settings.plots ? ", plots/" : "");
        std::fflush(stdout);
    }

    if (result != nullptr) {
        result->gain_names = gain_names;
        result->start = start;
        result->best = after.gains;
        result->best_evaluation = best;
        result->feasible = after.feasible();
        result->history = history;
        result->constraints = constraints;
        result->stop_reason = stop_reason;
        // The number of validation cases, which grows with the grid, and not
        // plan.validate_samples, which is per grid point. Without a validation this and the two
        // pass counts are 0.
        result->validate_samples = validated ? v_after.cases : 0;
        result->validate_pass_tune = v_before.passed;
        result->validate_pass_best = v_after.passed;
        result->summary = s;
        result->gains_text = best_text;
    }
    // Depends on the optimization's own cases alone; the pass rate of the validation is reported
    // but does not change the exit code.
    return after.feasible() ? exit_ok : exit_failed;
}

} // namespace ostrel_sim
