#include "fmi_host/fmu_unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include "base/signal_stack.h"

namespace ostrel_sim {

// ---- The process's live temporary folders ------------------------------------
//
// A fixed table, so that a signal handler can walk it: a slot is claimed by
// a compare-exchange, its path written, and only then marked live. The
// handler reads live slots only; nothing here allocates or locks.

namespace {

constexpr int max_live_folders = 32;
constexpr int max_tree_depth = 24;

enum slot_state : int { slot_free = 0, slot_claimed = 1, slot_live = 2 };

struct folder_slot {
    std::atomic<int> state{slot_free};
    pid_t owner = 0;
    char path[PATH_MAX] = {};
};

constinit folder_slot live_folders[max_live_folders];

// Removes name (relative to dir_fd) and everything under it, following no
// link. Async-signal-safe on Linux. Folders deeper than max_tree_depth stay.
void remove_tree_at(int dir_fd, const char *name, int depth) noexcept
{
    const int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        unlinkat(dir_fd, name, 0); // a file, a link, or already gone
        return;
    }
    if (depth < max_tree_depth) {
        // Entries may be skipped while the folder shrinks under the reader:
        // read it again from the start until it is empty.
        for (int pass = 0; pass < 4; ++pass) {
            bool removed_any = false;
#ifdef __linux__
            alignas(8) char buffer[1024];
            lseek(fd, 0, SEEK_SET);
            for (;;) {
                const ssize_t n = getdents64(fd, buffer, sizeof buffer);
                if (n <= 0) {
                    break;
                }
                for (ssize_t at = 0; at < n;) {
                    const auto *d = reinterpret_cast<const dirent64 *>(buffer + at);
                    at += d->d_reclen;
                    const char *child = d->d_name;
                    if (std::strcmp(child, ".") == 0 || std::strcmp(child, "..") == 0) {
                        continue;
                    }
                    if (d->d_type == DT_DIR || d->d_type == DT_UNKNOWN) {
                        remove_tree_at(fd, child, depth + 1);
                    } else {
                        unlinkat(fd, child, 0);
                    }
                    removed_any = true;
                }
            }
#else
            // Not async-signal-safe (readdir may allocate); used on other systems.
            const int dup_fd = dup(fd);
            DIR *dir = dup_fd >= 0 ? fdopendir(dup_fd) : nullptr;
            if (dir != nullptr) {
                rewinddir(dir);
                while (const dirent *d = readdir(dir)) {
                    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) {
                        continue;
                    }
                    remove_tree_at(fd, d->d_name, depth + 1);
                    removed_any = true;
                }
                closedir(dir);
            }
#endif
            if (!removed_any) {
                break;
            }
        }
    }
    close(fd);
    unlinkat(dir_fd, name, AT_REMOVEDIR);
}

// The faults of a crashing FMU, then the stop requests, which are handled
// only while nobody else handles them (a handler installed before or after
// the first temp_folder takes precedence).
constexpr int crash_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGINT, SIGTERM, SIGHUP};
constexpr int n_crash_signals = static_cast<int>(std::size(crash_signals));
constexpr int n_fault_signals = 5;
constinit struct sigaction previous_action[n_crash_signals] = {};

void on_crash(int sig)
{
    remove_temp_folders();
    for (int i = 0; i < n_crash_signals; ++i) {
        if (crash_signals[i] != sig) {
            continue;
        }
        struct sigaction back = previous_action[i];
        if (back.sa_handler == SIG_IGN) {
            back.sa_handler = SIG_DFL; // an ignored fault would only repeat
        }
        sigaction(sig, &back, nullptr);
    }
    // Pending until this handler returns; a fault also recurs on return.
    raise(sig);
}

void on_exit_remove()
{
    remove_temp_folders();
}

void install_handlers()
{
    std::atexit(on_exit_remove);
    std::at_quick_exit(on_exit_remove);
    // An FMU that overflows its stack is still cleaned up after.
    use_signal_stack();
    for (int i = 0; i < n_crash_signals; ++i) {
        if (i >= n_fault_signals) {
            struct sigaction found {};
            if (sigaction(crash_signals[i], nullptr, &found) != 0 ||
                (found.sa_flags & SA_SIGINFO) != 0 || found.sa_handler != SIG_DFL) {
                continue; // ignored, or someone else's
            }
        }
        struct sigaction action {};
        action.sa_handler = on_crash;
        action.sa_flags = SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(crash_signals[i], &action, &previous_action[i]);
    }
}

