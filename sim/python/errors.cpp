/*
 * Creates two Python exception types and maps the core's C++ errors to Python exceptions.
 * bind_errors() sets the shared type pointers before it registers translate(), which pybind11
 * calls when a bound function throws and which needs those pointers.
 */
#include "python/errors.h"

#include <pybind11/stl.h>

#include <exception>

#include "base/output_file.h"
#include "base/usage.h"
#include "core/scenario.h"
#include "fmi_host/fmu_error.h"
#include "sweep/folder.h"
#include "sweep/plan.h"

namespace py = pybind11;

namespace ostrel_sim {

namespace {

// Owned references that are never released, so the types stay valid for as long as translate() may
// be called.
PyObject *fmu_error_type = nullptr;
PyObject *output_error_type = nullptr;

// Rethrows to sort the error by its type. One that no handler matches, such as std::bad_alloc,
// leaves this function, and pybind11 passes it to the translators registered earlier.
void translate(std::exception_ptr p)
{
    try {
        if (p) {
            std::rethrow_exception(p);
        }
    } catch (const usage_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const plan_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const scenario_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const fmu_error &e) {
        PyErr_SetString(fmu_error_type, e.what());
    } catch (const output_error &e) {
        PyErr_SetString(output_error_type, e.what());
    } catch (const store_error &e) {
        PyErr_SetString(output_error_type, e.what());
    }
}

} // namespace

void bind_errors(py::module_ &m)
{
    fmu_error_type = PyErr_NewExceptionWithDoc(
        "ostrel.FmuError",
        "The FMU cannot be used: its archive, its description or its library is missing or "
        "malformed, it lacks a controller signal the simulator needs, or one of the FMU's calls "
        "failed. ostrel-sim's exit status 3; the message is its one line.",
        PyExc_RuntimeError, nullptr);
    // With OSError as its base, an existing "except OSError" catches it too.
    output_error_type = PyErr_NewExceptionWithDoc(
        "ostrel.OutputError",
        "An output folder or file cannot be written (out=...). ostrel-sim's exit status 4; the "
        "message names the file and the reason.",
        PyExc_OSError, nullptr);
    m.add_object("FmuError", py::handle(fmu_error_type));
    m.add_object("OutputError", py::handle(output_error_type));
    py::register_exception_translator(translate);
}

} // namespace ostrel_sim
