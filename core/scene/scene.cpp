#include "core/scene/scene.hpp"

#include "core/scene/edit_index.hpp"
#include "core/scene/edit_lanes.hpp"
#include "core/scene/specimen/lanes.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <vector>

namespace korvel {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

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

}  // namespace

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

namespace {

// An edit found near a point, as EditIndex::Near, and for a removal how far its `lo` lies above
// the least `hi` among the removals found in its run: those applied one after another with no
// addition or coat between them, which are cut together (see EditApplier).
struct NearEdit {
    std::uint32_t at = 0;
    bool removal = false;  // the edit's kind, kept here so that the many tests of it read no edit
    double lo = 0.0;
    double hi = 0.0;
    double run_gap = 0.0;  // lo - (the run's least hi)
};

// The edits an index found near a point, kept per thread for the next points nearby: the
// samples of one ray, of one hit's normal and openness, of neighbouring rays (see
// kNearMemories).
struct NearEdits {
    std::uint64_t index = 0;  // EditIndex::id(); 0 for none
    std::size_t limit = 0;
    std::uint64_t used = 0;  // when it last served, for replacing the one unused the longest
    Vec3 at;
    double removals = 0.0;  // the radii searched around `at`
    double additions = 0.0;
    std::vector<EditIndex::Near> search;
    std::vector<NearEdit> found;  // in list order
};

// The edits found around a point `at`: every removal within `removals` of it and every addition
// within `additions`, in list order, with perhaps more.
struct Found {
    const std::vector<NearEdit>* edits;
    Vec3 at;
    double removals;
    double additions;
};

// How much wider than asked a search reaches, so that the next points find what they need in
// the memory (what it finds beyond need costs them a comparison each): the most for a list of
// few edits, else about the size of its edits (see EditIndex::typical_size), within bounds.
constexpr double kNearReachLeast = 1e-7;
constexpr double kNearReachMost = 1e-6;
constexpr std::size_t kFewEdits = 256;
inline double near_reach(const EditIndex& index) {
    if (index.list().size() - index.coats().size() <= kFewEdits) return kNearReachMost;
    return std::clamp(index.typical_size(), kNearReachLeast, kNearReachMost);
}

// What lies beyond a radius of one point lies beyond that radius less the distance to another.
inline double moved_from(Vec3 p, Vec3 at) { return length(p - at) * (1.0 + 1e-9); }

// Sorts a search's finds into list order and marks the runs of removals.
void order_found(const EditIndex& index, NearEdits& m) {
    std::sort(m.search.begin(), m.search.end(),
              [](const EditIndex::Near& a, const EditIndex::Near& b) { return a.at < b.at; });
    const std::span<const Edit> list = index.list();
    const std::span<const std::uint32_t> coats = index.coats();
    m.found.clear();
    std::size_t run = 0;  // where the present run starts in `found`
    auto close_run = [&] {
        double least = kInf;
        for (std::size_t k = run; k < m.found.size(); ++k) least = std::min(least, m.found[k].hi);
        for (std::size_t k = run; k < m.found.size(); ++k) m.found[k].run_gap = m.found[k].lo - least;
        run = m.found.size();
    };
    auto coat = coats.begin();  // the first coat at or after the find
    for (const EditIndex::Near& e : m.search) {
        while (coat != coats.end() && *coat < e.at) ++coat;
        // A run goes on from the last find while both are removals with no addition or coat
        // (found or not) between them.
        bool goes_on = false;
        if (list[e.at].kind == EditKind::remove && !m.found.empty()) {
            const std::uint32_t previous = m.found.back().at;
            goes_on = list[previous].kind == EditKind::remove &&
                      index.adds_before(previous) == index.adds_before(e.at) &&
                      (coat == coats.begin() || *(coat - 1) < previous);
        }
        if (!goes_on) close_run();
        m.found.push_back({e.at, list[e.at].kind == EditKind::remove, e.lo, e.hi, 0.0});
    }
    close_run();
}

// How many searches each thread keeps: enough for the eight points of a batch that each take
// their own (the rays of a batch lie far apart, and each ray's next point is near its last), with
// room for the as-cut views of pieces and the cavity jumps in between.
constexpr unsigned kNearMemories = 16;

// The edits around p within at least the radii asked (see EditIndex::find_near), from a memory
// holding at most `most` edits, kept within `within` of p, where one reaches far enough; else
// from a new search.
Found edits_near(const EditIndex& index, Vec3 p, double removals, double additions, std::size_t limit,
                 std::size_t most = std::numeric_limits<std::size_t>::max(), double within = kInf) {
    thread_local NearEdits memory[kNearMemories];
    thread_local NearEdits* last = &memory[0];
    thread_local std::uint64_t clock = 0;
    ++clock;
    auto serves = [&](const NearEdits& m, double moved) {
        return m.index == index.id() && m.limit == limit && m.found.size() <= most && moved <= within &&
               removals + moved <= m.removals && additions + moved <= m.additions;
    };
    // The memory that served last, most often the one for these points; else, of the memories
    // that reach far enough, the one kept nearest: around it the edits found that cannot matter
    // here are the most easily told apart (see apply_found).
    if (serves(*last, moved_from(p, last->at))) {
        last->used = clock;
        return {&last->found, last->at, last->removals, last->additions};
    }
    NearEdits* best = nullptr;
    NearEdits* stalest = &memory[0];
    double best_moved = kInf;
    double best_squared = kInf;  // the square best_moved is the widened root of
    for (NearEdits& m : memory) {
        if (m.used < stalest->used) stalest = &m;
        if (m.index != index.id() || m.limit != limit || m.found.size() > most) continue;
        // Without the root where it cannot serve or be nearer: a move is never below zero, and the
        // root and the widening keep the order of the squares.
        if (!(removals <= m.removals && additions <= m.additions)) continue;
        const double squared = length_squared(p - m.at);
        if (squared >= best_squared) continue;
        const double moved = std::sqrt(squared) * (1.0 + 1e-9);
        if (moved < best_moved && serves(m, moved)) {
            best = &m;
            best_moved = moved;
            best_squared = squared;
        }
    }
    if (best != nullptr) {
        last = best;
        best->used = clock;
        return {&best->found, best->at, best->removals, best->additions};
    }
    NearEdits& m = *stalest;
    last = &m;
    m.used = clock;
    // Each radius widened by its own: high above the specimen the additions' radius is wide,
    // and the removals' wide with it would find every cavity below.
    m.index = index.id();
    m.limit = limit;
    m.at = p;
    const double reach = near_reach(index);
    m.removals = removals + std::max(reach, 0.5 * removals);
    m.additions = additions + std::max(reach, 0.5 * additions);
    m.search.clear();
    // The search reaches as far as what it left out lies.
    const EditIndex::Clearance clear = index.find_near(p, m.removals, m.additions, limit, m.search);
    m.removals = clear.removals;
    m.additions = clear.additions;
    order_found(index, m);
    return {&m.found, m.at, m.removals, m.additions};
}

// How many edits found around a point are few enough to look at one by one; beyond that a
// search of just the radii asked is made (see edits_just_near).
constexpr std::size_t kFewNear = 32;
// How many a memory may hold before a point's own search is made in its place.
constexpr std::size_t kManyNear = 128;

// edits_near without widening the radii and without the memory: for points a memory kept from
// farther off, or made for a far wider radius, would give far more edits than they need.
// Where `slack` is at least 0 the answer serves only points within it of p: a removal is left
// out where another of its run found is surely nearer at all of them (see EditIndex::find_near),
// which apply_found and apply_near_many would leave out too.
Found edits_just_near(const EditIndex& index, Vec3 p, double removals, double additions, std::size_t limit,
                      double slack = -1.0) {
    thread_local NearEdits just;
    just.index = 0;
    just.limit = limit;
    just.at = p;
    just.search.clear();
    const EditIndex::Clearance clear = index.find_near(p, removals, additions, limit, just.search, slack);
    just.removals = clear.removals;
    just.additions = clear.additions;
    order_found(index, just);
    return {&just.found, just.at, just.removals, just.additions};
}

// edits_near, or edits_just_near for points within `slack` of p where what the memory holds is
// many (then `just` is set).
Found few_near(const EditIndex& index, Vec3 p, double removals, double additions, std::size_t limit,
               double slack, bool& just, double within = kInf) {
    const Found found =
        edits_near(index, p, removals, additions, limit, std::numeric_limits<std::size_t>::max(), within);
    just = found.edits->size() > kManyNear;
    if (!just) return found;
    return edits_just_near(index, p, removals, additions, limit, slack);
}
// few_near for p alone.
Found few_near(const EditIndex& index, Vec3 p, double removals, double additions, std::size_t limit) {
    bool just = false;
    return few_near(index, p, removals, additions, limit, 0.0, just);
}

// apply_list over the first `limit` edits of the index's list with only the coats and those of
// the edits `found` around p that may change the answer, or nothing where that may differ; then
// `below` and `above` hold how far -s.d and s.d went.
//
// Where the list has built up s at an edit's place in the order, a removal whose distance is
// at least -s.d and an addition whose distance is at least s.d change nothing: the removal's -d
// stays at or below s.d, the addition's d at or above it. Only the removals still pending before
// it may take another path: an addition left out still ends them (see EditApplier). So the
// answer stands when -s.d and s.d never exceeded the radii beyond which edits were left out:
// those of the search, and `removals` and `additions` for the edits found but left out because
// their distance at p (within their distance at the search point, plus or minus the move from
// it) is at least that. A removal is also left out where its distance exceeds what another
// removal of its run surely gives: only the least of them cuts.
//
// Where the caller needs the answer only up to a level (see capped_additions), the additions
// left out farther than `droppable` may be left out whatever s.d did.
std::optional<Sdf> apply_found(const EditIndex& index, Sdf bare, Vec3 p, std::size_t limit,
                               const Found& found, double removals, double additions, double& below,
                               double& above, double droppable = kInf) {
    const std::span<const Edit> list = index.list();
    const std::span<const std::uint32_t> coats = index.coats();
    const double moved = moved_from(p, found.at);
    EditApplier a{bare};
    below = -bare.d;  // the most -s.d and s.d have been
    above = bare.d;
    auto track = [&](double d) {
        below = std::max(below, -d);
        above = std::max(above, d);
    };
    const std::vector<NearEdit>& near = *found.edits;
    if (near.empty()) {
        // The coats alone, with no removal pending.
        for (const std::uint32_t i : coats) {
            if (i >= limit) break;
            a.step(list[i], p);
            track(a.s.d);
        }
    } else {
        // The edits found and the coats, in list order.
        std::size_t next = 0;  // the place after the last edit applied
        auto f = near.begin();
        auto c = coats.begin();
        for (;;) {
            const std::size_t nf = f != near.end() ? f->at : limit;
            const std::size_t nc = c != coats.end() ? *c : limit;
            const std::size_t i = std::min(nf, nc);
            if (i >= limit) break;
            if (nf == i) {
                // A find that cannot change the answer is left out.
                const NearEdit& e = *f++;
                const double lowest = e.lo - moved;
                if (e.removal) {
                    if (lowest >= removals || e.run_gap > 2.0 * moved) continue;
                } else if (lowest >= additions) {
                    continue;
                }
            }
            if (nc == i) ++c;
            // An addition left out since the last edit applied ends the removals pending.
            if (a.removed != kInf && index.adds_before(i) != index.adds_before(next)) {
                a.s.d = std::max(a.s.d, -a.removed);
                a.removed = kInf;
                track(a.s.d);
            }
            a.step(list[i], p);
            track(a.s.d);
            next = i + 1;
        }
    }
    const Sdf s = a.finish();
    track(s.d);
    const double left_removals = std::min(found.removals - moved, removals);
    const double left_additions = std::min(found.additions - moved, additions);
    if (below <= left_removals && (above <= left_additions || left_additions > droppable)) return s;
    return std::nullopt;
}

// The radii a search around p must reach at first: coats lower the distance by their thickness
// wherever the point lies.
inline double removals_at_first(const EditIndex& index, Sdf bare) {
    return std::max(-bare.d, 0.0) + index.coat_total();
}
inline double additions_at_first(Sdf bare) { return std::max(bare.d, 0.0); }

// Where an answer matters only at or below a level (above it the needle takes the point, say),
// an addition whose distance lies beyond the level and every coat's thickness more changes
// nothing that matters. Every step of the list (a removal's max, an addition's min, a coat's
// shift, each rounded) keeps the order of the distances it is given, so leaving out an addition
// that would have taken over at d changes the answer only where both answers lie at or above d
// less the coats after it: above the level. The level, widened for the rounding of the coats'
// shifts, beyond which additions may be left out; +inf where no level holds or it is not a
// finite number.
inline double droppable_beyond(const EditIndex& index, double level) {
    const double reach = index.coat_reach();
    if (!std::isfinite(level) || !std::isfinite(reach)) return kInf;
    return level + reach + (1e-12 + 1e-9 * (std::abs(level) + reach));
}

// The additions' radius a search around a point holding `bare` must reach at first, where the
// additions beyond `droppable` may be left out: a little beyond that where it is nearer.
inline double additions_asked(Sdf bare, double droppable) {
    if (!(droppable < kInf)) return additions_at_first(bare);
    const double beyond = droppable + (1e-12 + 1e-9 * std::abs(droppable));
    return std::min(additions_at_first(bare), std::max(beyond, 0.0));
}

// apply_list over the first `limit` edits of the index's list, evaluating only the edits near p:
// those within the radii apply_found asks for, found again wider while it asks for more, and
// after a few rounds the whole list.
Sdf apply_near(const EditIndex& index, Sdf bare, Vec3 p, std::size_t limit) {
    limit = std::min(limit, index.list().size());
    double removals = removals_at_first(index, bare);
    double additions = additions_at_first(bare);
    // Additions are few: those found are applied however far.
    double additions_left_out = kInf;
    for (int round = 0; round < 3; ++round) {
        double below = 0.0;
        double above = 0.0;
        const Found found = few_near(index, p, removals, additions, limit);
        if (const std::optional<Sdf> s =
                apply_found(index, bare, p, limit, found, removals, additions_left_out, below, above)) {
            return *s;
        }
        removals = std::max(removals, 2.0 * below);
        additions = std::max(additions, 2.0 * above);
        additions_left_out = additions;
    }
    return apply_list(bare, index.list().first(limit), p);
}

// ---- Pieces ----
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

}  // namespace

