#include "plot.h"

#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>

#include "output_file.h"

extern char **environ;

namespace ostrel_sim {

namespace {

// The request's words reach gnuplot only inside single quotes; anything but
// a plain character is dropped so that no text can end the string.
std::string quoted(const std::string &text)
{
    std::string out = "'";
    for (const char ch : text) {
        const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                           (ch >= '0' && ch <= '9') || std::strchr(" .,:-/%()_=+", ch) != nullptr;
        if (plain && ch != '\0') {
            out += ch;
        }
    }
    return out + "'";
}

std::string col(const std::string &name)
{
    return "column(" + quoted(name) + ")";
}

// The last 12 bytes of a complete PNG file: the IEND chunk.
bool ends_with_iend(const std::string &path)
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

} // namespace

std::string plot_script(const plot_request &r)
{
    const std::string t = "column('t_s')";
    std::string s;
    s += "if (!exists('csv')) csv = 'run.csv'\n";
    s += "if (!exists('png')) png = 'plot.png'\n";
    s += "set terminal pngcairo size 1200,1500 font ',10'\n";
    s += "set output png\nset termoption noenhanced\n";
    s += "set datafile separator ','\n";
    s += "set grid\nset key right top\nset xlabel 't (s)'\n";
    s += "set multiplot layout 4,1 title " + quoted(r.title) + "\n";
    s += "set ylabel " + quoted(r.y_label) + "\n";
    s += "plot csv using (" + t + "):(" + col(r.ref_col) + ") with lines lw 2 title " +
         quoted(r.ref_col) + ", '' using (" + t + "):(" + col(r.y_col) +
         ") with lines lw 2 title " + quoted(r.y_col);
    if (!r.extra_col.empty()) {
        s += ", '' using (" + t + "):(" + col(r.extra_col) + ") with lines title " +
             quoted(r.extra_title);
    }
    s += "\n";
    s += "set ylabel 'current (A)'\n";
    s += "plot csv using (" + t +
         "):(column('plant_i_d_a')) with lines title 'i_d (plant)', '' using (" + t +
         "):(column('plant_i_q_a')) with lines title 'i_q (plant)', '' using (" + t +
         "):(column('i_q_ref')) with lines dt 2 title 'i_q_ref'\n";
    s += "set ylabel 'duty'\nset yrange [-0.05:1.05]\n";
    s += "plot csv using (" + t + "):(column('duty_a')) with lines title 'duty_a', '' using (" + t +
         "):(column('duty_b')) with lines title 'duty_b', '' using (" + t +
         "):(column('duty_c')) with lines title 'duty_c'\n";
    s += "set yrange [-0.2:3.2]\nset ylabel 'fault code'\nset y2label 'v_dc (V)'\n"
         "set y2tics\nset ytics nomirror\nset y2range [0:*]\n";
    s += "plot csv using (" + t + "):(column('fault')) with steps lw 2 title 'fault', '' using (" +
         t + "):(column('plant_v_dc_v')) axes x1y2 with lines title 'v_dc (plant)'\n";
    s += "unset multiplot\n";
    return s;
}

std::string run_gnuplot(const std::string &folder, const std::string &gp, const std::string &csv,
                        const std::string &png)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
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
    if (err != 0) {
        return std::string("no plot: cannot run gnuplot (") + std::strerror(err) + ")";
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return "no plot: lost gnuplot";
        }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "no plot: gnuplot failed on plot.gp";
    }
    if (!ends_with_iend(folder + "/" + png)) {
        struct statvfs fs {};
        const bool full = statvfs(folder.c_str(), &fs) == 0 && fs.f_bavail == 0;
        throw output_error("cannot write " + folder +
                           "/plot.png: gnuplot wrote an incomplete file" +
                           (full ? std::string(": ") + std::strerror(ENOSPC) : std::string()));
    }
    return {};
}

} // namespace ostrel_sim
