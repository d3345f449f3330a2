// ostrel-sim bode: report.html of a measurement, the page (report/page.h) of
// its summary and its frequency response: magnitude and phase against log
// frequency of T, of the loop at its error, of the loop at the plant's
// input (each over its own run's valid points) and of T/(1-T); the
// bandwidth and each reading's crossovers and margins marked as the summary
// gives them (figures.h; none for an unstable drive, which the page shows
// above all), the invalid points apart.
#ifndef OSTREL_SIM_BODE_REPORT_H
#define OSTREL_SIM_BODE_REPORT_H

#include <string>
#include <vector>

#include "bode/bode.h"
#include "bode/measure.h"

namespace ostrel_sim {

// summary: summary.txt's text.
std::string bode_report_page(const bode_plan &plan, const bode_measurement &m,
                             const std::string &summary);

} // namespace ostrel_sim

#endif // OSTREL_SIM_BODE_REPORT_H