Sdf Scene::eval_specimen(Vec3 p, EditList list, bool join_bodies) const {
    const Sdf s = specimen_eval(specimen, p);
    if (list.empty()) return s;
    return edited_specimen(*this, s, p, list, join_bodies);
}

Sdf Scene::as_it_was(Vec3 q, std::uint64_t prefix) const {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(prefix, edits.size()));
    return apply_list(specimen_eval(specimen, q), std::span<const Edit>(edits).first(n), q);
}

Sdf Scene::eval_body(std::uint64_t index, const Body& body, Vec3 p) const {
    return body_at(*this, index, body, p, nullptr);
}

namespace {

// The needle minus cuts at distance `cut`, from its shape's and adaptor's distances there.
Sdf needle_less_cuts(double shape, double adaptor, double cut) {
    // At equal distance the needle wins over its adaptor.
    return {std::max(std::min(shape, adaptor), -cut),
            adaptor < shape ? Material::Copper : Material::Tungsten};
}

// The needle minus its cuts at p, from its shape's and adaptor's distances there.
Sdf cut_needle(const Needle& n, Vec3 p, double shape, double adaptor) {
    double cut = kInf;
    for (const Edit& slot : n.cuts) {
        if (slot.kind != kEmptySlot) cut = std::min(cut, slot.distance(p));
    }
    return needle_less_cuts(shape, adaptor, cut);
}

// Whether the needle has a cut.
bool has_cuts(const Needle& n) {
    return std::any_of(n.cuts.begin(), n.cuts.end(),
                       [](const Edit& slot) { return slot.kind != kEmptySlot; });
}

// The needle in place of s where it is strictly nearer (the specimen wins ties). Cuts only take
// material away, so where the uncut needle is not nearer they are not looked at; `cuts` says
// whether it has any (has_cuts).
void join_needle(const Needle& n, Vec3 p, Sdf& s, bool cuts) {
    const double shape = needle_shape(n, p);
    const double adaptor = n.adaptor_distance(p);
    if (!(std::min(shape, adaptor) < s.d)) return;
    const Sdf nd = cuts ? cut_needle(n, p, shape, adaptor) : needle_less_cuts(shape, adaptor, kInf);
    if (nd.d < s.d) s = nd;
}
void join_needle(const Needle& n, Vec3 p, Sdf& s) { join_needle(n, p, s, has_cuts(n)); }

}  // namespace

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

