// Sweeps of the closed loop run by a front end without the command line:
// the FMU as an archive or as a folder, one worker or three, give the same
// results.csv; a plan that does not fit the FMU is refused before any case.
#include "sweep/loop_sweep.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "allocation_count.h"
#include "base/usage.h"
#include "core/case_options.h"
#include "sweep/loop_runner.h"
#include "test_files.h"

namespace {

using namespace ostrel_sim;
namespace fs = std::filesystem;
using sim_test::scratch_path;
using sim_test::slurp;

sweep_settings settings_for(const std::string &name, unsigned workers)
{
    sweep_settings s;
    s.out_dir = scratch_path(name);
    s.workers = workers;
    s.quiet = true;
    s.plots = false;
    return s;
}

sweep_plan small_plan()
{
    sweep_plan p;
    p.t_end_s = 0.05;
    p.grid = {parse_vary("kp_vel=0.04,0.06,0.08")};
    p.requirements = {parse_require("overshoot_pct<=30")};
    return p;
}

TEST(LoopSweep, ArchiveOrFolderAndAnyWorkersGiveTheSameResults)
{
    const sweep_settings a = settings_for("archive", 1);
    const sweep_settings f = settings_for("folder", 3);
    const int code = run_loop_sweep(sweep_fmu(OSTREL_FMU), small_plan(), a, {});
    EXPECT_TRUE(code == exit_ok || code == exit_failed) << code;
    EXPECT_EQ(run_loop_sweep(sweep_fmu(OSTREL_FMU_FOLDER), small_plan(), f, {}), code);
    const std::string results = slurp(a.out_dir + "/results.csv");
    EXPECT_EQ(slurp(f.out_dir + "/results.csv"), results);
    EXPECT_EQ(std::count(results.begin(), results.end(), '\n'), 4) << results;
    EXPECT_EQ(results.find(",error,"), std::string::npos) << results;
    EXPECT_NE(slurp(a.out_dir + "/summary.txt").find("scenario       position: "),
              std::string::npos);
    EXPECT_EQ(slurp(a.out_dir + "/inputs.txt"), slurp(f.out_dir + "/inputs.txt"));
}

TEST(LoopSweep, APlanThatDoesNotFitTheFmuIsRefusedBeforeAnyCase)
{
    const sweep_fmu fmu(OSTREL_FMU_FOLDER);
    sweep_plan bad_vary = small_plan();
    bad_vary.grid = {parse_vary("kp_vell=1,2")};
    const sweep_settings s = settings_for("refused", 1);
    EXPECT_THROW(run_loop_sweep(fmu, bad_vary, s, {}), plan_error);
    sweep_plan bad_set = small_plan();
    bad_set.sets = {"theta_m=1"};
    EXPECT_THROW(run_loop_sweep(fmu, bad_set, s, {}), usage_error);
    EXPECT_FALSE(fs::exists(s.out_dir + "/journal"));
    EXPECT_THROW(sweep_fmu(s.out_dir + "/no-such.fmu"), fmu_error);
}

TEST(LoopSweep, ARunnerAllocatesNothingOnTopOfItsRun)
{
    // What a case of the runner allocates, against the run of the same case
    // on the closed loop itself: the runner's own part allocates nothing
    // once a few cases have run.
    sweep_plan p = small_plan();
    p.grid = {parse_vary("kp_vel=0.04,0.08"), parse_vary("plant.J_kgm2=2e-5,3e-5")};
    loop_runner runner(OSTREL_FMU_FOLDER, p, 0);
    closed_loop loop(OSTREL_FMU_FOLDER);
    const std::vector<std::string> names = varied_names(p);
    std::vector<double> values;
    case_outcome out;
    for (std::size_t i = 0; i < 8; ++i) {
        case_values(p, i % case_count(p), values);
        sim_case c = sweep_base_case(p, signal_check(loop.description()));
        override_named(c, names[0], values[0]);
        override_named(c, names[1], values[1]);
        std::size_t before = sim_test::allocations();
        const run_result r = loop.run(c);
        const std::size_t of_the_run = sim_test::allocations() - before;
        before = sim_test::allocations();
        runner.run_into(names, values, "", out);
        const std::size_t of_the_runner = sim_test::allocations() - before;
        ASSERT_EQ(out.status, case_status::ok) << out.reason;
        EXPECT_EQ(out.metrics[4], r.i_phase_peak_a) << "the runner ran another case";
        if (i >= 4) {
            EXPECT_EQ(of_the_runner, of_the_run) << "case " << i;
        }
    }
}

TEST(LoopSweep, ACaseThatWritesOtherNamesIsVettedAgain)
{
    // The closed loop vets a case's names once while they stay the same: a
    // case that then writes an output must still be refused.
    closed_loop loop(OSTREL_FMU_FOLDER);
    sweep_plan p = small_plan();
    sim_case c = sweep_base_case(p, signal_check(loop.description()));
    c.t_end_s = 0.002;
    EXPECT_EQ(loop.run(c).status, run_status::completed);
    EXPECT_EQ(loop.run(c).status, run_status::completed);
    sim_case writes_an_output = c;
    override_named(writes_an_output, "duty_a", 0.5);
    EXPECT_THROW(loop.run(writes_an_output), fmu_error);
    EXPECT_THROW(loop.run(writes_an_output), fmu_error);
    EXPECT_EQ(loop.run(c).status, run_status::completed);
}

} // namespace
