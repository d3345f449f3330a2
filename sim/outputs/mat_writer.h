// ostrel-sim: run.mat, the trace as a MAT-file for MATLAB, Octave and
// Python (h5py), written with libmatio.
//
// MAT 7.3 (an HDF5 file): Debian's libmatio is built with HDF5, and 7.3 is
// the MAT format whose variables can grow, so that each column is appended
// a block of rows at a time as the run goes and the trace's memory does
// not grow with the run (a MAT 5 variable is written whole, and holds at
// most 2 GiB).
//
// One double column vector per column of run.csv, named as there (a name
// that is not a MATLAB identifier has every other character replaced by
// '_', and an 'x' before it when it does not start with a letter), each
// value the same double; and a struct `run`: the scenario (scenario,
// title), the model (model, guid), the run (dt_s, t_end_s, periods,
// status, every), the settings (`settings`: the controller's, by signal;
// `plant`: every plant parameter), the columns' units (`units`, by
// variable) and the run's metrics (`metrics`, core/metrics.h; NaN where one
// cannot be formed). Texts are MATLAB char arrays (UTF-16); Octave 7 loads
// them as uint16 codes, which char() turns back into text. The numbers of
// every run of a case are the same; the file's bytes are not quite, since
// HDF5 stamps its objects with the time they were written.
#ifndef OSTREL_SIM_OUTPUTS_MAT_WRITER_H
#define OSTREL_SIM_OUTPUTS_MAT_WRITER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/closed_loop.h"
#include "outputs/trace_pipe.h"

namespace ostrel_sim {

// name as a MATLAB identifier: itself when it is one, else as said above,
// at most 63 characters.
std::string matlab_name(const std::string &name);

class mat_writer : public period_hook {
  public:
    // The MAT-file at path (replacing what is there, from the run's first
    // rows on); every_k: a row every every_k periods (>= 1) and always the
    // last. The loop outlives the writer.
    mat_writer(const std::string &path, const closed_loop &loop, long long every_k = 1);
    ~mat_writer() override;

    // Throws output_error when libmatio cannot be loaded.
    void start(const sim_case &c, controller_io &io) override;
    void after_step(const period_sample &p, controller_io &io) override;
    // Writes the last rows and the struct, and closes the file. Throws
    // output_error naming the file.
    void finish(const run_result &r) override;

  private:
    class encoder;

    std::string path_;
    const closed_loop &loop_;
    long long every_k_;
    long long last_k_ = 0;
    const sim_case *case_ = nullptr;
    // Moves the rows of tile_ into the pipe's ring.
    void put_tile();

    std::unique_ptr<encoder> encoder_;
    std::unique_ptr<trace_pipe> pipe_;
    std::size_t columns_ = 0;
    std::vector<double> tile_; // the last rows, by row
    std::size_t tiled_ = 0;    // rows in tile_
};

} // namespace ostrel_sim

#endif // OSTREL_SIM_OUTPUTS_MAT_WRITER_H
