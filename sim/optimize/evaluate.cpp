#include "optimize/evaluate.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "analysis/freq_response.h"
#include "base/usage.h"
#include "bode/bode_output.h"
#include "bode/measure.h"
#include "bode/verify.h"
#include "core/metrics.h"
#include "core/stop_signal.h"
#include "workers/workers.h"

namespace ostrel_sim {

namespace {

// A point as a worker's payload: its numbers as bytes.
struct point_record {
    double f_asked_hz, f_hz, re, im, coherence, settle_s, window_s;
    unsigned limits;
};

std::string encode_point(const bode_point &p)
{
    const point_record r{p.f_asked_hz, p.f_hz,     p.t.real(), p.t.imag(),
                         p.coherence,  p.settle_s, p.window_s, p.limits};
    return std::string(reinterpret_cast<const char *>(&r), sizeof r);
}

bode_point decode_point(const std::string &payload)
{
    point_record r{};
    bode_point p;
    if (payload.size() != sizeof r) {
        p.limits = limit_lost;
        return p;
    }
    std::memcpy(&r, payload.data(), sizeof r);
    p.f_asked_hz = r.f_asked_hz;
    p.f_hz = r.f_hz;
    p.t = {r.re, r.im};
    p.coherence = r.coherence;
    p.settle_s = r.settle_s;
    p.window_s = r.window_s;
    p.limits = r.limits;
    return p;
}

case_outcome outcome_of(const job_result &r)
{
    case_outcome o;
    if (r.status == job_status::done) {
        try {
            read_outcome_record(r.payload, o);
            return o;
        } catch (const std::runtime_error &e) {
            o.status = case_status::error;
            o.reason = std::string("the worker answered: ") + e.what();
        }
    } else {
        o.status = r.status == job_status::crashed     ? case_status::crashed
                   : r.status == job_status::timed_out ? case_status::timed_out
                                                       : case_status::error;
        o.reason = r.reason;
    }
    o.metrics.assign(run_metrics().size(), std::nan(""));
    return o;
}

// The controller settings the measurement writes itself (the mode and the
// setpoint; the sensors are never settings).
bool owned_by_measurement(const std::string &name)
{
    return std::any_of(std::begin(bode_driven_signals), std::end(bode_driven_signals),
                       [&](const char *o) { return name == o; });
}

double setting_of(const closed_loop &loop, const sim_case &c, const std::string &name)
{
    double x = std::nan("");
    for (const fmu_variable &v : loop.description().variables) {
        if (v.name == name && v.has_start) {
            x = v.start;
        }
    }
    for (const setting &s : c.controller) {
        if (s.name == name) {
            x = s.value;
        }
    }
    return x;
}

margin_values margins_of(const std::vector<bode_point> &points)
{
    margin_values m;
    m.phase_margin_deg = std::nan("");
    m.gain_margin_db = std::nan("");
    m.bandwidth_hz = std::nan("");
    const std::optional<loop_figures> fig = bode_figures(points);
    if (!fig) {
        return m;
    }
    if (fig->crossover == found::in_range) {
        m.phase_margin_deg = fig->phase_margin_deg;
    }
    // No phase crossover below the highest point: the phase does not reach
    // -180 deg where it was measured.
    m.gain_margin_db = fig->phase_crossover == found::in_range
                           ? fig->gain_margin_db
                           : std::numeric_limits<double>::infinity();
    if (fig->bandwidth == found::in_range) {
        m.bandwidth_hz = fig->bandwidth_hz;
    }
    return m;
}

} // namespace

bode_loop margin_loop_of(double ctrl_mode)
{
    return ctrl_mode == 1.0   ? bode_loop::speed
           : ctrl_mode == 2.0 ? bode_loop::current
                              : bode_loop::position;
}

std::vector<std::string> default_gains(double ctrl_mode)
{
    if (ctrl_mode == 2.0) {
        return {"kp_cur", "ki_cur"};
    }
    if (ctrl_mode == 1.0) {
        return {"kp_cur", "ki_cur", "kp_vel", "ki_vel"};
    }
    return {"kp_cur", "ki_cur", "kp_vel", "ki_vel", "kp_pos"};
}

candidate_runner::candidate_runner(const std::string &fmu_folder, const optimize_plan &plan,
                                   unsigned workers)
    : plan_(plan), workers_(std::max(1u, workers))
{
    runner_ = std::make_unique<loop_runner>(fmu_folder, plan.cases, 0);
    closed_loop &loop = runner_->loop();
    writable_.emplace(loop.description());
    const sim_case &base = runner_->base_case();
    const double mode = setting_of(loop, base, "ctrl_mode");

    tune_request req;
    req.dt_s = base.dt_s;
    try {
        problem_.tuned = tune_gains(motor_of(base.plant), req);
    } catch (const std::invalid_argument &e) {
        throw usage_error(std::string("tune's gains for the plan's motor: ") + e.what());
    }
    std::vector<gain_request> gains = plan.gains;
    if (gains.empty()) {
        for (const std::string &name : default_gains(mode)) {
            gains.push_back({name, std::nullopt, std::nullopt});
        }
    }
    for (const gain_request &g : gains) {
        check_sweep_name(*writable_, g.name, "--gain: ");
        for (const std::string &set : plan.cases.sets) {
            if (set.substr(0, set.find('=')) == g.name) {
                throw plan_error("--set " + set + ": " + g.name +
                                 " is optimized (it starts from tune's value); leave out the "
                                 "--set, or bound it with --gain " +
                                 g.name + "=LO:HI");
            }
        }
        decision_variable d;
        d.name = g.name;
        const tuned_gain *t = std::find_if(std::begin(tuned_gains), std::end(tuned_gains),
                                           [&](const tuned_gain &k) { return g.name == k.name; });
        if (t != std::end(tuned_gains)) {
            d.start = problem_.tuned.*(t->field);
        } else {
            d.start = setting_of(loop, base, g.name);
            if (!(d.start > 0.0) || !std::isfinite(d.start)) {
                if (!g.lo) {
                    throw plan_error("--gain " + g.name +
                                     ": tune has no value for it and its start value is not "
                                     "positive; give its bounds, --gain " +
                                     g.name + "=LO:HI");
                }
                d.start = std::sqrt(*g.lo * *g.hi);
            }
        }
        d.lo = g.lo ? *g.lo : d.start / 10.0;
        d.hi = g.hi ? *g.hi : d.start * 10.0;
        d.start = std::clamp(d.start, d.lo, d.hi);
        problem_.gains.push_back(d);
    }

    const bode_loop loop_kind = margin_loop_of(mode);
    bode_plan &bp = problem_.margin_plan;
    bp.loop = loop_kind;
    bp.dt_s = base.dt_s;
    bp.plant = base.plant;
    bp.points = plan.margin_points;
    const loop_design &design = loop_kind == bode_loop::current ? problem_.tuned.current
                                : loop_kind == bode_loop::speed ? problem_.tuned.speed
                                                                : problem_.tuned.position;
    bp.amplitude = loop_kind == bode_loop::position ? 0.01 : 1.0;
    bp.f_min_hz = design.bandwidth_hz / 10.0;
    const double above = loop_kind == bode_loop::position ? 40.0 : 1e9;
    bp.f_max_hz = std::fmin(design.bandwidth_hz * above, 0.4 / base.dt_s);
    for (const setting &s : base.controller) {
        if (!owned_by_measurement(s.name)) {
            bp.controller.emplace_back(s.name, s.value);
        }
    }
    try {
        check_plan(bp);
        problem_.margins_measurable = true;
    } catch (const std::invalid_argument &e) {
        if (!plan.margins.empty()) {
            throw usage_error(std::string("the margin measurement: ") + e.what());
        }
    }
    check_settings(loop, bp);

    problem_.t_end_s = base.t_end_s;
    problem_.cases = case_count(plan.cases);
    names_ = varied_names(plan.cases);
    for (const decision_variable &d : problem_.gains) {
        names_.push_back(d.name);
    }
}

const resolved_problem &candidate_runner::problem() const
{
    return problem_;
}

const signal_check &candidate_runner::writable() const
{
    return *writable_;
}

namespace {

bode_plan with_gains(const bode_plan &base, const std::vector<decision_variable> &vars,
                     const std::vector<double> &gains)
{
    bode_plan p = base;
    for (std::size_t i = 0; i < vars.size(); ++i) {
        p.controller.emplace_back(vars[i].name, gains[i]);
    }
    return p;
}

// What a batch of jobs runs, as the bytes every worker receives: its kind,
// the seed and samples of its cases and the candidate's gains.
enum class batch_kind : std::uint64_t {
    candidate, // jobs 0 .. cases-1 the plan's cases, then the margin points
    cases,     // the plan's cases on the batch's seed and samples
    margins,   // the margin points only
};

struct batch {
    batch_kind kind = batch_kind::candidate;
    std::uint64_t seed = 0;
    std::uint64_t samples = 0;
    std::vector<double> gains;
};

std::string encode_batch(const batch &b)
{
    const std::uint64_t head[4] = {static_cast<std::uint64_t>(b.kind), b.seed, b.samples,
                                   b.gains.size()};
    std::string s(reinterpret_cast<const char *>(head), sizeof head);
    s.append(reinterpret_cast<const char *>(b.gains.data()), b.gains.size() * sizeof(double));
    return s;
}

batch decode_batch(const std::string &s)
{
    std::uint64_t head[4] = {};
    if (s.size() < sizeof head) {
        throw std::runtime_error("a malformed batch");
    }
    std::memcpy(head, s.data(), sizeof head);
    if (s.size() != sizeof head + head[3] * sizeof(double)) {
        throw std::runtime_error("a malformed batch");
    }
    batch b;
    b.kind = static_cast<batch_kind>(head[0]);
    b.seed = head[1];
    b.samples = head[2];
    b.gains.resize(static_cast<std::size_t>(head[3]));
    std::memcpy(b.gains.data(), s.data() + sizeof head, b.gains.size() * sizeof(double));
    return b;
}

std::vector<std::size_t> first_indices(std::size_t n)
{
    std::vector<std::size_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = i;
    }
    return v;
}

} // namespace