namespace {

// The edits a batch of apply_near_many chose, kept per thread for the next batches: the
// neighbouring rays of a march lie close together, and one ray's next point near its last.
// What it keeps serves every point within `moved` of `at` (the search's centre) exactly as it
// served the batch it was chosen for:
//  - the search found every removal within `found_removals` of `at` and every addition within
//    `found_additions`, which a point moved from `at` sees less the move (the check after the
//    edits are applied);
//  - a removal left out because its `lo` less `moved` is at least `removals` lies at least that
//    far from each such point, and the check takes `removals` as the radius beyond which
//    removals were left out;
//  - a removal left out because another of its run lies more than twice `moved` nearer at `at`
//    is outdone by that one at each such point (only the least of a run cuts);
//  - a search with a slack left out removals outdone within it, so then `moved` is at most the
//    slack.
struct ChosenEdits {
    std::uint64_t index = 0;  // EditIndex::id(); 0 for none
    std::size_t limit = 0;
    Vec3 at;
    double found_removals = 0.0;
    double found_additions = 0.0;
    double moved = 0.0;
    double removals = 0.0;
    std::vector<std::uint32_t> order;  // the chosen edits and the coats, in list order
    std::size_t kept = 0;              // the removals and additions among them
};

// How much farther from the search's centre than the batch's own points the edits chosen for a
// batch reach, in spreads of its points, so that the next batches of neighbouring rays find them
// kept. A wider reach keeps more of the removals a search found (those farther than the radius
// asked less the reach, or outdone in their run by less than twice the reach), which costs each
// batch a little; twice the spread served about two batches in three of a worked specimen's
// frames.
constexpr double kChosenReach = 2.0;

// How many times its own reach (the batch's spread and kChosenReach spreads more) the reach of a
// kept choice may be for a batch to take it. A choice made for points strewn far apart (the last
// rays of a round, say) reaches so far that it leaves hardly an edit out, and kept, it would
// serve every batch after it with all it holds.
constexpr double kKeptReachMost = 16.0;

// How many times the reach of the choice (the batch's spread and kChosenReach spreads more) the
// centre of a search kept in memory may lie from the first point for the batch to choose from
// it; else it searches anew. The bounds of the edits found loosen by the distance moved from the
// search's centre, and a memory whose search left nothing out serves points however far off:
// from several reaches away its choice leaves hardly an edit out.
constexpr double kFarSearch = 3.0;

// How far n points lie from the first at most, without room for rounding.
double farthest_from_first(const Vec3* p, std::size_t n) {
    double farthest = 0.0;
    for (std::size_t k = 1; k < n; ++k) farthest = std::max(farthest, length_squared(p[k] - p[0]));
    return std::sqrt(farthest);
}

// apply_near at n <= 8 points at once: the edits around all of them found in one search around
// the first, wide enough for each, applied eight points at a time where the processor can (a
// point for which the search was not wide enough takes its own). `first_spread` is
// farthest_from_first of the points. Where `droppable` is given, point k's answer is needed only
// where it lies at or below a level, and the additions beyond droppable[k] (droppable_beyond
// that level) may be left out: its answer is then exact where it or the exact one lies at or
// below the level, and else above the level too. `coats_only` (where given) says whether the
// batch took its answers from a choice of the coats alone.
void apply_near_many(const EditIndex& index, const Vec3* p, std::size_t n, Sdf* out, std::size_t limit,
                     double first_spread, const double* droppable = nullptr, bool* coats_only = nullptr) {
    if (coats_only != nullptr) *coats_only = false;
    limit = std::min(limit, index.list().size());
    double removals = 0.0;
    double additions = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        removals = std::max(removals, removals_at_first(index, out[k]));
        additions = std::max(additions, additions_asked(out[k], droppable != nullptr ? droppable[k] : kInf));
    }
    const double spread = first_spread * (1.0 + 1e-9);
    if (spread > near_reach(index) && index.list().size() - index.coats().size() > kFewEdits) {
        for (std::size_t k = 0; k < n; ++k) out[k] = apply_near(index, out[k], p[k], limit);
        return;
    }
    // The farthest of the points from a search's centre: the root of the largest square, which
    // is the largest root, widened as moved_from widens it, so the largest of the points' own
    // moves. It leaves out a move that is not a number; `farthest_is_all` says whether there was
    // none.
    bool farthest_is_all = true;
    auto farthest_from = [&](Vec3 at) {
        double moved_squared = 0.0;
        bool number = true;
        for (std::size_t k = 0; k < n; ++k) {
            const double squared = length_squared(p[k] - at);
            moved_squared = std::max(moved_squared, squared);
            number = number && !std::isnan(squared);
        }
        farthest_is_all = number;
        return std::sqrt(moved_squared) * (1.0 + 1e-9);
    };
    // The farthest move from the centre of the search the batch takes its edits from.
    double moved_all = 0.0;
    thread_local ChosenEdits chosen;
    const bool lanes_wanted = specimen_lanes_vectorised();
    // The last batch's choice, where it serves these points and asks for no less than they need
    // (a search reaching too little would send points to their own, which costs far more).
    bool kept_choice = false;
    if (lanes_wanted && chosen.index == index.id() && chosen.limit == limit && removals <= chosen.removals) {
        const double moved_most = farthest_from(chosen.at);
        moved_all = moved_most;
        kept_choice = moved_most <= chosen.moved &&
                      chosen.moved <= kKeptReachMost * (1.0 + kChosenReach) * spread &&
                      removals + moved_most <= chosen.found_removals &&
                      additions + moved_most <= chosen.found_additions;
    }
    std::span<const std::uint32_t> order;
    Vec3 at;
    double found_removals = 0.0;
    double found_additions = 0.0;
    // The radius beyond which the removals found were left out.
    double left_out = removals;
    // The radius beyond which the choice made here leaves removals out.
    double keep_removals = removals;
    thread_local std::vector<NearEdit> shared;
    Found around{nullptr, {}, 0.0, 0.0};
    if (kept_choice) {
        if (coats_only != nullptr) *coats_only = chosen.kept == 0;
        order = chosen.order;
        at = chosen.at;
        found_removals = chosen.found_removals;
        found_additions = chosen.found_additions;
        left_out = chosen.removals;
    } else {
        bool just = false;
        // The radius asked and as far again as kChosenReach spreads: deeper in the specimen the
        // next batches ask for more.
        keep_removals = removals + kChosenReach * spread;
        left_out = keep_removals;
        // From a search made within a few reaches of the choice (see kFarSearch).
        const double within = kFarSearch * (1.0 + kChosenReach) * spread;
        around = few_near(index, p[0], removals + spread, additions + spread, limit, spread, just, within);
        // The edits found and the coats, in list order. A removal is left out where it lies at least
        // `keep_removals` from every point within `moved` of the search's centre (its distance there
        // could only cut what the answer's check below shows untouched), or where another removal
        // of its run is surely nearer at every such point (only the least of a run cuts, and a
        // minimum is exact): with many small cavities around, most of those found are such.
        std::size_t kept = 0;  // the removals and additions among them
        double moved = 0.0;
        auto choose = [&] {
            // Within the slack of a search that had one; else as far again as these points
            // spread, for the next batches.
            const double moved_most = farthest_from(around.at);
            moved_all = moved_most;
            moved = just ? moved_most : moved_most + kChosenReach * spread;
            const double cut_off = 2.0 * moved;
            const std::span<const std::uint32_t> coats = index.coats();
            const std::vector<NearEdit>& found = *around.edits;
            std::vector<std::uint32_t>& memory = chosen.order;
            memory.resize(found.size() + coats.size());
            std::uint32_t* const first = memory.data();
            std::uint32_t* to = first;
            std::size_t taken = 0;
            auto c = coats.begin();
            for (const NearEdit& e : found) {
                if (e.removal && (e.lo - moved >= keep_removals || e.run_gap > cut_off)) continue;
                for (; c != coats.end() && *c < e.at; ++c) *to++ = *c;
                *to++ = e.at;
                ++taken;
            }
            for (; c != coats.end() && *c < limit; ++c) *to++ = *c;
            kept = taken;
            memory.resize(static_cast<std::size_t>(to - first));
            order = memory;
        };
        chosen.index = 0;
        choose();
        // A search kept from farther off (or made wide for points high above the specimen) may hold
        // many cavities these points need not look at; then a search of just the radii asked,
        // around the first point, gives the few.
        if (kept > kFewNear && !just) {
            around = edits_just_near(index, p[0], removals + spread, additions + spread, limit, spread);
            just = true;
            choose();
        }
        // Points far apart, or far from the specimen, need many edits together that each needs few
        // of: each takes its own.
        if (kept > kManyNear) {
            for (std::size_t k = 0; k < n; ++k) out[k] = apply_near(index, out[k], p[k], limit);
            return;
        }
        at = around.at;
        found_removals = around.removals;
        found_additions = around.additions;
        if (lanes_wanted) {
            chosen.index = index.id();
            chosen.limit = limit;
            chosen.at = at;
            chosen.found_removals = found_removals;
            chosen.found_additions = found_additions;
            chosen.moved = moved;
            chosen.removals = keep_removals;
            chosen.kept = kept;
        }
        if (coats_only != nullptr) *coats_only = kept == 0;
    }

