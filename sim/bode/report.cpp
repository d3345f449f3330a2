#include "bode/report.h"

#include <cmath>

#include "base/number_text.h"
#include "bode/bode_output.h"
#include "bode/figures.h"
#include "report/json.h"
#include "report/page.h"

namespace ostrel_sim {

namespace {

// Whether the loop's feedback is unity, so that T / (1 - T) is the loop at
// its error: everywhere but the speed loop with the observer on, whose
// feedback is the observer's estimate.
bool unity_feedback(const bode_plan &plan)
{
    if (plan.loop != bode_loop::speed) {
        return true;
    }
    bool observer = false;
    for (const auto &[name, value] : plan.controller) {
        if (name == "use_observer") {
            observer = value > 0.5;
        }
    }
    return !observer;
}

const char *status_name(bode_status s)
{
    switch (s) {
    case bode_status::complete:
        return "complete";
    case bode_status::incomplete:
        return "incomplete";
    case bode_status::unstable:
        break;
    }
    return "unstable";
}

// A frequency as the summary prints its figure: to 0.1 % when refined.
std::string figure_hz(const crossing_figure &f)
{
    return f.refined ? hz_fine(f.f_hz) : hz(f.f_hz);
}

// A crossing found, as {f_hz, hz, value, text}: the frequency and the
// margin there, each also as the summary writes it; null when the summary
// gives none (not found in the valid range, or an unstable drive).
void crossing_mark(json_writer &j, const char *name, bool stable, const crossing_figure &f,
                   const char *unit)
{
    j.key(name);
    if (!stable || f.state != figure_state::found) {
        j.null();
        return;
    }
    j.begin_object()
        .member("f_hz", f.f_hz)
        .member("hz", figure_hz(f))
        .member("value", f.value)
        .member("text", fixed(1, f.value) + " " + unit)
        .end_object();
}

void reading_marks(json_writer &j, const char *name, bool stable, const reading_figures &r)
{
    j.key(name).begin_object();
    crossing_mark(j, "gain_crossover", stable, r.gain_crossover, "deg");
    crossing_mark(j, "phase_crossover", stable, r.phase_crossover, "dB");
    j.key("sensitivity");
    if (stable && r.sensitivity.found) {
        j.begin_object()
            .member("f_hz", r.sensitivity.f_hz)
            .member("value", r.sensitivity.value)
            .member("text", fixed(3, r.sensitivity.value) + " (" +
                                fixed(2, 20.0 * std::log10(r.sensitivity.value), true) +
                                " dB) at " + hz(r.sensitivity.f_hz))
            .end_object();
    } else {
        j.null();
    }
    j.end_object();
}

} // namespace

std::string bode_report_page(const bode_plan &plan, const bode_measurement &m,
                             const std::string &summary)
{
    const std::vector<bode_point> &points = m.points;
    const std::vector<bode_row> rows = bode_rows(points);
    const std::string title = "ostrel-sim bode: " + std::string(loop_name(plan.loop)) + " loop";
    const bode_analysis &a = m.analysis;
    const bool stable = a.status != bode_status::unstable;
    json_writer j;
    j.begin_object();
    j.member("format", "ostrel-sim report").member("version", 1).member("kind", "bode");
    j.member("title", title)
        .member("loop", loop_name(plan.loop))
        .member("unit", loop_unit(plan.loop));
    j.key("files").begin_array();
    for (const char *f : {"bode.csv", "crossings.csv", "summary.txt", "bode.png"}) {
        j.begin_object().member("name", f).end_object();
    }
    j.end_array();
    j.key("facts");
    summary_facts(j, summary);
    // What the measurement is worth, and where the second reading breaks
    // the loop ("at the bridge", "at the shaft").
    j.member("status", status_name(a.status)).member("why", a.why);
    j.member("plant_reading", plant_input_name(plan.loop));
    j.member("unity_feedback", unity_feedback(plan));

    j.key("points").begin_object();
    const auto column = [&](const char *name, auto value) {
        j.key(name).begin_array();
        for (std::size_t i = 0; i < points.size(); ++i) {
            value(i);
        }
        j.end_array();
    };
    column("f_hz", [&](std::size_t i) { j.value(points[i].f_hz); });
    column("f_asked_hz", [&](std::size_t i) { j.value(points[i].f_asked_hz); });
    column("magnitude_db", [&](std::size_t i) { j.value(rows[i].t_db); });
    column("phase_deg", [&](std::size_t i) { j.value(rows[i].t_deg); });
    column("open_loop_magnitude_db", [&](std::size_t i) { j.value(rows[i].l_db); });
    column("open_loop_phase_deg", [&](std::size_t i) { j.value(rows[i].l_deg); });
    column("coherence", [&](std::size_t i) { j.value(points[i].coherence); });
    column("valid", [&](std::size_t i) { j.value(points[i].valid()); });
    column("limits", [&](std::size_t i) { j.value(limits_text(points[i].limits)); });
    column("error_loop_magnitude_db", [&](std::size_t i) { j.value(rows[i].error_db); });
    column("error_loop_phase_deg", [&](std::size_t i) { j.value(rows[i].error_deg); });
    column("plant_loop_magnitude_db", [&](std::size_t i) { j.value(rows[i].plant_db); });
    column("plant_loop_phase_deg", [&](std::size_t i) { j.value(rows[i].plant_deg); });
    column("plant_coherence", [&](std::size_t i) { j.value(points[i].plant_coherence); });
    column("plant_valid", [&](std::size_t i) { j.value(points[i].plant_valid()); });
    column("plant_limits", [&](std::size_t i) { j.value(limits_text(points[i].plant_limits)); });
    j.end_object();

    // The figures as the summary gives them, each where it was found: the
    // bandwidth of T, the crossovers and margins of each reading; none of
    // an unstable drive.
    j.key("marks").begin_object();
    j.key("bandwidth");
    if (stable && a.bandwidth.state == figure_state::found) {
        j.begin_object()
            .member("f_hz", a.bandwidth.f_hz)
            .member("hz", figure_hz(a.bandwidth))
            .end_object();
    } else {
        j.null();
    }
    reading_marks(j, "at_error", stable, a.at_error);
    reading_marks(j, "at_plant", stable, a.at_plant);
    j.end_object();
    j.end_object();
    return report_page(title, j.text());
}

} // namespace ostrel_sim
