#include "core/scene/edit_index.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>

namespace korvel {

namespace {

// A box around an edit's shape in the index's frame (see EditIndex::frame_), or none where the
// edit gives no usable bound (extents that are negative or not numbers, axes that are not
// orthonormal): such an edit is evaluated everywhere. Its distance outside the box is never below
// the distance to the box: the shape's own distance is the Euclidean one outside it, the frame
// keeps distances (its rows orthonormal to far within the slack a search allows) and holds the
// turned shape inside the turned box, and the box is widened by far more than the rounding of
// either.
struct Bounds {
    Vec3 lo;
    Vec3 hi;
    double margin;  // more than the rounding of the edit's distance or of the box
    double size;    // the largest half extent of its box in the scene's own axes
};

bool orthonormal(const std::array<Vec3, 3>& a) {
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            const double want = i == j ? 1.0 : 0.0;
            if (!(std::abs(dot(a[i], a[j]) - want) <= 1e-12)) return false;
        }
    }
    return true;
}

std::optional<Bounds> bounds_of(const Edit& e, const std::optional<std::array<Vec3, 3>>& frame) {
    const double h[3] = {e.half.x, e.shape == EditShape::cylinder ? e.half.x : e.half.y, e.half.z};
    for (double v : h) {
        if (!(v >= 0.0) || !std::isfinite(v)) return std::nullopt;
    }
    if (!orthonormal(e.axes)) return std::nullopt;
    // The half extents along the scene's axes, and along the frame's.
    Vec3 world;
    for (int c = 0; c < 3; ++c) {
        world[c] =
            std::abs(e.axes[0][c]) * h[0] + std::abs(e.axes[1][c]) * h[1] + std::abs(e.axes[2][c]) * h[2];
    }
    Vec3 extent = world;
    Vec3 centre = e.centre;
    if (frame) {
        for (int c = 0; c < 3; ++c) {
            const Vec3& f = (*frame)[c];
            extent[c] = std::abs(dot(e.axes[0], f)) * h[0] + std::abs(dot(e.axes[1], f)) * h[1] +
                        std::abs(dot(e.axes[2], f)) * h[2];
            centre[c] = dot(e.centre, f);
        }
    }
    double scale =
        std::abs(e.centre.x) + std::abs(e.centre.y) + std::abs(e.centre.z) + world.x + world.y + world.z;
    if (frame) scale += extent.x + extent.y + extent.z;
    const double margin = 1e-12 + 1e-12 * scale;
    const Vec3 widen = extent + Vec3{margin, margin, margin};
    Bounds b{centre - widen, centre + widen, margin, 0.0};
    // The size as the box along the scene's axes gives it.
    const Vec3 around = world + Vec3{margin, margin, margin};
    const Vec3 lo = e.centre - around;
    const Vec3 hi = e.centre + around;
    b.size = std::max({hi.x - lo.x, hi.y - lo.y, hi.z - lo.z}) / 2.0;
    for (int c = 0; c < 3; ++c) {
        if (!std::isfinite(b.lo[c]) || !std::isfinite(b.hi[c])) return std::nullopt;
    }
    return b;
}

// The frame an index's boxes are kept in: the axes most of its removals and additions share,
// where they are not the scene's own. Edits cut along one tilted beam are long slanting shapes
// whose boxes along the scene's axes hold far more than they do, and overlap one another.
std::optional<std::array<Vec3, 3>> frame_of(std::span<const Edit> list) {
    struct Seen {
        std::array<Vec3, 3> axes;
        std::size_t count;
    };
    std::vector<Seen> seen;
    constexpr std::size_t kMostAxes = 8;
    for (const Edit& e : list) {
        if (e.kind != EditKind::remove && e.kind != EditKind::add) continue;
        auto same = [&](const Seen& s) { return s.axes == e.axes; };
        if (const auto it = std::find_if(seen.begin(), seen.end(), same); it != seen.end()) {
            ++it->count;
        } else if (seen.size() < kMostAxes && orthonormal(e.axes)) {
            seen.push_back({e.axes, 1});
        }
    }
    const auto most = std::max_element(seen.begin(), seen.end(),
                                       [](const Seen& a, const Seen& b) { return a.count < b.count; });
    if (most == seen.end() || most->axes == kIdentityAxes) return std::nullopt;
    return most->axes;
}

