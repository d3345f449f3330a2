// The FMI 2.0 co-simulation interface as a host drives it: entry points
// resolved by name from a freshly loaded copy of each deliverable, the
// standard calling sequence, the fixed answers, value-reference access with
// its partial effects, null instances, the instance's time and the one
// controller shared by every instance.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "host_support.h"
#include "velocity_step.h"

namespace {

using namespace ostrel_host;
using namespace ostrel_golden;

// Used among the odd inputs below. It can only be compared through same_bits, because a NaN is
// never equal to itself.
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
// Step length in seconds for the tests that check controller results. The expected numbers depend
// on it: with an error of 10 and a gain of 1.6, one step adds 1.6 * 10 * 1e-4 = 0.0016 to i_q_ref,
// so another value here invalidates them.
constexpr double h = 0.0001;

// Host callbacks that only count: the library must never call them.
int callback_calls = 0;

void count_logger(fmi2ComponentEnvironment, fmi2String, fmi2Status, fmi2String, fmi2String, ...)
{
    ++callback_calls;
}

// Returns real zeroed memory, so a library that did call it would carry on and be reported by the
// count in TearDown instead of failing on a null pointer.
void *count_allocate(size_t nobj, size_t size)
{
    ++callback_calls;
    return std::calloc(nobj, size);
}

void count_free(void *obj)
{
    ++callback_calls;
    std::free(obj);
}

void count_step_finished(fmi2ComponentEnvironment, fmi2Status)
{
    ++callback_calls;
}

// The members are filled by position, in the order of the FMI struct, with a null component
// environment last. The object has static storage, so the pointer handed to Instantiate stays
// valid for as long as an instance may hold it.
const fmi2CallbackFunctions host_callbacks{count_logger, count_allocate, count_free,
                                           count_step_finished, nullptr};

// Fixture for one deliverable, chosen by the test parameter. googletest builds a new fixture
// object for each test, so the library is loaded anew and values written by one test are not meant
// to reach the next. Tests act through the FMI entry points and check the outcome either through
// them or directly in the library's own variables.
class HostFmi : public testing::TestWithParam<deliverable> {
  protected:
    // The counter is a global that outlives the fixture object, so it has to be cleared before
    // each test or one failure would spill into the following ones.
    void SetUp() override
    {
        callback_calls = 0;
    }

    // Runs after the test body but before lib is destroyed, so it covers calls made up to and
    // including FreeInstance.
    void TearDown() override
    {
        EXPECT_EQ(callback_calls, 0) << "the library called back into the host";
    }

    // Creates a co-simulation instance with the counting callbacks, invisible and with logging
    // off. The resource location names no real directory. The result may be null, so callers check
    // it with ASSERT_NE before using it.
    fmi2Component instantiate(const char *name = "drive")
    {
        return fmi.Instantiate(name, fmi2CoSimulation, "{ostrel-test}", "file:///nowhere",
                               &host_callbacks, fmi2False, fmi2False);
    }

    // Reads one signal through the FMI interface. The odd starting value makes a call that wrote
    // nothing stand out in the result. EXPECT is used because ASSERT returns without a value and
    // does not compile in a function returning double.
    double get(fmi2Component c, fmi2ValueReference vr)
    {
        double value = -12345.0;
        EXPECT_EQ(fmi.GetReal(c, &vr, 1, &value), fmi2OK) << "reference " << vr;
        return value;
    }

    // Writes one signal through the FMI interface. A null instance is accepted too, and the null
    // instance test relies on that.
    void set(fmi2Component c, fmi2ValueReference vr, double value)
    {
        EXPECT_EQ(fmi.SetReal(c, &vr, 1, &value), fmi2OK) << "reference " << vr;
    }

    // Gives a reference to the library's own variable, found by name and not by value reference.
    // Reading or writing through it bypasses the FMI functions, which lets a test check those
    // functions from the other side.
    double &sig(const char *name)
    {
        return lib.signal(name);
    }

