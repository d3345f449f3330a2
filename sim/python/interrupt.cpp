#include "python/interrupt.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "core/stop_signal.h"

namespace py = pybind11;

namespace ostrel_sim {

namespace {

bool in_main_thread()
{
    const py::module_ threading = py::module_::import("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

extern "C" void on_interrupt(int sig)
{
    stop_signal = sig;
}

} // namespace

interrupt_scope::interrupt_scope()
{
    stop_signal = 0;
    if (!in_main_thread()) {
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
}

const volatile std::sig_atomic_t *interrupt_scope::flag() const
{
    return installed_ ? &stop_signal : nullptr;
}

bool interrupt_scope::interrupted() const
{
    return installed_ && stop_signal != 0;
}

void interrupt_scope::raise_if_interrupted()
{
    const bool was = interrupted();
    restore();
    if (was) {
        stop_signal = 0;
        PyErr_SetInterruptEx(SIGINT);
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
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
