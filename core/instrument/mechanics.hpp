#pragma once
// Lifted-out pieces as rigid bodies: how a loose piece slides or tips when the needle pushes it
// and comes to rest on what lies below, and how a piece carried on the needle follows the tip,
// answers a bump into the specimen and picks up the milling done to it.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/base/vec3.hpp"
#include "core/instrument/needle.hpp"
#include "core/instrument/stage.hpp"
#include "core/scene/scene.hpp"

namespace korvel {

// ---- Loose pieces ----

// Each vector of a 3 x 3 set turned by `angle` about the unit `axis` (right-hand rule).
std::array<Vec3, 3> rotate_about_axis(const std::array<Vec3, 3>& vectors, Vec3 axis, double angle);
// One vector turned likewise.
Vec3 rotate_about_axis(Vec3 v, Vec3 axis, double angle);

// The 26 sample points of a piece (corners, edge midpoints, face centres of its region) in
// current coordinates.
std::array<Vec3, 26> block_vertices(const Body& body);
// The points p with reference - p . direction < 0.2 um, in their order.
std::vector<Vec3> support_vertices(std::span<const Vec3> points, double reference, Vec3 direction);
// The scene distance at each point: specimen with pieces joined, and the needle when present.
std::vector<double> vertex_distances(const Scene& scene, std::span<const Vec3> points);
// The scene without the needle and without the `piece` edits of piece `index`.
Scene scene_without_piece(const Scene& scene, std::uint64_t index);

// Moves the piece for a push at `contact`; `push` is the displacement the needle still wants to
// make, `down` the unit downward direction (holder frame). True when the piece tipped over.
bool push_block(const Scene& scene, Body& body, Vec3 contact, Vec3 push, Vec3 down);
// Lets the piece come to rest on the surface below; returns how far it dropped (m).
double settle_block(const Scene& scene, Body& body);

// ---- The piece on the needle ----

// Vertical force of one contact of a carried piece with the specimen (N).
inline constexpr double kContactForce = 1.5e-6;

// Needle-frame vectors to holder vectors: turned by the needle rotation about the shaft, then
// by the chamber-to-holder rotation.
std::array<Vec3, 3> needle_axes_to_holder(const std::array<Vec3, 3>& axes, double rotation,
                                          const SpecimenPose& pose);
// The inverse: holder vectors to needle-frame vectors.
std::array<Vec3, 3> holder_to_needle_axes(const std::array<Vec3, 3>& vectors, double rotation,
                                          const SpecimenPose& pose);
// Chamber directions to holder directions.
std::array<Vec3, 3> axes_to_holder(const std::array<Vec3, 3>& axes, const SpecimenPose& pose);

// The carried piece's Body posed for the needle at `tip` with the given rotation.
Body carried_body_pose(const Body& stored, const CarriedBlock& block, Vec3 tip, double rotation,
                       const SpecimenPose& pose);

// The 8 corners of the carried piece's region as chamber offsets from the tip.
std::array<Vec3, 8> carried_corner_offsets(const CarriedBlock& block, const Edit& region, double rotation);

// The load on the weld as the view reports it.
WeldLoad weld_load(const CarriedBlock& block);

// Scene edits (removals and additions) that touch one of the given pieces, as edits of those
// pieces in their as-cut coordinates.
std::vector<BodyEdit> collect_body_edits(std::span<const Edit> edits,
                                         std::span<const std::pair<std::uint64_t, Body>> pieces);
Edit edit_to_body_frame(const Edit& edit, const Body& body);

}  // namespace korvel