// Which coordinate each of e's axes picks out (see EditIndex::axis_picks).
std::uint8_t axis_picks_of(const Edit& e) {
    for (int c = 0; c < 3; ++c) {
        if (!(std::abs(e.centre[c]) <= EditIndex::kPickedCentre)) return EditIndex::kAxesTurned;
    }
    std::array<std::uint8_t, 3> picks{};
    for (int k = 0; k < 3; ++k) {
        int ones = 0;
        for (int c = 0; c < 3; ++c) {
            const double v = e.axes[k][c];
            if (std::abs(v) == 1.0) {
                picks[k] = static_cast<std::uint8_t>(c);
                ++ones;
            } else if (v != 0.0) {
                return EditIndex::kAxesTurned;
            }
        }
        if (ones != 1) return EditIndex::kAxesTurned;
    }
    for (std::size_t at = 0; at < EditIndex::kAxisPicks.size(); ++at) {
        if (EditIndex::kAxisPicks[at] == picks) return static_cast<std::uint8_t>(at);
    }
    return EditIndex::kAxesTurned;  // two axes on one coordinate
}

constexpr std::size_t kLeafSize = 4;
// Below this depth nodes split at the median: at most 32 more levels for 2^32 edits.
constexpr int kMidpointDepth = 24;

}  // namespace

EditIndex::EditIndex(const Scene& scene, std::span<const Edit> list, bool pieces) : list_(list) {
    static std::atomic<std::uint64_t> made{0};
    id_ = made.fetch_add(1, std::memory_order_relaxed) + 1;
    const std::size_t n = list.size();
    whole_scene_ = n == scene.edits.size() && std::equal(list.begin(), list.end(), scene.edits.begin());
    frame_ = frame_of(list);
    adds_before_.assign(n + 1, 0);
    boxes_.resize(n);
    margins_.resize(n);
    axis_picks_.resize(n);
    runs_.resize(n);
    std::uint32_t adds = 0;
    std::uint32_t parted = 0;  // the additions and coats so far: removals between two share a run
    std::vector<std::uint32_t> additions;
    std::vector<double> sizes;  // of the bounded removals and additions
    for (std::size_t i = 0; i < n; ++i) {
        const Edit& e = list[i];
        adds_before_[i] = adds;
        runs_[i] = parted;
        axis_picks_[i] = axis_picks_of(e);
        if (e.kind == EditKind::add || e.kind == EditKind::coat) ++parted;
        switch (e.kind) {
            case EditKind::coat:
                coat_total_ += e.thickness();
                coat_reach_ += std::abs(e.thickness());
                coats_.push_back(static_cast<std::uint32_t>(i));
                break;
            case EditKind::piece: pieces_.push_back(static_cast<std::uint32_t>(i)); break;
            case EditKind::remove:
            case EditKind::add:
                if (e.kind == EditKind::add) {
                    ++adds;
                    additions_.push_back(static_cast<std::uint32_t>(i));
                }
                if (const std::optional<Bounds> b = bounds_of(e, frame_)) {
                    boxes_[i] = {b->lo, b->hi};
                    margins_[i] = b->margin;
                    sizes.push_back(b->size);
                    widest_margin_ = std::max(widest_margin_, b->margin);
                    (e.kind == EditKind::remove ? order_ : additions)
                        .push_back(static_cast<std::uint32_t>(i));
                } else {
                    unbounded_.push_back(static_cast<std::uint32_t>(i));
                }
                break;
            default: break;  // does nothing to the specimen
        }
    }
    adds_before_[n] = adds;
    if (!sizes.empty()) {
        const auto middle = sizes.begin() + static_cast<std::ptrdiff_t>(sizes.size() / 2);
        std::nth_element(sizes.begin(), middle, sizes.end());
        typical_size_ = *middle;
    }
    // The pieces' own edits, for an index over the scene's own list (not for one over a piece's
    // edits, which has no pieces of its own).
    if (pieces && whole_scene_ && !scene.body_edits.empty()) {
        piece_edits_.resize(scene.bodies.size());
        for (const BodyEdit& be : scene.body_edits) {
            if (be.body < piece_edits_.size()) piece_edits_[be.body].list.push_back(be.edit);
        }
        for (PieceEdits& piece : piece_edits_) {
            if (piece.list.empty()) continue;
            piece.all.resize(piece.list.size());
            for (std::size_t i = 0; i < piece.list.size(); ++i) piece.all[i] = static_cast<std::uint32_t>(i);
            piece.index = std::unique_ptr<const EditIndex>(new EditIndex(scene, piece.list, false));
        }
    }
    const auto removals = static_cast<std::uint32_t>(order_.size());
    order_.insert(order_.end(), additions.begin(), additions.end());
    const auto all = static_cast<std::uint32_t>(order_.size());
    nodes_.reserve(2 * all / kLeafSize + 4);
    if (removals > 0) removals_root_ = build(0, removals, 0);
    if (all > removals) additions_root_ = build(removals, all, 0);
}

