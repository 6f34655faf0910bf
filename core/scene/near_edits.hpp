#pragma once
// An indexed edit list applied at points with only the edits near them (edit_index.hpp): the
// edits found around a point, kept per thread for the next points nearby (near_edits.cpp), and
// the choice of them a batch of points shares (near_edits_many.cpp). Private to the scene's
// sources.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "core/scene/edit_index.hpp"
#include "core/scene/scene_internal.hpp"

namespace korvel::scene_detail {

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
inline constexpr double kNearReachLeast = 1e-7;
inline constexpr double kNearReachMost = 1e-6;
inline constexpr std::size_t kFewEdits = 256;
inline double near_reach(const EditIndex& index) {
    if (index.list().size() - index.coats().size() <= kFewEdits) return kNearReachMost;
    return std::clamp(index.typical_size(), kNearReachLeast, kNearReachMost);
}

// What lies beyond a radius of one point lies beyond that radius less the distance to another.
inline double moved_from(Vec3 p, Vec3 at) { return length(p - at) * (1.0 + 1e-9); }

// How many edits found around a point are few enough to look at one by one; beyond that a
// search of just the radii asked is made (see edits_just_near).
inline constexpr std::size_t kFewNear = 32;
// How many a memory may hold before a point's own search is made in its place.
inline constexpr std::size_t kManyNear = 128;

// The edits around p within at least the radii asked, from a memory holding at most `most` edits,
// kept within `within` of p, where one reaches far enough; else from a new search.
Found edits_near(const EditIndex& index, Vec3 p, double removals, double additions, std::size_t limit,
                 std::size_t most = std::numeric_limits<std::size_t>::max(), double within = kInf);

// edits_near without widening the radii and without the memory; where `slack` is at least 0 the
// answer serves only points within it of p.
Found edits_just_near(const EditIndex& index, Vec3 p, double removals, double additions, std::size_t limit,
                      double slack = -1.0);

// edits_near, or edits_just_near for points within `slack` of p where what the memory holds is
// many (then `just` is set).
inline Found few_near(const EditIndex& index, Vec3 p, double removals, double additions, std::size_t limit,
                      double slack, bool& just, double within = kInf) {
    const Found found =
        edits_near(index, p, removals, additions, limit, std::numeric_limits<std::size_t>::max(), within);
    just = found.edits->size() > kManyNear;
    if (!just) return found;
    return edits_just_near(index, p, removals, additions, limit, slack);
}
// few_near for p alone.
inline Found few_near(const EditIndex& index, Vec3 p, double removals, double additions, std::size_t limit) {
    bool just = false;
    return few_near(index, p, removals, additions, limit, 0.0, just);
}

// apply_list over the first `limit` edits of the index's list with only the coats and those of
// the edits `found` around p that may change the answer, or nothing where that may differ; then
// `below` and `above` hold how far -s.d and s.d went. The additions left out farther than
// `droppable` may be left out whatever s.d did.
std::optional<Sdf> apply_found(const EditIndex& index, Sdf bare, Vec3 p, std::size_t limit,
                               const Found& found, double removals, double additions, double& below,
                               double& above, double droppable = kInf);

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

// apply_list over the first `limit` edits of the index's list, evaluating only the edits near p.
Sdf apply_near(const EditIndex& index, Sdf bare, Vec3 p, std::size_t limit);

// apply_near at n <= 8 points at once (near_edits_many.cpp). `first_spread` is how far the points
// lie from the first at most; point k's answer is needed only at or below a level where
// `droppable` is given (droppable[k] is droppable_beyond that level); `coats_only` (where given)
// says whether the batch took its answers from a choice of the coats alone.
void apply_near_many(const EditIndex& index, const Vec3* p, std::size_t n, Sdf* out, std::size_t limit,
                     double first_spread, const double* droppable = nullptr, bool* coats_only = nullptr);

}  // namespace korvel::scene_detail
