// The executable defines sincos, sin and cos itself and exports them (the
// target is linked with ENABLE_EXPORTS), so the dynamic linker binds the
// library's references to these definitions first. Each one counts the call
// and forwards to the next definition in the search order: the C library's.
//
// This file includes no mathematics header, so that the definitions below do
// not meet the C library's declarations.
#include <dlfcn.h>

#include <cstdlib>

#include "libm_probe.h"

namespace ostrel_test {
libm_call_counts libm_calls{};
}

namespace {

template <typename Function> Function next_definition(const char *name)
{
    void *address = dlsym(RTLD_NEXT, name);
    if (address == nullptr) {
        std::abort();
    }
    return reinterpret_cast<Function>(address);
}

using sincos_function = void (*)(double, double *, double *);
using sine_function = double (*)(double);

} // namespace

extern "C" void sincos(double x, double *s, double *c)
{
    static const sincos_function real = next_definition<sincos_function>("sincos");
    ++ostrel_test::libm_calls.sincos;
    real(x, s, c);
}

extern "C" double sin(double x)
{
    static const sine_function real = next_definition<sine_function>("sin");
    ++ostrel_test::libm_calls.sin;
    return real(x);
}

extern "C" double cos(double x)
{
    static const sine_function real = next_definition<sine_function>("cos");
    ++ostrel_test::libm_calls.cos;
    return real(x);
}
