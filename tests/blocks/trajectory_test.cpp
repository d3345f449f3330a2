// Point-to-point trajectory generator, called through Ostrel.so.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "exact.h"
#include "ostrel_blocks.h"

namespace {

// Checks traj_step and traj_reset against exact records and against reference_step, an independent
// step that also reports which branch it took. Coarse moves use values that are exact in binary
// and are listed in full. For long moves, run_move() drives the library and the reference side by
// side from the same start into a move_log; the tests compare the two bit for bit and then look
// for landmarks such as the first braking call, the peak and the final cycle. Position and
// velocity carry over between calls, so the results depend on the call sequence.
constexpr double nan_v = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_v = std::numeric_limits<double>::infinity();

struct record {
    double pos;
    double vel;
};

void expect_record(const record &expected, const traj_state &actual)
{
    EXPECT_SAME_DOUBLE(expected.pos, actual.pos);
    EXPECT_SAME_DOUBLE(expected.vel, actual.vel);
}

// ---- A reference step written from the algorithm ---------------------------------

enum class branch { guard, away, brake, accelerate };

// Advances r by one call and returns the branch that chose the velocity. A snap onto the target at
// the end does not change the reported branch.
branch reference_step(record &r, double target, double vmax, double amax, double dt)
{
    // One non-positive value is enough, even if another is NaN. A NaN alone is not <= 0, so it
    // gets past this test and spreads into the record if it is amax or dt.
    if (vmax <= 0.0 || amax <= 0.0 || dt <= 0.0) {
        r = {target, 0.0};
        return branch::guard;
    }
    const double e = target - r.pos;
    // A zero error counts as positive, which fixes the direction of the step taken from rest on
    // the target. A NaN error fails the comparison and counts as negative.
    const double s = (e >= 0.0) ? 1.0 : -1.0;
    const double accel = (e >= 0.0) ? amax : -amax;
    const double dv = accel * dt;
    double v = 0.0;
    branch taken = branch::accelerate;
    if (s * r.vel < 0.0) {
        // dv points toward the target, so adding it slows a record that moves away from it: from
        // velocity -1 with dv 0.5 the result is -0.5.
        v = r.vel + dv;
        taken = branch::away;
    } else if ((r.vel * r.vel) / (amax + amax) >= std::fabs(e)) {
        // Braking starts when the stopping distance vel^2 / (2*amax) reaches the remaining
        // distance, equality included. At velocity 1 with amax 2 that is 0.25. The subtraction may
        // pass zero: from rest on the target it gives -dv, which is what starts the cycles tested
        // below.
        v = r.vel - dv;
        taken = branch::brake;
    } else {
        v = r.vel + dv;
    }
    // The limit applies after any of the three branches and cuts a velocity above it in one call,
    // without respecting amax. With a NaN vmax both comparisons are false and nothing is limited.
    if (v > vmax) {
        v = vmax;
    } else if (v < -vmax) {
        v = -vmax;
    }
    // The position advances with the velocity just computed, not the old one; this order and the
    // grouping of the product must stay for the results to match bit for bit.
    const double new_pos = (v * dt) + r.pos;
    r = {new_pos, v};
    // Snapping needs both a position within 1e-6 of the target and a speed below 1.5 dv. Passing
    // through the target at a higher speed therefore does not stop the move.
    if (std::fabs(target - new_pos) < 1e-6 && (amax * dt) * 1.5 > std::fabs(v)) {
        r = {target, 0.0};
    }
    return taken;
}

struct move_log {
    std::vector<record> library;   // [k] = record after call k; [0] = start
    std::vector<record> reference; // the same from the reference step
    std::vector<branch> branches;  // [k] = branch of call k (k >= 1)
};

// The two records get the same arguments but never feed each other, so a difference first shows at
// the call that caused it.
move_log run_move(record start, double target, double vmax, double amax, double dt, int calls)
{
    move_log log;
    traj_state st{start.pos, start.vel};
    record ref = start;
    log.library.push_back(start);
    log.reference.push_back(start);
    // A placeholder for the start record, so that index k means call k in all three vectors.
    log.branches.push_back(branch::guard);
    for (int k = 1; k <= calls; ++k) {
        traj_step(&st, target, vmax, amax, dt);
        log.branches.push_back(reference_step(ref, target, vmax, amax, dt));
        log.library.push_back({st.pos, st.vel});
        log.reference.push_back(ref);
    }
    return log;
}

void expect_library_matches_reference(const move_log &log)
{
    for (std::size_t k = 0; k < log.library.size(); ++k) {
        // The first mismatch ends this helper and avoids a report for each later call that
        // inherits it. The calling test itself continues.
        ASSERT_TRUE(ostrel_test::same_double(log.reference[k].pos, log.library[k].pos) &&
                    ostrel_test::same_double(log.reference[k].vel, log.library[k].vel))
            << "call " << k << ": library (" << log.library[k].pos << ", " << log.library[k].vel
            << "), reference (" << log.reference[k].pos << ", " << log.reference[k].vel << ")";
    }
}

bool is_snapped(const record &r, double target)
{
    // The velocity must be +0, which a snap stores; a record that merely crosses the target does
    // not count.
    return ostrel_test::bits_equal(r.pos, target) && ostrel_test::bits_equal(r.vel, 0.0);
}

// ---- The stated coarse moves, all values exact -------------------------------------

TEST(TrajStep, RestToRestMoveAndItsCycleOnTheTarget)
{
    // target 1, vmax 1, amax 2, dt 0.25: dv 0.5, snap below 0.75.
    const record expected[] = {
        {0.125, 0.5}, {0.375, 1.0},  {0.625, 1.0}, {0.875, 1.0},
        {1.0, 0.0},   {0.875, -0.5}, {0.875, 0.0}, {1.0, 0.0},
    };
    traj_state st{0.0, 0.0};
    for (int call = 1; call <= 20; ++call) {
        SCOPED_TRACE(testing::Message() << "call " << call);
        traj_step(&st, 1.0, 1.0, 2.0, 0.25);
        // From call 9 on, calls 6 to 8 repeat.
        const int row = call <= 8 ? call : 6 + (call - 6) % 3;
        expect_record(expected[row - 1], st);
    }
}

TEST(TrajStep, MirroredMoveAndTheUnmirroredCycle)
{
    // Calls 1 to 5 negated; a zero error counts as positive, so the cycle
    // on the target runs below it as well.
    const record expected[] = {
        {-0.125, -0.5}, {-0.375, -1.0}, {-0.625, -1.0}, {-0.875, -1.0},
        {-1.0, 0.0},    {-1.125, -0.5}, {-1.125, 0.0},  {-1.0, 0.0},
    };
    traj_state st{0.0, 0.0};
    for (int call = 1; call <= 20; ++call) {
        SCOPED_TRACE(testing::Message() << "call " << call);
        traj_step(&st, -1.0, 1.0, 2.0, 0.25);
        const int row = call <= 8 ? call : 6 + (call - 6) % 3;
        expect_record(expected[row - 1], st);
    }
}

struct short_case {
    const char *what;
    record start;
    double target;
    double vmax;
    double amax;
    double dt;
    std::vector<record> expected; // after call 1, 2, ...
};

TEST(TrajStep, ShortStatedSequences)
{
    // The first row has stopping distance 1/4 against a distance of 0.25, so equality brakes and
    // the velocity falls to 0.5. In the NaN vmax row the velocity grows by 0.5 to 100.5, and the
    // position becomes 100.5 * 0.25 = 25.125.
    const short_case cases[] = {
        {"equal distances brake", {0.0, 1.0}, 0.25, 1.0, 2.0, 0.25, {{0.125, 0.5}}},
        {"moving away at the start",
         {0.0, -1.0},
         1.0,
         1.0,
         2.0,
         0.25,
         {{-0.125, -0.5}, {-0.125, 0.0}, {0.0, 0.5}}},
        {"lowered limit takes effect at once", {0.0, 1.0}, 10.0, 0.25, 2.0, 0.25, {{0.0625, 0.25}}},
        {"NaN vmax limits nothing", {0.0, 100.0}, 1e6, nan_v, 2.0, 0.25, {{25.125, 100.5}}},
        {"guard: vmax 0", {0.3, 0.7}, 1.0, 0.0, 2.0, 0.25, {{1.0, 0.0}}},
        {"guard: vmax -0", {0.3, 0.7}, 1.0, -0.0, 2.0, 0.25, {{1.0, 0.0}}},
        {"guard: amax -2", {0.3, 0.7}, 1.0, 1.0, -2.0, 0.25, {{1.0, 0.0}}},
        {"guard: amax 0 with NaN dt", {0.3, 0.7}, 1.0, 1.0, 0.0, nan_v, {{1.0, 0.0}}},
        {"guard: dt 0", {0.3, 0.7}, 1.0, 1.0, 2.0, 0.0, {{1.0, 0.0}}},
        {"guard: dt -0.25", {0.3, 0.7}, 1.0, 1.0, 2.0, -0.25, {{1.0, 0.0}}},
        {"guard clears a NaN record", {nan_v, nan_v}, -4.0, 1.0, 2.0, 0.0, {{-4.0, 0.0}}},
        {"NaN amax spoils the record", {0.0, 0.0}, 1.0, 1.0, nan_v, 0.25, {{nan_v, nan_v}}},
        {"NaN dt spoils the record", {0.0, 0.0}, 1.0, 1.0, 2.0, nan_v, {{nan_v, nan_v}}},
        {"a NaN record stays NaN",
         {nan_v, nan_v},
         1.0,
         1.0,
         2.0,
         0.25,
         {{nan_v, nan_v}, {nan_v, nan_v}}},
    };
    for (const short_case &k : cases) {
        SCOPED_TRACE(k.what);
        // The state is shared by the expected records of one case, since those are successive
        // calls.
        traj_state st{k.start.pos, k.start.vel};
        int call = 0;
        for (const record &r : k.expected) {
            ++call;
            SCOPED_TRACE(testing::Message() << "call " << call);
            traj_step(&st, k.target, k.vmax, k.amax, k.dt);
            expect_record(r, st);
        }
    }
}

TEST(TrajStep, EqualDistancesCycleWithPeriodEightAndNeverSnap)
{
    // After the first call the positions run 0.125, 0.375, 0.5, 0.5, 0.375, 0.125, 0, 0 and
    // repeat. They step over the target 0.25 each time, so the snap distance is never met.
    const move_log log = run_move({0.0, 1.0}, 0.25, 1.0, 2.0, 0.25, 64);
    expect_library_matches_reference(log);
    EXPECT_EQ(branch::brake, log.branches[1]);
    // Index 0 is skipped because the start record (0, 1) is not part of the cycle.
    for (std::size_t k = 1; k < log.library.size(); ++k) {
        SCOPED_TRACE(testing::Message() << "call " << k);
        EXPECT_GE(log.library[k].pos, 0.0);
        EXPECT_LE(log.library[k].pos, 0.5);
        EXPECT_FALSE(is_snapped(log.library[k], 0.25));
        if (k + 8 < log.library.size()) {
            EXPECT_BITS_EQ(log.library[k].pos, log.library[k + 8].pos);
            EXPECT_BITS_EQ(log.library[k].vel, log.library[k + 8].vel);
        }
    }
    const auto [lowest, highest] =
        std::minmax_element(log.library.begin() + 1, log.library.end(),
                            [](const record &a, const record &b) { return a.pos < b.pos; });
    EXPECT_BITS_EQ(0.0, lowest->pos);
    EXPECT_BITS_EQ(0.5, highest->pos);
}

TEST(TrajReset, PutsTheRecordAtRest)
{
    traj_state st{nan_v, -inf_v};
    traj_reset(&st, 2.5);
    EXPECT_BITS_EQ(2.5, st.pos);
    EXPECT_BITS_EQ(0.0, st.vel);

    // A record spoiled by a NaN amax recovers after a reset.
    traj_step(&st, 3.0, 1.0, nan_v, 0.25);
    // Makes sure the record is really spoiled; otherwise the recovery below would show nothing
    // about the reset.
    ASSERT_TRUE(std::isnan(st.pos));
    traj_reset(&st, 0.0);
    traj_step(&st, 1.0, 1.0, 2.0, 0.25);
    expect_record({0.125, 0.5}, st);
}

// ---- At rest on the target -------------------------------------------------------

TEST(TrajStep, RestOnTheTargetStaysWithAShortStepAndCyclesWithALongOne)
{
    // dt 0.00005: the braking step moves 5e-7 and snaps back in the same call.
    traj_state st{1.0, 0.0};
    for (int call = 1; call <= 50; ++call) {
        // dv is 200 * 0.00005 = 0.01, which moves the position by 5e-7. That is within 1e-6, and
        // 0.01 is below the speed bound 0.015, so the same call snaps back.
        traj_step(&st, 1.0, 30.0, 200.0, 0.00005);
        ASSERT_BITS_EQ(1.0, st.pos) << "call " << call;
        ASSERT_BITS_EQ(0.0, st.vel) << "call " << call;
    }

    // dt 0.001: (1 - 0.0002, -0.2), (1 - 0.0002, 0), (1, 0), and again.
    const double v = 0.0 - 200.0 * 0.001;
    // Written with the same grouping as the step, because expect_record compares the result
    // exactly. The 2e-4 move is far beyond the snap distance, so this call leaves the target.
    const double low = (v * 0.001) + 1.0;
    EXPECT_BITS_EQ(-0.2, v);
    EXPECT_NEAR(0.9998, low, 1e-15);
    const record cycle[] = {{low, -0.2}, {low, 0.0}, {1.0, 0.0}};
    st = {1.0, 0.0};
    for (int call = 1; call <= 30; ++call) {
        SCOPED_TRACE(testing::Message() << "call " << call);
        traj_step(&st, 1.0, 30.0, 200.0, 0.001);
        expect_record(cycle[(call - 1) % 3], st);
    }
}

TEST(TrajStep, NaNTargetAcceleratesNegativeToTheLimitAndKeepsGoing)
{
    traj_state st{0.0, 0.0};
    record ref{0.0, 0.0};
    double previous_pos = 0.0;
    for (int call = 1; call <= 400; ++call) {
        SCOPED_TRACE(testing::Message() << "call " << call);
        traj_step(&st, nan_v, 30.0, 200.0, 0.001);
        // The call inside the expectation also advances ref, so it has to run once per iteration
        // for the comparisons below. Braking cannot occur, because comparing the stopping distance
        // with a NaN distance is false.
        EXPECT_NE(branch::brake, reference_step(ref, nan_v, 30.0, 200.0, 0.001));
        ASSERT_BITS_EQ(ref.pos, st.pos);
        ASSERT_BITS_EQ(ref.vel, st.vel);
        ASSERT_TRUE(std::isfinite(st.pos));
        ASSERT_LT(st.pos, previous_pos);
        // 0.2 per call toward -vmax, then held there.
        ASSERT_NEAR(std::max(-0.2 * call, -30.0), st.vel, 1e-9);
        previous_pos = st.pos;
    }
    EXPECT_BITS_EQ(-30.0, st.vel);
}

// ---- Moves at the controller's default limits --------------------------------------

constexpr double default_vmax = 30.0;
constexpr double default_amax = 200.0;
constexpr double control_dt = 0.001;
// Kept as a literal, so it has to follow any change to default_amax or control_dt.
constexpr double increment = 0.2; // amax * dt

int first_call_above(const std::vector<record> &rs, double target)
{
    // Starts at 1 because index 0 is the start record, not the result of a call. The result -1
    // means that the target was never passed.
    for (std::size_t k = 1; k < rs.size(); ++k) {
        if (rs[k].pos > target) {
            return static_cast<int>(k);
        }
    }
    return -1;
}

int first_snap(const std::vector<record> &rs, double target)
{
    for (std::size_t k = 1; k < rs.size(); ++k) {
        if (is_snapped(rs[k], target)) {
            return static_cast<int>(k);
        }
    }
    return -1;
}

TEST(TrajStep, OneRadianMove)
{
    // After call 71 the position is near 0.0002 * 71 * 72 / 2 = 0.5112, leaving 0.4888, while
    // stopping from 14.2 takes 14.2^2 / 400 = 0.5041, so call 72 brakes. One call earlier it was
    // 0.49 against 0.503, which still accelerates. The peak of 14.2 stays below vmax, so the
    // velocity limit plays no part.
    const move_log log = run_move({0.0, 0.0}, 1.0, default_vmax, default_amax, control_dt, 400);
    expect_library_matches_reference(log);
    const std::vector<record> &rs = log.library;

    // The velocity grows by 0.2 per call to 14.2 at call 71; call 72 brakes.
    for (int k = 1; k <= 71; ++k) {
        ASSERT_EQ(branch::accelerate, log.branches[static_cast<std::size_t>(k)]) << k;
        ASSERT_NEAR(increment,
                    rs[static_cast<std::size_t>(k)].vel - rs[static_cast<std::size_t>(k - 1)].vel,
                    1e-9)
            << "call " << k;
    }
    EXPECT_NEAR(14.2, rs[71].vel, 1e-9);
    EXPECT_EQ(branch::brake, log.branches[72]);
    EXPECT_NEAR(-increment, rs[72].vel - rs[71].vel, 1e-9);

    // It passes the target at call 133 and peaks near 1.0082 at 141 and 142.
    EXPECT_EQ(133, first_call_above(rs, 1.0));
    const auto peak = std::max_element(
        rs.begin(), rs.end(), [](const record &a, const record &b) { return a.pos < b.pos; });
    // max_element returns the first of equal maxima, hence 141 although call 142 holds the same
    // position.
    EXPECT_EQ(141, peak - rs.begin());
    EXPECT_BITS_EQ(rs[141].pos, rs[142].pos);
    EXPECT_NEAR(1.0082, rs[141].pos, 5e-5);

    // First snap at call 163, then the three-call cycle below the target.
    EXPECT_EQ(163, first_snap(rs, 1.0));
    // Each pass covers one cycle: the step below the target, the stop there and the snap back.
    for (std::size_t k = 164; k < rs.size(); k += 3) {
        SCOPED_TRACE(testing::Message() << "call " << k);
        EXPECT_NEAR(0.9998, rs[k].pos, 5e-5);
        EXPECT_BITS_EQ(-0.2, rs[k].vel);
        if (k + 2 < rs.size()) {
            EXPECT_BITS_EQ(rs[k].pos, rs[k + 1].pos);
            EXPECT_BITS_EQ(0.0, rs[k + 1].vel);
            EXPECT_TRUE(is_snapped(rs[k + 2], 1.0));
        }
    }
}

TEST(TrajStep, TenthOfARadianMoveSettlesIntoACycleWithoutSnapping)
{
    const double target = 0.1;
    // After call 23 the position is near 0.0552, leaving 0.0448, and stopping from 4.6 takes 4.6^2
    // / 400 = 0.0529, so call 24 brakes.
    const move_log log = run_move({0.0, 0.0}, target, default_vmax, default_amax, control_dt, 400);
    expect_library_matches_reference(log);
    const std::vector<record> &rs = log.library;

    // Peak velocity 4.6 at call 23; call 24 brakes.
    for (int k = 1; k <= 23; ++k) {
        ASSERT_EQ(branch::accelerate, log.branches[static_cast<std::size_t>(k)]) << k;
        ASSERT_NEAR(increment,
                    rs[static_cast<std::size_t>(k)].vel - rs[static_cast<std::size_t>(k - 1)].vel,
                    1e-9)
            << "call " << k;
    }
    const auto fastest = std::max_element(
        rs.begin(), rs.end(), [](const record &a, const record &b) { return a.vel < b.vel; });
    EXPECT_EQ(23, fastest - rs.begin());
    EXPECT_NEAR(4.6, rs[23].vel, 1e-9);
    EXPECT_EQ(branch::brake, log.branches[24]);
    EXPECT_NEAR(-increment, rs[24].vel - rs[23].vel, 1e-9);

    // Passes the target at call 38, peaks near 0.1058 at call 45.
    EXPECT_EQ(38, first_call_above(rs, target));
    const auto peak = std::max_element(
        rs.begin(), rs.end(), [](const record &a, const record &b) { return a.pos < b.pos; });
    EXPECT_EQ(45, peak - rs.begin());
    EXPECT_NEAR(0.1058, peak->pos, 5e-5);

    // From call 62 an 8-call cycle between about 0.0996 and 0.1004, speeds
    // up to 0.4; it never snaps.
    EXPECT_FALSE(ostrel_test::bits_equal(rs[61].pos, rs[69].pos) &&
                 ostrel_test::bits_equal(rs[61].vel, rs[69].vel));
    for (std::size_t k = 62; k + 8 < rs.size(); ++k) {
        ASSERT_BITS_EQ(rs[k].pos, rs[k + 8].pos) << "call " << k;
        ASSERT_BITS_EQ(rs[k].vel, rs[k + 8].vel) << "call " << k;
    }
    double lowest = inf_v;
    double highest = -inf_v;
    double fastest_in_cycle = 0.0;
    // Calls 62 to 69 are one full period, and the loop above has shown that the rest repeats it,
    // so these extremes hold for the remaining calls.
    for (std::size_t k = 62; k < 70; ++k) {
        lowest = std::min(lowest, rs[k].pos);
        highest = std::max(highest, rs[k].pos);
        fastest_in_cycle = std::max(fastest_in_cycle, std::fabs(rs[k].vel));
    }
    EXPECT_NEAR(0.0996, lowest, 5e-5);
    EXPECT_NEAR(0.1004, highest, 5e-5);
    EXPECT_NEAR(0.4, fastest_in_cycle, 1e-9);
    EXPECT_EQ(-1, first_snap(rs, target));
}

} // namespace
