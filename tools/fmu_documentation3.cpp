// documentation/index.html of the FMI 3.0 unit, section by section; the
// sections it shares with the FMI 2.0 units' page are fmu_doc_sections.h's.
#include <stdexcept>
#include <string_view>

#include "fmu_description3.h"
#include "fmu_doc_sections.h"
#include "xml_text.h"

namespace ostrel_gen {

namespace {

std::string summary()
{
    std::string out = "<p>";
    append(out, doc::controller_summary,
           " This is the FMI 3.0 co-simulation unit: the same controller, the same signals and "
           "the same numbers as the FMI 2.0 units Ostrel and OstrelB. All variables are "
           "Float64; value reference 0 is <code>time</code>, the others are the row numbers "
           "below.</p>\n");
    return out;
}

// Which FMU suits which host: this one for every FMI 3.0 host.
std::string which_fmu(const std::string &id)
{
    std::string out = doc::which_fmu_start(id);
    append(out, "of its FMI 3.0 platform tuple, where every FMI 3.0 host looks, whatever the "
                "processor: <code>x86_64-linux</code>, <code>aarch64-linux</code>, "
                "<code>x86_64-windows</code>. Use it with any FMI 3.0 host; it has no FMU per "
                "platform, which only FMI 2.0 hosts that look in <code>binaries/linux64</code> on "
                "aarch64 Linux need (<code>Ostrel-aarch64-linux.fmu</code>). A host of FMI 2.0 "
                "takes <code>Ostrel.fmu</code>, the same controller as an FMI 2.0 unit.</p>\n");
    return out;
}

std::string calling_sequence()
{
    return "<h2>Calling sequence</h2>\n<ol>\n"
           "<li><code>fmi3InstantiateCoSimulation</code> with <code>eventModeUsed</code> "
           "false and no intermediate variables.</li>\n"
           "<li><code>fmi3EnterInitializationMode</code>; <code>fmi3SetFloat64</code> for the "
           "parameters that differ from their start values, and for the inputs; "
           "<code>fmi3ExitInitializationMode</code>.</li>\n"
           "<li>Each communication step: <code>fmi3SetFloat64</code> for the inputs, "
           "<code>fmi3DoStep(instance, t, h, ...)</code>, which runs exactly one control step "
           "of length h and answers <code>eventHandlingNeeded</code>, "
           "<code>terminateSimulation</code> and <code>earlyReturn</code> false and "
           "<code>lastSuccessfulTime</code> t + h, then <code>fmi3GetFloat64</code> for "
           "<code>duty_a</code>, <code>duty_b</code>, <code>duty_c</code> and any monitored "
           "output. The step length may change from step to step.</li>\n"
           "<li><code>fmi3Terminate</code>, then <code>fmi3FreeInstance</code>, or "
           "<code>fmi3Reset</code> and a new run from step 2.</li>\n"
           "</ol>\n"
           "<p>A parameter written with <code>fmi3SetFloat64</code> takes effect at the next "
           "step, also during the run (every parameter is tunable). The outputs change only "
           "in <code>fmi3DoStep</code>, so they are discrete and depend on no input at a "
           "communication point. The tolerance, the stop time and the instantiation token are "
           "not checked.</p>\n";
}

std::string refusals()
{
    std::string out =
        "<h2>What the unit refuses</h2>\n"
        "<p>Each instance follows the standard's state machine: Instantiated, "
        "Initialization Mode, Step Mode, Terminated. A call the state does not allow, a "
        "step length that is not above 0, a value reference that names nothing or a "
        "variable that may not be set in the state answers <code>fmi3Error</code> and "
        "changes nothing; <code>fmi3SetFloat64</code> writes all its values or none. In "
        "Step Mode the host sets inputs and parameters; in Instantiated and Initialization "
        "Mode also the outputs whose initial is exact; after "
        "<code>fmi3Terminate</code> nothing; <code>time</code> never. Every other type "
        "of variable, Clocks, Event Mode, Configuration Mode, FMU states, directional and "
        "adjoint derivatives, output derivatives, run-time dependencies, intermediate "
        "updates and the model-exchange and scheduled-execution interfaces are not "
        "offered: their functions answer <code>fmi3Error</code> (the instantiation "
        "functions null) and write no output argument.</p>\n";
    append(out,
           "<p>Each refusal is told to the <code>logMessage</code> callback given at "
           "instantiation, with status <code>fmi3Error</code> and category <code>",
           fmi3_error_category,
           "</code>, whatever <code>loggingOn</code> and "
           "<code>fmi3SetDebugLogging</code> say; a host that passes no callback gets the "
           "status alone. Nothing else is ever logged.</p>\n");
    return out;
}

// Why the control task is no periodic Clock.
std::string no_clock()
{
    return "<h2>No clock</h2>\n"
           "<p>The control task is periodic, but it is not declared as a periodic Clock. "
           "Its period is the host's step length, which any <code>fmi3DoStep</code> may "
           "change (a constant or fixed Clock would fix it in this file), and the controller "
           "runs its whole step inside <code>fmi3DoStep</code>: a Clock would need Event "
           "Mode, clocked variables readable only while their Clock ticks and an event "
           "iteration per period, which every host would have to drive, for the same one "
           "step per period. A host that wants a scheduled task calls "
           "<code>fmi3DoStep</code> once per period with that period; "
           "<code>DefaultExperiment</code>'s <code>stepSize</code> is the controller's "
           "design period.</p>\n";
}

// The table of the binaries the FMU carries, by platform tuple, and how
// each is tested.
std::string platforms_section(const std::string &id, std::span<const std::string_view> platforms)
{
    std::string rows;
    for (const std::string_view tuple : platforms) {
        const platform_info *p = find_fmi3_platform(tuple);
        if (p == nullptr) {
            throw std::invalid_argument("no platform called " + std::string(tuple));
        }
        rows += doc::platform_row(p->folder, id, *p);
    }
    return doc::platforms_section(rows, "x86_64-windows",
                                  ", and each binary those of the FMI 2.0 units' binary of its "
                                  "platform, on Windows too");
}

} // namespace

std::string fmi3_documentation_html(std::string_view model, std::span<const signal_row> rows,
                                    std::span<const std::string_view> platforms)
{
    const std::string id = xml_escaped(model);
    std::string out = doc::page_start(id, doc::fmi3);
    out += summary();
    out += which_fmu(id);
    out += calling_sequence();
    out += doc::communication_step(doc::fmi3);
    out += refusals();
    out += doc::modes();
    out += doc::safety_trips(doc::fmi3);
    out += doc::one_controller(rows, doc::fmi3);
    out += no_clock();
    out += platforms_section(id, platforms);
    out += doc::source_build(model, id, "the FMI 3.0 functions");
    std::string time_row = "<tr><td>";
    append(time_row, std::to_string(fmi3_time_vr),
           "</td><td><code>time</code></td><td>none: independent</td><td>independent</td>"
           "<td>s</td><td>");
    append(time_row, xml_escaped(fmi3_time_meaning), "</td></tr>\n");
    out += doc::variables_table(rows, time_row);
    out += "</body>\n</html>\n";
    return out;
}

} // namespace ostrel_gen
