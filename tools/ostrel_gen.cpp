// ostrel_gen: writes the views of the signal table that live outside the
// library's code.
//
//   ostrel_gen version-script <Ostrel|OstrelB>      linker export list
//   ostrel_gen model-description <Ostrel|OstrelB>   FMI 2.0 modelDescription.xml
//   ostrel_gen signals-doc                          docs/signals.md
//
// Output goes to standard output.
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#ifndef OSTREL_VERSION
#define OSTREL_VERSION "0.0.0"
#endif

namespace {

enum class role { input, output, parameter };

struct signal_row {
    unsigned vr;
    const char *name;
    double default_value;
    role causality;
    const char *unit;
    const char *meaning;
};

constexpr std::array signals{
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

// Exported functions besides the signals. ostrel_only marks what OstrelB
// leaves out.
struct export_fn {
    const char *name;
    bool ostrel_only;
};

constexpr export_fn functions[] = {
    // controller and signals by name
    {"kestu_init", false},
    {"kestu_step", false},
    {"kestu_get", false},
    {"kestu_set", false},
    {"kestu_reset_defaults", false},
    {"kestu_task_runs", true},
    // building blocks
    {"foc_clarke", false},
    {"foc_park", false},
    {"foc_inv_park", false},
    {"pi_reset", false},
    {"pi_update", false},
    {"svpwm_duties", false},
    {"safety_reset", false},
    {"safety_check", false},
    {"obs_reset", false},
    {"obs_update", false},
    {"traj_reset", false},
    {"traj_step", false},
    // FMI 2.0 common functions
    {"fmi2GetTypesPlatform", false},
    {"fmi2GetVersion", false},
    {"fmi2SetDebugLogging", false},
    {"fmi2Instantiate", false},
    {"fmi2FreeInstance", false},
    {"fmi2SetupExperiment", false},
    {"fmi2EnterInitializationMode", false},
    {"fmi2ExitInitializationMode", false},
    {"fmi2Terminate", false},
    {"fmi2Reset", false},
    {"fmi2GetReal", false},
    {"fmi2GetInteger", false},
    {"fmi2GetBoolean", false},
    {"fmi2GetString", false},
    {"fmi2SetReal", false},
    {"fmi2SetInteger", false},
    {"fmi2SetBoolean", false},
    {"fmi2SetString", false},
    {"fmi2GetFMUstate", false},
    {"fmi2SetFMUstate", false},
    {"fmi2FreeFMUstate", false},
    {"fmi2SerializedFMUstateSize", false},
    {"fmi2SerializeFMUstate", false},
    {"fmi2DeSerializeFMUstate", false},
    {"fmi2GetDirectionalDerivative", false},
    // FMI 2.0 co-simulation functions
    {"fmi2SetRealInputDerivatives", false},
    {"fmi2GetRealOutputDerivatives", false},
    {"fmi2DoStep", false},
    {"fmi2CancelStep", false},
    {"fmi2GetStatus", false},
    {"fmi2GetRealStatus", false},
    {"fmi2GetIntegerStatus", false},
    {"fmi2GetBooleanStatus", false},
    {"fmi2GetStringStatus", false},
};

// SI base-unit exponents of the units the table uses; words such as
// "fraction" or "switch" name dimensionless quantities and have no entry.
struct unit_def {
    const char *name;
    int kg, m, s, A, rad;
};

constexpr unit_def units[] = {
    {"rad", 0, 0, 0, 0, 1},    {"rad/s", 0, 0, -1, 0, 1}, {"rad/s2", 0, 0, -2, 0, 1},
    {"N.m", 1, 2, -2, 0, 0},   {"A", 0, 0, 0, 1, 0},      {"V", 1, 2, -3, -1, 0},
    {"Wb", 1, 2, -2, -1, 0},   {"H", 1, 2, -2, -2, 0},    {"Ohm", 1, 2, -3, -2, 0},
    {"1/s", 0, 0, -1, 0, 0},   {"Hz", 0, 0, -1, 0, 0},    {"A.s/rad", 0, 0, 1, 1, -1},
    {"A/rad", 0, 0, 0, 1, -1}, {"V/A", 1, 2, -3, -2, 0},  {"V/(A.s)", 1, 2, -4, -2, 0},
};

constexpr const char *dimensionless[] = {"fraction", "code", "selector", "switch", "count"};

const unit_def *find_unit(std::string_view name)
{
    for (const unit_def &u : units) {
        if (name == u.name) {
            return &u;
        }
    }
    return nullptr;
}

bool is_dimensionless(std::string_view name)
{
    for (const char *word : dimensionless) {
        if (name == word) {
            return true;
        }
    }
    return false;
}

const char *role_name(role r)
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

// Shortest text that reads back as the same double.
std::string number(double x)
{
    char buf[32];
    const auto result = std::to_chars(buf, buf + sizeof buf, x);
    return std::string(buf, result.ptr);
}

std::string xml_escaped(std::string_view text)
{
    std::string out;
    for (const char ch : text) {
        switch (ch) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += ch;
        }
    }
    return out;
}

// A GUID that changes whenever a name, default, role or unit changes.
std::string table_guid(std::string_view model)
{
    std::uint64_t h1 = 0xcbf29ce484222325u;
    std::uint64_t h2 = 0x84222325cbf29ce4u;
    auto mix = [&](std::string_view text) {
        for (const char ch : text) {
            const auto byte = static_cast<unsigned char>(ch);
            h1 = (h1 ^ byte) * 0x100000001b3u;
            h2 = (h2 ^ byte) * 0x100000001b3u + 0x9e3779b97f4a7c15u;
        }
        h1 = (h1 ^ 0xffu) * 0x100000001b3u;
    };
    mix(model);
    for (const signal_row &row : signals) {
        mix(row.name);
        mix(number(row.default_value));
        mix(role_name(row.causality));
        mix(row.unit);
    }
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%04x-%012llx}", static_cast<unsigned>(h1 >> 32),
                  static_cast<unsigned>((h1 >> 16) & 0xffffu), static_cast<unsigned>(h1 & 0xffffu),
                  static_cast<unsigned>(h2 >> 48),
                  static_cast<unsigned long long>(h2 & 0xffffffffffffu));
    return buf;
}

