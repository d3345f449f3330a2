#include "workers/workers.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <stdexcept>

namespace ostrel_sim {

namespace {

using clock_type = std::chrono::steady_clock;

// How often the caller looks at its workers, and how much work each holds:
// enough queued jobs to last about `queued_time` (two to 64), so that a
// worker never waits for the caller between jobs. The caller never sleeps
// on the workers' pipes: a worker's answer wakes nobody, which costs the
// worker a cross-processor wake-up per job otherwise.
constexpr auto tick = std::chrono::milliseconds(1);
constexpr double queued_time_s = 0.004;
constexpr std::size_t least_queued = 2;
constexpr std::size_t most_queued = 64;

// Worker to caller: a header, then `length` bytes of payload or reason.
enum message_kind : std::uint32_t {
    msg_ready = 0,        // setup done
    msg_done = 1,         // payload
    msg_failed = 2,       // the job threw: reason
    msg_setup_failed = 3, // reason
};

struct message_header {
    std::uint32_t kind;
    std::uint32_t unused;
    std::uint64_t index;
    std::uint64_t length;
    double wall_s;       // the job's time in the worker
    std::int64_t end_ns; // when it ended, on the steady clock (shared by the processes)
};

std::int64_t ns_of(clock_type::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

bool write_all(int fd, const void *data, std::size_t n)
{
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// The header and the body in one write where the pipe takes them at once.
void send_message(int fd, const message_header &h, const std::string &body)
{
    iovec parts[2] = {{const_cast<message_header *>(&h), sizeof h},
                      {const_cast<char *>(body.data()), body.size()}};
    const ssize_t w = ::writev(fd, parts, 2);
    const std::size_t total = sizeof h + body.size();
    if (w == static_cast<ssize_t>(total)) {
        return;
    }
    // Partly written (a large body) or interrupted: the rest in order.
    const std::size_t done = w > 0 ? static_cast<std::size_t>(w) : 0;
    const bool ok = done < sizeof h ? write_all(fd, reinterpret_cast<const char *>(&h) + done,
                                                sizeof h - done) &&
                                          write_all(fd, body.data(), body.size())
                                    : write_all(fd, body.data() + (done - sizeof h), total - done);
    if (!ok) {
        ::_exit(1); // the caller is gone
    }
}

void send_message(int fd, message_kind kind, std::uint64_t index, const std::string &body)
{
    const message_header h{kind, 0, index, body.size(), 0.0, ns_of(clock_type::now())};
    send_message(fd, h, body);
}

// The job indices the caller wrote, read as many at a time as are there.
class index_reader {
  public:
    explicit index_reader(int fd) : fd_(fd)
    {
    }
    // The next index; false at the end of the pipe (no more jobs).
    bool next(std::uint64_t &index)
    {
        if (at_ == have_) {
            std::size_t bytes = 0;
            while (bytes == 0 || bytes % sizeof(std::uint64_t) != 0) {
                const ssize_t r =
                    ::read(fd_, reinterpret_cast<char *>(buf_) + bytes, sizeof buf_ - bytes);
                if (r < 0 && errno == EINTR) {
                    continue;
                }
                if (r <= 0) {
                    return false;
                }
                bytes += static_cast<std::size_t>(r);
            }
            have_ = bytes / sizeof(std::uint64_t);
            at_ = 0;
        }
        index = buf_[at_++];
        return true;
    }

  private:
    int fd_;
    std::uint64_t buf_[most_queued];
    std::size_t have_ = 0;
    std::size_t at_ = 0;
};

// In a job pipe, this word in place of an index starts a batch's bytes:
// their length in a word, then the bytes, padded with zeros to whole words.
constexpr std::uint64_t batch_marker = ~std::uint64_t{0};

[[noreturn]] void worker_main(int job_fd, int result_fd, const worker_setup &setup,
                              const batch_job &job)
{
    try {
        if (setup) {
            setup();
        }
    } catch (const std::exception &e) {
        send_message(result_fd, msg_setup_failed, 0, e.what());
        ::_exit(1);
    } catch (...) {
        send_message(result_fd, msg_setup_failed, 0, "unknown exception");
        ::_exit(1);
    }
    send_message(result_fd, msg_ready, 0, std::string());
    index_reader jobs(job_fd);
    std::string body;
    body.reserve(4096);
    std::string batch; // the bytes of the batch the jobs belong to
    bool first = true;
    clock_type::time_point last_end;
    for (std::uint64_t index = 0; jobs.next(index);) {
        if (index == batch_marker) {
            std::uint64_t length = 0;
            if (!jobs.next(length)) {
                break;
            }
            batch.assign(static_cast<std::size_t>(length), '\0');
            for (std::size_t at = 0; at < batch.size(); at += sizeof(std::uint64_t)) {
                std::uint64_t word = 0;
                if (!jobs.next(word)) {
                    ::_exit(0);
                }
                std::memcpy(batch.data() + at, &word, std::min(sizeof word, batch.size() - at));
            }
            first = true; // the time between batches is nobody's
            continue;
        }
        // A job's time runs from the end of the one before (the answer's
        // write and any wait for the caller are the sweep's too), the
        // first's from when it came.
        const clock_type::time_point start = first ? clock_type::now() : last_end;
        first = false;
        body.clear();
        message_kind kind = msg_done;
        try {
            job(static_cast<std::size_t>(index), batch, body);
        } catch (const std::exception &e) {
            kind = msg_failed;
            body = e.what();
        } catch (...) {
            kind = msg_failed;
            body = "unknown exception";
        }
        last_end = clock_type::now();
        const message_header h{kind,
                               0,
                               index,
                               body.size(),
                               std::chrono::duration<double>(last_end - start).count(),
                               ns_of(last_end)};
        send_message(result_fd, h, body);
    }
    ::_exit(0); // no more jobs
}

std::string how_it_ended(int wait_status)
{
    if (WIFSIGNALED(wait_status)) {
        const int sig = WTERMSIG(wait_status);
        return "worker ended by signal " + std::to_string(sig) + " (" + strsignal(sig) + ")";
    }
    if (WIFEXITED(wait_status)) {
        return "worker exited with status " + std::to_string(WEXITSTATUS(wait_status));
    }
    return "worker ended";
}

// The jobs a worker holds, oldest first: a ring of at most most_queued.
class job_queue {
  public:
    bool empty() const
    {
        return n_ == 0;
    }
    std::size_t size() const
    {
        return n_;
    }
    std::size_t front() const
    {
        return ring_[head_];
    }
    std::size_t at(std::size_t i) const
    {
        return ring_[(head_ + i) % most_queued];
    }
    void push_back(std::size_t index)
    {
        ring_[(head_ + n_) % most_queued] = index;
        ++n_;
    }
    void pop_front()
    {
        head_ = (head_ + 1) % most_queued;
        --n_;
    }
    void clear()
    {
        n_ = 0;
    }

  private:
    std::size_t ring_[most_queued] = {};
    std::size_t head_ = 0;
    std::size_t n_ = 0;
};

struct worker {
    pid_t pid = -1;
    int job_fd = -1;    // caller writes job indices
    int result_fd = -1; // caller reads messages (non-blocking)
    bool ready = false;
    bool gone = false; // ended; removed at the end of the round
    // The jobs it holds, in order: it runs the first (since `started`); the
    // others wait in its pipe, so that it never waits for the caller.
    job_queue jobs;
    clock_type::time_point started;
    std::string inbox;       // bytes read, not yet a whole message
    std::uint64_t batch = 0; // the batch whose bytes it has (0: none)
};

// SIGPIPE ignored while the pool runs: a write to a dead worker fails with
// EPIPE instead of killing the caller.
class sigpipe_ignored {
  public:
    sigpipe_ignored()
    {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGPIPE, &ignore, &saved_);
    }
    ~sigpipe_ignored()
    {
        ::sigaction(SIGPIPE, &saved_, nullptr);
    }
    sigpipe_ignored(const sigpipe_ignored &) = delete;
    sigpipe_ignored &operator=(const sigpipe_ignored &) = delete;

  private:
    struct sigaction saved_ = {};
};

// The caller's side of the pool: which jobs wait, which worker holds which,
// and the rounds that hand jobs out, collect answers, and end the workers
// that died or ran past the timeout.
class scheduler {
  public:
    scheduler(const worker_pool_options &options, worker_setup setup, batch_job job)
        : options_(options), setup_(std::move(setup)), job_(std::move(job)),
          timeout_(timeout_of(options.job_timeout_s))
    {
        workers_.reserve(options.workers);
    }
    ~scheduler()
    {
        for (worker &w : workers_) {
            kill_worker(w);
        }
    }
    scheduler(const scheduler &) = delete;
    scheduler &operator=(const scheduler &) = delete;

    // Runs every job of `indices` with the batch's bytes (the workers that
    // lack them get them before their first job of it); on_done as each
    // ends. False when the stop flag ended it first: the workers still hold
    // jobs then (kill_all or the destructor ends them).
    bool run(const std::vector<std::size_t> &indices, const std::string &batch,
             const job_done &on_done)
    {
        pending_ = indices;
        next_ = 0;
        busy_ = 0;
        on_done_ = &on_done;
        batch_ = &batch;
        ++generation_;
        // A worker that died between batches is replaced before it is handed
        // a job (it held none: nothing is recorded).
        collect();
        drop_gone();
        while (next_ < pending_.size() || busy_ > 0) {
            if (stopped()) {
                return false; // the destructor kills the workers
            }
            start_workers();
            hand_out();
            wait_a_tick();
            collect();
            if (stopped()) {
                return false;
            }
            end_overdue();
            drop_gone();
        }
        return true;
    }

    // Kills and reaps every worker.
    void kill_all()
    {
        for (worker &w : workers_) {
            kill_worker(w);
        }
        workers_.clear();
    }

  private:
    // A timeout in the clock's ticks, saturated: one longer than the clock
    // can count (about 292 years) never ends a job.
    static clock_type::duration timeout_of(double s)
    {
        const double most_s = std::chrono::duration<double>(clock_type::duration::max()).count();
        return s >= most_s ? clock_type::duration::max()
                           : std::chrono::duration_cast<clock_type::duration>(
                                 std::chrono::duration<double>(s));
    }

    bool stopped() const
    {
        return options_.stop != nullptr && *options_.stop != 0;
    }

    // As many workers as there is work for.
    void start_workers()
    {
        while (workers_.size() < options_.workers && workers_.size() < pending_.size() + busy_) {
            spawn();
        }
    }

    // Each worker's queue topped up (the idle first), in one write each.
    void hand_out()
    {
        const std::size_t depth = queue_depth();
        for (worker &w : workers_) {
            std::uint64_t batch[most_queued];
            std::size_t n = 0;
            const bool idle = w.jobs.empty();
            while (w.jobs.size() < (w.ready ? depth : 1) && next_ < pending_.size()) {
                batch[n++] = pending_[next_];
                w.jobs.push_back(pending_[next_]);
                ++next_;
                ++busy_;
            }
            if (n == 0) {
                continue;
            }
            if (idle) {
                w.started = clock_type::now();
            }
            // A failed write means the worker is gone; its pipe's end tells
            // collect().
            if (w.batch != generation_) {
                send_batch(w);
            }
            write_all(w.job_fd, batch, n * sizeof batch[0]);
        }
    }

    // The batch's bytes to w: the marker, the length, the padded bytes. (A
    // worker without them holds no job, and has no answer to write back.)
    void send_batch(worker &w)
    {
        const std::string &bytes = *batch_;
        std::string words(2 * sizeof(std::uint64_t) + (bytes.size() + sizeof(std::uint64_t) - 1) /
                                                          sizeof(std::uint64_t) *
                                                          sizeof(std::uint64_t),
                          '\0');
        const std::uint64_t head[2] = {batch_marker, bytes.size()};
        std::memcpy(words.data(), head, sizeof head);
        std::memcpy(words.data() + sizeof head, bytes.data(), bytes.size());
        write_all(w.job_fd, words.data(), words.size());
        w.batch = generation_;
    }

    std::size_t queue_depth() const
    {
        if (!(mean_wall_s_ > 0.0)) {
            return least_queued;
        }
        const double n = 1.0 + std::ceil(queued_time_s / mean_wall_s_);
        return std::clamp(n < 1e6 ? static_cast<std::size_t>(n) : most_queued, least_queued,
                          most_queued);
    }

    // Sleeps one tick, or less: until the next timeout is due, or a signal
    // comes.
    void wait_a_tick() const
    {
        clock_type::duration wait = tick;
        if (options_.job_timeout_s > 0.0) {
            const clock_type::time_point now = clock_type::now();
            for (const worker &w : workers_) {
                if (!w.jobs.empty()) {
                    wait = std::max(clock_type::duration::zero(),
                                    std::min(wait, timeout_ - (now - w.started)));
                }
            }
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        const timespec t = {static_cast<std::time_t>(ns / 1000000000),
                            static_cast<long>(ns % 1000000000)};
        ::nanosleep(&t, nullptr); // a signal cuts it short; run() looks at the flag
    }

    // Every answer that has come, and every worker whose pipe ended.
    void collect()
    {
        for (worker &w : workers_) {
            if (w.gone) {
                continue;
            }
            for (;;) {
                const ssize_t r = ::read(w.result_fd, buf_, sizeof buf_);
                if (r < 0 && errno == EINTR) {
                    continue;
                }
                if (r < 0) {
                    break; // nothing more now (EAGAIN)
                }
                if (r == 0) {
                    lost(w);
                    break;
                }
                w.inbox.append(buf_, static_cast<std::size_t>(r));
                if (!read_messages(w)) {
                    return; // stopped by the caller's on_done
                }
            }
        }
    }

    // The whole messages of w's inbox; false when the stop flag came up.
    bool read_messages(worker &w)
    {
        std::size_t at = 0;
        while (w.inbox.size() - at >= sizeof(message_header)) {
            message_header h;
            std::memcpy(&h, w.inbox.data() + at, sizeof h);
            if (w.inbox.size() - at - sizeof h < h.length) {
                break;
            }
            const char *body = w.inbox.data() + at + sizeof h;
            at += sizeof h + h.length;
            if (h.kind == msg_ready) {
                w.ready = true;
            } else if (h.kind == msg_setup_failed) {
                throw std::runtime_error(std::string(body, h.length));
            } else if (!w.jobs.empty() && h.index == w.jobs.front()) {
                result_.status = h.kind == msg_done ? job_status::done : job_status::failed;
                result_.payload.assign(h.kind == msg_done ? body : "",
                                       h.kind == msg_done ? h.length : 0);
                result_.reason.assign(h.kind == msg_done ? "" : body,
                                      h.kind == msg_done ? 0 : h.length);
                result_.wall_s = h.wall_s;
                mean_wall_s_ = mean_wall_s_ > 0.0 ? 0.9 * mean_wall_s_ + 0.1 * h.wall_s : h.wall_s;
                --busy_;
                const std::size_t index = w.jobs.front();
                w.jobs.pop_front();
                // The next one, if any, runs from the end of this one.
                w.started = clock_type::time_point(std::chrono::duration_cast<clock_type::duration>(
                    std::chrono::nanoseconds(h.end_ns)));
                report(index);
                if (stopped()) {
                    w.inbox.erase(0, at);
                    return false;
                }
            }
        }
        w.inbox.erase(0, at);
        return true;
    }

    // A worker whose pipe ended: it died. Its running job crashed.
    void lost(worker &w)
    {
        const std::string how = how_it_ended(reap(w));
        w.gone = true;
        if (!w.ready) {
            throw std::runtime_error("a worker ended while starting: " + how);
        }
        if (!w.jobs.empty()) {
            end_running_job(w, job_status::crashed, how);
        }
    }

    // Workers running a job past the timeout are killed.
    void end_overdue()
    {
        if (!(options_.job_timeout_s > 0.0)) {
            return;
        }
        for (worker &w : workers_) {
            if (w.gone || w.jobs.empty() || clock_type::now() - w.started < timeout_) {
                continue;
            }
            kill_worker(w);
            w.gone = true;
            char text[64];
            std::snprintf(text, sizeof text, "ran past the timeout of %g s",
                          options_.job_timeout_s);
            end_running_job(w, job_status::timed_out, text);
        }
    }

    // The worker's running job ends with status; the jobs queued behind it
    // go back to the front of pending, for the other workers.
    void end_running_job(worker &w, job_status status, const std::string &why)
    {
        const std::size_t index = w.jobs.front();
        w.jobs.pop_front();
        busy_ -= 1 + w.jobs.size();
        // They were handed out from pending_, so there is room before next_.
        next_ -= w.jobs.size();
        for (std::size_t i = 0; i < w.jobs.size(); ++i) {
            pending_[next_ + i] = w.jobs.at(i);
        }
        w.jobs.clear();
        result_.status = status;
        result_.payload.clear();
        result_.reason = why;
        result_.wall_s = std::chrono::duration<double>(clock_type::now() - w.started).count();
        report(index);
    }

    void report(std::size_t index)
    {
        if (on_done_ != nullptr && *on_done_) {
            (*on_done_)(index, result_);
        }
    }

    void drop_gone()
    {
        workers_.erase(std::remove_if(workers_.begin(), workers_.end(),
                                      [](const worker &w) { return w.gone; }),
                       workers_.end());
    }

    void spawn()
    {
        int to_worker[2];
        int from_worker[2];
        if (::pipe(to_worker) != 0) {
            throw std::runtime_error(std::string("cannot start a worker: ") + std::strerror(errno));
        }
        if (::pipe(from_worker) != 0) {
            const int e = errno;
            ::close(to_worker[0]);
            ::close(to_worker[1]);
            throw std::runtime_error(std::string("cannot start a worker: ") + std::strerror(e));
        }
        std::fflush(nullptr); // nothing buffered is written twice
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) {
            const int e = errno;
            for (int fd : {to_worker[0], to_worker[1], from_worker[0], from_worker[1]}) {
                ::close(fd);
            }
            throw std::runtime_error(std::string("cannot start a worker: ") + std::strerror(e));
        }
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) {
                ::_exit(1);
            }
            // Stopping is the caller's: a Ctrl-C or a scancel reaches the
            // whole process group, and a worker dying of it would count as
            // a crash of its job.
            std::signal(SIGINT, SIG_IGN);
            std::signal(SIGTERM, SIG_IGN);
            std::signal(SIGHUP, SIG_IGN);
            std::signal(SIGPIPE, SIG_DFL);
            for (const worker &w : workers_) {
                ::close(w.job_fd);
                ::close(w.result_fd);
            }
            ::close(to_worker[1]);
            ::close(from_worker[0]);
            worker_main(to_worker[0], from_worker[1], setup_, job_);
        }
        ::close(to_worker[0]);
        ::close(from_worker[1]);
        ::fcntl(from_worker[0], F_SETFL, ::fcntl(from_worker[0], F_GETFL) | O_NONBLOCK);
        worker w;
        w.pid = pid;
        w.job_fd = to_worker[1];
        w.result_fd = from_worker[0];
        w.inbox.reserve(2 * 65536);
        workers_.push_back(std::move(w));
    }

