// The sweep's folder: journal lines that survive a kill, results in case
// order, a folder that holds one plan.
#include "sweep/results.h"
#include "sweep/store.h"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "test_files.h"

namespace {

using namespace ostrel_sim;
namespace fs = std::filesystem;
using sim_test::fresh_dir;
using sim_test::slurp;

case_record record(case_status st, double m0, const std::string &reason = "")
{
    case_record r;
    r.outcome.status = st;
    r.outcome.reason = reason;
    r.outcome.metrics = std::vector<double>(run_metrics().size(), 0.0);
    r.outcome.metrics[0] = m0;
    r.outcome.metrics[1] = std::nan("");
    r.wall_s = 0.25;
    return r;
}

sweep_plan small_plan()
{
    sweep_plan p;
    p.grid = {parse_vary("kp_vel=1,2,3,4")};
    p.requirements = {parse_require("rise_time_s<=2.5")};
    return p;
}

TEST(SweepStore, KilledJournalLosesOnlyItsPartialLine)
{
    const std::string dir = fresh_dir("journal");
    {
        journal_writer j(dir + "/journal");
        j.append(2, record(case_status::ok, 2.0));
        j.append(0, record(case_status::error, 1.0, "plant: J_kgm2, got -1, must be positive"));
    }
    // A kill in the middle of a write, and a line damaged on disk.
    {
        std::ofstream f(dir + "/journal", std::ios::app | std::ios::binary);
        f << "3\tok\t1";
    }
    auto r = read_records(dir, 4);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r.at(0).outcome.status, case_status::error);
    EXPECT_EQ(r.at(0).outcome.reason, "plant: J_kgm2, got -1, must be positive");
    EXPECT_EQ(r.at(2).outcome.metrics[0], 2.0);
    EXPECT_TRUE(std::isnan(r.at(2).outcome.metrics[1]));
    {
        journal_writer j(dir + "/journal"); // cuts the partial line
        j.append(3, record(case_status::tripped, 3.0));
    }
    std::string text = slurp(dir + "/journal");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    {
        // One writer at a time: a second sweep on the folder is refused.
        journal_writer first(dir + "/journal");
        EXPECT_THROW(journal_writer second(dir + "/journal"), store_error);
    }
    r = read_records(dir, 4);
    EXPECT_EQ(r.size(), 3u);
    text[text.find("\tok\t") + 1] = 'O';
    std::ofstream(dir + "/journal", std::ios::binary) << text;
    r = read_records(dir, 4);
    EXPECT_EQ(r.count(2), 0u) << "a damaged line is taken";
    EXPECT_EQ(r.size(), 2u);
}

TEST(SweepStore, AFullDiskLeavesTheJournalWhole)
{
    const std::string dir = fresh_dir("full");
    // A file size limit stands for the full disk: a write past it fails.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved;
    ::getrlimit(RLIMIT_FSIZE, &saved);
    std::size_t written = 0;
    {
        journal_writer j(dir + "/journal");
        j.append(0, record(case_status::ok, 1.0));
        const rlimit small = {static_cast<rlim_t>(fs::file_size(dir + "/journal") + 100),
                              saved.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &small);
        try {
            for (written = 1; written < 100; ++written) {
                j.append(written, record(case_status::ok, 1.0, "a reason long enough to fill"));
            }
        } catch (const store_error &e) {
            EXPECT_NE(std::string(e.what()).find("cannot write"), std::string::npos) << e.what();
        }
        ::setrlimit(RLIMIT_FSIZE, &saved);
    }
    ASSERT_LT(written, 100u) << "the limit did not bite";
    const std::string text = slurp(dir + "/journal");
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(read_records(dir, 100).size(), written);
}

