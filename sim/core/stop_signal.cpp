#include "core/stop_signal.h"

#include <initializer_list>

#include "base/output_file.h"
#include "base/signal_stack.h"
#include "fmi_host/fmu_unpack.h"

namespace ostrel_sim {

volatile std::sig_atomic_t stop_signal = 0;

namespace {

extern "C" void on_stop_signal(int sig)
{
    stop_signal = sig;
}

extern "C" void on_fatal_signal(int sig)
{
    remove_partial_outputs();
    remove_temp_folders();
    struct sigaction back {};
    back.sa_handler = SIG_DFL;
    sigemptyset(&back.sa_mask);
    sigaction(sig, &back, nullptr);
    // Pending until this handler returns; a fault recurs on return as well.
    raise(sig);
}

// The signals whose default is to end the process, other than the three
// stop requests, SIGKILL and SIGSTOP (which cannot be caught) and SIGPIPE
// (the program ignores it: a closed reader is a write error).
constexpr int fatal_signals[] = {
    SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1, SIGSEGV,
    SIGUSR2,   SIGALRM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGIO
    SIGIO,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

void install_fatal(int sig)
{
    struct sigaction found {};
    if (sigaction(sig, nullptr, &found) != 0 || (found.sa_flags & SA_SIGINFO) != 0 ||
        found.sa_handler != SIG_DFL) {
        return; // ignored (it cannot end the process), or someone else's
    }
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
}

} // namespace

void install_stop_handlers()
{
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: a blocking write returns, the loop sees the flag
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        // A request the process was started to ignore stays ignored:
        // nohup's SIGHUP, the SIGINT of a shell's background job.
        struct sigaction found {};
        if (sigaction(sig, nullptr, &found) == 0 && (found.sa_flags & SA_SIGINFO) == 0 &&
            found.sa_handler == SIG_IGN) {
            continue;
        }
        sigaction(sig, &sa, nullptr);
    }
    // A process that overflows its stack (a crashing FMU) is still cleaned
    // up after.
    use_signal_stack();
    for (const int sig : fatal_signals) {
        install_fatal(sig);
    }
#if defined(SIGRTMIN) && defined(SIGRTMAX)
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
        install_fatal(sig);
    }
#endif
}

} // namespace ostrel_sim
