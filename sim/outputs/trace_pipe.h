// ostrel-sim: a trace's rows on their way to its file, off the run's thread.
//
// The run fills rows of doubles into a block and hands each full block
// over. The blocks are a fixed ring, so that a trace's memory does not grow
// with the run: when every block is in flight, the run waits for one.
//
// By row (run.csv), a block holds its rows one after the other; the blocks
// are encoded (into text) on up to `threads` threads at once, in any order,
// and written in their order on one of them at a time, so that the file is
// the same whatever the number of threads.
//
// By column (run.mat), the ring holds each column's values one after the
// other, and a block is a range of the ring's rows: the run puts each value
// in its column as it goes, instead of a thread moving every value once
// more, and the writer takes the columns as they are, several blocks at a
// time: the first block as soon as it comes, then `batch` blocks that follow
// one another in the ring (fewer where the ring ends), and whatever is left
// when the run ends; a writer behind the run takes all that follow at once.
//
// Fresh memory costs the kernel's zeroing of its pages when first written
// (about 1 ms a MB on the development machine): the run writes fresh only
// into its first block; a thread of the pipe fills the others with zeros
// before the run gets them.
#ifndef OSTREL_SIM_OUTPUTS_TRACE_PIPE_H
#define OSTREL_SIM_OUTPUTS_TRACE_PIPE_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel_sim {

// What a trace's format does with its blocks of rows.
class row_encoder {
  public:
    virtual ~row_encoder() = default;
    // By row: encodes n rows of `columns` doubles each, row by row from
    // rows, into out (resized as needed). Runs on several threads at once
    // for different blocks: it may use only its arguments and what does
    // not change while the trace runs. By column, it is not called.
    virtual void encode(const double *rows, std::size_t n, std::vector<char> &out) const = 0;
    // Writes n rows in their order, never two calls at once. By row: a
    // block as encode() left it. By column: rows is the first row's value
    // of the first column, value c of row r at rows[c * ring_column_stride
    // + r]; encoded is empty. Throws output_error (base/output_file.h).
    virtual void write(const double *rows, std::size_t n, const std::vector<char> &encoded) = 0;
};

enum class block_layout { by_row, by_column };

// By column: the doubles from one column of the ring to the next, for a
// ring of `blocks` blocks of rows_per_block rows: a cache line more than
// the rows, so that a row's values do not all fall on the same cache sets.
constexpr std::size_t ring_column_stride(std::size_t rows_per_block, std::size_t blocks)
{
    return rows_per_block * blocks + 8;
}

class trace_pipe {
  public:
    // A ring of `blocks` blocks (at least threads + 2, which 0 stands for:
    // each thread can hold one, and the run fills one more while the writer
    // empties another) of rows_per_block rows of `columns` doubles, encoded
    // and written by `threads` threads (at least 1) through encoder, which
    // outlives the pipe. By column, `batch` (less than blocks) is the
    // blocks a write waits for.
    trace_pipe(std::size_t columns, std::size_t rows_per_block, unsigned threads,
               row_encoder &encoder, block_layout layout = block_layout::by_row,
               std::size_t blocks = 0, std::size_t batch = 1);
    // Stops the threads; rows not yet written are dropped.
    ~trace_pipe();
    trace_pipe(const trace_pipe &) = delete;
    trace_pipe &operator=(const trace_pipe &) = delete;

    // The first value of the next row to fill, whose value c is at
    // [c * value_step()]; the block that holds it is handed over when full,
    // at the next call or at flush().
    double *next_row()
    {
        if (filled_ == rows_per_block_) {
            hand_over(true);
        }
        return current_->rows + row_step_ * filled_++;
    }
    // The first value of the next m rows to fill, all in one block (m
    // divides rows_per_block, and every call but the last asks for m rows).
    double *next_rows(std::size_t m)
    {
        if (filled_ + m > rows_per_block_) {
            hand_over(true);
        }
        double *rows = current_->rows + row_step_ * filled_;
        filled_ += m;
        return rows;
    }
    // By row 1, by column the ring's column stride.
    std::size_t value_step() const
    {
        return value_step_;
    }

    // Hands over the rows filled so far and waits until every row is
    // written; no row can be filled after it. Rethrows the first error of
    // an encoder or a write; after one, nothing more is written.
    void flush();

  private:
    struct block {
        double *rows = nullptr; // its first row in the ring
        bool free = false;      // for the run to fill (it fills them in the ring's order)
        std::size_t n = 0;
        unsigned long long seq = 0;
        std::vector<char> encoded;
    };

    // Hands the current block over and, if take_next, waits for a free one.
    void hand_over(bool take_next);
    void work();
    void prepare();
    // The blocks of a batch after first, by column: those handed over
    // since that follow it in the ring, each full but the last.
    std::size_t batch_after(const block *first) const;
    // Whether a batch from first is to be written now.
    bool batch_ready(const block *first) const;

    const block_layout layout_;
    const std::size_t columns_;
    const std::size_t rows_per_block_;
    const std::size_t row_step_;   // from a row to the next
    const std::size_t value_step_; // from a value of a row to the next
    const std::size_t batch_;
    std::size_t values_ = 0; // doubles of the ring
    row_encoder &encoder_;
    std::unique_ptr<double[]> ring_; // not initialised: only filled rows are read
    double *ring_start_ = nullptr;   // its first cache line
    std::vector<block> blocks_;
    block *current_ = nullptr;
    std::size_t filled_ = 0;

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<block *> waiting_;    // handed over, in order
    unsigned long long handed_ = 0;  // blocks handed over
    unsigned long long written_ = 0; // blocks written (or dropped after an error)
    bool flushing_ = false;          // the run has ended
    bool stop_ = false;
    std::exception_ptr error_;
    std::thread preparer_;
    std::vector<std::thread> threads_;
};

} // namespace ostrel_sim

#endif // OSTREL_SIM_OUTPUTS_TRACE_PIPE_H
