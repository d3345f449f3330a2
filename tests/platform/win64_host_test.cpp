// The Windows DLLs as a Windows FMI host meets them: loaded with
// LoadLibrary, every entry point and every signal found by GetProcAddress
// under its plain name, the signals as data shared with the value
// references, and the FMI calling sequence running the controller.
//
//   win64_host_test.exe [gtest flags] <Ostrel.dll> <OstrelB.dll>
//                       <Ostrel exports> <OstrelB exports>
//
// The export files name what each DLL exports, one a line, as
// `ostrel_gen export-list` writes them.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel_fmi2.h"

namespace {

struct signal_row {
    fmi2ValueReference vr;
    const char *name;
    double default_value;
};

constexpr signal_row signal_table[] = {
#define OSTREL_SIGNAL(vr, name, default_value, role, unit, meaning) {vr, #name, default_value},
#include "ostrel_signals.def"
#undef OSTREL_SIGNAL
};

fmi2ValueReference vr_of(const std::string &name)
{
    for (const signal_row &row : signal_table) {
        if (name == row.name) {
            return row.vr;
        }
    }
    ADD_FAILURE() << "no signal called " << name;
    return 0;
}

std::string dll_paths[2];    // Ostrel.dll, OstrelB.dll, from the command line
std::string export_lists[2]; // their export lists

std::vector<std::string> lines_of(const std::string &path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

struct deliverable {
    const char *name;
    int path_index;
    bool exports_task_runs;
};

std::string deliverable_name(const testing::TestParamInfo<deliverable> &info)
{
    return info.param.name;
}

// A freshly loaded DLL, freed when the test ends.
class WindowsHost : public testing::TestWithParam<deliverable> {
  protected:
    void SetUp() override
    {
        dll_ = LoadLibraryA(dll_paths[GetParam().path_index].c_str());
        ASSERT_NE(dll_, nullptr) << "LoadLibrary " << dll_paths[GetParam().path_index] << ": error "
                                 << GetLastError();
    }

    void TearDown() override
    {
        if (dll_ != nullptr) {
            FreeLibrary(dll_);
        }
    }

    void *symbol(const char *name) const
    {
        return reinterpret_cast<void *>(GetProcAddress(dll_, name));
    }

    template <class F> F *fn(const char *name) const
    {
        return reinterpret_cast<F *>(symbol(name));
    }

    double *signal(const char *name) const
    {
        return static_cast<double *>(symbol(name));
    }

    HMODULE dll_ = nullptr;
};

#define FMI(name) fn<decltype(name)>(#name)

TEST_P(WindowsHost, EveryEntryPointAndSignalIsFoundByName)
{
    const std::vector<std::string> names = lines_of(export_lists[GetParam().path_index]);
    ASSERT_GE(names.size(), 40u + 34u) << export_lists[GetParam().path_index];
    for (const std::string &name : names) {
        EXPECT_NE(symbol(name.c_str()), nullptr) << name;
    }
    for (const signal_row &row : signal_table) {
        EXPECT_NE(symbol(row.name), nullptr) << row.name;
    }
    EXPECT_EQ(symbol("kestu_task_runs") != nullptr, GetParam().exports_task_runs);
    // The private tables stay inside.
    EXPECT_EQ(symbol("_vr_ptr"), nullptr);
    EXPECT_EQ(symbol("_kestu_ports"), nullptr);
}

// Each signal's exported address is the variable the value reference and
// the name reach: it starts at its default, and a write through any of
// the three is read back through the others.
TEST_P(WindowsHost, SignalsAreTheDataOfTheValueReferencesAndNames)
{
    const auto get_real = FMI(fmi2GetReal);
    const auto set_real = FMI(fmi2SetReal);
    const auto get_by_name = FMI(kestu_get);
    ASSERT_TRUE(get_real && set_real && get_by_name);
    for (const signal_row &row : signal_table) {
        double *data = signal(row.name);
        ASSERT_NE(data, nullptr) << row.name;
        EXPECT_EQ(*data, row.default_value) << row.name;
        *data = 1234.5 + row.vr;
        double read = 0.0;
        EXPECT_EQ(get_real(nullptr, &row.vr, 1, &read), fmi2OK);
        EXPECT_EQ(read, 1234.5 + row.vr) << row.name;
        EXPECT_EQ(get_by_name(row.name), 1234.5 + row.vr) << row.name;
        const double written = -0.25 * row.vr;
        EXPECT_EQ(set_real(nullptr, &row.vr, 1, &written), fmi2OK);
        EXPECT_EQ(*data, written) << row.name;
        *data = row.default_value;
    }
    // References 0 and 41 name nothing.
    for (const fmi2ValueReference vr : {0u, 41u, 0xffffffffu}) {
        double value = 7.0;
        EXPECT_EQ(get_real(nullptr, &vr, 1, &value), fmi2Error) << vr;
        EXPECT_EQ(value, 7.0);
    }
}

// Instantiate, set up, initialise, one velocity step from rest, terminate,
// free: the step gives the documented numbers (10 rad/s through the speed
// PI gives 0.8016 A, the current PI 0.793584 V).
TEST_P(WindowsHost, FmiCallingSequenceRunsTheController)
{
    EXPECT_STREQ(FMI(fmi2GetTypesPlatform)(), "default");
    EXPECT_STREQ(FMI(fmi2GetVersion)(), "2.0");
    const fmi2CallbackFunctions callbacks{nullptr, nullptr, nullptr, nullptr, nullptr};
    fmi2Component c =
        FMI(fmi2Instantiate)("drive", fmi2CoSimulation, "", "", &callbacks, fmi2False, fmi2False);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(FMI(fmi2SetupExperiment)(c, fmi2False, 0.0, 0.0, fmi2False, 0.0), fmi2OK);
    EXPECT_EQ(FMI(fmi2EnterInitializationMode)(c), fmi2OK);
    const fmi2ValueReference settings_vr[] = {vr_of("vel_ref_in"), vr_of("ctrl_mode")};
    const double settings[] = {10.0, 1.0};
    EXPECT_EQ(FMI(fmi2SetReal)(c, settings_vr, 2, settings), fmi2OK);
    EXPECT_EQ(FMI(fmi2ExitInitializationMode)(c), fmi2OK);
    EXPECT_EQ(FMI(fmi2DoStep)(c, 0.0, 0.0001, fmi2True), fmi2OK);
    EXPECT_EQ(FMI(fmi2DoStep)(nullptr, 0.0, 0.0001, fmi2True), fmi2Error);

    auto near6 = [](double actual, double expected) {
        return std::fabs(actual - expected) <= 5e-7 * std::fabs(expected);
    };
    const auto get = FMI(kestu_get);
    EXPECT_PRED2(near6, get("i_q_ref"), 0.8016);
    EXPECT_PRED2(near6, get("v_q_cmd"), 0.793584);
    EXPECT_PRED2(near6, get("duty_b"), 0.514318);
    EXPECT_PRED2(near6, get("duty_c"), 0.485682);
    EXPECT_EQ(get("duty_a"), 0.5);
    EXPECT_EQ(get("fault"), 0.0);
    fmi2Status status = fmi2OK;
    EXPECT_EQ(FMI(fmi2GetStatus)(c, fmi2DoStepStatus, &status), fmi2Discard);
    EXPECT_EQ(FMI(fmi2Terminate)(c), fmi2OK);
    FMI(fmi2FreeInstance)(c);
}

INSTANTIATE_TEST_SUITE_P(Deliverables, WindowsHost,
                         testing::Values(deliverable{"Ostrel", 0, true},
                                         deliverable{"OstrelB", 1, false}),
                         deliverable_name);

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (argc != 5) {
        std::fprintf(stderr,
                     "usage: %s [gtest flags] <Ostrel.dll> <OstrelB.dll> <Ostrel exports> "
                     "<OstrelB exports>\n",
                     argv[0]);
        return 2;
    }
    dll_paths[0] = argv[1];
    dll_paths[1] = argv[2];
    export_lists[0] = argv[3];
    export_lists[1] = argv[4];
    return RUN_ALL_TESTS();
}