    // Kills (if alive) and reaps a worker; returns its wait status.
    static int kill_worker(worker &w)
    {
        if (w.pid > 0) {
            ::kill(w.pid, SIGKILL);
        }
        return reap(w);
    }

    // Reaps a worker (which ended, or was killed); returns its wait status.
    static int reap(worker &w)
    {
        close_fds(w);
        int status = 0;
        if (w.pid > 0) {
            while (::waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
            }
            w.pid = -1;
        }
        return status;
    }

    static void close_fds(worker &w)
    {
        if (w.job_fd >= 0) {
            ::close(w.job_fd);
        }
        if (w.result_fd >= 0) {
            ::close(w.result_fd);
        }
        w.job_fd = -1;
        w.result_fd = -1;
    }

  public:
    // Lets every worker see the end of its job pipe and waits for it.
    void finish()
    {
        for (worker &w : workers_) {
            if (w.job_fd >= 0) {
                ::close(w.job_fd);
                w.job_fd = -1;
            }
        }
        for (worker &w : workers_) {
            reap(w);
        }
        workers_.clear();
    }

  private:
    const worker_pool_options options_;
    const worker_setup setup_;
    const batch_job job_;
    const job_done *on_done_ = nullptr;
    const std::string *batch_ = nullptr;
    std::uint64_t generation_ = 0;     // of the batch that runs
    std::vector<std::size_t> pending_; // from next_ on: the jobs waiting, in order
    std::size_t next_ = 0;
    std::size_t busy_ = 0; // jobs held by workers
    std::vector<worker> workers_;
    const clock_type::duration timeout_;
    double mean_wall_s_ = 0.0; // of the jobs answered, smoothed
    job_result result_;        // the one handed to on_done, its strings reused
    char buf_[65536];          // what a read takes from a worker's pipe
};

void check_options(const worker_pool_options &options)
{
    if (options.workers == 0) {
        throw std::invalid_argument("the worker pool needs at least one worker");
    }
    if (!std::isfinite(options.job_timeout_s) || options.job_timeout_s < 0.0) {
        throw std::invalid_argument("the job timeout must be a finite number of seconds >= 0");
    }
}

} // namespace

