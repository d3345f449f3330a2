// Shared pieces of the host-side tests: snapshots of all signals in table
// order (the rows of controller/signal_rows.h), bit-exact and six-digit
// comparisons, the two deliverables as test parameters, and the library's
// entry points resolved by name the way a host resolves them.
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
#include "signal_rows.h"

namespace ostrel_host {

// ---- The signal table -------------------------------------------------------

using ostrel::role;
using ostrel::signal_count;
using ostrel::signal_row;
inline constexpr const auto &signal_table = ostrel::signals; // in value-reference order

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
    return ostrel_test::assert_bits_equal("expected", "actual", expected, actual);
}

// Agreement to six significant digits: within half a unit of the sixth digit
// of the expected value.
inline testing::AssertionResult six_digits(double actual, double expected)
{
    const double unit = std::pow(10.0, std::floor(std::log10(std::fabs(expected))) - 5.0);
    const double tolerance = 0.5 * unit;
    if (std::fabs(actual - expected) <= tolerance) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "got " << describe(actual) << ", expected " << expected
                                       << " to six significant digits";
}

inline testing::AssertionResult same_snapshot(const snapshot &actual, const snapshot &expected)
{
    testing::AssertionResult result = testing::AssertionSuccess();
    bool differs = false;
    for (std::size_t i = 0; i < signal_count; ++i) {
        if (bits(actual[i]) != bits(expected[i])) {
            if (!differs) {
                result = testing::AssertionFailure();
                differs = true;
            }
            result << "\n  " << signal_table[i].name << ": got " << describe(actual[i])
                   << ", expected " << describe(expected[i]);
        }
    }
    return result;
}

inline snapshot defaults()
{
    snapshot values{};
    for (std::size_t i = 0; i < signal_count; ++i) {
        values[i] = signal_table[i].default_value;
    }
    return values;
}

inline std::size_t index_of(const char *name)
{
    const std::size_t row = ostrel::row_of(name);
    if (row == signal_count) {
        ADD_FAILURE() << "no signal called " << name;
        return 0;
    }
    return row;
}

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
    const char *name;
    const char *path;
    bool exports_task_runs;
};

inline constexpr deliverable ostrel_so{"Ostrel", OSTREL_SO, true};
inline constexpr deliverable ostrel_b_so{"OstrelB", OSTRELB_SO, false};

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
    explicit native_api(const ostrel_test::loaded_library &lib)
        : init(OSTREL_FN(lib, kestu_init)), step(OSTREL_FN(lib, kestu_step)),
          get(OSTREL_FN(lib, kestu_get)), set(OSTREL_FN(lib, kestu_set)),
          reset_defaults(OSTREL_FN(lib, kestu_reset_defaults))
    {
    }

    decltype(&kestu_init) init;
    decltype(&kestu_step) step;
    decltype(&kestu_get) get;
    decltype(&kestu_set) set;
    decltype(&kestu_reset_defaults) reset_defaults;
};

// The FMI 2.0 co-simulation entry points, each looked up under its plain
// standard name: fmi.GetReal is fmi2GetReal.
struct fmi_api {
    explicit fmi_api(const ostrel_test::loaded_library &lib)
    {
#define OSTREL_FMI2_FUNCTION(name) name = OSTREL_FN(lib, fmi2##name);
#include "fmi2_functions.def"
#undef OSTREL_FMI2_FUNCTION
    }

#define OSTREL_FMI2_FUNCTION(name) decltype(&fmi2##name) name = nullptr;
#include "fmi2_functions.def"
#undef OSTREL_FMI2_FUNCTION
};

// The record behind an fmi2Component, as the library lays it out.
struct instance_view {
    double time;
    const char *instance_name;
};

inline const instance_view &record_of(fmi2Component c)
{
    return *static_cast<const instance_view *>(c);
}

// One signal by name, for tables of settings.
struct setting {
    const char *name;
    double value;
};

} // namespace ostrel_host
