"""Ctrl-C ends a run at the next control period with KeyboardInterrupt and
leaves the simulator as usable as before; from another thread than the main
one, a call leaves Ctrl-C to Python."""

import ctypes
import os
import signal
import threading
import time

import numpy as np
import pytest

import ostrel
from conftest import bits


LIBC = ctypes.CDLL(None, use_errno=True)


def process_sigint_handler():
    """The address of the process's SIGINT handler, as the kernel has it
    (signal.getsignal says only what Python last set)."""
    action = ctypes.create_string_buffer(256)  # struct sigaction, its handler first
    assert LIBC.sigaction(signal.SIGINT, None, action) == 0
    return ctypes.c_void_p.from_buffer(action).value


def interrupt_after(seconds):
    timer = threading.Timer(seconds, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    return timer


def test_sigint_raises_keyboard_interrupt_and_the_simulator_stays_usable(sim):
    pythons = process_sigint_handler()
    before = sim.run("observer", t_end=0.05)
    timer = interrupt_after(0.3)
    # Some minutes of simulated time: only an interrupt ends it soon.
    with pytest.raises(KeyboardInterrupt):
        sim.run("velocity", t_end=300, every=100000)
    timer.join()
    # Python's own handler is back, and the next run is a fresh one.
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    assert process_sigint_handler() == pythons
    after = sim.run("observer", t_end=0.05)
    for name in before.columns:
        assert np.array_equal(bits(before[name]), bits(after[name])), name


def test_a_handler_of_ones_own_is_called_instead(sim):
    seen = []
    old = signal.signal(signal.SIGINT, lambda sig, frame: seen.append(sig))
    try:
        timer = interrupt_after(0.3)
        r = sim.run("velocity", t_end=300, every=100000)
        timer.join()
    finally:
        signal.signal(signal.SIGINT, old)
    assert seen == [signal.SIGINT]
    assert r.status == "interrupted"
    assert len(r) < r.periods // 100000 + 1


def test_sigint_stops_a_sweep_that_resumes_where_it_stopped(sim, out_dir):
    pythons = process_sigint_handler()
    folder = os.path.join(out_dir, "sweep")
    plan = dict(vary={"kp_vel": "0.02:0.2:8"}, t_end=30, workers=2, out=folder, plots=False)
    timer = interrupt_after(0.3)
    with pytest.raises(KeyboardInterrupt):
        sim.sweep("velocity", **plan)
    timer.join()
    assert process_sigint_handler() == pythons
    with open(os.path.join(folder, "journal")) as journal:
        assert len(journal.readlines()) < 8, "the sweep ended before the interrupt"
    t = sim.sweep("velocity", **plan)
    assert list(t["case"]) == list(range(8)) and set(t["status"]) == {"ok"}


# The calls run in another thread: long enough to be running at the Ctrl-C.
THREAD_CALLS = {
    "run": lambda sim: sim.run("velocity", t_end=300, every=100000),
    "sweep": lambda sim: sim.sweep("velocity", vary={"kp_vel": "0.02:0.2:8"}, t_end=30,
                                   workers=2),
}


@pytest.mark.parametrize("name", THREAD_CALLS)
def test_a_call_in_another_thread_leaves_ctrl_c_to_the_main_thread(sim, name):
    pythons = process_sigint_handler()
    results, handlers = {}, []

    def call():
        try:
            results["done"] = THREAD_CALLS[name](sim)
        except BaseException as e:  # noqa: B036  (what the test looks at)
            results["raised"] = e

    worker = threading.Thread(target=call)
    worker.start()
    try:
        time.sleep(0.2)
        assert worker.is_alive(), f"the {name} ended before the interrupt"
        # Python's own handler stays the process's, and Ctrl-C is the main
        # thread's KeyboardInterrupt, while the call runs on.
        with pytest.raises(KeyboardInterrupt):
            os.kill(os.getpid(), signal.SIGINT)
            while worker.is_alive():
                handlers.append(process_sigint_handler())
                time.sleep(0.01)
        assert worker.is_alive(), f"the Ctrl-C ended the {name} in the other thread"
    finally:
        while worker.is_alive():
            handlers.append(process_sigint_handler())
            time.sleep(0.01)
        worker.join()
    assert set(handlers) == {pythons}
    assert "raised" not in results, results.get("raised")
    done = results["done"]
    if name == "run":
        assert done.status == "ok" and done.t[-1] == 300.0
    else:
        assert list(done["case"]) == list(range(8)) and set(done["status"]) == {"ok"}


@pytest.mark.parametrize("name", THREAD_CALLS)
def test_the_ctrl_c_that_stops_a_call_here_stops_those_of_other_threads(sim, name):
    # One stop flag for the process: a call in flight in another thread
    # stops with the main thread's, and says so rather than answer a part.
    results = {}

    def call():
        try:
            results["done"] = THREAD_CALLS[name](sim)
        except BaseException as e:  # noqa: B036  (what the test looks at)
            results["raised"] = e

    with ostrel.Simulator() as here:
        worker = threading.Thread(target=call)
        worker.start()
        try:
            timer = interrupt_after(0.3)
            with pytest.raises(KeyboardInterrupt):
                here.run("velocity", t_end=300, every=100000)
            timer.join()
        finally:
            worker.join()
        assert "done" not in results, f"the stopped {name} answered a result"
        assert isinstance(results["raised"], KeyboardInterrupt)
        # Both are usable again, and nothing is left to stop the next call.
        assert here.run("observer", t_end=0.05).status == "ok"
    assert THREAD_CALLS[name](sim) is not None