    Sdf bare[8];
    double below[8];
    double above[8];
    std::copy(out, out + n, bare);
    bool lanes = false;
    if (lanes_wanted && order.empty()) {
        // No edit: each answer stays, and s.d has been where it is and nowhere else (as the
        // vector code has it, without the call).
        for (std::size_t k = 0; k < n; ++k) {
            below[k] = -out[k].d;
            above[k] = out[k].d;
        }
        lanes = true;
    } else if (lanes_wanted) {
        lanes = apply_edits_lanes(index, order, p, n, out, below, above);
    }
    if (!lanes) {
        // Kept only for the vector code (whose target may change between calls).
        chosen.index = 0;
        if (kept_choice) {
            for (std::size_t k = 0; k < n; ++k) out[k] = apply_near(index, bare[k], p[k], limit);
            return;
        }
    }
    if (lanes) {
        // Each point's answer stands where -s.d and s.d stayed within the radii searched less its
        // move from the search's centre. The farthest move is the largest of the points' own
        // (the root and the widening keep the order of the squares), so the radii less it are the
        // least of theirs: a point that passes with it passes with its own, and only a point that
        // does not is looked at again with its own move (worked out around `at`, as moved_all
        // was). A move that is not a number makes every point take its own.
        if (!farthest_is_all) moved_all = std::numeric_limits<double>::quiet_NaN();
        const double left_removals_all = std::min(found_removals - moved_all, left_out);
        const double left_additions_all = found_additions - moved_all;
        for (std::size_t k = 0; k < n; ++k) {
            const double drop = droppable != nullptr ? droppable[k] : kInf;
            if (below[k] <= left_removals_all &&
                (above[k] <= left_additions_all || left_additions_all > drop)) {
                continue;
            }
            const double moved = moved_from(p[k], at);
            const double left_removals = std::min(found_removals - moved, left_out);
            const double left_additions = found_additions - moved;
            if (below[k] <= left_removals && (above[k] <= left_additions || left_additions > drop)) continue;
            out[k] = apply_near(index, bare[k], p[k], limit);
        }
        return;
    }
    // The point's own searches below may take the memory the search above is kept in.
    shared.assign(around.edits->begin(), around.edits->end());
    const Found mine{&shared, at, found_removals, found_additions};
    for (std::size_t k = 0; k < n; ++k) {
        const std::optional<Sdf> found =
            apply_found(index, bare[k], p[k], limit, mine, removals_at_first(index, bare[k]), kInf, below[k],
                        above[k], droppable != nullptr ? droppable[k] : kInf);
        out[k] = found ? *found : apply_near(index, bare[k], p[k], limit);
    }
}

bool orthonormal(const std::array<Vec3, 3>& rows) {
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            const double want = i == j ? 1.0 : 0.0;
            if (!(std::abs(dot(rows[i], rows[j]) - want) <= 1e-12)) return false;
        }
    }
    return true;
}

// Whether the piece's region distance moves by at most the distance moved in the scene: a turn
// into as-cut coordinates and a box on orthonormal axes.
bool rigid(const Body& body) {
    return orthonormal(body.rotation) && orthonormal(body.region.axes) && body.region.shape == EditShape::box;
}

// What joining a piece through an index needs that every batch shares, worked out once per
// thread for each index (which serves the scene it was built for alone, as the pieces' own edits
// it keeps do): for each piece edit of its list (in the order of pieces()), the piece, where the
// coats made after the piece first joined begin among the index's coats, and what of the batch
// test below does not depend on the points.
struct PieceFacts {
    std::uint64_t which = 0;  // the piece; kNoPiece where the scene has no such piece
    std::uint32_t later = 0;  // the first of the index's coats after the piece first joined
    bool rigid = false;
    double fixed = 0.0;  // |region centre| + |region half|, for the batch test's slack
    // The region's axes turned back into the scene's directions (rotationᵀ · axis), and the
    // region centre's offset along each of its axes: the projection of p - translation onto a
    // turned axis, less the offset, is the as-cut point's offset from the centre along that axis.
    std::array<Vec3, 3> axes{};
    std::array<double, 3> offset{};
};
constexpr std::uint64_t kNoPiece = std::numeric_limits<std::uint64_t>::max();

struct PiecesOf {
    std::uint64_t index = 0;  // EditIndex::id(); 0 for none
    const Scene* scene = nullptr;
    const Body* bodies = nullptr;
    std::vector<PieceFacts> facts;
};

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

