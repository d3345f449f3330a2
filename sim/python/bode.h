// ostrel (Python): Simulator.bode, a loop's frequency response in closed
// loop with the plant, and its BodeResult.
#ifndef OSTREL_SIM_PYTHON_BODE_H
#define OSTREL_SIM_PYTHON_BODE_H

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "bode/bode.h"
#include "python/simulator.h"
#include "python/tables.h"

namespace ostrel_sim {

struct bode_output_py {
    table points;       // bode.csv's columns
    pybind11::object t; // complex T
    pybind11::object l; // complex L
    pybind11::dict figures;
    std::string loop;
};

// The measurement of plan on the simulator's loop, without the GIL, on
// `workers` processes; its summary names the settings `shown`. Throws
// usage_error for a plan the program refuses, and KeyboardInterrupt (as
// error_already_set) when Ctrl-C ended it.
bode_output_py measure_loop(simulator &sim, const bode_plan &plan,
                            const std::vector<std::string> &shown, unsigned workers);

// Adds the class BodeResult to m and bode() to the Simulator.
void bind_bode(pybind11::module_ &m, pybind11::class_<simulator> &sim);

} // namespace ostrel_sim

#endif // OSTREL_SIM_PYTHON_BODE_H
