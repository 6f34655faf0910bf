#pragma once
// Shared set-up of the needle and lift-out tests: a flat silicon surface through the eucentric
// point, a block cut out of it beside the holder's z axis, and the needle placed at rest.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/base/time.hpp"
#include "core/instrument/stage.hpp"
#include "core/scene/scene.hpp"
#include "core/state/session.hpp"
#include "core/state/state.hpp"

namespace korvel::testing {

inline constexpr Instant kT0{1'000'000'000'000'000};
inline Instant at(double seconds) { return add_seconds(kT0, seconds); }
inline constexpr double kUm = 1e-6;

// One operation as the gateway applies it: advance, apply, advance.
inline Result<void> run(State& state, const Operation& op, Instant t) {
    state.advance(t);
    Result<void> result = session::apply(state, op, t);
    state.advance(t);
    return result;
}

inline std::string text_of(const Result<void>& e) { return e.ok() ? std::string("ok") : e.error().text(); }

// Holder height of the eucentric point in a fresh state (m): the surface of `flat_state`.
inline constexpr double kSurface = 1.5e-4;

inline Edit box(EditKind kind, Material material, Vec3 centre, Vec3 half) {
    Edit e;
    e.kind = kind;
    e.material = material;
    e.centre = centre;
    e.half = half;
    return e;
}

// A silicon slab 100 um thick whose top passes through the eucentric point, with the Z link
// set and the electron column focused there: the needle may be inserted. The slab is one add
// edit; its sample points (multiples of 0.2 mm) lie far from the block of `cut_block`, so it
// never counts as a weld.
inline State flat_state() {
    State s = State::create(kT0);
    s.scene_mut().edits.push_back(
        box(EditKind::add, Material::Silicon, {0.0, 0.0, kSurface - 5e-5}, {4e-4, 4e-4, 5e-5}));
    s.link = LinkState::correct;
    return s;
}

// The block of `cut_block`: x in [15, 25] um, y in [17, 23] um, 8 um deep below the surface.
inline constexpr double kBx = 2e-5;
inline constexpr double kBy = 2e-5;
inline constexpr Vec3 kBlockCentre{kBx, kBy, kSurface - 4e-6};
inline constexpr Vec3 kBlockHalf{5e-6, 3e-6, 4e-6};

// Cuts 2 um wide trenches round the block, 10 um deep, and (when asked) a cut underneath.
inline void cut_block(State& s, bool sides = true, bool bottom = true) {
    std::vector<Edit>& e = s.scene_mut().edits;
    const double zc = kSurface - 4.5e-6;
    if (sides) {
        e.push_back(box(EditKind::remove, Material::Void, {kBx - 6e-6, kBy, zc}, {1e-6, 5e-6, 5.5e-6}));
        e.push_back(box(EditKind::remove, Material::Void, {kBx + 6e-6, kBy, zc}, {1e-6, 5e-6, 5.5e-6}));
        e.push_back(box(EditKind::remove, Material::Void, {kBx, kBy - 4e-6, zc}, {7e-6, 1e-6, 5.5e-6}));
        e.push_back(box(EditKind::remove, Material::Void, {kBx, kBy + 4e-6, zc}, {7e-6, 1e-6, 5.5e-6}));
    }
    if (bottom) {
        e.push_back(box(EditKind::remove, Material::Void, {kBx, kBy, kSurface - 9e-6}, {7e-6, 5e-6, 1e-6}));
    }
}

// Takes the cryo stage out of the nitrogen at kT0; from `warm_at()` on the chamber may be vented.
inline void warm_up(State& s) {
    CryoUpdate u;
    u.heat_exchanger_in = false;
    EXPECT_TRUE(run(s, op::SetCryo{u}, kT0).ok());
}
inline Instant warm_at() { return at(20000.0); }

inline void expect_near(Vec3 a, Vec3 b, double tolerance) {
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
}

// Holder point of a chamber point in the state at t, and back.
inline Vec3 to_holder(const State& s, Vec3 chamber, Instant t = kT0) {
    return chamber_to_holder(s.specimen_pose(t), chamber);
}
inline Vec3 to_chamber(const State& s, Vec3 holder, Instant t = kT0) {
    return holder_to_chamber(s.specimen_pose(t), holder);
}

// The needle inserted and at rest with its tip at a chamber point.
inline void place_needle(State& s, Vec3 tip) {
    s.needle.inserted = true;
    s.needle.from = tip;
    s.needle.to = tip;
    s.needle.duration = 0.0;
}

// The needle at rest with its tip `gap` above the middle of the block's top face.
inline Vec3 tip_over_block(const State& s, double gap) {
    return to_chamber(s, {kBx, kBy, kSurface + kNeedleTipRadius + gap});
}

// A platinum deposit round the tip that also reaches the block below it.
inline Edit weld_pad(const State& s, Vec3 tip_chamber, double half = 1.5e-6) {
    const Vec3 h = to_holder(s, tip_chamber);
    return box(EditKind::add, Material::PlatinumGis, {h.x, h.y, kSurface + 0.5e-6}, {half, half, 0.75e-6});
}

}  // namespace korvel::testing
