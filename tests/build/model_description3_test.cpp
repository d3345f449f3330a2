// Ostrel3.fmu as an FMI 3.0 importer receives it: the model description
// checked against the standard's rules by a checker of its own (names and
// value references unique, causality, variability, initial and start in
// the allowed combinations, exactly one independent variable, every output
// in the model structure, every unit defined, the schema's order of
// elements), and against the signal table and the library's behaviour; the
// archive's files and the documentation (its build description is
// build_description_test's, with the FMI 2.0 units').
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exact.h"
#include "fmi3_support.h"
#include "fmu_archive.h"
#include "fmu_description3.h"
#include "signal_rows.h"
#include "xml_view.h"

namespace {

namespace fs = std::filesystem;
using ostrel_test::attribute;
using ostrel_test::child_elements;
using ostrel_test::file_text;
using ostrel_test::name_of;

// ---- The standard's rules, written out on their own -----------------------------

// The variability a variable has without the attribute.
std::string default_variability(const std::string &type)
{
    // Used when a variable has no variability attribute. FMI 3.0 allows continuous variability for
    // floating point types only, so every other type falls back to discrete.
    return type == "Float32" || type == "Float64" ? "continuous" : "discrete";
}

// Answers "" when causality, variability, initial and start go together as
// the FMI 3.0 tables of allowed combinations and of initial say, else what
// is wrong.
std::string combination_error(const std::string &causality, const std::string &variability,
                              const std::optional<std::string> &initial, bool has_start)
{
    // The variabilities FMI 3.0 allows for each causality. Inputs and outputs can be neither fixed
    // nor tunable, which is left to parameters and locals; time is continuous and nothing else.
    const std::map<std::string, std::set<std::string>> variabilities = {
        {"structuralParameter", {"fixed", "tunable"}},
        {"parameter", {"fixed", "tunable"}},
        {"calculatedParameter", {"fixed", "tunable"}},
        {"input", {"discrete", "continuous"}},
        {"output", {"constant", "discrete", "continuous"}},
        {"local", {"constant", "fixed", "tunable", "discrete", "continuous"}},
        {"independent", {"continuous"}},
    };
    // An unknown causality has to stop here: the branches below name only some causalities, and a
    // misspelt one would fall through to the last branch and be judged like an output.
    const auto allowed = variabilities.find(causality);
    if (allowed == variabilities.end()) {
        return "unknown causality " + causality;
    }
    if (allowed->second.count(variability) == 0) {
        return "variability " + variability + " is not allowed with causality " + causality;
    }
    // The initial values allowed, the first of each list being the default.
    std::vector<std::string> initials;
    // The order of the branches matters. Independent comes first because it takes no initial at
    // all. The second branch catches every constant, so a constant output or local gets "exact"
    // before the later branches can offer "calculated". What remains for the last branch is
    // discrete or continuous outputs and locals.
    if (causality == "independent") {
        initials = {};
    } else if (variability == "constant" || causality == "parameter" ||
               causality == "structuralParameter" || causality == "input") {
        initials = {"exact"};
    } else if (causality == "calculatedParameter" || variability == "fixed" ||
               variability == "tunable") {
        initials = {"calculated", "approx"};
    } else {
        initials = {"calculated", "exact", "approx"};
    }
    // With the empty list of an independent variable, find returns end() for any value, so a given
    // initial is reported there too.
    if (initial && std::find(initials.begin(), initials.end(), *initial) == initials.end()) {
        return "initial=\"" + *initial + "\" is not allowed with causality " + causality +
               " and variability " + variability;
    }
    // A missing initial takes the default, which then decides about the start value. A discrete
    // output without the attribute counts as "calculated" and must have no start; the same output
    // with initial="exact" must have one. An independent variable yields an empty text, which
    // matches none of the comparisons below.
    const std::string effective = initial ? *initial : (initials.empty() ? "" : initials[0]);
    const bool start_required = causality == "input" || causality == "parameter" ||
                                causality == "structuralParameter" || variability == "constant" ||
                                effective == "exact" || effective == "approx";
    // This and start_required cannot both hold. Inputs, parameters and constants have only "exact"
    // in their list, and an independent variable has passed the check above only as continuous, so
    // it is no constant.
    const bool start_forbidden = effective == "calculated" || causality == "independent";
    if (start_required && !has_start) {
        return "a start value is required";
    }
    if (start_forbidden && has_start) {
        return "a start value is not allowed";
    }
    return "";
}

// What the checker keeps of each variable. The first pass over the XML fills it, and the check of
// the model structure later reads causality and initial back to work out which outputs and initial
// unknowns are due.
struct variable_info {
    std::string type, name, causality, variability;
    std::optional<std::string> initial;
    std::uint32_t vr = 0;
    bool has_start = false;
};

// The letters are compared as plain ASCII ranges, so the answer does not depend on the locale. An
// empty text is refused before text[0] is looked at, which also makes a missing modelIdentifier an
// error in the caller.
bool is_c_identifier(const std::string &text)
{
    if (text.empty() || (text[0] >= '0' && text[0] <= '9')) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
}

// Reads a value reference as an unsigned 32-bit number, or answers nothing when it is missing or
// malformed. Signs and blanks are refused, although std::stoull would accept them.
std::optional<std::uint32_t> reference_of(const xmlNode *node)
{
    const auto text = attribute(node, "valueReference");
    // The order of the tests keeps std::stoull from throwing: it sees only digits, and at most 10
    // of them. Length alone is not enough, since 4294967295 is the largest reference allowed and
    // 4294967296 has 10 digits as well, so the value is compared too.
    if (!text || text->empty() || text->find_first_not_of("0123456789") != std::string::npos ||
        text->size() > 10 || std::stoull(*text) > 0xffffffffull) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(std::stoull(*text));
}

// Every rule the description breaks, one line each; empty when it follows
// them all.
std::vector<std::string> fmi3_rule_violations(const std::string &xml)
{
    // Violations are collected instead of stopping at the first, so one run shows them all. Only
    // malformed XML and a wrong root return at once, because nothing below could be read sensibly
    // then.
    std::vector<std::string> found;
    const ostrel_test::parsed_document doc = ostrel_test::parse_xml(xml);
    if (!doc.ok()) {
        return {"not well-formed XML: " + doc.errors};
    }
    const xmlNode *root = doc.root();
    if (name_of(root) != "fmiModelDescription") {
        return {"the root is " + name_of(root)};
    }
    // A missing attribute compares unequal to "3.0" and is therefore reported as well.
    if (attribute(root, "fmiVersion") != "3.0") {
        found.push_back("fmiVersion is not 3.0");
    }
    for (const char *required : {"modelName", "instantiationToken"}) {
        // Missing and empty are treated alike, because value_or turns the first into the second.
        if (attribute(root, required).value_or("").empty()) {
            found.push_back(std::string("no ") + required);
        }
    }

    // The schema's order of the root's children, each at most once.
    const std::vector<std::string> order = {
        "ModelExchange",   "CoSimulation",  "ScheduledExecution", "UnitDefinitions",
        "TypeDefinitions", "LogCategories", "DefaultExperiment",  "ModelVariables",
        "ModelStructure",  "Annotations"};
    // The highest position in the order reached so far. When UnitDefinitions (3) follows
    // DefaultExperiment (6), 3 < 6 reports it.
    std::size_t last = 0;
    std::set<std::string> seen_children;
    for (const xmlNode *child : child_elements(root)) {
        const auto at = std::find(order.begin(), order.end(), name_of(child));
        if (at == order.end()) {
            found.push_back("unknown element " + name_of(child));
            // Without this skip, the index of an unknown element would be 10, one past the list,
            // and every known element after it would be reported as out of order.
            continue;
        }
        const std::size_t index = static_cast<std::size_t>(at - order.begin());
        // The index test alone lets a repeated element pass, as its index equals last; the set
        // catches that case.
        if (index < last || !seen_children.insert(name_of(child)).second) {
            found.push_back("element " + name_of(child) + " out of the schema's order");
        }
        // Taking the maximum keeps a misplaced element from lowering the mark, so the elements
        // after it are still measured against the furthest one seen.
        last = std::max(last, index);
    }
    const auto cs = child_elements(root, "CoSimulation");
    if (cs.size() != 1) {
        found.push_back("no CoSimulation element");
    } else {
        if (!is_c_identifier(attribute(cs[0], "modelIdentifier").value_or(""))) {
            found.push_back("modelIdentifier is no C identifier");
        }
        // Serializing works on a state that the host has first obtained, so this capability makes
        // sense only together with the other one.
        if (attribute(cs[0], "canSerializeFMUState") == "true" &&
            attribute(cs[0], "canGetAndSetFMUState") != "true") {
            found.push_back("canSerializeFMUState without canGetAndSetFMUState");
        }
    }

    // Has to be filled before the variables are read, because each unit attribute is looked up in
    // it.
    std::set<std::string> units;
    for (const xmlNode *defs : child_elements(root, "UnitDefinitions")) {
        for (const xmlNode *unit : child_elements(defs, "Unit")) {
            if (!units.insert(attribute(unit, "name").value_or("")).second) {
                found.push_back("unit " + attribute(unit, "name").value_or("") + " defined twice");
            }
        }
    }
    std::set<std::string> categories;
    for (const xmlNode *list : child_elements(root, "LogCategories")) {
        for (const xmlNode *category : child_elements(list, "Category")) {
            const std::string name = attribute(category, "name").value_or("");
            if (name.empty() || !categories.insert(name).second) {
                found.push_back("log category '" + name + "' empty or twice");
            }
        }
    }
    for (const xmlNode *experiment : child_elements(root, "DefaultExperiment")) {
        // A missing startTime counts as 0, the value the stop time is then measured from. stopTime
        // and stepSize are optional and are judged only when present.
        const double start = std::stod(attribute(experiment, "startTime").value_or("0"));
        const auto stop = attribute(experiment, "stopTime");
        const auto step = attribute(experiment, "stepSize");
        // Written as a negated comparison, so that a stop equal to the start is reported, and a
        // NaN too, for which every ordering comparison is false.
        if (stop && !(std::stod(*stop) > start)) {
            found.push_back("the default experiment stops before it starts");
        }
        if (step && !(std::stod(*step) > 0.0)) {
            found.push_back("the default step size is not above 0");
        }
    }

    // Variables.
    const std::set<std::string> types = {"Float32", "Float64", "Int8",   "UInt8",       "Int16",
                                         "UInt16",  "Int32",   "UInt32", "Int64",       "UInt64",
                                         "Boolean", "String",  "Binary", "Enumeration", "Clock"};
    // Keyed by value reference, for two later uses: looking up the references in the model
    // structure, and walking the variables in ascending order of reference.
    std::map<std::uint32_t, variable_info> by_vr;
    std::set<std::string> names;
    int independents = 0;
    for (const xmlNode *list : child_elements(root, "ModelVariables")) {
        for (const xmlNode *v : child_elements(list)) {
            variable_info info;
            info.type = name_of(v);
            info.name = attribute(v, "name").value_or("");
            if (types.count(info.type) == 0) {
                found.push_back("unknown variable type " + info.type);
                // An element of unknown type is dropped here, before its reference is stored, so a
                // model structure entry pointing to it is reported as naming no variable.
                continue;
            }
            // A bad name does not end the examination: the variable's reference, causality and
            // start are still checked below.
            if (info.name.empty() || !names.insert(info.name).second) {
                found.push_back("variable name '" + info.name + "' empty or not unique");
            }
            const auto vr = reference_of(v);
            if (!vr) {
                found.push_back(info.name + " has no valid value reference");
                // Without a reference the variable cannot be stored in by_vr, so it is left out of
                // the checks that follow, including the count of independent variables.
                continue;
            }
            info.vr = *vr;
            // Absent attributes get their defaults here, so combination_error sees a causality and
            // a variability in every case. initial stays optional, since its default depends on
            // those two.
            info.causality = attribute(v, "causality").value_or("local");
            info.variability = attribute(v, "variability").value_or(default_variability(info.type));
            info.initial = attribute(v, "initial");
            info.has_start = attribute(v, "start").has_value();
            if (const std::string error = combination_error(info.causality, info.variability,
                                                            info.initial, info.has_start);
                !error.empty()) {
                found.push_back(info.name + ": " + error);
            }
            if (info.causality == "independent") {
                ++independents;
                if (info.type != "Float32" && info.type != "Float64") {
                    found.push_back("the independent variable is no floating point variable");
                }
            }
            // A variable without a unit passes; only a unit that is named must be among those
            // defined.
            if (const auto unit = attribute(v, "unit"); unit && units.count(*unit) == 0) {
                found.push_back(info.name + " names the undefined unit " + *unit);
            }
            // emplace keeps the first variable under a reference and rejects the second, so for a
            // duplicate the model structure is checked against the first one only.
            if (!by_vr.emplace(info.vr, info).second) {
                found.push_back("value reference " + std::to_string(info.vr) + " is not unique");
            }
        }
    }
    // Counted over all variables and reported once, so that none at all is an error just as two
    // are.
    if (independents != 1) {
        found.push_back(std::to_string(independents) + " independent variables, not exactly one");
    }

    // The model structure: every output once in <Output> and nothing else;
    // every output whose initial is approx or calculated, and every
    // calculated parameter, once in <InitialUnknown>; elements in order.
    std::vector<std::uint32_t> outputs, initial_unknowns;
    const std::vector<std::string> structure_order = {
        "Output", "ContinuousStateDerivative", "ClockedState", "InitialUnknown", "EventIndicator"};
    for (const xmlNode *structure : child_elements(root, "ModelStructure")) {
        // Position of the last accepted kind. Unlike the root's children, the same kind may follow
        // itself, as many Output elements do, so only a smaller index is an error.
        std::size_t at = 0;
        for (const xmlNode *entry : child_elements(structure)) {
            const auto kind =
                std::find(structure_order.begin(), structure_order.end(), name_of(entry));
            if (kind == structure_order.end() ||
                static_cast<std::size_t>(kind - structure_order.begin()) < at) {
                found.push_back("model structure element " + name_of(entry) + " out of order");
                continue;
            }
            at = static_cast<std::size_t>(kind - structure_order.begin());
            const auto vr = reference_of(entry);
            // An entry with a bad or unknown reference is not added to the lists, so the
            // comparison at the end may report the gap it leaves as a second violation.
            if (!vr || by_vr.count(*vr) == 0) {
                found.push_back(name_of(entry) + " names no variable");
                continue;
            }
            // An empty list is a statement of its own, that the entry depends on nothing, and
            // holds no reference to look up.
            if (const auto deps = attribute(entry, "dependencies"); deps && !deps->empty()) {
                std::size_t from = 0;
                while (from < deps->size()) {
                    // Takes the list apart at the blanks; the last piece has no blank behind it,
                    // so npos is cut down to the length. For "1 41" the pieces are at 0 to 1 and 2
                    // to 4, then from becomes 5 and the loop ends. Two blanks in a row give an
                    // empty piece, which is skipped.
                    const std::size_t space = std::min(deps->find(' ', from), deps->size());
                    const std::string one = deps->substr(from, space - from);
                    if (!one.empty() &&
                        by_vr.count(static_cast<std::uint32_t>(std::stoul(one))) == 0) {
                        found.push_back(name_of(entry) + " depends on no variable " + one);
                    }
                    from = space + 1;
                }
            }
            (name_of(entry) == "Output" ? outputs : initial_unknowns).push_back(*vr);
        }
    }
    // What the structure ought to list, derived from the variables alone. The map is walked by
    // ascending reference, so both lists come out sorted, which same_set relies on.
    std::vector<std::uint32_t> expected_outputs, expected_unknowns;
    for (const auto &[vr, info] : by_vr) {
        if (info.causality == "output") {
            expected_outputs.push_back(vr);
            const std::string effective = info.initial.value_or("calculated");
            if (effective != "exact") {
                expected_unknowns.push_back(vr);
            }
        } else if (info.causality == "calculatedParameter") {
            expected_unknowns.push_back(vr);
        }
    }
    // Sorts only its own copy of the listed references, because the due ones are sorted already,
    // and the order of the entries in the XML does not matter. Comparing vectors and not sets
    // makes a reference listed twice show: {9, 9} differs from {9}.
    const auto same_set = [](std::vector<std::uint32_t> listed, std::vector<std::uint32_t> due) {
        std::sort(listed.begin(), listed.end());
        return listed == due;
    };
    if (!same_set(outputs, expected_outputs)) {
        found.push_back("<Output> does not list every output exactly once, and nothing else");
    }
    if (!same_set(initial_unknowns, expected_unknowns)) {
        found.push_back("<InitialUnknown> does not list every initial unknown exactly once");
    }
    return found;
}

// ---- The FMU --------------------------------------------------------------------

constexpr const char *model = "Ostrel3";

// The project-relative files of sources/, in the build's order
// (OSTREL3_FILES, comma-separated).
std::vector<std::string> fmi3_files()
{
    std::vector<std::string> files;
    const std::string list = OSTREL3_FILES;
    // Running up to and including list.size() and clamping npos lets the last name through without
    // a comma behind it. For "a,b" the pieces start at 0 and 2, and then at becomes 4 and ends the
    // loop.
    for (std::size_t at = 0; at <= list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        files.push_back(list.substr(at, comma - at));
        at = comma + 1;
    }
    return files;
}

// Unpacks the archive once per test suite into static members, while each test parses the
// description for itself. Fmu3Checker inherits the set-up and is a suite of its own, so it unpacks
// the archive again for its cases.
class Fmu3 : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        dir_ = ostrel_test::scratch_dir();
        // A failure to unpack is not reported here but left in entries_, where SetUp finds it and
        // fails each test with a message.
        entries_ = ostrel_test::unpack(fs::path(OSTREL_BINARY_DIR) / "Ostrel3.fmu", dir_);
        description_text_ = file_text(dir_ / "modelDescription.xml");
    }

    static void TearDownTestSuite()
    {
        std::error_code ignored;
        // The overload with an error code does not throw, so a folder that cannot be removed does
        // not disturb the results.
        fs::remove_all(dir_, ignored);
    }

    void SetUp() override
    {
        // A fatal failure in SetUp keeps GoogleTest from running the test's body. The tests can
        // therefore dereference entries_ and use root() without checking again.
        ASSERT_TRUE(entries_.has_value()) << "cannot unpack Ostrel3.fmu";
        description_ = ostrel_test::parse_xml(description_text_);
        ASSERT_TRUE(description_.ok()) << description_.errors;
    }

    // The nodes belong to the tree parsed into description_, so a pointer obtained from here is of
    // use only within the same test.
    const xmlNode *root() const
    {
        return description_.root();
    }

    // The variable elements by name.
    std::map<std::string, const xmlNode *> variables() const
    {
        std::map<std::string, const xmlNode *> found;
        for (const xmlNode *list : child_elements(root(), "ModelVariables")) {
            for (const xmlNode *v : child_elements(list)) {
                // When two variables share a name the later one wins and the map comes out
                // smaller, which the size check in DescriptionIsTheSignalTable notices.
                found[attribute(v, "name").value_or("")] = v;
            }
        }
        return found;
    }

    static inline fs::path dir_;
    static inline std::optional<std::vector<ostrel_test::archive_entry_info>> entries_;
    static inline std::string description_text_;
    // Not static, unlike the members above: SetUp fills it anew for each test.
    ostrel_test::parsed_document description_;
};

