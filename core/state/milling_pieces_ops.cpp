// The milling step's consequences for the needle and the piece it carries: what milling beside
// the needle redeposits onto it, the cuts the ion beam makes into the needle, and whether the
// cuts free or split a carried piece or weld it to what lies below.

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <limits>
#include <optional>
#include <vector>

#include "core/base/parallel.hpp"
#include "core/instrument/liftout.hpp"
#include "core/instrument/mechanics.hpp"
#include "core/instrument/patterning.hpp"
#include "core/state/state.hpp"

namespace korvel {

namespace {

// The needle keeps its newest cuts.
constexpr std::size_t kCutsKept = 32;
// Split-test grid: about this many cells, none finer than this (m).
constexpr double kSplitCells = 120000.0;
constexpr double kSmallestCell = 2.5e-7;
// The weld's own grid: this many cells along its longest side.
constexpr int kWeldCells = 12;
// A deposit this close to the needle holds it, as when the weld was found (m).
constexpr double kWeldReach = 3e-7;

// The weld of a carried piece in holder coordinates, where the needle is now.
Edit placed_weld(const Edit& kept, Vec3 tip, double rotation, const SpecimenPose& pose) {
    Edit e = kept;
    e.centre = chamber_to_holder(pose, tip + rotate_about_axis(kept.centre, kNeedleAxis, rotation));
    e.axes = needle_axes_to_holder(kept.axes, rotation, pose);
    return e;
}

// What is left of the weld at p: the cuts into the needle (holder coordinates) take it too.
double weld_left(const Edit& weld, const Needle& n, Vec3 p) {
    double cut = std::numeric_limits<double>::infinity();
    for (const Edit& slot : n.cuts) {
        if (slot.kind != kEmptySlot) cut = std::min(cut, slot.distance(p));
    }
    return std::max(weld.distance(p), -cut);
}

// Whether a removal takes away some of what is left of the weld.
bool cuts_weld(const Edit& removal, const Edit& weld, const Needle& n) {
    for (const Vec3& p : deposit_sample_points(weld)) {
        if (removal.distance(p) < 0.0 && weld_left(weld, n, p) < 0.0) return true;
    }
    return false;
}

// The weld cells still there and joined to the needle through the weld itself: a small grid
// over the weld's box, flooded from the cells at the needle. Their centres, and the cell size.
struct JoinedWeld {
    std::vector<Vec3> cells;
    double h = 0.0;
};

JoinedWeld joined_weld(const Scene& s4, const Edit& weld) {
    JoinedWeld out;
    const Vec3 half = weld.half;
    out.h = std::max(2.0 * std::max({half.x, half.y, half.z}) / kWeldCells, 1e-9);
    std::array<int, 3> n{};
    for (int a = 0; a < 3; ++a) n[a] = std::max(static_cast<int>(std::ceil(2.0 * half[a] / out.h)), 1);
    auto index = [&](int i, int j, int l) { return static_cast<std::size_t>(i + n[0] * (j + n[1] * l)); };
    auto centre = [&](int i, int j, int l) {
        return weld.centre + ((i + 0.5) * out.h - half.x) * weld.axes[0] +
               ((j + 0.5) * out.h - half.y) * weld.axes[1] + ((l + 0.5) * out.h - half.z) * weld.axes[2];
    };
    const std::size_t cells = static_cast<std::size_t>(n[0]) * n[1] * n[2];
    std::vector<std::uint8_t> solid(cells, 0);
    std::vector<std::uint8_t> reached(cells, 0);
    std::deque<std::array<int, 3>> queue;
    for (int l = 0; l < n[2]; ++l) {
        for (int j = 0; j < n[1]; ++j) {
            for (int i = 0; i < n[0]; ++i) {
                const Vec3 p = centre(i, j, l);
                if (!(weld_left(weld, *s4.needle, p) < 0.0)) continue;
                solid[index(i, j, l)] = 1;
                if (s4.eval_needle(p).d < std::max(1.5 * out.h, kWeldReach)) {
                    reached[index(i, j, l)] = 1;
                    queue.push_back({i, j, l});
                }
            }
        }
    }
    while (!queue.empty()) {
        const std::array<int, 3> c = queue.front();
        queue.pop_front();
        out.cells.push_back(centre(c[0], c[1], c[2]));
        for (int a = 0; a < 3; ++a) {
            for (int d : {-1, 1}) {
                std::array<int, 3> nb = c;
                nb[a] += d;
                if (nb[a] < 0 || nb[a] >= n[a]) continue;
                const std::size_t k = index(nb[0], nb[1], nb[2]);
                if (!solid[k] || reached[k]) continue;
                reached[k] = 1;
                queue.push_back(nb);
            }
        }
    }
    return out;
}

}  // namespace

// ---- Inside the milling step ----

std::vector<Edit> State::job_redeposits(const PatterningJob& job, const Scene& before, Instant t) const {
    // Without an inserted needle milling redeposits nothing.
    if (!before.needle || !needle.inserted) return {};
    Scene rest = before;
    rest.needle.reset();
    std::function<double(Vec3)> target;
    if (needle.carried) {
        const std::uint64_t b = needle.carried->body;
        std::erase_if(rest.edits, [b](const Edit& e) { return e.kind == EditKind::piece && e.value == b; });
        const Body body = before.bodies.at(b);
        target = [&before, b, body](Vec3 p) { return before.eval_body(b, body, p).d; };
    } else {
        target = [&before](Vec3 p) { return before.eval_needle(p).d; };
    }
    return redeposit_all(before, rest, target, job.mill_exposures(t));
}

void State::cut_needle(const std::vector<Edit>& job_edits, const Scene& before, Instant t) {
    if (!needle.inserted || !before.needle) return;
    const SpecimenPose pose = specimen_pose(t);
    const Needle& n = *before.needle;
    const Vec3 tip = needle.tip_at(t);
    const double theta = needle.rotation;
    // The weld of a carried piece goes with the needle: milling into it cuts it as well.
    std::optional<Edit> weld;
    if (needle.carried && needle.carried->weld) weld = placed_weld(*needle.carried->weld, tip, theta, pose);
    for (const Edit& e : job_edits) {
        if (e.kind != EditKind::remove) continue;
        if (!cuts_needle(e, n) && !(weld && cuts_weld(e, *weld, n))) continue;
        // Kept in the needle's own frame, so that it moves and turns with the needle.
        Edit cut = e;
        cut.centre = rotate_about_axis(holder_to_chamber(pose, e.centre) - tip, kNeedleAxis, -theta);
        cut.axes = holder_to_needle_axes(e.axes, theta, pose);
        needle.cuts.push_back(cut);
    }
    if (needle.cuts.size() > kCutsKept) {
        needle.cuts.erase(needle.cuts.begin(), needle.cuts.end() - static_cast<std::ptrdiff_t>(kCutsKept));
    }
}

namespace {

// The split-test grid over a piece's region box.
struct SplitGrid {
    double s = 0.0;
    std::array<int, 3> n{};
    std::vector<std::uint8_t> solid;
    std::vector<std::uint8_t> reached;

