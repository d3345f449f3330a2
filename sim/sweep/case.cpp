#include "sweep/case.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "sweep/plan.h"

namespace ostrel_sim {

const char *case_status_name(case_status s)
{
    switch (s) {
    case case_status::ok:
        return "ok";
    case case_status::tripped:
        return "tripped";
    case case_status::diverged:
        return "diverged";
    case case_status::error:
        return "error";
    case case_status::crashed:
        return "crashed";
    case case_status::timed_out:
        break;
    }
    return "timed out";
}

std::optional<case_status> case_status_from_name(std::string_view name)
{
    for (case_status s : {case_status::ok, case_status::tripped, case_status::diverged,
                          case_status::error, case_status::crashed, case_status::timed_out}) {
        if (name == case_status_name(s)) {
            return s;
        }
    }
    return std::nullopt;
}

// status TAB metric ... TAB loop_s TAB reason; "n/a" for NaN.
void append_encoded_outcome(const case_outcome &o, std::string &s)
{
    s += case_status_name(o.status);
    for (double m : o.metrics) {
        s += '\t';
        if (std::isnan(m)) {
            s += "n/a";
        } else {
            append_shortest(s, m);
        }
    }
    s += '\t';
    append_shortest(s, o.loop_s);
    s += '\t';
    for (char c : o.reason) {
        s += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
    }
}

double metric_of(const case_outcome &o, const metric_ref &m)
{
    const std::vector<double> &v = m.extra ? o.extra : o.metrics;
    return m.index < v.size() ? v[m.index] : std::numeric_limits<double>::quiet_NaN();
}

std::string encode_outcome(const case_outcome &o)
{
    std::string s;
    append_encoded_outcome(o, s);
    return s;
}

namespace {

template <typename T> void append_bits(std::string &out, const T &x)
{
    out.append(reinterpret_cast<const char *>(&x), sizeof x);
}

template <typename T> T bits_at(std::string_view record, std::size_t &at)
{
    if (record.size() - at < sizeof(T)) {
        throw std::runtime_error("malformed case record: cut short");
    }
    T x;
    std::memcpy(&x, record.data() + at, sizeof x);
    at += sizeof x;
    return x;
}

} // namespace

void append_outcome_record(const case_outcome &o, std::string &out)
{
    append_bits(out, static_cast<std::uint32_t>(o.status));
    append_bits(out, static_cast<std::uint32_t>(o.metrics.size()));
    for (const double m : o.metrics) {
        append_bits(out, m);
    }
    append_bits(out, static_cast<std::uint32_t>(o.extra.size()));
    for (const double m : o.extra) {
        append_bits(out, m);
    }
    append_bits(out, o.loop_s);
    append_bits(out, static_cast<std::uint64_t>(o.reason.size()));
    out += o.reason;
}

void read_outcome_record(std::string_view record, case_outcome &o)
{
    std::size_t at = 0;
    const auto status = bits_at<std::uint32_t>(record, at);
    if (status > static_cast<std::uint32_t>(case_status::timed_out)) {
        throw std::runtime_error("malformed case record: status " + std::to_string(status));
    }
    const auto n_metrics = bits_at<std::uint32_t>(record, at);
    if (n_metrics != run_metrics().size()) {
        throw std::runtime_error("malformed case record: " + std::to_string(n_metrics) +
                                 " metrics");
    }
    o.status = static_cast<case_status>(status);
    o.metrics.resize(n_metrics);
    for (double &m : o.metrics) {
        m = bits_at<double>(record, at);
    }
    const auto n_extra = bits_at<std::uint32_t>(record, at);
    if (n_extra != 0 && n_extra != extra_metrics().size()) {
        throw std::runtime_error("malformed case record: " + std::to_string(n_extra) +
                                 " extra metrics");
    }
    o.extra.resize(n_extra);
    for (double &m : o.extra) {
        m = bits_at<double>(record, at);
    }
    o.loop_s = bits_at<double>(record, at);
    const auto length = bits_at<std::uint64_t>(record, at);
    if (record.size() - at != length) {
        throw std::runtime_error("malformed case record: its reason");
    }
    o.reason.assign(record.substr(at));
}

case_outcome decode_outcome(std::string_view text)
{
    std::vector<std::string_view> f;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find('\t', from);
        f.push_back(text.substr(from, at - from));
        if (at == std::string_view::npos) {
            break;
        }
        from = at + 1;
    }
    const std::size_t n_metrics = run_metrics().size();
    if (f.size() != n_metrics + 3) {
        throw std::runtime_error("malformed case outcome");
    }
    case_outcome o;
    const auto status = case_status_from_name(f[0]);
    if (!status) {
        throw std::runtime_error("malformed case outcome: status '" + std::string(f[0]) + "'");
    }
    o.status = *status;
    for (std::size_t i = 0; i < n_metrics; ++i) {
        const std::string_view v = f[1 + i];
        double x = std::numeric_limits<double>::quiet_NaN();
        if (v != "n/a") {
            const auto [q, e] = std::from_chars(v.data(), v.data() + v.size(), x);
            if (e != std::errc() || q != v.data() + v.size()) {
                throw std::runtime_error("malformed case outcome: metric");
            }
        }
        o.metrics.push_back(x);
    }
    const std::string_view loop = f[1 + n_metrics];
    const auto [lp, le] = std::from_chars(loop.data(), loop.data() + loop.size(), o.loop_s);
    if (le != std::errc() || lp != loop.data() + loop.size()) {
        throw std::runtime_error("malformed case outcome: loop time");
    }
    o.reason = std::string(f.back());
    return o;
}

} // namespace ostrel_sim
