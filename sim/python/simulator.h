// ostrel (Python): the class Simulator, the FMU loaded once in closed loop
// with the plant. The commands on it (run.h, sweep.h, optimize.h, bode.h,
// tune.h) take it as their first argument.
#ifndef OSTREL_SIM_PYTHON_SIMULATOR_H
#define OSTREL_SIM_PYTHON_SIMULATOR_H

#include <pybind11/pybind11.h>

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/closed_loop.h"

namespace ostrel_sim {

class simulator {
  public:
    // fmu: a .fmu archive or an unpacked FMU folder; None: the installed or
    // the build's. Throws fmu_error, and usage_error for an empty path.
    explicit simulator(const pybind11::object &fmu);
    ~simulator();
    simulator(const simulator &) = delete;
    simulator &operator=(const simulator &) = delete;

    // Frees the FMU once no core call runs on it; idempotent.
    void close();
    bool closed() const;
    const std::string &fmu_path() const;
    std::vector<std::string> signals() const;

    // The loop; usage_error once closed.
    closed_loop &open_loop() const;
    // Held while the core runs on the loop (without the GIL).
    std::mutex &busy();

  private:
    void claim_binary();
    void release_binary();

    std::string fmu_path_;
    std::unique_ptr<closed_loop> loop_;
    std::optional<std::pair<dev_t, ino_t>> binary_;
    std::mutex busy_;
};

// Adds the class Simulator to m, with its life (the FMU's loading, close(),
// the context manager) and what it knows of the FMU; the commands add
// their methods to it.
pybind11::class_<simulator> bind_simulator(pybind11::module_ &m);

} // namespace ostrel_sim

#endif // OSTREL_SIM_PYTHON_SIMULATOR_H
