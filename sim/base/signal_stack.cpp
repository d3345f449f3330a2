#include "base/signal_stack.h"

#include <signal.h>

namespace ostrel_sim {

namespace {

alignas(16) constinit char handler_stack[128 * 1024] = {};

} // namespace

void use_signal_stack()
{
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
        stack_t ours{};
        ours.ss_sp = handler_stack;
        ours.ss_size = sizeof handler_stack;
        sigaltstack(&ours, nullptr);
    }
}

} // namespace ostrel_sim
