// The pieces at batches of points: what every batch needs of a piece, kept per thread, the test
// that shows a whole batch clear of one, and the as-cut views of the points it may be nearer at.

#include "core/scene/pieces.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "core/scene/edit_lanes.hpp"
#include "core/scene/specimen/lanes.hpp"

namespace korvel {

using namespace scene_detail;

namespace {

// Whether the piece's region distance moves by at most the distance moved in the scene: a turn
// into as-cut coordinates and a box on orthonormal axes.
bool rigid(const Body& body) {
    return orthonormal(body.rotation) && orthonormal(body.region.axes) && body.region.shape == EditShape::box;
}

struct PiecesOf {
    std::uint64_t index = 0;  // EditIndex::id(); 0 for none
    const Scene* scene = nullptr;
    const Body* bodies = nullptr;
    std::vector<PieceFacts> facts;
};

}  // namespace

namespace scene_detail {

const std::vector<PieceFacts>& piece_facts(const Scene& scene, const EditIndex& index) {
    thread_local PiecesOf known;
    if (known.index == index.id() && known.scene == &scene && known.bodies == scene.bodies.data()) {
        return known.facts;
    }
    const std::span<const Edit> list = index.list();
    const std::span<const std::uint32_t> coats = index.coats();
    known.facts.clear();
    for (const std::uint32_t at : index.pieces()) {
        PieceFacts f;
        const std::uint64_t which = list[at].body_index();
        if (which >= scene.bodies.size()) {
            f.which = kNoPiece;  // no such piece: ignored
            known.facts.push_back(f);
            continue;
        }
        f.which = which;
        std::size_t first = at;
        for (const std::uint32_t k : index.pieces()) {
            if (list[k].body_index() == which) {
                first = k;
                break;
            }
        }
        f.later =
            static_cast<std::uint32_t>(std::upper_bound(coats.begin(), coats.end(), first) - coats.begin());
        const Body& body = scene.bodies[which];
        f.rigid = rigid(body);
        f.fixed = length(body.region.centre) + length(body.region.half);
        const std::array<Vec3, 3>& r = body.rotation;
        for (std::size_t i = 0; i < 3; ++i) {
            const Vec3 a = body.region.axes[i];
            f.axes[i] = a.x * r[0] + a.y * r[1] + a.z * r[2];
            f.offset[i] = dot(body.region.centre, a);
        }
        known.facts.push_back(f);
    }
    known.index = index.id();
    known.scene = &scene;
    known.bodies = scene.bodies.data();
    return known.facts;
}

}  // namespace scene_detail

namespace {

// Whether the piece is no nearer than what each of n points holds, shown by one bound around the
// first: a lower bound of the region's distance there less the spread of the points and the
// coats over the piece. That falls at or below the bound each point would work out for itself
// (region less coats, in the same order), which the piece never goes below; ties go to the
// specimen and a NaN distance keeps what it holds, as the points' own tests do.
//
// The region's distance is first bounded by the largest of the first point's distances beyond
// its faces (each |offset along an axis| - half), which the box distance never falls below: it
// is that largest where the point lies inside and the root of the sum of their squares where it
// lies outside. Each of those moves by at most the distance moved, so they need no root, no
// squares and no turn into as-cut coordinates (the region's axes come turned the other way).
// Where that does not show the piece clear, the point lies outside the region and the bound
// rests on the box distance from the same offsets.
template <typename CoatIt>
bool batch_clear_of_piece(const Body& body, const PieceFacts& facts, std::span<const Edit> list, CoatIt later,
                          CoatIt end, const Vec3* p, std::size_t n, double spread, const Sdf* out) {
    if (!facts.rigid) return false;
    const Vec3 u = p[0] - body.translation;
    const double o0 = std::abs(dot(u, facts.axes[0]) - facts.offset[0]) - body.region.half.x;
    const double o1 = std::abs(dot(u, facts.axes[1]) - facts.offset[1]) - body.region.half.y;
    const double o2 = std::abs(dot(u, facts.axes[2]) - facts.offset[2]) - body.region.half.z;
    if (std::isnan(o0 + o1 + o2)) return false;
    // Slack far beyond the rounding of the projections, of the turned axes and of the box
    // distance a point works out for itself (the sums of magnitudes stand for lengths they
    // never fall below; twice |u| for both u and the as-cut point, which is u turned).
    const double slack = 1e-12 + 1e-9 * (2.0 * length_bound(u) + spread + facts.fixed);
    const double moved = spread * (1.0 + 1e-9);
    // The largest of what the points hold, passing over NaN: a bound not below it is not below
    // any of them.
    double most = -kInf;
    for (std::size_t k = 0; k < n; ++k) most = out[k].d > most ? out[k].d : most;
    const auto clear_at = [&](double region) {
        double bound = region - moved - (slack + 1e-9 * std::abs(region));
        for (auto c = later; c != end; ++c) bound = bound - list[*c].thickness();
        return !std::isnan(bound) && !(bound < most);
    };
    const double beyond = std::max(std::max(o0, o1), o2);
    if (clear_at(beyond)) return true;
    if (!(beyond > 0.0)) return false;  // inside: the largest is the box distance itself
    const double m0 = std::max(o0, 0.0);
    const double m1 = std::max(o1, 0.0);
    const double m2 = std::max(o2, 0.0);
    return clear_at(std::sqrt(m0 * m0 + m1 * m1 + m2 * m2));
}

// The least number above x (x itself for +inf; x is never NaN here): std::nextafter(x, +inf)
// without the call.
inline double next_up(double x) {
    if (x == kInf) return x;
    if (x == 0.0) return std::numeric_limits<double>::denorm_min();
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    return std::bit_cast<double>(x > 0.0 ? bits + 1 : bits - 1);
}

}  // namespace

namespace scene_detail {

// join_piece_near at n <= 8 points at once: each piece where it may be nearer, its as-cut view
// worked out for those points together. `spread` is farthest_from_first of the points. Where
// `level` is given, point k's answer is needed only at or below level[k]: a piece that lies
// above it there is left out too (where it would have been taken, the answer lies above the level
// either way).
void join_pieces_many(const Scene& scene, const EditIndex& index, const Vec3* p, std::size_t n, double spread,
                      Sdf* out, const double* level) {
    const std::span<const Edit> list = index.list();
    const std::span<const std::uint32_t> coats = index.coats();
    // What a piece must come below at each point to be looked at: what the point holds, or just
    // above its level where that is lower.
    Sdf held[8];
    const Sdf* against = out;
    for (const PieceFacts& facts : piece_facts(scene, index)) {
        if (facts.which == kNoPiece) continue;
        const std::uint64_t which = facts.which;
        const Body& body = scene.bodies[which];
        const auto later = coats.begin() + facts.later;
        if (level != nullptr) {
            for (std::size_t k = 0; k < n; ++k) held[k] = {std::min(out[k].d, next_up(level[k])), out[k].m};
            against = held;
        }
        if (batch_clear_of_piece(body, facts, list, later, coats.end(), p, n, spread, against)) continue;
        // The piece is never nearer than its region less the coats over it: the points where it
        // may be nearer.
        Vec3 q[8];
        double region[8];
        std::size_t near[8];
        std::size_t m = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const Vec3 at_cut = body.as_cut(p[k]);
            const double d = body.region.distance(at_cut);
            double bound = d;
            for (auto c = later; c != coats.end(); ++c) bound = bound - list[*c].thickness();
            if (!(bound < against[k].d)) continue;
            q[m] = at_cut;
            region[m] = d;
            near[m++] = k;
        }
        if (m == 0) continue;
        // The specimen as it was where they lie in the piece, clipped to it, with its own edits.
        Sdf inner[8];
        specimen_eval_points(scene.specimen, q, m, inner);
        if (index.whole_scene()) {
            clipped_history_many(index, q, region, m, inner, body.prefix);
        } else {
            for (std::size_t j = 0; j < m; ++j) inner[j] = scene.as_it_was(q[j], body.prefix);
        }
        for (std::size_t j = 0; j < m; ++j) inner[j].d = std::max(inner[j].d, region[j]);
        // Its own edits, eight points at a time where the processor can.
        const EditIndex::PieceEdits* own = index.piece_edits(which);
        double below[8];
        double above[8];
        const bool lanes =
            own != nullptr && apply_edits_lanes(*own->index, own->all, q, m, inner, below, above);
        for (std::size_t j = 0; j < m; ++j) {
            Sdf s = inner[j];
            if (!lanes) {
                EditApplier a{s};
                for (const BodyEdit& be : scene.body_edits) {
                    if (be.body == which) a.step(be.edit, q[j]);
                }
                s = a.finish();
            }
            s.d = std::max(s.d, region[j]);
            // Coats made after the piece first joined cover it.
            for (auto c = later; c != coats.end(); ++c) {
                const Edit& coat = list[*c];
                if (s.d > 0.0) s.m = coat.material;
                s.d = s.d - coat.thickness();
            }
            Sdf& mine = out[near[j]];
            if (s.d < mine.d) mine = s;  // the specimen wins ties
        }
    }
}

}  // namespace scene_detail

}  // namespace korvel
