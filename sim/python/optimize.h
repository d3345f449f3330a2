// ostrel (Python): Simulator.optimize, robust gains over a sweep's cases,
// and its OptimizeResult.
#ifndef OSTREL_SIM_PYTHON_OPTIMIZE_H
#define OSTREL_SIM_PYTHON_OPTIMIZE_H

#include <pybind11/pybind11.h>

#include "python/simulator.h"

namespace ostrel_sim {

// Adds the class OptimizeResult to m and optimize() to the Simulator.
void bind_optimize(pybind11::module_ &m, pybind11::class_<simulator> &sim);

} // namespace ostrel_sim

#endif // OSTREL_SIM_PYTHON_OPTIMIZE_H
