#include "fmu_description.h"

#include <cstdio>
#include <stdexcept>
#include <utility>

#include "sha256.h"
#include "xml_text.h"

#ifndef OSTREL_VERSION
#error "OSTREL_VERSION (the project's version) must be defined by the build"
#endif

namespace ostrel_gen {

namespace {

// Name, then the exponents of kg, m, s, A, K, mol, cd and rad.
constexpr unit_def units[] = {
    {"rad", 0, 0, 0, 0, 0, 0, 0, 1},       {"rad/s", 0, 0, -1, 0, 0, 0, 0, 1},
    {"rad/s2", 0, 0, -2, 0, 0, 0, 0, 1},   {"N.m", 1, 2, -2, 0, 0, 0, 0, 0},
    {"A", 0, 0, 0, 1, 0, 0, 0, 0},         {"V", 1, 2, -3, -1, 0, 0, 0, 0},
    {"Wb", 1, 2, -2, -1, 0, 0, 0, 0},      {"H", 1, 2, -2, -2, 0, 0, 0, 0},
    {"Ohm", 1, 2, -3, -2, 0, 0, 0, 0},     {"Hz", 0, 0, -1, 0, 0, 0, 0, 0},
    {"1/s", 0, 0, -1, 0, 0, 0, 0, 0},      {"A.s/rad", 0, 0, 1, 1, 0, 0, 0, -1},
    {"A/rad", 0, 0, 0, 1, 0, 0, 0, -1},    {"V/A", 1, 2, -3, -2, 0, 0, 0, 0},
    {"V/(A.s)", 1, 2, -4, -2, 0, 0, 0, 0}, {"fraction", 0, 0, 0, 0, 0, 0, 0, 0},
    {"code", 0, 0, 0, 0, 0, 0, 0, 0},      {"selector", 0, 0, 0, 0, 0, 0, 0, 0},
    {"switch", 0, 0, 0, 0, 0, 0, 0, 0},    {"count", 0, 0, 0, 0, 0, 0, 0, 0},
};

constexpr platform_info platforms[] = {
    {"linux64", "x86-64 Linux (glibc)", ".so",
     "The project's whole test suite: the building blocks, the library loaded the way an FMI "
     "host and a native caller load it, the export list, valgrind and the sanitizers, and the "
     "determinism replay, bit-identical across g++ and clang++ builds at -O0, -O2 and -O3."},
    {"aarch64-linux", "64-bit Arm Linux (glibc)", ".so",
     "Cross-built with GCC; the host tests (FMI calling sequence, value references, named "
     "ports, exports, data symbols) and the determinism replay run under qemu-aarch64. The "
     "replay is bit-identical to the x86-64 Linux binary's."},
    {"win64", "64-bit Windows", ".dll",
     "Cross-built with MinGW-w64 GCC, its runtime linked in: the DLL imports from "
     "KERNEL32.dll and msvcrt.dll only. A test host loads it with LoadLibrary under Wine and "
     "checks the exports, the data symbols, the value references and the FMI calling "
     "sequence. The determinism replay agrees with the x86-64 Linux binary's except in the "
     "last bits: the DLL "
     "carries MinGW-w64's own sincos and exp (see below)."},
};

const char *variability_of(role r)
{
    return r == role::parameter ? "tunable" : "continuous";
}

} // namespace

bool holds_default_after_init(const signal_row &row)
{
    return row.causality != role::output || row.reset_by_init;
}

std::optional<double> start_value(const signal_row &row)
{
    if (!holds_default_after_init(row)) {
        return std::nullopt;
    }
    return row.default_value;
}

std::span<const platform_info> platform_table()
{
    return platforms;
}

const platform_info *find_platform_in(std::span<const platform_info> table, std::string_view folder)
{
    for (const platform_info &p : table) {
        if (folder == p.folder) {
            return &p;
        }
    }
    return nullptr;
}

const platform_info *find_platform(std::string_view folder)
{
    return find_platform_in(platforms, folder);
}

std::string_view common_folder(const platform_info &platform)
{
    const std::string_view folder = platform.folder;
    return folder.ends_with("-linux") ? "linux64" : folder;
}

std::optional<fmu_binary> parse_fmu_binary(std::string_view text)
{
    const std::size_t colon = text.find(':');
    const platform_info *platform = find_platform(text.substr(0, colon));
    if (platform == nullptr) {
        return std::nullopt;
    }
    const std::string_view folder =
        colon == std::string_view::npos ? platform->folder : text.substr(colon + 1);
    if (folder != platform->folder && folder != common_folder(*platform)) {
        return std::nullopt;
    }
    return fmu_binary{platform, folder};
}

std::string source_build_command(std::string_view model)
{
    std::string out = "c++ -std=c++17 -O2 -shared -fPIC ";
    append(out, "-Wl,--version-script=sources/", model, ".map sources/*.cpp -o ", model);
    out += ".so";
    return out;
}

std::string source_build_command_windows(std::string_view model)
{
    std::string out = "x86_64-w64-mingw32-g++ -std=c++17 -O2 -shared -static ";
    append(out, "sources/*.cpp sources/", model, ".def -o ", model);
    out += ".dll";
    return out;
}

const unit_def *find_unit(std::string_view name)
{
    for (const unit_def &u : units) {
        if (name == u.name) {
            return &u;
        }
    }
    return nullptr;
}

const unit_def &unit_of(const signal_row &row)
{
    const unit_def *u = find_unit(row.unit);
    if (u == nullptr) {
        throw std::invalid_argument(std::string("unit '") + row.unit + "' of " + row.name +
                                    " has no definition");
    }
    return *u;
}

std::string utc_date_time(std::int64_t epoch_seconds)
{
    // Days to civil date, after H. Hinnant's days_from_civil inverse.
    const std::int64_t days = epoch_seconds / 86400;
    const std::int64_t second_of_day = epoch_seconds % 86400;
    const std::int64_t z = days + 719468;
    const std::int64_t era = z / 146097;
    const std::int64_t day_of_era = z - era * 146097;
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t shifted_month = (5 * day_of_year + 2) / 153; // 0 = March
    const std::int64_t day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    const std::int64_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    char text[128];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                  static_cast<long long>(year), static_cast<long long>(month),
                  static_cast<long long>(day), static_cast<long long>(second_of_day / 3600),
                  static_cast<long long>(second_of_day / 60 % 60),
                  static_cast<long long>(second_of_day % 60));
    return text;
}

