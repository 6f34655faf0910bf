// apply_near at one point: the edits around it, from searches kept per thread for the points
// nearby, and the list applied with only those that may change the answer.

#include "core/scene/near_edits.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace korvel {

using namespace scene_detail;

namespace {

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

}  // namespace

namespace scene_detail {

// The edits around p within at least the radii asked (see EditIndex::find_near), from a memory
// holding at most `most` edits, kept within `within` of p, where one reaches far enough; else
// from a new search.
Found edits_near(const EditIndex& index, Vec3 p, double removals, double additions, std::size_t limit,
                 std::size_t most, double within) {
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

// edits_near without widening the radii and without the memory: for points a memory kept from
// farther off, or made for a far wider radius, would give far more edits than they need.
// Where `slack` is at least 0 the answer serves only points within it of p: a removal is left
// out where another of its run found is surely nearer at all of them (see EditIndex::find_near),
// which apply_found and apply_near_many would leave out too.
Found edits_just_near(const EditIndex& index, Vec3 p, double removals, double additions, std::size_t limit,
                      double slack) {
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
                               double& above, double droppable) {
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

}  // namespace scene_detail

}  // namespace korvel
