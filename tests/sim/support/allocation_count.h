// Test support: counts every allocation of the test program. Link
// allocation_count.cpp (the target sim_test_allocation_count) into the
// program once; it replaces operator new. A fork of the program counts its
// own allocations from the count at the fork.
#pragma once

#include <cstddef>

namespace sim_test {

// How many times operator new has been called in this process so far.
std::size_t allocations();

} // namespace sim_test
