/*
 * Moves lifted-out pieces as rigid bodies and converts a carried piece between the needle, chamber
 * and holder frames. A Body maps as-cut points to current ones through rotation rows plus a
 * translation, and block_vertices samples the posed region. push_block slides the piece or tips it
 * about its leading edge, and each branch then calls settle_block to step it onto the nearest
 * surface. The carried-piece helpers pose the Body from the tip, give corners and weld capacities,
 * and re-express scene edits in a piece's as-cut frame.
 */
#include "core/instrument/mechanics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace korvel {

namespace {

// Within this of the lowest level (or the leading edge) a vertex supports the piece (m).
constexpr double kSupportBand = 2e-7;
// Resting band of a settling piece, and the step of the surface normal it moves along (m).
constexpr double kRestBand = 5e-8;
constexpr double kNormalStep = 5e-8;
// Nothing within this below: the piece stays where it is (m).
constexpr double kSettleReach = 0.002;
constexpr int kSettleIterations = 400;
// The shortest lever a tipping push is judged with (m).
constexpr double kShortestLever = 5e-7;

// Current position of an as-cut point: rotation^T q + translation.
Vec3 placed(const Body& body, Vec3 q) {
    // Each row of rotation is the current image of one as-cut axis, so q.x, q.y and q.z weight the
    // rows.
    return q.x * body.rotation[0] + q.y * body.rotation[1] + q.z * body.rotation[2] + body.translation;
}

Vec3 turned_by_rows(const std::array<Vec3, 3>& rows, Vec3 v) {
    return {dot(rows[0], v), dot(rows[1], v), dot(rows[2], v)};
}

}  // namespace

// ---- Loose pieces ----

Vec3 rotate_about_axis(Vec3 v, Vec3 axis, double angle) {
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    return v * c + cross(axis, v) * s + axis * (dot(axis, v) * (1.0 - c));
}

std::array<Vec3, 3> rotate_about_axis(const std::array<Vec3, 3>& vectors, Vec3 axis, double angle) {
    return {rotate_about_axis(vectors[0], axis, angle), rotate_about_axis(vectors[1], axis, angle),
            rotate_about_axis(vectors[2], axis, angle)};
}

std::array<Vec3, 26> block_vertices(const Body& body) {
    const Edit& r = body.region;
    std::array<Vec3, 26> out{};
    std::size_t n = 0;
    for (int i = -1; i <= 1; ++i) {
        for (int j = -1; j <= 1; ++j) {
            for (int l = -1; l <= 1; ++l) {
                // Every offset combination except the centre is kept: 6 face centres, 12 edge
                // midpoints and 8 corners make 26.
                if (i == 0 && j == 0 && l == 0) continue;
                const Vec3 q = r.centre + (i * r.half.x) * r.axes[0] + (j * r.half.y) * r.axes[1] +
                               (l * r.half.z) * r.axes[2];
                out[n++] = placed(body, q);
            }
        }
    }
    return out;
}

std::vector<Vec3> support_vertices(std::span<const Vec3> points, double reference, Vec3 direction) {
    std::vector<Vec3> out;
    for (const Vec3& p : points) {
        if (reference - dot(p, direction) < kSupportBand) out.push_back(p);
    }
    return out;
}

std::vector<double> vertex_distances(const Scene& scene, std::span<const Vec3> points) {
    std::vector<double> out;
    out.reserve(points.size());
    for (const Vec3& p : points) {
        double d = scene.eval_specimen(p).d;
        if (scene.needle) d = std::min(d, scene.eval_needle(p).d);
        out.push_back(d);
    }
    return out;
}

Scene scene_without_piece(const Scene& scene, std::uint64_t index) {
    Scene copy = scene;
    copy.needle.reset();
    std::erase_if(copy.edits,
                  [index](const Edit& e) { return e.kind == EditKind::piece && e.value == index; });
    return copy;
}

