// The scene at batches of points (Scene::apply_many, and the marches' finish): the bare
// specimen's answers with the edits, pieces and needle added eight points at a time.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/scene/edit_index.hpp"
#include "core/scene/kept_balls.hpp"
#include "core/scene/near_edits.hpp"
#include "core/scene/pieces.hpp"
#include "core/scene/scene.hpp"
#include "core/scene/scene_internal.hpp"
#include "core/scene/specimen/lanes.hpp"

namespace korvel {

using namespace scene_detail;

namespace {

// How far n points lie from the first at most, without room for rounding.
double farthest_from_first(const Vec3* p, std::size_t n) {
    double farthest = 0.0;
    for (std::size_t k = 1; k < n; ++k) farthest = std::max(farthest, length_squared(p[k] - p[0]));
    return std::sqrt(farthest);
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

}  // namespace

namespace scene_detail {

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

}  // namespace scene_detail

void Scene::apply_many(const Vec3* p, std::size_t n, EditList list, Sdf* out) const {
    specimen_eval_points(specimen, p, n, out);
    if (!list.empty() || needle) add_to_specimen(*this, list, p, n, out);
}

}  // namespace korvel
