// ostrel-sim optimize: the journal of evaluations keeps every whole line,
// exactly, and drops a partial or damaged tail; one writer at a time.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "optimize/journal.h"
#include "sweep/store.h"

namespace {

using namespace ostrel_sim;
namespace fs = std::filesystem;

const std::string test_dir = OSTREL_SIM_TEST_DIR;

evaluation sample(double x)
{
    evaluation e;
    e.gains = {0.1 * x, 1.0 / 3.0 * x, 4.648706816093507};
    e.objective = 0.0603 + x;
    e.constraints = {-1.0, 0.1 + 0.2, -10.0, 1e-300};
    e.cases = 128;
    e.passed = 17;
    e.margins.phase_margin_deg = 59.24235310838459;
    e.margins.gain_margin_db = std::numeric_limits<double>::infinity();
    e.margins.bandwidth_hz = std::numeric_limits<double>::quiet_NaN();
    return e;
}

void expect_same(const evaluation &a, const evaluation &b)
{
    EXPECT_EQ(a.gains, b.gains);
    EXPECT_EQ(a.objective, b.objective);
    EXPECT_EQ(a.constraints, b.constraints);
    EXPECT_EQ(a.cases, b.cases);
    EXPECT_EQ(a.passed, b.passed);
    EXPECT_EQ(a.margins.phase_margin_deg, b.margins.phase_margin_deg);
    EXPECT_EQ(a.margins.gain_margin_db, b.margins.gain_margin_db);
    EXPECT_EQ(std::isnan(a.margins.bandwidth_hz), std::isnan(b.margins.bandwidth_hz));
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Journal, LinesReadBackExactly)
{
    const evaluation e = sample(1.0);
    std::size_t index = 0;
    evaluation back;
    ASSERT_TRUE(parse_evaluation_line(evaluation_line(7, e), index, back));
    EXPECT_EQ(index, 7u);
    expect_same(back, e);
    // Any changed byte is found by the checksum.
    const std::string line = evaluation_line(7, e);
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        std::string bad = line;
        bad[i] = bad[i] == '1' ? '2' : '1';
        EXPECT_FALSE(parse_evaluation_line(bad, index, back)) << i;
    }
}

TEST(Journal, APartialOrDamagedTailIsDroppedAndTheRestKept)
{
    const std::string path = test_dir + "/journal";
    fs::remove(path);
    {
        evaluation_journal j(path);
        EXPECT_TRUE(j.held().empty());
        for (int i = 0; i < 4; ++i) {
            j.append(static_cast<std::size_t>(i), sample(i));
        }
    }
    const std::string whole = slurp(path);
    {
        const evaluation_journal j(path);
        ASSERT_EQ(j.held().size(), 4u);
        expect_same(j.held()[2], sample(2));
    }
    // A kill in the middle of the last line: the three before it remain,
    // and the file is cut back to them for the next line.
    const std::size_t last = whole.rfind('\n', whole.size() - 2) + 1;
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << whole.substr(0, last + 20);
    }
    {
        evaluation_journal j(path);
        EXPECT_EQ(j.held().size(), 3u);
        EXPECT_EQ(slurp(path), whole.substr(0, last));
        j.append(3, sample(3));
    }
    EXPECT_EQ(slurp(path), whole);
    // A damaged line ends what is kept: the evaluations after it are
    // replayed, since the optimizer's path from there may differ.
    std::string damaged = whole;
    const std::size_t second = whole.find('\n') + 1;
    damaged[second + 3] = damaged[second + 3] == '5' ? '6' : '5';
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << damaged;
    }
    EXPECT_EQ(evaluation_journal(path).held().size(), 1u);
    // Lines out of order are not a journal either.
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << evaluation_line(0, sample(0)) << evaluation_line(2, sample(2));
    }
    EXPECT_EQ(evaluation_journal(path).held().size(), 1u);
}

TEST(Journal, OneWriterAtATimeAndNoLinks)
{
    const std::string path = test_dir + "/locked-journal";
    fs::remove(path);
    const evaluation_journal first(path);
    EXPECT_THROW(evaluation_journal second(path), store_error);
    const std::string link = test_dir + "/linked-journal";
    fs::remove(link);
    fs::create_symlink(path, link);
    EXPECT_THROW(evaluation_journal through_link(link), store_error);
}

} // namespace
