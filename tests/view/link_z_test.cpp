// Z link: how well the electron focus sits on the surface, and the relabelled z reading.

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "bench/long_recording.hpp"
#include "core/gateway/gateway.hpp"
#include "core/state/session.hpp"
#include "core/state/state.hpp"
#include "support.hpp"

namespace korvel {
namespace view_link_z_test {
namespace {

using testing::at;
using testing::kEucentricHeight;
using testing::kT0;
using testing::place_stage;
using testing::run;
using testing::slab;
using testing::text_of;

// A flat silicon top 100 um below the eucentric point: the electron lens is this far from it.
constexpr double kSurfaceTop = 5e-5;
constexpr double kLensToSurface = 0.004 + (kEucentricHeight - kSurfaceTop);

State flat_state() {
    State s = State::create(kT0);
    s.scene_mut().edits.push_back(slab(Material::Silicon, kSurfaceTop, 4e-5));
    return s;
}

void expect_same_pose(const SpecimenPose& a, const SpecimenPose& b) {
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.y, b.y);
    EXPECT_NEAR(a.z, b.z, 1e-15);
    EXPECT_EQ(a.tilt, b.tilt);
    EXPECT_EQ(a.rotation, b.rotation);
    EXPECT_EQ(a.pretilt, b.pretilt);
}

TEST(LinkZ, JudgesTheFocusAgainstTheSurfaceAndRelabelsZ) {
    struct Case {
        double focus_error;  // working distance minus lens-to-surface distance (m)
        LinkState expected;
    };
    for (const Case& c : std::vector<Case>{{5e-6, LinkState::correct},
                                           {-5e-6, LinkState::correct},
                                           {5e-5, LinkState::rough},
                                           {-5e-5, LinkState::rough},
                                           {5e-4, LinkState::unknown}}) {
        SCOPED_TRACE(c.focus_error);
        State s = flat_state();
        s.electron.working_distance = kLensToSurface + c.focus_error;
        const SpecimenPose before = s.specimen_pose(at(1.0));

        ASSERT_EQ(text_of(run(s, op::LinkZ{}, at(1.0))), "ok");
        EXPECT_EQ(s.link, LinkState{c.expected});
        const StateView v = s.view(at(1.0));
        EXPECT_EQ(v.link, c.expected);
        // The z reading now equals the working distance; the specimen has not moved.
        EXPECT_NEAR(v.stage.z, s.electron.working_distance, 1e-15);
        EXPECT_NEAR(v.stage_target.z, s.electron.working_distance, 1e-15);
        expect_same_pose(v.specimen, before);
        // Relabelling z changes nothing the beams see.
        EXPECT_NEAR(v.electron.sample_distance, kLensToSurface, 3e-9);
    }
}

TEST(LinkZ, WithoutASampleDistanceTheLinkIsUnknown) {
    State s = flat_state();
    // Edge-on to the electron beam: the sample distance is infinite.
    place_stage(s, {0.0, 0.0, kInitialStagePose.z, std::numbers::pi / 2.0, 0.0});
    ASSERT_TRUE(std::isinf(s.view(at(1.0)).electron.sample_distance));
    ASSERT_EQ(text_of(run(s, op::LinkZ{}, at(1.0))), "ok");
    EXPECT_EQ(s.link, LinkState::unknown);
    EXPECT_NEAR(s.stage.to.z, s.electron.working_distance, 1e-15);
}

TEST(LinkZ, StopsAMovingStageFirst) {
    State s = flat_state();
    StageMove m;
    m.x = 0.01;  // 2 s
    ASSERT_EQ(text_of(run(s, op::MoveStage{m}, kT0)), "ok");
    const SpecimenPose reached = s.specimen_pose(at(1.0));

    ASSERT_EQ(text_of(run(s, op::LinkZ{}, at(1.0))), "ok");
    const StateView v = s.view(at(1.5));
    EXPECT_FALSE(v.moving);
    EXPECT_DOUBLE_EQ(v.stage.x, 0.005);
    EXPECT_EQ(v.stage, v.stage_target);
    EXPECT_NEAR(v.stage.z, s.electron.working_distance, 1e-15);
    expect_same_pose(v.specimen, reached);
}

// link_z keeps the distance it traced while nothing the trace reads changes, and traces again
// after any change that reaches it: what it keeps is always what a fresh trace gives.
TEST(LinkZ, KeepsItsTraceOnlyWhileWhatItReadsStands) {
    State s = flat_state();
    s.electron.working_distance = kLensToSurface;
    double t = 0.0;
    auto link = [&](const char* after) {
        SCOPED_TRACE(after);
        t += 1.0;
        ASSERT_EQ(text_of(run(s, op::LinkZ{}, at(t))), "ok");
        ASSERT_TRUE(s.memo().link_trace.has_value());
        EXPECT_EQ(s.memo().link_trace->sample_distance, s.electron_sample_distance(at(t)));
    };
    link("nothing");
    EXPECT_EQ(s.link, LinkState::correct);
    const std::shared_ptr<const Scene> traced = s.memo().link_trace->scene;
    link("nothing again");
    EXPECT_EQ(s.memo().link_trace->scene, traced);

    // 50 um of ice over the surface, laid into the scene in place: the focus now misses by that.
    s.scene_mut().edits.push_back(Edit::coat_of(Material::Ice, 5e-5));
    link("a coat");
    EXPECT_EQ(s.link, LinkState::rough);
    // Half of it taken off again, then all of it: each is traced anew.
    s.scene_mut().edits.back() = Edit::coat_of(Material::Ice, 2.5e-5);
    link("a thinner coat");
    EXPECT_EQ(s.link, LinkState::rough);
    s.scene_mut().edits.pop_back();
    link("no coat");
    EXPECT_EQ(s.link, LinkState::correct);

    // The stage tilted, and the electron lens set farther off.
    place_stage(s, {0.0, 0.0, s.stage.to.z, 0.3, 0.0});
    link("a tilt");
    s.machine.sem_wd += 1e-4;
    link("another lens distance");
}

// A session that links often, among stage moves, heater turns laying frost and milling jobs,
// ends in the same state, entry for entry, whether link_z keeps its traces or traces every time.
TEST(LinkZ, AKeptTraceGivesTheStateATraceEveryTimeGives) {
    const Recording recording = bench::long_recording(1500);
    const Instant start = kT0;
    State kept = State::create(start);
    State fresh = State::create(start);
    for (std::size_t i = 0; i < recording.ops.size(); ++i) {
        const Recorded& entry = recording.ops[i];
        const Instant t = add_seconds(start, entry.t);
        for (State* s : {&kept, &fresh}) {
            if (s == &fresh) s->forget_link_trace();
            s->advance(t);
            (void)session::apply(*s, entry.op, t);
            s->advance(t);
        }
        ASSERT_EQ(kept.link, fresh.link) << "entry " << i;
        ASSERT_EQ(kept.stage.z_offset, fresh.stage.z_offset) << "entry " << i;
        ASSERT_EQ(kept.stage.to, fresh.stage.to) << "entry " << i;
        ASSERT_EQ(kept.touch, fresh.touch) << "entry " << i;
    }
    EXPECT_EQ(*kept.scene, *fresh.scene);
    EXPECT_NE(kept.link, LinkState::disabled);
}

TEST(LinkZ, GatewayAppliesAndRecordsIt) {
    Gateway gw(State::create(monotonic_now()));
    auto out = gw.operate(op::LinkZ{});
    ASSERT_TRUE(out.ok()) << out.error().text();
    const StateView& v = out.value().state();
    EXPECT_NE(v.link, LinkState::disabled);
    EXPECT_NEAR(v.stage.z, v.electron.working_distance, 1e-15);
    const Recording r = gw.recording_current();
    ASSERT_EQ(r.ops.size(), 1u);
    EXPECT_EQ(r.ops[0].op, Operation(op::LinkZ{}));
    EXPECT_FALSE(r.ops[0].error);
}

}  // namespace
}  // namespace view_link_z_test
}  // namespace korvel