TEST_F(Fmu3, DescriptionFollowsTheStandardsRules)
{
    const std::vector<std::string> violations = fmi3_rule_violations(description_text_);
    EXPECT_TRUE(violations.empty()) << testing::PrintToString(violations);
}

// The checker is no check that cannot fail: each rule, broken on purpose in
// a copy of the shipped description, is reported.
struct broken_rule {
    // Names the case in GoogleTest's output, through PrintTo.
    const char *what;
    // Searched for literally in the description, so it must follow the generator's attribute order
    // and spacing. Only the first place where it occurs is changed.
    const char *replace;
    const char *with;
    const char *reported; // a piece of the violation expected
};

// GoogleTest finds this function through the argument's namespace and uses it to show the
// parameter; without it the struct would be printed as raw bytes.
void PrintTo(const broken_rule &b, std::ostream *os)
{
    *os << b.what;
}

// Fmu3 already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in testing::Test a second time.
class Fmu3Checker : public Fmu3, public testing::WithParamInterface<broken_rule> {};

// Each case is one edit of the shipped text and relies on numbers found there: 9 and 14 must be
// references listed in the model structure, and 41 must belong to no variable. When the signal
// table is renumbered, these cases have to follow.
const broken_rule broken_rules[] = {
    {"a value reference twice", "name=\"vel_ref_in\" valueReference=\"2\"",
     "name=\"vel_ref_in\" valueReference=\"1\"", "value reference 1 is not unique"},
    {"a name twice", "name=\"vel_ref_in\"", "name=\"pos_ref\"", "not unique"},
    {"an output missing from the structure", "<Output valueReference=\"9\" dependencies=\"\"/>", "",
     "<Output> does not list every output"},
    {"an input in the structure's outputs", "<Output valueReference=\"9\"",
     "<Output valueReference=\"1\" dependencies=\"\"/>\n    <Output valueReference=\"9\"",
     "<Output> does not list every output"},
    {"an initial unknown missing", "<InitialUnknown valueReference=\"14\" dependencies=\"\"/>", "",
     "<InitialUnknown> does not list"},
    {"a start on a calculated output", "initial=\"calculated\" unit=\"A\"",
     "initial=\"calculated\" unit=\"A\" start=\"0\"", "a start value is not allowed"},
    {"an input without start", "unit=\"rad\" start=\"0\"", "unit=\"rad\"",
     "a start value is required"},
    {"a continuous parameter", "variability=\"tunable\"", "variability=\"continuous\"",
     "variability continuous is not allowed with causality parameter"},
    {"a calculated parameter value", "variability=\"tunable\" unit=\"selector\"",
     "variability=\"tunable\" initial=\"calculated\" unit=\"selector\"",
     "initial=\"calculated\" is not allowed"},
    {"a second independent variable", "causality=\"input\"", "causality=\"independent\"",
     "independent variables, not exactly one"},
    {"a start on time", "causality=\"independent\" variability=\"continuous\" unit=\"s\"",
     "causality=\"independent\" variability=\"continuous\" unit=\"s\" start=\"0\"",
     "a start value is not allowed"},
    {"an undefined unit", "<Unit name=\"rad/s2\"><BaseUnit s=\"-2\" rad=\"1\"/></Unit>", "",
     "undefined unit rad/s2"},
    {"FMI 2.0", "fmiVersion=\"3.0\"", "fmiVersion=\"2.0\"", "fmiVersion is not 3.0"},
    {"the experiment before the units", "  <UnitDefinitions>",
     "  <DefaultExperiment stepSize=\"1\"/>\n  <UnitDefinitions>", "out of the schema's order"},
    {"a dependency on nothing", "<Output valueReference=\"9\" dependencies=\"\"",
     "<Output valueReference=\"9\" dependencies=\"41\"", "depends on no variable 41"},
};

