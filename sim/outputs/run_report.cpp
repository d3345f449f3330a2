#include "outputs/run_report.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "base/number_text.h"
#include "core/metrics.h"
#include "fmi_host/fmu_error.h"
#include "outputs/plant_columns.h"
#include "report/json.h"
#include "report/page.h"

namespace ostrel_sim {

namespace {

struct series_def {
    series_def(std::string c, std::string l, bool d = false, int a = 0)
        : column(std::move(c)), label(std::move(l)), dashed(d), axis(a)
    {
    }
    std::string column;
    std::string label;
    bool dashed;
    int axis; // 0 left, 1 right
};

struct panel_def {
    panel_def(std::string i, std::string t, std::vector<std::string> u, std::vector<series_def> s,
              std::string r = {}, bool st = false)
        : id(std::move(i)), title(std::move(t)), units(std::move(u)), series(std::move(s)),
          role(std::move(r)), step(st)
    {
    }
    std::string id;
    std::string title;
    std::vector<std::string> units; // of the left axis, then the right one
    std::vector<series_def> series;
    std::string role; // "response", "fault" or empty
    bool step;        // drawn as steps
};

// The panels of a run's page, top to bottom, on one time axis.
std::vector<panel_def> panels_of(const sim_case &c)
{
    std::vector<panel_def> p;
    panel_def response{"response", "Response", {measured_unit(c.response)}, {}, "response"};
    if (!c.response_ref.empty()) {
        response.series.push_back({c.response_ref, c.response_ref, true});
        response.title +=
            ": " + std::string(measured_column(c.response)) + " against " + c.response_ref;
    }
    response.series.push_back({measured_column(c.response), measured_column(c.response)});
    p.push_back(response);
    p.push_back({"currents",
                 "Currents",
                 {"A"},
                 {{"i_q_ref", "i_q_ref", true},
                  {"plant_i_d_a", "i_d (plant)"},
                  {"plant_i_q_a", "i_q (plant)"},
                  {"plant_i_a_a", "i_a (plant)"},
                  {"plant_i_b_a", "i_b (plant)"},
                  {"plant_i_c_a", "i_c (plant)"}}});
    p.push_back(
        {"voltages", "Voltage commands", {"V"}, {{"v_d_cmd", "v_d_cmd"}, {"v_q_cmd", "v_q_cmd"}}});
    p.push_back({"duties",
                 "Duties",
                 {"duty"},
                 {{"duty_a", "duty_a"}, {"duty_b", "duty_b"}, {"duty_c", "duty_c"}}});
    p.push_back({"speed",
                 "Speed",
                 {"rad/s"},
                 {{"vel_ref", "vel_ref", true}, {"plant_omega_m_rad_s", "omega_m (plant)"}}});
    p.push_back({"position",
                 "Position",
                 {"rad"},
                 {{"pos_ref", "pos_ref", true}, {"plant_theta_m_rad", "theta_m (plant)"}}});
    p.push_back({"torque",
                 "Torque",
                 {"N.m"},
                 {{"plant_tau_e_nm", "tau_e (plant)"}, {"plant_tau_load_nm", "load"}}});
    p.push_back({"dc-link",
                 "DC link",
                 {"V", "A"},
                 {{"plant_v_source_v", "source", true},
                  {"plant_v_dc_v", "v_dc (plant)"},
                  {"plant_i_dc_a", "i_dc (plant, right)", false, 1}}});
    p.push_back({"energy",
                 "Energy accounts",
                 {"J"},
                 {{"plant_e_dc_j", "drawn from the DC link"},
                  {"plant_e_copper_j", "copper"},
                  {"plant_e_friction_j", "friction"},
                  {"plant_e_load_j", "load"},
                  {"plant_e_magnetic_j", "magnetic"},
                  {"plant_e_kinetic_j", "kinetic"}}});
    p.push_back({"fault", "Fault", {"code"}, {{"fault", "fault"}}, "fault", true});
    return p;
}

const plant_column *plant_column_named(const std::string &name)
{
    for (std::size_t i = 0; i < plant_column_count; ++i) {
        if (name == plant_columns[i].name) {
            return &plant_columns[i];
        }
    }
    return nullptr;
}

std::string fact(const std::string &text, const std::string &label)
{
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos) {
            nl = text.size();
        }
        if (nl - at > 15 && text.compare(at, label.size(), label) == 0 &&
            text.find_first_not_of(' ', at + label.size()) >= at + 15) {
            const std::size_t from = text.find_first_not_of(' ', at + 15);
            return from < nl ? text.substr(from, nl - from) : std::string();
        }
        at = nl + 1;
    }
    return {};
}

} // namespace

