// ostrel (Python): Simulator.run, one closed-loop run, and its RunResult.
#ifndef OSTREL_SIM_PYTHON_RUN_H
#define OSTREL_SIM_PYTHON_RUN_H

#include <pybind11/pybind11.h>

#include "python/simulator.h"

namespace ostrel_sim {

// Adds the class RunResult to m, and run() (and the benchmark's
// _core_run_s()) to the Simulator.
void bind_run(pybind11::module_ &m, pybind11::class_<simulator> &sim);

} // namespace ostrel_sim

#endif // OSTREL_SIM_PYTHON_RUN_H
