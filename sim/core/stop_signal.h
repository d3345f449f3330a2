// ostrel-sim: the signals that end a run at the next period boundary, and
// those that end the process, after which nothing of it is left behind.
#ifndef OSTREL_SIM_CORE_STOP_SIGNAL_H
#define OSTREL_SIM_CORE_STOP_SIGNAL_H

#include <csignal>

namespace ostrel_sim {

// The signal that ended the run, or 0: set by the handlers of SIGINT,
// SIGTERM and SIGHUP, which install_stop_handlers() installs.
extern volatile std::sig_atomic_t stop_signal;

// Installs the handlers of SIGINT, SIGTERM and SIGHUP (they set stop_signal
// and return: the run ends at the next period boundary, its caller cleans
// up and answers 128 + the signal; one that the process was started to
// ignore, as under nohup, stays ignored), and of every other signal whose default
// is to end the process and that is not ignored now: SIGQUIT, SIGILL,
// SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2, SIGALRM,
// SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSYS
// and the real-time signals. Those remove what the process would leave
// behind (the temporary files of its open outputs, base/output_file.h, and
// its unpacked FMUs, fmi_host/fmu_unpack.h) with async-signal-safe calls
// only, put back the default action and raise the signal again, so that the
// process still dies of it. A process forked from this one (a worker)
// removes only what it made itself.
void install_stop_handlers();

} // namespace ostrel_sim

#endif // OSTREL_SIM_CORE_STOP_SIGNAL_H