bool push_block(const Scene& scene, Body& body, Vec3 contact, Vec3 push, Vec3 down) {
    // Only the part of the push along the surface moves the piece.
    const Vec3 t = push - dot(push, down) * down;
    const double m = length(t);
    // The negated comparison also rejects a NaN length, so a push straight down leaves the piece
    // unmoved and returns false.
    if (!(m >= 1e-12)) return false;
    const Vec3 u = t / m;

    // The lowest vertices, and those of them on the leading edge.
    const std::array<Vec3, 26> v = block_vertices(body);
    double bottom = -std::numeric_limits<double>::infinity();
    for (const Vec3& p : v) {
        const double h = dot(p, down);
        if (!std::isnan(h)) bottom = std::max(bottom, h);
    }
    const std::vector<Vec3> support = support_vertices(v, bottom, down);
    double front = -std::numeric_limits<double>::infinity();
    for (const Vec3& p : support) front = std::max(front, dot(p, u));
    const std::vector<Vec3> edge = support_vertices(support, front, u);

    // Pushed high above a narrow base, the piece tips over its leading edge.
    const double lever = bottom - dot(contact, down);
    const double reach = front - dot(placed(body, body.region.centre), u);
    if (0.5 * lever > reach && edge.size() >= 2) {
        // It turns forwards, its top towards the push, about the first vertex of the edge.
        const Vec3 pivot = edge[0];
        const Vec3 across = cross(u, down);
        const Vec3 w = across / length(across);
        // The turn is the push length over the lever, with the lever at least 0.5 um, capped at a
        // quarter turn. A 1 um push with a 4 um lever gives 0.25 rad.
        const double angle = std::min(m / std::max(lever, kShortestLever), std::numbers::pi / 2.0);
        body.rotation = rotate_about_axis(body.rotation, w, angle);
        // Turning the translation about the pivot as well keeps the pivot vertex fixed while the
        // rows turn.
        body.translation = pivot + rotate_about_axis(body.translation - pivot, w, angle);
        settle_block(scene, body);
        return true;
    }
    // Otherwise it slides the whole way.
    body.translation += t;
    settle_block(scene, body);
    return false;
}

double settle_block(const Scene& scene, Body& body) {
    double dropped = 0.0;
    // Each pass takes the vertex nearest to material and moves the piece by that distance against
    // the surface normal there, which need not be straight down. There are at most 400 passes.
    for (int iteration = 0; iteration < kSettleIterations; ++iteration) {
        const std::array<Vec3, 26> v = block_vertices(body);
        const std::vector<double> d = vertex_distances(scene, v);
        std::size_t nearest = 0;
        for (std::size_t i = 1; i < d.size(); ++i) {
            if (d[i] < d[nearest]) nearest = i;
        }
        const double dist = d[nearest];
        if (dist < -kRestBand) {
            // Sunk into material: out along the normal.
            const Vec3 n = scene.normal(v[nearest], kNormalStep);
            // dist is negative here, so the piece is pushed outward, and that lift is not added to
            // dropped.
            body.translation -= dist * n;
            continue;
        }
        if (dist <= kRestBand) break;  // resting
        if (!(dist <= kSettleReach)) break;  // nothing below within reach (or no distance at all)
        const Vec3 n = scene.normal(v[nearest], kNormalStep);
        const double n2 = length_squared(n);
        // A NaN normal, or one of squared length at most 0.5, ends settling instead of stepping in
        // an unusable direction.
        if (std::isnan(n2) || n2 <= 0.5) break;  // no usable surface
        body.translation -= dist * n;
        // Example: a nearest vertex 1 um above a flat floor with normal +z lowers the piece 1 um
        // and makes dropped 1e-6. The next pass then finds it within 50 nm and stops.
        dropped += dist;
    }
    return dropped;
}

// ---- The piece on the needle ----

std::array<Vec3, 3> axes_to_holder(const std::array<Vec3, 3>& axes, const SpecimenPose& pose) {
    return {chamber_dir_to_holder(pose, axes[0]), chamber_dir_to_holder(pose, axes[1]),
            chamber_dir_to_holder(pose, axes[2])};
}

std::array<Vec3, 3> needle_axes_to_holder(const std::array<Vec3, 3>& axes, double rotation,
                                          const SpecimenPose& pose) {
    return axes_to_holder(rotate_about_axis(axes, kNeedleAxis, rotation), pose);
}

