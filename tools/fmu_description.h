// The FMU's own documents, written from the signal table: the FMI 2.0 model
// description, its guid and unit definitions, and documentation/index.html.
// Every function takes the rows it describes, so a test can hand in a
// modified copy of the table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "signal_rows.h"
#include "xml_text.h"

namespace ostrel_gen {

using ostrel::role;
using ostrel::role_name;
using ostrel::signal_row;
using ostrel::signals;

// SI base-unit exponents of one unit the table names. The dimensionless
// words (fraction, code, selector, switch, count) have all exponents 0.
struct unit_def {
    const char *name;
    int kg, m, s, A, K, mol, cd, rad;
};

// The definition of the unit called `name`, or null when there is none.
const unit_def *find_unit(std::string_view name);

// The definition of the unit `row` names. Throws std::invalid_argument when
// find_unit() does not know it.
const unit_def &unit_of(const signal_row &row);

// Its <Unit> element with the <BaseUnit> of its non-zero exponents, one
// line, indented for <UnitDefinitions>; the same in FMI 2.0 and 3.0.
std::string unit_element(const unit_def &u);

// The default experiment of every model description, FMI 2.0 and 3.0:
// 100 us, the period the defaults are tuned for, over 500 steps. FMPy
// doubles the step (of either version) until a run has at most 1000 steps,
// and the FMU Compliance Checker steps at the stop time over 500, so both
// come to 100 us by their own rules; fmusim takes the step as given.
inline constexpr double experiment_start_s = 0.0;
inline constexpr double experiment_stop_s = 0.05;
inline constexpr double experiment_step_s = 1e-4;

// <DefaultExperiment> of those constants, one line, indented for the root.
std::string default_experiment();

// The description attribute of every model description, FMI 2.0 and 3.0.
inline constexpr std::string_view model_summary =
    "Field-oriented servo drive controller: position, velocity and torque modes, "
    "space-vector duties, latched safety monitor";

// generationDateAndTime when the build gives no SOURCE_DATE_EPOCH:
// 1980-01-01T00:00:00Z, the earliest time a zip entry can carry.
inline constexpr std::int64_t default_date_epoch = 315532800;

// Seconds since 1970-01-01T00:00:00Z as "YYYY-MM-DDThh:mm:ssZ" (UTC, the
// proleptic Gregorian calendar). For 0 <= epoch_seconds < 253402300800.
std::string utc_date_time(std::int64_t epoch_seconds);

// The root element's attributes that follow its identity in every model
// description, FMI 2.0 and 3.0, each group on its own line: the
// description, the version and generation tool, the date `date_epoch`
// (utc_date_time) and the flat naming convention. Starts with a line break,
// ends after the last attribute.
std::string generation_attributes(std::int64_t date_epoch);

// "{8-4-4-4-12}" lower-case hex: the first 128 bits of the SHA-256 of the
// model identifier and every column of every row, marked as an RFC 9562
// version-8 UUID. Equal tables give equal guids; a change of any name,
// default, role, unit, meaning, value reference, row order or model
// identifier gives another.
std::string table_guid(std::string_view model, std::span<const signal_row> rows);

// Whether the variable holds its default after fmi2Instantiate and after
// fmi2Reset, so that its default is its start value (initial="exact"):
// every input and parameter, and the outputs whose row says kestu_init
// resets them. The others have no start value (initial="calculated").
bool holds_default_after_init(const signal_row &row);

// The variable's start value in the model description, and so in the
// documentation: its default when it holds it after init, else none.
std::optional<double> start_value(const signal_row &row);

// A variable's start tag <`element` up to its causality, for both
// versions: name, value reference, description on the next line, causality
// and `variability` on the one after, and for an output its initial, exact
// when it holds its default after init (start_value), else calculated.
// Indented for <ModelVariables>; the tag is left open.
std::string variable_start(std::string_view element, const signal_row &row,
                           std::string_view variability);

// One platform an FMU can carry a binary for.
struct platform_info {
    const char *folder;  // under binaries/: linux64, aarch64-linux, win64
    const char *system;  // what it runs on, in words
    const char *library; // file ending of the library: ".so", ".dll"
    const char *tested;  // how the project tests that binary, one sentence
};

// The platforms the project builds, linux64 first.
std::span<const platform_info> platform_table();

// The entry of `table` for binaries/`folder`, or null.
const platform_info *find_platform_in(std::span<const platform_info> table,
                                      std::string_view folder);

// The entry of platform_table() for binaries/`folder`, or null.
const platform_info *find_platform(std::string_view folder);

// The folder in which the FMI 2.0 hosts that go by operating system and
// word size alone look for a binary of `platform`: linux64 on every 64-bit
// Linux, whatever the processor; the platform's own folder elsewhere.
std::string_view common_folder(const platform_info &platform);

// One binary an FMU carries: the platform it is built for, and the folder
// of binaries/ it sits in, that platform's own or its common_folder().
struct fmu_binary {
    const platform_info *platform;
    std::string_view folder;
};

// The binary "<platform>" (in its own folder) or "<platform>:<folder>";
// nothing when the platform is unknown or the folder is neither.
std::optional<fmu_binary> parse_fmu_binary(std::string_view text);

// The one-line command that builds <model>.so from an unpacked FMU's
// sources/ folder with a GNU-compatible compiler ("c++"), run from the
// FMU's root; and its MinGW-w64 form for <model>.dll. Both keep the export
// list exact with the list shipped beside the sources.
std::string source_build_command(std::string_view model);
std::string source_build_command_windows(std::string_view model);

// The complete modelDescription.xml of modelIdentifier `model`, in UTF-8.
// Rows are listed in the order given; their value references are written as
// they are. `sources` names the files of sources/ a host compiles
// (<SourceFiles>), none when empty. Throws std::invalid_argument when a row
// names a unit that find_unit() does not know.
std::string model_description(std::string_view model, std::span<const signal_row> rows,
                              std::int64_t date_epoch,
                              std::span<const std::string_view> sources = {});

// documentation/index.html: how a host drives the unit and at which step,
// which FMU suits which host, the binaries this FMU carries (in the order
// given) with the source build, and the signal table.
std::string documentation_html(std::string_view model, std::span<const signal_row> rows,
                               std::span<const fmu_binary> binaries = {});

} // namespace ostrel_gen
