// ostrel (Python): Ctrl-C while the core runs without the GIL.
#ifndef OSTREL_SIM_PYTHON_INTERRUPT_H
#define OSTREL_SIM_PYTHON_INTERRUPT_H

#include <csignal>

#include <signal.h>

namespace ostrel_sim {

// One core call's watch of Ctrl-C. Every call, in any thread, watches the
// process's one stop flag (stop_signal: a run ends at the next period
// boundary, a sweep keeps the cases that ended).
//
// While it lives in Python's main thread, SIGINT raises that flag instead
// of running Python's handler, which cannot run while the core holds no
// GIL; raise_if_interrupted() then hands the interrupt to Python's own
// handler, which raises KeyboardInterrupt by default. In any other thread
// it installs nothing: Python delivers signals to its main thread only, and
// a handler set from there would take Ctrl-C from it, process-wide. So a
// Ctrl-C while the main thread runs no core call is Python's alone
// (KeyboardInterrupt there; the calls in other threads run on), and one
// that stops a call of the main thread stops the calls in flight in the
// other threads too, each of which raises KeyboardInterrupt.
//
// The flag is put down when a call starts and none is in flight, and when
// the last call in flight ends. Made and ended with the GIL held.
class interrupt_scope {
  public:
    interrupt_scope();
    ~interrupt_scope();
    interrupt_scope(const interrupt_scope &) = delete;
    interrupt_scope &operator=(const interrupt_scope &) = delete;

    // The flag a run watches (stop_signal).
    const volatile std::sig_atomic_t *flag() const;
    // A stop signal has come since the call began.
    bool interrupted() const;
    // When interrupted: in the main thread, Python's handler runs (and
    // error_already_set is thrown when it raises); elsewhere
    // KeyboardInterrupt is thrown.
    void raise_if_interrupted();
    // After a call `stopped` early (it could not finish its work):
    // raise_if_interrupted(), then KeyboardInterrupt whatever the handler
    // did.
    void raise_if_stopped(bool stopped);

  private:
    void restore();
    bool main_thread_ = false;
    struct sigaction saved_ = {};
    bool installed_ = false;
};

} // namespace ostrel_sim

#endif // OSTREL_SIM_PYTHON_INTERRUPT_H
