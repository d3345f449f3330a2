#include "optimize/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/number_text.h"
#include "sweep/store.h"

namespace ostrel_sim {

namespace {

std::uint64_t fnv1a64(std::string_view s)
{
    std::uint64_t h = 14695981039346656037ull;
    for (const char c : s) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    return h;
}

std::string hex16(std::uint64_t x)
{
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(x));
    return buf;
}

std::string number_text(double x)
{
    return std::isnan(x) ? std::string("n/a") : shortest(x);
}

bool read_number(std::string_view s, double &x)
{
    if (s == "n/a") {
        x = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    const auto [p, e] = std::from_chars(s.data(), s.data() + s.size(), x);
    return e == std::errc() && p == s.data() + s.size();
}

bool read_count(std::string_view s, std::size_t &n)
{
    const auto [p, e] = std::from_chars(s.data(), s.data() + s.size(), n);
    return e == std::errc() && p == s.data() + s.size() && !s.empty();
}

std::string numbers_text(const std::vector<double> &v)
{
    std::string s;
    for (std::size_t i = 0; i < v.size(); ++i) {
        s += (i == 0 ? "" : " ") + number_text(v[i]);
    }
    return s;
}

bool read_numbers(std::string_view s, std::vector<double> &v)
{
    v.clear();
    if (s.empty()) {
        return true;
    }
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = s.find(' ', from);
        double x = 0.0;
        if (!read_number(s.substr(from, at - from), x)) {
            return false;
        }
        v.push_back(x);
        if (at == std::string_view::npos) {
            return true;
        }
        from = at + 1;
    }
}

std::string why()
{
    return std::strerror(errno);
}

} // namespace

std::string evaluation_line(std::size_t index, const evaluation &e)
{
    std::string s =
        std::to_string(index) + '\t' + numbers_text(e.gains) + '\t' + number_text(e.objective) +
        '\t' + numbers_text(e.constraints) + '\t' + std::to_string(e.cases) + '\t' +
        std::to_string(e.passed) + '\t' + number_text(e.margins.phase_margin_deg) + '\t' +
        number_text(e.margins.gain_margin_db) + '\t' + number_text(e.margins.bandwidth_hz) + '\t';
    return s + hex16(fnv1a64(s)) + '\n';
}

bool parse_evaluation_line(std::string_view line, std::size_t &index, evaluation &e)
{
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
    }
    if (line.size() < 18 || line[line.size() - 17] != '\t') {
        return false;
    }
    const std::string_view body = line.substr(0, line.size() - 16);
    if (hex16(fnv1a64(body)) != line.substr(line.size() - 16)) {
        return false;
    }
    std::vector<std::string_view> f;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = body.find('\t', from);
        if (at == std::string_view::npos) {
            break;
        }
        f.push_back(body.substr(from, at - from));
        from = at + 1;
    }
    if (f.size() != 9) {
        return false;
    }
    evaluation out;
    return read_count(f[0], index) && read_numbers(f[1], out.gains) &&
           read_number(f[2], out.objective) && read_numbers(f[3], out.constraints) &&
           read_count(f[4], out.cases) && read_count(f[5], out.passed) &&
           read_number(f[6], out.margins.phase_margin_deg) &&
           read_number(f[7], out.margins.gain_margin_db) &&
           read_number(f[8], out.margins.bandwidth_hz) && (e = std::move(out), true);
}

evaluation_journal::evaluation_journal(const std::string &path) : path_(path)
{
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) {
        throw store_error("cannot write " + path + ": " + why());
    }
    struct stat st = {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        throw store_error(path + " is not a regular file");
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const bool busy = errno == EWOULDBLOCK;
        const std::string reason = why();
        ::close(fd_);
        fd_ = -1;
        throw store_error(busy ? path + " is being written by another optimization on this "
                                        "folder; let it end or stop it first"
                               : "cannot lock " + path + ": " + reason);
    }
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t r = ::read(fd_, buf, sizeof buf);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            const std::string reason = why();
            ::close(fd_);
            fd_ = -1;
            throw store_error("cannot read " + path + ": " + reason);
        }
        if (r == 0) {
            break;
        }
        text.append(buf, static_cast<std::size_t>(r));
    }
    // Keep the good lines in order; cut at the first that is not.
    std::size_t keep = 0;
    while (keep < text.size()) {
        const std::size_t nl = text.find('\n', keep);
        std::size_t index = 0;
        evaluation e;
        if (nl == std::string::npos ||
            !parse_evaluation_line(std::string_view(text).substr(keep, nl - keep), index, e) ||
            index != held_.size()) {
            break;
        }
        held_.push_back(std::move(e));
        keep = nl + 1;
    }
    if ((keep < text.size() && ::ftruncate(fd_, static_cast<off_t>(keep)) != 0) ||
        ::lseek(fd_, static_cast<off_t>(keep), SEEK_SET) < 0) {
        const std::string reason = why();
        ::close(fd_);
        fd_ = -1;
        throw store_error("cannot repair " + path + ": " + reason);
    }
}

evaluation_journal::~evaluation_journal()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

const std::vector<evaluation> &evaluation_journal::held() const
{
    return held_;
}

void evaluation_journal::close_in_child()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void evaluation_journal::append(std::size_t index, const evaluation &e)
{
    const std::string line = evaluation_line(index, e);
    const ssize_t w = ::write(fd_, line.data(), line.size());
    if (w != static_cast<ssize_t>(line.size())) {
        const std::string reason = w < 0 ? why() : std::string("short write (disk full?)");
        if (w > 0) {
            const off_t end = ::lseek(fd_, 0, SEEK_CUR);
            if (end >= w && ::ftruncate(fd_, end - w) == 0) {
                ::lseek(fd_, end - w, SEEK_SET);
            }
        }
        throw store_error("cannot write " + path_ + ": " + reason);
    }
}

} // namespace ostrel_sim
