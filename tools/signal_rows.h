// The signal table as data for the generators: one signal_row per row of
// include/ostrel_signals.def, in table order.
#pragma once

#include <array>
#include <cstddef>

namespace ostrel_gen {

enum class role { input, output, parameter };

struct signal_row {
    unsigned vr;      // value reference, 1..40
    const char *name; // exported symbol and FMI variable name
    double default_value;
    role causality;
    const char *unit;    // SI unit or a dimensionless word
    const char *meaning; // one line of plain text
};

inline constexpr std::array signals{
#define OSTREL_SIGNAL(vr, name, default_value, r, unit, meaning)                                   \
    signal_row{vr, #name, default_value, role::r, unit, meaning},
#include "ostrel_signals.def"
#undef OSTREL_SIGNAL
};

static_assert(signals.size() == 40);

constexpr bool numbered_in_order()
{
    for (std::size_t i = 0; i < signals.size(); ++i) {
        if (signals[i].vr != i + 1) {
            return false;
        }
    }
    return true;
}
static_assert(numbered_in_order(), "value references must count 1, 2, ... in table order");

// "input", "output" or "parameter".
constexpr const char *role_name(role r)
{
    switch (r) {
    case role::input:
        return "input";
    case role::output:
        return "output";
    case role::parameter:
        return "parameter";
    }
    return "";
}

} // namespace ostrel_gen
