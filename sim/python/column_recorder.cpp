#include "python/column_recorder.h"

#include <sys/mman.h>

#include <mutex>
#include <new>
#include <utility>

#include "outputs/plant_columns.h"

namespace ostrel_sim {

namespace {

// The block let go last, kept for the next block of its size: short runs of
// one case in a loop map, fault in and zero their memory once, and unmap
// none of it from run to run. A block above kept_block_bytes (a run of about
// 0.9 s at every period) is unmapped at once: the memory of a result one
// drops comes back, but for these few MiB at most.
constexpr std::size_t kept_block_bytes = std::size_t{4} << 20;
std::mutex kept_mutex;
void *kept = nullptr;
std::size_t kept_bytes = 0;

} // namespace

void block_deleter::operator()(double *p) const
{
    if (p == nullptr) {
        return;
    }
    void *unmap = p;
    std::size_t unmap_bytes = bytes;
    if (bytes <= kept_block_bytes) {
        const std::lock_guard<std::mutex> lock(kept_mutex);
        std::swap(kept, unmap);
        std::swap(kept_bytes, unmap_bytes);
    }
    if (unmap != nullptr) {
        ::munmap(unmap, unmap_bytes);
    }
}

column_block make_block(std::size_t n)
{
    const std::size_t bytes = (n > 0 ? n : 1) * sizeof(double);
    {
        const std::lock_guard<std::mutex> lock(kept_mutex);
        if (kept != nullptr && kept_bytes == bytes) {
            void *p = std::exchange(kept, nullptr);
            kept_bytes = 0;
            return column_block(static_cast<double *>(p), block_deleter{bytes});
        }
    }
    void *p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        throw std::bad_alloc();
    }
    ::madvise(p, bytes, MADV_HUGEPAGE); // a hint: without huge pages it works all the same
    return column_block(static_cast<double *>(p), block_deleter{bytes});
}

std::vector<std::string> run_columns(const std::vector<std::string> &real_names)
{
    std::vector<std::string> names;
    names.reserve(1 + real_names.size() + plant_column_count);
    names.emplace_back("t_s");
    names.insert(names.end(), real_names.begin(), real_names.end());
    for (std::size_t i = 0; i < plant_column_count; ++i) {
        names.emplace_back(plant_columns[i].name);
    }
    return names;
}

std::size_t run_rows(long long periods, long long every_k)
{
    // Periods 0, every_k, 2 every_k, ... up to periods, and periods itself.
    const long long k = every_k < 1 ? 1 : every_k;
    return static_cast<std::size_t>(periods / k + 1 + (periods % k != 0 ? 1 : 0));
}

column_recorder::column_recorder(const std::vector<std::uint32_t> &references, long long every_k)
    : vr_(references), every_k_(every_k < 1 ? 1 : every_k)
{
}

void column_recorder::start(const sim_case &c, controller_io &)
{
    last_k_ = period_count(c);
    columns_ = 1 + vr_.size() + plant_column_count;
    capacity_ = run_rows(last_k_, every_k_);
    rows_ = 0;
    // The pages of rows never recorded (a run that ends early) are never
    // touched (in a fresh block; a kept one holds an earlier run's values
    // there, which no view shows).
    block_ = make_block(columns_ * capacity_);
    chunk_.assign(columns_ * chunk_rows, 0.0);
    in_chunk_ = 0;
}

void column_recorder::after_step(const period_sample &p, controller_io &io)
{
    if ((p.k % every_k_ != 0 && p.k != last_k_) || rows_ + in_chunk_ == capacity_) {
        return;
    }
    double *row = chunk_.data() + in_chunk_ * columns_;
    row[0] = p.t_s;
    io.get(vr_.data(), vr_.size(), row + 1);
    const plant_view view{p.x, p.s, p.u};
    double *plant = row + 1 + vr_.size();
    for (std::size_t i = 0; i < plant_column_count; ++i) {
        plant[i] = plant_columns[i].value(view);
    }
    if (++in_chunk_ == chunk_rows) {
        flush();
    }
}

void column_recorder::finish(const run_result &)
{
    flush();
}

void column_recorder::flush()
{
    for (std::size_t c = 0; c < columns_; ++c) {
        double *to = block_.get() + c * capacity_ + rows_;
        const double *from = chunk_.data() + c;
        for (std::size_t j = 0; j < in_chunk_; ++j) {
            to[j] = from[j * columns_];
        }
    }
    rows_ += in_chunk_;
    in_chunk_ = 0;
}

column_block column_recorder::release()
{
    chunk_.clear();
    chunk_.shrink_to_fit();
    return std::move(block_);
}

} // namespace ostrel_sim
