// ostrel-sim optimize: the journal of evaluations, by the sweep's
// discipline.
//
// One line per evaluation, appended with one write() as it ends and
// carrying a checksum (64-bit FNV-1a of what precedes it):
//   index TAB gains (space-separated) TAB objective TAB constraints TAB
//   cases TAB passed TAB phase margin TAB gain margin TAB bandwidth TAB checksum
// every number in its shortest exact form ("n/a" for NaN). An optimization
// killed at any point leaves at most a partial last line, which is dropped
// when the journal is opened again; the optimizer then replays the
// journalled evaluations (it is deterministic, so it asks for the same
// gains in the same order) and runs on from the first one missing. The
// file is locked (flock) by its writer while it lives.
#ifndef OSTREL_SIM_OPTIMIZE_JOURNAL_H
#define OSTREL_SIM_OPTIMIZE_JOURNAL_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "optimize/problem.h"

namespace ostrel_sim {

// One line (with its newline) of evaluation `index`, and back. parse
// answers false for a line that is not whole and good.
std::string evaluation_line(std::size_t index, const evaluation &e);
bool parse_evaluation_line(std::string_view line, std::size_t &index, evaluation &e);

class evaluation_journal {
  public:
    // Opens (creating) path and locks it; keeps the good lines from the
    // start that number the evaluations 0, 1, 2, ... and cuts the file after
    // them (a partial or damaged line and everything after it). Throws
    // store_error, also when another writer holds the lock.
    explicit evaluation_journal(const std::string &path);
    ~evaluation_journal();
    evaluation_journal(const evaluation_journal &) = delete;
    evaluation_journal &operator=(const evaluation_journal &) = delete;

    // The evaluations the file held when it was opened, in order.
    const std::vector<evaluation> &held() const;
    // Appends evaluation `index`, which must be held().size() + the number
    // appended so far. Throws store_error (a full disk: the partial line is
    // taken back).
    void append(std::size_t index, const evaluation &e);
    // In a forked child: closes its copy, so that the lock ends with the
    // writer's process.
    void close_in_child();

  private:
    std::string path_;
    int fd_ = -1;
    std::vector<evaluation> held_;
};

} // namespace ostrel_sim

#endif // OSTREL_SIM_OPTIMIZE_JOURNAL_H
