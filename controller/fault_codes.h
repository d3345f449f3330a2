// The safety monitor's fault codes and what each means: the one list that
// the monitor, the generator of the FMU's documents and the simulator's
// summary read.
#pragma once

#include <cstdint>
#include <string_view>

namespace ostrel {

inline constexpr std::int32_t fault_none = 0;
inline constexpr std::int32_t fault_overcurrent = 1;
inline constexpr std::int32_t fault_overspeed = 2;
inline constexpr std::int32_t fault_dc_link = 3;

struct fault_code_row {
    std::int32_t code;
    const char *meaning; // lower case, no full stop
};

// Every code, in ascending order from 0 (no fault).
inline constexpr fault_code_row fault_codes[] = {
    {fault_none, "none"},
    {fault_overcurrent, "phase overcurrent"},
    {fault_overspeed, "overspeed"},
    {fault_dc_link, "DC-link voltage outside its window"},
};

// The meaning of `code`, or "unknown code" for a number that names no fault.
constexpr const char *fault_meaning(std::int32_t code)
{
    for (const fault_code_row &row : fault_codes) {
        if (row.code == code) {
            return row.meaning;
        }
    }
    return "unknown code";
}

// Whether `text` is "Safety fault code: 0 none, 1 ..., 3 ... (latched).",
// every code of the list with its meaning, in order: the meaning the signal
// table gives the `fault` signal.
constexpr bool spells_fault_codes(std::string_view text)
{
    constexpr std::string_view head = "Safety fault code: ";
    constexpr std::string_view tail = " (latched).";
    if (!text.starts_with(head) || !text.ends_with(tail)) {
        return false;
    }
    text.remove_prefix(head.size());
    text.remove_suffix(tail.size());
    bool first = true;
    for (const fault_code_row &row : fault_codes) {
        if (!first) {
            if (!text.starts_with(", ")) {
                return false;
            }
            text.remove_prefix(2);
        }
        first = false;
        if (row.code < 0 || row.code > 9 || text.empty() || text[0] != '0' + row.code) {
            return false;
        }
        text.remove_prefix(1);
        if (!text.starts_with(' ')) {
            return false;
        }
        text.remove_prefix(1);
        const std::string_view meaning = row.meaning;
        if (!text.starts_with(meaning)) {
            return false;
        }
        text.remove_prefix(meaning.size());
    }
    return text.empty();
}

} // namespace ostrel
