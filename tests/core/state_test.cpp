/*
 * Tests for State, created by State::create at kT0 and read through view() at an instant. A fresh
 * state has fixed initial values and nothing pending. Moves are set by writing a from/to target
 * and a duration, and the tests read pending_at, view and fast_forward_span at chosen times.
 * surface_angle is checked on its own against the machine's column angle. The last test shows that
 * views share the scene until scene_mut copies it.
 */
#include <gtest/gtest.h>

#include <numbers>

#include "core/state/state.hpp"
#include "support/builders.hpp"

namespace korvel {
namespace core_state_test {
namespace {

using testing::at;
using testing::kT0;

// A fresh instrument has nothing moving, the stage at its target, and no pending moves, so
// fast_forward_span has nothing to wait for, whether the selection is empty or names the stage.
TEST(State, FreshInstrument) {
    const State state = State::create(kT0);
    const StateView v = state.view(kT0);
    EXPECT_FALSE(v.moving);
    EXPECT_EQ(v.link, LinkState::disabled);
    EXPECT_FALSE(v.touch.has_value());
    EXPECT_FALSE(v.patterning.has_value());
    EXPECT_EQ(v.stage, (StagePose{0.0, 0.0, 0.03183, 0.0, 0.0}));
    EXPECT_EQ(v.stage, v.stage_target);
    EXPECT_NEAR(v.specimen.z, -1.5e-4, 1e-15);
    EXPECT_EQ(v.holder.name, "Korvel holder");
    EXPECT_EQ(v.samples.grid1, (GridConfig{200, Film::holey, Load::cells}));
    EXPECT_EQ(v.samples.grid2, (GridConfig{200, Film::continuous, Load::empty}));
    EXPECT_EQ(v.machine.preset, MachinePreset::helios_hydra);
    EXPECT_EQ(v.machine.column_angle, 0.9075712110370514);
    EXPECT_TRUE(v.pending.empty());
    EXPECT_FALSE(v.electron.switching);
    EXPECT_EQ(v.electron.voltage, 5000.0);
    EXPECT_EQ(v.ion.species, IonSpecies::xe);
    EXPECT_EQ(v.manipulator.tip, kNeedleRetracted);
    EXPECT_EQ(v.manipulator.status, NeedleStatus::retracted);
    EXPECT_FALSE(state.fast_forward_span({}, kT0).has_value());
    EXPECT_FALSE(state.fast_forward_span({Pending::stage}, kT0).has_value());
}

// On a flat specimen the electron beam meets the surface at π/2 and the ion beam at π/2 minus the
// column angle. Tilting or pretilting by that angle brings the ion beam to π/2, so both count the
// same way.
TEST(State, SurfaceAngleFollowsTiltAndPretilt) {
    const double pi = std::numbers::pi;
    const Machine m = default_machine();
    SpecimenPose flat;
    EXPECT_DOUBLE_EQ(surface_angle(m, Beam::electron, flat), pi / 2);
    EXPECT_NEAR(surface_angle(m, Beam::ion, flat), pi / 2 - m.column_angle, 1e-15);
    SpecimenPose tilted;
    tilted.tilt = m.column_angle;
    EXPECT_NEAR(surface_angle(m, Beam::ion, tilted), pi / 2, 1e-7);
    SpecimenPose pretilted;
    pretilted.pretilt = m.column_angle;
    EXPECT_NEAR(surface_angle(m, Beam::ion, pretilted), pi / 2, 1e-7);
}

// The end of a move is exclusive: a 10 s move is pending at 9.99 s and no longer pending at 10 s.
// At 5 s the view shows x halfway, 0.025, while the target already reads 0.05.
TEST(State, StageMoveIsPendingUntilItEnds) {
    State state = State::create(kT0);
    state.stage.to.x = 0.05;
    state.stage.duration = 10.0;
    EXPECT_EQ(state.pending_at(at(9.99)), std::vector<Pending>{Pending::stage});
    EXPECT_TRUE(state.pending_at(at(10.0)).empty());
    const StateView mid = state.view(at(5));
    EXPECT_TRUE(mid.moving);
    EXPECT_DOUBLE_EQ(mid.stage.x, 0.025);
    EXPECT_EQ(mid.stage_target.x, 0.05);
}

// An empty selection waits for every move, so with a 10 s stage move and a 30 s needle move it
// gives 30 s. Selecting the needle when its duration is zero gives no span at all. Selecting only
// the stage ignores the longer needle move. A 524288.5 s stage move yields exactly 1048576 s.
TEST(State, FastForwardSpan) {
    struct Case {
        std::vector<Pending> which;
        double stage_seconds;
        double needle_seconds;
        std::optional<double> min;  // none: no span expected
        double max;
    };
    const Case cases[] = {
        {{Pending::stage}, 10.0, 0.0, 10.0, 10.1},
        {{Pending::needle}, 10.0, 0.0, std::nullopt, 0.0},
        {{}, 10.0, 30.0, 30.0, 30.1},
        {{Pending::stage}, 10.0, 30.0, 10.0, 10.1},
        {{Pending::stage}, 524288.5, 0.0, 1048576.0, 1048576.0},
    };
    for (const Case& c : cases) {
        State state = State::create(kT0);
        state.stage.to.x = 0.05;
        state.stage.duration = c.stage_seconds;
        state.needle.to = {0, 0, 0};
        state.needle.duration = c.needle_seconds;
        const auto span = state.fast_forward_span(c.which, kT0);
        if (!c.min) {
            EXPECT_FALSE(span.has_value());
            continue;
        }
        ASSERT_TRUE(span.has_value());
        // The span counts nanoseconds; dividing by 1e9 turns it into the seconds the cases give.
        const double s = static_cast<double>(*span) / 1e9;
        EXPECT_GE(s, *c.min);
        EXPECT_LE(s, c.max);
        // After the span, nothing selected is busy.
        const auto left = state.pending_at(kT0 + *span);
        for (Pending p : c.which) EXPECT_EQ(std::count(left.begin(), left.end(), p), 0);
    }
}

// The scene is copy-on-write: a view shares the state's scene pointer, and scene_mut copies it
// while the view still holds it.
TEST(State, ViewsShareTheSceneAndWritersCopyIt) {
    State state = State::create(kT0);
    const StateView v = state.view(kT0);
    EXPECT_EQ(v.scene.get(), state.scene.get());
    // v still holds the scene here, so this write goes to a fresh copy and v keeps mesh 200.
    state.scene_mut().specimen.grid2.mesh = 400;
    EXPECT_NE(v.scene.get(), state.scene.get());
    EXPECT_EQ(v.scene->specimen.grid2.mesh, 200u);
    const Scene* unique = state.scene.get();
    state.scene_mut().specimen.grid2.mesh = 300;
    EXPECT_EQ(state.scene.get(), unique);  // no other holder: written in place
}

}  // namespace
}  // namespace core_state_test
}  // namespace korvel
