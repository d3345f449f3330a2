// ostrel-sim optimize: gains that meet the requirements over a sweep's
// cases (optimize/optimize.h). This file reads the command line into the
// problem and the settings.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/output_file.h"
#include "cli/case_words.h"
#include "cli/command.h"
#include "core/metrics.h"
#include "optimize/optimize.h"
#include "sweep/store.h"

namespace ostrel_sim {

namespace {

// The optimizer's own options, as given; the shared ones are in
// shared_options. Each is parsed by the parser of its kind (base/usage.h)
// once the command line is parsed; the *_given options say which appeared.
struct optimize_options {
    std::vector<std::string> vary;
    std::vector<std::string> random;
    std::string samples;
    std::string seed;
    std::vector<std::string> require;
    std::vector<std::string> gains;
    std::string objective = "settling_time_s";
    std::string robust = "worst";
    std::string max_evals;
    std::string margin_points;
    std::string validate_samples;
    std::string validate_seed;
    bool force = false;
    bool quiet = false;
    bool no_plots = false;
    CLI::Option *samples_given = nullptr;
    CLI::Option *seed_given = nullptr;
    CLI::Option *max_evals_given = nullptr;
    CLI::Option *margin_points_given = nullptr;
    CLI::Option *validate_samples_given = nullptr;
    CLI::Option *validate_seed_given = nullptr;
};

optimize_plan plan_of(const optimize_options &o, const shared_options &sh)
{
    optimize_plan p;
    sweep_plan &c = p.cases;
    if (sh.has(opt_scenario)) {
        c.scenario = sh.scenario;
    }
    if (sh.has(opt_scenario_file)) {
        c.scenario_file = std::filesystem::absolute(sh.scenario_file).lexically_normal().string();
    }
    c.dt_s = sh.dt_s();
    c.t_end_s = sh.t_end_s();
    c.sets = sh.sets;
    c.signals = sh.signals;
    read_case_words(o, c);
    for (const std::string &r : o.require) {
        add_requirement(p, r);
    }
    for (const std::string &g : o.gains) {
        p.gains.push_back(parse_gain(g));
    }
    p.objective = o.objective;
    p.robust = parse_robust(o.robust);
    if (given(o.max_evals_given)) {
        p.max_evaluations = static_cast<std::size_t>(
            parse_whole(o.max_evals, "--max-evals", 1, max_optimize_evaluations));
    }
    if (given(o.margin_points_given)) {
        p.margin_points = static_cast<std::size_t>(
            parse_whole(o.margin_points, "--margin-points", min_margin_points, max_margin_points));
    }
    if (given(o.validate_samples_given)) {
        p.validate_samples = static_cast<std::size_t>(parse_whole(
            o.validate_samples, "--validate-samples", min_validate_samples, max_plan_samples));
    }
    if (given(o.validate_seed_given)) {
        p.validate_seed = parse_whole(o.validate_seed, "--validate-seed", 0, max_plan_seed);
    }
    return p;
}

int optimize(const optimize_options &o, const shared_options &sh)
{
    optimize_settings s;
    s.out_dir = sh.out_dir("ostrel-sim-out/optimize");
    if (sh.has(opt_workers)) {
        s.workers = sh.worker_count();
    }
    s.force = o.force;
    s.quiet = o.quiet;
    s.plots = !o.no_plots;
    const optimize_plan plan = plan_of(o, sh);
    const std::string fmu_path =
        std::filesystem::absolute(sh.fmu_path()).lexically_normal().string();
    const sweep_fmu fmu(fmu_path);
    return run_optimize(fmu, plan, s);
}

std::string help_footer()
{
    // The metrics, in lines of at most 80 characters.
    std::string metrics = "          ";
    std::size_t used = metrics.size();
    const auto &all = run_metrics();
    for (std::size_t i = 0; i < all.size(); ++i) {
        const std::string word = std::string(all[i].name) + (i + 1 < all.size() ? "," : ";");
        if (used + 1 + word.size() > 80) {
            metrics += "\n          ";
            used = 10;
        } else if (i > 0) {
            metrics += " ";
            ++used;
        }
        metrics += word;
        used += word.size();
    }
    return "The cases every candidate runs, in the sweep's words: --vary (corners), --random\n"
           "with --samples and --seed, over the base run (--scenario, --set, ...).\n"
           "--require METRIC<=VALUE or METRIC>=VALUE: a metric of the run,\n" +
           metrics +
           "\n"
           "          or a margin of the nominal loop measured by bode: phase_margin_deg,\n"
           "          gain_margin_db, bandwidth_hz.\n"
           "--objective METRIC: a metric of the run but fault, or itae, the integral of\n"
           "          the absolute error weighted by time from the judged step (the judged\n"
           "          quantity's unit times s^2).\n"
           "--gain NAME or NAME=LO:HI: by default the gains the scenario's mode uses, each\n"
           "          from a tenth to ten times tune's value, which is the start.\n"
           "--robust worst|pNN|mean: the objective and each requirement over the cases.\n"
           "The best gains go to best.txt (--set lines and a [controller] table); the\n"
           "journal resumes an interrupted optimization when the same command runs again.\n"
           "\n"
           "Exit status: 0 the best gains meet every requirement, 8 no candidate did (the\n"
           "least infeasible is written), 2 usage or plan error, 3 FMU error, 4 output\n"
           "error, 128+N ended by signal N (run the command again to resume).";
}

} // namespace

command optimize_command()
{
    return {"optimize",
            "gains that meet the requirements over the motor's tolerances (NLopt COBYLA)",
            false,
            all_shared_options,
            "ostrel-sim-out/optimize",
            [](CLI::App &app, shared_options &shared) {
                auto o = std::make_shared<optimize_options>();
                declare_case_words(app, *o, "a parameter of the cases' grid; repeatable");
                add_repeatable(app, "--require", o->require, "METRIC<=VALUE",
                               "a requirement; repeatable");
                add_repeatable(app, "--gain", o->gains, "NAME[=LO:HI]",
                               "a gain to optimize; repeatable");
                app.add_option("--objective", o->objective,
                               "the metric to minimise, or itae (settling_time_s)")
                    ->type_name("METRIC");
                app.add_option("--robust", o->robust, "worst, pNN or mean over the cases (worst)")
                    ->type_name("MEASURE");
                o->max_evals_given =
                    app.add_option("--max-evals", o->max_evals, "evaluations at most (60)")
                        ->type_name("N");
                o->margin_points_given =
                    app.add_option("--margin-points", o->margin_points,
                                   "frequencies of the margin measurement (20)")
                        ->type_name("N");
                o->validate_samples_given =
                    app.add_option("--validate-samples", o->validate_samples,
                                   "fresh samples of the validation, at least 500 (500)")
                        ->type_name("N");
                o->validate_seed_given = app.add_option("--validate-seed", o->validate_seed,
                                                        "seed of the validation (the seed + 1)")
                                             ->type_name("S");
                app.add_flag("--force", o->force, "start over, removing the folder's optimization");
                app.add_flag("--quiet", o->quiet, "no progress on stderr");
                app.add_flag("--no-plots", o->no_plots, "draw no plots");
                app.footer(help_footer);
                return [o, &shared] {
                    try {
                        return optimize(*o, shared);
                    } catch (const plan_error &e) {
                        throw usage_error(e.what());
                    } catch (const store_error &e) {
                        throw output_error(e.what());
                    }
                };
            }};
}

} // namespace ostrel_sim
