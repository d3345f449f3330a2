#include "python/interrupt.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "core/stop_signal.h"

namespace py = pybind11;

namespace ostrel_sim {

namespace {

// The core calls in flight, in every thread (changed with the GIL held).
int calls_in_flight = 0;

// Python's main thread (threading.main_thread(), the one its signal
// handlers run in), found on the first call: asking threading on every call
// would cost a run tens of microseconds. A process forked from another
// thread keeps the old one, and there no call takes Ctrl-C from Python.
bool in_main_thread()
{
    static unsigned long main_ident = 0; // with the GIL held
    if (main_ident == 0) {
        main_ident = py::module_::import("threading")
                         .attr("main_thread")()
                         .attr("ident")
                         .cast<unsigned long>();
    }
    return PyThread_get_thread_ident() == main_ident;
}

extern "C" void on_interrupt(int sig)
{
    stop_signal = sig;
}

[[noreturn]] void raise_keyboard_interrupt()
{
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
}

} // namespace

interrupt_scope::interrupt_scope() : main_thread_(in_main_thread())
{
    if (calls_in_flight++ == 0) {
        stop_signal = 0;
    }
    if (!main_thread_) {
        return;
    }
    struct sigaction sa = {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(SIGINT, nullptr, &saved_) != 0 || saved_.sa_handler == SIG_IGN) {
        return;
    }
    installed_ = ::sigaction(SIGINT, &sa, nullptr) == 0;
}

interrupt_scope::~interrupt_scope()
{
    restore();
    if (--calls_in_flight == 0) {
        stop_signal = 0;
    }
}

const volatile std::sig_atomic_t *interrupt_scope::flag() const
{
    return &stop_signal;
}

bool interrupt_scope::interrupted() const
{
    return stop_signal != 0;
}

void interrupt_scope::raise_if_interrupted()
{
    const bool was = interrupted();
    restore();
    if (!was) {
        return;
    }
    if (!main_thread_) {
        raise_keyboard_interrupt();
    }
    PyErr_SetInterruptEx(SIGINT);
    if (PyErr_CheckSignals() != 0) {
        throw py::error_already_set();
    }
}

void interrupt_scope::raise_if_stopped(bool stopped)
{
    raise_if_interrupted();
    if (stopped) {
        raise_keyboard_interrupt();
    }
}

void interrupt_scope::restore()
{
    if (installed_) {
        ::sigaction(SIGINT, &saved_, nullptr);
        installed_ = false;
    }
}

} // namespace ostrel_sim
