#pragma once
// Shared helpers for the patterning tests: a flat silicon block under a beam that looks
// straight down, and patterns built in one line.

#include <optional>

#include "core/instrument/patterning.hpp"
#include "core/scene/scene.hpp"
#include "view/support.hpp"

namespace korvel::testing {

// Top of the silicon block every planner test mills into (holder z, m).
inline constexpr double kBlockTop = 5e-5;

// A scene whose surface under the holder's z axis is flat silicon at kBlockTop, 40 um deep.
inline Scene silicon_block() {
    Scene s;
    s.edits.push_back(slab(Material::Silicon, kBlockTop, 4e-5));
    return s;
}

// A beam looking straight down the holder's z axis: image x along holder x, y along holder y.
inline BeamFrame straight_down() {
    return {{0.0, 0.0, 1e-4}, {1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, -1.0}};
}

inline BeamSnapshot beam_of(double current, double probe = 1e-7, IonSpecies species = IonSpecies::xe) {
    return {current, probe, species};
}

inline Pattern pattern(PatternShape shape, double sx, double sy, double depth,
                       std::optional<AppFile> application = std::nullopt) {
    Pattern p;
    p.shape = shape;
    p.size = {sx, sy};
    p.depth = depth;
    p.application = application;
    return p;
}

// Plans one pattern on `scene` at instant kT0; the planner's error text, or the plan.
inline Result<PatternPlan> plan_one(const Pattern& p, const Scene& scene, const BeamSnapshot& beam,
                                    const BeamFrame& frame = straight_down()) {
    Result<PatterningJob> job = plan_patterns({p}, 1.0, scene, frame, beam, nullptr, kT0, kT0);
    if (!job) return job.error();
    return job.value().plans.at(0);
}

}  // namespace korvel::testing
