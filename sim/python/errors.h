// ostrel (Python): the module's exceptions, each with the message that
// ostrel-sim prints after "ostrel-sim: ".
#ifndef OSTREL_SIM_PYTHON_ERRORS_H
#define OSTREL_SIM_PYTHON_ERRORS_H

#include <pybind11/pybind11.h>

namespace ostrel_sim {

// Adds FmuError and OutputError to m and translates the core's errors:
// ValueError for what the program reports as a usage error (exit status
// 2), FmuError for the FMU (3), OutputError for an output (4).
void bind_errors(pybind11::module_ &m);

} // namespace ostrel_sim

#endif // OSTREL_SIM_PYTHON_ERRORS_H