INSTANTIATE_TEST_SUITE_P(Broken, Fmu3Checker, testing::ValuesIn(broken_rules));

TEST_P(Fmu3Checker, ReportsTheBrokenRule)
{
    const broken_rule &b = GetParam();
    // A copy, because the text is static and the other cases need it unchanged.
    std::string text = description_text_;
    const std::size_t at = text.find(b.replace);
    // A piece that no longer occurs in the description fails here and names itself. Going on would
    // make replace throw, since npos lies beyond the end of the text.
    ASSERT_NE(at, std::string::npos) << b.replace;
    text.replace(at, std::string(b.replace).size(), b.with);
    const std::vector<std::string> violations = fmi3_rule_violations(text);
    // One edit can break several rules, so it is enough that the expected one is among them.
    // Turning an input into a second independent variable, for instance, also leaves it with a
    // start value it must not have.
    const bool reported =
        std::any_of(violations.begin(), violations.end(),
                    [&](const std::string &v) { return v.find(b.reported) != std::string::npos; });
    EXPECT_TRUE(reported) << testing::PrintToString(violations);
}

// The description says what the signal table says, with time at 0.
TEST_F(Fmu3, DescriptionIsTheSignalTable)
{
    EXPECT_EQ(attribute(root(), "modelName"), model);
    EXPECT_EQ(attribute(root(), "instantiationToken"),
              ostrel_gen::table_guid(model, ostrel::signals));
    // The token depends on the model's name as well as on the table: the same signals under the
    // name Ostrel give a different one.
    EXPECT_NE(attribute(root(), "instantiationToken"),
              ostrel_gen::table_guid("Ostrel", ostrel::signals));
    EXPECT_EQ(attribute(root(), "generationTool"), "ostrel_gen " OSTREL_VERSION_TEXT);
    EXPECT_EQ(attribute(root(), "generationDateAndTime"),
              ostrel_gen::utc_date_time(OSTREL_DATE_EPOCH));

    const auto vars = variables();
    // The one extra is time, which has no row in the signal table. Together with the search for
    // each row's name below, this shows that the description has no further variables.
    ASSERT_EQ(vars.size(), ostrel::signal_count + 1);
    const xmlNode *time = vars.at("time");
    EXPECT_EQ(attribute(time, "valueReference"), "0");
    EXPECT_EQ(attribute(time, "causality"), "independent");
    EXPECT_EQ(name_of(time), "Float64");
    for (const ostrel::signal_row &row : ostrel::signals) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(vars.count(row.name), 1u);
        const xmlNode *v = vars.at(row.name);
        EXPECT_EQ(name_of(v), "Float64");
        EXPECT_EQ(attribute(v, "valueReference"), std::to_string(row.vr));
        EXPECT_EQ(attribute(v, "description"), row.meaning);
        EXPECT_EQ(attribute(v, "unit"), row.unit);
        EXPECT_EQ(attribute(v, "causality"), ostrel::role_name(row.causality));
        const char *variability = row.causality == ostrel::role::input    ? "continuous"
                                  : row.causality == ostrel::role::output ? "discrete"
                                                                          : "tunable";
        EXPECT_EQ(attribute(v, "variability"), variability);
        // Inputs and parameters have a start value in any case, an output only when its row says
        // reset_by_init. An output without that flag must be described as initial="calculated" and
        // carry no start.
        const bool exact = row.causality != ostrel::role::output || row.reset_by_init;
        if (row.causality == ostrel::role::output) {
            EXPECT_EQ(attribute(v, "initial"), exact ? "exact" : "calculated");
        } else {
            // The attribute is expected to be left out here, as "exact" is already the default for
            // inputs and parameters.
            EXPECT_FALSE(attribute(v, "initial").has_value());
        }
        const auto start = attribute(v, "start");
        // Has to be fatal, because start is dereferenced below whenever exact holds.
        ASSERT_EQ(start.has_value(), exact);
        if (exact) {
            // The text must convert back to the very double in the table, so the generator has to
            // write enough digits for that.
            EXPECT_TRUE(
                ostrel_test::bits_equal(std::strtod(start->c_str(), nullptr), row.default_value))
                << *start;
        }
    }
    const auto experiments = child_elements(root(), "DefaultExperiment");
    ASSERT_EQ(experiments.size(), 1u);
    // A missing stepSize becomes an empty text, which strtod reads as 0.0, so it fails the
    // comparison with 1e-4.
    EXPECT_TRUE(ostrel_test::bits_equal(
        std::strtod(attribute(experiments[0], "stepSize").value_or("").c_str(), nullptr), 1e-4))
        << "the default step is the controller's period";
}

