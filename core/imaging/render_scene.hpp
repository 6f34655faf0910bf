#pragma once
// The part of a view's scene an image must evaluate, shared by every renderer: the edits that
// can reach its footprint and how far a ray may jump through each one's cavity.

#include <span>
#include <vector>

#include "core/base/vec3.hpp"
#include "core/scene/scene.hpp"

namespace korvel {

// The scene a view without one renders: nothing but the empty chamber.
const Scene& empty_scene();

// Whether an edit can reach the image footprint: coats and piece edits always; a removal or
// addition when its bounding sphere overlaps the footprint's rectangle across the beam.
bool edit_in_view(const Edit& edit, Vec3 centre, Vec3 right, double right_span, Vec3 up, double up_span);

// The scene's edits the image must evaluate, in order: all of them while any lifted-out piece
// exists, else those in view. `full_right` and `full_up` span the whole image.
std::vector<Edit> select_edits(const Scene& scene, Vec3 centre, Vec3 full_right, Vec3 full_up);

// One margin per selected edit: for a box removal that no later addition may overlap, the
// thickness later coats add to its walls; -1 for every edit a ray must not jump through.
std::vector<double> coat_margins(std::span<const Edit> selected);

}  // namespace korvel
