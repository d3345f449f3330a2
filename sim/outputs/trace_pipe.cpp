#include "outputs/trace_pipe.h"

#include <algorithm>
#include <cstdint>

namespace ostrel_sim {

namespace {

std::size_t ring_blocks(std::size_t blocks, unsigned threads)
{
    return std::max<std::size_t>(blocks, std::max(threads, 1u) + 2);
}

} // namespace

trace_pipe::trace_pipe(std::size_t columns, std::size_t rows_per_block, unsigned threads,
                       row_encoder &encoder, block_layout layout, std::size_t blocks,
                       std::size_t batch)
    : layout_(layout), columns_(columns), rows_per_block_(rows_per_block),
      row_step_(layout == block_layout::by_row ? columns : 1),
      value_step_(layout == block_layout::by_row
                      ? 1
                      : ring_column_stride(rows_per_block, ring_blocks(blocks, threads))),
      batch_(std::clamp<std::size_t>(batch, 1, ring_blocks(blocks, threads) - 1)), encoder_(encoder)
{
    blocks_.resize(ring_blocks(blocks, threads));
    values_ = layout == block_layout::by_row ? blocks_.size() * rows_per_block * columns
                                             : columns * value_step_;
    ring_.reset(new double[values_ + 8]);
    ring_start_ = ring_.get();
    while (reinterpret_cast<std::uintptr_t>(ring_start_) % 64 != 0) {
        ++ring_start_;
    }
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
        blocks_[i].rows = ring_start_ + i * rows_per_block * row_step_;
    }
    current_ = &blocks_.front();
    preparer_ = std::thread([this] { prepare(); });
    threads = std::max(threads, 1u);
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
        threads_.emplace_back([this] { work(); });
    }
}

trace_pipe::~trace_pipe()
{
    {
        std::lock_guard<std::mutex> lock(m_);
        stop_ = true;
    }
    cv_.notify_all();
    preparer_.join();
    for (std::thread &t : threads_) {
        t.join();
    }
}

// The blocks but the run's first, filled with zeros and freed in the ring's
// order.
void trace_pipe::prepare()
{
    for (std::size_t i = 1; i < blocks_.size(); ++i) {
        block &b = blocks_[i];
        {
            // A run that has ended needs no more blocks: the rest are freed
            // as they are.
            const std::lock_guard<std::mutex> lock(m_);
            if (stop_ || flushing_) {
                for (std::size_t j = i; j < blocks_.size(); ++j) {
                    blocks_[j].free = true;
                }
                cv_.notify_all();
                return;
            }
        }
        if (layout_ == block_layout::by_row) {
            std::fill(b.rows, b.rows + rows_per_block_ * row_step_, 0.0);
        } else {
            for (std::size_t c = 0; c < columns_; ++c) {
                std::fill(b.rows + c * value_step_, b.rows + c * value_step_ + rows_per_block_,
                          0.0);
            }
        }
        const std::lock_guard<std::mutex> lock(m_);
        b.free = true;
        cv_.notify_all();
    }
}

void trace_pipe::hand_over(bool take_next)
{
    std::unique_lock<std::mutex> lock(m_);
    current_->n = filled_;
    current_->seq = handed_++;
    waiting_.push_back(current_);
    filled_ = 0;
    if (!take_next) {
        current_ = nullptr;
        flushing_ = true;
        cv_.notify_all();
        return;
    }
    cv_.notify_all();
    // The next block of the ring, so that the blocks follow one another.
    block *next = current_ + 1 == blocks_.data() + blocks_.size() ? blocks_.data() : current_ + 1;
    cv_.wait(lock, [next] { return next->free; });
    next->free = false;
    current_ = next;
}

void trace_pipe::flush()
{
    if (filled_ > 0) {
        hand_over(false);
    }
    std::unique_lock<std::mutex> lock(m_);
    flushing_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return written_ == handed_; });
    if (error_) {
        std::rethrow_exception(error_);
    }
}

std::size_t trace_pipe::batch_after(const block *first) const
{
    std::size_t more = 0;
    const block *last = first;
    for (const block *b : waiting_) {
        if (b->seq != last->seq + 1 || b != last + 1 || last->n != rows_per_block_) {
            break;
        }
        ++more;
        last = b;
    }
    return more;
}

bool trace_pipe::batch_ready(const block *first) const
{
    if (stop_ || flushing_ || written_ == 0) {
        return true;
    }
    const std::size_t more = batch_after(first);
    // Enough; or the ring ends; or the next block handed over is elsewhere.
    return 1 + more >= batch_ || first + more + 1 == blocks_.data() + blocks_.size() ||
           waiting_.size() > more;
}

void trace_pipe::work()
{
    std::unique_lock<std::mutex> lock(m_);
    const auto fail = [&] {
        lock.lock();
        if (!error_) {
            error_ = std::current_exception();
        }
        lock.unlock();
    };
    for (;;) {
        cv_.wait(lock, [this] { return stop_ || !waiting_.empty(); });
        if (stop_) {
            return;
        }
        block *b = waiting_.front();
        waiting_.pop_front();
        if (layout_ == block_layout::by_row) {
            const bool failed = static_cast<bool>(error_);
            lock.unlock();
            if (!failed) {
                try {
                    encoder_.encode(b->rows, b->n, b->encoded);
                } catch (...) {
                    fail();
                }
            }
            lock.lock();
        }
        // Written in order: wait for the blocks before this one, and by
        // column for its batch.
        cv_.wait(lock, [&] { return stop_ || written_ == b->seq; });
        if (layout_ == block_layout::by_column) {
            cv_.wait(lock, [&] { return batch_ready(b); });
        }
        if (stop_) {
            return;
        }
        std::size_t n = b->n;
        const std::size_t more = layout_ == block_layout::by_column ? batch_after(b) : 0;
        for (std::size_t i = 0; i < more; ++i) {
            n += waiting_.front()->n;
            waiting_.pop_front();
        }
        const bool failed = static_cast<bool>(error_);
        lock.unlock();
        if (!failed) {
            try {
                encoder_.write(b->rows, n, b->encoded);
            } catch (...) {
                fail();
            }
        }
        lock.lock();
        written_ += 1 + more;
        for (std::size_t i = 0; i <= more; ++i) {
            b[i].free = true;
        }
        cv_.notify_all();
    }
}

} // namespace ostrel_sim
