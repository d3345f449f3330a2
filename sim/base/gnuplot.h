// ostrel-sim: running gnuplot, and the user's words inside its scripts.
//
// No text of the user's is ever gnuplot code: words reach a script only as a
// single-quoted string literal from gnuplot_quoted(), and gnuplot runs from
// an argument vector (no shell) with the output folder as its working folder,
// so no path of the user's appears in a script either.
#ifndef OSTREL_SIM_BASE_GNUPLOT_H
#define OSTREL_SIM_BASE_GNUPLOT_H

#include <sys/types.h>

#include <string>

namespace ostrel_sim {

// text as a gnuplot single-quoted string: letters, digits and the characters
// " .,:-/%()_=+<>" are kept, every other character (a quote, a backslash, a
// line break, a NUL, a byte above 127) is dropped, so that nothing can end
// the string.
std::string gnuplot_quoted(const std::string &text);

// True when the file at path ends with a PNG IEND chunk (a complete PNG).
bool png_complete(const std::string &path);

// Runs gnuplot in folder on the script file gp, reading csv and writing png
// (names in folder made of letters, digits and ._-). Returns an empty
// string when png is a complete PNG file, else one line saying why no plot
// was made (gnuplot missing, or failing: with gnuplot's last message).
// gnuplot's messages never reach the caller's stderr. Throws output_error (output_file.h)
// when gnuplot wrote an incomplete file, with the reason when the folder's
// file system is full.
std::string run_gnuplot(const std::string &folder, const std::string &gp, const std::string &csv,
                        const std::string &png);

// gnuplot started ahead of its data, given its script on its standard input
// a part at a time: it loads its libraries and sets up its terminal while
// the data it reads is still being made. After each line of the script it
// is asked whether that line failed, and ends there if it did, as on a
// script file. It runs in a process group of its own, so that a signal
// from the terminal stops the run, never the plot.
class gnuplot_job {
  public:
    // Starts gnuplot in folder with csv and png set (as run_gnuplot); gp is
    // the script's name in the note of a failure. When gnuplot cannot be
    // started, finish() says why.
    gnuplot_job(const std::string &folder, const std::string &gp, const std::string &csv,
                const std::string &png);
    // Kills and reaps a gnuplot that was not waited for by finish().
    ~gnuplot_job();
    gnuplot_job(const gnuplot_job &) = delete;
    gnuplot_job &operator=(const gnuplot_job &) = delete;

    // Sends lines of the script (each ended by a line break). Once gnuplot
    // has ended (at an error), what is sent is dropped.
    void send(const std::string &lines);
    // Ends the script and waits for gnuplot; answers as run_gnuplot, and
    // throws output_error as it does. Once only.
    std::string finish();

  private:
    std::string folder_;
    std::string gp_;
    std::string png_;
    std::string not_started_; // why gnuplot is not running, or ""
    pid_t pid_ = -1;
    int input_ = -1;    // its standard input
    int messages_ = -1; // its standard error
};

} // namespace ostrel_sim

#endif // OSTREL_SIM_BASE_GNUPLOT_H
