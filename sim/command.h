// ostrel-sim: the subcommands of the command line.
//
// Each subcommand lives in its own file, <name>_command.cpp, and is
// registered by one line of commands.def. The default command (the plain
// run) puts its options on the program itself; every other one is
// "ostrel-sim <name> ...". A command's setup adds its options to the parser
// and answers the function that runs it once the command line is parsed;
// that function answers the exit status or throws one of the errors below.
#ifndef OSTREL_SIM_COMMAND_H
#define OSTREL_SIM_COMMAND_H

#include <csignal>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace ostrel_sim {

// Exit statuses of ostrel-sim.
inline constexpr int exit_ok = 0;
inline constexpr int exit_internal = 1;  // a fault of the program itself
inline constexpr int exit_usage = 2;     // the command line or a scenario file
inline constexpr int exit_fmu = 3;       // the FMU: archive, description, library, fmi2 calls
inline constexpr int exit_output = 4;    // an output file, its folder or the standard output
inline constexpr int exit_diverged = 5;  // the closed loop went non-finite
inline constexpr int exit_no_memory = 6; // out of memory
// 128 + N: ended by signal N (SIGINT, SIGTERM, SIGHUP) at a period boundary.

// A mistake in the command line or in a scenario file (exit_usage).
struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct command {
    const char *name;    // "ostrel-sim <name>"; for the default command, its title
    const char *summary; // one line for the help
    bool is_default;     // its options are the program's own
    std::function<std::function<int()>(CLI::App &)> setup;
};

// The registered commands, in the order of commands.def.
std::vector<command> all_commands();

// "; did you mean 'x'?" for the candidate nearest to name by edit distance,
// when one is near enough, else empty.
std::string suggestion(std::string_view name, const std::vector<std::string> &candidates);

// A decimal number as the command line takes it: nan and inf allowed, one
// optional sign. Throws usage_error "<what>: '<text>' is not a number" (or
// says that it overflows or underflows a double).
double parse_number(std::string_view text, const std::string &what);

// A positive finite number; throws usage_error otherwise.
double parse_positive(std::string_view text, const std::string &what);

// The signal that ended the run, or 0: set by the handlers of SIGINT,
// SIGTERM and SIGHUP, which install_stop_handlers() installs.
extern volatile std::sig_atomic_t stop_signal;
void install_stop_handlers();

} // namespace ostrel_sim

#endif // OSTREL_SIM_COMMAND_H
