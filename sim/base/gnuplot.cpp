#include "base/gnuplot.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/output_file.h"

extern char **environ;

namespace ostrel_sim {

std::string gnuplot_quoted(const std::string &text)
{
    std::string out = "'";
    for (const char ch : text) {
        const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                           (ch >= '0' && ch <= '9') || std::strchr(" .,:-/%()_=+<>", ch) != nullptr;
        if (plain && ch != '\0') {
            out += ch;
        }
    }
    return out + "'";
}

bool png_complete(const std::string &path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : 0;
    if (size < 20) {
        return false;
    }
    char tail[12];
    in.seekg(size - 12);
    in.read(tail, sizeof tail);
    const char iend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', '\xae', 'B', '\x60', '\x82'};
    return in && std::equal(std::begin(tail), std::end(tail), std::begin(iend));
}

namespace {

// gnuplot spawned in folder on argv, its standard error into a pipe whose
// reading end is *messages, and, if input is given, its standard input
// from a socket whose other end is *input (a socket, so that writing to a
// gnuplot that has ended fails with EPIPE instead of raising SIGPIPE).
// Answers why it could not be started, or "".
std::string spawn_gnuplot(const std::string &folder, char *const argv[], bool own_group, pid_t &pid,
                          int &messages, int *input)
{
    const std::string cannot = "no plot: cannot run gnuplot (";
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        return cannot + std::strerror(errno) + ")";
    }
    int in_pair[2] = {-1, -1};
    if (input != nullptr && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) {
        const int e = errno;
        ::close(err_pipe[0]);
        ::close(err_pipe[1]);
        return cannot + std::strerror(e) + ")";
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    if (input != nullptr) {
        posix_spawn_file_actions_adddup2(&actions, in_pair[1], 0);
    }
    // gnuplot gets the default action of every signal, SIGPIPE included.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);
    const int err = posix_spawnp(&pid, argv[0], &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(err_pipe[1]);
    if (input != nullptr) {
        ::close(in_pair[1]);
    }
    if (err != 0) {
        ::close(err_pipe[0]);
        if (input != nullptr) {
            ::close(in_pair[0]);
        }
        pid = -1;
        return cannot + std::strerror(err) + ")";
    }
    messages = err_pipe[0];
    if (input != nullptr) {
        *input = in_pair[0];
    }
    return {};
}

// Reads gnuplot's messages to their end, waits for it and checks its
// picture: run_gnuplot's answer.
std::string gnuplot_outcome(const std::string &folder, const std::string &gp,
                            const std::string &png, pid_t pid, int messages)
{
    std::string said;
    char buf[4096];
    for (;;) {
        const ssize_t r = ::read(messages, buf, sizeof buf);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            break;
        }
        if (said.size() < 65536) {
            said.append(buf, static_cast<std::size_t>(r));
        }
    }
    ::close(messages);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return "no plot: lost gnuplot";
        }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // gnuplot's error is its last message, its line often blank-led.
        std::string last;
        std::size_t at = 0;
        while (at < said.size()) {
            const std::size_t nl = std::min(said.find('\n', at), said.size());
            const std::string line = said.substr(at, nl - at);
            if (line.find_first_not_of(" \t^") != std::string::npos) {
                last = line.substr(line.find_first_not_of(" \t"));
            }
            at = nl + 1;
        }
        return "no plot: gnuplot failed on " + gp + (last.empty() ? std::string() : ": " + last);
    }
    if (!png_complete(folder + "/" + png)) {
        struct statvfs fs {};
        const bool full = statvfs(folder.c_str(), &fs) == 0 && fs.f_bavail == 0;
        throw output_error("cannot write " + folder +
                           "/plot.png: gnuplot wrote an incomplete file" +
                           (full ? std::string(": ") + std::strerror(ENOSPC) : std::string()));
    }
    return {};
}

} // namespace

std::string run_gnuplot(const std::string &folder, const std::string &gp, const std::string &csv,
                        const std::string &png)
{
    // gnuplot's messages (its warnings, such as an empty y range of a
    // constant signal) are the plot's business, not the terminal's: they are
    // read here, and the first one is part of the reason of a failure.
    std::string files = "csv = '" + csv + "'; png = '" + png + "'";
    std::string script = gp;
    char program[] = "gnuplot";
    char e[] = "-e";
    char *argv[] = {program, e, files.data(), script.data(), nullptr};
    pid_t pid = -1;
    int messages = -1;
    const std::string why = spawn_gnuplot(folder, argv, false, pid, messages, nullptr);
    if (!why.empty()) {
        return why;
    }
    return gnuplot_outcome(folder, "plot.gp", png, pid, messages);
}

gnuplot_job::gnuplot_job(const std::string &folder, const std::string &gp, const std::string &csv,
                         const std::string &png)
    : folder_(folder), gp_(gp), png_(png)
{
    std::string files = "csv = '" + csv + "'; png = '" + png + "'";
    char program[] = "gnuplot";
    char e[] = "-e";
    char from_input[] = "-";
    char *argv[] = {program, e, files.data(), from_input, nullptr};
    not_started_ = spawn_gnuplot(folder, argv, true, pid_, messages_, &input_);
}

gnuplot_job::~gnuplot_job()
{
    if (input_ >= 0) {
        ::close(input_);
    }
    if (messages_ >= 0) {
        ::close(messages_);
    }
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

void gnuplot_job::send(const std::string &lines)
{
    if (input_ < 0) {
        return;
    }
    // Each line, then the question whether it failed: gnuplot reading its
    // standard input goes on after an error, where on a file it ends.
    std::string text;
    std::size_t at = 0;
    while (at < lines.size()) {
        const std::size_t nl = std::min(lines.find('\n', at), lines.size());
        text.append(lines, at, nl - at);
        text += "\nif (GPVAL_ERRNO != 0) exit status 1\n";
        at = nl + 1;
    }
    for (std::size_t sent = 0; sent < text.size();) {
        const ssize_t n = ::send(input_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // gnuplot has ended: finish() gives its reason.
            ::close(input_);
            input_ = -1;
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

std::string gnuplot_job::finish()
{
    if (!not_started_.empty()) {
        return not_started_;
    }
    if (input_ >= 0) {
        ::close(input_);
        input_ = -1;
    }
    const pid_t pid = pid_;
    const int messages = messages_;
    pid_ = -1;
    messages_ = -1;
    return gnuplot_outcome(folder_, gp_, png_, pid, messages);
}

} // namespace ostrel_sim
