// Exact comparison of doubles for the tests.
//
// bits_equal() compares the 64-bit patterns, so +0.0 and -0.0 differ and a
// NaN equals only a NaN with the same pattern. same_double() is the same
// comparison except that any NaN matches any NaN: the library promises a NaN
// in many places but never a particular payload or sign of it.
//
// In a test:
//   EXPECT_BITS_EQ(expected, actual);    // bit for bit
//   EXPECT_SAME_DOUBLE(expected, actual); // bit for bit, NaN matches NaN
// A failure prints both values with 17 significant digits and in hex.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace ostrel_test {

inline std::uint64_t bits_of(double x)
{
    return std::bit_cast<std::uint64_t>(x);
}

inline bool bits_equal(double a, double b)
{
    return bits_of(a) == bits_of(b);
}

inline bool same_double(double a, double b)
{
    return (std::isnan(a) && std::isnan(b)) || bits_equal(a, b);
}

// "0.10000000000000001 (0x1.999999999999ap-4)"
inline std::string describe_double(double x)
{
    char text[96];
    std::snprintf(text, sizeof text, "%.17g (%a)", x, x);
    return text;
}

inline ::testing::AssertionResult compare_doubles(bool equal, const char *what,
                                                  const char *expected_expr,
                                                  const char *actual_expr, double expected,
                                                  double actual)
{
    if (equal) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << what << " differ\n  expected: " << expected_expr << "\n    which is "
           << describe_double(expected) << "\n  actual:   " << actual_expr << "\n    which is "
           << describe_double(actual);
}

inline ::testing::AssertionResult assert_bits_equal(const char *expected_expr,
                                                    const char *actual_expr, double expected,
                                                    double actual)
{
    return compare_doubles(bits_equal(expected, actual), "bit patterns", expected_expr, actual_expr,
                           expected, actual);
}

inline ::testing::AssertionResult assert_same_double(const char *expected_expr,
                                                     const char *actual_expr, double expected,
                                                     double actual)
{
    return compare_doubles(same_double(expected, actual), "values (NaN matching NaN)",
                           expected_expr, actual_expr, expected, actual);
}

} // namespace ostrel_test

#define EXPECT_BITS_EQ(expected, actual)                                                           \
    EXPECT_PRED_FORMAT2(::ostrel_test::assert_bits_equal, expected, actual)
#define ASSERT_BITS_EQ(expected, actual)                                                           \
    ASSERT_PRED_FORMAT2(::ostrel_test::assert_bits_equal, expected, actual)
#define EXPECT_SAME_DOUBLE(expected, actual)                                                       \
    EXPECT_PRED_FORMAT2(::ostrel_test::assert_same_double, expected, actual)
#define ASSERT_SAME_DOUBLE(expected, actual)                                                       \
    ASSERT_PRED_FORMAT2(::ostrel_test::assert_same_double, expected, actual)
