#include "python/simulator.h"

#include <pybind11/stl.h>

#include <sys/stat.h>

#include <set>

#include "base/usage.h"
#include "core/resources.h"
#include "fmi_host/fmu_error.h"
#include "fmi_host/fmu_host.h"
#include "python/arguments.h"

namespace py = pybind11;

namespace ostrel_sim {

namespace {

// The binaries loaded by an open Simulator, by device and inode: the
// controller is one per loaded binary, so a second Simulator on the same
// file would drive the first one's controller.
std::mutex loaded_mutex;
std::set<std::pair<dev_t, ino_t>> loaded_binaries;

} // namespace

simulator::simulator(const py::object &fmu)
{
    fmu_path_ = fmu.is_none() ? default_fmu_path() : path_word(fmu);
    if (fmu_path_.empty()) {
        throw usage_error("--fmu needs a path");
    }
    {
        py::gil_scoped_release nogil;
        loop_ = std::make_unique<closed_loop>(fmu_path_);
    }
    claim_binary();
}

simulator::~simulator()
{
    release_binary();
}

void simulator::close()
{
    py::gil_scoped_release nogil;
    const std::lock_guard<std::mutex> lock(busy_);
    release_binary();
    loop_.reset();
}

bool simulator::closed() const
{
    return loop_ == nullptr;
}

const std::string &simulator::fmu_path() const
{
    return fmu_path_;
}

std::vector<std::string> simulator::signals() const
{
    return open_loop().real_names();
}

closed_loop &simulator::open_loop() const
{
    if (!loop_) {
        throw usage_error("this Simulator is closed");
    }
    return *loop_;
}

std::mutex &simulator::busy()
{
    return busy_;
}

// The binary's identity when the FMU is a folder (an archive is unpacked
// afresh, into a folder of its own, for every Simulator).
void simulator::claim_binary()
{
    struct stat st = {};
    const platform &p = host_platform();
    const model_description &md = loop_->description();
    const std::string binary =
        fmu_path_ + "/" + binary_folder(fmu_path_, md, p) + "/" + md.model_identifier + p.suffix;
    if (::stat(fmu_path_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        ::stat(binary.c_str(), &st) != 0) {
        return;
    }
    const std::lock_guard<std::mutex> lock(loaded_mutex);
    const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
    if (!loaded_binaries.insert(id).second) {
        loop_.reset();
        throw fmu_error("FMU " + fmu_path_ + ": its binary " + binary +
                        " is loaded by another open Simulator, and the controller is one per "
                        "loaded binary; close that one, or open a copy of the FMU (a .fmu "
                        "archive is unpacked afresh for each Simulator)");
    }
    binary_ = id;
}

void simulator::release_binary()
{
    if (binary_) {
        const std::lock_guard<std::mutex> lock(loaded_mutex);
        loaded_binaries.erase(*binary_);
        binary_.reset();
    }
}

py::class_<simulator> bind_simulator(py::module_ &m)
{
    py::class_<simulator> c(m, "Simulator", R"doc(
The simulator: the Ostrel FMU loaded once, in closed loop with the plant
(DC source, inverter, PMSM, load), as ostrel-sim runs it.

Simulator(fmu=None) loads fmu (a .fmu archive, unpacked into a private
temporary folder, or an unpacked FMU folder); None loads the installed
Ostrel.fmu (else the build's). close() frees it, and so does the end of a
with block. FmuError when the FMU cannot be used.

A loaded copy of the FMU's library holds one controller. Each Simulator on
an archive unpacks and loads a copy of its own, so two Simulators may run in
two threads at once without waiting for each other (the core runs without
the GIL). A second Simulator on the same unpacked folder is refused while the
first is open.

Ctrl-C stops a call of the main thread (KeyboardInterrupt, the simulator
usable again). Python hands signals to its main thread only, so a call in
another thread leaves Ctrl-C to Python: while the main thread runs no call,
Ctrl-C is its KeyboardInterrupt and the other threads' calls run on; the
Ctrl-C that stops a call of the main thread stops every call in flight, and
each of those raises KeyboardInterrupt in its own thread.
)doc");
    c.def(py::init<const py::object &>(), py::arg("fmu") = py::none())
        .def("close", &simulator::close,
             "Frees the FMU (the controller, its library, the unpacked copy); idempotent.")
        .def_property_readonly("closed", &simulator::closed, "True once closed.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__",
             [](simulator &s, const py::object &, const py::object &, const py::object &) {
                 s.close();
                 return false;
             })
        .def_property_readonly("fmu", &simulator::fmu_path, "The FMU's path as given.")
        .def_property_readonly(
            "signals", &simulator::signals,
            "The controller's signals (its inputs, outputs and parameters), in run.csv's "
            "order: the names set= takes and run.csv's columns after t_s.");
    return c;
}

} // namespace ostrel_sim
