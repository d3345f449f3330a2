#include "fmu_description3.h"

#include <optional>
#include <stdexcept>
#include <vector>

#include "xml_text.h"

namespace ostrel_gen {

namespace {

constexpr platform_info fmi3_platforms[] = {
    {"x86_64-linux", "x86-64 Linux (glibc)", ".so",
     "The project's test suite: a host test of the FMI 3.0 calling sequence, the state "
     "machine, every refused call and its message, valgrind and the sanitizers, the export "
     "list, and the determinism replay driven through FMI 3.0, bit-identical to the FMI 2.0 "
     "unit driven through FMI 2.0."},
    {"aarch64-linux", "64-bit Arm Linux (glibc)", ".so",
     "Cross-built with GCC; the FMI 3.0 host test and the replay through FMI 3.0 run under "
     "qemu-aarch64, bit-identical to the FMI 2.0 unit of the same platform, whose numbers are "
     "those of x86_64-linux; the export list is read with the cross binutils."},
    {"x86_64-windows", "64-bit Windows", ".dll",
     "Cross-built with MinGW-w64 GCC, its runtime linked in: the DLL imports from "
     "KERNEL32.dll and msvcrt.dll only. The FMI 3.0 host test loads it with LoadLibrary under "
     "Wine; the replay through FMI 3.0 is bit-identical to the FMI 2.0 DLL's, which agrees "
     "with Linux except in the last bits (see below)."},
};

// The unit of time, which the signal table does not name.
constexpr unit_def time_unit{"s", 0, 0, 1, 0, 0, 0, 0, 0};

// Inputs are sampled measurements and setpoints of a continuous plant;
// outputs change only in fmi3DoStep, at communication points (a sampled
// controller's outputs are discrete); parameters take effect at the next
// step.
const char *variability_of(role r)
{
    switch (r) {
    case role::input:
        return "continuous";
    case role::output:
        return "discrete";
    case role::parameter:
        return "tunable";
    }
    return "";
}

// The units the description defines: time's, then those the rows name, in
// the order they first appear.
std::vector<const unit_def *> units_of(std::span<const signal_row> rows)
{
    std::vector<const unit_def *> used{&time_unit};
    for (const signal_row &row : rows) {
        const unit_def *u = &unit_of(row);
        bool seen = false;
        for (const unit_def *v : used) {
            seen = seen || std::string_view(v->name) == u->name;
        }
        if (!seen) {
            used.push_back(u);
        }
    }
    return used;
}

} // namespace

std::span<const platform_info> fmi3_platform_table()
{
    return fmi3_platforms;
}

const platform_info *find_fmi3_platform(std::string_view tuple)
{
    return find_platform_in(fmi3_platforms, tuple);
}

std::string fmi3_model_description(std::string_view model, std::span<const signal_row> rows,
                                   std::int64_t date_epoch)
{
    for (const signal_row &row : rows) {
        if (row.vr == fmi3_time_vr) {
            throw std::invalid_argument(std::string(row.name) +
                                        " has value reference 0, which is time's");
        }
    }
    const std::vector<const unit_def *> units = units_of(rows);

    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<fmiModelDescription";
    append(out, attr("fmiVersion", "3.0"), attr("modelName", model));
    append(out, "\n ", attr("instantiationToken", table_guid(model, rows)));
    append(out, generation_attributes(date_epoch), ">\n");

    // Every instance drives the one controller of the loaded library, so a
    // second instance in the process is no independent model. Each
    // fmi3DoStep is one whole control step of the length asked for.
    append(out, "  <CoSimulation", attr("modelIdentifier", model),
           attr("needsExecutionTool", "false"));
    append(out, "\n   ", attr("canBeInstantiatedOnlyOncePerProcess", "true"),
           attr("canGetAndSetFMUState", "false"), attr("canSerializeFMUState", "false"));
    append(out, "\n   ", attr("providesDirectionalDerivatives", "false"),
           attr("providesAdjointDerivatives", "false"),
           attr("providesPerElementDependencies", "false"));
    append(out, "\n   ", attr("canHandleVariableCommunicationStepSize", "true"),
           attr("maxOutputDerivativeOrder", "0"), attr("providesIntermediateUpdate", "false"));
    append(out, "\n   ", attr("mightReturnEarlyFromDoStep", "false"),
           attr("canReturnEarlyAfterIntermediateUpdate", "false"), attr("hasEventMode", "false"));
    append(out, "\n   ", attr("providesEvaluateDiscreteStates", "false"), "/>\n");

    out += "  <UnitDefinitions>\n";
    for (const unit_def *u : units) {
        out += unit_element(*u);
    }
    out += "  </UnitDefinitions>\n";

    append(out, "  <LogCategories>\n    <Category", attr("name", fmi3_error_category),
           attr("description", "Why a call answered fmi3Error; written whatever the logging "
                               "settings, to the callback given at instantiation"),
           "/>\n  </LogCategories>\n");

    out += default_experiment();

    out += "  <ModelVariables>\n";
    append(out, "    <Float64", attr("name", "time"),
           attr("valueReference", std::to_string(fmi3_time_vr)));
    append(out, "\n     ", attr("description", fmi3_time_meaning));
    append(out, "\n     ", attr("causality", "independent"), attr("variability", "continuous"),
           attr("unit", time_unit.name), "/>\n");
    for (const signal_row &row : rows) {
        // Inputs and parameters are exact by default.
        out += variable_start("Float64", row, variability_of(row.causality));
        out += attr("unit", row.unit);
        if (const std::optional<double> start = start_value(row)) {
            out += attr("start", xml_number(*start));
        }
        out += "/>\n";
    }
    out += "  </ModelVariables>\n";

    // Outputs change in fmi3DoStep only: at a communication point they
    // depend on none of the knowns (no direct feedthrough). The calculated
    // outputs keep, during initialisation, what the last step wrote.
    out += "  <ModelStructure>\n";
    for (const signal_row &row : rows) {
        if (row.causality == role::output) {
            append(out, "    <Output", attr("valueReference", std::to_string(row.vr)),
                   attr("dependencies", ""), "/>\n");
        }
    }
    for (const signal_row &row : rows) {
        if (row.causality == role::output && !holds_default_after_init(row)) {
            append(out, "    <InitialUnknown", attr("valueReference", std::to_string(row.vr)),
                   attr("dependencies", ""), "/>\n");
        }
    }
    out += "  </ModelStructure>\n</fmiModelDescription>\n";
    return out;
}

} // namespace ostrel_gen
