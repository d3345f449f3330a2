// ostrel-sim: running gnuplot, and the user's words inside its scripts.
//
// No text of the user's is ever gnuplot code: words reach a script only as a
// single-quoted string literal from gnuplot_quoted(), and gnuplot runs from
// an argument vector (no shell) with the output folder as its working folder,
// so no path of the user's appears in a script either.
#ifndef OSTREL_SIM_BASE_GNUPLOT_H
#define OSTREL_SIM_BASE_GNUPLOT_H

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

} // namespace ostrel_sim

#endif // OSTREL_SIM_BASE_GNUPLOT_H