std::string table_guid(std::string_view model, std::span<const signal_row> rows)
{
    // Fields end in US (0x1f), rows in RS (0x1e): no field holds either, so
    // different tables never give the same text.
    std::string text(model);
    text += '\x1e';
    for (const signal_row &row : rows) {
        append(text, std::to_string(row.vr), "\x1f", row.name, "\x1f");
        append(text, xml_number(row.default_value), "\x1f", role_name(row.causality), "\x1f");
        append(text, row.unit, "\x1f", row.meaning, "\x1f\x1e");
    }
    std::array<std::uint8_t, 32> digest = sha256(text);
    digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0fu) | 0x80u); // version 8
    digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3fu) | 0x80u); // variant 10
    std::string guid = "{";
    constexpr char hex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            guid += '-';
        }
        guid += hex[digest[i] >> 4];
        guid += hex[digest[i] & 0x0fu];
    }
    guid += '}';
    return guid;
}

std::string generation_attributes(std::int64_t date_epoch)
{
    std::string out = "\n ";
    append(out, attr("description", model_summary));
    append(out, "\n ", attr("version", OSTREL_VERSION),
           attr("generationTool", "ostrel_gen " OSTREL_VERSION));
    append(out, "\n ", attr("generationDateAndTime", utc_date_time(date_epoch)),
           attr("variableNamingConvention", "flat"));
    return out;
}

std::string variable_start(std::string_view element, const signal_row &row,
                           std::string_view variability)
{
    std::string out = "    <";
    append(out, element, attr("name", row.name), attr("valueReference", std::to_string(row.vr)));
    append(out, "\n     ", attr("description", row.meaning));
    append(out, "\n     ", attr("causality", role_name(row.causality)),
           attr("variability", variability));
    if (row.causality == role::output) {
        out += attr("initial", start_value(row) ? "exact" : "calculated");
    }
    return out;
}