const char *job_status_name(job_status s)
{
    switch (s) {
    case job_status::done:
        return "done";
    case job_status::failed:
        return "failed";
    case job_status::crashed:
        return "crashed";
    case job_status::timed_out:
        return "timed out";
    case job_status::not_run:
        break;
    }
    return "not run";
}

void run_jobs(const std::vector<std::size_t> &indices, const worker_pool_options &options,
              const worker_setup &setup, const worker_job_into &job, const job_done &on_done)
{
    check_options(options);
    const sigpipe_ignored no_sigpipe;
    scheduler s(options, setup,
                [&job](std::size_t index, const std::string &, std::string &payload) {
                    job(index, payload);
                });
    const std::string no_bytes;
    if (s.run(indices, no_bytes, on_done)) {
        s.finish();
    } // else the destructor kills the workers
}

struct worker_pool::state {
    scheduler s;
};

worker_pool::worker_pool(const worker_pool_options &options, worker_setup setup, batch_job job)
{
    check_options(options);
    state_.reset(new state{scheduler(options, std::move(setup), std::move(job))});
}

worker_pool::~worker_pool()
{
    state_->s.finish();
}

void worker_pool::run(const std::vector<std::size_t> &indices, const std::string &batch,
                      const job_done &on_done)
{
    const sigpipe_ignored no_sigpipe;
    if (!state_->s.run(indices, batch, on_done)) {
        state_->s.kill_all();
    }
}

void run_jobs(const std::vector<std::size_t> &indices, const worker_pool_options &options,
              const worker_setup &setup, const worker_job &job, const job_done &on_done)
{
    const worker_job_into into = [&job](std::size_t index, std::string &payload) {
        payload = job(index);
    };
    run_jobs(indices, options, setup, into, on_done);
}

std::vector<job_result> run_jobs(std::size_t n, const worker_pool_options &options,
                                 const worker_setup &setup, const worker_job &job)
{
    std::vector<std::size_t> indices(n);
    for (std::size_t i = 0; i < n; ++i) {
        indices[i] = i;
    }
    std::vector<job_result> results(n);
    run_jobs(indices, options, setup, job,
             [&results](std::size_t index, const job_result &r) { results[index] = r; });
    return results;
}

} // namespace ostrel_sim
