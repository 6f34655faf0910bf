#pragma once
// What the parts of the scene's queries share, for the scene's own sources alone (scene.hpp is
// the scene's face): the edit list applied at one point, the needle's shape and how the scene
// joins it, and the steps one part hands another.
//
// The parts: point_queries.cpp, the scene at a point; near_edits.cpp and near_edits_many.cpp, an
// indexed edit list applied with only the edits near a point or a batch of points
// (near_edits.hpp); pieces.cpp and pieces_many.cpp, the lifted-out pieces at a point and at
// batches of points (pieces.hpp); kept_balls.cpp, the balls kept between batches
// (kept_balls.hpp); batch_queries.cpp, the scene at batches of points; ray_queries.cpp, the
// marches, traces, openness and cavity jumps along rays.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>

#include "core/scene/scene.hpp"

namespace korvel::scene_detail {

inline constexpr double kInf = std::numeric_limits<double>::infinity();

// Applies an edit list in order. Consecutive removals are collected in `removed` and cut
// together at the next add or coat (or at the end), so a later add fills earlier cavities.
struct EditApplier {
    Sdf s;
    double removed = kInf;

    void step(const Edit& e, Vec3 p) {
        switch (e.kind) {
            case EditKind::remove: removed = std::min(removed, e.distance(p)); break;
            case EditKind::add: {
                s.d = std::max(s.d, -removed);
                removed = kInf;
                const double d = e.distance(p);
                if (d < s.d) s = {d, e.material};
                break;
            }
            case EditKind::coat:
                s.d = std::max(s.d, -removed);
                removed = kInf;
                if (s.d > 0.0) s.m = e.material;
                s.d = s.d - e.thickness();
                break;
            case EditKind::piece:
            default: break;
        }
    }

    Sdf finish() const { return {std::max(s.d, -removed), s.m}; }
};

inline Sdf apply_list(Sdf s, std::span<const Edit> list, Vec3 p) {
    EditApplier a{s};
    for (const Edit& e : list) a.step(e, p);
    return a.finish();
}

// The sum of the magnitudes of v's components: never below its length, and without a root.
inline double length_bound(Vec3 v) { return std::abs(v.x) + std::abs(v.y) + std::abs(v.z); }

// Constant arguments: the compiler folds these.
inline double cone_tan() { return std::tan(kNeedleConeHalfAngle); }
inline double cone_cos() { return std::cos(kNeedleConeHalfAngle); }

// Tip sphere, cone and shaft of the needle.
inline double needle_shape(const Needle& n, Vec3 p) {
    const Vec3 v = p - n.tip;
    const double h = dot(v, n.axis);
    if (h < 0.0) return length(v) - kNeedleTipRadius;  // behind the tip: the tip sphere
    const double radial = length(v - h * n.axis);
    const double cone = (radial - kNeedleTipRadius - h * cone_tan()) * cone_cos();
    return std::max(cone, radial - kNeedleShaftRadius);
}

// Whether the rows are orthonormal, to within rounding.
inline bool orthonormal(const std::array<Vec3, 3>& rows) {
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            const double want = i == j ? 1.0 : 0.0;
            if (!(std::abs(dot(rows[i], rows[j]) - want) <= 1e-12)) return false;
        }
    }
    return true;
}

// The needle minus cuts at distance `cut`, from its shape's and adaptor's distances there.
inline Sdf needle_less_cuts(double shape, double adaptor, double cut) {
    // At equal distance the needle wins over its adaptor.
    return {std::max(std::min(shape, adaptor), -cut),
            adaptor < shape ? Material::Copper : Material::Tungsten};
}

// The needle minus its cuts at p, from its shape's and adaptor's distances there.
inline Sdf cut_needle(const Needle& n, Vec3 p, double shape, double adaptor) {
    double cut = kInf;
    for (const Edit& slot : n.cuts) {
        if (slot.kind != kEmptySlot) cut = std::min(cut, slot.distance(p));
    }
    return needle_less_cuts(shape, adaptor, cut);
}

// Whether the needle has a cut.
inline bool has_cuts(const Needle& n) {
    return std::any_of(n.cuts.begin(), n.cuts.end(),
                       [](const Edit& slot) { return slot.kind != kEmptySlot; });
}

// The needle in place of s where it is strictly nearer (the specimen wins ties). Cuts only take
// material away, so where the uncut needle is not nearer they are not looked at; `cuts` says
// whether it has any (has_cuts).
inline void join_needle(const Needle& n, Vec3 p, Sdf& s, bool cuts) {
    const double shape = needle_shape(n, p);
    const double adaptor = n.adaptor_distance(p);
    if (!(std::min(shape, adaptor) < s.d)) return;
    const Sdf nd = cuts ? cut_needle(n, p, shape, adaptor) : needle_less_cuts(shape, adaptor, kInf);
    if (nd.d < s.d) s = nd;
}
inline void join_needle(const Needle& n, Vec3 p, Sdf& s) { join_needle(n, p, s, has_cuts(n)); }

// The edits, pieces and needle as Scene::apply adds them to the bare specimen's answers at n
// points (batch_queries.cpp).
void add_to_specimen(const Scene& scene, EditList list, const Vec3* p, std::size_t n, Sdf* out);

}  // namespace korvel::scene_detail