void candidate_runner::set_child_setup(std::function<void()> setup)
{
    child_setup_ = std::move(setup);
}

worker_pool &candidate_runner::pool()
{
    if (!pool_) {
        worker_pool_options po;
        po.workers = workers_;
        po.stop = &stop_signal;
        // The workers are forks of this process: they run on its loaded FMU
        // and base case, and take each batch's plan and gains from its bytes.
        pool_ = std::make_unique<worker_pool>(
            po, child_setup_,
            [this](std::size_t index, const std::string &bytes, std::string &payload) {
                run_job(index, bytes, payload);
            });
    }
    return *pool_;
}

void candidate_runner::run_job(std::size_t index, const std::string &bytes, std::string &payload)
{
    // The batch's plan and gains, read again only when its bytes change.
    if (bytes != job_.bytes) {
        const batch b = decode_batch(bytes);
        job_.bytes = bytes;
        job_.kind = static_cast<std::uint64_t>(b.kind);
        job_.plan = plan_.cases;
        if (b.kind == batch_kind::cases) {
            job_.plan.seed = b.seed;
            job_.plan.samples = static_cast<std::size_t>(b.samples);
        }
        job_.gains = b.gains;
        job_.margin_plan = with_gains(problem_.margin_plan, problem_.gains, b.gains);
    }
    const auto kind = static_cast<batch_kind>(job_.kind);
    const std::size_t n = kind == batch_kind::candidate ? problem_.cases : 0;
    if (kind == batch_kind::margins || (kind == batch_kind::candidate && index >= n)) {
        payload = encode_point(measure_point(runner_->loop(), job_.margin_plan, index - n));
        return;
    }
    // As a sweep's worker runs a case: the values and the outcome's storage
    // kept from case to case, the outcome as its binary record.
    case_values(job_.plan, index, job_.values);
    job_.values.insert(job_.values.end(), job_.gains.begin(), job_.gains.end());
    try {
        runner_->run_into(names_, job_.values, std::string(), job_.outcome);
    } catch (const std::exception &e) {
        job_.outcome.status = case_status::error;
        job_.outcome.reason = e.what();
        job_.outcome.loop_s = 0.0;
        job_.outcome.metrics.assign(run_metrics().size(), std::nan(""));
    }
    append_outcome_record(job_.outcome, payload);
}

