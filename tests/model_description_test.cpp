// The FMUs as a host receives them: the archive holds the model description
// and the built library, and every variable the description lists is the
// library signal of that name under that value reference.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loaded_library.h"
#include "ostrel_fmi2.h"

namespace {

namespace fs = std::filesystem;

// One ScalarVariable element of the model description, with its text attributes kept as written
// and only the reference converted to a number.
struct variable {
    std::string name;
    unsigned vr = 0;
    std::string causality;
    std::string start; // empty when the description gives none
    std::string unit;
};

// Binary mode keeps every byte, which matters because the shared libraries are compared through
// this function too. A file that cannot be opened gives an empty string.
std::string file_text(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The value of attribute `name` inside one element's text, or "".
std::string attribute(const std::string &element, const std::string &name)
{
    // The leading space keeps a search for "name" from matching the end of a longer attribute
    // name. It also means the attribute must follow a space, not a line break, and use double
    // quotes.
    const std::string key = " " + name + "=\"";
    const auto at = element.find(key);
    if (at == std::string::npos) {
        return "";
    }
    const auto from = at + key.size();
    // With unit="V" the text starts just after the opening quote and the next quote is one
    // character on, so the result is "V". XML entities are not decoded.
    return element.substr(from, element.find('"', from) - from);
}

// Returns the start tags only, each up to and including its closing bracket. The space after the
// tag name keeps "Unit" from matching "UnitDefinitions", and it also leaves out elements that have
// no attributes.
std::vector<std::string> elements(const std::string &xml, const std::string &tag)
{
    std::vector<std::string> found;
    const std::string open = "<" + tag + " ";
    for (auto at = xml.find(open); at != std::string::npos; at = xml.find(open, at + 1)) {
        found.push_back(xml.substr(at, xml.find('>', at) - at + 1));
    }
    return found;
}

// A small text scan in document order, not an XML parser. It expects each ScalarVariable to have a
// closing tag of its own.
std::vector<variable> variables_of(const std::string &xml)
{
    std::vector<variable> vars;
    const std::string open = "<ScalarVariable ";
    const std::string close = "</ScalarVariable>";
    for (auto at = xml.find(open); at != std::string::npos; at = xml.find(open, at + 1)) {
        const std::string whole = xml.substr(at, xml.find(close, at) - at);
        // Limits the search to the start tag, so that an attribute of a nested element is not
        // taken for one of the variable itself.
        const std::string head = whole.substr(0, whole.find('>') + 1);
        const auto real = elements(whole, "Real");
        variable v;
        v.name = attribute(head, "name");
        // std::stoul throws when the text is empty, so a variable without a value reference fails
        // the test instead of passing as 0.
        v.vr = static_cast<unsigned>(std::stoul(attribute(head, "valueReference")));
        v.causality = attribute(head, "causality");
        if (!real.empty()) {
            v.start = attribute(real.front(), "start");
            v.unit = attribute(real.front(), "unit");
        }
        vars.push_back(v);
    }
    return vars;
}

// Comparing bit patterns tells +0 from -0, which == does not.
std::uint64_t bits(double x)
{
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// The parameter is the model name. The staging folder, the library file and the archive are all
// derived from it.
class Fmu : public ::testing::TestWithParam<std::string> {
  protected:
    fs::path staging() const
    {
        return fs::path(OSTREL_BINARY_DIR) / "fmu" / GetParam();
    }
    fs::path description() const
    {
        return staging() / "modelDescription.xml";
    }
    fs::path binary() const
    {
        // FMI 2.0 hosts look for the library under this folder, with the model identifier as its
        // file name.
        return staging() / "binaries" / "linux64" / (GetParam() + ".so");
    }
};

TEST_P(Fmu, DescriptionIsWellFormedXml)
{
    // A missing tool leads to a skipped test, not a failed one.
    if (std::system("command -v xmllint > /dev/null") != 0) {
        GTEST_SKIP() << "xmllint is not installed";
    }
    EXPECT_EQ(std::system(("xmllint --noout " + description().string()).c_str()), 0);
}

TEST_P(Fmu, NamesItsOwnBinaryAndDefinesEveryUnitItUses)
{
    const std::string xml = file_text(description());
    const auto cosim = elements(xml, "CoSimulation");
    // Has to stop the test on failure, because front() below is undefined on an empty vector.
    ASSERT_EQ(cosim.size(), 1u);
    // A host builds the library's file name from this identifier, so a different one would leave
    // the FMU impossible to load.
    EXPECT_EQ(attribute(cosim.front(), "modelIdentifier"), GetParam());
    // Every instance drives the one controller of the loaded library.
    EXPECT_EQ(attribute(cosim.front(), "canBeInstantiatedOnlyOncePerProcess"), "true");
    EXPECT_EQ(attribute(elements(xml, "fmiModelDescription").front(), "fmiVersion"), "2.0");

    // All definitions are gathered before any variable is looked at, so their order in the file
    // does not matter.
    std::set<std::string> defined;
    for (const auto &unit : elements(xml, "Unit")) {
        defined.insert(attribute(unit, "name"));
    }
    for (const auto &v : variables_of(xml)) {
        if (!v.unit.empty()) {
            EXPECT_EQ(defined.count(v.unit), 1u) << v.name << " uses undefined unit " << v.unit;
        }
    }
}

// Ties the description to the binary: for each variable, the name, the value reference and the
// start value must all lead to the same storage.
TEST_P(Fmu, VariablesAreTheLibrarySignals)
{
    const auto vars = variables_of(file_text(description()));
    ASSERT_EQ(vars.size(), 40u);

    ostrel_test::loaded_library lib(binary().string());
    auto get_real = OSTREL_FN(lib, fmi2GetReal);
    auto set_real = OSTREL_FN(lib, fmi2SetReal);
    auto get_by_name = OSTREL_FN(lib, kestu_get);

    std::map<std::string, int> causalities;
    for (std::size_t i = 0; i < vars.size(); ++i) {
        const variable &v = vars[i];
        SCOPED_TRACE(v.name);
        // The first variable has reference 1 and the last 40, without gaps.
        EXPECT_EQ(v.vr, i + 1) << "variables are listed in value-reference order";
        ++causalities[v.causality];

        // Inputs 1..8, outputs 9..19, parameters 20..40.
        const char *expected_causality = v.vr <= 8 ? "input" : v.vr <= 19 ? "output" : "parameter";
        EXPECT_EQ(v.causality, expected_causality);

        // Found by name, while the read below goes by reference. Equal bits show that both meet in
        // one signal.
        double &storage = lib.signal(v.name.c_str());
        const fmi2ValueReference vr = v.vr;
        double through_fmi = -1.0;
        ASSERT_EQ(get_real(nullptr, &vr, 1, &through_fmi), fmi2OK);
        EXPECT_EQ(bits(through_fmi), bits(storage));
        // Outputs need no start value. For the others the decimal text must convert back to
        // exactly the double the library was loaded with.
        if (v.causality != "output") {
            ASSERT_FALSE(v.start.empty());
            EXPECT_EQ(bits(std::strtod(v.start.c_str(), nullptr)), bits(storage))
                << "start " << v.start << " is not the value at load";
        }

        // Written only after the start check of the same variable. Were a write to land on a later
        // signal instead, that signal's own start check would fail.
        const double written = 1000.0 + static_cast<double>(v.vr);
        ASSERT_EQ(set_real(nullptr, &vr, 1, &written), fmi2OK);
        EXPECT_EQ(storage, written);
        EXPECT_EQ(get_by_name(v.name.c_str()), written);
    }
    EXPECT_EQ(causalities["input"], 8);
    EXPECT_EQ(causalities["output"], 11);
    EXPECT_EQ(causalities["parameter"], 21);
}

TEST_P(Fmu, ArchiveHoldsTheDescriptionAndTheBuiltLibrary)
{
    const fs::path archive = fs::path(OSTREL_BINARY_DIR) / (GetParam() + ".fmu");
    std::string scratch = (fs::temp_directory_path() / "ostrel-fmu-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer and the string
    // holds the real directory name afterwards.
    ASSERT_NE(mkdtemp(scratch.data()), nullptr);
    // CMake's own tar command unpacks the archive, so no separate unzip tool is needed. The change
    // of directory affects only the child shell.
    const std::string unpack = "cd " + scratch + " && \"" CMAKE_COMMAND_PATH "\" -E tar xf " +
                               archive.string() + " > /dev/null";
    ASSERT_EQ(std::system(unpack.c_str()), 0);

    std::set<std::string> entries;
    for (const auto &entry : fs::recursive_directory_iterator(scratch)) {
        if (entry.is_regular_file()) {
            entries.insert(fs::relative(entry.path(), scratch).string());
        }
    }
    const std::string so = "binaries/linux64/" + GetParam() + ".so";
    // The comparison is of whole sets, so a stray extra file fails just as a missing one does.
    // Directories were left out above.
    EXPECT_EQ(entries, (std::set<std::string>{"modelDescription.xml", so}));
    EXPECT_EQ(file_text(fs::path(scratch) / "modelDescription.xml"), file_text(description()));
    // The packed library is compared with the build's own output, so an archive packed from an
    // older build fails here.
    const std::string built = GetParam() == "Ostrel" ? OSTREL_SO : OSTRELB_SO;
    EXPECT_EQ(file_text(fs::path(scratch) / so), file_text(built));
    fs::remove_all(scratch);
}

std::string model_name(const ::testing::TestParamInfo<std::string> &param_info)
{
    return param_info.param;
}

// A further name would also need its own case where the archive test picks the built library,
// since any name but "Ostrel" selects OSTRELB_SO there.
INSTANTIATE_TEST_SUITE_P(Deliverables, Fmu, ::testing::Values("Ostrel", "OstrelB"), model_name);

} // namespace