bool exports_from(const export_fn &fn, std::string_view model)
{
    return !fn.ostrel_only || model == "Ostrel";
}

int version_script(std::string_view model)
{
    std::printf("/* Exports of %.*s.so, written by ostrel_gen. */\n{\n  global:\n",
                static_cast<int>(model.size()), model.data());
    for (const signal_row &row : signals) {
        std::printf("    %s;\n", row.name);
    }
    for (const export_fn &fn : functions) {
        if (exports_from(fn, model)) {
            std::printf("    %s;\n", fn.name);
        }
    }
    std::printf("  local:\n    *;\n};\n");
    return 0;
}

int model_description(std::string_view model)
{
    const std::string id(model);
    std::printf("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    std::printf("<fmiModelDescription fmiVersion=\"2.0\" modelName=\"%s\" guid=\"%s\"\n"
                "  description=\"Field-oriented servo drive controller: position, velocity "
                "and torque modes, space-vector duties, latched safety monitor\"\n"
                "  version=\"%s\" generationTool=\"ostrel_gen\" "
                "variableNamingConvention=\"flat\" numberOfEventIndicators=\"0\">\n",
                id.c_str(), table_guid(model).c_str(), OSTREL_VERSION);
    std::printf("  <CoSimulation modelIdentifier=\"%s\" needsExecutionTool=\"false\"\n"
                "    canHandleVariableCommunicationStepSize=\"true\" "
                "canInterpolateInputs=\"false\" maxOutputDerivativeOrder=\"0\"\n"
                "    canRunAsynchronuously=\"false\" canBeInstantiatedOnlyOncePerProcess=\"true\"\n"
                "    canNotUseMemoryManagementFunctions=\"true\" canGetAndSetFMUstate=\"false\"\n"
                "    canSerializeFMUstate=\"false\" providesDirectionalDerivative=\"false\"/>\n",
                id.c_str());

    std::printf("  <UnitDefinitions>\n");
    for (const unit_def &u : units) {
        bool used = false;
        for (const signal_row &row : signals) {
            used = used || std::strcmp(row.unit, u.name) == 0;
        }
        if (!used) {
            continue;
        }
        std::string base;
        const std::pair<const char *, int> exponents[] = {
            {"kg", u.kg}, {"m", u.m}, {"s", u.s}, {"A", u.A}, {"rad", u.rad}};
        for (const auto &[symbol, power] : exponents) {
            if (power != 0) {
                base += " " + std::string(symbol) + "=\"" + std::to_string(power) + "\"";
            }
        }
        std::printf("    <Unit name=\"%s\"><BaseUnit%s/></Unit>\n", xml_escaped(u.name).c_str(),
                    base.c_str());
    }
    std::printf("  </UnitDefinitions>\n");

    std::printf("  <DefaultExperiment startTime=\"0\" stopTime=\"0.5\" stepSize=\"0.0001\"/>\n");
    std::printf("  <ModelVariables>\n");
    for (const signal_row &row : signals) {
        const char *variability = row.causality == role::input       ? "continuous"
                                  : row.causality == role::parameter ? "tunable"
                                                                     : "discrete";
        std::printf("    <ScalarVariable name=\"%s\" valueReference=\"%u\" causality=\"%s\" "
                    "variability=\"%s\"%s\n      description=\"%s\">\n",
                    row.name, row.vr, role_name(row.causality), variability,
                    row.causality == role::output ? " initial=\"calculated\"" : "",
                    xml_escaped(row.meaning).c_str());
        std::string attributes;
        if (row.causality != role::output) {
            attributes += " start=\"" + number(row.default_value) + "\"";
        }
        if (find_unit(row.unit) != nullptr) {
            attributes += " unit=\"" + xml_escaped(row.unit) + "\"";
        }
        std::printf("      <Real%s/>\n    </ScalarVariable>\n", attributes.c_str());
    }
    std::printf("  </ModelVariables>\n");

    // Variables are listed in value-reference order, so index == reference.
    std::printf("  <ModelStructure>\n    <Outputs>\n");
    for (const signal_row &row : signals) {
        if (row.causality == role::output) {
            std::printf("      <Unknown index=\"%u\"/>\n", row.vr);
        }
    }
    std::printf("    </Outputs>\n    <InitialUnknowns>\n");
    for (const signal_row &row : signals) {
        if (row.causality == role::output) {
            std::printf("      <Unknown index=\"%u\"/>\n", row.vr);
        }
    }
    std::printf("    </InitialUnknowns>\n  </ModelStructure>\n</fmiModelDescription>\n");
    return 0;
}