    std::size_t index(int i, int j, int l) const {
        const auto n0 = static_cast<std::size_t>(n[0]);
        const auto n1 = static_cast<std::size_t>(n[1]);
        const auto ii = static_cast<std::size_t>(i);
        const auto jj = static_cast<std::size_t>(j);
        const auto ll = static_cast<std::size_t>(l);
        return ii + n0 * (jj + n1 * ll);
    }
};

// Per axis, the smallest and largest cell index of the cells with `pick` set.
template <class Pick>
std::array<std::array<int, 2>, 3> bounds_of(const SplitGrid& g, Pick pick) {
    std::array<std::array<int, 2>, 3> b{{{g.n[0], -1}, {g.n[1], -1}, {g.n[2], -1}}};
    for (int l = 0; l < g.n[2]; ++l) {
        for (int j = 0; j < g.n[1]; ++j) {
            for (int i = 0; i < g.n[0]; ++i) {
                if (!pick(g.index(i, j, l))) continue;
                const std::array<int, 3> c{i, j, l};
                for (int a = 0; a < 3; ++a) {
                    b[a][0] = std::min(b[a][0], c[a]);
                    b[a][1] = std::max(b[a][1], c[a]);
                }
            }
        }
    }
    return b;
}

// The box of cells from index m to M on each axis, in the region's as-cut frame.
Edit box_of(const Edit& region, const SplitGrid& g, const std::array<std::array<int, 2>, 3>& b) {
    Edit e = region;
    Vec3 centre = region.centre;
    for (int a = 0; a < 3; ++a) {
        const double h = region.half[a];
        const double lo = b[a][0] * g.s - h;
        const double hi = (b[a][1] + 1) * g.s - h;
        centre += ((lo + hi) / 2.0) * region.axes[static_cast<std::size_t>(a)];
        e.half[a] = (b[a][1] + 1 - b[a][0]) * g.s / 2.0;
    }
    e.centre = centre;
    return e;
}

}  // namespace

void State::carried_after_milling(bool weld_deposit, Instant t) {
    if (!needle.carried) return;
    const std::uint64_t b = needle.carried->body;
    // The scene as it is now, the needle with its new cuts and the piece where it hangs.
    const std::shared_ptr<const Scene> now = view_scene(t);
    const Scene& s4 = *now;
    if (s4.needle) {
        // Which cells of the piece are solid, and which of those touch the needle.
        const Body& hanging = s4.bodies.at(b);
        const Edit& region = hanging.region;
        SplitGrid g;
        const double volume = 8.0 * region.half.x * region.half.y * region.half.z;
        g.s = std::max(std::cbrt(volume / kSplitCells), kSmallestCell);
        for (int a = 0; a < 3; ++a) {
            g.n[a] = std::max(static_cast<int>(std::ceil(2.0 * region.half[a] / g.s)), 1);
        }
        const std::size_t cells = static_cast<std::size_t>(g.n[0]) * g.n[1] * g.n[2];
        g.solid.assign(cells, 0);
        g.reached.assign(cells, 0);
        // The needle holds the piece through its weld as well, as far as the weld is still
        // there and joined to the needle.
        JoinedWeld weld;
        std::optional<Edit> weld_box;
        if (needle.carried->weld) {
            weld_box =
                placed_weld(*needle.carried->weld, needle.tip_at(t), needle.rotation, specimen_pose(t));
            weld = joined_weld(s4, *weld_box);
        }
        const double weld_reach = 1.5 * g.s + 0.87 * weld.h;
        auto at_weld = [&](Vec3 p) {
            if (weld.cells.empty() || !(weld_box->distance(p) < weld_reach)) return false;
            return std::any_of(weld.cells.begin(), weld.cells.end(),
                               [&](Vec3 c) { return length(p - c) < weld_reach; });
        };
        parallel_for(0, g.n[2], [&](int l) {
            for (int j = 0; j < g.n[1]; ++j) {
                for (int i = 0; i < g.n[0]; ++i) {
                    const Vec3 q = region.centre + ((i + 0.5) * g.s - region.half.x) * region.axes[0] +
                                   ((j + 0.5) * g.s - region.half.y) * region.axes[1] +
                                   ((l + 0.5) * g.s - region.half.z) * region.axes[2];
                    const Vec3 p = q.x * hanging.rotation[0] + q.y * hanging.rotation[1] +
                                   q.z * hanging.rotation[2] + hanging.translation;
                    if (!(s4.eval_body(b, hanging, p).d < 0.0)) continue;
                    const std::size_t k = g.index(i, j, l);
                    g.solid[k] = 1;
                    if (s4.eval_needle(p).d < 1.5 * g.s || at_weld(p)) g.reached[k] = 1;
                }
            }
        });
        std::deque<std::array<int, 3>> queue;
        for (int l = 0; l < g.n[2]; ++l) {
            for (int j = 0; j < g.n[1]; ++j) {
                for (int i = 0; i < g.n[0]; ++i) {
                    if (g.reached[g.index(i, j, l)]) queue.push_back({i, j, l});
                }
            }
        }
        if (queue.empty()) {
            // Nothing of the piece touches the needle any more: it is cut free of it.
            release_carried(t);
        } else {
            // Everything of the piece still joined to the needle.
            while (!queue.empty()) {
                const std::array<int, 3> c = queue.front();
                queue.pop_front();
                for (int a = 0; a < 3; ++a) {
                    for (int d : {-1, 1}) {
                        std::array<int, 3> nb = c;
                        nb[a] += d;
                        if (nb[a] < 0 || nb[a] >= g.n[a]) continue;
                        const std::size_t k = g.index(nb[0], nb[1], nb[2]);
                        if (!g.solid[k] || g.reached[k]) continue;
                        g.reached[k] = 1;
                        queue.push_back(nb);
                    }
                }
            }
            // A part of 1 % or more no longer joined to the needle is cut off.
            std::size_t solid = 0;
            std::size_t unreached = 0;
            for (std::size_t k = 0; k < cells; ++k) {
                solid += g.solid[k];
                unreached += g.solid[k] && !g.reached[k] ? 1 : 0;
            }
            if (100 * unreached >= std::max<std::size_t>(solid, 1)) {
                const Edit kept =
                    box_of(region, g, bounds_of(g, [&](std::size_t k) { return g.reached[k] != 0; }));
                const Edit off =
                    box_of(region, g,
                           bounds_of(g, [&](std::size_t k) { return g.solid[k] != 0 && g.reached[k] == 0; }));
                split_carried(hanging, kept, off);
            }
        }
    }
    // Whether this job welded a still carried piece to what lies below.
    if (needle.carried && weld_deposit) {
        Scene copy = *scene;
        copy.bodies.at(b) = carried_body_pose(*this, t, specimen_pose(t));
        needle.set_event(Message(is_body_welded(copy, b) ? "sim.needle_event_welded_grid"
                                                         : "sim.needle_event_not_welded_grid"));
    }
}

void State::release_carried(Instant t) {
    const std::uint64_t b = needle.carried->body;
    // The piece stays where it hangs.
    auto released = std::make_shared<Scene>(*scene);
    released->bodies.at(b) = carried_body_pose(*this, t, specimen_pose(t));
    // Nothing on the needle any more.
    needle.carried.reset();
    if (is_body_welded(*released, b)) {
        // Welded where it hangs.
        needle.set_event(Message("sim.needle_event_cut_held"));
        scene = std::move(released);
        return;
    }
    // Otherwise it drops onto whatever lies below.
    Body fallen = released->bodies[b];
    settle_block(scene_without_piece(*released, b), fallen);
    released->bodies[b] = fallen;
    scene = std::move(released);
    loose_pieces.push_back(b);
    needle.set_event(Message("sim.needle_event_cut_dropped"));
}

void State::split_carried(const Body& hanging, const Edit& kept, const Edit& off) {
    const std::uint64_t b = needle.carried->body;
    Scene& s = scene_mut();
    // The part cut off becomes a piece of its own, where it hangs now, with the edits made
    //       to the whole piece so far.
    const std::uint64_t n = s.bodies.size();
    Body part = hanging;
    part.region = off;
    s.bodies.push_back(part);
    const std::vector<BodyEdit> copied = copy_body_edits(s, b, n);
    s.body_edits.insert(s.body_edits.end(), copied.begin(), copied.end());
    Edit joined = off;
    joined.kind = EditKind::piece;
    joined.value = n;
    s.edits.push_back(joined);
    // The needle keeps the part joined to it.
    s.bodies[b].region = kept;
    // The other part falls.
    loose_pieces.push_back(n);
    Body fallen = s.bodies[n];
    settle_block(scene_without_piece(s, n), fallen);
    scene_mut().bodies[n] = fallen;
    needle.set_event(Message("sim.needle_event_split"));
}

}  // namespace korvel
