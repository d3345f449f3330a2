#include "command.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace ostrel_sim {

#define OSTREL_COMMAND(name) command name##_command();
#include "commands.def"
#undef OSTREL_COMMAND

std::vector<command> all_commands()
{
    return {
#define OSTREL_COMMAND(name) name##_command(),
#include "commands.def"
#undef OSTREL_COMMAND
    };
}

namespace {

std::size_t edit_distance(std::string_view a, std::string_view b)
{
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] =
                std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0u : 1u)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

} // namespace

std::string suggestion(std::string_view name, const std::vector<std::string> &candidates)
{
    const std::string *best = nullptr;
    std::size_t best_distance = std::numeric_limits<std::size_t>::max();
    for (const std::string &c : candidates) {
        const std::size_t d = edit_distance(name, c);
        if (d < best_distance) {
            best_distance = d;
            best = &c;
        }
    }
    if (best == nullptr || best_distance > std::max<std::size_t>(2, name.size() / 3)) {
        return "";
    }
    return "; did you mean '" + *best + "'?";
}

double parse_number(std::string_view text, const std::string &what)
{
    const std::string shown = "'" + std::string(text) + "'";
    const char *first = text.data();
    const char *last = text.data() + text.size();
    // from_chars takes a leading '-' but no '+': one '+' is stripped here,
    // and only before a digit, a point or a letter, so "+-2" stays refused.
    if (!text.empty() && text.front() == '+' && text.size() > 1 && text[1] != '-' &&
        text[1] != '+') {
        ++first;
    }
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(first, last, value);
    if (text.empty() || ptr != last ||
        (ec != std::errc() && ec != std::errc::result_out_of_range)) {
        throw usage_error(what + ": " + shown + " is not a number");
    }
    if (ec == std::errc::result_out_of_range) {
        // The text is a number whose magnitude no double holds: strtod tells
        // which way it falls out of range.
        const std::string copy(first, last);
        errno = 0;
        const double rounded = std::strtod(copy.c_str(), nullptr);
        if (std::fabs(rounded) > 1.0) {
            throw usage_error(what + ": " + shown +
                              " overflows: its magnitude is above the largest double, 1.8e308");
        }
        throw usage_error(what + ": " + shown +
                          " underflows: its magnitude is below the smallest double, 4.9e-324");
    }
    return value;
}

double parse_positive(std::string_view text, const std::string &what)
{
    const double x = parse_number(text, what);
    if (!std::isfinite(x) || !(x > 0.0)) {
        throw usage_error(what + " must be a positive finite number, got '" + std::string(text) +
                          "'");
    }
    return x;
}

volatile std::sig_atomic_t stop_signal = 0;

namespace {

extern "C" void on_stop_signal(int sig)
{
    stop_signal = sig;
}

} // namespace

void install_stop_handlers()
{
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: a blocking write returns, the loop sees the flag
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(sig, &sa, nullptr);
    }
}

} // namespace ostrel_sim