int signals_doc()
{
    std::printf("# Signals\n\n"
                "Written by `ostrel_gen signals-doc` from `include/ostrel_signals.def`; "
                "the build checks that this file is up to date.\n\n"
                "Every signal is a double exported under its name, reachable as FMI Real "
                "variable with the value reference in the first column, and by name through "
                "`kestu_get`/`kestu_set`. Inputs are written by the host, outputs by the "
                "controller, parameters configure it; any of them accepts any value at any "
                "time and takes effect at the next control step. A switch is on above 0.5.\n\n"
                "| # | Name | Default | Role | Unit | Meaning |\n"
                "|---|---|---|---|---|---|\n");
    for (const signal_row &row : signals) {
        std::printf("| %u | `%s` | %s | %s | %s | %s |\n", row.vr, row.name,
                    number(row.default_value).c_str(), role_name(row.causality), row.unit,
                    row.meaning);
    }
    return 0;
}

int usage()
{
    std::fprintf(stderr, "usage: ostrel_gen version-script|model-description <Ostrel|OstrelB>\n"
                         "       ostrel_gen signals-doc\n");
    return 2;
}

bool units_known()
{
    for (const signal_row &row : signals) {
        if (find_unit(row.unit) == nullptr && !is_dimensionless(row.unit)) {
            std::fprintf(stderr, "ostrel_gen: unit '%s' of %s has no definition\n", row.unit,
                         row.name);
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (!units_known()) {
        return 1;
    }
    if (argc == 2 && std::string_view(argv[1]) == "signals-doc") {
        return signals_doc();
    }
    if (argc != 3) {
        return usage();
    }
    const std::string_view what = argv[1];
    const std::string_view model = argv[2];
    if (model != "Ostrel" && model != "OstrelB") {
        return usage();
    }
    if (what == "version-script") {
        return version_script(model);
    }
    if (what == "model-description") {
        return model_description(model);
    }
    return usage();
}
