// ostrel (Python): Simulator.sweep, many cases of one run on worker
// processes, and what an optimization shares with it: the cases from the
// keyword arguments and the folder the work is done in.
#ifndef OSTREL_SIM_PYTHON_SWEEP_H
#define OSTREL_SIM_PYTHON_SWEEP_H

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "python/simulator.h"
#include "sweep/plan.h"

namespace ostrel_sim {

// The base run and the cases of a sweep (or of each candidate of an
// optimization), as the command line's words give them.
sweep_plan cases_of(const pybind11::object &scenario, const pybind11::object &scenario_file,
                    const pybind11::object &set, const pybind11::object &signals,
                    const pybind11::object &t_end, const pybind11::object &dt,
                    const pybind11::object &vary, const pybind11::object &random,
                    const pybind11::object &samples, const pybind11::object &seed);

// A private folder for a sweep that was given no out=, removed with it.
class scratch_folder {
  public:
    // Throws output_error when it cannot be made.
    scratch_folder();
    ~scratch_folder();
    scratch_folder(const scratch_folder &) = delete;
    scratch_folder &operator=(const scratch_folder &) = delete;
    const std::string &path() const;

  private:
    std::string path_;
};

// The folder a sweep or an optimization works in: out= as given, or a
// scratch folder that lives as long as this.
struct work_folder {
    explicit work_folder(const pybind11::object &out);
    std::string given; // out=, or empty
    std::optional<scratch_folder> scratch;
    const std::string &path() const;
};

// Adds sweep() to the Simulator.
void bind_sweep(pybind11::class_<simulator> &sim);

} // namespace ostrel_sim

#endif // OSTREL_SIM_PYTHON_SWEEP_H