std::array<Vec3, 3> holder_to_needle_axes(const std::array<Vec3, 3>& vectors, double rotation,
                                          const SpecimenPose& pose) {
    const std::array<Vec3, 3> chamber{holder_dir_to_chamber(pose, vectors[0]),
                                      holder_dir_to_chamber(pose, vectors[1]),
                                      holder_dir_to_chamber(pose, vectors[2])};
    // Undoes needle_axes_to_holder in reverse order: holder to chamber first, then the needle
    // rotation turned back.
    return rotate_about_axis(chamber, kNeedleAxis, -rotation);
}

Body carried_body_pose(const Body& stored, const CarriedBlock& block, Vec3 tip, double rotation,
                       const SpecimenPose& pose) {
    Body b = stored;
    // The needle-frame origin is turned with the needle, added to the chamber tip, and only then
    // moved into the holder frame. The rows become the as-cut axes in holder coordinates, as
    // placed expects.
    b.translation = chamber_to_holder(pose, tip + rotate_about_axis(block.origin, kNeedleAxis, rotation));
    b.rotation = needle_axes_to_holder(block.axes, rotation, pose);
    return b;
}

std::array<Vec3, 8> carried_corner_offsets(const CarriedBlock& block, const Edit& region, double rotation) {
    std::array<Vec3, 8> out{};
    for (int i = 0; i < 8; ++i) {
        const double s0 = (i & 1) ? 1.0 : -1.0;
        const double s1 = (i & 2) ? 1.0 : -1.0;
        const double s2 = (i & 4) ? 1.0 : -1.0;
        const Vec3 q = region.centre + (s0 * region.half.x) * region.axes[0] +
                       (s1 * region.half.y) * region.axes[1] + (s2 * region.half.z) * region.axes[2];
        const Vec3 local = block.origin + q.x * block.axes[0] + q.y * block.axes[1] + q.z * block.axes[2];
        // Only the needle rotation is applied, so the result stays a chamber offset from the tip.
        out[static_cast<std::size_t>(i)] = rotate_about_axis(local, kNeedleAxis, rotation);
    }
    return out;
}

WeldLoad weld_load(const CarriedBlock& block) {
    // The swing weakens the weld: 0 rad keeps it whole, 0.1 rad leaves 0.8, and from 0.5 rad on it
    // holds nothing.
    const double derate = std::max(1.0 - 2.0 * block.swung, 0.0);
    WeldLoad l;
    l.mass = block.mass;
    l.weight = 9.81 * block.mass;
    l.force_capacity = block.weld_strength * block.weld_area * derate;
    // area^1.5 / 6 equals a^3 / 6 for a square of side a = sqrt(area). With 1 um^2 and 1e8 Pa, the
    // force capacity is 1e-4 N and the moment capacity about 1.7e-11 N m.
    l.moment_capacity = block.weld_strength * std::pow(block.weld_area, 1.5) / 6.0 * derate;
    l.force = block.force;
    l.moment = block.moment;
    l.swung = block.swung;
    return l;
}

Edit edit_to_body_frame(const Edit& edit, const Body& body) {
    Edit e = edit;
    e.centre = body.as_cut(edit.centre);
    for (std::size_t i = 0; i < 3; ++i) e.axes[i] = turned_by_rows(body.rotation, edit.axes[i]);
    return e;
}

std::vector<BodyEdit> collect_body_edits(std::span<const Edit> edits,
                                         std::span<const std::pair<std::uint64_t, Body>> pieces) {
    std::vector<BodyEdit> out;
    for (const Edit& e : edits) {
        if (e.kind != EditKind::remove && e.kind != EditKind::add) continue;
        for (const auto& [index, body] : pieces) {
            const Vec3 region_centre = placed(body, body.region.centre);
            // Compares bounding spheres, using the lengths of the half-extent vectors as radii. An
            // edit near a piece can therefore be included without touching it, and one edit yields
            // one entry per piece it may touch.
            if (length(e.half) + length(body.region.half) > length(e.centre - region_centre)) {
                out.push_back({index, edit_to_body_frame(e, body)});
            }
        }
    }
    return out;
}

}  // namespace korvel