// join_piece_near at n <= 8 points at once: each piece where it may be nearer, its as-cut view
// worked out for those points together. `spread` is farthest_from_first of the points. Where
// `level` is given, point k's answer is needed only at or below level[k]: a piece that lies
// above it there is left out too (where it would have been taken, the answer lies above the level
// either way).
void join_pieces_many(const Scene& scene, const EditIndex& index, const Vec3* p, std::size_t n, double spread,
                      Sdf* out, const double* level = nullptr) {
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

// The bound join_needle_many takes: the needle's clearance at the first of n points less their
// spread (farthest_from_first).
double needle_bound(const Needle& needle, const Vec3* p, double spread) {
    return needle.clearance(p[0]) - spread * (1.0 + 1e-9);
}

// join_needle at n points together: none of them looks at the needle where a bound around the
// first (needle_bound) shows it is nowhere nearer than what they hold (ties go to the specimen,
// and a NaN distance keeps what it holds, as join_needle does).
void join_needle_many(const Needle& needle, const Vec3* p, std::size_t n, double bound, Sdf* out) {
    bool beyond = true;
    for (std::size_t k = 0; k < n && beyond; ++k) beyond = bound >= out[k].d || std::isnan(out[k].d);
    if (beyond) return;
    const bool cuts = has_cuts(needle);
    for (std::size_t k = 0; k < n; ++k) join_needle(needle, p[k], out[k], cuts);
}

// The needle at n points, worked out before the edits and pieces where its bound (needle_bound)
// shows it may be nearer than the bare specimen at one of them (else false): its uncut distance
// and its value with its cuts at each.
bool needle_first(const Needle& needle, const Vec3* p, std::size_t n, double bound, const Sdf* bare,
                  double* uncut, Sdf* at) {
    bool near = false;
    for (std::size_t k = 0; k < n && !near; ++k) near = bound < bare[k].d;
    if (!near) return false;
    // The shapes first, side by side; the adaptor and the cuts only where the needle has them.
    double shape[8];
    for (std::size_t k = 0; k < n; ++k) shape[k] = needle_shape(needle, p[k]);
    double adaptor[8];
    for (std::size_t k = 0; k < n; ++k) adaptor[k] = needle.adaptor_distance(p[k]);
    const bool cuts = has_cuts(needle);
    for (std::size_t k = 0; k < n; ++k) {
        uncut[k] = std::min(shape[k], adaptor[k]);
        at[k] = cuts ? cut_needle(needle, p[k], shape[k], adaptor[k])
                     : needle_less_cuts(shape[k], adaptor[k], kInf);
    }
    return true;
}

// A ball clear of every removal and addition of an index, of the pieces and of the needle of the
// scene it serves, kept per thread: a point that holds s lies inside it by more than -s and the
// coats' reach from the removals, and by more than s and that reach from the rest, only where
// nothing but the coats can change its answer there. A removal cuts only where its distance lies
// below -s, an addition only below s, a piece only below s (its bound less the coats over it)
// and the needle only below s, and the coats move s by at most their reach; each of those
// distances moves no faster than the point. Such points take the coats alone, as the list
// applies them with no removal pending. (High over the specimen, far from its additions, a ball
// serves points however near a cavity below.)
//
// What the kept balls share: the index and scene a ball serves, its centre, how often a new one
// is made, and the same ball for the vector marches (`Lanes`), which serve batches inside it
// themselves.
template <class Lanes>
struct KeptBall {
    std::uint64_t index = 0;  // EditIndex::id(); 0 for none
    const Scene* scene = nullptr;
    const Body* bodies = nullptr;
    Vec3 centre;
    // Where the balls made lately served no batch (among many small cavities, say), the chances
    // to make one that are let pass before the next, and how many are left to pass.
    bool served = false;
    unsigned pass = 0;
    unsigned left = 0;

    // The most chances to make a ball let pass in a row.
    static constexpr unsigned kPassMost = 64;

    Lanes lanes;

    bool made_for(const EditIndex& i, const Scene& s) const {
        return index == i.id() && scene == &s && bodies == s.bodies.data();
    }
    // No ball, here or in the marches.
    void unmake() {
        index = 0;
        lanes.index = 0;
    }
    void place(const EditIndex& i, const Scene& s, Vec3 c) {
        index = i.id();
        scene = &s;
        bodies = s.bodies.data();
        centre = c;
        lanes.index = index;
        lanes.scene = scene;
        lanes.bodies = bodies;
        lanes.centre = c;
    }
    // Whether it served a batch here or in the marches since the last chance to make one.
    void take_served() {
        served = served || lanes.served;
        lanes.served = false;
    }
    // Whether to make a new ball at this chance: one let pass for each ball that served nothing,
    // twice as many each time. Where `retry_unmade`, a ball that could not be made is tried again
    // at the next chance.
    bool chance(bool retry_unmade) {
        if (left > 0) {
            --left;
            return false;
        }
        pass = served || (retry_unmade && index == 0) ? 0 : std::min(std::max(2 * pass, 1u), kPassMost);
        left = pass;
        served = false;
        return true;
    }
};

// The least distance from c of the scene's piece regions, less far more than their rounding
// (each moves no faster than the point); NaN where a piece's region may move faster (only a turn
// and a box keep it so), +inf for none.
double pieces_clearance(const Scene& scene, const EditIndex& index, Vec3 c) {
    double least = kInf;
    if (scene.bodies.empty()) return least;
    for (const PieceFacts& facts : piece_facts(scene, index)) {
        if (facts.which == kNoPiece) continue;
        if (!facts.rigid) return std::numeric_limits<double>::quiet_NaN();
        const Body& body = scene.bodies[facts.which];
        const double d = body.region.distance(body.as_cut(c));
        least = std::min(
            least, d - (1e-12 + 1e-8 * (length_bound(c - body.translation) + facts.fixed + std::abs(d))));
    }
    return least;
}

struct ClearBall : KeptBall<CoatsBall> {
    // How far it is clear of every removal, and of every addition, piece (less the coats' reach)
    // and the needle.
    double removals = -kInf;
    double others = -kInf;
};

// The clear ball of this thread.
ClearBall& clear_ball() {
    thread_local ClearBall ball;
    return ball;
}

// How far a point's answer reaches: |s| and the coats' reach, widened for rounding. NaN where
// the answer is not a number (no ball serves it).
inline double ball_need(double d, double coats) { return (std::abs(d) + coats) * (1.0 + 1e-9) + 1e-12; }

// How far a point holding s must lie inside a ball clear of the removals by `removals` and of
// the rest by `others`, widened for rounding: a removal cuts only where its distance lies below
// -s and the coats' reach, the rest only below s and that reach. NaN where s is not a number.
inline double ball_room(double removals, double others, double s, double coats) {
    const double widen = (std::abs(s) + coats) * 1e-9 + 1e-12;
    return std::min(removals - ((coats - s) + widen), others - ((s + coats) + widen));
}

bool ball_serves(const ClearBall& ball, const EditIndex& index, const Scene& scene, const Vec3* p,
                 std::size_t n, const Sdf* out) {
    if (!ball.made_for(index, scene)) return false;
    const double coats = index.coat_reach();
    for (std::size_t k = 0; k < n; ++k) {
        const double room = ball_room(ball.removals, ball.others, out[k].d, coats);
        // The square of the distance widened far beyond its rounding (and a root's).
        if (!(room > 0.0 && length_squared(p[k] - ball.centre) * (1.0 + 4e-9) <= room * room)) return false;
    }
    return true;
}

// A ball around c reaching at most `most`: as far as the nearest removal (by the index's search),
// and as far as the nearest addition, piece region less the coats' reach, or the needle's
// clearance.
void make_ball(ClearBall& ball, const Scene& scene, const EditIndex& index, Vec3 c, double most) {
    ball.unmake();
    const double coats = index.coat_reach();
    if (!std::isfinite(coats)) return;
    thread_local std::vector<EditIndex::Near> found;
    found.clear();
    const EditIndex::Clearance clear = index.find_near(c, most, most, index.list().size(), found);
    double removals = clear.removals;
    double others = clear.additions;
    for (const EditIndex::Near& e : found) {
        double& radius = index.list()[e.at].kind == EditKind::remove ? removals : others;
        radius = std::min(radius, e.lo);
    }
    const double pieces = pieces_clearance(scene, index, c);
    if (std::isnan(pieces)) return;
    others = std::min(others, pieces - coats);
    if (scene.needle) others = std::min(others, scene.needle->clearance(c));
    if (!(removals > 0.0 && others > 0.0)) return;
    ball.place(index, scene, c);
    ball.removals = removals;
    ball.others = others;
    CoatsBall& lanes = ball.lanes;
    lanes.removals = removals;
    lanes.others = others;
    lanes.reach = coats;
    lanes.thickness.clear();
    lanes.material.clear();
    for (const std::uint32_t i : index.coats()) {
        lanes.thickness.push_back(index.list()[i].thickness());
        lanes.material.push_back(static_cast<std::uint64_t>(index.list()[i].material));
    }
}

// The coats alone over n answers, as the list applies them with no removal pending.
void coats_alone(const EditIndex& index, Sdf* out, std::size_t n) {
    const std::span<const Edit> list = index.list();
    for (const std::uint32_t c : index.coats()) {
        const Edit& coat = list[c];
        const double thickness = coat.thickness();
        for (std::size_t k = 0; k < n; ++k) {
            if (out[k].d > 0.0) out[k].m = coat.material;
            out[k].d = out[k].d - thickness;
        }
    }
}

// A ball kept per thread around which every addition of an index and every piece region of the
// scene it serves lies at least `others` away. Removals only raise a distance, additions and
// pieces take it no lower than their own distances (a piece no lower than its region's), and the
// coats lower it by at most their reach r: so at a point within d of the centre holding s (the
// bare specimen's distance), the specimen with its edits and pieces lies no lower than
// min(s, others - d) - r. Where the needle lies strictly below that at each point of a batch, it
// takes every one of them, as the scene joins it.
struct NeedleBall : KeptBall<NeedleBallLanes> {
    double others = -kInf;
};

// The needle ball of this thread.
NeedleBall& needle_ball_of_thread() {
    thread_local NeedleBall ball;
    return ball;
}

bool needle_ball_serves(const NeedleBall& ball, const EditIndex& index, const Scene& scene, const Vec3* p,
                        std::size_t n, const Sdf* out, const Sdf* needle) {
    if (!ball.made_for(index, scene)) return false;
    const double coats = index.coat_reach();
    for (std::size_t k = 0; k < n; ++k) {
        // The needle's distance with the coats' reach, widened for rounding; NaN fails.
        const double raised = needle[k].d + coats + (1e-12 + 1e-9 * (std::abs(needle[k].d) + coats));
        if (!(raised < out[k].d)) return false;
        const double room = ball.others - raised;
        // The square of the distance widened far beyond its rounding (and a root's).
        if (!(room > 0.0 && length_squared(p[k] - ball.centre) * (1.0 + 4e-9) < room * room)) return false;
    }
    return true;
}

// A needle ball around c: as far as the nearest addition (by the index's search, reaching at most
// `most`) or piece region.
void make_needle_ball(NeedleBall& ball, const Scene& scene, const EditIndex& index, Vec3 c, double most) {
    ball.unmake();
    if (!std::isfinite(index.coat_reach())) return;
    thread_local std::vector<EditIndex::Near> found;
    found.clear();
    const std::span<const Edit> list = index.list();
    const EditIndex::Clearance clear = index.find_near(c, 0.0, most, list.size(), found);
    double others = clear.additions;
    for (const EditIndex::Near& e : found) {
        if (list[e.at].kind != EditKind::remove) others = std::min(others, e.lo);
    }
    const double pieces = pieces_clearance(scene, index, c);
    if (std::isnan(pieces)) return;
    others = std::min(others, pieces);
    if (!(others > 0.0)) return;
    ball.place(index, scene, c);
    ball.others = others;
    ball.lanes.others = others;
    ball.lanes.reach = index.coat_reach();
}

// How far a new clear ball is asked to reach, in what the batch around it needs.
constexpr double kBallReach = 8.0;
// The least a new clear ball is asked to reach.
constexpr double kBallLeast = 1e-6;

// add_to_specimen through the index, eight points at a time. Near the needle it comes first: the
// needle takes every point where it is strictly nearer than the specimen with its edits and
// pieces, so those need to be exact only at or below its distance (see droppable_beyond).
void add_near_to_specimen(const Scene& scene, const EditIndex& index, const Vec3* p, std::size_t n,
                          Sdf* out) {
    ClearBall& ball = clear_ball();
    NeedleBall& needle_ball = needle_ball_of_thread();
    for (std::size_t from = 0; from < n; from += kSpecimenLanes) {
        const std::size_t count = std::min(kSpecimenLanes, n - from);
        if (ball_serves(ball, index, scene, p + from, count, out + from)) {
            ball.served = true;
            coats_alone(index, out + from, count);
            continue;
        }
        const double spread = farthest_from_first(p + from, count);
        double uncut[8];
        Sdf needle_at[8];
        const double bound = scene.needle ? needle_bound(*scene.needle, p + from, spread) : kInf;
        const bool first =
            scene.needle && needle_first(*scene.needle, p + from, count, bound, out + from, uncut, needle_at);
        if (!first) {
            // Where the batch took the coats alone, a clear ball around it may serve the next.
            double need = 0.0;
            for (std::size_t k = 0; k < count; ++k) {
                need = std::max(need, ball_need(out[from + k].d, index.coat_reach()));
            }
            bool coats_only = false;
            apply_near_many(index, p + from, count, out + from, index.list().size(), spread, nullptr,
                            &coats_only);
            ball.take_served();
            if (coats_only && ball.chance(true)) {
                make_ball(ball, scene, index, p[from], std::max(kBallLeast, kBallReach * (need + spread)));
            }
            if (scene.bodies.empty() && !scene.needle) continue;
            if (!scene.bodies.empty()) join_pieces_many(scene, index, p + from, count, spread, out + from);
            if (scene.needle) join_needle_many(*scene.needle, p + from, count, bound, out + from);
            continue;
        }
        if (needle_ball_serves(needle_ball, index, scene, p + from, count, out + from, needle_at)) {
            needle_ball.served = true;
            std::copy(needle_at, needle_at + count, out + from);
            continue;
        }
        // Near the needle a ball often cannot be made at all (inside a deposit or the piece, say):
        // that counts as a ball that served nothing.
        needle_ball.take_served();
        if (needle_ball.chance(false)) {
            double reach = 0.0;
            for (std::size_t k = 0; k < count; ++k) reach = std::max(reach, std::abs(needle_at[k].d));
            make_needle_ball(needle_ball, scene, index, p[from],
                             std::max(kBallLeast, kBallReach * (reach + spread + index.coat_reach())));
        }
        // The needle's distance is the level (none where it is not a number: then it never takes
        // the point).
        double level[8];
        double droppable[8];
        for (std::size_t k = 0; k < count; ++k) {
            level[k] = std::isnan(needle_at[k].d) ? kInf : needle_at[k].d;
            droppable[k] = droppable_beyond(index, level[k]);
        }
        apply_near_many(index, p + from, count, out + from, index.list().size(), spread, droppable);
        if (!scene.bodies.empty()) join_pieces_many(scene, index, p + from, count, spread, out + from, level);
        // As join_needle: the specimen wins ties, and a NaN distance keeps what it holds.
        for (std::size_t k = 0; k < count; ++k) {
            Sdf& s = out[from + k];
            if (uncut[k] < s.d && needle_at[k].d < s.d) s = needle_at[k];
        }
    }
}

// The edits, pieces and needle as apply() adds them to the bare specimen's answers.
void add_to_specimen(const Scene& scene, EditList list, const Vec3* p, std::size_t n, Sdf* out) {
    if (list.index != nullptr && n > 1) {
        add_near_to_specimen(scene, *list.index, p, n, out);
        return;
    }
    for (std::size_t k = 0; k < n; ++k) {
        Sdf s = list.empty() ? out[k] : edited_specimen(scene, out[k], p[k], list, true);
        if (scene.needle) join_needle(*scene.needle, p[k], s);
        out[k] = s;
    }
}

struct SceneAndList {
    const Scene* scene;
    EditList list;
    NeedleLanes needle;  // the scene's needle, where it has one without cuts
};

// What the vector marches call to add the edits, pieces and needle: nothing when there are none.
SpecimenFinish finish_of(SceneAndList& both) {
    SpecimenFinish finish;
    if (!both.list.empty() || both.scene->needle) {
        finish.context = &both;
        finish.apply = [](const void* context, const Vec3* p, std::size_t n, Sdf* out) {
            const auto* c = static_cast<const SceneAndList*>(context);
            add_to_specimen(*c->scene, c->list, p, n, out);
        };
        // Batches inside this thread's clear ball take the coats alone in the march itself.
        if (both.list.index != nullptr) {
            finish.ball = &clear_ball().lanes;
            finish.index = both.list.index->id();
            finish.scene = both.scene;
            finish.bodies = both.scene->bodies.data();
            // And beside a needle without cuts, batches inside its needle ball take the needle.
            if (both.scene->needle && !has_cuts(*both.scene->needle)) {
                const Needle& n = *both.scene->needle;
                NeedleLanes& lanes = both.needle;
                lanes.tip = n.tip;
                lanes.axis = n.axis;
                lanes.tip_radius = kNeedleTipRadius;
                lanes.cone_tan = cone_tan();
                lanes.cone_cos = cone_cos();
                lanes.shaft_radius = kNeedleShaftRadius;
                lanes.adaptor = n.adaptor.has_value();
                if (n.adaptor) {
                    lanes.adaptor_centre = n.adaptor->centre;
                    std::copy(n.adaptor->axes.begin(), n.adaptor->axes.end(), lanes.adaptor_axes);
                    lanes.adaptor_half = kAdaptorHalf;
                }
                lanes.needle_material = static_cast<std::uint64_t>(Material::Tungsten);
                lanes.adaptor_material = static_cast<std::uint64_t>(Material::Copper);
                finish.needle_ball = &needle_ball_of_thread().lanes;
                finish.needle = &lanes;
            }
        }
    }
    return finish;
}

}  // namespace

