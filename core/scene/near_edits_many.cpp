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

// A batch of apply_near_many: its points, the edits looked at (the first `limit` of the index's
// list), how far the points lie from the first at most (widened for rounding), and the radii a
// search around them must reach at first.
struct NearBatch {
    const EditIndex& index;
    const Vec3* p;
    std::size_t n;
    std::size_t limit;
    double spread;
    double removals;
    double additions;
};

// What a batch takes its edits from: the edits chosen and the coats, in list order, out of a
// search around `at` that found every removal within `found_removals` and every addition within
// `found_additions` (`around`, where the batch searched itself); the radius beyond which the
// removals found were left out; and the farthest move of the points from `at`.
struct BatchChoice {
    std::span<const std::uint32_t> order;
    Vec3 at;
    double found_removals = 0.0;
    double found_additions = 0.0;
    double left_out = 0.0;
    double moved_all = 0.0;
    bool farthest_is_all = true;  // whether no move was left out for not being a number
    Found around{nullptr, {}, 0.0, 0.0};
};

// The farthest of the points from a search's centre: the root of the largest square, which is the
// largest root, widened as moved_from widens it, so the largest of the points' own moves. It
// leaves out a move that is not a number; `farthest_is_all` says whether there was none.
double farthest_from(const NearBatch& b, Vec3 at, bool& farthest_is_all) {
    double moved_squared = 0.0;
    bool number = true;
    for (std::size_t k = 0; k < b.n; ++k) {
        const double squared = length_squared(b.p[k] - at);
        moved_squared = std::max(moved_squared, squared);
        number = number && !std::isnan(squared);
    }
    farthest_is_all = number;
    return std::sqrt(moved_squared) * (1.0 + 1e-9);
}

// Each point of the batch by its own search, from the answers in `from`.
void each_its_own(const NearBatch& b, const Sdf* from, Sdf* out) {
    for (std::size_t k = 0; k < b.n; ++k) out[k] = apply_near(b.index, from[k], b.p[k], b.limit);
}

// Whether the last batch's choice serves these points and asks for no less than they need (a
// search reaching too little would send points to their own, which costs far more); where it
// does, the batch takes it.
bool take_kept_choice(const ChosenEdits& chosen, const NearBatch& b, BatchChoice& choice) {
    // Kept for this list, and asking for removals at least as far as these points do.
    if (!(chosen.index == b.index.id() && chosen.limit == b.limit)) return false;
    if (!(b.removals <= chosen.removals)) return false;
    const double moved_most = farthest_from(b, chosen.at, choice.farthest_is_all);
    choice.moved_all = moved_most;
    const bool serves = moved_most <= chosen.moved &&
                        chosen.moved <= kKeptReachMost * (1.0 + kChosenReach) * b.spread &&
                        b.removals + moved_most <= chosen.found_removals &&
                        b.additions + moved_most <= chosen.found_additions;
    if (!serves) return false;
    choice.order = chosen.order;
    choice.at = chosen.at;
    choice.found_removals = chosen.found_removals;
    choice.found_additions = chosen.found_additions;
    choice.left_out = chosen.removals;
    return true;
}

// The edits found `around` the first point and the coats, in list order, chosen into the thread's
// kept choice; returns how many removals and additions it took, and `moved`, how far from the
// search's centre the choice serves. A removal is left out where it lies at least `keep_removals`
// from every point within `moved` of the search's centre (its distance there could only cut what
// the answer's check shows untouched), or where another removal of its run is surely nearer at
// every such point (only the least of a run cuts, and a minimum is exact): with many small
// cavities around, most of those found are such.
std::size_t choose_found(ChosenEdits& chosen, const NearBatch& b, const Found& around, bool just,
                         double keep_removals, double& moved, BatchChoice& choice) {
    // Within the slack of a search that had one; else as far again as these points
    // spread, for the next batches.
    const double moved_most = farthest_from(b, around.at, choice.farthest_is_all);
    choice.moved_all = moved_most;
    moved = just ? moved_most : moved_most + kChosenReach * b.spread;
    const double cut_off = 2.0 * moved;
    const std::span<const std::uint32_t> coats = b.index.coats();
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
    for (; c != coats.end() && *c < b.limit; ++c) *to++ = *c;
    memory.resize(static_cast<std::size_t>(to - first));
    choice.order = memory;
    return taken;
}

// A choice of its own for the batch, from a search around the first point, kept for the next
// batches where the vector code runs; false where the points need so many edits together that
// each had better take its own.
bool choose_anew(ChosenEdits& chosen, const NearBatch& b, bool lanes_wanted, BatchChoice& choice,
                 bool* coats_only) {
    bool just = false;
    // The radius asked and as far again as kChosenReach spreads: deeper in the specimen the
    // next batches ask for more.
    const double keep_removals = b.removals + kChosenReach * b.spread;
    choice.left_out = keep_removals;
    // From a search made within a few reaches of the choice (see kFarSearch).
    const double within = kFarSearch * (1.0 + kChosenReach) * b.spread;
    choice.around = few_near(b.index, b.p[0], b.removals + b.spread, b.additions + b.spread, b.limit,
                             b.spread, just, within);
    double moved = 0.0;
    chosen.index = 0;
    std::size_t kept = choose_found(chosen, b, choice.around, just, keep_removals, moved, choice);
    // A search kept from farther off (or made wide for points high above the specimen) may hold
    // many cavities these points need not look at; then a search of just the radii asked,
    // around the first point, gives the few.
    if (kept > kFewNear && !just) {
        choice.around = edits_just_near(b.index, b.p[0], b.removals + b.spread, b.additions + b.spread,
                                        b.limit, b.spread);
        just = true;
        kept = choose_found(chosen, b, choice.around, just, keep_removals, moved, choice);
    }
    // Points far apart, or far from the specimen, need many edits together that each needs few
    // of: each takes its own.
    if (kept > kManyNear) return false;
    choice.at = choice.around.at;
    choice.found_removals = choice.around.removals;
    choice.found_additions = choice.around.additions;
    if (lanes_wanted) {
        chosen.index = b.index.id();
        chosen.limit = b.limit;
        chosen.at = choice.at;
        chosen.found_removals = choice.found_removals;
        chosen.found_additions = choice.found_additions;
        chosen.moved = moved;
        chosen.removals = keep_removals;
        chosen.kept = kept;
    }
    if (coats_only != nullptr) *coats_only = kept == 0;
    return true;
}