namespace {

bode_point point_of(const job_result &r, double f_asked_hz)
{
    if (r.status == job_status::done) {
        return decode_point(r.payload);
    }
    bode_point p;
    p.f_asked_hz = f_asked_hz;
    p.f_hz = f_asked_hz;
    p.t = {std::nan(""), std::nan("")};
    p.limits = limit_lost;
    return p;
}

} // namespace

bool candidate_runner::evaluate(const std::vector<double> &gains, std::vector<case_outcome> &cases,
                                margin_values &margins)
{
    const std::size_t n = problem_.cases;
    const bool measure = !plan_.margins.empty();
    const std::size_t points = measure ? problem_.margin_plan.points : 0;
    cases.assign(n, case_outcome{});
    std::vector<bode_point> measured(points);
    const std::vector<double> asked =
        points > 0 ? bode_frequencies(problem_.margin_plan) : std::vector<double>();
    batch b;
    b.kind = batch_kind::candidate;
    b.gains = gains;
    // The frequency points first, the lowest (the longest run) first, so
    // that no long job is left to run alone at the end of the batch.
    std::vector<std::size_t> order;
    for (std::size_t k = 0; k < points; ++k) {
        order.push_back(n + k);
    }
    for (std::size_t k = 0; k < n; ++k) {
        order.push_back(k);
    }
    pool().run(order, encode_batch(b), [&](std::size_t index, const job_result &r) {
        if (index < n) {
            cases[index] = outcome_of(r);
        } else {
            measured[index - n] = point_of(r, asked[index - n]);
        }
    });
    if (stop_signal != 0) {
        return false;
    }
    margins = measure ? margins_of(measured) : margins_of({});
    return true;
}