std::uint32_t EditIndex::build(std::uint32_t from, std::uint32_t to, int depth) {
    const auto at = static_cast<std::uint32_t>(nodes_.size());
    nodes_.emplace_back();
    Box box{boxes_[order_[from]].lo, boxes_[order_[from]].hi};
    for (std::uint32_t k = from; k < to; ++k) {
        const Box& b = boxes_[order_[k]];
        for (int c = 0; c < 3; ++c) {
            box.lo[c] = std::min(box.lo[c], b.lo[c]);
            box.hi[c] = std::max(box.hi[c], b.hi[c]);
        }
    }
    nodes_[at].box = box;
    nodes_[at].run = runs_[order_[from]];
    for (std::uint32_t k = from; k < to; ++k) {
        if (runs_[order_[k]] != nodes_[at].run) nodes_[at].run = kNone;
    }
    if (to - from <= kLeafSize) {
        nodes_[at].first = from;
        nodes_[at].count = to - from;
        return at;
    }
    // Split at the middle of the widest axis of the box centres (doubled), so that distant
    // clusters part at once; at their median where the centres all fall on one side, or deep down,
    // which keeps the tree within the stack of a query.
    Vec3 lo = boxes_[order_[from]].lo + boxes_[order_[from]].hi;
    Vec3 hi = lo;
    for (std::uint32_t k = from; k < to; ++k) {
        const Box& b = boxes_[order_[k]];
        for (int c = 0; c < 3; ++c) {
            lo[c] = std::min(lo[c], b.lo[c] + b.hi[c]);
            hi[c] = std::max(hi[c], b.lo[c] + b.hi[c]);
        }
    }
    int axis = 0;
    for (int c = 1; c < 3; ++c) {
        if (hi[c] - lo[c] > hi[axis] - lo[axis]) axis = c;
    }
    auto centre = [&](std::uint32_t i) { return boxes_[i].lo[axis] + boxes_[i].hi[axis]; };
    const double middle = (lo[axis] + hi[axis]) / 2.0;
    auto split = std::partition(order_.begin() + from, order_.begin() + to,
                                [&](std::uint32_t i) { return centre(i) < middle; });
    auto mid = static_cast<std::uint32_t>(split - order_.begin());
    if (mid == from || mid == to || depth >= kMidpointDepth) {
        mid = from + (to - from) / 2;
        std::nth_element(order_.begin() + from, order_.begin() + mid, order_.begin() + to,
                         [&](std::uint32_t a, std::uint32_t b) { return centre(a) < centre(b); });
    }
    build(from, mid, depth + 1);
    const std::uint32_t second = build(mid, to, depth + 1);
    nodes_[at].first = second;
    nodes_[at].count = 0;
    return at;
}

EditIndex::Clearance EditIndex::find_near(Vec3 p, double removals, double additions, std::size_t limit,
                                          std::vector<Near>& out, double slack) const {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    Clearance clear{kInf, kInf};
    // Where the boxes are kept in a frame, p turned into it, and far more than the rounding of
    // the turn: distances to the boxes are widened by it.
    Turned at{p, 0.0};
    if (frame_) {
        const std::array<Vec3, 3>& f = *frame_;
        at.q = {dot(p, f[0]), dot(p, f[1]), dot(p, f[2])};
        at.slack = 1e-12 * (std::abs(p.x) + std::abs(p.y) + std::abs(p.z));
    }
    if (frame_ && !(std::isfinite(at.q.x) && std::isfinite(at.q.y) && std::isfinite(at.q.z) &&
                    std::isfinite(at.slack))) {
        // No place in the frame: every edit, with nothing left out.
        for (const std::uint32_t i : order_) {
            if (i < limit) out.push_back({i, -kInf, kInf});
        }
        for (const std::uint32_t i : unbounded_) {
            if (i < limit) out.push_back({i, -kInf, kInf});
        }
        return clear;
    }
    if (removals_root_ != kNone) {
        clear.removals =
            removals >= 0.0 ? find_in_tree(removals_root_, p, at, removals, limit, out, slack) : 0.0;
    }
    if (additions_root_ != kNone) {
        clear.additions =
            additions >= 0.0 ? find_in_tree(additions_root_, p, at, additions, limit, out, -1.0) : 0.0;
    }
    for (const std::uint32_t i : unbounded_) {
        if (i < limit) out.push_back({i, -kInf, kInf});
    }
    return clear;
}

