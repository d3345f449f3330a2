// The FMUs as a host receives them: each archive holds, at its root, the
// model description, the built library and the documentation; the
// description follows the FMI 2.0 rules and the signal table; every
// variable it lists is the library signal of that name under that value
// reference, and starts where the description says.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exact.h"
#include "fmu_archive.h"
#include "fmu_description.h"
#include "host_support.h"
#include "loaded_library.h"
#include "ostrel.h"
#include "ostrel_fmi2.h"
#include "xml_view.h"

namespace {

namespace fs = std::filesystem;
using ostrel_test::archive_entry_info;
using ostrel_test::attribute;
using ostrel_test::child_elements;
using ostrel_test::descendants;
using ostrel_test::file_text;
using ostrel_test::scratch_dir;
using ostrel_test::unpack;

// The library's sources and headers, project-relative, in the build's
// order (OSTREL_LIBRARY_FILES, comma-separated).
std::vector<std::string> library_files()
{
    // Commas split the list. For "a.cpp,b.h" the first pass takes characters 0 to 4 and moves to
    // 6; the second finds no comma, so std::min turns npos into the size, 9, and "b.h" runs to the
    // end. The position is then 10, past the size, and the loop stops. An empty list gives one
    // empty name, because the loop also runs when the position equals the size.
    std::vector<std::string> files;
    std::string list = OSTREL_LIBRARY_FILES;
    for (std::size_t at = 0; at <= list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        files.push_back(list.substr(at, comma - at));
        at = comma + 1;
    }
    return files;
}

// Any name other than "Ostrel" gets the OstrelB library, so a third model needs its own case here.
std::string built_library(const std::string &model)
{
    return model == "Ostrel" ? OSTREL_SO : OSTRELB_SO;
}

// The FMI 2.0 rules on causality, variability and initial (the standard's
// table of combinations and its cases A to E), written out on their own.
// Answers "" when the combination is legal, else what is wrong.
std::string fmi_combination_error(const std::string &causality, const std::string &variability,
                                  const std::optional<std::string> &initial, bool has_start)
{
    // The outer key is the causality, the set its permitted variabilities. This is looked up
    // first, so the later steps can assume a legal pair.
    const std::map<std::string, std::set<std::string>> variabilities = {
        {"parameter", {"fixed", "tunable"}},
        {"calculatedParameter", {"fixed", "tunable"}},
        {"input", {"discrete", "continuous"}},
        {"output", {"constant", "discrete", "continuous"}},
        {"local", {"constant", "fixed", "tunable", "discrete", "continuous"}},
        {"independent", {"continuous"}},
    };
    const auto allowed = variabilities.find(causality);
    if (allowed == variabilities.end()) {
        return "unknown causality " + causality;
    }
    if (allowed->second.count(variability) == 0) {
        return "variability " + variability + " is not allowed with causality " + causality;
    }
    // Which initial values are allowed, and the one meant when it is absent.
    std::set<std::string> initials;
    // Stays empty for input and independent. With the empty set of initials, any initial attribute
    // on them is refused, and the effective value is then neither exact, approx nor calculated.
    std::string implied;
    // Constant is tested before the causality, so a constant output accepts only "exact" and does
    // not reach the wider choice of case C.
    if (variability == "constant" || causality == "parameter") { // case A
        initials = {"exact"};
        implied = "exact";
    } else if (causality == "calculatedParameter" ||
               (causality == "local" && (variability == "fixed" || variability == "tunable"))) {
        initials = {"approx", "calculated"}; // case B
        implied = "calculated";
    } else if (causality == "output" || causality == "local") { // case C
        initials = {"exact", "approx", "calculated"};
        implied = "calculated";
    } // cases D (input) and E (independent): no initial at all
    if (initial && initials.count(*initial) == 0) {
        return "initial=\"" + *initial + "\" is not allowed here";
    }
    // An absent initial counts as the implied one. A continuous output without initial becomes
    // "calculated", so a start value on it is an error; a tunable parameter without initial
    // becomes "exact", so a missing start is the error.
    const std::string effective = initial.value_or(implied);
    // Input is named on its own because it has no effective initial that could ask for the start
    // value.
    const bool start_required = causality == "input" || causality == "parameter" ||
                                variability == "constant" || effective == "exact" ||
                                effective == "approx";
    // Independent is named on its own for the same reason: its effective initial is empty, yet it
    // may not carry a start value.
    const bool start_forbidden = effective == "calculated" || causality == "independent";
    if (start_required && !has_start) {
        return "a start value is required";
    }
    if (start_forbidden && has_start) {
        return "a start value is not allowed";
    }
    return "";
}

// The description's start text as a double; nothing when it is absent or
// not a whole number.
std::optional<double> start_of(const xmlNode *real)
{
    // The result separates text that is a number from its first to its last character from
    // everything else. "0.05" gives 0.05, while "0.05x" leaves the end pointer on the x and gives
    // nothing. Empty text needs its own test, since strtod stops at once on the terminating zero
    // and the end check alone would accept it.
    const auto text = attribute(real, "start");
    if (!text) {
        return std::nullopt;
    }
    char *end = nullptr;
    const double value = std::strtod(text->c_str(), &end);
    if (text->empty() || *end != '\0') {
        return std::nullopt;
    }
    return value;
}

// Fixture shared by all the tests, with the model's name as its parameter. Each test unpacks the
// archive into its own scratch folder and parses the description afresh, so no test depends on
// what another did to the files.
class Fmu : public ::testing::TestWithParam<std::string> {
  protected:
    // The order matters: the description can be read only once the archive is unpacked, and the
    // variables come from the parsed tree. A failed ASSERT here makes GoogleTest skip the test's
    // body, so the bodies may rely on a parsed description.
    void SetUp() override
    {
        dir_ = scratch_dir();
        const auto entries = unpack(archive_path(), dir_);
        ASSERT_TRUE(entries.has_value()) << "cannot unpack " << archive_path();
        entries_ = *entries;
        description_ = ostrel_test::parse_xml(file_text(dir_ / "modelDescription.xml"));
        ASSERT_TRUE(description_.ok()) << description_.errors;
        variables_ = descendants(description_.root(), "ScalarVariable");
    }

