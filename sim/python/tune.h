// ostrel (Python): ostrel.tune and Simulator.tune, the gains from the
// motor's data, and their TuneResult.
#ifndef OSTREL_SIM_PYTHON_TUNE_H
#define OSTREL_SIM_PYTHON_TUNE_H

#include <pybind11/pybind11.h>

#include "python/simulator.h"

namespace ostrel_sim {

// Adds the class TuneResult and the function tune to m, and tune() to the
// Simulator.
void bind_tune(pybind11::module_ &m, pybind11::class_<simulator> &sim);

} // namespace ostrel_sim

#endif // OSTREL_SIM_PYTHON_TUNE_H
