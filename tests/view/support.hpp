#pragma once
// Shared helpers for the state-view tests: operations applied as the gateway applies them, and
// solid blocks placed under the beams through the scene's edit list. The clock (kT0, at) comes
// from support/builders.hpp.

#include <optional>
#include <string>

#include "core/base/time.hpp"
#include "core/scene/scene.hpp"
#include "core/state/session.hpp"
#include "core/state/state.hpp"
#include "support/builders.hpp"

namespace korvel::testing {

// One operation as the gateway applies it: advance, apply, advance.
inline Result<void> run(State& state, const Operation& op, Instant t) {
    state.advance(t);
    Result<void> result = session::apply(state, op, t);
    state.advance(t);
    return result;
}

inline std::string text_of(const Result<void>& e) { return e.ok() ? std::string("ok") : e.error().text(); }

// Height of the eucentric point above the holder plane in a fresh state (m).
inline constexpr double kEucentricHeight = 1.5e-4;

// A solid box of `material` whose top face lies at holder height `top`, `thickness` deep,
// 0.8 mm wide, centred on the holder's z axis (under both beams in a fresh state).
inline Edit slab(Material material, double top, double thickness) {
    Edit e;
    e.kind = EditKind::add;
    e.material = material;
    e.centre = {0.0, 0.0, top - thickness / 2.0};
    e.half = {4e-4, 4e-4, thickness / 2.0};
    return e;
}

// Puts the stage at rest at a pose, without travel or collision checks.
inline void place_stage(State& state, const StagePose& pose) {
    state.stage.from = pose;
    state.stage.to = pose;
    state.stage.duration = 0.0;
}

}  // namespace korvel::testing