TEST(SweepStore, ResultsAreInCaseOrderWhateverTheFinishingOrder)
{
    const sweep_plan p = small_plan();
    std::map<std::size_t, case_record> a;
    std::map<std::size_t, case_record> b;
    const case_record rs[] = {record(case_status::ok, 2.0), record(case_status::ok, 3.0),
                              record(case_status::crashed, 1.0, "worker ended by signal 11"),
                              record(case_status::tripped, 1.5, "a, \"quoted\" reason")};
    for (std::size_t i = 0; i < 4; ++i) {
        a.emplace(i, rs[i]);
        b.emplace(3 - i, rs[3 - i]);
        b.at(3 - i).wall_s = static_cast<double>(i);
    }
    EXPECT_EQ(results_csv(p, a), results_csv(p, b));
    const std::string csv = results_csv(p, a);
    std::istringstream lines(csv);
    std::string header, row0, row1, row2, row3;
    std::getline(lines, header);
    std::getline(lines, row0);
    std::getline(lines, row1);
    std::getline(lines, row2);
    std::getline(lines, row3);
    EXPECT_EQ(header.rfind("case,kp_vel,status,pass,rise_time_s,overshoot_pct,", 0), 0u) << header;
    EXPECT_EQ(row0.rfind("0,1,ok,pass,2,n/a,0,", 0), 0u) << row0;
    EXPECT_EQ(row1.rfind("1,2,ok,fail,3,", 0), 0u) << row1;
    EXPECT_EQ(row2.rfind("2,3,crashed,fail,", 0), 0u) << row2;
    EXPECT_NE(row3.find(",\"a, \"\"quoted\"\" reason\""), std::string::npos) << row3;
    EXPECT_EQ(csv.find("0.25"), std::string::npos) << "wall time in results.csv";

    const std::string summary = sweep_summary(p, "", a);
    EXPECT_NE(summary.find("run            4 of 4: 2 ok, 1 tripped, 0 diverged, 0 error, 1 "
                           "crashed, 0 timed out"),
              std::string::npos)
        << summary;
    EXPECT_NE(summary.find("passed         2 pass, 2 fail"), std::string::npos) << summary;
    EXPECT_NE(summary.find("worst          rise_time_s       3 s in case 1 (kp_vel=2)"),
              std::string::npos)
        << summary;
    EXPECT_NE(summary.find("failed         case 1 (kp_vel=2): ok; rise_time_s 3 > 2.5"),
              std::string::npos)
        << summary;
    a.erase(3);
    EXPECT_NE(sweep_summary(p, "", a).find("missing        1 case not run yet"), std::string::npos);

    // Each distribution said as one writes it.
    sweep_plan drawn = small_plan();
    drawn.random = {parse_random("plant.Rs_ohm=tol:0.11:20"),
                    parse_random("plant.J_kgm2=normal:2e-5:1e-6"),
                    parse_random("plant.flux_wb=uniform:0.008:0.009")};
    drawn.samples = 2;
    const std::string said = sweep_summary(drawn, "", {});
    EXPECT_NE(said.find("random         plant.Rs_ohm: within tolerance: nominal 0.11 +- 20 %\n"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("random         plant.J_kgm2: normal, mean 2e-05, standard deviation "
                        "1e-06\n"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("random         plant.flux_wb: uniform from 0.008 to 0.009\n"),
              std::string::npos)
        << said;
}

TEST(SweepStore, ATaskReadsTheRecordsOfItsOwnCasesOnly)
{
    const std::string dir = fresh_dir("task-range");
    {
        journal_writer j(dir + "/journal");
        for (std::size_t i = 0; i < 10; ++i) {
            j.append(i, record(case_status::ok, static_cast<double>(i)));
        }
    }
    const auto r = read_records(dir, 10, 3, 6);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r.begin()->first, 3u);
    EXPECT_EQ(r.rbegin()->first, 5u);
    EXPECT_EQ(r.at(4).outcome.metrics[0], 4.0);
    EXPECT_EQ(read_records(dir, 10, 8, 100).size(), 2u);
    EXPECT_EQ(read_records(dir, 10).size(), 10u);
}

TEST(SweepStore, FolderHoldsOnePlan)
{
    const std::string dir = fresh_dir("folder");
    const std::string plan = plan_toml(small_plan());
    prepare_folder(dir, plan, false);
    EXPECT_EQ(folder_plan(dir), plan);
    journal_writer(dir + "/journal").append(1, record(case_status::ok, 1.0));
    prepare_folder(dir, plan, false); // a resume keeps the journal
    EXPECT_EQ(read_records(dir, 4).size(), 1u);
    sweep_plan other = small_plan();
    other.grid[0].values.push_back(5);
    EXPECT_THROW(prepare_folder(dir, plan_toml(other), false), plan_error);
    EXPECT_EQ(read_records(dir, 4).size(), 1u);
    {
        // Not even --force removes a sweep while it runs.
        journal_writer running(dir + "/journal");
        EXPECT_THROW(prepare_folder(dir, plan_toml(other), true), store_error);
        EXPECT_EQ(read_records(dir, 4).size(), 1u);
    }
    prepare_folder(dir, plan_toml(other), true);
    EXPECT_EQ(read_records(dir, 5).size(), 0u);
    EXPECT_EQ(folder_plan(dir), plan_toml(other));
    journal_writer(dir + "/journal").append(1, record(case_status::ok, 1.0));
    prepare_folder(dir, plan_toml(other), true); // the same plan, started over
    EXPECT_EQ(read_records(dir, 5).size(), 0u);
    EXPECT_THROW(folder_plan(dir + "/none"), store_error);
}

} // namespace
