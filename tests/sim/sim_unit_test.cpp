// The simulator's own parts: unpacking an FMU archive safely, reading a
// model description, scenario files, the step-response figures of the
// summary, CSV fields, the numbers of the command line and output files.
#include <archive.h>
#include <archive_entry.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command.h"
#include "csv_writer.h"
#include "fmu_host.h"
#include "fmu_unpack.h"
#include "output_file.h"
#include "response.h"
#include "scenario.h"

namespace {

using namespace ostrel_sim;
namespace fs = std::filesystem;

// ---- Unpacking -------------------------------------------------------------

struct zip_member {
    std::string path;
    enum { file, folder, symlink } kind;
    std::string content; // file content, or the link target
};

// Writes a zip archive with the given entries. (Zip has no hard links, so
// the unpacker's refusal of them is not exercised here.)
void write_zip(const std::string &path, const std::vector<zip_member> &entries)
{
    archive *a = archive_write_new();
    ASSERT_EQ(archive_write_set_format_zip(a), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const zip_member &e : entries) {
        archive_entry *entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_perm(entry, 0644);
        switch (e.kind) {
        case zip_member::file:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
            break;
        case zip_member::folder:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case zip_member::symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.content.c_str());
            break;
        }
        ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << e.path;
        if (e.kind == zip_member::file) {
            archive_write_data(a, e.content.data(), e.content.size());
        }
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
}

class Unpack : public ::testing::Test {
  protected:
    void SetUp() override
    {
        base_ = fs::path(OSTREL_SIM_TEST_DIR) /
                ("unpack-" +
                 std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(base_);
        fs::create_directories(base_ / "into");
    }
    fs::path base_;
};

TEST_F(Unpack, ExtractsFilesAndFoldersInside)
{
    const std::string zip = (base_ / "good.zip").string();
    write_zip(zip, {{"modelDescription.xml", zip_member::file, "<x/>"},
                    {"binaries/", zip_member::folder, ""},
                    {"binaries/linux64/M.so", zip_member::file, "elf"},
                    {"resources/a/b.txt", zip_member::file, "deep"}});
    unpack_fmu(zip, (base_ / "into").string());
    EXPECT_EQ(fs::file_size(base_ / "into/modelDescription.xml"), 4u);
    EXPECT_EQ(fs::file_size(base_ / "into/binaries/linux64/M.so"), 3u);
    EXPECT_EQ(fs::file_size(base_ / "into/resources/a/b.txt"), 4u);
}

TEST_F(Unpack, RefusesEntriesThatLeaveTheFolderOrAreLinks)
{
    const std::vector<zip_member> bad = {
        {"../escaped.txt", zip_member::file, "x"},
        {"binaries/../../escaped.txt", zip_member::file, "x"},
        {"..", zip_member::folder, ""},
        {"/tmp/ostrel-sim-absolute-entry.txt", zip_member::file, "x"},
        {"binaries/link", zip_member::symlink, "/etc"},
    };
    for (std::size_t i = 0; i < bad.size(); ++i) {
        SCOPED_TRACE(bad[i].path);
        const std::string zip = (base_ / ("bad" + std::to_string(i) + ".zip")).string();
        write_zip(zip, {{"modelDescription.xml", zip_member::file, "<x/>"}, bad[i]});
        const fs::path into = base_ / ("into" + std::to_string(i));
        fs::create_directories(into);
        try {
            unpack_fmu(zip, into.string());
            ADD_FAILURE() << "accepted";
        } catch (const fmu_error &e) {
            EXPECT_NE(std::strstr(e.what(), "refused entry"), nullptr) << e.what();
        }
        EXPECT_FALSE(fs::exists(base_ / "escaped.txt"));
        EXPECT_FALSE(fs::exists(OSTREL_SIM_TEST_DIR "/escaped.txt"));
        EXPECT_FALSE(fs::exists("/tmp/ostrel-sim-absolute-entry.txt"));
        EXPECT_FALSE(fs::is_symlink(into / "binaries/link"));
    }
}

TEST_F(Unpack, RefusesWhatIsNotAZipArchive)
{
    const fs::path text = base_ / "text.fmu";
    {
        std::FILE *f = std::fopen(text.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("this is not an archive\n", f);
        std::fclose(f);
    }
    EXPECT_THROW(unpack_fmu(text.string(), (base_ / "into").string()), fmu_error);
    EXPECT_THROW(unpack_fmu((base_ / "missing.fmu").string(), (base_ / "into").string()),
                 fmu_error);
}

TEST(TempFolder, IsPrivateAndRemovedWithItsContent)
{
    std::string path;
    {
        temp_folder t;
        path = t.path();
        ASSERT_TRUE(fs::is_directory(path));
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);
        fs::create_directories(path + "/a/b");
        std::FILE *f = std::fopen((path + "/a/b/c").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    EXPECT_FALSE(fs::exists(path));
}

// ---- Model description -----------------------------------------------------

const char *const description_with_extras = R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- a comment -->
<fmiModelDescription fmiVersion="2.0" modelName="M" guid="{g-1}">
  <CoSimulation modelIdentifier="Mid" canHandleVariableCommunicationStepSize="true">
    <SourceFiles><File name="a.c"/></SourceFiles>
  </CoSimulation>
  <UnitDefinitions><Unit name="rad"><BaseUnit rad="1"/></Unit></UnitDefinitions>
  <TypeDefinitions/>
  <LogCategories/>
  <DefaultExperiment startTime="0" stopTime="1" stepSize="0.001"/>
  <VendorAnnotations><Tool name="x"><Anything deep="1"/></Tool></VendorAnnotations>
  <ModelVariables>
    <ScalarVariable name="b" valueReference="7" causality="output">
      <Real unit="rad"/>
      <Annotations/>
    </ScalarVariable>
    <ScalarVariable name="a&amp;z" valueReference="4294967295"><Integer/></ScalarVariable>
  </ModelVariables>
  <ModelStructure><Outputs><Unknown index="1"/></Outputs></ModelStructure>
</fmiModelDescription>
)";

TEST(ModelDescription, TakesWhatTheHostNeedsAndIgnoresTheRest)
{
    const model_description md = parse_model_description(description_with_extras);
    EXPECT_EQ(md.guid, "{g-1}");
    EXPECT_EQ(md.model_name, "M");
    EXPECT_EQ(md.model_identifier, "Mid");
    ASSERT_EQ(md.variables.size(), 2u);
    EXPECT_EQ(md.variables[0].name, "b");
    EXPECT_EQ(md.variables[0].value_reference, 7u);
    EXPECT_EQ(md.variables[0].type, "Real");
    EXPECT_EQ(md.variables[0].causality, "output");
    EXPECT_EQ(md.variables[1].name, "a&z");
    EXPECT_EQ(md.variables[1].value_reference, 4294967295u);
    EXPECT_EQ(md.variables[1].type, "Integer");
    EXPECT_EQ(md.variables[1].causality, "local");
}

TEST(ModelDescription, RefusesBrokenDescriptions)
{
    struct bad_case {
        const char *xml;
        const char *message_part;
    };
    const bad_case cases[] = {
        {"<fmiModelDescription fmiVersion=\"2.0\"", "not well-formed"},
        {"", "not well-formed"},
        {"<other fmiVersion=\"2.0\"/>", "root element"},
        {"<fmiModelDescription fmiVersion=\"3.0\"><CoSimulation modelIdentifier=\"M\"/>"
         "<ModelVariables/></fmiModelDescription>",
         "not 2.0"},
        {"<fmiModelDescription fmiVersion=\"2.0\"><ModelExchange modelIdentifier=\"M\"/>"
         "<ModelVariables/></fmiModelDescription>",
         "no CoSimulation"},
        {"<fmiModelDescription fmiVersion=\"2.0\"><CoSimulation/>"
         "<ModelVariables/></fmiModelDescription>",
         "no modelIdentifier"},
        {"<fmiModelDescription fmiVersion=\"2.0\"><CoSimulation modelIdentifier=\"M\"/>"
         "<ModelVariables><ScalarVariable name=\"x\" valueReference=\"-1\"><Real/>"
         "</ScalarVariable></ModelVariables></fmiModelDescription>",
         "valueReference"},
        {"<fmiModelDescription fmiVersion=\"2.0\"><CoSimulation modelIdentifier=\"M\"/>"
         "<ModelVariables><ScalarVariable valueReference=\"1\"><Real/>"
         "</ScalarVariable></ModelVariables></fmiModelDescription>",
         "valueReference"},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.xml);
        try {
            parse_model_description(c.xml);
            ADD_FAILURE() << "accepted";
        } catch (const fmu_error &e) {
            EXPECT_NE(std::strstr(e.what(), c.message_part), nullptr) << e.what();
            EXPECT_EQ(std::strchr(e.what(), '\n'), nullptr) << "more than one line";
        }
    }
}

// ---- Step-response figures -------------------------------------------------

TEST(StepResponse, FirstOrderLagHasItsTextbookFigures)
{
    // y = 2 (1 - exp(-t / tau)) from 0 to target 2: rise 10-90 % is
    // tau ln 9, settling to 2 % is tau ln 50, no overshoot.
    const double dt = 1e-5;
    const double tau = 0.01;
    std::vector<double> y(20000);
    for (std::size_t k = 0; k < y.size(); ++k) {
        y[k] = 2.0 * (1.0 - std::exp(-static_cast<double>(k) * dt / tau));
    }
    const step_response r = measure_step(y.data(), y.size(), dt, 2.0, 0.02);
    EXPECT_TRUE(r.rises);
    ASSERT_TRUE(r.reached_90);
    EXPECT_NEAR(r.rise_time_s, tau * std::log(9.0), 2 * dt);
    ASSERT_TRUE(r.settled);
    EXPECT_NEAR(r.settling_time_s, tau * std::log(50.0), 2 * dt);
    EXPECT_EQ(r.overshoot_pct, 0.0);
    EXPECT_NEAR(r.steady_state_error, 2.0 * std::exp(-0.19999 / tau), 1e-12);
}

TEST(StepResponse, DownwardStepWithOvershootAndOneThatNeverSettles)
{
    // From 1 down to -1 (a change of -2), undershooting to -1.5: 25 %.
    const double y[] = {1.0, 0.0, -1.0, -1.5, -1.2, -1.01, -1.0, -1.0};
    const step_response r = measure_step(y, std::size(y), 0.1, -1.0, 0.02);
    ASSERT_TRUE(r.reached_90);
    EXPECT_NEAR(r.rise_time_s, 0.1, 1e-15); // 10 % at sample 1, 90 % at sample 2
    EXPECT_NEAR(r.overshoot_pct, 25.0, 1e-12);
    ASSERT_TRUE(r.settled);
    EXPECT_NEAR(r.settling_time_s, 0.5, 1e-15); // |y + 1| <= 0.04 from sample 5
    EXPECT_EQ(r.steady_state_error, 0.0);

    const double stuck[] = {0.0, 0.5, 0.6, 0.6};
    const step_response s = measure_step(stuck, std::size(stuck), 0.1, 1.0, 0.02);
    EXPECT_FALSE(s.reached_90);
    EXPECT_FALSE(s.settled);
    EXPECT_NEAR(s.steady_state_error, 0.4, 1e-15);
}

TEST(DisturbanceResponse, PeakAndRecovery)
{
    const double y[] = {20.0, 19.0, 17.0, 18.0, 19.7, 19.9, 20.1};
    const disturbance_response d = measure_disturbance(y, std::size(y), 0.01, 20.0, 0.4);
    EXPECT_EQ(d.peak_deviation, 3.0);
    EXPECT_EQ(d.peak_at, 2u);
    ASSERT_TRUE(d.recovered);
    EXPECT_NEAR(d.recovery_time_s, 0.04, 1e-15);
}

// ---- Scenario files --------------------------------------------------------

TEST(ScenarioFile, ReadsEveryPartInOrder)
{
    const scenario s = parse_scenario(R"(title = "t"
t_end_s = 0.25
[controller]
ctrl_mode = 1
[plant]
J_kgm2 = 4e-5
[response]
setpoint = "vel_ref_in"
measured = "omega_m_rad_s"
compare_observer = true
[[step]]
t_s = 0.0
signal = "vel_ref_in"
value = 20.0
[[step]]
t_s = 0.1
load_torque_nm = 0.05
[[step]]
t_s = 0.1
source_voltage_v = 40
[[step]]
t_s = 0.2
release_rotor = true
)",
                                      "dir/mine.toml");
    EXPECT_EQ(s.name, "mine");
    EXPECT_EQ(s.t_end_s, 0.25);
    ASSERT_EQ(s.controller.size(), 1u);
    EXPECT_EQ(s.controller[0].name, "ctrl_mode");
    EXPECT_EQ(s.controller[0].value, 1.0);
    ASSERT_EQ(s.plant.size(), 1u);
    EXPECT_EQ(s.plant[0].value, 4e-5);
    EXPECT_EQ(s.response_ref, "vel_ref_in");
    EXPECT_EQ(s.response, measured::omega_m_rad_s);
    EXPECT_TRUE(s.compare_observer);
    ASSERT_EQ(s.steps.size(), 4u);
    EXPECT_EQ(s.steps[0].target, step_target::signal);
    EXPECT_EQ(s.steps[0].signal, "vel_ref_in");
    EXPECT_EQ(s.steps[1].target, step_target::load_torque);
    EXPECT_EQ(s.steps[1].value, 0.05);
    EXPECT_EQ(s.steps[2].target, step_target::source_voltage);
    EXPECT_EQ(s.steps[2].value, 40.0);
    EXPECT_EQ(s.steps[3].target, step_target::release_rotor);
}

TEST(ScenarioFile, AMistakeIsNamedByFileLineAndKey)
{
    const std::string head = "title = \"t\"\nt_end_s = 0.1\n"
                             "[response]\nsetpoint = \"pos_ref\"\nmeasured = \"theta_m_rad\"\n";
    struct bad_case {
        std::string text;
        const char *message; // the start of the message
    };
    const bad_case cases[] = {
        {"title = \"t\"\nt_end_s = = 1\n", "f.toml:2: "},
        {"title = \"t\"\nt_end_s = \"long\"\n", "f.toml:2: t_end_s: expected a number"},
        {"title = \"t\"\nt_end_s = -1\n", "f.toml:2: t_end_s: the end time is positive"},
        {"title = \"t\"\nt_ned_s = 1\n", "f.toml:2: t_ned_s: unknown key"},
        {head + "[plant]\nJ_kgm = 1\n", "f.toml:7: plant.J_kgm: unknown plant parameter"},
        {head + "[controller]\nkp_vel = \"x\"\n", "f.toml:7: controller.kp_vel: expected a number"},
        {head + "[[step]]\nt_s = 0.1\nvalue = 1\n", "f.toml:6: step[0]: needs exactly one"},
        {head + "[[step]]\nsignal = \"pos_ref\"\nvalue = 1\n", "f.toml:6: step[0]: missing t_s"},
        {head + "[[step]]\nt_s = 0\nsignal = \"pos_ref\"\n", "f.toml:6: step[0].value: missing"},
        {head + "[[step]]\nt_s = 0.2\nload_torque_nm = 1\n[[step]]\nt_s = 0.1\n"
                "load_torque_nm = 2\n",
         "f.toml:9: step[1].t_s: steps are in time order"},
        {head + "[[step]]\nt_s = 0\nload_torque_nm = nan\n",
         "f.toml:8: step[0].load_torque_nm: expected a finite number"},
        {"title = \"t\"\nt_end_s = 1\n[response]\nsetpoint = \"pos_ref\"\nmeasured = \"angle\"\n",
         "f.toml:5: response.measured: 'angle' is not"},
        {"t_end_s = 1\n", "f.toml:1: title: missing"},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parse_scenario(c.text, "f.toml");
            ADD_FAILURE() << "accepted";
        } catch (const scenario_error &e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
            EXPECT_EQ(std::strchr(e.what(), '\n'), nullptr) << "more than one line";
        }
    }
    EXPECT_THROW(read_scenario_file(OSTREL_SIM_TEST_DIR "/no-such.toml"), scenario_error);
}