// The chosen edits applied to the batch eight points at a time, with how far -s.d and s.d went at
// each point; false, doing nothing, where the processor cannot.
bool apply_choice_lanes(const NearBatch& b, std::span<const std::uint32_t> order, Sdf* out, double* below,
                        double* above) {
    if (order.empty()) {
        // No edit: each answer stays, and s.d has been where it is and nowhere else (as the
        // vector code has it, without the call).
        for (std::size_t k = 0; k < b.n; ++k) {
            below[k] = -out[k].d;
            above[k] = out[k].d;
        }
        return true;
    }
    return apply_edits_lanes(b.index, order, b.p, b.n, out, below, above);
}

// Each point's answer stands where -s.d and s.d stayed within the radii searched less its
// move from the search's centre. The farthest move is the largest of the points' own
// (the root and the widening keep the order of the squares), so the radii less it are the
// least of theirs: a point that passes with it passes with its own, and only a point that
// does not is looked at again with its own move (worked out around `at`, as moved_all
// was). A move that is not a number makes every point take its own. A point whose answer does
// not stand takes its own search, from its answer in `bare`.
void check_lanes(const NearBatch& b, const BatchChoice& choice, const Sdf* bare, const double* below,
                 const double* above, const double* droppable, Sdf* out) {
    double moved_all = choice.moved_all;
    if (!choice.farthest_is_all) moved_all = std::numeric_limits<double>::quiet_NaN();
    const double left_removals_all = std::min(choice.found_removals - moved_all, choice.left_out);
    const double left_additions_all = choice.found_additions - moved_all;
    for (std::size_t k = 0; k < b.n; ++k) {
        const double drop = droppable != nullptr ? droppable[k] : kInf;
        if (below[k] <= left_removals_all && (above[k] <= left_additions_all || left_additions_all > drop)) {
            continue;
        }
        const double moved = moved_from(b.p[k], choice.at);
        const double left_removals = std::min(choice.found_removals - moved, choice.left_out);
        const double left_additions = choice.found_additions - moved;
        if (below[k] <= left_removals && (above[k] <= left_additions || left_additions > drop)) continue;
        out[k] = apply_near(b.index, bare[k], b.p[k], b.limit);
    }
}

// Each point's answer from the edits its batch's search found, as apply_found gives it, or else
// from its own search.
void apply_found_each(const NearBatch& b, const BatchChoice& choice, const Sdf* bare, const double* droppable,
                      Sdf* out) {
    // The point's own searches below may take the memory the search above is kept in.
    thread_local std::vector<NearEdit> shared;
    shared.assign(choice.around.edits->begin(), choice.around.edits->end());
    const Found mine{&shared, choice.at, choice.found_removals, choice.found_additions};
    double below[8];
    double above[8];
    for (std::size_t k = 0; k < b.n; ++k) {
        const std::optional<Sdf> found =
            apply_found(b.index, bare[k], b.p[k], b.limit, mine, removals_at_first(b.index, bare[k]), kInf,
                        below[k], above[k], droppable != nullptr ? droppable[k] : kInf);
        out[k] = found ? *found : apply_near(b.index, bare[k], b.p[k], b.limit);
    }
}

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
    const NearBatch batch{index, p, n, limit, spread, removals, additions};
    if (spread > near_reach(index) && index.list().size() - index.coats().size() > kFewEdits) {
        each_its_own(batch, out, out);
        return;
    }
    thread_local ChosenEdits chosen;
    const bool lanes_wanted = specimen_lanes_vectorised();
    // The edits from the last batch's choice where it serves, else from a choice of the batch's own.
    BatchChoice choice;
    const bool kept_choice = lanes_wanted && take_kept_choice(chosen, batch, choice);
    if (kept_choice) {
        if (coats_only != nullptr) *coats_only = chosen.kept == 0;
    } else if (!choose_anew(chosen, batch, lanes_wanted, choice, coats_only)) {
        each_its_own(batch, out, out);
        return;
    }

    Sdf bare[8];
    double below[8];
    double above[8];
    std::copy(out, out + n, bare);
    if (lanes_wanted && apply_choice_lanes(batch, choice.order, out, below, above)) {
        check_lanes(batch, choice, bare, below, above, droppable, out);
        return;
    }
    // Kept only for the vector code (whose target may change between calls).
    chosen.index = 0;
    if (kept_choice) {
        each_its_own(batch, bare, out);
        return;
    }
    apply_found_each(batch, choice, bare, droppable, out);
}

}  // namespace scene_detail

}  // namespace korvel