namespace {

// The root element's start tag: the model, its guid, version and date.
std::string root_start(std::string_view model, std::span<const signal_row> rows,
                       std::int64_t date_epoch)
{
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<fmiModelDescription";
    append(out, attr("fmiVersion", "2.0"), attr("modelName", model));
    append(out, attr("guid", table_guid(model, rows)));
    append(out, generation_attributes(date_epoch), attr("numberOfEventIndicators", "0"), ">\n");
    return out;
}

// <CoSimulation>: the capabilities, and the compiled files of sources/.
std::string co_simulation(std::string_view model, std::span<const std::string_view> sources)
{
    // Every instance drives the one controller of the loaded library, so a
    // second instance in the process is no independent model.
    std::string out = "  <CoSimulation";
    append(out, attr("modelIdentifier", model), attr("needsExecutionTool", "false"));
    append(out, "\n   ", attr("canHandleVariableCommunicationStepSize", "true"),
           attr("canInterpolateInputs", "false"), attr("maxOutputDerivativeOrder", "0"));
    append(out, "\n   ", attr("canRunAsynchronuously", "false"),
           attr("canBeInstantiatedOnlyOncePerProcess", "true"));
    append(out, "\n   ", attr("canNotUseMemoryManagementFunctions", "true"),
           attr("canGetAndSetFMUstate", "false"), attr("canSerializeFMUstate", "false"));
    append(out, "\n   ", attr("providesDirectionalDerivative", "false"));
    if (sources.empty()) {
        out += "/>\n";
        return out;
    }
    out += ">\n    <SourceFiles>\n";
    for (const std::string_view file : sources) {
        append(out, "      <File", attr("name", file), "/>\n");
    }
    out += "    </SourceFiles>\n  </CoSimulation>\n";
    return out;
}

} // namespace

std::string unit_element(const unit_def &u)
{
    const std::pair<const char *, int> exponents[] = {{"kg", u.kg}, {"m", u.m},    {"s", u.s},
                                                      {"A", u.A},   {"K", u.K},    {"mol", u.mol},
                                                      {"cd", u.cd}, {"rad", u.rad}};
    std::string out = "    <Unit";
    append(out, attr("name", u.name), "><BaseUnit");
    for (const auto &[symbol, power] : exponents) {
        if (power != 0) {
            out += attr(symbol, std::to_string(power));
        }
    }
    out += "/></Unit>\n";
    return out;
}

namespace {

// <UnitDefinitions>: each unit some row names, with its SI exponents.
std::string unit_definitions(std::span<const signal_row> rows)
{
    std::string out = "  <UnitDefinitions>\n";
    for (const unit_def &u : units) {
        bool used = false;
        for (const signal_row &row : rows) {
            used = used || u.name == std::string_view(row.unit);
        }
        if (used) {
            out += unit_element(u);
        }
    }
    out += "  </UnitDefinitions>\n";
    return out;
}

} // namespace

std::string default_experiment()
{
    std::string out = "  <DefaultExperiment";
    append(out, attr("startTime", xml_number(experiment_start_s)),
           attr("stopTime", xml_number(experiment_stop_s)));
    append(out, attr("stepSize", xml_number(experiment_step_s)), "/>\n");
    return out;
}

namespace {

// One <ScalarVariable> per row, in the order given.
std::string model_variables(std::span<const signal_row> rows)
{
    std::string out = "  <ModelVariables>\n";
    for (const signal_row &row : rows) {
        // Inputs take no initial; a parameter's only choice is the default,
        // exact.
        out += variable_start("ScalarVariable", row, variability_of(row.causality));
        append(out, ">\n      <Real", attr("unit", row.unit));
        if (const std::optional<double> start = start_value(row)) {
            out += attr("start", xml_number(*start));
        }
        out += "/>\n    </ScalarVariable>\n";
    }
    out += "  </ModelVariables>\n";
    return out;
}

// <Unknown> of every output for which `take` holds; indices count the
// ScalarVariables from 1.
template <typename Predicate> std::string unknowns(std::span<const signal_row> rows, Predicate take)
{
    std::string out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].causality == role::output && take(rows[i])) {
            append(out, "      <Unknown", attr("index", std::to_string(i + 1)), "/>\n");
        }
    }
    return out;
}

// <ModelStructure>: every output, and those without a start value as the
// initial unknowns.
std::string model_structure(std::span<const signal_row> rows)
{
    std::string out = "  <ModelStructure>\n    <Outputs>\n";
    out += unknowns(rows, [](const signal_row &) { return true; });
    out += "    </Outputs>\n";
    const std::string calculated =
        unknowns(rows, [](const signal_row &row) { return !holds_default_after_init(row); });
    if (!calculated.empty()) {
        append(out, "    <InitialUnknowns>\n", calculated, "    </InitialUnknowns>\n");
    }
    out += "  </ModelStructure>\n";
    return out;
}

} // namespace

std::string model_description(std::string_view model, std::span<const signal_row> rows,
                              std::int64_t date_epoch, std::span<const std::string_view> sources)
{
    for (const signal_row &row : rows) {
        unit_of(row);
    }
    std::string out = root_start(model, rows, date_epoch);
    out += co_simulation(model, sources);
    out += unit_definitions(rows);
    out += default_experiment();
    out += model_variables(rows);
    out += model_structure(rows);
    out += "</fmiModelDescription>\n";
    return out;
}

} // namespace ostrel_gen