// ---- CSV fields, command-line numbers, output files ---------------------------

TEST(CsvField, QuotesWhatIsNotPlainAsRfc4180Says)
{
    const std::pair<const char *, const char *> cases[] = {
        {"kp_vel", "kp_vel"},
        {"a,b", "\"a,b\""},
        {"say \"x\"", "\"say \"\"x\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\r", "\"cr\r\""},
    };
    for (const auto &[text, field] : cases) {
        EXPECT_EQ(csv_field(text), field);
    }
}

TEST(CommandLineNumber, TakesOneSignAndSaysWhyItRefuses)
{
    EXPECT_EQ(parse_number("+2", "x"), 2.0);
    EXPECT_EQ(parse_number("-2.5e-3", "x"), -2.5e-3);
    EXPECT_EQ(parse_number("4.9e-324", "x"), 4.9e-324);
    EXPECT_TRUE(std::isinf(parse_number("+inf", "x")));
    EXPECT_TRUE(std::isnan(parse_number("nan", "x")));
    const std::pair<const char *, const char *> refused[] = {
        {"+-2", "x: '+-2' is not a number"},  {"++2", "x: '++2' is not a number"},
        {"", "x: '' is not a number"},        {"1.5x", "x: '1.5x' is not a number"},
        {"1e-999", "x: '1e-999' underflows"}, {"-1e-999", "x: '-1e-999' underflows"},
        {"1e999", "x: '1e999' overflows"},
    };
    for (const auto &[text, message] : refused) {
        SCOPED_TRACE(text);
        try {
            parse_number(text, "x");
            ADD_FAILURE() << "accepted";
        } catch (const usage_error &e) {
            EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
        }
    }
}

TEST(OutputFile, AppearsWholeOnCommitAndNotAtAllOtherwise)
{
    const fs::path dir = fs::path(OSTREL_SIM_TEST_DIR) / "output-file";
    fs::remove_all(dir);
    fs::create_directories(dir);
    write_output(dir.string(), "a.txt", "old");
    {
        output_file f(dir.string(), "a.txt");
        std::fputs("new, unfinished", f.get());
        std::fflush(f.get());
        EXPECT_EQ(fs::file_size(dir / "a.txt"), 3u); // the old file stays until the commit
    }
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto &e : fs::directory_iterator(dir)) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u); // the abandoned temporary file is gone
    {
        output_file f(dir.string(), "a.txt");
        std::fputs("new", f.get());
        f.commit();
    }
    std::ifstream in(dir / "a.txt");
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "new");
    EXPECT_THROW(output_file((dir / "no-such-folder").string(), "a.txt"), output_error);
}

} // namespace
