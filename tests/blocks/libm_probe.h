// Counters of the calls that reach the mathematics library's sine and cosine
// entry points through this executable (see libm_probe.cpp).
#pragma once

namespace ostrel_test {

struct libm_call_counts {
    long sincos;
    long sin;
    long cos;
};

// Reset it before the calls under test, read it right after them.
extern libm_call_counts libm_calls;

} // namespace ostrel_test
