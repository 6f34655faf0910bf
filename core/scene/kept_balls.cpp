#include "core/scene/kept_balls.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/scene/pieces.hpp"

namespace korvel {

using namespace scene_detail;

namespace {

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

}  // namespace

namespace scene_detail {

// The clear ball of this thread.
ClearBall& clear_ball() {
    thread_local ClearBall ball;
    return ball;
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

// The needle ball of this thread.
NeedleBall& needle_ball_of_thread() {
    thread_local NeedleBall ball;
    return ball;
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

}  // namespace scene_detail

}  // namespace korvel
