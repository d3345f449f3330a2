// A trace's rows on their way to its file: every row arrives once, in its
// order, whatever the ring, the batches and the writer's pace; by column the
// writer appends whole batches; an error reaches flush() and stops the
// writing without holding up the run.
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/output_file.h"
#include "outputs/trace_pipe.h"

namespace {

using namespace ostrel_sim;

constexpr std::size_t columns = 5;

double value(std::size_t row, std::size_t column)
{
    return static_cast<double>(row) * 10.0 + static_cast<double>(column);
}

// Keeps what it is given to write, row by row, and each write's rows and
// first row in the ring (by column); slow writes stand for a writer behind
// the run; a write may fail.
class recorder : public row_encoder {
  public:
    recorder(block_layout layout, std::size_t stride) : layout_(layout), stride_(stride)
    {
    }

    void encode(const double *rows, std::size_t n, std::vector<char> &out) const override
    {
        EXPECT_EQ(layout_, block_layout::by_row) << "by column, nothing is encoded";
        out.assign(reinterpret_cast<const char *>(rows),
                   reinterpret_cast<const char *>(rows + n * columns));
    }

    void write(const double *rows, std::size_t n, const std::vector<char> &encoded) override
    {
        if (++writes_ == fail_at) {
            throw output_error("the disk is full");
        }
        if (first_ == nullptr) {
            first_ = rows;
        }
        starts.push_back(static_cast<std::size_t>(rows - first_));
        sizes.push_back(n);
        for (std::size_t r = 0; r < n; ++r) {
            std::vector<double> row(columns);
            for (std::size_t c = 0; c < columns; ++c) {
                row[c] = layout_ == block_layout::by_row
                             ? reinterpret_cast<const double *>(encoded.data())[r * columns + c]
                             : rows[c * stride_ + r];
            }
            got.push_back(row);
        }
        std::this_thread::sleep_for(pause);
    }

    std::vector<std::vector<double>> got; // the rows written, in their order
    std::vector<std::size_t> sizes;       // rows of each write
    std::vector<std::size_t> starts;      // by column: each write's first row in the ring
    std::chrono::microseconds pause{0};
    std::size_t fail_at = 0; // the write that fails (1 the first), 0 none

  private:
    block_layout layout_;
    std::size_t stride_;
    const double *first_ = nullptr;
    std::size_t writes_ = 0;
};

void fill(trace_pipe &pipe, std::size_t rows, std::size_t run_pause_every = 0)
{
    for (std::size_t r = 0; r < rows; ++r) {
        double *row = pipe.next_row();
        for (std::size_t c = 0; c < columns; ++c) {
            row[c * pipe.value_step()] = value(r, c);
        }
        if (run_pause_every != 0 && r % run_pause_every == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
}

void expect_every_row_once_in_order(const recorder &w, std::size_t rows)
{
    ASSERT_EQ(w.got.size(), rows);
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < columns; ++c) {
            ASSERT_EQ(w.got[r][c], value(r, c)) << "row " << r << " column " << c;
        }
    }
}

TEST(TracePipe, ByRowEveryRowArrivesOnceInOrderWhateverTheThreads)
{
    for (const unsigned threads : {1u, 3u}) {
        for (const std::size_t rows :
             {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{1000}}) {
            recorder w(block_layout::by_row, 1);
            {
                trace_pipe pipe(columns, 16, threads, w);
                fill(pipe, rows);
                pipe.flush();
            }
            SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(rows) + " rows");
            expect_every_row_once_in_order(w, rows);
            for (const std::size_t n : w.sizes) {
                EXPECT_LE(n, 16u);
            }
        }
    }
}

