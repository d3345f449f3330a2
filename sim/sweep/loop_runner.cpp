#include "sweep/loop_runner.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "base/number_text.h"
#include "base/output_file.h"
#include "base/usage.h"
#include "core/case_options.h"
#include "core/metrics.h"
#include "core/signal_check.h"
#include "fmi_host/fmu_error.h"
#include "outputs/summary.h"
#include "sweep/stop.h"

namespace ostrel_sim {

void check_sweep_name(const signal_check &writable, const std::string &name,
                      const std::string &where)
{
    if (const std::string why = writable.setting_refusal(name); !why.empty()) {
        throw plan_error(where + why);
    }
}

namespace {

void check_given_value(double value, const std::string &name, const std::string &where)
{
    if (!std::isfinite(value)) {
        throw usage_error(where + name + " = " + num(value) +
                          ": not a finite number; a sweep writes finite values only");
    }
}

} // namespace

sim_case sweep_base_case(const sweep_plan &p, const signal_check &writable)
{
    const scenario scn = load_scenario(p.scenario, p.scenario_file);
    check_scenario_signals(writable, scn);
    const double dt = p.dt_s.value_or(default_dt_s);
    sim_case c;
    try {
        c = case_of(scn, dt);
    } catch (const scenario_error &e) {
        throw usage_error(e.what());
    }
    c.t_end_s = p.t_end_s.value_or(scn.t_end_s);
    check_run_length(c.t_end_s, dt);
    // What the scenario writes is finite: a sweep has no --allow-nonfinite.
    const std::string source = (p.scenario_file.empty() ? scn.name : p.scenario_file) + ": ";
    for (const setting &s : c.controller) {
        check_given_value(s.value, s.name, source);
    }
    for (const step &s : c.steps) {
        if (s.target == step_target::signal) {
            check_given_value(s.value, s.signal, source + "step of ");
        }
    }
    for (const std::string &text : p.sets) {
        const set_word s = parse_set(text);
        require_finite(s);
        writable.check_setting(s.name, "--set");
        override_named(c, s.name, s.value);
    }
    // Profiles replace the scenario's steps and the --set values of their
    // signals, as in a plain run.
    for (const std::string &text : p.signals) {
        writable.check_signal(signal_name(text), "--signal");
        apply_signal(c, text);
    }
    try {
        const plant probe(c.plant);
    } catch (const std::invalid_argument &e) {
        throw usage_error(std::string("plant: ") + e.what());
    }
    c.record = true;
    return c;
}

void check_grid_values(const sweep_plan &plan, const sim_case &base)
{
    for (const sweep_axis &a : plan.grid) {
        if (!is_plant_name(a.name)) {
            continue; // a controller value: finite, as the plan checks
        }
        sim_case c = base;
        for (std::size_t k = 0; k < a.values.size(); ++k) {
            if (k % 4096 == 4095) {
                stop_point();
            }
            if (k > 0 && a.values[k] == a.values[k - 1]) {
                continue;
            }
            override_named(c, a.name, a.values[k]);
            try {
                const plant probe(c.plant);
            } catch (const std::invalid_argument &e) {
                throw plan_error("--vary " + a.name + ": the value " + num(a.values[k]) +
                                 " is out of the plant's range (plant: " + e.what() +
                                 "); every case with it would be an error");
            }
        }
    }
}

std::string sweep_base_lines(const sweep_plan &p)
{
    std::string s;
    try {
        const scenario scn = load_scenario(p.scenario, p.scenario_file);
        s += "scenario       " + scn.name + ": " + scn.title + "\n";
        const double t_end = p.t_end_s.value_or(scn.t_end_s);
        const double dt = p.dt_s.value_or(default_dt_s);
        s += "run            " + num(t_end) + " s in control periods of " + num(dt) + " s\n";
        // The steps no case reaches: --set, --signal and the varied names
        // replace the steps of their signals.
        std::vector<std::string> replaced = varied_names(p);
        for (const std::string &text : p.sets) {
            replaced.push_back(text.substr(0, text.find('=')));
        }
        for (const std::string &text : p.signals) {
            replaced.push_back(text.substr(0, text.find('=')));
        }
        for (const std::string &late : late_steps(scn, t_end, dt, replaced)) {
            s += "warning        " + late + "\n";
        }
    } catch (const usage_error &) {
        s += "scenario       " + (p.scenario_file.empty() ? p.scenario : p.scenario_file) + "\n";
    }
    for (const std::string &set : p.sets) {
        s += "set            " + set + "\n";
    }
    for (const std::string &signal : p.signals) {
        s += "signal         " + signal + "\n";
    }
    return s;
}

// report.html beside a kept run.csv: the case's summary, as a plain run's,
// under a line naming the case and its varied values.
void loop_runner::write_trace_report(const std::string &trace_dir, const sim_case &c,
                                     const run_result &r, const std::vector<std::string> &names,
                                     const std::vector<double> &values, const run_trace &trace)
{
    summary_context ctx;
    ctx.md = &loop_.description();
    std::string varied;
    for (std::size_t i = 0; i < names.size(); ++i) {
        ctx.sets.push_back({names[i], values[i]});
        varied += (i > 0 ? ", " : "") + names[i] + "=" + num(values[i]);
    }
    const std::string folder = std::filesystem::path(trace_dir).filename().string();
    std::string head = "case           " + folder.substr(folder.find('-') + 1) + " of the sweep";
    if (!varied.empty()) {
        head += ": " + varied;
    }
    const std::string text = head + "\n" + summary_text(c, r, ctx);
    write_output(trace_dir, "report.html",
                 run_report_page(
                     c, r, text, trace,
                     {{trace_file_name(trace_), ""}, {"../../report.html", "the sweep's report"}}));
}

loop_runner::loop_runner(const std::string &fmu_folder, const sweep_plan &plan, long long csv_every,
                         bool report, trace_format trace)
    : loop_(fmu_folder), csv_every_(csv_every), report_(report), trace_(trace)
{
    base_ = sweep_base_case(plan, signal_check(loop_.description()));
}

case_outcome loop_runner::run(const std::vector<std::string> &names,
                              const std::vector<double> &values, const std::string &trace_dir)
{
    case_outcome o;
    run_into(names, values, trace_dir, o);
    return o;
}

void loop_runner::run_into(const std::vector<std::string> &names, const std::vector<double> &values,
                           const std::string &trace_dir, case_outcome &o)
{
    o.status = case_status::error;
    o.reason.clear();
    o.loop_s = 0.0;
    o.metrics.assign(run_metrics().size(), std::nan(""));
    o.extra.assign(extra_metrics().size(), std::nan(""));
    sim_case &c = case_;
    c = base_; // into the room of the case before
    for (std::size_t i = 0; i < names.size(); ++i) {
        override_named(c, names[i], values[i]);
    }
    try {
        const plant probe(c.plant);
    } catch (const std::invalid_argument &e) {
        o.reason = e.what();
        return;
    }
    std::optional<trace_file> kept;
    std::optional<run_trace> trace;
    std::vector<period_hook *> hooks;
    if (!trace_dir.empty()) {
        kept.emplace(trace_dir, loop_, trace_options{trace_, csv_every_ > 0 ? csv_every_ : 1, 1});
        hooks.push_back(&*kept);
        if (report_) {
            trace.emplace();
            hooks.push_back(&*trace);
        }
    }
    run_result r;
    try {
        r = loop_.run(c, hooks);
    } catch (const std::invalid_argument &e) {
        o.reason = e.what();
        return;
    } catch (const fmu_error &e) {
        o.reason = e.what();
        return;
    }
    if (kept) {
        kept->commit();
    }
    if (trace) {
        write_trace_report(trace_dir, c, r, names, values, *trace);
    }
    o.loop_s = r.wall_s;
    const std::array<double, metric_count> metrics = metric_values(r);
    o.metrics.assign(metrics.begin(), metrics.end());
    const std::array<double, extra_metric_count> extra = extra_metric_values(r);
    o.extra.assign(extra.begin(), extra.end());
    if (r.status == run_status::diverged) {
        o.status = case_status::diverged;
        o.reason = "at t = " + num(static_cast<double>(r.k_diverged) * c.dt_s) +
                   " s: " + r.diverged_quantity + " went non-finite";
    } else if (r.k_fault >= 0) {
        o.status = case_status::tripped;
        o.reason = "fault " + num(r.fault_value) +
                   " at t = " + num(static_cast<double>(r.k_fault) * c.dt_s) + " s";
    } else {
        o.status = case_status::ok;
    }
}

} // namespace ostrel_sim
