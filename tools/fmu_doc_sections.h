// The sections that the documentation pages of the FMI 2.0 units
// (fmu_documentation.cpp) and of the FMI 3.0 unit (fmu_documentation3.cpp)
// share, each written once with the names of the FMI version it is for.
// Every function returns complete HTML elements; names are escaped.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "fmu_description.h"

namespace ostrel_gen::doc {

// The FMI functions and status a section names, by FMI version.
struct fmi_interface {
    std::string_view version;     // "2.0", "3.0"
    std::string_view prefix;      // "fmi2", "fmi3"
    std::string_view instantiate; // the function that makes an instance
};

inline constexpr fmi_interface fmi2{"2.0", "fmi2", "fmi2Instantiate"};
inline constexpr fmi_interface fmi3{"3.0", "fmi3", "fmi3InstantiateCoSimulation"};

// The page's start up to its <h1>, `id` (escaped) in the title and heading.
std::string page_start(const std::string &id, const fmi_interface &fmi);

// The first sentences of the summary: what the controller does.
inline constexpr std::string_view controller_summary =
    "The digital controller of a servo drive: a permanent-magnet synchronous motor fed by a "
    "two-level bridge. A cascaded field-oriented controller (position, speed and current "
    "loops) turns a setpoint and the measured angle, speed, phase currents and DC-link "
    "voltage into three PWM duty cycles.";

// The communication step: why it is the controller's period, and how each
// common host of that FMI version is made to step at it.
std::string communication_step(const fmi_interface &fmi);

std::string modes();

// The trips, in the words of the fault-code list, and how one is cleared.
std::string safety_trips(const fmi_interface &fmi);

// What instances share, and what a reset brings back.
std::string one_controller(std::span<const signal_row> rows, const fmi_interface &fmi);

// The start of the section on which FMU suits which host: its heading, and
// the paragraph's first words, that <id>.fmu carries a binary for every
// platform, "each in the folder " (the caller goes on and closes the
// paragraph).
std::string which_fmu_start(const std::string &id);

// One row of the platform table: binaries/`folder`/<id><library>, what it
// runs on followed by `note` (complete HTML, may be empty), how it is
// tested.
std::string platform_row(std::string_view folder, const std::string &id, const platform_info &p,
                         std::string_view note = {});

// The section on the binaries the FMU carries: the table of `rows`
// (platform_row()s) with the build from sources/ as its last row, then the
// numbers of the platforms against each other; `windows` names the Windows
// binary's folder, `also` ends their first sentence (may be empty).
std::string platforms_section(std::string_view rows, std::string_view windows,
                              std::string_view also);

// Building from sources/: what it needs, the commands, the export lists;
// `exports` says what the library exports.
std::string source_build(std::string_view model, const std::string &id, std::string_view exports);

// The signal table, one row per variable with the start values of the
// model description, after `first_rows` (complete <tr> elements).
std::string variables_table(std::span<const signal_row> rows, std::string_view first_rows = {});

} // namespace ostrel_gen::doc
