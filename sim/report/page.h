// ostrel-sim reports: a page that a browser opens offline.
//
// One HTML file holds everything: the style, the chart library, the page's
// scripts and the data, as JSON in a <script type="application/json">
// element (json.h escapes it for that place). The scripts read the data's
// "kind" ("run", "sweep", "bode" or "optimize") and draw that report; nothing is
// fetched, so the page opens by double-click, with no server and no network.
#ifndef OSTREL_SIM_REPORT_PAGE_H
#define OSTREL_SIM_REPORT_PAGE_H

#include <string>
#include <string_view>

#include "report/json.h"

namespace ostrel_sim {

// The whole page: title (plain text, escaped here) and data (a JSON object
// written by json_writer).
std::string report_page(std::string_view title, std::string_view data_json);

// The lines of a summary (summary.txt) as an array of [label, text]: the
// label is the first 15 columns of a line, its trailing spaces dropped.
void summary_facts(json_writer &j, std::string_view text);

// Text for HTML: &, <, >, " and ' as character references.
std::string html_text(std::string_view text);

} // namespace ostrel_sim

#endif // OSTREL_SIM_REPORT_PAGE_H
