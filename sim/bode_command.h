// ostrel-sim bode and tune: the two subcommands, and the measurement that
// both run.
#ifndef OSTREL_SIM_BODE_COMMAND_H
#define OSTREL_SIM_BODE_COMMAND_H

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace CLI {
class App;
}

#include "bode.h"

namespace ostrel_sim {

// A measurement's points and where it wrote them (bode.csv, summary.txt,
// bode.gp, bode.png in out_dir). `plot_note` says why there is no plot, or
// is empty. settings: the "NAME = VALUE" lines the summary shows.
struct bode_run {
    std::vector<bode_point> points;
    std::string summary;
    std::string plot_note;
};
bode_run run_bode(const bode_plan &plan, const std::string &fmu_path, const std::string &out_dir,
                  unsigned workers, const std::vector<std::string> &settings);

// The default frequency range and amplitude of a loop at step dt_s.
void default_range(bode_plan &plan, bool f_min_given, bool f_max_given, bool amplitude_given);

// `ostrel-sim bode ...` and `ostrel-sim tune ...` with the arguments after
// the subcommand's name; return the exit status (0 done, 2 usage, 3 FMU, 4
// output).
int bode_command(int argc, char **argv);
int tune_command(int argc, char **argv);

// Shared by the two.
struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct output_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The --set list split into plant parameters (applied to pp) and controller
// signals (returned, checked against the FMU by run_bode). Throws usage_error.
std::vector<std::pair<std::string, double>> apply_sets(const std::vector<std::string> &sets,
                                                       plant_params &pp);
// Runs body, turning its exceptions into a message on stderr and an exit
// status (usage_error and std::invalid_argument 2, fmu_error 3, others 4).
int report_errors(const std::function<int()> &body);
// CLI11's parse: help printed (exit 0) or a parse error reported (exit 2),
// with done set; otherwise done is false.
int parse(CLI::App &app, int argc, char **argv, bool &done);
unsigned default_workers(); // the cores

} // namespace ostrel_sim

#endif // OSTREL_SIM_BODE_COMMAND_H