// Enters path in the table; -1 when the table is full.
int register_folder(const std::string &path)
{
    if (path.size() >= PATH_MAX) {
        return -1;
    }
    for (int i = 0; i < max_live_folders; ++i) {
        int expected = slot_free;
        if (live_folders[i].state.compare_exchange_strong(expected, slot_claimed)) {
            live_folders[i].owner = getpid();
            std::memcpy(live_folders[i].path, path.c_str(), path.size() + 1);
            live_folders[i].state.store(slot_live, std::memory_order_release);
            return i;
        }
    }
    return -1;
}

} // namespace

void remove_temp_folders() noexcept
{
    const pid_t self = getpid();
    for (folder_slot &s : live_folders) {
        if (s.state.load(std::memory_order_acquire) == slot_live && s.owner == self) {
            remove_tree_at(AT_FDCWD, s.path, 0);
        }
    }
}

temp_folder::temp_folder()
{
    const char *base = std::getenv("TMPDIR");
    std::string pattern = (base != nullptr && base[0] == '/') ? base : "/tmp";
    while (pattern.size() > 1 && pattern.back() == '/') {
        pattern.pop_back();
    }
    pattern += "/ostrel-sim-XXXXXX";
    static const bool installed = (install_handlers(), true); // once, also across threads
    (void)installed;
    if (mkdtemp(pattern.data()) == nullptr) {
        throw fmu_error("cannot create a temporary folder from " + pattern + ": " +
                        std::strerror(errno));
    }
    path_ = pattern;
    slot_ = register_folder(path_);
    if (slot_ < 0) {
        rmdir(path_.c_str());
        throw fmu_error("cannot keep track of more than " + std::to_string(max_live_folders) +
                        " unpacked FMUs at once");
    }
}

temp_folder::~temp_folder()
{
    folder_slot &s = live_folders[slot_];
    if (s.owner == getpid()) {
        // Removed while still listed, so that a signal meanwhile finishes it.
        remove_tree_at(AT_FDCWD, path_.c_str(), 0);
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored); // what was too deep for the above
    }
    s.state.store(slot_free, std::memory_order_release);
}

const std::string &temp_folder::path() const
{
    return path_;
}

// ---- Unpacking ---------------------------------------------------------------

