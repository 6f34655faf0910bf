#pragma once
// Balls of space kept per thread between batches of points, inside which the scene's answer needs
// no search of the edits: the clear ball (the coats alone) and the needle ball (the needle). What
// a batch tests is here; making a ball is in kept_balls.cpp. Private to the scene's sources.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/scene/edit_index.hpp"
#include "core/scene/scene_internal.hpp"
#include "core/scene/specimen/lanes.hpp"

namespace korvel::scene_detail {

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

struct ClearBall : KeptBall<CoatsBall> {
    // How far it is clear of every removal, and of every addition, piece (less the coats' reach)
    // and the needle.
    double removals = -kInf;
    double others = -kInf;
};

// The clear ball of this thread.
ClearBall& clear_ball();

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

// Whether each of n points holding out[k] lies inside the ball by as far as its answer reaches,
// so that nothing but the coats can change its answer.
inline bool ball_serves(const ClearBall& ball, const EditIndex& index, const Scene& scene, const Vec3* p,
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

// Makes the clear ball anew around c, reaching at most `most` (none where it cannot be made).
void make_ball(ClearBall& ball, const Scene& scene, const EditIndex& index, Vec3 c, double most);

// The coats alone over n answers, as the list applies them with no removal pending.
inline void coats_alone(const EditIndex& index, Sdf* out, std::size_t n) {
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
NeedleBall& needle_ball_of_thread();

// Whether the needle, at needle[k], takes each of n points holding out[k]: lies strictly below
// what the specimen with its edits and pieces could reach there within the ball.
inline bool needle_ball_serves(const NeedleBall& ball, const EditIndex& index, const Scene& scene,
                               const Vec3* p, std::size_t n, const Sdf* out, const Sdf* needle) {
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

// Makes the needle ball anew around c, reaching at most `most` (none where it cannot be made).
void make_needle_ball(NeedleBall& ball, const Scene& scene, const EditIndex& index, Vec3 c, double most);

// How far a new clear ball is asked to reach, in what the batch around it needs.
inline constexpr double kBallReach = 8.0;
// The least a new clear ball is asked to reach.
inline constexpr double kBallLeast = 1e-6;

}  // namespace korvel::scene_detail
