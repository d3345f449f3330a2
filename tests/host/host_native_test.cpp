// A native program linked against the deliverable at build time (not
// dlopen): it reaches the signals through their data symbols, as declared in
// ostrel.h. Built twice, as a position-independent executable and as a fixed
// executable; the fixed one always holds copies of the signal variables, and
// the library must use those copies, not its own originals.
//
// The library is loaded once for the whole process, so every test starts by
// restoring defaults and resetting the controller instead of assuming a
// fresh load.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <string>

#include <gtest/gtest.h>

#include "exact.h"
#include "ostrel_fmi2.h"
#include "velocity_step.h"

#ifndef OSTREL_NATIVE_SUITE
#error "OSTREL_NATIVE_SUITE names the test suite of this build"
#endif

namespace {

constexpr double dt = 0.0001;

class OSTREL_NATIVE_SUITE : public testing::Test {
  protected:
    void SetUp() override
    {
        kestu_reset_defaults();
        kestu_init();
    }
};

TEST_F(OSTREL_NATIVE_SUITE, ProgramWritesReachTheLibrary)
{
    v_dc = 0.0;
    EXPECT_BITS_EQ(0.0, kestu_get("v_dc"));
    const fmi2ValueReference vr_v_dc = 8;
    double value = -1.0;
    ASSERT_EQ(fmi2GetReal(nullptr, &vr_v_dc, 1, &value), fmi2OK);
    EXPECT_BITS_EQ(0.0, value);

    kestu_step(dt, dt);
    EXPECT_BITS_EQ(3.0, fault) << "the step did not see v_dc = 0";
    EXPECT_BITS_EQ(3.0, kestu_get("fault"));
    EXPECT_BITS_EQ(0.5, duty_a);
}

TEST_F(OSTREL_NATIVE_SUITE, LibraryWritesReachTheProgram)
{
    EXPECT_EQ(kestu_set("duty_a", 0.7), 1);
    EXPECT_BITS_EQ(0.7, duty_a);

    const fmi2ValueReference vr_ctrl_mode = 20;
    const double velocity_mode = 1.0;
    ASSERT_EQ(fmi2SetReal(nullptr, &vr_ctrl_mode, 1, &velocity_mode), fmi2OK);
    EXPECT_BITS_EQ(1.0, ctrl_mode);

    vel_ref_in = 10.0;
    kestu_step(dt, dt);
    EXPECT_BITS_EQ(10.0, vel_ref);
    EXPECT_NEAR(i_q_ref, ostrel_golden::velocity_first_step.i_q_ref, 0.5e-6);
    EXPECT_NEAR(v_q_cmd, ostrel_golden::velocity_first_step.v_q_cmd, 0.5e-6);
    EXPECT_BITS_EQ(0.5, duty_a);

    v_dc = 12.0;
    kestu_reset_defaults();
    EXPECT_BITS_EQ(48.0, v_dc);
    EXPECT_BITS_EQ(0.0, ctrl_mode);
    EXPECT_BITS_EQ(7.0, pole_pairs);
}

TEST_F(OSTREL_NATIVE_SUITE, FmiInstanceDrivesTheSameSignals)
{
    const fmi2Component c =
        fmi2Instantiate("native", fmi2CoSimulation, "", "", nullptr, fmi2False, fmi2False);
    ASSERT_NE(c, nullptr);
    i_a = 40.0;
    EXPECT_EQ(fmi2DoStep(c, 0.0, dt, fmi2True), fmi2OK);
    EXPECT_BITS_EQ(1.0, fault);
    i_a = 0.0;
    EXPECT_EQ(fmi2Reset(c), fmi2OK);
    EXPECT_BITS_EQ(0.0, fault);
    fmi2FreeInstance(c);
}

TEST_F(OSTREL_NATIVE_SUITE, OneStoragePerSignal)
{
    // Whatever the dynamic linker resolves for the name is the variable this
    // program uses.
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "v_dc"), static_cast<void *>(&v_dc));
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "fault"), static_cast<void *>(&fault));
#if defined(OSTREL_EXPECT_COPY_RELOCATION)
    // A fixed executable holds its own copies of the library's data.
    Dl_info where{};
    ASSERT_NE(dladdr(&v_dc, &where), 0);
    ASSERT_NE(where.dli_fname, nullptr);
    EXPECT_EQ(std::string(where.dli_fname).find("Ostrel"), std::string::npos)
        << "v_dc lies in " << where.dli_fname << ", not in the executable";
#endif
}

} // namespace