Sdf Scene::apply(Vec3 p, EditList list) const {
    Sdf s = eval_specimen(p, list, true);
    if (needle) join_needle(*needle, p, s);
    return s;
}

void Scene::apply_many(const Vec3* p, std::size_t n, EditList list, Sdf* out) const {
    specimen_eval_points(specimen, p, n, out);
    if (!list.empty() || needle) add_to_specimen(*this, list, p, n, out);
}

void Scene::free_paths(const MarchingRays& rays, EditList list, double reach, double* paths) const {
    constexpr std::int64_t kSteps = 48;
    if (specimen_lanes_vectorised()) {
        SceneAndList both{this, list, {}};
        const SpecimenFinish finish = finish_of(both);
        specimen_free_paths(specimen, rays, reach, kSteps, finish, paths);
        return;
    }
    for (std::size_t k = 0; k < rays.count; ++k) {
        const Vec3 origin{rays.ox[k], rays.oy[k], rays.oz[k]};
        const Vec3 dir{rays.dx[k], rays.dy[k], rays.dz[k]};
        double t = rays.t[k];
        double& path = paths[rays.id[k]];
        for (std::int64_t step = rays.steps[k]; step < kSteps; ++step) {
            if (free_path_step(apply(origin + t * dir, list).d, reach, t, path)) break;
        }
    }
}

