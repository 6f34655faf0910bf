// The needle manipulator: insertion and retraction, travel with its contact stop, and what the
// view reports about the needle.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/imaging/imaging.hpp"
#include "core/instrument/mechanics.hpp"
#include "tests/liftout/support.hpp"

namespace korvel {
namespace liftout_needle_test {
namespace {

using namespace testing;

TEST(NeedleInsert, RefusesWithoutVacuumThenListsTheLinkAndFocusProblems) {
    State s = State::create(kT0);
    warm_up(s);
    ASSERT_EQ(text_of(run(s, op::Vent{}, warm_at())), "ok");
    EXPECT_EQ(text_of(run(s, op::NeedleInsert{}, add_seconds(warm_at(), 600.0))),
              "样品室没抽好真空：先抽真空再插针");

    State t = State::create(kT0);
    t.electron.working_distance = 0.0035;
    EXPECT_EQ(
        text_of(run(t, op::NeedleInsert{}, at(1.0))),
        "EasyLift 插不进去：Z 还没正确链接：先在样品上对好焦，再按 Link Z to FWD（状态要变成「粗略」或「正确」）；"
        "SEM WD 现在 3.500 mm，要大于 3.7 mm（台子移到 Z≈4 mm 的共心位并对焦）");
    t.link = LinkState::rough;
    EXPECT_EQ(text_of(run(t, op::NeedleInsert{}, at(1.0))),
              "EasyLift 插不进去：SEM WD 现在 3.500 mm，要大于 3.7 mm（台子移到 Z≈4 mm 的共心位并对焦）");
    EXPECT_FALSE(t.needle.inserted);
    EXPECT_EQ(t.needle.tip_at(at(2.0)), kNeedleRetracted);
}

TEST(NeedleInsert, TakesThreeSecondsAndMovesAreRefusedUntilInsideTheWorkSphere) {
    State s = flat_state();
    ASSERT_EQ(text_of(run(s, op::NeedleInsert{}, at(0.0))), "ok");
    StateView v = s.view(at(0.0));
    EXPECT_EQ(v.manipulator.status, NeedleStatus::inserted);
    EXPECT_TRUE(v.manipulator.moving);
    EXPECT_TRUE(s.view(at(2.99)).manipulator.moving);
    EXPECT_FALSE(s.view(at(3.0)).manipulator.moving);
    expect_near(s.view(at(3.0)).manipulator.tip, kNeedleInsertPoint, 1e-15);

    const op::NeedleMove move{0.0, 0.0, 1e-4, false};
    EXPECT_EQ(text_of(run(s, move, at(2.55))), "针还没插到位：等插入完成（或再按一次插入）再移动");
    EXPECT_EQ(text_of(run(s, move, at(2.65))), "ok");
}

TEST(NeedleInsert, ReturnsToWhereItWasParked) {
    State s = flat_state();
    const Vec3 parked{0.001, 0.0, 0.0002};
    place_needle(s, parked);
    ASSERT_EQ(text_of(run(s, op::NeedleRetract{}, at(0.0))), "ok");
    EXPECT_FALSE(s.needle.inserted);
    expect_near(s.needle.tip_at(at(10.0)), kNeedleRetracted, 1e-15);
    ASSERT_EQ(text_of(run(s, op::NeedleInsert{}, at(10.0))), "ok");
    EXPECT_NEAR(length(s.needle.tip_at(at(20.0)) - parked), 0.0, 1e-15);

    // Retracted from outside the work sphere (still on its way in), the next insertion goes to P0.
    State t = flat_state();
    ASSERT_EQ(text_of(run(t, op::NeedleInsert{}, at(0.0))), "ok");
    ASSERT_EQ(text_of(run(t, op::NeedleRetract{}, at(1.0))), "ok");
    EXPECT_EQ(t.needle.park, kNeedleInsertPoint);
    // A second insert while inserted but short of the work sphere finishes the insertion.
    ASSERT_EQ(text_of(run(t, op::NeedleInsert{}, at(10.0))), "ok");
    ASSERT_EQ(text_of(run(t, op::NeedleStop{}, at(11.0))), "ok");
    ASSERT_EQ(text_of(run(t, op::NeedleInsert{}, at(11.0))), "ok");
    expect_near(t.needle.tip_at(at(20.0)), kNeedleInsertPoint, 1e-15);
}

TEST(NeedleMove, TravelChecksAndRelativeTargets) {
    State s = flat_state();
    EXPECT_EQ(text_of(run(s, op::NeedleMove{0.0, 0.0, 0.0, false}, at(0.0))), "先插入 EasyLift");
    place_needle(s, kNeedleInsertPoint);

    // Exactly 2 mm from the insert point is allowed, a little more is not.
    EXPECT_EQ(text_of(run(s, op::NeedleMove{0.002, 0.0, 0.0002, false}, at(0.0))), "ok");
    const auto far = run(s, op::NeedleMove{0.0020001, 0.0, 0.0002, false}, at(0.0));
    ASSERT_FALSE(far.ok());
    EXPECT_EQ(far.error().kind(), CoreError::Kind::OutOfRange);
    EXPECT_EQ(far.error().what(), "needle travel");
    EXPECT_NEAR(far.error().value(), 0.0020001, 1e-15);

    // A relative move adds to the running move's target.
    place_needle(s, kNeedleInsertPoint);
    ASSERT_EQ(text_of(run(s, op::NeedleMove{1e-4, std::nullopt, std::nullopt, true}, at(1.0))), "ok");
    ASSERT_EQ(text_of(run(s, op::NeedleMove{1e-4, std::nullopt, std::nullopt, true}, at(1.5))), "ok");
    EXPECT_NEAR(s.needle.to.x, 2e-4, 1e-18);
    EXPECT_TRUE(s.needle.moving_at(at(1.5)));
    // 50 um/s.
    EXPECT_NEAR(s.needle.duration, length(s.needle.to - s.needle.from) / 5e-5, 1e-12);
}

TEST(NeedleMove, NonNumberTargetIsRefusedBeforeAnythingMoves) {
    State s = flat_state();
    place_needle(s, kNeedleInsertPoint);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const op::NeedleMove& m : {op::NeedleMove{nan, std::nullopt, std::nullopt, false},
                                    op::NeedleMove{std::nullopt, std::nullopt, nan, true}}) {
        EXPECT_EQ(text_of(run(s, m, at(1.0))), "needle travel = NaN 超出允许范围 [0, 0.002]（SI 单位）");
        EXPECT_EQ(s.needle.tip_at(at(5.0)), kNeedleInsertPoint);
        EXPECT_EQ(s.needle.to, kNeedleInsertPoint);
    }
    // Infinite targets fail the travel check.
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(text_of(run(s, op::NeedleMove{inf, std::nullopt, std::nullopt, false}, at(1.0))),
              "needle travel = inf 超出允许范围 [0, 0.002]（SI 单位）");
}

TEST(NeedleMove, StopsOneStepBeforeTheSurface) {
    State s = flat_state();
    // The tip's centre from 6.65 um above the surface straight down to 3.35 um below it: a
    // 10 um walk in 64 steps; the tip sphere first reaches 0.1 um below the surface at step 42.
    const Vec3 start = to_chamber(s, {2e-5, 2e-5, kSurface + 6.65e-6});
    place_needle(s, start);
    const Vec3 target = start - Vec3{0.0, 0.0, 1e-5};
    ASSERT_EQ(text_of(run(s, op::NeedleMove{target.x, target.y, target.z, false}, at(1.0))), "ok");
    EXPECT_TRUE(s.needle.touch);
    const Vec3 end = s.needle.to;
    const double gap = to_holder(s, end).z - kNeedleTipRadius - kSurface;
    // It ends at step 41, within a tenth of a micron of the surface.
    EXPECT_NEAR(gap, 6.65e-6 - 41.0 / 64.0 * 1e-5 - kNeedleTipRadius, 1e-12);
    EXPECT_GE(gap + 1e-7, 0.0);

    // A travel that meets the surface at its first step does not move the needle at all.
    place_needle(s, end);
    ASSERT_EQ(text_of(run(s, op::NeedleMove{end.x, end.y, end.z - 1e-3, false}, at(2.0))), "ok");
    EXPECT_TRUE(s.needle.touch);
    EXPECT_EQ(s.needle.to, end);
    EXPECT_FALSE(s.needle.moving_at(at(2.0)));

    // An upward move clears the touch.
    ASSERT_EQ(text_of(run(s, op::NeedleMove{end.x, end.y, end.z + 5e-6, false}, at(3.0))), "ok");
    EXPECT_FALSE(s.needle.touch);
}

TEST(NeedleMove, AProbeStartingInsideMayGoAsDeepAgainPlusATenthOfAMicron) {
    State s = flat_state();
    // The tip sphere starts 0.05 um inside the surface.
    const Vec3 start = to_chamber(s, {2e-5, 2e-5, kSurface + kNeedleTipRadius - 0.05e-6});
    place_needle(s, start);
    const ProbeSet probes = needle_probe_scene(s);
    const std::vector<double> base = probe_baselines(probes, s.specimen_pose(kT0), start);
    ASSERT_EQ(base.size(), 1u);
    EXPECT_NEAR(base[0], -0.05e-6, 1e-12);
    EXPECT_FALSE(probe_penetrates(-0.14e-6, base[0]));
    EXPECT_TRUE(probe_penetrates(-0.16e-6, base[0]));

    // 0.64 um down: 0.01 um per step; stops where the depth would pass 0.15 um.
    const Vec3 target = start - Vec3{0.0, 0.0, 0.64e-6};
    ASSERT_EQ(text_of(run(s, op::NeedleMove{target.x, target.y, target.z, false}, at(1.0))), "ok");
    EXPECT_TRUE(s.needle.touch);
    const double depth = kSurface - (to_holder(s, s.needle.to).z - kNeedleTipRadius);
    EXPECT_LE(depth, 0.15e-6 + 1e-12);
    EXPECT_GT(depth, 0.13e-6);
}

TEST(NeedleMove, AMilledAwayAdaptorCornerNoLongerStopsTheNeedle) {
    State s = flat_state();
    s.needle.adaptor = true;
    const Vec3 tip = to_chamber(s, {2e-5, 2e-5, kSurface + 2e-5});
    place_needle(s, tip);
    const Vec3 lowest = lowest_adaptor_corner(tip);
    // The lowest corner is what reaches the surface first.
    const double corner_height = to_holder(s, lowest).z - kSurface;
    ASSERT_GT(corner_height, 0.0);
    const Vec3 target = tip - Vec3{0.0, 0.0, corner_height + 1e-6};
    {
        State a = s;
        ASSERT_EQ(text_of(run(a, op::NeedleMove{target.x, target.y, target.z, false}, at(1.0))), "ok");
        EXPECT_TRUE(a.needle.touch);
    }
    // A cut (in the needle frame) round every corner below the tip takes them out of the probes.
    Edit cut;
    cut.kind = EditKind::remove;
    cut.centre = lowest - tip - Vec3{0.0, 0.0, 0.0};
    cut.half = {6e-6, 6e-6, 6e-6};
    State b = s;
    b.needle.cuts.push_back(cut);
    const ProbeSet probes = needle_probe_scene(b);
    EXPECT_LT(probes.offsets.size(), 9u);
    // Whichever corners remain stay above the surface for the whole walk.
    bool any_low = false;
    for (std::size_t i = 1; i < probes.offsets.size(); ++i) {
        if (to_holder(b, target + probes.offsets[i]).z < kSurface) any_low = true;
    }
    if (!any_low) {
        ASSERT_EQ(text_of(run(b, op::NeedleMove{target.x, target.y, target.z, false}, at(1.0))), "ok");
        EXPECT_FALSE(b.needle.touch);
    }
}

TEST(NeedleView, ClearanceAdaptorCornerAndTheNeedleInTheScene) {
    State s = flat_state();
    StateView v = s.view(at(0.0));
    EXPECT_FALSE(v.manipulator.clearance);
    EXPECT_FALSE(v.manipulator.adaptor_corner);
    EXPECT_FALSE(v.scene->needle);

    const Vec3 tip = to_chamber(s, {2e-5, 2e-5, kSurface + 3e-6});
    place_needle(s, tip);
    v = s.view(at(0.0));
    ASSERT_TRUE(v.manipulator.clearance);
    EXPECT_NEAR(*v.manipulator.clearance, 3e-6 - kNeedleTipRadius, 1e-9);
    ASSERT_TRUE(v.scene->needle);
    EXPECT_NEAR(length(v.scene->needle->tip - to_holder(s, tip)), 0.0, 1e-15);
    EXPECT_LT(v.scene->eval_needle(to_holder(s, tip)).d, 0.0);
    EXPECT_EQ(v.scene->needle->cuts[0].kind, kEmptySlot);

    // With the adaptor, its lowest corner is reported and is what lies closest to the surface.
    s.needle.adaptor = true;
    place_needle(s, tip + Vec3{0.0, 0.0, 3e-5});
    v = s.view(at(0.0));
    ASSERT_TRUE(v.manipulator.adaptor_corner);
    EXPECT_EQ(*v.manipulator.adaptor_corner, lowest_adaptor_corner(tip + Vec3{0.0, 0.0, 3e-5}));
    ASSERT_TRUE(v.scene->needle->adaptor);
    EXPECT_NEAR(*v.manipulator.clearance, to_holder(s, *v.manipulator.adaptor_corner).z - kSurface, 1e-9);

    // Retracted and at rest: no needle in the scene.
    ASSERT_EQ(text_of(run(s, op::NeedleRetract{}, at(0.0))), "ok");
    EXPECT_TRUE(s.view(at(1.0)).scene->needle);  // still travelling out
    EXPECT_FALSE(s.view(at(10.0)).scene->needle);
    EXPECT_FALSE(s.view(at(10.0)).manipulator.clearance);
}

TEST(NeedleView, CutsFollowTheNeedleWhenItTurns) {
    State s = flat_state();
    const Vec3 tip = to_chamber(s, {2e-5, 2e-5, kSurface + 3e-5});
    place_needle(s, tip);
    // A cut 5 um up the shaft, kept in the needle frame.
    Edit cut;
    cut.kind = EditKind::remove;
    cut.centre = 5e-6 * kNeedleAxis + Vec3{0.0, 1e-6, 0.0};
    cut.half = {1e-6, 1e-6, 1e-6};
    s.needle.cuts.push_back(cut);
    s.needle.rotation = 0.5;
    const StateView v = s.view(at(0.0));
    const Edit& placed = v.scene->needle->cuts[0];
    const Vec3 expected = to_holder(s, tip + rotate_about_axis(cut.centre, kNeedleAxis, 0.5));
    EXPECT_NEAR(length(placed.centre - expected), 0.0, 1e-15);
    EXPECT_GT(v.scene->eval_needle(expected).d, 0.0);  // material gone there
}

TEST(NeedleView, TheNeedleIsPartOfTheImageCacheKey) {
    State s = flat_state();
    const RenderFingerprint out = render_content(s.view(at(0.0))).fingerprint;
    place_needle(s, to_chamber(s, {2e-5, 2e-5, kSurface + 3e-6}));
    const RenderFingerprint in = render_content(s.view(at(0.0))).fingerprint;
    EXPECT_NE(in, out);
    place_needle(s, to_chamber(s, {2e-5, 2e-5, kSurface + 4e-6}));
    EXPECT_NE(render_content(s.view(at(0.0))).fingerprint, in);
    s.needle.adaptor = true;
    EXPECT_NE(render_content(s.view(at(0.0))).fingerprint, in);
}

TEST(NeedleVent, VentingRetractsAnInsertedNeedle) {
    State s = flat_state();
    warm_up(s);
    place_needle(s, kNeedleInsertPoint);
    ASSERT_EQ(text_of(run(s, op::Vent{}, warm_at())), "ok");
    EXPECT_FALSE(s.needle.inserted);
    expect_near(s.needle.tip_at(add_seconds(warm_at(), 10.0)), kNeedleRetracted, 1e-15);
}

}  // namespace
}  // namespace liftout_needle_test
}  // namespace korvel