namespace {

inline double squared_distance(Vec3 lo, Vec3 hi, Vec3 p) {
    const double x = std::max(std::max(lo.x - p.x, p.x - hi.x), 0.0);
    const double y = std::max(std::max(lo.y - p.y, p.y - hi.y), 0.0);
    const double z = std::max(std::max(lo.z - p.z, p.z - hi.z), 0.0);
    return x * x + y * y + z * z;
}

}  // namespace

double EditIndex::find_in_tree(std::uint32_t root, Vec3 p, Turned turn, double radius, std::size_t limit,
                               std::vector<Near>& out, double slack) const {
    const Vec3 q = turn.q;
    const double turned = turn.slack;
    // A little wider than asked, for the rounding of the squares.
    const double r = radius * (1.0 + 1e-9) + turned;
    const double r2 = r * r;
    // The least squared distance of a box passed over, and the least distance of an edit.
    double passed2 = std::numeric_limits<double>::infinity();
    double passed = std::numeric_limits<double>::infinity();
    auto near = [&](const Box& b) {
        const double d2 = squared_distance(b.lo, b.hi, q);
        if (d2 <= r2) return true;
        passed2 = std::min(passed2, d2);
        return false;
    };
    // The least `hi` found so far in a few runs (the last run found first), for leaving out what
    // lies surely beyond it (see find_near).
    struct Least {
        std::uint32_t run = kNone;
        double hi = std::numeric_limits<double>::infinity();
    };
    Least least[4];
    const double twice = 2.0 * slack * (1.0 + 1e-9);
    auto least_of = [&](std::uint32_t run) {
        for (const Least& l : least) {
            if (l.run == run) return l.hi;
        }
        return std::numeric_limits<double>::infinity();
    };
    auto found = [&](std::uint32_t run, double hi) {
        for (Least& l : least) {
            if (l.run == run) {
                l.hi = std::min(l.hi, hi);
                return;
            }
        }
        std::move_backward(least, least + 3, least + 4);
        least[0] = {run, hi};
    };
    // Every item of a box of one run that p lies outside of has a distance at least as far as
    // the box (less far more than the rounding of its square and root), and a `lo` less by its
    // margin. (Inside, an item's distance may lie far below zero.)
    auto dominated = [&](const Box& b, std::uint32_t run) {
        if (!(slack >= 0.0) || run == kNone) return false;
        const double d2 = squared_distance(b.lo, b.hi, q);
        if (!(d2 > 0.0)) return false;
        const double lowest = std::sqrt(d2) * (1.0 - 1e-9) - 2.0 * widest_margin_ - turned;
        return lowest - least_of(run) > twice;
    };
    if (near(nodes_[root].box)) {
        std::uint32_t stack[64];
        int top = 0;
        stack[top++] = root;
        while (top > 0) {
            const std::uint32_t at = stack[--top];
            const Node& node = nodes_[at];
            if (dominated(node.box, node.run)) continue;
            if (node.count == 0) {
                // Children are tested before they are stacked; the nearer taken first, so that
                // what it finds may leave the other out.
                const std::uint32_t first = node.first;
                const std::uint32_t second = at + 1;
                const bool first_near = near(nodes_[first].box);
                const bool second_near = near(nodes_[second].box);
                if (first_near && second_near && slack >= 0.0 &&
                    squared_distance(nodes_[first].box.lo, nodes_[first].box.hi, q) <
                        squared_distance(nodes_[second].box.lo, nodes_[second].box.hi, q)) {
                    stack[top++] = second;
                    stack[top++] = first;
                    continue;
                }
                if (first_near) stack[top++] = first;
                if (second_near) stack[top++] = second;
                continue;
            }
            // The box first, then the edit's own shape: its distance outside is the Euclidean one.
            for (std::uint32_t k = node.first; k < node.first + node.count; ++k) {
                const std::uint32_t i = order_[k];
                if (i >= limit || !near(boxes_[i])) continue;
                const double d = list_[i].distance(p);
                if (d <= r + margins_[i]) {
                    if (slack >= 0.0) {
                        // Against the others of its run found so far (the one found is kept: the
                        // runs' least found are never left out).
                        if (d - margins_[i] - least_of(runs_[i]) > twice) continue;
                        found(runs_[i], d + margins_[i]);
                    }
                    out.push_back({i, d - margins_[i], d + margins_[i]});
                } else {
                    passed = std::min(passed, d - margins_[i]);
                }
            }
        }
    }
    // Everything in a box lies at least as far as the box (widened beyond rounding).
    return std::max(std::min(std::sqrt(passed2) * (1.0 - 1e-9) - turned, passed), radius);
}

}  // namespace korvel
