// A piece at one point: its as-cut view, the as-cut history clipped to its region, and how the
// scene joins it.
//
// A piece is the specimen as it was when cut, clipped to its region: max(d, region) keeps the
// material and turns every distance at or below the region's into the region's. So an edit of
// the as-cut history matters at a point only where it may lift the distance above a level, the
// clip level, at or below which every later step leads to the same clipped answer. Going back
// from the end of the history, where the level is the region's distance:
//  - a removal takes the larger of the distance and -e: at or below the level before it is at or
//    below the level after it, so the level stays;
//  - a coat lowers the distance by its thickness and gives its material where the distance is
//    above zero: the level before it is the level after it plus the thickness, and at most zero,
//    where the coat gives no material;
//  - an addition at distance d takes over where it is nearer: the level before it is at most d
//    too, where it takes nothing.
// A removal whose -e is at or below the level after it changes nothing: the distance stays at or
// below the level, or was above -e already. So only the removals within -level of the point
// need looking at, with every addition and coat.

#include "core/scene/pieces.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <vector>

#include "core/scene/edit_lanes.hpp"
#include "core/scene/near_edits.hpp"

namespace korvel {

using namespace scene_detail;

namespace {

// The least clip level over the history before `limit` of the index's list at points within
// `spread` of q whose region distances are at least `region`: at most the level after every
// removal at each of them. NaN where it cannot be worked out. (The level only falls with the
// region's distance and with the additions' distances, which fall by at most the spread.)
double least_clip_level(const EditIndex& index, std::size_t limit, Vec3 q, double spread, double region) {
    const std::span<const Edit> list = index.list();
    const std::span<const std::uint32_t> coats = index.coats();
    const std::span<const std::uint32_t> adds = index.additions();
    auto c = std::lower_bound(coats.begin(), coats.end(), limit);
    auto a = std::lower_bound(adds.begin(), adds.end(), limit);
    double level = region;
    double least = level;
    // Back from the end over the coats and additions.
    while (c != coats.begin() || a != adds.begin()) {
        if (a == adds.begin() || (c != coats.begin() && *(c - 1) > *(a - 1))) {
            // Lowered by more than the rounding of the subtraction, so that a distance at or
            // below it lands at or below the level after the coat.
            const double up = level + list[*--c].thickness();
            level = std::min(up - (1e-12 + 1e-9 * std::abs(up)), 0.0);
        } else {
            level = std::min(level, list[*--a].distance(q) - spread);
        }
        if (std::isnan(level)) return level;
        least = std::min(least, level);
    }
    return least;
}

}  // namespace

namespace scene_detail {

// The history before `limit` of the index's list applied to out[k] at q[k] for n <= 8 points of
// a piece, as far as the clip to the region (at distance region[k]) can tell: every addition
// and coat, and the removals within -level of each point, eight points at a time where the
// processor can. Once clipped, the very bits the whole history gives.
void clipped_history_many(const EditIndex& index, const Vec3* q, const double* region, std::size_t n,
                          Sdf* out, std::size_t limit) {
    const std::span<const Edit> list = index.list();
    limit = std::min(limit, list.size());
    // One level for all the points, from the nearest region distance among them. The farthest
    // move is the root of the largest square (widened as moved_from widens it), which is the
    // largest of the points' own: a move that is not a number leaves both as they were.
    double spread_squared = 0.0;
    double nearest = kInf;
    bool unknown = false;
    for (std::size_t k = 0; k < n; ++k) {
        spread_squared = std::max(spread_squared, length_squared(q[k] - q[0]));
        nearest = std::min(nearest, region[k]);
        unknown = unknown || std::isnan(region[k]);
    }
    const double spread = std::sqrt(spread_squared) * (1.0 + 1e-9);
    const double level = unknown ? std::numeric_limits<double>::quiet_NaN()
                                 : least_clip_level(index, limit, q[0], spread, nearest);
    const double radius = std::isnan(level) ? kInf : std::max(-level, 0.0);
    // The removals around the first point reaching the others too, kept for the next points.
    const Found around = edits_near(index, q[0], radius + spread, 0.0, limit);
    double moved_squared = 0.0;  // of the farthest of the points from the search's centre
    for (std::size_t k = 0; k < n; ++k)
        moved_squared = std::max(moved_squared, length_squared(q[k] - around.at));
    const double moved = std::sqrt(moved_squared) * (1.0 + 1e-9);
    const bool reached = radius + moved <= around.removals;
    thread_local std::vector<EditIndex::Near> wider;
    thread_local std::vector<std::uint32_t> removals;
    removals.clear();
    if (reached) {
        // Found in list order. A removal is left out where it lies at least the radius from every
        // point (a memory kept for other points may reach far wider), or where another removal of
        // its run is surely nearer at every point: only the least of a run cuts, and should that
        // one lie beyond the radius, so does this one.
        const double cut_off = 2.0 * moved;
        for (const NearEdit& e : *around.edits) {
            if (!e.removal || e.lo - moved >= radius || e.run_gap > cut_off) continue;
            removals.push_back(e.at);
        }
    } else {
        wider.clear();
        index.find_near(q[0], radius + spread, -1.0, limit, wider);
        for (const EditIndex::Near& e : wider) {
            if (list[e.at].kind == EditKind::remove) removals.push_back(e.at);
        }
        std::sort(removals.begin(), removals.end());
    }
    // With every addition and coat, in list order: those of the index before the limit are kept
    // per thread for the next points.
    thread_local std::uint64_t every_index = 0;
    thread_local std::size_t every_limit = 0;
    thread_local std::vector<std::uint32_t> every;
    if (every_index != index.id() || every_limit != limit) {
        every.clear();
        const auto before = [&](std::span<const std::uint32_t> all) {
            return all.first(
                static_cast<std::size_t>(std::lower_bound(all.begin(), all.end(), limit) - all.begin()));
        };
        const std::span<const std::uint32_t> adds = before(index.additions());
        const std::span<const std::uint32_t> coats = before(index.coats());
        std::merge(adds.begin(), adds.end(), coats.begin(), coats.end(), std::back_inserter(every));
        every_index = index.id();
        every_limit = limit;
    }
    thread_local std::vector<std::uint32_t> order;
    order.resize(removals.size() + every.size());
    std::merge(removals.begin(), removals.end(), every.begin(), every.end(), order.begin());
    double below[8];
    double above[8];
    if (apply_edits_lanes(index, order, q, n, out, below, above)) return;
    for (std::size_t k = 0; k < n; ++k) {
        EditApplier a{out[k]};
        for (const std::uint32_t i : order) a.step(list[i], q[k]);
        out[k] = a.finish();
    }
}

}  // namespace scene_detail

namespace {

// A piece alone (see Scene::eval_body); its as-cut view through `whole` when that indexes the
// scene's own list.
Sdf body_at(const Scene& scene, std::uint64_t index, const Body& body, Vec3 p, const EditIndex* whole) {
    const Vec3 q = body.as_cut(p);
    const double region = body.region.distance(q);
    Sdf s;
    if (whole != nullptr) {
        s = specimen_eval(scene.specimen, q);
        clipped_history_many(*whole, &q, &region, 1, &s, body.prefix);
    } else {
        s = scene.as_it_was(q, body.prefix);
    }
    s.d = std::max(s.d, region);

    EditApplier a{s};
    for (const BodyEdit& be : scene.body_edits) {
        if (be.body == index) a.step(be.edit, q);
    }
    s = a.finish();
    s.d = std::max(s.d, region);
    return s;
}

// Joins the piece of the piece edit at `at` in `list` to s (see Scene::eval_specimen).
void join_piece(const Scene& scene, std::span<const Edit> list, std::size_t at, Vec3 p, Sdf& s) {
    const std::uint64_t which = list[at].body_index();
    if (which >= scene.bodies.size()) return;  // no such piece: ignored
    Sdf inner = scene.eval_body(which, scene.bodies[which], p);
    // Coats made after the piece first joined cover it.
    std::size_t first = 0;
    while (!(list[first].kind == EditKind::piece && list[first].body_index() == which)) ++first;
    for (std::size_t j = first + 1; j < list.size(); ++j) {
        const Edit& c = list[j];
        if (c.kind != EditKind::coat) continue;
        if (inner.d > 0.0) inner.m = c.material;
        inner.d = inner.d - c.thickness();
    }
    if (inner.d < s.d) s = inner;  // the specimen wins ties
}

// join_piece through the index: the coats and pieces from its lists, and the piece evaluated
// only where it may be nearer than s.
void join_piece_near(const Scene& scene, const EditIndex& index, std::size_t at, Vec3 p, Sdf& s) {
    const std::span<const Edit> list = index.list();
    const std::uint64_t which = list[at].body_index();
    if (which >= scene.bodies.size()) return;
    const Body& body = scene.bodies[which];
    std::size_t first = at;
    for (const std::uint32_t k : index.pieces()) {
        if (list[k].body_index() == which) {
            first = k;
            break;
        }
    }
    const std::span<const std::uint32_t> coats = index.coats();
    const auto later = std::upper_bound(coats.begin(), coats.end(), first);
    // The piece is never nearer than its region less the coats over it: far from it, it cannot win.
    double bound = body.region.distance(body.as_cut(p));
    for (auto k = later; k != coats.end(); ++k) bound = bound - list[*k].thickness();
    if (!(bound < s.d)) return;

    Sdf inner = body_at(scene, which, body, p, index.whole_scene() ? &index : nullptr);
    for (auto k = later; k != coats.end(); ++k) {
        const Edit& c = list[*k];
        if (inner.d > 0.0) inner.m = c.material;
        inner.d = inner.d - c.thickness();
    }
    if (inner.d < s.d) s = inner;  // the specimen wins ties
}

}  // namespace

namespace scene_detail {

// The part of eval_specimen that an edit list adds, kept out of line: the bare specimen (an
// empty list) is by far the commonest query and should not pay for its set-up.
[[gnu::noinline]] Sdf edited_specimen(const Scene& scene, Sdf bare, Vec3 p, EditList list, bool join_bodies) {
    const EditIndex* index = list.index;
    Sdf s = index != nullptr ? apply_near(*index, bare, p, list.size()) : apply_list(bare, list.edits, p);
    if (!join_bodies || scene.bodies.empty()) return s;
    if (index != nullptr) {
        for (const std::uint32_t at : index->pieces()) join_piece_near(scene, *index, at, p, s);
        return s;
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list.edits[i].kind == EditKind::piece) join_piece(scene, list.edits, i, p, s);
    }
    return s;
}

}  // namespace scene_detail

Sdf Scene::as_it_was(Vec3 q, std::uint64_t prefix) const {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(prefix, edits.size()));
    return apply_list(specimen_eval(specimen, q), std::span<const Edit>(edits).first(n), q);
}

Sdf Scene::eval_body(std::uint64_t index, const Body& body, Vec3 p) const {
    return body_at(*this, index, body, p, nullptr);
}

}  // namespace korvel