bool candidate_runner::run_cases(const sweep_plan &p, const std::vector<double> &gains,
                                 const std::vector<std::size_t> &indices,
                                 const std::function<void(std::size_t, const case_record &)> &done)
{
    if (indices.empty()) {
        return stop_signal == 0;
    }
    batch b;
    b.kind = batch_kind::cases;
    b.seed = p.seed;
    b.samples = p.samples;
    b.gains = gains;
    pool().run(indices, encode_batch(b), [&](std::size_t index, const job_result &r) {
        if (stop_signal != 0 && r.status == job_status::crashed) {
            return; // killed with the run, not by its case: it runs again
        }
        case_record rec;
        rec.outcome = outcome_of(r);
        rec.wall_s = r.wall_s;
        done(index, rec);
    });
    return stop_signal == 0;
}

case_outcome candidate_runner::nominal(const std::vector<double> &gains)
{
    std::vector<std::string> names;
    for (const decision_variable &d : problem_.gains) {
        names.push_back(d.name);
    }
    return runner_->run(names, gains, "");
}

margin_values candidate_runner::measure_margins(const std::vector<double> &gains, bool &stopped)
{
    stopped = false;
    if (!problem_.margins_measurable) {
        return margins_of({});
    }
    const std::vector<double> asked = bode_frequencies(problem_.margin_plan);
    std::vector<bode_point> measured(asked.size());
    batch b;
    b.kind = batch_kind::margins;
    b.gains = gains;
    pool().run(first_indices(asked.size()), encode_batch(b),
               [&](std::size_t index, const job_result &r) {
                   measured[index] = point_of(r, asked[index]);
               });
    stopped = stop_signal != 0;
    return margins_of(measured);
}

} // namespace ostrel_sim