// What the description promises, the loaded library does: each start value
// is what a fresh instance reads, and exactly the variables the rules let a
// host set can be set, before the first step and in Step Mode.
TEST_F(Fmu3, LibraryBehavesAsTheDescriptionSays)
{
    // Declared before fmi and therefore destroyed after it, so the library outlives the object
    // that calls into it.
    ostrel_test::loaded_library lib(OSTREL3_SO);
    const ostrel_fmi3_test::fmi3_api fmi(lib);
    // The token comes from the description itself, so the library must accept exactly what an
    // importer would pass. All options are off and no callbacks are given; without Event Mode,
    // leaving Initialization Mode leads straight to Step Mode, which the second phase relies on.
    const fmi3Instance c = fmi.InstantiateCoSimulation(
        "check", attribute(root(), "instantiationToken")->c_str(), nullptr, fmi3False, fmi3False,
        fmi3False, fmi3False, nullptr, 0, nullptr, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    const auto vars = variables();
    // Both phases use the same instance, and the order is fixed: initialization takes it out of
    // the Instantiated state for good, unless it is reset.
    for (int phase = 0; phase < 2; ++phase) {
        SCOPED_TRACE(phase == 0 ? "Instantiated" : "Step Mode");
        if (phase == 1) {
            ASSERT_EQ(fmi.EnterInitializationMode(c, fmi3False, 0.0, 0.0, fmi3False, 0.0), fmi3OK);
            ASSERT_EQ(fmi.ExitInitializationMode(c), fmi3OK);
        }
        for (const auto &[name, v] : vars) {
            SCOPED_TRACE(name);
            const fmi3ValueReference vr =
                static_cast<fmi3ValueReference>(std::stoul(*attribute(v, "valueReference")));
            // Preset to -1.0 so that a call which reports success but writes nothing does not pass
            // for a start value of 0.
            double value = -1.0;
            ASSERT_EQ(fmi.GetFloat64(c, &vr, 1, &value, 1), fmi3OK);
            // Start values are compared only before initialization, as initializing may compute
            // new values for the outputs.
            if (const auto start = attribute(v, "start"); start && phase == 0) {
                EXPECT_TRUE(ostrel_test::bits_equal(value, std::strtod(start->c_str(), nullptr)));
            }
            const std::string causality = attribute(v, "causality").value_or("local");
            // Fills in the default of initial for the causality. For time this gives "exact" as
            // well, which is why the rule below excludes the independent variable separately.
            const bool exact =
                attribute(v, "initial").value_or(causality == "output" ? "calculated" : "exact") ==
                "exact";
            // Before initialization the host may set whatever has an exact initial value, except
            // time; in Step Mode only inputs and the parameters, which are tunable. An output with
            // initial="exact" is thus settable in the first phase and refused in the second.
            const bool settable = phase == 0 ? causality != "independent" && exact
                                             : causality == "input" || causality == "parameter";
            // Writes back the value just read, so an accepted call leaves the instance as it was.
            // A refused one must not make the instance unusable either, since the next variable is
            // read from it and has to succeed.
            EXPECT_EQ(fmi.SetFloat64(c, &vr, 1, &value, 1), settable ? fmi3OK : fmi3Error);
        }
    }
    fmi.FreeInstance(c);
}

// ---- The archive and its documentation -----------------------------------------

TEST_F(Fmu3, ArchiveHoldsTheFmi3FilesAtItsRoot)
{
    std::vector<std::string> names;
    for (const ostrel_test::archive_entry_info &e : *entries_) {
        // Directories would be entries that are not regular files, so the archive is expected to
        // contain none.
        EXPECT_TRUE(e.regular_file) << e.name;
        names.push_back(e.name);
    }
    const std::string binary = "binaries/x86_64-linux/Ostrel3.so";
    std::vector<std::string> expected = {"modelDescription.xml", binary};
    for (const std::string &file : fmi3_files()) {
        // The folders of the project are dropped, so a file a/b.cpp is packed as sources/b.cpp.
        const std::string entry = "sources/" + fs::path(file).filename().string();
        expected.push_back(entry);
        EXPECT_EQ(file_text(dir_ / entry), file_text(fs::path(OSTREL_SOURCE_DIR) / file)) << entry;
    }
    for (const char *more : {"sources/buildDescription.xml", "sources/Ostrel3.map",
                             "sources/Ostrel3.def", "documentation/index.html"}) {
        expected.push_back(more);
    }
    // Compares the sequences, not only the sets, so the order of the entries is fixed too: the
    // description first, then the binary, the sources in the build's order, and the remaining
    // files.
    EXPECT_EQ(names, expected);
    EXPECT_EQ(file_text(dir_ / binary), file_text(OSTREL3_SO)) << "not the built library";
    // Nothing of the FMI 2.0 unit: no named ports, no FMI 2.0 wrapper.
    for (const char *absent :
         {"sources/_Ostrel_fmu_wrapper.cpp", "sources/kestu_fmu.cpp", "sources/ostrel_fmi2.h"}) {
        EXPECT_EQ(std::count(names.begin(), names.end(), absent), 0) << absent;
    }
    // Each unpacked file must equal its counterpart in the build's staging folder, so an archive
    // left over from an earlier build shows up here.
    for (const std::string &name : names) {
        EXPECT_EQ(file_text(dir_ / name),
                  file_text(fs::path(OSTREL_BINARY_DIR) / "fmu" / model / name))
            << "the staging folder differs: " << name;
    }
}

TEST_F(Fmu3, DocumentationListsEveryVariableAndPlatform)
{
    const ostrel_test::parsed_document html =
        ostrel_test::parse_html(file_text(dir_ / "documentation/index.html"));
    ASSERT_TRUE(html.ok()) << html.errors;
    // The page is used in two ways: fixed fragments are searched for in its text, while the table
    // is read from the parsed tree.
    const std::string page = file_text(dir_ / "documentation/index.html");
    EXPECT_NE(page.find("<code>binaries/x86_64-linux/Ostrel3.so</code>"), std::string::npos);
    EXPECT_NE(page.find("<h2>No clock</h2>"), std::string::npos);
    EXPECT_NE(page.find("<pre id=\"source-build\">" + ostrel_gen::source_build_command(model)),
              std::string::npos);
    // One row per variable of the description, in its order, with its
    // reference, name, start value (none for a calculated output and for
    // time), causality, unit and description.
    const std::vector<std::vector<std::string>> rows =
        ostrel_test::table_rows(html.root(), "variables");
    // Collected in document order. The map from variables() would sort by name and could not show
    // whether the rows follow the description.
    std::vector<const xmlNode *> described;
    for (const xmlNode *list : child_elements(root(), "ModelVariables")) {
        for (const xmlNode *v : child_elements(list)) {
            described.push_back(v);
        }
    }
    ASSERT_EQ(described.size(), 1 + ostrel::signal_count) << "time and every signal";
    // Must be fatal, since the loop uses one index for both lists.
    ASSERT_EQ(rows.size(), described.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const xmlNode *v = described[i];
        SCOPED_TRACE(attribute(v, "name").value_or("?"));
        ASSERT_EQ(rows[i].size(), 6u);
        EXPECT_EQ(rows[i][0], attribute(v, "valueReference"));
        EXPECT_EQ(rows[i][1], attribute(v, "name"));
        if (const auto start = attribute(v, "start")) {
            // Compared as text, so the page has to spell the number just as the description does,
            // not merely give an equal value.
            EXPECT_EQ(rows[i][2], *start);
        } else {
            // Instead of a number the page states the reason: "none: independent" for time and
            // "none: calculated" for an output without a start value.
            const std::string why = attribute(v, "causality") == "independent"
                                        ? "independent"
                                        : attribute(v, "initial").value_or("?");
            EXPECT_EQ(rows[i][2], "none: " + why);
        }
        EXPECT_EQ(rows[i][3], attribute(v, "causality"));
        EXPECT_EQ(rows[i][4], attribute(v, "unit"));
        EXPECT_EQ(rows[i][5], attribute(v, "description"));
    }
}

// The same table and date give the same bytes; the generator refuses a
// table it cannot describe.
TEST_F(Fmu3, GeneratorIsRepeatableAndRefusesWhatItCannotDescribe)
{
    // Calls the generator directly with the table and date of the build and expects the shipped
    // text byte for byte. Anything taken from the clock or from an unstable order would show here.
    EXPECT_EQ(ostrel_gen::fmi3_model_description(model, ostrel::signals, OSTREL_DATE_EPOCH),
              description_text_);
    const fs::path again = ostrel_test::scratch_dir();
    const std::string gen = std::string("\"") + OSTREL_GEN + "\" ";
    // The documentation is produced by running the generator program, so its command line and its
    // writing to standard output are tested as well.
    ASSERT_EQ(std::system((gen + "fmi3-documentation Ostrel3 x86_64-linux > " +
                           (again / "index.html").string())
                              .c_str()),
              0);
    EXPECT_EQ(file_text(again / "index.html"), file_text(dir_ / "documentation/index.html"));
    fs::remove_all(again);

    // A copy that can be changed freely. Row 3 is restored from the table before each new change,
    // so each case differs from the real table in one field only.
    std::vector<ostrel::signal_row> rows(ostrel::signals.begin(), ostrel::signals.end());
    // A unit the generator is expected to have no definition for; it must refuse the row instead
    // of naming a unit that the description does not define.
    rows[3].unit = "furlong";
    EXPECT_THROW(ostrel_gen::fmi3_model_description(model, rows, OSTREL_DATE_EPOCH),
                 std::invalid_argument);
    rows[3] = ostrel::signals[3];
    // Reference 0 belongs to time, so a signal that claims it would break the uniqueness of the
    // references.
    rows[3].vr = 0;
    EXPECT_THROW(ostrel_gen::fmi3_model_description(model, rows, OSTREL_DATE_EPOCH),
                 std::invalid_argument);
    rows[3] = ostrel::signals[3];
    // One changed default must be enough to change the token, so that a library and a description
    // made from different tables do not match. The check needs a value other than the row's own.
    rows[3].default_value = 1.0;
    const std::string changed = ostrel_gen::fmi3_model_description(model, rows, OSTREL_DATE_EPOCH);
    EXPECT_EQ(changed.find(*attribute(root(), "instantiationToken")), std::string::npos)
        << "a changed table keeps the token";
    // A list with one platform the generator does not know, which must be refused and not written
    // into the page.
    const std::string_view unknown[] = {"mars-linux"};
    EXPECT_THROW(ostrel_gen::fmi3_documentation_html(model, ostrel::signals, unknown),
                 std::invalid_argument);
}

} // namespace
