// ostrel (Python): a run's columns, recorded into one block of memory that
// numpy then views without a copy.
//
// The columns are those of run.csv (outputs/csv_writer.h), in its order: t_s,
// every Real variable of the model description, the plant's columns
// (outputs/plant_columns.h); the rows are the same periods (every every_k-th
// and the last), with the same doubles as the text of run.csv reads back
// as. The block is column after column, each column's rows contiguous: a
// column is one array of doubles.
#ifndef OSTREL_SIM_PYTHON_COLUMN_RECORDER_H
#define OSTREL_SIM_PYTHON_COLUMN_RECORDER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/closed_loop.h"

namespace ostrel_sim {

// The memory of a block: mapped for it alone, in huge pages where the kernel
// gives them (a 10 s run's block of 47 MB faults in 23 pages, not 11500).
// When the last owner lets it go it is unmapped, or, up to 4 MiB, kept as
// the one block the next make_block of its size takes (one such block at
// most stays mapped for that).
struct block_deleter {
    std::size_t bytes = 0;
    void operator()(double *p) const;
};
using column_block = std::unique_ptr<double[], block_deleter>;

// A block of n doubles, of undefined values; throws std::bad_alloc.
column_block make_block(std::size_t n);

// The header of run.csv for a model's Real variables: "t_s", the names, the
// plant's columns.
std::vector<std::string> run_columns(const std::vector<std::string> &real_names);

// The rows a run of `periods` control periods gives at every_k (>= 1): every
// every_k-th period and the last.
std::size_t run_rows(long long periods, long long every_k);

class column_recorder : public period_hook {
  public:
    // references: of the Real variables, in the description's order (not
    // owned; they outlive the recorder). every_k >= 1.
    column_recorder(const std::vector<std::uint32_t> &references, long long every_k);

    // Allocates the block for the case's rows (no period allocates).
    void start(const sim_case &c, controller_io &io) override;
    void after_step(const period_sample &p, controller_io &io) override;
    void finish(const run_result &r) override;

    std::size_t columns() const
    {
        return columns_;
    }
    std::size_t capacity() const // rows per column in the block
    {
        return capacity_;
    }
    std::size_t rows() const // recorded so far
    {
        return rows_;
    }
    // The block: column c's rows at [c * capacity(), c * capacity() + rows()),
    // after the run's finish(). The caller owns it from here; the recorder is
    // empty after.
    column_block release();

  private:
    void flush(); // the rows of the chunk into the block
    const std::vector<std::uint32_t> &vr_;
    long long every_k_;
    long long last_k_ = 0;
    std::size_t columns_ = 0;
    std::size_t capacity_ = 0;
    std::size_t rows_ = 0;
    column_block block_;
    // The latest rows, row after row, until chunk_rows of them are moved
    // into the block column by column: the block is then written in runs
    // of whole cache lines, not a value at a time in every column's line.
    static constexpr std::size_t chunk_rows = 128;
    std::vector<double> chunk_;
    std::size_t in_chunk_ = 0;
};

} // namespace ostrel_sim

#endif // OSTREL_SIM_PYTHON_COLUMN_RECORDER_H
