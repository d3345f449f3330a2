// ostrel (Python): Ctrl-C while the core runs without the GIL.
#ifndef OSTREL_SIM_PYTHON_INTERRUPT_H
#define OSTREL_SIM_PYTHON_INTERRUPT_H

#include <csignal>

#include <signal.h>

namespace ostrel_sim {

// While it lives, in the main thread, SIGINT raises the core's stop flag
// (the run ends at the next period boundary) instead of Python's handler,
// which cannot run while the core holds no GIL. Elsewhere, and when SIGINT
// is ignored, it does nothing. raise_if_interrupted() hands the interrupt
// to Python's own handler, which raises KeyboardInterrupt by default.
// Made and ended with the GIL held.
class interrupt_scope {
  public:
    interrupt_scope();
    ~interrupt_scope();
    interrupt_scope(const interrupt_scope &) = delete;
    interrupt_scope &operator=(const interrupt_scope &) = delete;

    const volatile std::sig_atomic_t *flag() const;
    bool interrupted() const;
    // Throws error_already_set when Python's handler raises.
    void raise_if_interrupted();

  private:
    void restore();
    struct sigaction saved_ = {};
    bool installed_ = false;
};

} // namespace ostrel_sim

#endif // OSTREL_SIM_PYTHON_INTERRUPT_H