    // Runs after a failed SetUp too. With the error code, remove_all reports a file system failure
    // there instead of throwing, so a folder that cannot be removed does not fail the test.
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    const std::string &model() const
    {
        return GetParam();
    }
    fs::path archive_path() const
    {
        return fs::path(OSTREL_BINARY_DIR) / (model() + ".fmu");
    }
    fs::path staging() const
    {
        return fs::path(OSTREL_BINARY_DIR) / "fmu" / model();
    }
    // The path inside the archive. The same relative path finds the library under the unpacked
    // folder and under the staging folder.
    std::string library_entry() const
    {
        return "binaries/linux64/" + model() + ".so";
    }
    const xmlNode *root() const
    {
        return description_.root();
    }
    // Null stands for no Real child as well as for more than one, so a caller's null check also
    // proves that the Real is unique.
    const xmlNode *real_of(const xmlNode *variable) const
    {
        const auto reals = child_elements(variable, "Real");
        return reals.size() == 1 ? reals.front() : nullptr;
    }

    fs::path dir_;
    // In the order unpack returned them; the tests compare that order and hand it on when they
    // pack again.
    std::vector<archive_entry_info> entries_;
    ostrel_test::parsed_document description_;
    // Pointers to nodes of the tree behind description_, in document order. Parsing into
    // description_ again would require filling this list again.
    std::vector<const xmlNode *> variables_;
};

// Builds the full list of expected entries in order and compares it as a whole, so a missing,
// extra or misplaced entry fails. The contents are then compared with the project's files, the
// built library and the staging folder.
TEST_P(Fmu, ArchiveHoldsExactlyTheFmuFilesAtItsRoot)
{
    std::vector<std::string> names;
    for (const archive_entry_info &e : entries_) {
        EXPECT_TRUE(e.regular_file) << e.name;
        names.push_back(e.name);
    }
    // The library's sources and headers, flat in sources/, each the
    // project's file byte for byte, then the two export lists and the build
    // description.
    std::vector<std::string> expected = {"modelDescription.xml", library_entry()};
    for (const std::string &file : library_files()) {
        // Only the last part of the path is kept: "src/x.cpp" would become "sources/x.cpp". Two
        // library files with the same file name in different folders would therefore claim one
        // entry.
        const std::string entry = "sources/" + fs::path(file).filename().string();
        expected.push_back(entry);
        EXPECT_EQ(file_text(dir_ / entry), file_text(fs::path(OSTREL_SOURCE_DIR) / file)) << entry;
    }
    expected.push_back("sources/" + model() + ".map");
    expected.push_back("sources/" + model() + ".def");
    expected.push_back("sources/buildDescription.xml");
    expected.push_back("documentation/index.html");
    EXPECT_EQ(names, expected);
    EXPECT_EQ(file_text(dir_ / library_entry()), file_text(built_library(model())))
        << "the archived library is not the built one";
    // <SourceFiles> names the compiled ones, the .cpp files, in sources/.
    std::vector<std::string> compiled;
    for (const xmlNode *file : descendants(root(), "File")) {
        // A File element without a name becomes "sources/?", which matches no .cpp entry and shows
        // up in the comparison below.
        compiled.push_back("sources/" + attribute(file, "name").value_or("?"));
    }
    std::vector<std::string> cpp_entries;
    // copy_if keeps the order of the library files, so the description must list the compiled
    // sources in the build's order too.
    std::copy_if(expected.begin(), expected.end(), std::back_inserter(cpp_entries),
                 [](const std::string &e) { return e.ends_with(".cpp"); });
    EXPECT_EQ(compiled, cpp_entries);
    // The staging folder, which folder-reading hosts load, holds the same files.
    for (const std::string &name : names) {
        EXPECT_EQ(file_text(dir_ / name), file_text(staging() / name)) << name;
    }
}

// Packing the same files again, with other file times, at another time of
// day, gives the same bytes; so do the generators run again.
TEST_P(Fmu, ArchiveBytesDependOnTheFilesContentsOnly)
{
    // A separate copy, so that changing the file times leaves the staging folder as the build made
    // it.
    const fs::path again = scratch_dir();
    fs::copy(staging(), again, fs::copy_options::recursive);
    // 400 days back, so any file time that got into the archive would change its bytes.
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    for (const auto &entry : fs::recursive_directory_iterator(again)) {
        fs::last_write_time(entry.path(), long_ago);
    }
    const fs::path repacked = again / "repacked.fmu";
    std::string entries;
    // The names go to the packer in the order the archive holds them, because a different order
    // would change the bytes even with equal contents.
    for (const archive_entry_info &e : entries_) {
        entries += " " + e.name;
    }
    const std::string pack = std::string("\"") + OSTREL_ZIP + "\" " + repacked.string() + " " +
                             std::to_string(OSTREL_DATE_EPOCH) + " " + again.string() + entries;
    ASSERT_EQ(std::system(pack.c_str()), 0) << pack;
    // Compared inside EXPECT_TRUE, so a mismatch prints the short message and not two binary
    // archives.
    EXPECT_TRUE(file_text(repacked) == file_text(archive_path()))
        << "repacking changed the archive's bytes";

    const fs::path xml = again / "again.xml";
    const fs::path html = again / "again.html";
    const std::string gen = std::string("\"") + OSTREL_GEN + "\" ";
    // The generator is given the source names that the description itself lists, in the same order
    // and without the sources/ prefix. Its standard output is redirected into a file, which must
    // then equal the archived one.
    std::string sources;
    for (const xmlNode *file : descendants(root(), "File")) {
        sources += " " + attribute(file, "name").value_or("?");
    }
    ASSERT_EQ(std::system((gen + "model-description " + model() + " " +
                           std::to_string(OSTREL_DATE_EPOCH) + sources + " > " + xml.string())
                              .c_str()),
              0);
    ASSERT_EQ(
        std::system((gen + "fmu-documentation " + model() + " linux64 > " + html.string()).c_str()),
        0);
    EXPECT_EQ(file_text(xml), file_text(dir_ / "modelDescription.xml"));
    EXPECT_EQ(file_text(html), file_text(dir_ / "documentation/index.html"));
    fs::remove_all(again);
}

TEST_P(Fmu, RootNamesTheModelItsGuidAndItsFixedDate)
{
    ASSERT_EQ(ostrel_test::name_of(root()), "fmiModelDescription");
    // The attributes come back as optionals, and an empty optional equals no text, so a missing
    // attribute fails these comparisons just as a wrong one does.
    EXPECT_EQ(attribute(root(), "fmiVersion"), "2.0");
    EXPECT_EQ(attribute(root(), "modelName"), model());
    EXPECT_EQ(attribute(root(), "guid"), ostrel_gen::table_guid(model(), ostrel_gen::signals));
    // The GUID must depend on the model's name as well as on the table: the same signals under the
    // other name must give another GUID, so a host can tell the two FMUs apart.
    const std::string other = model() == "Ostrel" ? "OstrelB" : "Ostrel";
    EXPECT_NE(attribute(root(), "guid"), ostrel_gen::table_guid(other, ostrel_gen::signals));
    EXPECT_EQ(attribute(root(), "generationTool"), "ostrel_gen " OSTREL_VERSION_TEXT);
    EXPECT_EQ(attribute(root(), "variableNamingConvention"), "flat");
    EXPECT_EQ(attribute(root(), "numberOfEventIndicators"), "0");

    // The same epoch that is handed to the packer and the generator. It is broken down in UTC, as
    // the closing Z of the text says; local time would make the result depend on the machine's
    // time zone.
    const std::time_t epoch = OSTREL_DATE_EPOCH;
    std::tm utc{};
    ASSERT_NE(gmtime_r(&epoch, &utc), nullptr);
    // With a four-digit year the text takes 20 characters and the terminating zero, so 32 bytes
    // are enough.
    char expected[32];
    std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%SZ", &utc);
    EXPECT_EQ(attribute(root(), "generationDateAndTime"), std::string(expected));
}

// Compares the complete attribute map of the one CoSimulation element, so an attribute added to or
// dropped from the description fails until the map is changed with it. The spelling
// canRunAsynchronuously is the one the FMI 2.0 standard uses and must stay.
TEST_P(Fmu, CoSimulationFlagsTellTheTruth)
{
    const auto cosim = child_elements(root(), "CoSimulation");
    ASSERT_EQ(cosim.size(), 1u);
    EXPECT_TRUE(child_elements(root(), "ModelExchange").empty());
    // Why each value holds, in the wrapper's terms:
    const std::map<std::string, std::string> expected = {
        {"modelIdentifier", model()},
        {"needsExecutionTool", "false"},
        // fmi2DoStep takes any step length.
        {"canHandleVariableCommunicationStepSize", "true"},
        // fmi2SetRealInputDerivatives and fmi2GetRealOutputDerivatives refuse.
        {"canInterpolateInputs", "false"},
        {"maxOutputDerivativeOrder", "0"},
        // Every step is complete when fmi2DoStep returns.
        {"canRunAsynchronuously", "false"},
        // All instances share the one controller of the loaded library.
        {"canBeInstantiatedOnlyOncePerProcess", "true"},
        // The instance record comes from calloc, never from the host's callbacks.
        {"canNotUseMemoryManagementFunctions", "true"},
        // The FMU-state functions and the directional derivative refuse.
        {"canGetAndSetFMUstate", "false"},
        {"canSerializeFMUstate", "false"},
        {"providesDirectionalDerivative", "false"},
    };
    EXPECT_EQ(ostrel_test::attributes(cosim.front()), expected);
}

TEST_P(Fmu, ElementsComeInSchemaOrder)
{
    const std::vector<std::string> schema = {
        "ModelExchange",     "CoSimulation",   "UnitDefinitions",
        "TypeDefinitions",   "LogCategories",  "DefaultExperiment",
        "VendorAnnotations", "ModelVariables", "ModelStructure"};
    // Answers "" when each child is known and stands strictly later in the order than the one
    // before it. Gaps are allowed, so optional elements may be absent. CoSimulation at 1, then
    // DefaultExperiment at 5, then ModelVariables at 7 passes; a second CoSimulation gives 1 after
    // 1 and is reported.
    auto in_order = [](const std::vector<const xmlNode *> &children,
                       const std::vector<std::string> &order) {
        std::size_t last = 0;
        // Needed because position 0 is a real place in the order: without this flag, a first child
        // such as Outputs or Real at position 0 would be taken for a repeat of the initial 0.
        bool first = true;
        for (const xmlNode *child : children) {
            const auto at = std::find(order.begin(), order.end(), ostrel_test::name_of(child));
            if (at == order.end()) {
                return "unexpected element " + ostrel_test::name_of(child);
            }
            const auto position = static_cast<std::size_t>(at - order.begin());
            if (!first && position <= last) {
                return ostrel_test::name_of(child) + " is out of order or repeated";
            }
            first = false;
            last = position;
        }
        // A std::string and not a bare "", since all returns of the lambda must have the same type
        // for it to be deduced.
        return std::string();
    };
    EXPECT_EQ(in_order(child_elements(root()), schema), "");
    // The order check accepts absent elements, so the mandatory ones are counted separately.
    for (const char *required : {"CoSimulation", "ModelVariables", "ModelStructure"}) {
        EXPECT_EQ(child_elements(root(), required).size(), 1u) << required;
    }
    const auto structure = child_elements(root(), "ModelStructure");
    ASSERT_EQ(structure.size(), 1u);
    EXPECT_EQ(in_order(child_elements(structure[0]), {"Outputs", "Derivatives", "InitialUnknowns"}),
              "");
    // Since in_order refuses repeats, a unit may have at most one BaseUnit and one DisplayUnit
    // here.
    for (const xmlNode *unit : descendants(root(), "Unit")) {
        EXPECT_EQ(in_order(child_elements(unit), {"BaseUnit", "DisplayUnit"}), "");
    }
    for (const xmlNode *v : variables_) {
        const auto children = child_elements(v);
        ASSERT_FALSE(children.empty());
        EXPECT_EQ(ostrel_test::name_of(children.front()), "Real");
        EXPECT_EQ(in_order(children, {"Real", "Annotations"}), "");
    }

    const auto experiment = child_elements(root(), "DefaultExperiment");
    ASSERT_EQ(experiment.size(), 1u);
    EXPECT_EQ(std::strtod(attribute(experiment[0], "startTime").value_or("x").c_str(), nullptr),
              0.0);
    // 500 steps of 100 us: FMPy (at most 1000 steps) and the FMU Compliance
    // Checker (stop time over 500) both step at 100 us by their own rules.
    const double stop =
        std::strtod(attribute(experiment[0], "stopTime").value_or("x").c_str(), nullptr);
    EXPECT_EQ(stop, 0.05);
    // Compared without a tolerance: the quotient must be the very double that 1e-4 is, and 0.05 /
    // 1e-4 is about 500, well within the 1000 steps below.
    EXPECT_EQ(stop / 500, 1e-4);
    EXPECT_LE(stop / 1e-4, 1000.0);
    EXPECT_EQ(std::strtod(attribute(experiment[0], "stepSize").value_or("x").c_str(), nullptr),
              1e-4);
}

TEST_P(Fmu, VariablesAreTheTableRowsInOrder)
{
    // Must stop the test on a mismatch, because the loop uses one index for both the variables and
    // the table.
    ASSERT_EQ(variables_.size(), ostrel_gen::signals.size());
    std::set<std::string> names;
    std::set<std::string> references;
    std::map<std::string, int> causalities;
    for (std::size_t i = 0; i < variables_.size(); ++i) {
        const xmlNode *v = variables_[i];
        const ostrel_gen::signal_row &row = ostrel_gen::signals[i];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(attribute(v, "name"), row.name);
        EXPECT_EQ(attribute(v, "valueReference"), std::to_string(row.vr));
        // Ties the value reference to the position: the row at index 0 has reference 1, the next
        // one 2. Inserting a row in the middle of the table therefore renumbers the rows after it.
        EXPECT_EQ(attribute(v, "valueReference"), std::to_string(i + 1));
        EXPECT_EQ(attribute(v, "description"), row.meaning);
        EXPECT_EQ(attribute(v, "causality"), ostrel_gen::role_name(row.causality));
        names.insert(attribute(v, "name").value_or(""));
        references.insert(attribute(v, "valueReference").value_or(""));
        ++causalities[attribute(v, "causality").value_or("")];
        const xmlNode *real = real_of(v);
        ASSERT_NE(real, nullptr) << "every variable is one Real";
        EXPECT_EQ(attribute(real, "unit"), row.unit);
    }
    // A set drops duplicates, so it is smaller than the list as soon as one name or reference
    // occurs twice.
    EXPECT_EQ(names.size(), variables_.size()) << "names repeat";
    EXPECT_EQ(references.size(), variables_.size()) << "value references repeat";
    // Counts worked out by hand, 8 + 11 + 21 = 40 variables. Adding a signal to the table means
    // raising the matching count here.
    EXPECT_EQ(causalities["input"], 8);
    EXPECT_EQ(causalities["output"], 11);
    EXPECT_EQ(causalities["parameter"], 21);
}

TEST_P(Fmu, CausalityVariabilityInitialAndStartFollowTheRules)
{
    for (std::size_t i = 0; i < variables_.size(); ++i) {
        const xmlNode *v = variables_[i];
        const ostrel_gen::signal_row &row = ostrel_gen::signals[i];
        SCOPED_TRACE(row.name);
        // The fallbacks are the FMI defaults for an absent attribute, so a description that leaves
        // one out is judged by what a host would understand.
        const std::string causality = attribute(v, "causality").value_or("local");
        const std::string variability = attribute(v, "variability").value_or("continuous");
        const auto initial = attribute(v, "initial");
        const xmlNode *real = real_of(v);
        ASSERT_NE(real, nullptr);
        const bool has_start = attribute(real, "start").has_value();
        EXPECT_EQ(fmi_combination_error(causality, variability, initial, has_start), "");

        // This unit's choices within the rules.
        if (causality == "input") {
            EXPECT_EQ(variability, "continuous");
        } else if (causality == "output") {
            EXPECT_EQ(variability, "continuous");
            // Stricter than the standard, which lets an output leave initial out or say approx:
            // here it has to be written and be one of two values.
            ASSERT_TRUE(initial.has_value());
            EXPECT_TRUE(*initial == "exact" || *initial == "calculated") << *initial;
        } else {
            EXPECT_EQ(variability, "tunable");
        }
        // Calculated variables have no start to compare. For the others the text must carry enough
        // digits for strtod to give back the table's own double.
        if (has_start) {
            const auto start = start_of(real);
            ASSERT_TRUE(start.has_value()) << *attribute(real, "start");
            EXPECT_BITS_EQ(row.default_value, *start);
        }
    }
}

TEST_P(Fmu, EveryUnitIsDefinedWithItsBaseUnits)
{
    // Exponents of kg, m, s, A, K, mol, cd, rad, worked out by hand:
    // N.m = kg m2 s-2; V = W/A = kg m2 s-3 A-1; Wb = V.s; H = Wb/A;
    // Ohm = V/A; V/(A.s) = Ohm/s; a gain in A per rad/s is A.s/rad.
    using exponents = std::array<int, 8>;
    // Entries written {} have all eight exponents zero: these units are plain numbers without a
    // dimension. Different names may share a row of exponents, as Ohm and V/A do, since the names
    // are what the variables refer to.
    const std::map<std::string, exponents> expected = {
        {"rad", {0, 0, 0, 0, 0, 0, 0, 1}},
        {"rad/s", {0, 0, -1, 0, 0, 0, 0, 1}},
        {"rad/s2", {0, 0, -2, 0, 0, 0, 0, 1}},
        {"N.m", {1, 2, -2, 0, 0, 0, 0, 0}},
        {"A", {0, 0, 0, 1, 0, 0, 0, 0}},
        {"V", {1, 2, -3, -1, 0, 0, 0, 0}},
        {"Wb", {1, 2, -2, -1, 0, 0, 0, 0}},
        {"H", {1, 2, -2, -2, 0, 0, 0, 0}},
        {"Ohm", {1, 2, -3, -2, 0, 0, 0, 0}},
        {"Hz", {0, 0, -1, 0, 0, 0, 0, 0}},
        {"1/s", {0, 0, -1, 0, 0, 0, 0, 0}},
        {"A.s/rad", {0, 0, 1, 1, 0, 0, 0, -1}},
        {"A/rad", {0, 0, 0, 1, 0, 0, 0, -1}},
        {"V/A", {1, 2, -3, -2, 0, 0, 0, 0}},
        {"V/(A.s)", {1, 2, -4, -2, 0, 0, 0, 0}},
        {"fraction", {}},
        {"code", {}},
        {"selector", {}},
        {"switch", {}},
        {"count", {}},
    };
    // The order must match that of the exponents above, since index k picks the name here and the
    // place in the array.
    const char *base_names[] = {"kg", "m", "s", "A", "K", "mol", "cd", "rad"};

    std::map<std::string, exponents> defined;
    for (const xmlNode *unit : descendants(root(), "Unit")) {
        const std::string name = attribute(unit, "name").value_or("");
        const auto base = child_elements(unit, "BaseUnit");
        ASSERT_EQ(base.size(), 1u) << name;
        // No scaling or shift is allowed: every unit must be its plain product of base units. The
        // fallbacks 1 and 0 are the values an absent factor and offset have in FMI.
        EXPECT_EQ(attribute(base[0], "factor").value_or("1"), "1") << name;
        EXPECT_EQ(attribute(base[0], "offset").value_or("0"), "0") << name;
        exponents e{};
        for (std::size_t k = 0; k < 8; ++k) {
            // An absent base unit counts as exponent 0, so "Hz" needs only s="-1" to give {0, 0,
            // -1, 0, 0, 0, 0, 0}.
            e[k] = std::stoi(attribute(base[0], base_names[k]).value_or("0"));
        }
        // emplace keeps the first entry and answers false when the name is already there, which is
        // how a repeated unit is noticed.
        EXPECT_TRUE(defined.emplace(name, e).second) << name << " is defined twice";
    }
    for (const xmlNode *v : variables_) {
        const auto unit = attribute(real_of(v), "unit");
        ASSERT_TRUE(unit.has_value()) << *attribute(v, "name") << " names no unit";
        // Both lookups are asserted before the comparison: operator[] would otherwise insert an
        // all-zero entry for an undefined unit, and at() would throw for one missing from the
        // hand-worked table.
        ASSERT_EQ(defined.count(*unit), 1u) << *attribute(v, "name") << ": " << *unit;
        ASSERT_EQ(expected.count(*unit), 1u) << "no hand-worked exponents for " << *unit;
        EXPECT_EQ(defined[*unit], expected.at(*unit)) << *unit;
    }
}

TEST_P(Fmu, ModelStructureListsEachOutputOnce)
{
    const auto structure = child_elements(root(), "ModelStructure");
    ASSERT_EQ(structure.size(), 1u);
    const auto outputs = child_elements(structure[0], "Outputs");
    ASSERT_EQ(outputs.size(), 1u);

    // 1-based positions in ModelVariables, ascending.
    auto indices_of = [&](const xmlNode *list) {
        std::vector<std::size_t> indices;
        for (const xmlNode *unknown : child_elements(list)) {
            EXPECT_EQ(ostrel_test::name_of(unknown), "Unknown");
            // A missing index becomes 0, which the next line refuses because positions start at 1.
            const std::size_t index = std::stoul(attribute(unknown, "index").value_or("0"));
            EXPECT_GE(index, 1u);
            EXPECT_LE(index, variables_.size());
            indices.push_back(index);
        }
        EXPECT_TRUE(std::is_sorted(indices.begin(), indices.end()));
        return indices;
    };
    std::vector<std::size_t> all_outputs;
    std::vector<std::size_t> calculated_outputs;
    for (std::size_t i = 0; i < variables_.size(); ++i) {
        if (attribute(variables_[i], "causality") == "output") {
            // The loop counts from 0 and the description from 1, so the variable at index 8 is
            // listed as 9.
            all_outputs.push_back(i + 1);
            // An output without initial counts as calculated, as in the FMI table, so it has to
            // appear among the initial unknowns.
            if (attribute(variables_[i], "initial").value_or("calculated") == "calculated") {
                calculated_outputs.push_back(i + 1);
            }
        }
    }
    // Equality of the whole lists rules out missing, extra and repeated outputs; the sort check in
    // the lambda alone would let a repeated index pass.
    EXPECT_EQ(indices_of(outputs[0]), all_outputs);

    const auto initial_unknowns = child_elements(structure[0], "InitialUnknowns");
    // With nothing calculated, the InitialUnknowns element itself must be absent, not merely
    // empty.
    if (calculated_outputs.empty()) {
        EXPECT_TRUE(initial_unknowns.empty());
    } else {
        ASSERT_EQ(initial_unknowns.size(), 1u);
        EXPECT_EQ(indices_of(initial_unknowns[0]), calculated_outputs);
    }
}

// What the description promises about the values a host finds right after
// fmi2Instantiate, checked on a fresh load of the archived library.
TEST_P(Fmu, VariablesAreTheLibrarySignalsAndStartWhereDescribed)
{
    ostrel_test::loaded_library lib((dir_ / library_entry()).string());
    const ostrel_host::fmi_api fmi{lib};
    // Reads a signal by its name without going through FMI. Comparing it with GetReal shows that
    // name and value reference lead to the same signal.
    auto get_by_name = OSTREL_FN(lib, kestu_get);

    const fmi2CallbackFunctions callbacks{};
    const std::string guid = attribute(root(), "guid").value_or("");
    // The GUID passed is the one from the description, as a host would do it, so a library built
    // from another table than its description would show up here.
    fmi2Component c = fmi.Instantiate("fmu", fmi2CoSimulation, guid.c_str(), "", &callbacks,
                                      fmi2False, fmi2False);
    ASSERT_NE(c, nullptr);
    for (const xmlNode *v : variables_) {
        const std::string name = attribute(v, "name").value_or("");
        SCOPED_TRACE(name);
        const auto vr =
            static_cast<fmi2ValueReference>(std::stoul(attribute(v, "valueReference").value()));
        // Preset to a value of its own, so that a GetReal that returned fmi2OK without writing
        // anything would show in the comparisons.
        double through_fmi = -1.0;
        ASSERT_EQ(fmi.GetReal(c, &vr, 1, &through_fmi), fmi2OK);
        EXPECT_BITS_EQ(get_by_name(name.c_str()), through_fmi);
        EXPECT_BITS_EQ(lib.signal(name.c_str()), through_fmi);
        // Calculated outputs have no start and are skipped. The start is read before this variable
        // is written, so it is compared with what instantiation left, and a stray write made for
        // an earlier variable would be seen here.
        if (const auto start = start_of(real_of(v))) {
            EXPECT_BITS_EQ(*start, through_fmi);
        }

        // Different for each variable: reference 3 gets 1003, reference 4 gets 1004. Reading it
        // back by name shows that the write reached this signal and not a neighbour.
        const double written = 1000.0 + static_cast<double>(vr);
        ASSERT_EQ(fmi.SetReal(c, &vr, 1, &written), fmi2OK);
        EXPECT_BITS_EQ(written, get_by_name(name.c_str()));
    }
    fmi.FreeInstance(c);
}

// initial="exact" on an output holds after every way a host brings the unit
// back to its start: the output is at its start whatever it held before.
// An output described as calculated is one that re-initialisation leaves
// alone; were it reset too, the description could say exact.
TEST_P(Fmu, ExactOutputsAreBackAtTheirStartAfterResetAndReinstantiation)
{
    // Loaded once for both ways, so the second pass starts from a library that has already been
    // stepped and overwritten by the first.
    ostrel_test::loaded_library lib((dir_ / library_entry()).string());
    const ostrel_host::fmi_api fmi{lib};
    const fmi2CallbackFunctions callbacks{};

    struct way {
        const char *name;
        bool reinstantiate;
    };
    for (const way w : {way{"fmi2Reset", false}, way{"fmi2FreeInstance + fmi2Instantiate", true}}) {
        SCOPED_TRACE(w.name);
        fmi2Component c =
            fmi.Instantiate("fmu", fmi2CoSimulation, "", "", &callbacks, fmi2False, fmi2False);
        ASSERT_NE(c, nullptr);
        // A few steps in velocity mode with currents flowing, then every
        // output overwritten with a value of its own.
        lib.signal("ctrl_mode") = 1.0;
        lib.signal("vel_ref_in") = 10.0;
        lib.signal("i_a") = 2.0;
        lib.signal("i_b") = -0.5;
        lib.signal("theta_m") = 0.3;
        for (int k = 0; k < 3; ++k) {
            // Steps start at 0, 1e-4 and 2e-4, each continuing where the last one ended.
            ASSERT_EQ(fmi.DoStep(c, 1e-4 * k, 1e-4, fmi2True), fmi2OK);
        }
        for (const xmlNode *v : variables_) {
            if (attribute(v, "causality") == "output") {
                const auto vr = static_cast<fmi2ValueReference>(
                    std::stoul(attribute(v, "valueReference").value()));
                // The marker tells the two kinds of output apart afterwards: an exact one must
                // have lost it, a calculated one must still hold it, for example 1009 for
                // reference 9.
                const double marker = 1000.0 + static_cast<double>(vr);
                ASSERT_EQ(fmi.SetReal(c, &vr, 1, &marker), fmi2OK);
            }
        }
        if (w.reinstantiate) {
            fmi.FreeInstance(c);
            // The handle is replaced, since the old one is gone after FreeInstance; the code after
            // the branch works on the new instance.
            c = fmi.Instantiate("fmu", fmi2CoSimulation, "", "", &callbacks, fmi2False, fmi2False);
            ASSERT_NE(c, nullptr);
        } else {
            ASSERT_EQ(fmi.Reset(c), fmi2OK);
        }
        for (const xmlNode *v : variables_) {
            if (attribute(v, "causality") != "output") {
                continue;
            }
            const std::string name = attribute(v, "name").value_or("");
            SCOPED_TRACE(name);
            const auto vr =
                static_cast<fmi2ValueReference>(std::stoul(attribute(v, "valueReference").value()));
            double value = 0.0;
            ASSERT_EQ(fmi.GetReal(c, &vr, 1, &value), fmi2OK);
            if (attribute(v, "initial") == "exact") {
                const auto start = start_of(real_of(v));
                ASSERT_TRUE(start.has_value());
                EXPECT_BITS_EQ(*start, value);
            } else {
                // The other half of the promise: an output that returned to its start here would
                // have to be described as exact, so a change in what the reset covers also fails
                // this test.
                EXPECT_BITS_EQ(1000.0 + static_cast<double>(vr), value);
            }
        }
        fmi.FreeInstance(c);
    }
}

TEST_P(Fmu, DocumentationListsEveryVariableAsDescribed)
{
    const auto html = ostrel_test::parse_html(file_text(dir_ / "documentation/index.html"));
    ASSERT_TRUE(html.ok()) << html.errors;
    const auto titles = descendants(html.root(), "title");
    ASSERT_EQ(titles.size(), 1u);
    EXPECT_NE(ostrel_test::text_of(titles[0]).find(model()), std::string::npos);

    const std::vector<std::vector<std::string>> rows =
        ostrel_test::table_rows(html.root(), "variables");
    // The rows are matched to the variables by position, so the counts must agree before the loop,
    // and table_rows must yield no row for the headings.
    ASSERT_EQ(rows.size(), variables_.size()) << "one row of the table of the variables each";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const xmlNode *v = variables_[i];
        SCOPED_TRACE(attribute(v, "name").value_or("?"));
        // Asserted because the cells 0 to 5 are read below without a further check.
        ASSERT_EQ(rows[i].size(), 6u);
        EXPECT_EQ(rows[i][0], attribute(v, "valueReference"));
        EXPECT_EQ(rows[i][1], attribute(v, "name"));
        // The start value of the description, or none for a calculated one.
        if (const auto start = attribute(real_of(v), "start")) {
            // Compared as text, so the page must spell the number as the description does: "0.1"
            // and "1e-1" would not match.
            EXPECT_EQ(rows[i][2], *start);
        } else {
            EXPECT_EQ(attribute(v, "initial"), "calculated");
            EXPECT_EQ(rows[i][2], "none: calculated");
        }
        EXPECT_EQ(rows[i][3], attribute(v, "causality"));
        EXPECT_EQ(rows[i][4], attribute(real_of(v), "unit"));
        EXPECT_EQ(rows[i][5], attribute(v, "description"));
    }
}

// Replaces the index GoogleTest would append, so a test is called .../Ostrel instead of .../0.
// Such names may hold only letters, digits and underscores, which a new model name must respect.
std::string model_name(const ::testing::TestParamInfo<std::string> &param_info)
{
    return param_info.param;
}

// Every TEST_P above runs once for each name listed. A further model also needs its library in
// built_library, and its archive and staging folder in the build folder.
INSTANTIATE_TEST_SUITE_P(Deliverables, Fmu, ::testing::Values("Ostrel", "OstrelB"), model_name);

} // namespace
