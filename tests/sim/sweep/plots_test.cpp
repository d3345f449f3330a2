// The sweep's plots on a full disk: a PNG that gnuplot leaves incomplete is
// never put in place, and a file that cannot be written says why.
#include "sweep/plots.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "test_files.h"

namespace {

using namespace ostrel_sim;
namespace fs = std::filesystem;
using sim_test::fresh_dir;

sweep_plan plan_of_three()
{
    sweep_plan p;
    p.grid = {parse_vary("kp_vel=1,2,3")};
    return p;
}

std::map<std::size_t, case_record> records_of_three()
{
    std::map<std::size_t, case_record> records;
    for (std::size_t i = 0; i < 3; ++i) {
        case_record r;
        r.outcome.status = case_status::ok;
        r.outcome.metrics.assign(run_metrics().size(), static_cast<double>(i));
        records.emplace(i, r);
    }
    return records;
}

// PATH with `folder` first, for the test's own gnuplot; the old PATH back
// when it goes.
class path_first {
  public:
    explicit path_first(const std::string &folder) : saved_(std::getenv("PATH"))
    {
        ::setenv("PATH", (folder + ":" + saved_).c_str(), 1);
    }
    ~path_first()
    {
        ::setenv("PATH", saved_.c_str(), 1);
    }

  private:
    std::string saved_;
};

TEST(SweepPlots, AnIncompletePngIsNeverPutInPlace)
{
    // A gnuplot that, like one on a full disk, writes the start of its PNG
    // and answers success.
    const std::string bin = fresh_dir("fake-gnuplot");
    {
        std::ofstream g(bin + "/gnuplot");
        g << "#!/bin/sh\n"
             "out=$(sed -n \"s/^set output '\\(.*\\)'$/\\1/p\" \"$1\")\n"
             "printf '\\211PNG\\r\\n\\032\\n' > \"$out\"\n";
    }
    fs::permissions(bin + "/gnuplot", fs::perms::owner_all);
    const std::string dir = fresh_dir("truncated");
    const path_first fake(bin);
    try {
        make_sweep_plots(dir, plan_of_three(), records_of_three());
        ADD_FAILURE() << "an incomplete PNG was taken";
    } catch (const store_error &e) {
        EXPECT_NE(std::string(e.what()).find("plots/kp_vel.png: gnuplot wrote an incomplete file"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(fs::exists(dir + "/plots/kp_vel.png"));
    EXPECT_FALSE(fs::exists(dir + "/plots/kp_vel.png.tmp"));
}

TEST(SweepPlots, AScriptThatCannotBeWrittenSaysWhy)
{
    const std::string dir = fresh_dir("file-size");
    fs::create_directories(dir + "/plots");
    // A file size limit stands for the full disk: a write past it fails.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved;
    ::getrlimit(RLIMIT_FSIZE, &saved);
    const rlimit small = {64, saved.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &small);
    std::string what;
    try {
        make_sweep_plots(dir, plan_of_three(), records_of_three());
    } catch (const store_error &e) {
        what = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_NE(what.find("cannot write " + dir + "/plots/kp_vel.gp: " + std::strerror(EFBIG)),
              std::string::npos)
        << what;
    for (const auto &e : fs::directory_iterator(dir + "/plots")) {
        EXPECT_NE(e.path().filename().string().rfind(".kp_vel.gp.", 0), 0u)
            << "a temporary file left: " << e.path();
    }
}

} // namespace