namespace {

constexpr std::uint64_t ratio_floor_bytes = std::uint64_t{1} << 20;

struct reader_deleter {
    void operator()(archive *a) const
    {
        archive_read_free(a);
    }
};
struct writer_deleter {
    void operator()(archive *a) const
    {
        archive_write_free(a);
    }
};

// True when the entry's path stays inside the folder it is extracted to.
bool is_safe_path(std::string_view path)
{
    if (path.empty() || path.front() == '/') {
        return false;
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        if (path.substr(start, end - start) == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

std::string error_text(archive *a)
{
    const char *text = archive_error_string(a);
    return text != nullptr ? text : "unknown error";
}

// "512 MiB", "1.5 GiB", "300 bytes".
std::string size_text(std::uint64_t bytes)
{
    char buf[48];
    if (bytes >= (std::uint64_t{1} << 30)) {
        std::snprintf(buf, sizeof buf, "%.4g GiB", static_cast<double>(bytes) / (1 << 30));
    } else if (bytes >= (std::uint64_t{1} << 20)) {
        std::snprintf(buf, sizeof buf, "%.4g MiB", static_cast<double>(bytes) / (1 << 20));
    } else {
        std::snprintf(buf, sizeof buf, "%llu bytes", static_cast<unsigned long long>(bytes));
    }
    return buf;
}

// One archive being unpacked: the name its messages give it, the caps and
// the bytes unpacked so far.
class unpacking {
  public:
    unpacking(const std::string &archive_path, const unpack_limits &limits)
        : what("FMU " + archive_path), limits_(limits),
          total_limit_(size_text(limits.max_total_bytes) + ", the limit for all entries"),
          entry_limit_(size_text(limits.max_entry_bytes) + ", the limit for one entry")
    {
    }

    // "FMU <archive>", the start of every message.
    const std::string what;

    fmu_error refused(const std::string &path, const std::string &why) const
    {
        return fmu_error(what + ": refused entry '" + path + "' (" + why + ")");
    }

    fmu_error cannot_extract(const std::string &path, archive *out) const
    {
        return fmu_error(what + ": cannot extract '" + path + "': " + error_text(out));
    }

    // Throws refused() unless the entry's path stays in the folder, it is a
    // file or a folder, and the size it declares (when it does) fits the
    // caps. The bytes that actually come out are counted by copy_data(),
    // as a declaration can lie.
    void vet(archive_entry *entry, const std::string &path) const
    {
        if (!is_safe_path(path)) {
            throw refused(path, "path leaves the archive");
        }
        const auto type = archive_entry_filetype(entry);
        if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr ||
            (type != AE_IFREG && type != AE_IFDIR)) {
            throw refused(path, "not a file or folder");
        }
        if (type == AE_IFREG && archive_entry_size_is_set(entry) != 0) {
            const auto declared = static_cast<std::uint64_t>(archive_entry_size(entry));
            if (declared > limits_.max_entry_bytes) {
                throw refused(path,
                              "declares " + size_text(declared) + ", more than " + entry_limit_);
            }
            if (declared > limits_.max_total_bytes - total_) {
                throw refused(path, "declares " + size_text(declared) +
                                        ", which takes the archive past " + total_limit_);
            }
        }
    }

    // Copies the data of the file entry whose header was read last from in
    // to out, block by block; throws refused() before a block that takes
    // the entry or the archive past a cap, or the entry past the packing
    // ratio, is written.
    void copy_data(archive *in, archive *out, const std::string &path)
    {
        const la_int64_t packed_from = archive_filter_bytes(in, -1);
        std::uint64_t unpacked = 0;
        const void *block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        int rb;
        while ((rb = archive_read_data_block(in, &block, &size, &offset)) == ARCHIVE_OK) {
            unpacked += size;
            if (unpacked > limits_.max_entry_bytes) {
                throw refused(path, "unpacks to more than " + entry_limit_);
            }
            if (size > limits_.max_total_bytes - total_) {
                throw refused(path, "the archive unpacks to more than " + total_limit_);
            }
            total_ += size;
            if (unpacked > ratio_floor_bytes) {
                const la_int64_t packed = archive_filter_bytes(in, -1) - packed_from;
                const double ratio =
                    static_cast<double>(unpacked) / static_cast<double>(packed > 0 ? packed : 1);
                if (ratio > limits_.max_ratio) {
                    char why[160];
                    std::snprintf(why, sizeof why,
                                  "packed more than %g to 1, the limit; a zip bomb? a "
                                  "trusted FMU can be unpacked by hand and opened as a folder",
                                  limits_.max_ratio);
                    throw refused(path, why);
                }
            }
            if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) {
                throw cannot_extract(path, out);
            }
        }
        if (rb != ARCHIVE_EOF) {
            throw fmu_error(what + ": damaged entry '" + path + "': " + error_text(in));
        }
    }

  private:
    const unpack_limits &limits_;
    std::uint64_t total_ = 0;
    const std::string total_limit_;
    const std::string entry_limit_;
};

} // namespace

std::vector<std::string> unpack_fmu(const std::string &archive_path, const std::string &folder,
                                    const unpack_limits &limits,
                                    const std::function<bool(const std::string &)> &wanted)
{
    std::vector<std::string> skipped;
    unpacking job(archive_path, limits);
    std::unique_ptr<archive, reader_deleter> in(archive_read_new());
    std::unique_ptr<archive, writer_deleter> out(archive_write_disk_new());
    if (!in || !out) {
        throw fmu_error(job.what + ": out of memory");
    }
    archive_read_support_format_zip(in.get());
    // Second line of defence behind the checks of vet().
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    if (archive_read_open_filename(in.get(), archive_path.c_str(), 65536) != ARCHIVE_OK) {
        throw fmu_error(job.what + ": not a readable zip archive (" + error_text(in.get()) + ")");
    }
    for (;;) {
        archive_entry *entry = nullptr;
        const int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) {
            break;
        }
        if (r != ARCHIVE_OK) {
            throw fmu_error(job.what + ": not a readable zip archive (" + error_text(in.get()) +
                            ")");
        }
        const char *name = archive_entry_pathname(entry);
        const std::string path = name != nullptr ? name : "";
        job.vet(entry, path);
        const auto type = archive_entry_filetype(entry);
        if (wanted && !wanted(path)) {
            skipped.push_back(path);
            continue;
        }
        // Unset, so that the writer does not extend a refused file to the
        // size declared.
        archive_entry_unset_size(entry);
        archive_entry_set_pathname(entry, (folder + "/" + path).c_str());
        archive_entry_set_perm(entry, 0700);
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
            throw job.cannot_extract(path, out.get());
        }
        if (type == AE_IFREG) {
            job.copy_data(in.get(), out.get(), path);
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
            throw job.cannot_extract(path, out.get());
        }
    }
    return skipped;
}

} // namespace ostrel_sim
