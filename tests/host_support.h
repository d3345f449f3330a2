// Shared pieces of the host-side tests: the signal table as data, bit-exact
// and six-digit comparisons, the two deliverables as test parameters, and the
// library's entry points resolved by name the way a host resolves them.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "exact.h"
#include "loaded_library.h"
#include "ostrel_fmi2.h"

namespace ostrel_host {

// ---- The signal table -------------------------------------------------------

struct signal_row {
    // The handle for fmi2GetReal and fmi2SetReal. It is not the row's index in signal_table, so
    // pass this field and not a loop counter.
    fmi2ValueReference vr;
    // Serves both as the argument of kestu_get and kestu_set and as the symbol name of the
    // variable, so the spelling must match exactly.
    const char *name;
    // Expected at load and after kestu_reset_defaults, and compared bit for bit.
    double default_value;
    const char *role;
};

// Each OSTREL_SIGNAL line of the included list becomes one initializer here. The name and role
// tokens are turned into strings, while the unit and the meaning are dropped. The macro is
// undefined afterwards so that the list can be included again with another definition.
inline constexpr signal_row signal_table[] = {
#define OSTREL_SIGNAL(vr, name, default_value, role, unit, meaning)                                \
    {vr, #name, default_value, #role},
#include "ostrel_signals.def"
#undef OSTREL_SIGNAL
};

inline constexpr std::size_t signal_count = sizeof signal_table / sizeof signal_table[0];
// Stops the build when a row is added or removed, so that the tests with a fixed count or fixed
// references get looked at too.
static_assert(signal_count == 40);

using snapshot = std::array<double, signal_count>;

// ---- Comparisons ------------------------------------------------------------

inline std::uint64_t bits(double x)
{
    return ostrel_test::bits_of(x);
}

inline std::string describe(double x)
{
    return ostrel_test::describe_double(x);
}

// Same IEEE bit pattern: NaN equals only the same NaN, +0 differs from -0.
inline testing::AssertionResult same_bits(double actual, double expected)
{
    // The helper takes the expected value first, the reverse of this function's parameters.
    return ostrel_test::assert_bits_equal("expected", "actual", expected, actual);
}

// Agreement to six significant digits: within half a unit of the sixth digit
// of the expected value.
inline testing::AssertionResult six_digits(double actual, double expected)
{
    // For an expected 61.0339, log10 is about 1.79, its floor 1, and 1 - 5 = -4, so the unit is
    // 0.0001 and the tolerance 0.00005. An expected 0 gives a logarithm of minus infinity and
    // hence a tolerance of 0, so only a zero passes.
    const double unit = std::pow(10.0, std::floor(std::log10(std::fabs(expected))) - 5.0);
    const double tolerance = 0.5 * unit;
    // A NaN makes this comparison false and so ends in the failure below.
    if (std::fabs(actual - expected) <= tolerance) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "got " << describe(actual) << ", expected " << expected
                                       << " to six significant digits";
}

// Compares by bit pattern and collects all the differing signals into one message, so a single run
// shows the whole extent of a mismatch.
inline testing::AssertionResult same_snapshot(const snapshot &actual, const snapshot &expected)
{
    testing::AssertionResult result = testing::AssertionSuccess();
    bool differs = false;
    for (std::size_t i = 0; i < signal_count; ++i) {
        if (bits(actual[i]) != bits(expected[i])) {
            if (!differs) {
                // An AssertionResult has its outcome fixed when it is created, so the success is
                // replaced at the first difference. The flag keeps later differences from
                // replacing it again, which would drop the lines already collected.
                result = testing::AssertionFailure();
                differs = true;
            }
            result << "\n  " << signal_table[i].name << ": got " << describe(actual[i])
                   << ", expected " << describe(expected[i]);
        }
    }
    return result;
}

// Built from the table and not from a library, in the same order as read_all, so same_snapshot can
// compare the two index by index.
inline snapshot defaults()
{
    snapshot values{};
    for (std::size_t i = 0; i < signal_count; ++i) {
        values[i] = signal_table[i].default_value;
    }
    return values;
}

// Finds the row whose name has the same characters. The name must not be null.
inline std::size_t index_of(const char *name)
{
    for (std::size_t i = 0; i < signal_count; ++i) {
        // The std::string makes this a comparison of text. Two plain character pointers would be
        // compared by address.
        if (std::string(signal_table[i].name) == name) {
            return i;
        }
    }
    // Records a failure without stopping the test, so the caller goes on with row 0 in a test that
    // has already failed.
    ADD_FAILURE() << "no signal called " << name;
    return 0;
}

// Reads the variables through their data symbols and not through kestu_get, so taking a snapshot
// calls none of the functions under test.
inline snapshot read_all(const ostrel_test::loaded_library &lib)
{
    snapshot values{};
    for (std::size_t i = 0; i < signal_count; ++i) {
        values[i] = lib.signal(signal_table[i].name);
    }
    return values;
}

// ---- The deliverables -------------------------------------------------------

struct deliverable {
    // Also used as the test name suffix, so it must be unique and valid in a GoogleTest name.
    const char *name;
    const char *path;
    // Whether kestu_task_runs is expected among the exports. The test for that function takes one
    // of two branches on it.
    bool exports_task_runs;
};

inline constexpr deliverable ostrel{"Ostrel", OSTREL_SO, true};
inline constexpr deliverable ostrel_b{"OstrelB", OSTRELB_SO, false};

// Test names show the deliverable, not its bytes.
inline void PrintTo(const deliverable &d, std::ostream *os)
{
    *os << d.name;
}

inline std::string deliverable_name(const testing::TestParamInfo<deliverable> &info)
{
    return info.param.name;
}

// ---- Entry points, resolved by name ----------------------------------------

struct native_api {
    // The pointers belong to the one library passed in. Two objects made from two loaded libraries
    // therefore drive two separate controllers.
    explicit native_api(const ostrel_test::loaded_library &lib)
        : init(OSTREL_FN(lib, kestu_init)), step(OSTREL_FN(lib, kestu_step)),
          get(OSTREL_FN(lib, kestu_get)), set(OSTREL_FN(lib, kestu_set)),
          reset_defaults(OSTREL_FN(lib, kestu_reset_defaults))
    {
    }

    // The types come from the header's declarations, so a changed signature reaches the tests by
    // itself. The operand of decltype is not evaluated, so naming the function here does not
    // require linking against it.
    decltype(&kestu_init) init;
    decltype(&kestu_step) step;
    decltype(&kestu_get) get;
    decltype(&kestu_set) set;
    decltype(&kestu_reset_defaults) reset_defaults;
};

// The 34 FMI 2.0 co-simulation entry points, each looked up under its plain
// standard name.
struct fmi_api {
    // The initializers follow the order of the members below, which is the order in which C++ runs
    // them. Add a new entry at the same place in both lists.
    explicit fmi_api(const ostrel_test::loaded_library &lib)
        : GetTypesPlatform(OSTREL_FN(lib, fmi2GetTypesPlatform)),
          GetVersion(OSTREL_FN(lib, fmi2GetVersion)),
          SetDebugLogging(OSTREL_FN(lib, fmi2SetDebugLogging)),
          Instantiate(OSTREL_FN(lib, fmi2Instantiate)),
          FreeInstance(OSTREL_FN(lib, fmi2FreeInstance)),
          SetupExperiment(OSTREL_FN(lib, fmi2SetupExperiment)),
          EnterInitializationMode(OSTREL_FN(lib, fmi2EnterInitializationMode)),
          ExitInitializationMode(OSTREL_FN(lib, fmi2ExitInitializationMode)),
          Terminate(OSTREL_FN(lib, fmi2Terminate)), Reset(OSTREL_FN(lib, fmi2Reset)),
          GetReal(OSTREL_FN(lib, fmi2GetReal)), GetInteger(OSTREL_FN(lib, fmi2GetInteger)),
          GetBoolean(OSTREL_FN(lib, fmi2GetBoolean)), GetString(OSTREL_FN(lib, fmi2GetString)),
          SetReal(OSTREL_FN(lib, fmi2SetReal)), SetInteger(OSTREL_FN(lib, fmi2SetInteger)),
          SetBoolean(OSTREL_FN(lib, fmi2SetBoolean)), SetString(OSTREL_FN(lib, fmi2SetString)),
          GetFMUstate(OSTREL_FN(lib, fmi2GetFMUstate)),
          SetFMUstate(OSTREL_FN(lib, fmi2SetFMUstate)),
          FreeFMUstate(OSTREL_FN(lib, fmi2FreeFMUstate)),
          SerializedFMUstateSize(OSTREL_FN(lib, fmi2SerializedFMUstateSize)),
          SerializeFMUstate(OSTREL_FN(lib, fmi2SerializeFMUstate)),
          DeSerializeFMUstate(OSTREL_FN(lib, fmi2DeSerializeFMUstate)),
          GetDirectionalDerivative(OSTREL_FN(lib, fmi2GetDirectionalDerivative)),
          SetRealInputDerivatives(OSTREL_FN(lib, fmi2SetRealInputDerivatives)),
          GetRealOutputDerivatives(OSTREL_FN(lib, fmi2GetRealOutputDerivatives)),
          DoStep(OSTREL_FN(lib, fmi2DoStep)), CancelStep(OSTREL_FN(lib, fmi2CancelStep)),
          GetStatus(OSTREL_FN(lib, fmi2GetStatus)),
          GetRealStatus(OSTREL_FN(lib, fmi2GetRealStatus)),
          GetIntegerStatus(OSTREL_FN(lib, fmi2GetIntegerStatus)),
          GetBooleanStatus(OSTREL_FN(lib, fmi2GetBooleanStatus)),
          GetStringStatus(OSTREL_FN(lib, fmi2GetStringStatus))
    {
    }

    decltype(&fmi2GetTypesPlatform) GetTypesPlatform;
    decltype(&fmi2GetVersion) GetVersion;
    decltype(&fmi2SetDebugLogging) SetDebugLogging;
    decltype(&fmi2Instantiate) Instantiate;
    decltype(&fmi2FreeInstance) FreeInstance;
    decltype(&fmi2SetupExperiment) SetupExperiment;
    decltype(&fmi2EnterInitializationMode) EnterInitializationMode;
    decltype(&fmi2ExitInitializationMode) ExitInitializationMode;
    decltype(&fmi2Terminate) Terminate;
    decltype(&fmi2Reset) Reset;
    // Used with a null component as well as with an instance, since the signals belong to the
    // library and not to an instance.
    decltype(&fmi2GetReal) GetReal;
    decltype(&fmi2GetInteger) GetInteger;
    decltype(&fmi2GetBoolean) GetBoolean;
    decltype(&fmi2GetString) GetString;
    decltype(&fmi2SetReal) SetReal;
    decltype(&fmi2SetInteger) SetInteger;
    decltype(&fmi2SetBoolean) SetBoolean;
    decltype(&fmi2SetString) SetString;
    decltype(&fmi2GetFMUstate) GetFMUstate;
    decltype(&fmi2SetFMUstate) SetFMUstate;
    decltype(&fmi2FreeFMUstate) FreeFMUstate;
    decltype(&fmi2SerializedFMUstateSize) SerializedFMUstateSize;
    decltype(&fmi2SerializeFMUstate) SerializeFMUstate;
    decltype(&fmi2DeSerializeFMUstate) DeSerializeFMUstate;
    decltype(&fmi2GetDirectionalDerivative) GetDirectionalDerivative;
    decltype(&fmi2SetRealInputDerivatives) SetRealInputDerivatives;
    decltype(&fmi2GetRealOutputDerivatives) GetRealOutputDerivatives;
    decltype(&fmi2DoStep) DoStep;
    decltype(&fmi2CancelStep) CancelStep;
    decltype(&fmi2GetStatus) GetStatus;
    decltype(&fmi2GetRealStatus) GetRealStatus;
    decltype(&fmi2GetIntegerStatus) GetIntegerStatus;
    decltype(&fmi2GetBooleanStatus) GetBooleanStatus;
    decltype(&fmi2GetStringStatus) GetStringStatus;
};

// The record behind an fmi2Component, as the library lays it out.
struct instance_view {
    // Field order and types must match the library's own record exactly. A change there would not
    // be caught by the compiler, because the component arrives as an untyped pointer.
    double time;
    const char *instance_name;
};

// A view into the instance and not a copy, so later changes to the record show through it. Nothing
// is checked here: the component must be non-null and not yet freed.
inline const instance_view &record_of(fmi2Component c)
{
    return *static_cast<const instance_view *>(c);
}

// One signal by name, for tables of settings.
struct setting {
    const char *name;
    // A double even for modes and switches, since all signals are doubles: velocity mode, for
    // example, is 1.0.
    double value;
};

} // namespace ostrel_host
