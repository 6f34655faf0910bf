// The scene at a point: the needle's distances, the specimen with its edits and pieces, the full
// scene, and its normal.

#include <algorithm>
#include <cmath>

#include "core/scene/pieces.hpp"
#include "core/scene/scene.hpp"
#include "core/scene/scene_internal.hpp"

namespace korvel {

using namespace scene_detail;

// ---- Needle ----

double Needle::uncut_distance(Vec3 p) const { return std::min(needle_shape(*this, p), adaptor_distance(p)); }

// The tip sphere, cone and shaft are never nearer than the cone's side plane through the axis
// and the shaft, each extended along the whole axis line: radial * cos - h * sin - r (for h < 0,
// by Cauchy-Schwarz, |v| >= radial * cos + |h| * sin) and radial - shaft radius. Both move by at
// most the distance moved (the radial and axial directions are orthogonal), and so does the
// adaptor box's distance. The slack covers the rounding of all of them many times over (the sums
// of magnitudes stand for the lengths they never fall below, without their roots).
double Needle::clearance(Vec3 p) const {
    if (!(std::abs(length_squared(axis) - 1.0) <= 1e-12)) return -kInf;
    const Vec3 v = p - tip;
    const double h = dot(v, axis);
    const double radial = length(v - h * axis);
    const double cone =
        radial * std::cos(kNeedleConeHalfAngle) - h * std::sin(kNeedleConeHalfAngle) - kNeedleTipRadius;
    double bound = std::max(cone, radial - kNeedleShaftRadius) - (1e-12 + 1e-9 * length_bound(v));
    if (adaptor) {
        const double a = adaptor_distance(p);
        bound = std::min(bound, a - (1e-12 + 1e-9 * (length_bound(p - adaptor->centre) + kAdaptorHalf.x)));
    }
    return std::isnan(bound) ? -kInf : bound;
}

double Needle::adaptor_distance(Vec3 p) const {
    if (!adaptor) return kInf;
    const Vec3 d = p - adaptor->centre;
    const double q0 = std::abs(dot(d, adaptor->axes[0])) - kAdaptorHalf.x;
    const double q1 = std::abs(dot(d, adaptor->axes[1])) - kAdaptorHalf.y;
    const double q2 = std::abs(dot(d, adaptor->axes[2])) - kAdaptorHalf.z;
    const double m0 = std::max(q0, 0.0);
    const double m1 = std::max(q1, 0.0);
    const double m2 = std::max(q2, 0.0);
    return std::sqrt(m0 * m0 + m1 * m1 + m2 * m2) + std::min(std::max(std::max(q0, q1), q2), 0.0);
}

// ---- Point queries ----

Sdf Scene::eval_specimen(Vec3 p, EditList list, bool join_bodies) const {
    const Sdf s = specimen_eval(specimen, p);
    if (list.empty()) return s;
    return edited_specimen(*this, s, p, list, join_bodies);
}

Sdf Scene::eval_needle(Vec3 p) const {
    if (!needle) return {kInf, Material::Tungsten};
    const Needle& n = *needle;
    return cut_needle(n, p, needle_shape(n, p), n.adaptor_distance(p));
}

double Scene::needle_distance_below(Vec3 p, double at_least) const {
    if (!needle) return kInf;
    const Needle& n = *needle;
    const double shape = needle_shape(n, p);
    const double adaptor = n.adaptor_distance(p);
    const double uncut = std::min(shape, adaptor);
    if (uncut >= at_least) return uncut;  // the cuts could only make it larger
    return cut_needle(n, p, shape, adaptor).d;
}

Sdf Scene::apply(Vec3 p, EditList list) const {
    Sdf s = eval_specimen(p, list, true);
    if (needle) join_needle(*needle, p, s);
    return s;
}

Vec3 Scene::normal(Vec3 p, double h, EditList list) const {
    // The vertical pair first: it shares its (x, y) with p, which the caller has usually just
    // evaluated, and the specimen keeps what it worked out for that column.
    const double zp = apply(p + Vec3{0.0, 0.0, h}, list).d;
    const double zm = apply(p - Vec3{0.0, 0.0, h}, list).d;
    const double xp = apply(p + Vec3{h, 0.0, 0.0}, list).d;
    const double xm = apply(p - Vec3{h, 0.0, 0.0}, list).d;
    const double yp = apply(p + Vec3{0.0, h, 0.0}, list).d;
    const double ym = apply(p - Vec3{0.0, h, 0.0}, list).d;
    return normal_from(xp, xm, yp, ym, zp, zm);
}

Vec3 normal_from(double xp, double xm, double yp, double ym, double zp, double zm) {
    const Vec3 n{xp - xm, yp - ym, zp - zm};
    const double len = length(n);
    // No usable gradient: report none and let the caller decide.
    if (!(len > 0.0) || !std::isfinite(len)) return {0.0, 0.0, 0.0};
    return n / len;
}

}  // namespace korvel

namespace korvel {

bool Scene::on_job_cut(Vec3 p, double tolerance) const {
    for (const auto& [first, end] : job_edits) {
        const std::uint64_t last = std::min<std::uint64_t>(end, edits.size());
        for (std::uint64_t i = first; i < last; ++i) {
            const Edit& e = edits[i];
            if (e.kind == EditKind::coat || e.kind == EditKind::piece) continue;
            if (std::fabs(e.distance(p)) <= tolerance) return true;
        }
    }
    return false;
}

}  // namespace korvel
