// The swept collision check of stage moves: the stage stops short of the chamber parts and
// raises the alarm, and the move still succeeds.

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "core/instrument/stage.hpp"
#include "core/scene/scene.hpp"
#include "core/state/state.hpp"
#include "support/builders.hpp"

namespace korvel {
namespace stage_collision_test {
namespace {

using testing::at;
using testing::kT0;

StageMove to_z(double z) {
    StageMove m;
    m.z = z;
    return m;
}

// An aluminium block on the holder, 10 mm square, its top 1 mm above the holder plane:
// higher than anything of the bare specimen, so the pole piece meets it first. The pole
// piece lies over it when the z reading falls below 0.02768 + 0.001.
Edit block(double top = 0.001) {
    Edit e;
    e.kind = EditKind::add;
    e.material = Material::Aluminium;
    e.centre = {0.0, 0.0, top - 0.0005};
    e.half = {0.005, 0.005, 0.0005};
    return e;
}

State with_block() {
    State s = State::create(kT0);
    s.scene_mut().edits.push_back(block());
    return s;
}

// No probe point of the given parts lies inside the committed specimen at t.
bool clear_at(const State& s, Instant t, bool gas, std::optional<Vec3> tip = std::nullopt) {
    const SpecimenPose pose = s.specimen_pose(t);
    for (const HazardPoint& h : stage_hazards(s.machine, gas, tip)) {
        if (s.scene->eval_specimen(chamber_to_holder(pose, h.point)).d < 0.0) return false;
    }
    return true;
}

TEST(StageCollision, StopsShortOfThePolePiece) {
    // Raising z from 0.03183 to 0.0242 crosses the block top at step 16.5 of 40: the 17th
    // step would strike, so the stage stops at 16/40 of the way.
    State s = with_block();
    const StagePose c = s.stage.pose_at(kT0);
    ASSERT_TRUE(s.move_stage(to_z(0.0242), kT0).ok());  // a collision is no error
    EXPECT_EQ(s.touch, TouchedPart::sem_pole_piece);
    StagePose target = c;
    target.z = 0.0242;
    EXPECT_EQ(s.stage.to, pose_between(c, target, 16.0 / 40.0));
    EXPECT_EQ(s.stage.from, c);
    EXPECT_EQ(s.stage.start, kT0);
    EXPECT_NEAR(s.stage.duration, (0.03183 - 0.0242) * 0.4 / 0.002, 1e-12);
    EXPECT_TRUE(clear_at(s, at(100.0), false));
    // The next step would have been inside the block.
    State further = s;
    further.stage.to = pose_between(c, target, 17.0 / 40.0);
    EXPECT_FALSE(clear_at(further, at(100.0), false));

    // The next accepted move clears the alarm; a refused one leaves it.
    ASSERT_FALSE(s.move_stage(to_z(1.0), at(10.0)).ok());
    EXPECT_EQ(s.touch, TouchedPart::sem_pole_piece);
    ASSERT_TRUE(s.move_stage(to_z(0.03), at(10.0)).ok());
    EXPECT_FALSE(s.touch);
    EXPECT_EQ(s.stage.to.z, 0.03);
}

// The first of the sweep's 40 steps from c to target at which a probe point lies inside the
// specimen, by the whole edit list evaluated point by point; 41 for none.
int first_strike(const State& s, StagePose c, StagePose target) {
    for (int k = 1; k <= 40; ++k) {
        const SpecimenPose pose = s.stage.specimen_pose(pose_between(c, target, k / 40.0));
        for (const HazardPoint& h : stage_hazards(s.machine, false, std::nullopt)) {
            if (s.scene->eval_specimen(chamber_to_holder(pose, h.point)).d < 0.0) return k;
        }
    }
    return 41;
}

// Coats over the block (frost laid at every heater turn, in a long session hundreds of them)
// raise what the pole piece meets: the sweep, which asks an index and skips points that are
// surely clear, stops where the whole list says, with one coat or many, and again after the
// scene has changed under a kept index.
TEST(StageCollision, CoatsCountInTheSweepLikeTheWholeList) {
    struct Case {
        int coats;
        double total;  // m
    };
    int bare_strike = 0;
    for (const Case& c : {Case{0, 0.0}, Case{1, 3e-4}, Case{400, 3e-4}, Case{1000, 1e-4}}) {
        SCOPED_TRACE(c.coats);
        State s = with_block();
        for (int i = 0; i < c.coats; ++i) {
            s.scene_mut().edits.push_back(Edit::coat_of(Material::Ice, c.total / c.coats));
        }
        // A first move builds the index; a coat more after it must not be missed.
        ASSERT_TRUE(s.move_stage(to_z(0.03), kT0).ok());
        if (c.coats > 0) s.scene_mut().edits.push_back(Edit::coat_of(Material::Ice, 1e-6));
        const Instant t1 = at(100.0);
        const StagePose from = s.stage.pose_at(t1);
        StagePose target = from;
        target.z = 0.0242;
        const int k = first_strike(s, from, target);
        ASSERT_LE(k, 40);
        if (c.coats == 0) {
            bare_strike = k;
        } else {
            EXPECT_LT(k, bare_strike);  // the coats do stand in the way
        }
        ASSERT_TRUE(s.move_stage(to_z(0.0242), t1).ok());
        EXPECT_EQ(s.touch, TouchedPart::sem_pole_piece);
        EXPECT_EQ(s.stage.to, pose_between(from, target, (k - 1) / 40.0));
    }
}

TEST(StageCollision, FirstStepCollisionLeavesTheStageWhereItWas) {
    State s = with_block();
    // Stand 20 um below contact, then drive up: the first step already strikes.
    ASSERT_TRUE(s.stage.move_to(to_z(0.02870), kT0).ok());
    const Instant t1 = at(10.0);
    const StagePose c = s.stage.pose_at(t1);
    ASSERT_TRUE(s.move_stage(to_z(0.0200), t1).ok());
    EXPECT_EQ(s.touch, TouchedPart::sem_pole_piece);
    EXPECT_EQ(s.stage.from, c);
    EXPECT_EQ(s.stage.to, c);
    EXPECT_EQ(s.stage.duration, 0.0);
    EXPECT_FALSE(s.stage.moving_at(t1));
}

TEST(StageCollision, MoveClearOfEverythingStands) {
    State s = with_block();
    StageMove m;
    m.x = 0.02;
    m.tilt = 0.5;
    ASSERT_TRUE(s.move_stage(m, kT0).ok());
    EXPECT_FALSE(s.touch);
    EXPECT_EQ(s.stage.to.x, 0.02);
    EXPECT_EQ(s.stage.to.tilt, 0.5);
}

TEST(StageCollision, GasNozzleAndNeedleCountOnlyWhileIn) {
    // The nozzle's first point and a needle tip 0.5 mm up both lie within 1 mm of the
    // eucentric point, inside the block's height: any move then stops at once.
    StageMove sideways;
    sideways.x = 0.001;
    {
        State s = with_block();
        ASSERT_TRUE(s.move_stage(sideways, kT0).ok());
        EXPECT_FALSE(s.touch);
        EXPECT_EQ(s.stage.to.x, 0.001);
    }
    {
        State s = with_block();
        s.gis_ports[2].inserted = true;
        ASSERT_TRUE(s.move_stage(sideways, kT0).ok());
        EXPECT_EQ(s.touch, TouchedPart::gis_nozzle);
        EXPECT_EQ(s.stage.to.x, 0.0);
    }
    {
        State s = with_block();
        s.needle.inserted = true;
        s.needle.from = s.needle.to = {0.0, 0.0, 0.0005};
        ASSERT_TRUE(s.move_stage(sideways, kT0).ok());
        EXPECT_EQ(s.touch, TouchedPart::easylift_needle);
        EXPECT_EQ(s.stage.to.x, 0.0);
    }
    {
        // Retracted but still travelling counts too; at rest outside it does not.
        State s = with_block();
        s.needle.from = {0.0, 0.0, 0.0005};
        s.needle.to = kNeedleRetracted;
        s.needle.motion_start = kT0;
        s.needle.duration = 3.0;
        ASSERT_TRUE(s.move_stage(sideways, kT0).ok());
        EXPECT_EQ(s.touch, TouchedPart::easylift_needle);
        ASSERT_TRUE(s.move_stage(sideways, at(5.0)).ok());
        EXPECT_FALSE(s.touch);
    }
}

TEST(StageCollision, CarriedBlockIsNoObstacle) {
    // A piece of the block lifted out and held 2.1 mm up (top at 3.1 mm): the pole piece
    // meets it at step 5.5 of 40, unless the needle carries it.
    auto scene_with_piece = [](State& s) {
        Scene& scene = s.scene_mut();
        Body piece;
        piece.region.centre = {0.0, 0.0, 0.0005};
        piece.region.half = {0.0006, 0.0006, 0.0005};
        piece.prefix = 1;
        piece.translation = {0.0, 0.0, 0.0021};
        scene.bodies.push_back(piece);
        scene.edits.push_back(Edit::piece_of(0));
    };
    {
        State s = with_block();
        scene_with_piece(s);
        const StagePose c = s.stage.pose_at(kT0);
        ASSERT_TRUE(s.move_stage(to_z(0.0242), kT0).ok());
        EXPECT_EQ(s.touch, TouchedPart::sem_pole_piece);
        StagePose target = c;
        target.z = 0.0242;
        EXPECT_EQ(s.stage.to, pose_between(c, target, 5.0 / 40.0));
    }
    {
        State s = with_block();
        scene_with_piece(s);
        s.needle.carried = CarriedBlock{};
        s.needle.carried->body = 0;
        const StagePose c = s.stage.pose_at(kT0);
        ASSERT_TRUE(s.move_stage(to_z(0.0242), kT0).ok());
        EXPECT_EQ(s.touch, TouchedPart::sem_pole_piece);
        StagePose target = c;
        target.z = 0.0242;
        EXPECT_EQ(s.stage.to, pose_between(c, target, 16.0 / 40.0));
        EXPECT_EQ(s.scene->edits.size(), 2u);  // the scene itself keeps the piece
    }
}

TEST(StageCollision, StopsShortEvenOutsideANarrowedTiltRange) {
    // The machine narrowed the tilt range while the stage stood at 0.3 rad. A move back into
    // the range that strikes on the way still stops short, at a tilt the range no longer
    // admits, rather than driving on into the block.
    State s = with_block();
    s.stage.from.tilt = s.stage.to.tilt = 0.3;
    s.stage.tilt_range = {-0.2, 0.2};
    const StagePose c = s.stage.pose_at(kT0);
    StageMove m;
    m.z = 0.0242;
    m.tilt = 0.1;
    ASSERT_TRUE(s.move_stage(m, kT0).ok());
    EXPECT_EQ(s.touch, TouchedPart::sem_pole_piece);
    EXPECT_GT(s.stage.to.tilt, 0.2);
    EXPECT_EQ(s.stage.from, c);
    EXPECT_GT(s.stage.to.z, 0.0242);
    EXPECT_TRUE(clear_at(s, at(100.0), false));
}

}  // namespace
}  // namespace stage_collision_test
}  // namespace korvel
