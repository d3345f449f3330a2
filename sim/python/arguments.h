// ostrel (Python): the keyword arguments of a call, put into the command
// line's words, so that the program's own parsers read and check them.
#ifndef OSTREL_SIM_PYTHON_ARGUMENTS_H
#define OSTREL_SIM_PYTHON_ARGUMENTS_H

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace ostrel_sim {

// A number as a word the command line reads back as the same double; a
// string as it is. TypeError naming `what` for anything else (a bool too).
std::string number_word(const pybind11::handle &x, const std::string &what);

// NAME=VALUE for each item of a mapping (in its order); none for None.
std::vector<std::string> set_words(const pybind11::object &set);

// NAME=PROFILE for each item of a mapping; none for None.
std::vector<std::string> signal_words(const pybind11::object &signals);

// A path (str or os.PathLike) as text; empty for None.
std::string path_word(const pybind11::object &path);

// A mapping's items as "NAME=TEXT", each value a string as given or a
// sequence of numbers joined by `separator` ("v1,v2,..." or "tol:2e-5:50").
std::vector<std::string> list_words(const pybind11::object &m, const std::string &what,
                                    const char *separator);

// A string, or a sequence of strings, as a list; none for None.
std::vector<std::string> string_list(const pybind11::object &v, const std::string &what);

// An int from lo to most, refused in the program's words (parse_whole) as
// the option `what`.
unsigned long long whole_number(const pybind11::object &x, const std::string &what,
                                unsigned long long lo, unsigned long long most);

// --workers of bode and tune: 1 to max_workers, by default the cores this
// process may use.
unsigned worker_count(const pybind11::object &workers);

} // namespace ostrel_sim

#endif // OSTREL_SIM_PYTHON_ARGUMENTS_H
