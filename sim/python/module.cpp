// ostrel (Python): the module `ostrel._ostrel`, a front end of the
// simulation core beside ostrel-sim. Every call is put into the command
// line's words and built, checked and run by the same code as the program's;
// the results come back as numpy arrays that view the memory the core
// filled. The docstrings are the module's reference (help(), and
// docs/python.md made from them); each command binds its own, in its file.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "core/resources.h"
#include "python/bode.h"
#include "python/errors.h"
#include "python/optimize.h"
#include "python/run.h"
#include "python/simulator.h"
#include "python/sweep.h"
#include "python/tables.h"
#include "python/tune.h"

namespace py = pybind11;
using namespace ostrel_sim;

PYBIND11_MODULE(_ostrel, m)
{
    m.doc() = "The Ostrel simulator's core, for Python: runs, sweeps, frequency responses and "
              "tuning as one call each, their results as numpy arrays.";
    bind_errors(m);
    m.def("_set_share_folder", &set_share_folder, py::arg("path"),
          "Where the installed FMU and scenarios are (the package sets it on import).");
    m.def("default_fmu", &default_fmu_path,
          "The FMU a Simulator loads without fmu=: the installed Ostrel.fmu, else the build's.");
    m.def("scenarios", &builtin_scenario_names, "The built-in scenarios' names, sorted.");

    py::class_<simulator> sim = bind_simulator(m);
    bind_table(m);
    bind_run(m, sim);
    bind_sweep(sim);
    bind_optimize(m, sim);
    bind_bode(m, sim);
    bind_tune(m, sim);
}
