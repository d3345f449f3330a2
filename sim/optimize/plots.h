// ostrel-sim optimize: the plots, drawn by gnuplot (base/gnuplot.h).
//
// Into <dir>/plots/, each with its script (<name>.gp) and data (<name>.dat):
//   convergence.png    by evaluation: the objective (meeting every
//                      requirement blue, not red) with the best so far, and
//                      the worst constraint's value (met below 0)
//   distributions.png  with a validation: the distribution over its samples
//                      of the objective metric and of each required metric,
//                      tune's gains against the best, the bounds marked
// A PNG is renamed into place only when gnuplot made it whole.
#ifndef OSTREL_SIM_OPTIMIZE_PLOTS_H
#define OSTREL_SIM_OPTIMIZE_PLOTS_H

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "optimize/problem.h"
#include "sweep/store.h"

namespace ostrel_sim {

// Returns one line per plot that could not be made (gnuplot missing or
// failing); throws store_error when a file cannot be written.
std::vector<std::string> make_optimize_plots(const std::string &dir, const optimize_plan &plan,
                                             const std::vector<std::string> &constraints,
                                             const std::vector<evaluation> &history,
                                             std::size_t best,
                                             const std::map<std::size_t, case_record> *tune,
                                             const std::map<std::size_t, case_record> *optimized);

} // namespace ostrel_sim

#endif // OSTREL_SIM_OPTIMIZE_PLOTS_H
