// apply_near at a batch of points: one choice of the edits near them all, from a search around
// the first, applied eight points at a time and kept for the next batches of neighbouring rays.

#include "core/scene/near_edits.hpp"

#include <algorithm>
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

}  // namespace

namespace scene_detail {

// apply_near at n <= 8 points at once: the edits around all of them found in one search around
// the first, wide enough for each, applied eight points at a time where the processor can (a
// point for which the search was not wide enough takes its own). `first_spread` is
// farthest_from_first of the points. Where `droppable` is given, point k's answer is needed only
// where it lies at or below a level, and the additions beyond droppable[k] (droppable_beyond
// that level) may be left out: its answer is then exact where it or the exact one lies at or
// below the level, and else above the level too. `coats_only` (where given) says whether the
// batch took its answers from a choice of the coats alone.
void apply_near_many(const EditIndex& index, const Vec3* p, std::size_t n, Sdf* out, std::size_t limit,
                     double first_spread, const double* droppable, bool* coats_only) {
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

}  // namespace scene_detail

}  // namespace korvel
