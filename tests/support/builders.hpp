#pragma once
// Builders shared by the tests of several areas: a clock origin with instants counted from it,
// a box-shaped scene edit, and a fresh instrument's view, with an edit added if asked.

#include <cmath>
#include <memory>
#include <utility>

#include "core/base/time.hpp"
#include "core/scene/scene.hpp"
#include "core/state/state.hpp"

namespace korvel::testing {

// An arbitrary clock origin, far from zero so that back-dated instants stay positive.
inline constexpr Instant kT0{1'000'000'000'000'000};

// kT0 plus (or, for a negative span, minus) the given seconds.
inline Instant at(double seconds) {
    return seconds < 0.0 ? kT0 - nanos_from_seconds(-seconds) : add_seconds(kT0, seconds);
}

// A box-shaped edit: `half` holds its half extents along the holder axes.
inline Edit box(EditKind kind, Vec3 centre, Vec3 half, Material m = Material::Silicon) {
    Edit e;
    e.kind = kind;
    e.material = m;
    e.centre = centre;
    e.half = half;
    return e;
}

// A new instrument's view at the instant it was created, both columns active (the chamber
// starts pumped).
inline StateView fresh_view() {
    const Instant t0{1'000'000'000};
    StateView view = State::create(t0).view(t0);
    view.electron.active = true;
    view.ion.active = true;
    return view;
}

// `view` over a copy of its scene with `edit` added last.
inline StateView with_edit(const StateView& view, const Edit& edit) {
    StateView out = view;
    auto scene = std::make_shared<Scene>(*view.scene);
    scene->edits.push_back(edit);
    out.scene = std::move(scene);
    return out;
}

}  // namespace korvel::testing