void Scene::march(const TraceMarch& rays, EditList list, double epsilon, double short_step, bool keep_lanes,
                  MarchStop* stops) const {
    constexpr std::int64_t kIterations = TraceStepper::kMaxIterations;
    if (specimen_lanes_vectorised()) {
        SceneAndList both{this, list, {}};
        const SpecimenFinish finish = finish_of(both);
        specimen_march(specimen, rays, epsilon, short_step, kIterations, keep_lanes, finish, stops);
        return;
    }
    for (std::size_t k = 0; k < rays.count; ++k) {
        const Vec3 origin{rays.ox[k], rays.oy[k], rays.oz[k]};
        const Vec3 dir{rays.dx[k], rays.dy[k], rays.dz[k]};
        MarchStop& stop = stops[rays.id[k]];
        stop = MarchStop{};
        stop.t = rays.t[k];
        for (;;) {
            const Sdf s = apply(origin + stop.t * dir, list);
            const double step = std::max(0.6 * s.d, 0.5 * epsilon);
            const double t = stop.t + step;
            if (!(s.d >= epsilon) || !(step >= short_step) || t > rays.end[k] ||
                stop.iterations + 1 == kIterations) {
                stop.sample = s;
                break;
            }
            stop.have_last = true;
            stop.last_t = stop.t;
            stop.last = s;
            stop.t = t;
            ++stop.iterations;
        }
    }
}

// ---- Ray queries ----

Trace Scene::trace(Vec3 origin, Vec3 dir, double epsilon, double top, EditList list) const {
    auto distance = [this, list](Vec3 p) { return apply(p, list); };
    return sphere_trace(distance, NoJump{}, origin, dir, epsilon, top);
}

Trace Scene::trace_without_needle(Vec3 origin, Vec3 dir, double epsilon, double top, EditList list) const {
    auto distance = [this, list](Vec3 p) { return eval_specimen(p, list, true); };
    return sphere_trace(distance, NoJump{}, origin, dir, epsilon, top);
}