run_trace::run_trace(std::size_t max_points) : max_points_(max_points < 4 ? 4 : max_points)
{
}

void run_trace::start(const sim_case &c, controller_io &io)
{
    names_.assign(1, "t_s");
    sources_.assign(1, source{false, 0});
    refs_.clear();
    for (const panel_def &panel : panels_of(c)) {
        for (const series_def &s : panel.series) {
            bool have = false;
            for (const std::string &n : names_) {
                have = have || n == s.column;
            }
            if (have) {
                continue;
            }
            if (const plant_column *pc = plant_column_named(s.column)) {
                names_.push_back(s.column);
                sources_.push_back({true, static_cast<std::size_t>(pc - plant_columns)});
                continue;
            }
            try {
                refs_.push_back(io.reference(s.column));
            } catch (const fmu_error &) {
                continue; // an FMU without that variable: its series is left out
            }
            names_.push_back(s.column);
            sources_.push_back({false, refs_.size() - 1});
        }
    }
    controller_values_.assign(refs_.size(), 0.0);
    row_.assign(names_.size(), 0.0);

    const long long rows = period_count(c) + 1;
    const long long half = static_cast<long long>(max_points_ / 2);
    std::size_t capacity;
    if (rows <= static_cast<long long>(max_points_)) {
        bucket_ = 1;
        capacity = static_cast<std::size_t>(rows);
    } else {
        bucket_ = (rows + half - 1) / half;
        capacity = static_cast<std::size_t>(2 * ((rows + bucket_ - 1) / bucket_));
    }
    data_.assign(names_.size(), std::vector<double>(capacity, 0.0));
    lo_.assign(names_.size(), 0.0);
    hi_.assign(names_.size(), 0.0);
    lo_first_.assign(names_.size(), 1);
    seen_ = 0;
    points_ = 0;
    in_bucket_ = 0;
    last_k_ = period_count(c);
}

void run_trace::keep(std::size_t at, const double *row)
{
    if (at >= data_[0].size()) {
        return;
    }
    for (std::size_t i = 0; i < data_.size(); ++i) {
        data_[i][at] = row[i];
    }
}

void run_trace::after_step(const period_sample &p, controller_io &io)
{
    if (!refs_.empty()) {
        io.get(refs_.data(), refs_.size(), controller_values_.data());
    }
    const plant_view view{p.x, p.s, p.u};
    row_[0] = p.t_s;
    for (std::size_t i = 1; i < row_.size(); ++i) {
        const source &s = sources_[i];
        row_[i] = s.plant ? plant_columns[s.index].value(view) : controller_values_[s.index];
    }
    ++seen_;
    if (bucket_ == 1) {
        keep(points_++, row_.data());
        return;
    }
    if (in_bucket_ == 0) {
        lo_ = row_;
        hi_ = row_;
        lo_first_.assign(row_.size(), 1);
    } else {
        for (std::size_t i = 0; i < row_.size(); ++i) {
            if (row_[i] < lo_[i]) {
                lo_[i] = row_[i];
                lo_first_[i] = 0;
            } else if (row_[i] > hi_[i]) {
                hi_[i] = row_[i];
                lo_first_[i] = 1;
            }
        }
    }
    ++in_bucket_;
    if (in_bucket_ == bucket_ || p.k == last_k_) {
        close_bucket();
    }
}

void run_trace::finish(const run_result &)
{
    if (in_bucket_ > 0) {
        close_bucket(); // a run that ended early
    }
}

void run_trace::close_bucket()
{
    // The bucket's extremes in the order they came: the first at its first
    // time, the other at its last (the time column's smallest and largest).
    for (std::size_t i = 0; i < row_.size(); ++i) {
        const bool lo_first = lo_first_[i] != 0;
        row_[i] = lo_first ? lo_[i] : hi_[i];
        hi_[i] = lo_first ? hi_[i] : lo_[i];
    }
    keep(points_++, row_.data());
    keep(points_++, hi_.data());
    in_bucket_ = 0;
}

