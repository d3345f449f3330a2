// ostrel-sim optimize: report.html of an optimization's folder, the page
// (report/page.h) of its summary, its search (the objective and the worst
// constraint of each evaluation, the best so far) and its validation (the
// distribution of the objective metric and of each required metric over the
// fresh samples, tune's gains against the best, the bounds marked), linked
// to the validations' own reports.
#ifndef OSTREL_SIM_OPTIMIZE_REPORT_H
#define OSTREL_SIM_OPTIMIZE_REPORT_H

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "optimize/problem.h"
#include "sweep/store.h"

namespace ostrel_sim {

// The page's text. summary is summary.txt's; tune and best the validation's
// records (both null: no validation).
std::string optimize_report_page(const std::string &dir, const optimize_plan &plan,
                                 const std::vector<std::string> &gain_names,
                                 const std::vector<std::string> &constraints,
                                 const std::vector<evaluation> &history, std::size_t best,
                                 const std::string &summary,
                                 const std::map<std::size_t, case_record> *tune,
                                 const std::map<std::size_t, case_record> *optimized);

} // namespace ostrel_sim

#endif // OSTREL_SIM_OPTIMIZE_REPORT_H
