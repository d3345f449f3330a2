// documentation/index.html of the FMI 2.0 units, section by section, and
// the sections the FMI 3.0 unit's page shares (fmu_doc_sections.h).
#include <iterator>
#include <optional>
#include <string_view>

#include "fault_codes.h"
#include "fmu_description.h"
#include "fmu_doc_sections.h"
#include "xml_text.h"

namespace ostrel_gen {

namespace doc {

std::string page_start(const std::string &id, const fmi_interface &fmi)
{
    std::string out = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    append(out, "<title>", id, " - servo drive controller, FMI ", fmi.version);
    out += " co-simulation</title>\n</head>\n<body>\n";
    append(out, "<h1>", id, "</h1>\n");
    return out;
}

std::string communication_step(const fmi_interface &fmi)
{
    const bool checker = fmi.version == "2.0"; // it reads FMI 1.0 and 2.0 units only
    std::string out = "<h2>Communication step</h2>\n<p id=\"step\">Each <code>";
    append(out, fmi.prefix,
           "DoStep</code> runs one control step of the length the host asks for, so the "
           "host's communication step is the controller's period. The defaults are tuned for "
           "100 &micro;s (10 kHz), the <code>stepSize</code> of the default experiment. Hosts "
           "choose their own step unless told:</p>\n");
    out += "<table id=\"hosts\">\n<tr><th>Host</th><th>Its step unless told</th>"
           "<th>Step at 100 &micro;s</th></tr>\n"
           "<tr><td>FMPy</td><td>the default experiment's <code>stepSize</code>, doubled until "
           "the run has at most 1000 steps: 100 &micro;s for the default experiment's 0.05 s, "
           "800 &micro;s for a 0.5 s run</td><td><code>simulate_fmu(..., "
           "output_interval=1e-4)</code>, or <code>fmpy simulate --output-interval 1e-4</code>"
           "</td></tr>\n";
    if (checker) {
        out += "<tr><td>FMU Compliance Checker (<code>fmuCheck</code>)</td><td>the stop time "
               "divided by its 500 output points; it does not read <code>stepSize</code>: "
               "100 &micro;s for 0.05 s, 1 ms for 0.5 s</td><td><code>-h 1e-4</code></td>"
               "</tr>\n";
    }
    out += "<tr><td>fmusim (the Reference FMUs' simulator)</td><td>the default experiment's "
           "<code>stepSize</code>, 100 &micro;s, whatever the stop time</td>"
           "<td><code>--output-interval 1e-4</code></td></tr>\n"
           "<tr><td><code>ostrel-sim</code></td><td>100 &micro;s</td><td><code>--dt 1e-4</code>"
           "</td></tr>\n</table>\n";
    append(out, "<p>The default experiment lasts 0.05 s, 500 steps, so that ",
           checker ? "FMPy and the checker arrive at 100 &micro;s by their own rules"
                   : "FMPy arrives at 100 &micro;s by its own rule",
           "; for a longer run give the step as above. With a longer step every loop runs at a "
           "fraction of its rate on gains tuned for 100 &micro;s, and the integrators and the "
           "trajectory advance by the longer step. In a closed loop with a motor model the "
           "current loop goes unstable: in <code>ostrel-sim</code>'s 1 rad position move, at "
           "800 &micro;s the phase current reaches 52 A and the overcurrent trip latches after "
           "4 ms; at 1 ms the overspeed trip latches after 4 ms.</p>\n");
    if (checker) {
        out += "<p>In the checker's input file (<code>-i</code>), every parameter receives the "
               "value of the first data column (the checker's input reader reads a parameter "
               "from the wrong column; inputs are read right). Put a parameter's column first, "
               "right after <code>time</code>, with one value in every row, and no other "
               "parameter in the file; set further parameters as start values, in FMPy "
               "(<code>start_values</code>) or fmusim (<code>--start-value</code>).</p>\n";
    }
    return out;
}

std::string modes()
{
    return "<h2>Modes</h2>\n<ul>\n"
           "<li><code>ctrl_mode</code> below 0.5: position. <code>pos_ref</code> is the "
           "setpoint; with <code>use_traj</code> on it is reached through a speed- and "
           "acceleration-limited profile.</li>\n"
           "<li><code>ctrl_mode</code> from 0.5 to below 1.5: velocity, from "
           "<code>vel_ref_in</code>.</li>\n"
           "<li>Otherwise: torque, from <code>tau_ref</code>.</li>\n"
           "<li>A switch is on above 0.5. With <code>use_observer</code> on, the speed is "
           "estimated from <code>theta_m</code> instead of read from "
           "<code>omega_m</code>.</li>\n"
           "</ul>\n";
}

std::string safety_trips(const fmi_interface &fmi)
{
    std::string out = "<h2>Safety trips</h2>\n<p>The controller trips on ";
    std::size_t trips_left = std::size(ostrel::fault_codes) - 1;
    for (const ostrel::fault_code_row &fault : ostrel::fault_codes) {
        if (fault.code == ostrel::fault_none) {
            continue;
        }
        append(out, xml_escaped(fault.meaning), " (code ", std::to_string(fault.code), ")");
        --trips_left;
        out += trips_left > 1 ? ", " : trips_left == 1 ? " and " : ". ";
    }
    append(out,
           "A trip is latched: <code>fault</code> shows its code and the duty cycles stay "
           "neutral at 0.5 while <code>",
           fmi.prefix, "DoStep</code> keeps answering <code>", fmi.prefix);
    append(out, "OK</code>. Only <code>", fmi.prefix, "Reset</code> or a new <code>",
           fmi.instantiate);
    out += "</code> clears it.</p>\n";
    return out;
}

std::string one_controller(std::span<const signal_row> rows, const fmi_interface &fmi)
{
    std::string out = "<h2>One controller per process</h2>\n"
                      "<p>All instances share one controller and one set of variables: "
                      "instantiating or resetting any instance re-initialises it, stepping any "
                      "instance advances it, and every instance reads and writes the same "
                      "values";
    if (fmi.version != "2.0") {
        out += "; each instance keeps only its own time and state";
    }
    append(out,
           ". Hence <code>canBeInstantiatedOnlyOncePerProcess</code>: run independent "
           "units in separate processes. <code>",
           fmi.prefix,
           "Reset</code> and re-instantiation bring back the controller's state and the "
           "outputs");
    std::string kept;
    for (const signal_row &row : rows) {
        if (!holds_default_after_init(row)) {
            append(kept, kept.empty() ? "" : ", ", "<code>", xml_escaped(row.name), "</code>");
        }
    }
    if (!kept.empty()) {
        append(out, " (except ", kept, ", which keep the last step's values until the next step)");
    }
    append(out,
           ", but inputs and parameters keep the values last written, for as long as the "
           "library stays loaded: unlike what the standard says of <code>",
           fmi.prefix,
           "Reset</code>, they do not return to their start values, so write them again after "
           "a reset. Calls into the library are made from one thread at a time.</p>\n");
    return out;
}

std::string which_fmu_start(const std::string &id)
{
    std::string out = "<h2>Which FMU</h2>\n<p id=\"which-fmu\"><code>";
    append(out, id,
           ".fmu</code> carries a binary for every platform the project builds, each in the "
           "folder ");
    return out;
}

std::string platform_row(std::string_view folder, const std::string &id, const platform_info &p,
                         std::string_view note)
{
    std::string out = "<tr><td><code>binaries/";
    append(out, folder, "/", id, p.library, "</code></td><td>");
    append(out, p.system, note, "</td><td>", p.tested, "</td></tr>\n");
    return out;
}

std::string platforms_section(std::string_view rows, std::string_view windows,
                              std::string_view also)
{
    std::string out = "<h2>Platforms</h2>\n<table id=\"platforms\">\n<tr><th>Folder</th>"
                      "<th>Runs on</th><th>How it is tested</th></tr>\n";
    out += rows;
    // The last row: the build from sources/.
    out += "<tr><td><code>sources/</code></td><td>Any other platform with a C++ compiler, "
           "C++14 or later</td><td>Built with the compilers' own defaults and by the commands "
           "below: with g++ and with clang++ the determinism replay is bit-identical to the "
           "x86-64 Linux binary's, with aarch64-linux-gnu-g++ to the aarch64 Linux binary's, "
           "with MinGW-w64 to the Windows DLL's.</td></tr>\n";
    out += "</table>\n";
    // The numbers of the platforms against each other.
    out += "<p>The x86-64 and aarch64 Linux binaries and builds from the sources "
           "with glibc give the same numbers bit for bit";
    append(out, also, ". The ", windows,
           " DLL computes sines, cosines and exponentials with MinGW-w64's own functions, "
           "linked into it, so it gives the same numbers on every Windows: replaying the same "
           "50000 recorded steps and resets, 4471 of the 2000000 values differ from x86-64 "
           "Linux's, in the duties, the voltage commands, the measured d/q currents and the "
           "torque estimate, each by at most 2 units in the last place of the signal's full "
           "scale. That replay has no plant: in a closed loop such a difference may grow like "
           "any other disturbance of the last bit.</p>\n");
    return out;
}

std::string source_build(std::string_view model, const std::string &id, std::string_view exports)
{
    std::string out =
        "<h2>Building from the sources</h2>\n"
        "<p>The folder <code>sources/</code> holds the library's sources and headers and needs "
        "no file from outside it; <code>sources/buildDescription.xml</code> lists the files to "
        "compile, the language level and the one definition, for hosts that build a source "
        "FMU themselves. The sources need no compiler option: they compile as C++14, C++17 "
        "and C++20, and they keep every floating-point operation apart on their own (a "
        "pragma that GCC, Clang and MSVC honour), so a host that builds them with its own "
        "flags gets the numbers of the shipped binaries. Leave <code>-ffast-math</code> "
        "out, and Clang's <code>-ffp-contract=fast</code>, which override that. From the root "
        "of the unpacked FMU, with GCC or Clang:</p>\n<pre id=\"source-build\">";
    append(out, xml_escaped(source_build_command(model)), "</pre>\n");
    out += "<p>With MinGW-w64 for Windows:</p>\n<pre id=\"source-build-windows\">";
    append(out, xml_escaped(source_build_command_windows(model)), "</pre>\n");
    append(out, "<p><code>sources/", id,
           ".map</code> (a GNU ld version script) and <code>sources/");
    append(out, id,
           ".def</code> (a module-definition file) list exactly the names the library "
           "exports: ",
           exports, ". Link with one of them, so that nothing else is exported.</p>\n");
    return out;
}

namespace {

// The start cell of a variable without a start value (initial="calculated").
constexpr std::string_view no_start = "none: calculated";

} // namespace

std::string variables_table(std::span<const signal_row> rows, std::string_view first_rows)
{
    std::string out = "<h2>Variables</h2>\n<table id=\"variables\">\n<tr><th>Value "
                      "reference</th><th>Name</th><th>Start</th><th>Causality</th>"
                      "<th>Unit</th><th>Meaning</th></tr>\n";
    out += first_rows;
    for (const signal_row &row : rows) {
        const std::optional<double> start = start_value(row);
        append(out, "<tr><td>", std::to_string(row.vr), "</td><td><code>", xml_escaped(row.name),
               "</code></td>");
        append(out, "<td>", start ? xml_number(*start) : std::string(no_start), "</td><td>",
               role_name(row.causality));
        append(out, "</td><td>", xml_escaped(row.unit), "</td><td>", xml_escaped(row.meaning),
               "</td></tr>\n");
    }
    out += "</table>\n";
    return out;
}

} // namespace doc

namespace {

std::string summary()
{
    std::string out = "<p>";
    append(out, doc::controller_summary,
           " All 40 variables are Real; the value reference of each is its row number "
           "below.</p>\n");
    return out;
}

std::string calling_sequence()
{
    return "<h2>Calling sequence</h2>\n<ol>\n"
           "<li><code>fmi2Instantiate</code>, <code>fmi2SetupExperiment</code>, "
           "<code>fmi2EnterInitializationMode</code>.</li>\n"
           "<li><code>fmi2SetReal</code> for the parameters that differ from their start "
           "values, and for the inputs.</li>\n"
           "<li><code>fmi2ExitInitializationMode</code>.</li>\n"
           "<li>Each communication step: <code>fmi2SetReal</code> for the inputs, "
           "<code>fmi2DoStep(c, t, h, ...)</code>, which runs exactly one control step of "
           "length h, then <code>fmi2GetReal</code> for <code>duty_a</code>, "
           "<code>duty_b</code>, <code>duty_c</code> and any monitored output. The step length "
           "may change from step to step.</li>\n"
           "<li><code>fmi2Terminate</code>, <code>fmi2FreeInstance</code>.</li>\n"
           "</ol>\n"
           "<p>A parameter written with <code>fmi2SetReal</code> takes effect at the next "
           "step, also during the run. Only Real access is offered: the Integer, Boolean and "
           "String functions, the FMU-state functions and the derivative functions answer "
           "<code>fmi2Error</code>; the status queries answer <code>fmi2Discard</code>. "
           "Nothing is logged.</p>\n";
}

// Which of the project's FMUs suits which host, by the folder it loads.
std::string which_fmu(const std::string &id)
{
    std::string out = doc::which_fmu_start(id);
    append(out, "the FMI 2.0 standard names: <code>linux64</code> is x86-64 Linux, and "
                "aarch64 Linux, which FMI 2.0 does not name, has the FMI 3.0 platform tuple "
                "<code>aarch64-linux</code>. Use it with any host on x86-64 Linux and on 64-bit "
                "Windows, and on aarch64 Linux with a host that looks in ");
    append(out,
           "<code>binaries/aarch64-linux</code>. Many FMI 2.0 hosts look in "
           "<code>binaries/linux64</code> on every 64-bit Linux, whatever the processor "
           "(FMPy and fmusim do): on aarch64 Linux they stop with \"Failed to load shared "
           "library .../binaries/linux64/",
           id, ".so\". For them use <code>");
    append(out, id,
           "-aarch64-linux.fmu</code>: the aarch64 binary alone, in "
           "<code>binaries/linux64</code> and in <code>binaries/aarch64-linux</code>, with "
           "the same model description and sources; a host on another processor refuses to "
           "load it rather than run it. <code>");
    append(out, id, "-linux64.fmu</code> and <code>", id,
           "-win64.fmu</code> carry only that platform's binary. The multi-platform build "
           "(<code>cmake --workflow --preset dist</code>) makes all four. A host of FMI 3.0 "
           "takes <code>Ostrel3.fmu</code>, the same controller as an FMI 3.0 unit: FMI 3.0 "
           "names every platform by its tuple, so every FMI 3.0 host finds its binary in the "
           "one FMU, and there is no FMU per platform of it.</p>\n");
    return out;
}

// The table of the binaries the FMU carries and how each is tested.
std::string platforms_section(const std::string &id, std::span<const fmu_binary> binaries)
{
    std::string rows;
    for (const fmu_binary &binary : binaries) {
        std::string note;
        if (binary.folder != std::string_view(binary.platform->folder)) {
            append(note, ", in the folder of the hosts that look in <code>", binary.folder,
                   "</code> on any processor; not for x86-64");
        }
        rows += doc::platform_row(binary.folder, id, *binary.platform, note);
    }
    return doc::platforms_section(rows, "win64", "");
}

} // namespace

std::string documentation_html(std::string_view model, std::span<const signal_row> rows,
                               std::span<const fmu_binary> binaries)
{
    const std::string id = xml_escaped(model);
    std::string out = doc::page_start(id, doc::fmi2);
    out += summary();
    out += which_fmu(id);
    out += calling_sequence();
    out += doc::communication_step(doc::fmi2);
    out += doc::modes();
    out += doc::safety_trips(doc::fmi2);
    out += doc::one_controller(rows, doc::fmi2);
    out += platforms_section(id, binaries);
    out += doc::source_build(model, id, "the 40 signals and the functions");
    out += doc::variables_table(rows);
    out += "</body>\n</html>\n";
    return out;
}

} // namespace ostrel_gen