    // Must be declared before fmi: members are constructed in declaration order and fmi is built
    // from lib. Destruction runs in reverse, so the library goes last.
    ostrel_test::loaded_library lib{GetParam().path};
    fmi_api fmi{lib};
};

// Runs each TEST_P of this fixture once per deliverable, so both libraries must give the same
// results.
INSTANTIATE_TEST_SUITE_P(Host, HostFmi, testing::Values(ostrel_so, ostrel_b_so), deliverable_name);

// References used below, written out as a host that hard-codes them would:
// a reordered signal table breaks these tests, as it would break such a host.
constexpr fmi2ValueReference vr_pos_ref = 1, vr_vel_ref_in = 2, vr_tau_ref = 3, vr_theta_m = 4,
                             vr_omega_m = 5, vr_i_a = 6, vr_i_b = 7, vr_v_dc = 8, vr_duty_a = 9,
                             vr_duty_b = 10, vr_duty_c = 11, vr_v_d_cmd = 12, vr_v_q_cmd = 13,
                             vr_i_q_ref = 16, vr_vel_ref = 17, vr_fault = 19, vr_ctrl_mode = 20,
                             vr_kp_vel = 29, vr_vdc_max = 40;

// ---- Calling sequence -------------------------------------------------------

TEST_P(HostFmi, StandardCallingSequenceRunsTheController)
{
    const fmi2Component c = instantiate();
    ASSERT_NE(c, nullptr);
    // Tolerance and stop time are passed as undefined, so only the start time of 0 counts. It
    // matches the first communication point used below.
    ASSERT_EQ(fmi.SetupExperiment(c, fmi2False, 0.0, 0.0, fmi2False, 0.0), fmi2OK);
    ASSERT_EQ(fmi.EnterInitializationMode(c), fmi2OK);
    set(c, vr_ctrl_mode, 1.0);
    ASSERT_EQ(fmi.ExitInitializationMode(c), fmi2OK);

    // References and input_values are paired by position, so vel_ref_in gets 10 and v_dc gets 48.
    // Reordering one array means reordering the other.
    const fmi2ValueReference inputs[] = {vr_vel_ref_in, vr_theta_m, vr_omega_m,
                                         vr_i_a,        vr_i_b,     vr_v_dc};
    const double input_values[] = {10.0, 0.0, 0.0, 0.0, 0.0, 48.0};
    const fmi2ValueReference outputs[] = {vr_duty_a,  vr_duty_b,  vr_duty_c,  vr_v_d_cmd,
                                          vr_v_q_cmd, vr_i_q_ref, vr_vel_ref, vr_fault};
    // duty_b, duty_c, v_q_cmd and i_q_ref of the velocity example and of the
    // step after it; duty_a, v_d_cmd, vel_ref and fault are exact.
    const velocity_step_outputs expected[2] = {velocity_first_step, velocity_second_step};

    double t = 0.0;
    for (int step = 0; step < 2; ++step) {
        SCOPED_TRACE(step);
        // The same inputs are written before both steps, so any difference between the two
        // expected records comes from the state the controller carries over.
        ASSERT_EQ(fmi.SetReal(c, inputs, std::size(inputs), input_values), fmi2OK);
        ASSERT_EQ(fmi.DoStep(c, t, h, fmi2True), fmi2OK);
        // Repeats the addition expected of the library, point plus length, in the same order. That
        // is why the time can be compared bit for bit and not with a tolerance.
        t = t + h;
        EXPECT_TRUE(same_bits(record_of(c).time, t));
        double values[std::size(outputs)];
        ASSERT_EQ(fmi.GetReal(c, outputs, std::size(outputs), values), fmi2OK);
        // The indices follow the order of outputs: 0 is duty_a, 3 is v_d_cmd, 6 is vel_ref and 7
        // is fault, the four that are compared exactly.
        EXPECT_TRUE(same_bits(values[0], 0.5));
        EXPECT_TRUE(six_digits(values[1], expected[step].duty_b));
        EXPECT_TRUE(six_digits(values[2], expected[step].duty_c));
        EXPECT_TRUE(same_bits(values[3], 0.0));
        EXPECT_TRUE(six_digits(values[4], expected[step].v_q_cmd));
        EXPECT_TRUE(six_digits(values[5], expected[step].i_q_ref));
        EXPECT_TRUE(same_bits(values[6], 10.0));
        EXPECT_TRUE(same_bits(values[7], 0.0));
    }
    EXPECT_EQ(fmi.Terminate(c), fmi2OK);
    fmi.FreeInstance(c);
}

// ---- Fixed answers ------------------------------------------------------------

TEST_P(HostFmi, FixedAnswersChangeNothing)
{
    EXPECT_STREQ(fmi.GetTypesPlatform(), "default");
    EXPECT_STREQ(fmi.GetVersion(), "2.0");

    const fmi2Component live = instantiate();
    ASSERT_NE(live, nullptr);
    // Taken once before the loop and compared once after it, so a change to a signal by any call
    // in either pass is caught.
    const snapshot before = read_all(lib);
    const fmi2Component instances[] = {live, nullptr};
    for (const fmi2Component c : instances) {
        SCOPED_TRACE(c == nullptr ? "null instance" : "live instance");
        const fmi2String categories[] = {"logAll"};
        EXPECT_EQ(fmi.SetDebugLogging(c, fmi2True, 1, categories), fmi2OK);
        EXPECT_EQ(fmi.SetDebugLogging(c, fmi2False, 0, nullptr), fmi2OK);

        const fmi2ValueReference vr[] = {vr_pos_ref};
        // These start values are marks that must survive the refused calls. 42 is neither fmi2True
        // nor fmi2False, so even a write of a valid boolean would show.
        fmi2Integer integers[] = {-77};
        fmi2Boolean booleans[] = {42};
        const char *const untouched = "untouched";
        fmi2String strings[] = {untouched};
        // A count of 0 is an error here as well, unlike GetReal and SetReal, which answer fmi2OK
        // to an empty request.
        for (const std::size_t nvr : {std::size_t{0}, std::size_t{1}}) {
            EXPECT_EQ(fmi.GetInteger(c, vr, nvr, integers), fmi2Error);
            EXPECT_EQ(fmi.GetBoolean(c, vr, nvr, booleans), fmi2Error);
            EXPECT_EQ(fmi.GetString(c, vr, nvr, strings), fmi2Error);
            EXPECT_EQ(fmi.SetInteger(c, vr, nvr, integers), fmi2Error);
            EXPECT_EQ(fmi.SetBoolean(c, vr, nvr, booleans), fmi2Error);
            EXPECT_EQ(fmi.SetString(c, vr, nvr, strings), fmi2Error);
        }
        EXPECT_EQ(fmi.GetInteger(c, nullptr, 0, nullptr), fmi2Error);
        EXPECT_EQ(integers[0], -77);
        EXPECT_EQ(booleans[0], 42);
        EXPECT_EQ(strings[0], untouched);

        int marker = 0;
        // Only the address matters. It is non-null and unique, so a call that cleared or replaced
        // the state pointer would be noticed.
        fmi2FMUstate const sentinel = &marker;
        fmi2FMUstate state = sentinel;
        size_t size = 12345;
        fmi2Byte buffer[16];
        // Filled with a pattern so that a partial write by SerializeFMUstate shows up in the byte
        // check below.
        std::memset(buffer, 0x5a, sizeof buffer);
        EXPECT_EQ(fmi.GetFMUstate(c, &state), fmi2Error);
        EXPECT_EQ(fmi.SetFMUstate(c, state), fmi2Error);
        EXPECT_EQ(fmi.FreeFMUstate(c, &state), fmi2Error);
        EXPECT_EQ(fmi.SerializedFMUstateSize(c, state, &size), fmi2Error);
        EXPECT_EQ(fmi.SerializeFMUstate(c, state, buffer, sizeof buffer), fmi2Error);
        EXPECT_EQ(fmi.DeSerializeFMUstate(c, buffer, sizeof buffer, &state), fmi2Error);
        EXPECT_EQ(state, sentinel);
        EXPECT_EQ(size, 12345u);
        for (const fmi2Byte byte : buffer) {
            EXPECT_EQ(byte, 0x5a);
        }

        const fmi2ValueReference unknown[] = {vr_duty_a};
        const fmi2ValueReference known[] = {vr_theta_m};
        const double dv_known[] = {1.0};
        double dv_unknown[] = {-1.5};
        EXPECT_EQ(fmi.GetDirectionalDerivative(c, unknown, 1, known, 1, dv_known, dv_unknown),
                  fmi2Error);
        EXPECT_EQ(fmi.GetDirectionalDerivative(c, nullptr, 0, nullptr, 0, nullptr, nullptr),
                  fmi2Error);
        EXPECT_TRUE(same_bits(dv_unknown[0], -1.5));

        // The mode changes and Terminate answer fmi2OK even for a null instance, and the final
        // snapshot comparison shows that they leave the signals alone.
        EXPECT_EQ(fmi.EnterInitializationMode(c), fmi2OK);
        EXPECT_EQ(fmi.ExitInitializationMode(c), fmi2OK);
        EXPECT_EQ(fmi.Terminate(c), fmi2OK);
    }
    EXPECT_TRUE(same_snapshot(read_all(lib), before));
    fmi.FreeInstance(live);
}

TEST_P(HostFmi, StatusQueriesDiscardAndLeaveTheVariable)
{
    const fmi2Component live = instantiate();
    ASSERT_NE(live, nullptr);
    const fmi2StatusKind kinds[] = {fmi2DoStepStatus, fmi2PendingStatus, fmi2LastSuccessfulTime,
                                    fmi2Terminated};
    const char *const untouched = "untouched";
    // The order matters: the first round queries an instance that has not stepped yet, the second
    // one that has. A completed step must not make a status available.
    for (const bool stepped : {false, true}) {
        if (stepped) {
            ASSERT_EQ(fmi.DoStep(live, 0.0, h, fmi2True), fmi2OK);
        }
        for (const fmi2Component c : {live, fmi2Component{nullptr}}) {
            for (const fmi2StatusKind kind : kinds) {
                SCOPED_TRACE(testing::Message() << "kind " << kind << (c ? " live" : " null")
                                                << (stepped ? " after a step" : ""));
                // Each variable starts with a recognisable value, because a discarded query must
                // leave the caller's variable as it was. A host therefore cannot read a result
                // from it.
                fmi2Status status = fmi2Pending;
                fmi2Real real = -123.5;
                fmi2Integer integer = -77;
                fmi2Boolean boolean = 42;
                fmi2String string = untouched;
                EXPECT_EQ(fmi.GetStatus(c, kind, &status), fmi2Discard);
                EXPECT_EQ(fmi.GetRealStatus(c, kind, &real), fmi2Discard);
                EXPECT_EQ(fmi.GetIntegerStatus(c, kind, &integer), fmi2Discard);
                EXPECT_EQ(fmi.GetBooleanStatus(c, kind, &boolean), fmi2Discard);
                EXPECT_EQ(fmi.GetStringStatus(c, kind, &string), fmi2Discard);
                EXPECT_EQ(status, fmi2Pending);
                EXPECT_TRUE(same_bits(real, -123.5));
                EXPECT_EQ(integer, -77);
                EXPECT_EQ(boolean, 42);
                EXPECT_EQ(string, untouched);
            }
        }
    }
    fmi.FreeInstance(live);
}

TEST_P(HostFmi, CancelStepAndDerivativeFunctions)
{
    EXPECT_EQ(fmi.CancelStep(nullptr), fmi2OK);
    const fmi2Component c = instantiate();
    ASSERT_NE(c, nullptr);
    // Accepted before a step as well as after one, and on a null instance, although no step is
    // ever in progress here.
    EXPECT_EQ(fmi.CancelStep(c), fmi2OK);
    ASSERT_EQ(fmi.DoStep(c, 0.0, h, fmi2True), fmi2OK);
    EXPECT_EQ(fmi.CancelStep(c), fmi2OK);

    // Taken after the step so that the comparison at the end covers only the derivative calls.
    const snapshot before = read_all(lib);
    const fmi2ValueReference vr[] = {vr_v_dc};
    const fmi2Integer order[] = {1};
    const double derivative[] = {0.0};
    EXPECT_EQ(fmi.SetRealInputDerivatives(c, vr, 1, order, derivative), fmi2Error);
    EXPECT_EQ(fmi.SetRealInputDerivatives(c, nullptr, 0, nullptr, nullptr), fmi2Error);
    // No argument is read, not even with a count.
    EXPECT_EQ(fmi.SetRealInputDerivatives(c, nullptr, 1, nullptr, nullptr), fmi2Error);
    double out[] = {-1.5};
    EXPECT_EQ(fmi.GetRealOutputDerivatives(c, vr, 1, order, out), fmi2Error);
    EXPECT_EQ(fmi.GetRealOutputDerivatives(c, nullptr, 0, nullptr, nullptr), fmi2Error);
    EXPECT_TRUE(same_bits(out[0], -1.5));
    EXPECT_TRUE(same_snapshot(read_all(lib), before));
    fmi.FreeInstance(c);
}

// ---- Value references ---------------------------------------------------------

TEST_P(HostFmi, ValueReferencesNameTheSignalsInTableOrder)
{
    const fmi2Component c = instantiate();
    ASSERT_NE(c, nullptr);
    fmi2ValueReference all[signal_count];
    double values[signal_count];
    // Gives each signal its own value through its symbol, then reads them all by reference.
    // Reference 1 must read 1001.5 and reference 40 must read 1040.5, so two swapped table entries
    // cannot go unnoticed.
    for (std::size_t i = 0; i < signal_count; ++i) {
        all[i] = signal_table[i].vr;
        sig(signal_table[i].name) = 1000.5 + static_cast<double>(i + 1);
    }
    ASSERT_EQ(fmi.GetReal(c, all, signal_count, values), fmi2OK);
    for (std::size_t i = 0; i < signal_count; ++i) {
        EXPECT_TRUE(same_bits(values[i], 1000.5 + static_cast<double>(i + 1)))
            << "reference " << i + 1;
        // Prepares the opposite direction with values that differ from the first set in sign and
        // fraction: reference 1 gets -2001.25. A SetReal that wrote nothing would leave 1001.5
        // behind.
        values[i] = -2000.25 - static_cast<double>(i + 1);
    }
    ASSERT_EQ(fmi.SetReal(c, all, signal_count, values), fmi2OK);
    for (std::size_t i = 0; i < signal_count; ++i) {
        EXPECT_TRUE(same_bits(sig(signal_table[i].name), -2000.25 - static_cast<double>(i + 1)))
            << signal_table[i].name;
    }

    // Any double, into any role, is stored as it is.
    const double odd_values[] = {nan_value,
                                 std::bit_cast<double>(0x7ff800000000abcdULL),
                                 -0.0,
                                 std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::denorm_min()};
    const fmi2ValueReference roles[] = {vr_tau_ref, vr_duty_a, vr_fault, vr_kp_vel};
    for (const double value : odd_values) {
        for (const fmi2ValueReference vr : roles) {
            set(c, vr, value);
            // An ordinary comparison would not do: NaN differs from itself and -0.0 equals 0.0.
            // Comparing bits also checks that the payload of the second NaN survives.
            EXPECT_TRUE(same_bits(get(c, vr), value)) << "reference " << vr;
        }
    }
    fmi.FreeInstance(c);
}

TEST_P(HostFmi, GetRealStopsAtTheFirstUnknownReference)
{
    const fmi2Component c = instantiate();
    ASSERT_NE(c, nullptr);
    sig("pos_ref") = 1.25;
    sig("vel_ref_in") = 2.5;
    // One valid reference, one just past the end, one valid again. The first slot receives 1.25.
    // The other two keep -2 and -3, since the call stops at 41 and does not go on to reference 2.
    const fmi2ValueReference vr[] = {1, 41, 2};
    double values[] = {-1.0, -2.0, -3.0};
    EXPECT_EQ(fmi.GetReal(c, vr, 3, values), fmi2Error);
    EXPECT_TRUE(same_bits(values[0], 1.25));
    EXPECT_TRUE(same_bits(values[1], -2.0));
    EXPECT_TRUE(same_bits(values[2], -3.0));
    fmi.FreeInstance(c);
}

TEST_P(HostFmi, SetRealKeepsTheWritesBeforeAnUnknownReference)
{
    const fmi2Component c = instantiate();
    ASSERT_NE(c, nullptr);
    snapshot expected = read_all(lib);
    // Reference 0 is the unknown one. v_dc (8) is written before it is met and keeps 30, while
    // duty_a (9) comes after it and never receives 0.7.
    const fmi2ValueReference vr[] = {8, 0, 9};
    const double values[] = {30.0, 1.0, 0.7};
    EXPECT_EQ(fmi.SetReal(c, vr, 3, values), fmi2Error);
    // The only difference allowed against the snapshot from before the call. There is no rollback
    // on an error, so a host must expect a partly applied set.
    expected[index_of("v_dc")] = 30.0;
    EXPECT_TRUE(same_snapshot(read_all(lib), expected));
    fmi.FreeInstance(c);
}

TEST_P(HostFmi, ReferencesOutsideOneToFortyAreRefused)
{
    const fmi2Component c = instantiate();
    ASSERT_NE(c, nullptr);
    const snapshot before = read_all(lib);
    // 0 and 41 are the values next to the valid range. The last two have the top bit set and would
    // turn negative in a signed comparison, slipping under an upper limit of 40.
    const fmi2ValueReference refused[] = {
        0, 41, 42, 1000, 0x80000000u, std::numeric_limits<fmi2ValueReference>::max()};
    for (const fmi2ValueReference vr : refused) {
        SCOPED_TRACE(vr);
        double value = -7.5;
        EXPECT_EQ(fmi.GetReal(c, &vr, 1, &value), fmi2Error);
        EXPECT_TRUE(same_bits(value, -7.5));
        // A value that would stand out if a refused reference were written into some signal. The
        // snapshot comparison after the loop looks for it.
        value = 99.0;
        EXPECT_EQ(fmi.SetReal(c, &vr, 1, &value), fmi2Error);
    }
    EXPECT_TRUE(same_snapshot(read_all(lib), before));

    // The upper edge of the range is accepted. Changing the variable directly and reading again
    // shows that GetReal returns the current value, not a copy kept from earlier.
    EXPECT_TRUE(same_bits(get(c, vr_vdc_max), 80.0));
    sig("vdc_max") = 77.5;
    EXPECT_TRUE(same_bits(get(c, vr_vdc_max), 77.5));
    EXPECT_TRUE(same_bits(get(c, 1), sig("pos_ref")));
    fmi.FreeInstance(c);
}

TEST_P(HostFmi, RepeatedReferenceInOneSetLaterValueWins)
{
    const fmi2Component c = instantiate();
    ASSERT_NE(c, nullptr);
    // The entries are handled in order: tau_ref becomes 1.5, v_dc becomes 30, then tau_ref is
    // overwritten with -2.5. Repetition is not an error.
    const fmi2ValueReference vr[] = {vr_tau_ref, vr_v_dc, vr_tau_ref};
    const double values[] = {1.5, 30.0, -2.5};
    EXPECT_EQ(fmi.SetReal(c, vr, 3, values), fmi2OK);
    EXPECT_TRUE(same_bits(sig("tau_ref"), -2.5));
    EXPECT_TRUE(same_bits(sig("v_dc"), 30.0));

    const fmi2ValueReference twice[] = {vr_v_dc, vr_v_dc};
    double read[] = {0.0, 0.0};
    EXPECT_EQ(fmi.GetReal(c, twice, 2, read), fmi2OK);
    EXPECT_TRUE(same_bits(read[0], 30.0));
    EXPECT_TRUE(same_bits(read[1], 30.0));
    fmi.FreeInstance(c);
}

TEST_P(HostFmi, EmptyAndNullArrays)
{
    const fmi2Component live = instantiate();
    ASSERT_NE(live, nullptr);
    const snapshot before = read_all(lib);
    for (const fmi2Component c : {live, fmi2Component{nullptr}}) {
        SCOPED_TRACE(c == nullptr ? "null instance" : "live instance");
        // A count of 0 touches neither array, so null arrays are fine.
        EXPECT_EQ(fmi.GetReal(c, nullptr, 0, nullptr), fmi2OK);
        EXPECT_EQ(fmi.SetReal(c, nullptr, 0, nullptr), fmi2OK);
        // Two valid references with non-null arrays, used first with a count of 0 to show that the
        // count alone decides whether anything is copied.
        const fmi2ValueReference vr[] = {vr_v_dc, vr_duty_a};
        double values[] = {-1.0, -2.0};
        EXPECT_EQ(fmi.GetReal(c, vr, 0, values), fmi2OK);
        EXPECT_TRUE(same_bits(values[0], -1.0));

        // A count with a null array is refused before anything is touched.
        EXPECT_EQ(fmi.GetReal(c, nullptr, 2, values), fmi2Error);
        EXPECT_EQ(fmi.GetReal(c, vr, 2, nullptr), fmi2Error);
        // Checks the slots after both refused reads. The call with null references was given this
        // array and must not have written to it.
        EXPECT_TRUE(same_bits(values[0], -1.0));
        EXPECT_TRUE(same_bits(values[1], -2.0));
        EXPECT_EQ(fmi.SetReal(c, nullptr, 2, values), fmi2Error);
        EXPECT_EQ(fmi.SetReal(c, vr, 2, nullptr), fmi2Error);
        EXPECT_EQ(fmi.SetReal(c, vr, 0, values), fmi2OK);
    }
    EXPECT_TRUE(same_snapshot(read_all(lib), before));
    fmi.FreeInstance(live);
}

// ---- Null instance ----------------------------------------------------------

TEST_P(HostFmi, NullInstance)
{
    const fmi2Component c = instantiate();
    ASSERT_NE(c, nullptr);

    // The start time of 3.0 has no record to go to. The call still succeeds, and the live instance
    // keeps its time of 0.
    EXPECT_EQ(fmi.SetupExperiment(nullptr, fmi2True, 1e-6, 3.0, fmi2True, 9.0), fmi2OK);
    EXPECT_TRUE(same_bits(record_of(c).time, 0.0));

    // Values are reached through a null instance like through a live one.
    set(nullptr, vr_theta_m, 1.2);
    set(nullptr, vr_pos_ref, 3.0);
    EXPECT_TRUE(same_bits(sig("theta_m"), 1.2));
    EXPECT_TRUE(same_bits(get(nullptr, vr_pos_ref), 3.0));

    // A null step is refused and runs nothing: the seeding is still pending.
    const snapshot before = read_all(lib);
    EXPECT_EQ(fmi.DoStep(nullptr, 0.0, h, fmi2True), fmi2Error);
    EXPECT_TRUE(same_snapshot(read_all(lib), before));
    // The refused step must not have used up the controller's first step, which behaves
    // differently from later ones.
    ASSERT_EQ(fmi.DoStep(c, 0.0, h, fmi2True), fmi2OK);
    // The vel_ref of a first step with pos_ref at 3.0 and theta_m at 1.2. The same number is
    // expected again after the reset below, which is how the test recognises a new first step.
    EXPECT_TRUE(six_digits(get(c, vr_vel_ref), 0.02008));

    // Reset of no instance still re-initialises the controller.
    set(nullptr, vr_i_a, 40.0);
    // The current of 40 trips the controller. The trip is asserted, since the reset check that
    // follows would prove nothing without a fault to clear.
    ASSERT_EQ(fmi.DoStep(c, h, h, fmi2True), fmi2OK);
    ASSERT_TRUE(same_bits(get(c, vr_fault), 1.0));
    EXPECT_EQ(fmi.Reset(nullptr), fmi2OK);
    EXPECT_TRUE(same_bits(get(c, vr_fault), 0.0));
    // The last step ran from h over h, so the record holds 2 * h. Resetting through null touches
    // the shared controller but has no record whose time it could zero.
    EXPECT_TRUE(same_bits(record_of(c).time, 2 * h)) << "another instance's time changed";
    set(c, vr_i_a, 0.0);
    ASSERT_EQ(fmi.DoStep(c, 2 * h, h, fmi2True), fmi2OK);
    EXPECT_TRUE(same_bits(get(c, vr_fault), 0.0)) << "the latch survived";
    // ... and the first step after it seeds again.
    EXPECT_TRUE(six_digits(get(c, vr_vel_ref), 0.02008));

    const snapshot live = read_all(lib);
    // Freeing null does nothing: the signals stay the same and the live instance can still step.
    fmi.FreeInstance(nullptr);
    EXPECT_TRUE(same_snapshot(read_all(lib), live));
    EXPECT_EQ(fmi.DoStep(c, 3 * h, h, fmi2True), fmi2OK);
    fmi.FreeInstance(c);
}

// ---- Instance record ----------------------------------------------------------

// The guid is not checked: a wrong, malformed, empty or null guid gives a
// working instance whose instantiation re-initialised the controller, as
// the right one does (the model description test instantiates with that).
TEST_P(HostFmi, InstantiateAcceptsAnyGuid)
{
    const char *const guids[] = {"{00000000-0000-8000-8000-000000000000}", "not a guid", "",
                                 nullptr};
    for (const char *guid : guids) {
        SCOPED_TRACE(guid == nullptr ? "null guid" : guid);
        // A mark to be overwritten: initialisation puts duty_a back to 0.5, so reading 0.7
        // afterwards would mean it had not run. The other two are inputs that must survive
        // instantiation, because the step below depends on them.
        sig("duty_a") = 0.7;
        sig("ctrl_mode") = 1.0;
        sig("vel_ref_in") = 10.0;
        const fmi2Component c = fmi.Instantiate("drive", fmi2CoSimulation, guid, "",
                                                &host_callbacks, fmi2False, fmi2False);
        ASSERT_NE(c, nullptr);
        EXPECT_TRUE(same_bits(get(c, vr_duty_a), 0.5)) << "kestu_init did not run";
        ASSERT_EQ(fmi.DoStep(c, 0.0, h, fmi2True), fmi2OK);
        // Each round must give the first-step value. If the controller had kept its state from the
        // previous guid, later rounds would show a larger i_q_ref.
        EXPECT_TRUE(six_digits(get(c, vr_i_q_ref), velocity_first_step.i_q_ref));
        fmi.FreeInstance(c);
    }
}

TEST_P(HostFmi, InstanceTimeAndName)
{
    // A name the library cannot read: any access through it faults.
    const long page = sysconf(_SC_PAGESIZE);
    // The page is mapped without any access rights, so it has a valid, non-null address but
    // reading a single byte raises a signal and ends the test program.
    void *const guarded =
        mmap(nullptr, static_cast<size_t>(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(guarded, MAP_FAILED);
    const char *const name = static_cast<const char *>(guarded);

    const fmi2Component a = instantiate(name);
    ASSERT_NE(a, nullptr);
    // The record keeps the host's pointer itself, not a copy of the text. The host must keep the
    // string alive for as long as the name may be used.
    EXPECT_EQ(record_of(a).instance_name, name);
    EXPECT_TRUE(same_bits(record_of(a).time, 0.0));

    EXPECT_EQ(fmi.SetupExperiment(a, fmi2False, 0.0, 2.5, fmi2False, 0.0), fmi2OK);
    EXPECT_TRUE(same_bits(record_of(a).time, 2.5));

    // The time is set from the point passed in plus the length, not added to the stored value: it
    // goes from 2.5 to 0.001, and a later jump to 5.0 is accepted as well.
    EXPECT_EQ(fmi.DoStep(a, 0.0, 0.001, fmi2True), fmi2OK);
    EXPECT_TRUE(same_bits(record_of(a).time, 0.001));
    EXPECT_EQ(fmi.DoStep(a, 5.0, 0.001, fmi2True), fmi2OK);
    EXPECT_TRUE(same_bits(record_of(a).time, 5.0 + 0.001));

    // Steps of zero or negative length succeed and move the time, as in 1.0 - 0.25 = 0.75, but do
    // not run the controller, so the signals must stay as they were.
    const struct {
        double point;
        double length;
    } idle_steps[] = {{1.0, -0.25}, {2.0, 0.0}, {0.5, -1.0}};
    for (const auto &s : idle_steps) {
        SCOPED_TRACE(s.length);
        const snapshot before = read_all(lib);
        EXPECT_EQ(fmi.DoStep(a, s.point, s.length, fmi2True), fmi2OK);
        EXPECT_TRUE(same_bits(record_of(a).time, s.point + s.length));
        EXPECT_TRUE(same_snapshot(read_all(lib), before));
    }

    const fmi2Component b = instantiate("second");
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b, a);
    EXPECT_TRUE(same_bits(record_of(b).time, 0.0));
    // The time left by the last idle step, -0.5. Creating a second instance must not alter the
    // record of the first.
    EXPECT_TRUE(same_bits(record_of(a).time, 0.5 - 1.0));
    EXPECT_EQ(fmi.SetupExperiment(b, fmi2False, 0.0, 7.0, fmi2False, 0.0), fmi2OK);
    // Resets only the time of the instance it is given: a goes back to 0 while b keeps 7.0. The
    // name is kept too.
    EXPECT_EQ(fmi.Reset(a), fmi2OK);
    EXPECT_TRUE(same_bits(record_of(a).time, 0.0));
    EXPECT_TRUE(same_bits(record_of(b).time, 7.0));
    EXPECT_EQ(record_of(a).instance_name, name);

    // Freeing an instance does not free its name (freeing this page would
    // crash the allocator).
    fmi.FreeInstance(a);
    fmi.FreeInstance(b);
    // Unmapped only after the instance is freed, so its record never points to an address that
    // something else could have reused.
    munmap(guarded, static_cast<size_t>(page));
}

// ---- Shared controller --------------------------------------------------------

TEST_P(HostFmi, InstancesShareOneController)
{
    const fmi2Component a = instantiate("a");
    ASSERT_NE(a, nullptr);
    set(a, vr_ctrl_mode, 1.0);
    set(a, vr_vel_ref_in, 10.0);
    ASSERT_EQ(fmi.DoStep(a, 0.0, h, fmi2True), fmi2OK);
    ASSERT_TRUE(six_digits(get(a, vr_i_q_ref), velocity_first_step.i_q_ref));

    // A second instance re-initialises the controller for the first one too,
    // and the parameters written through the first stay.
    const fmi2Component b = instantiate("b");
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b, a);
    // The record of the first instance is untouched by the second instantiation. Only the
    // controller behind both is put back to its initial state.
    EXPECT_TRUE(same_bits(record_of(a).time, h));
    EXPECT_TRUE(same_bits(get(a, vr_i_q_ref), 0.0));
    EXPECT_TRUE(same_bits(get(a, vr_duty_b), 0.5));
    EXPECT_TRUE(same_bits(get(a, vr_v_q_cmd), 0.0));
    EXPECT_TRUE(same_bits(get(b, vr_ctrl_mode), 1.0));
    EXPECT_TRUE(same_bits(get(b, vr_vel_ref_in), 10.0));

    // One step through each: two steps on one controller, seen through either.
    ASSERT_EQ(fmi.DoStep(a, h, h, fmi2True), fmi2OK);
    ASSERT_EQ(fmi.DoStep(b, 0.0, h, fmi2True), fmi2OK);
    // The step taken before b existed no longer counts, so these two are the first and second
    // since the re-initialisation and must give the second-step values.
    EXPECT_TRUE(six_digits(get(a, vr_i_q_ref), velocity_second_step.i_q_ref));
    EXPECT_TRUE(six_digits(get(a, vr_v_q_cmd), velocity_second_step.v_q_cmd));

    const snapshot before = read_all(lib);
    // Freeing one instance neither resets nor stops the shared controller, which the step through
    // b then continues.
    fmi.FreeInstance(a);
    EXPECT_TRUE(same_snapshot(read_all(lib), before));
    ASSERT_EQ(fmi.DoStep(b, h, h, fmi2True), fmi2OK);
    // The third step since b was created. Three steps of 0.0016 add 0.0048 to the constant 0.8.
    // Counting the very first step as well would give 0.8064.
    EXPECT_TRUE(six_digits(get(b, vr_i_q_ref), 0.8048));
    fmi.FreeInstance(b);
}

TEST_P(HostFmi, LatchedTripShowsInTheSignals)
{
    const fmi2Component c = instantiate();
    ASSERT_NE(c, nullptr);
    set(c, vr_ctrl_mode, 1.0);
    set(c, vr_vel_ref_in, 10.0);
    set(c, vr_i_a, 40.0);
    // A trip is not reported through the return value: the step still answers fmi2OK. A host has
    // to read the fault signal to learn of it.
    EXPECT_EQ(fmi.DoStep(c, 0.0, h, fmi2True), fmi2OK);
    const fmi2ValueReference shown[] = {vr_fault,   vr_duty_a,  vr_duty_b, vr_duty_c,
                                        vr_v_d_cmd, vr_v_q_cmd, vr_i_q_ref};
    // Listed in the order of shown: fault 1, the three duties at 0.5, then both voltage commands
    // and i_q_ref at exactly 0, despite the velocity reference of 10.
    const double tripped[] = {1.0, 0.5, 0.5, 0.5, 0.0, 0.0, 0.0};
    double values[std::size(shown)];
    ASSERT_EQ(fmi.GetReal(c, shown, std::size(shown), values), fmi2OK);
    for (std::size_t i = 0; i < std::size(shown); ++i) {
        EXPECT_TRUE(same_bits(values[i], tripped[i])) << "reference " << shown[i];
    }

    // Writing 0 into fault clears the signal, not the latch.
    set(c, vr_i_a, 0.0);
    set(c, vr_fault, 0.0);
    EXPECT_TRUE(same_bits(get(c, vr_fault), 0.0));
    // The current is back to 0, so nothing trips anew in this step. The fault returns to 1 and the
    // outputs stay at their tripped values because the latch is still set.
    EXPECT_EQ(fmi.DoStep(c, h, h, fmi2True), fmi2OK);
    ASSERT_EQ(fmi.GetReal(c, shown, std::size(shown), values), fmi2OK);
    for (std::size_t i = 0; i < std::size(shown); ++i) {
        EXPECT_TRUE(same_bits(values[i], tripped[i])) << "reference " << shown[i];
    }

    // Reset clears it; so does instantiating another instance.
    EXPECT_EQ(fmi.Reset(c), fmi2OK);
    EXPECT_EQ(fmi.DoStep(c, 0.0, h, fmi2True), fmi2OK);
    EXPECT_TRUE(same_bits(get(c, vr_fault), 0.0));
    // Shows that normal control has resumed as from a first step. Mode and velocity reference were
    // not written again, so they must have survived the reset.
    EXPECT_TRUE(six_digits(get(c, vr_duty_b), velocity_first_step.duty_b));

    set(c, vr_v_dc, 5.0);
    EXPECT_EQ(fmi.DoStep(c, h, h, fmi2True), fmi2OK);
    // A bus voltage of 5 gives fault code 3, where the current gave 1, so the second way of
    // clearing is tried on a different trip.
    ASSERT_TRUE(same_bits(get(c, vr_fault), 3.0));
    const fmi2Component d = instantiate("other");
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(same_bits(get(c, vr_fault), 0.0));
    set(c, vr_v_dc, 48.0);
    // The voltage has to be restored before this step, since 5 would trip the controller again and
    // hide that the latch was cleared.
    EXPECT_EQ(fmi.DoStep(c, 2 * h, h, fmi2True), fmi2OK);
    EXPECT_TRUE(same_bits(get(c, vr_fault), 0.0));
    fmi.FreeInstance(d);
    fmi.FreeInstance(c);
}

TEST_P(HostFmi, ValuesOutliveResetFreeAndTerminate)
{
    // Not const, because the variable is reused for a second instance after the first is freed.
    fmi2Component c = instantiate();
    ASSERT_NE(c, nullptr);
    set(c, vr_kp_vel, 0.5);
    set(c, vr_v_dc, 30.0);
    set(c, vr_ctrl_mode, 1.0);
    set(c, vr_vel_ref_in, 10.0);
    EXPECT_EQ(fmi.Terminate(c), fmi2OK);

    // After terminate everything works as before.
    ASSERT_EQ(fmi.DoStep(c, 0.0, h, fmi2True), fmi2OK);
    EXPECT_TRUE(same_bits(record_of(c).time, h));
    // 10 * 0.5 + 1.6 * 10 * 1e-4
    EXPECT_TRUE(six_digits(get(c, vr_i_q_ref), 5.0016));

    // Reset re-initialises the controller state but leaves parameters and inputs as the host wrote
    // them. A host that wants the defaults back has to write them itself.
    EXPECT_EQ(fmi.Reset(c), fmi2OK);
    EXPECT_TRUE(same_bits(get(c, vr_kp_vel), 0.5));
    EXPECT_TRUE(same_bits(get(c, vr_v_dc), 30.0));
    fmi.FreeInstance(c);

    // A new instance in the same loaded library finds the earlier values, because they belong to
    // the library and not to the freed instance.
    c = instantiate();
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(same_bits(get(c, vr_kp_vel), 0.5));
    EXPECT_TRUE(same_bits(get(c, vr_v_dc), 30.0));
    EXPECT_TRUE(same_bits(get(c, vr_ctrl_mode), 1.0));
    fmi.FreeInstance(c);
}

} // namespace