namespace {

void report_files(json_writer &j, const std::vector<report_link> &files)
{
    j.key("files").begin_array();
    for (const report_link &f : files) {
        j.begin_object().member("name", f.href);
        if (!f.label.empty()) {
            j.member("label", f.label);
        }
        j.end_object();
    }
    j.end_array();
}

void report_fault(json_writer &j, const run_result &r, const std::string &summary, double dt)
{
    j.key("fault").begin_object();
    if (r.k_fault >= 0) {
        j.member("code", r.fault_value).member("t_s", static_cast<double>(r.k_fault) * dt);
        j.member("text", fact(summary, "fault"));
    } else {
        j.member("code", 0);
    }
    j.end_object();
}

// The step response's marks (rise, overshoot, settling) in the run's seconds,
// or null where the run judged no step.
void report_response(json_writer &j, const sim_case &c, const step_metrics &m)
{
    const double dt = c.dt_s;
    const auto at = [dt](long long k) { return static_cast<double>(k) * dt; };
    j.key("response");
    if (!m.judged) {
        j.null();
        return;
    }
    const step_response &s = m.r;
    j.begin_object();
    j.member("setpoint", c.response_ref).member("measured", measured_column(c.response));
    j.member("unit", measured_unit(c.response));
    j.member("t_step_s", at(m.k_step)).member("t_window_end_s", at(m.k_end));
    j.member("from", m.y_start).member("to", m.target).member("band", settling_band);
    j.key("rise");
    if (s.rises && s.reached_90) {
        j.begin_object()
            .member("t10_s", at(m.k_step + static_cast<long long>(s.k_10)))
            .member("t90_s", at(m.k_step + static_cast<long long>(s.k_90)))
            .member("time_s", s.rise_time_s)
            .end_object();
    } else {
        j.null();
    }
    j.key("overshoot");
    if (s.rises && s.overshoot_pct > 0.0) {
        j.begin_object()
            .member("t_s", at(m.k_step + static_cast<long long>(s.k_peak)))
            .member("value", m.target + s.overshoot_pct / 100.0 * (m.target - m.y_start))
            .member("pct", s.overshoot_pct)
            .end_object();
    } else {
        j.null();
    }
    j.key("settling");
    if (s.rises && s.settled) {
        j.begin_object().member("t_s", at(m.k_step) + s.settling_time_s).end_object();
    } else {
        j.null();
    }
    j.end_object();
}

void report_trace(json_writer &j, const run_trace &trace)
{
    const std::vector<std::string> &names = trace.names();
    j.key("trace").begin_object();
    j.member("points", trace.points()).member("periods", trace.periods());
    j.member("bucket", trace.bucket()).member("decimated", trace.bucket() > 1);
    j.member("time", "t_s");
    j.key("columns").begin_object();
    for (std::size_t i = 0; i < names.size(); ++i) {
        j.key(names[i]).doubles(trace.column(i), trace.points());
    }
    j.end_object().end_object();
}

// The scenario's panels, each with the series whose column the trace kept.
void report_panels(json_writer &j, const sim_case &c, const std::vector<std::string> &names)
{
    j.key("panels").begin_array();
    for (const panel_def &p : panels_of(c)) {
        j.begin_object();
        j.member("id", p.id).member("title", p.title);
        if (!p.role.empty()) {
            j.member("role", p.role);
        }
        if (p.step) {
            j.member("step", true);
        }
        j.key("units").begin_array();
        for (const std::string &u : p.units) {
            j.value(u);
        }
        j.end_array();
        j.key("series").begin_array();
        for (const series_def &s : p.series) {
            bool kept = false;
            for (const std::string &n : names) {
                kept = kept || n == s.column;
            }
            if (!kept) {
                continue;
            }
            j.begin_object().member("column", s.column).member("label", s.label);
            if (s.dashed) {
                j.member("dashed", true);
            }
            if (s.axis != 0) {
                j.member("axis", s.axis);
            }
            j.end_object();
        }
        j.end_array();
        j.end_object();
    }
    j.end_array();
}

} // namespace

std::string run_report_page(const sim_case &c, const run_result &r, const std::string &summary,
                            const run_trace &trace, const std::vector<report_link> &files)
{
    json_writer j;
    j.begin_object();
    j.member("format", "ostrel-sim report").member("version", 1).member("kind", "run");
    j.member("title", "ostrel-sim " + c.name).member("subtitle", c.title);
    report_files(j, files);
    j.key("facts");
    summary_facts(j, summary);
    report_fault(j, r, summary, c.dt_s);
    report_response(j, c, r.response);
    report_trace(j, trace);
    report_panels(j, c, trace.names());
    j.end_object();
    return report_page("ostrel-sim " + c.name + ": " + c.title, j.text());
}

} // namespace ostrel_sim
