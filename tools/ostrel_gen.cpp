// ostrel_gen: writes the views of the signal table that live outside the
// library's code.
//
//   ostrel_gen version-script <Ostrel|OstrelB>        linker export list
//   ostrel_gen model-description <Ostrel|OstrelB> [<epoch seconds>]
//                                                     FMI 2.0 modelDescription.xml,
//                                                     dated at the given time
//   ostrel_gen fmu-documentation <Ostrel|OstrelB>     the FMU's documentation/index.html
//   ostrel_gen signals-doc                            docs/signals.md
//
// Output goes to standard output. Nothing depends on the clock or the
// environment: the same table and arguments give the same bytes.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fmu_description.h"
#include "signal_rows.h"

namespace {

using namespace ostrel_gen;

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
// FMI 2.0 co-simulation interface
#define OSTREL_FMI2_FUNCTION(name) {"fmi2" #name, false},
#include "fmi2_functions.def"
#undef OSTREL_FMI2_FUNCTION
};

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

int write_text(const std::string &text)
{
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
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
                    xml_number(row.default_value).c_str(), role_name(row.causality), row.unit,
                    row.meaning);
    }
    return 0;
}

// A date for the model description: whole seconds from 1980 to 9999.
bool parse_epoch(std::string_view text, std::int64_t &epoch)
{
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), epoch);
    return !text.empty() && ec == std::errc() && ptr == text.data() + text.size() &&
           epoch >= default_date_epoch && epoch < 253402300800;
}

int usage()
{
    std::fprintf(stderr, "usage: ostrel_gen version-script|fmu-documentation <Ostrel|OstrelB>\n"
                         "       ostrel_gen model-description <Ostrel|OstrelB> [<epoch seconds>]\n"
                         "       ostrel_gen signals-doc\n");
    return 2;
}

bool units_known()
{
    for (const signal_row &row : signals) {
        if (find_unit(row.unit) == nullptr) {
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
    if (argc < 3) {
        return usage();
    }
    const std::string_view what = argv[1];
    const std::string_view model = argv[2];
    if (model != "Ostrel" && model != "OstrelB") {
        return usage();
    }
    if (what == "version-script" && argc == 3) {
        return version_script(model);
    }
    if (what == "fmu-documentation" && argc == 3) {
        return write_text(documentation_html(model, signals));
    }
    if (what == "model-description" && (argc == 3 || argc == 4)) {
        std::int64_t epoch = default_date_epoch;
        if (argc == 4 && !parse_epoch(argv[3], epoch)) {
            std::fprintf(stderr, "ostrel_gen: '%s' is no date in whole seconds from 1980 on\n",
                         argv[3]);
            return 2;
        }
        return write_text(model_description(model, signals, epoch));
    }
    return usage();
}