Trace Scene::trace_image(Vec3 origin, Vec3 dir, double epsilon, double top, EditList list,
                         std::span<const double> margins) const {
    auto distance = [this, list](Vec3 p) { return apply(p, list); };
    auto jump = [this, list, margins](Vec3 p, Vec3 d) { return cavity_run(*this, list, margins, p, d); };
    return sphere_trace(distance, jump, origin, dir, epsilon, top);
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

// ---- Openness ----

namespace {

// A point whose full-scene distance is known.
struct KnownPoint {
    Vec3 p;
    double d = 0.0;
};

// free_path along several rays from one start point, stepped side by side: each ray's steps
// depend on one another, the rays do not, so the processor can overlap one ray's evaluation
// with the next one's. Every ray takes exactly the steps free_path takes. The first sample of
// each ray takes the distance of `known` when it is the very same point.
template <std::size_t N>
inline void free_paths_from(const Scene& scene, EditList list, Vec3 start, const Vec3 (&dirs)[N],
                            double reach, const KnownPoint& known, double (&out)[N]) {
    double t[N];
    bool open[N];
    for (std::size_t k = 0; k < N; ++k) {
        t[k] = 0.0;
        open[k] = true;
        out[k] = reach;  // a ray creeping along a slope counts as open
    }
    std::size_t remaining = N;
    for (int i = 0; i < 48 && remaining > 0; ++i) {
        for (std::size_t k = 0; k < N; ++k) {
            if (!open[k]) continue;
            const Vec3 q = start + t[k] * dirs[k];
            const double d = i == 0 && same_bits(q, known.p) ? known.d : scene.apply(q, list).d;
            if (free_path_step(d, reach, t[k], out[k])) {
                open[k] = false;
                --remaining;
            }
        }
    }
}

}  // namespace

double free_path(const Scene& scene, EditList list, Vec3 start, Vec3 dir, double reach) {
    double t = 0.0;
    double path = reach;
    for (int i = 0; i < 48; ++i) {
        if (free_path_step(scene.apply(start + t * dir, list).d, reach, t, path)) return path;
    }
    return reach;  // a ray creeping along a slope counts as open
}

OpennessRays openness_rays(Vec3 p, Vec3 n, double reach) {
    auto normalize = [](Vec3 v) { return v / length(v); };
    const Vec3 side = std::abs(n.x) < 0.9 ? Vec3{1.0, 0.0, 0.0} : Vec3{0.0, 1.0, 0.0};
    const Vec3 t1 = normalize(cross(n, side));
    const Vec3 t2 = cross(n, t1);
    OpennessRays rays;
    rays.start = p + (0.02 * reach) * n;
    rays.first = rays.start + 0.0 * n;
    rays.dirs[0] = n;
    rays.dirs[1] = normalize(n + t1);
    rays.dirs[2] = normalize(n - t1);
    rays.dirs[3] = normalize(n + t2);
    rays.dirs[4] = normalize(n - t2);
    return rays;
}

double openness_of(const double (&paths)[5], double reach) {
    const double free = paths[0] + paths[1] + paths[2] + paths[3] + paths[4];
    return std::clamp(free / (5.0 * reach), 0.15, 1.0);
}

double openness(const Scene& scene, EditList list, Vec3 p, Vec3 n, double reach) {
    const OpennessRays rays = openness_rays(p, n, reach);
    // All five rays begin at the same point: its distance is worked out once.
    KnownPoint first;
    first.p = rays.first;
    first.d = scene.apply(first.p, list).d;
    double paths[5];
    free_paths_from(scene, list, rays.start, rays.dirs, reach, first, paths);
    return openness_of(paths, reach);
}

// ---- Cavity jump ----

namespace {

// cavity_run, with `boxes(through)` calling through(i) for every edit i of the list whose box
// may hold p (and any others: each is tested). The run is the longest over the boxes that hold
// p, whatever their order.
template <typename Boxes>
double cavity_run_over(const Scene& scene, EditList list, std::span<const double> margins, Vec3 p, Vec3 dir,
                       const Boxes& boxes) {
    double run = 0.0;
    const std::size_t count = std::min(list.size(), margins.size());
    auto through = [&](std::size_t i) {
        const double margin = margins[i];
        if (!(margin >= 0.0)) return;
        const Edit& e = list.edits[i];
        const Vec3 d = p - e.centre;
        const double q[3] = {dot(d, e.axes[0]), dot(d, e.axes[1]), dot(d, e.axes[2])};
        const double h[3] = {e.half.x, e.half.y, e.half.z};
        // Only from strictly inside the box.
        if (std::abs(q[0]) >= h[0] || std::abs(q[1]) >= h[1] || std::abs(q[2]) >= h[2]) return;

        double exit = kInf;
        for (int k = 0; k < 3; ++k) {
            const double dk = dot(dir, e.axes[k]);
            if (std::abs(dk) > 1e-12) {
                const double sign = dk > 0.0 ? 1.0 : -1.0;
                exit = std::min(exit, (sign * h[k] - q[k]) / dk);
            }
        }
        run = std::max(run, exit - margin);
    };
    boxes(through, count);
    if (run <= 0.0) return 0.0;

    double coats = 0.0;
    if (list.index != nullptr) {
        coats = list.index->coat_total();
    } else {
        for (const Edit& e : list.edits) {
            if (e.kind == EditKind::coat) coats += e.thickness();
        }
    }

    // Never past a lifted piece ...
    auto past_piece = [&](const Edit& e) {
        if (e.kind != EditKind::piece || e.body_index() >= scene.bodies.size()) return;
        const Body& body = scene.bodies[e.body_index()];
        run = std::min(run, body.region.distance(body.as_cut(p)) - coats);
    };
    if (list.index != nullptr) {
        for (const std::uint32_t at : list.index->pieces()) past_piece(list.edits[at]);
    } else {
        for (const Edit& e : list.edits) past_piece(e);
    }
    // ... or the needle (its cuts ignored).
    if (scene.needle) run = std::min(run, scene.needle->uncut_distance(p));
    return std::max(run, 0.0);
}

}  // namespace

double cavity_run(const Scene& scene, EditList list, std::span<const double> margins, Vec3 p, Vec3 dir) {
    auto boxes = [&](const auto& through, std::size_t count) {
        if (list.index != nullptr) {
            // Only boxes around p can hold it, in order: none whose distance there may not be negative.
            Found found = edits_near(*list.index, p, 0.0, 0.0, count, kFewNear);
            // No addition is ever jumped through (a negative radius searches none).
            if (found.edits->size() > kFewNear) found = edits_just_near(*list.index, p, 0.0, -1.0, count);
            const double moved = moved_from(p, found.at);
            for (const NearEdit& e : *found.edits) {
                if (e.lo - moved < 0.0) through(e.at);
            }
        } else {
            for (std::size_t i = 0; i < count; ++i) through(i);
        }
    };
    return cavity_run_over(scene, list, margins, p, dir, boxes);
}

double cavity_run_among(const Scene& scene, EditList list, std::span<const double> margins,
                        std::span<const std::uint32_t> boxes, Vec3 p, Vec3 dir) {
    auto among = [boxes](const auto& through, std::size_t count) {
        for (const std::uint32_t i : boxes) {
            if (i < count) through(i);
        }
    };
    return cavity_run_over(scene, list, margins, p, dir, among);
}

LineBox line_box(const Edit& e, Vec3 dir) {
    LineBox b;
    b.edit = &e;
    for (int k = 0; k < 3; ++k) {
        b.along[k] = dot(dir, e.axes[k]);
        b.scale[k] = length_bound(e.axes[k]);
        b.across[k] = !(std::abs(b.along[k]) >= 1e-9 * b.scale[k]);
        b.across_room[k] = 1e-6 * b.scale[k];
    }
    return b;
}

LineSpan box_line_span(const LineBox& b, Vec3 origin) {
    // The open box is where |(q - centre)·axis_k| < half_k for the three axes; along the line each
    // of those is linear in t, so each axis allows an open interval of t. The halves are widened
    // far beyond the rounding of a point on the line and of the tests cavity_run makes there, so
    // a t is only left out where no point of the line near it can pass them.
    const Edit& e = *b.edit;
    const Vec3 from = origin - e.centre;
    const double from_length = length_bound(from);
    const double h[3] = {e.half.x, e.half.y, e.half.z};
    LineSpan span{-kInf, kInf};
    for (int k = 0; k < 3; ++k) {
        const double q = dot(from, e.axes[k]);
        const double along = b.along[k];
        const double scale = b.scale[k];
        const double half = h[k] + 1e-12 + 1e-9 * (h[k] + scale * (from_length + 1.0));
        if (b.across[k]) {
            // Nearly across this axis: over any t the slab could take, q moves by far less
            // than the room added here. (A half that is not a number holds every point, as
            // cavity_run's own test has it.)
            if (std::abs(q) >= half + b.across_room[k]) return {kInf, -kInf};
            continue;
        }
        double t0 = (-half - q) / along;
        double t1 = (half - q) / along;
        if (t0 > t1) std::swap(t0, t1);
        const double room = 1e-9 * (std::abs(t0) + std::abs(t1)) + 1e-12;
        span.lo = std::max(span.lo, t0 - room);
        span.hi = std::min(span.hi, t1 + room);
    }
    if (std::isnan(span.lo) || std::isnan(span.hi)) return {-kInf, kInf};
    return span;
}

LineSpan box_line_span(const Edit& e, Vec3 origin, Vec3 dir) {
    return box_line_span(line_box(e, dir), origin);
}

bool box_may_meet_plane(const Edit& e, Vec3 point, Vec3 normal) {
    // The box's extent along the normal about its centre, against the centre's offset from the
    // plane, with room far beyond rounding. Skewed axes make the box a slanted one whose extent
    // this does not give: such a box is kept.
    if (!orthonormal(e.axes)) return true;
    const Vec3 from = e.centre - point;
    const double h[3] = {e.half.x, e.half.y, e.half.z};
    double extent = 0.0;
    for (int k = 0; k < 3; ++k) extent += h[k] * std::abs(dot(e.axes[k], normal));
    const double scale = length(normal);
    const double room = 1e-12 * scale + 1e-9 * (extent + scale * (length(from) + 1.0));
    return !(std::abs(dot(from, normal)) > extent + room);
}

}  // namespace korvel
