// A pattern milled again over its own cavity: the second job starts from the floor the first
// one left, so a stopped job and its repeat mill as deep as one job of the same total dose.

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "patterning/support.hpp"

namespace korvel {
namespace patterning_repeat_test {
namespace {

using namespace testing;

// Silicon up to the eucentric point, the stage at rest facing the ion beam or at tilt 0, the ion
// beam blanked so that only the jobs change the specimen.
State silicon_block_state(bool facing) {
    State s = State::create(kT0);
    s.scene_mut().edits.push_back(slab(Material::Silicon, kEucentricHeight, 5e-5));
    s.ion.blanked = true;
    StagePose pose = s.stage.pose_at(kT0);
    pose.tilt = facing ? s.machine.column_angle : 0.0;
    place_stage(s, pose);
    return s;
}

Pattern box_of_depth(double depth) {
    return pattern(PatternShape::rectangle, 4e-6, 3e-6, depth, AppFile::si);
}

// Starts a job of `p` at t and returns when it is due to end.
Instant start(State& s, const Pattern& p, Instant t) {
    EXPECT_EQ(text_of(run(s, op::StartPatterning{{p}, 1.0}, t)), "ok");
    if (!s.patterning) return t;
    return add_seconds(t, s.patterning->total_seconds());
}

// How far along the beam the specimen lies under the pattern's centre (m).
double reach_under_centre(const State& s, const PatternPlan& first, Instant t) {
    const StateView v = s.view(t);
    const Trace hit = v.scene->trace(first.ray_start, first.dir, 1e-9, 1e-3);
    EXPECT_TRUE(hit.hit());
    return dot(hit.p - first.ray_start, first.dir);
}

TEST(RepeatedPattern, MillsOnFromTheFloorItsStoppedJobLeft) {
    constexpr double kDepth = 2e-6;
    // Facing the ion beam: stopped at 40 %, then the same pattern again to its end.
    State twice = silicon_block_state(true);
    const Instant end1 = start(twice, box_of_depth(kDepth), kT0);
    ASSERT_TRUE(twice.patterning);
    const PatternPlan first = twice.patterning->plans.at(0);
    const double top = reach_under_centre(twice, first, kT0);
    const Instant stop = add_seconds(kT0, 0.4 * seconds_since(kT0, end1));
    ASSERT_EQ(text_of(run(twice, op::StopPatterning{}, stop)), "ok");
    const double stopped = reach_under_centre(twice, first, stop) - top;
    EXPECT_NEAR(stopped, 0.4 * kDepth, 0.02 * kDepth);
    const Instant end2 = start(twice, box_of_depth(kDepth), stop);
    // The second job's footprint lies on the floor, not on the rim round it.
    ASSERT_TRUE(twice.patterning);
    EXPECT_NEAR(dot(twice.patterning->plans.at(0).surface - first.surface, first.dir), stopped, 1e-8);
    twice.advance(add_seconds(end2, 1.0));
    ASSERT_FALSE(twice.patterning);

    // One job of the same total dose mills as deep.
    State once = silicon_block_state(true);
    const Instant end = start(once, box_of_depth(1.4 * kDepth), kT0);
    once.advance(add_seconds(end, 1.0));
    ASSERT_FALSE(once.patterning);
    const double repeated = reach_under_centre(twice, first, add_seconds(end2, 2.0)) - top;
    const double single = reach_under_centre(once, first, add_seconds(end, 2.0)) - top;
    EXPECT_NEAR(single, 1.4 * kDepth, 0.02 * kDepth);
    EXPECT_NEAR(repeated, single, 0.02 * kDepth);
}

TEST(RepeatedPattern, OnASlopeEveryRowStartsOnAFloor) {
    // At tilt 0 the beam meets the surface at the column angle: each row of the first job goes
    // down from the row's highest point, leaving a staircase of floors.
    State s = silicon_block_state(false);
    const Instant end = start(s, box_of_depth(2e-6), kT0);
    ASSERT_TRUE(s.patterning);
    const PatternPlan first = s.patterning->plans.at(0);
    const Instant stop = add_seconds(kT0, 0.4 * seconds_since(kT0, end));
    ASSERT_EQ(text_of(run(s, op::StopPatterning{}, stop)), "ok");
    const double floor = 0.4 * first.estimate.result_depth;
    start(s, box_of_depth(2e-6), stop);
    ASSERT_TRUE(s.patterning);
    const PatternPlan second = s.patterning->plans.at(0);
    // The repeat's highest point is the first row's floor; every row starts on a floor, which
    // at a row's upper edge is the step of the row before (less than a row's rise above its
    // own), never on the untouched surface round the cavity.
    EXPECT_NEAR(dot(second.surface - first.surface, first.dir), floor, 1e-8);
    for (std::size_t i = 0; i < static_cast<std::size_t>(kFootprintRows); ++i) {
        const double was = first.row_offsets.at(i);
        const double now = dot(second.surface - first.surface, first.dir) + second.row_offsets.at(i);
        EXPECT_GT(now - was, 0.5 * floor) << i;
        EXPECT_LT(now - was, floor + 1e-8) << i;
    }
}

}  // namespace
}  // namespace patterning_repeat_test
}  // namespace korvel