// By column: batches of whole blocks that follow one another in the ring,
// at least `batch` of them (but for the first) unless the ring ends there or
// the run has ended; a writer behind the run takes more.
TEST(TracePipe, ByColumnAppendsBatchesOfTheRingInOrder)
{
    struct shape {
        std::size_t rows_per_block, blocks, batch, rows;
        int writer_pause_us;    // a slow writer
        std::size_t run_pauses; // the run pauses every so many rows (0 never)
    };
    const shape shapes[] = {
        {8, 3, 1, 1, 0, 0},        // less than a block
        {8, 3, 1, 8, 0, 0},        // one block exactly
        {8, 3, 2, 100, 0, 0},      // batch of two in a ring of three
        {8, 8, 4, 1000, 0, 0},     // around the ring many times
        {8, 8, 4, 1000, 2000, 0},  // the writer behind: larger batches
        {8, 8, 4, 1000, 0, 8},     // the run slower than the writer
        {16, 5, 4, 333, 500, 16},  // a partial last block, both slow by turns
        {4, 9, 8, 4 * 9 * 3, 0, 0} // whole turns of the ring
    };
    for (const shape &s : shapes) {
        const std::size_t stride = ring_column_stride(s.rows_per_block, s.blocks);
        recorder w(block_layout::by_column, stride);
        w.pause = std::chrono::microseconds(s.writer_pause_us);
        {
            trace_pipe pipe(columns, s.rows_per_block, 1, w, block_layout::by_column, s.blocks,
                            s.batch);
            ASSERT_EQ(pipe.value_step(), stride);
            fill(pipe, s.rows, s.run_pauses);
            pipe.flush();
        }
        SCOPED_TRACE(std::to_string(s.rows) + " rows in blocks of " +
                     std::to_string(s.rows_per_block) + ", a ring of " + std::to_string(s.blocks) +
                     ", batches of " + std::to_string(s.batch));
        expect_every_row_once_in_order(w, s.rows);
        const std::size_t ring_rows = s.rows_per_block * s.blocks;
        std::size_t at = 0; // the ring's row where the next write starts
        for (std::size_t i = 0; i < w.sizes.size(); ++i) {
            const std::size_t n = w.sizes[i];
            EXPECT_EQ(w.starts[i], at) << "write " << i << " is not where the last one ended";
            EXPECT_LE(at + n, ring_rows) << "write " << i << " runs past the ring";
            const bool last = i + 1 == w.sizes.size();
            if (!last) {
                EXPECT_EQ(n % s.rows_per_block, 0u) << "write " << i << " ends inside a block";
            }
            // The first write does not wait for a batch; the others but the
            // last do.
            if (i > 0 && !last) {
                EXPECT_TRUE(n >= s.batch * s.rows_per_block || at + n == ring_rows)
                    << "write " << i << " of " << n << " rows, where the ring goes on";
            }
            at = (at + n) % ring_rows;
        }
    }
}

TEST(TracePipe, AFailedWriteReachesFlushAndNothingIsWrittenAfterIt)
{
    for (const block_layout layout : {block_layout::by_row, block_layout::by_column}) {
        const std::size_t stride = ring_column_stride(8, 4);
        recorder w(layout, stride);
        w.fail_at = 3;
        trace_pipe pipe(columns, 8, 1, w, layout, 4, 2);
        // The run goes on to its end: the ring does not fill up with blocks
        // that are never written.
        fill(pipe, 500);
        try {
            pipe.flush();
            ADD_FAILURE() << "flush() after a failed write";
        } catch (const output_error &e) {
            EXPECT_STREQ(e.what(), "the disk is full");
        }
        EXPECT_EQ(w.sizes.size(), 2u) << "written after the failure";
    }
}

// A run that ends with an exception drops its pipe without flushing it:
// the threads stop, whatever they were doing.
TEST(TracePipe, ADroppedPipeStopsItsThreads)
{
    for (const block_layout layout : {block_layout::by_row, block_layout::by_column}) {
        recorder w(layout, ring_column_stride(8, 6));
        w.pause = std::chrono::microseconds(1000);
        {
            trace_pipe pipe(columns, 8, 1, w, layout, 6, 4);
            fill(pipe, 37);
        }
        EXPECT_LE(w.got.size(), 37u);
    }
}

} // namespace
