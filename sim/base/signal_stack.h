// ostrel-sim: a stack of their own for the signal handlers.
#ifndef OSTREL_SIM_SIGNAL_STACK_H
#define OSTREL_SIM_SIGNAL_STACK_H

namespace ostrel_sim {

// Gives the calling thread an alternate signal stack of 128 KiB, so that a
// handler installed with SA_ONSTACK still runs after the thread overflowed
// its own stack (a crashing FMU), unless the thread has one already. The
// stack is one static buffer of the process: a second call, from the same
// thread or after another user installed one, changes nothing.
void use_signal_stack();

} // namespace ostrel_sim

#endif
