#pragma once
// Edits applied to several points at once, a vector of the chosen target at a time: every lane
// takes the very operations, in the same order, that the scene's edit list applies to one point
// (EditApplier in scene_internal.hpp), so every lane's answer is bit for bit the scalar one.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/scene/edit_index.hpp"
#include "core/scene/scene.hpp"

namespace korvel {

// The edits of the index's list at the positions `order` (ascending) applied to out[k] at p[k]
// for k < n <= kSpecimenLanes, as the list applies them with the edits left out removed: an
// addition left out between two edits applied still ends the removals pending. below[k] and above[k] receive the
// most -s.d and s.d reached on the way (starting from out[k]). Returns false, doing nothing,
// where the specimen's vector code does not run (specimen_lanes_vectorised()).
bool apply_edits_lanes(const EditIndex& index, std::span<const std::uint32_t> order, const Vec3* p,
                       std::size_t n, Sdf* out, double* below, double* above);

}  // namespace korvel
