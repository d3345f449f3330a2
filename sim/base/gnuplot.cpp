#include "base/gnuplot.h"

#include <fcntl.h>
#include <spawn.h>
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

std::string run_gnuplot(const std::string &folder, const std::string &gp, const std::string &csv,
                        const std::string &png)
{
    // gnuplot's messages (its warnings, such as an empty y range of a
    // constant signal) are the plot's business, not the terminal's: they are
    // read here, and the first one is part of the reason of a failure.
    int messages[2];
    if (::pipe2(messages, O_CLOEXEC) != 0) {
        return std::string("no plot: cannot run gnuplot (") + std::strerror(errno) + ")";
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawn_file_actions_adddup2(&actions, messages[1], 2);
    std::string files = "csv = '" + csv + "'; png = '" + png + "'";
    std::string script = gp;
    char program[] = "gnuplot";
    char e[] = "-e";
    char *argv[] = {program, e, files.data(), script.data(), nullptr};
    // gnuplot gets the default action of every signal, SIGPIPE included.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int err = posix_spawnp(&pid, program, &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(messages[1]);
    if (err != 0) {
        ::close(messages[0]);
        return std::string("no plot: cannot run gnuplot (") + std::strerror(err) + ")";
    }
    std::string said;
    char buf[4096];
    for (;;) {
        const ssize_t r = ::read(messages[0], buf, sizeof buf);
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
    ::close(messages[0]);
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
        return "no plot: gnuplot failed on plot.gp" + (last.empty() ? std::string() : ": " + last);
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

} // namespace ostrel_sim
