#pragma once
// The lifted-out pieces: each the specimen as it was when cut (its as-cut history), clipped to its
// region, with its own edits, turned and moved to where it is now; at one point (pieces.cpp) and
// at batches of points (pieces_many.cpp). Private to the scene's sources.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/scene/edit_index.hpp"
#include "core/scene/scene_internal.hpp"

namespace korvel::scene_detail {

// The history before `limit` of the index's list applied to out[k] at q[k] for n <= 8 points of
// a piece, as far as the clip to the region (at distance region[k]) can tell. Once clipped, the
// very bits the whole history gives.
void clipped_history_many(const EditIndex& index, const Vec3* q, const double* region, std::size_t n,
                          Sdf* out, std::size_t limit);

// The part of Scene::eval_specimen that an edit list adds to the bare specimen's answer at p.
Sdf edited_specimen(const Scene& scene, Sdf bare, Vec3 p, EditList list, bool join_bodies);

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
inline constexpr std::uint64_t kNoPiece = std::numeric_limits<std::uint64_t>::max();

// The facts of the index's piece edits for the scene, kept per thread.
const std::vector<PieceFacts>& piece_facts(const Scene& scene, const EditIndex& index);

// join_piece_near at n <= 8 points at once; `spread` is how far they lie from the first at most.
// Where `level` is given, point k's answer is needed only at or below level[k].
void join_pieces_many(const Scene& scene, const EditIndex& index, const Vec3* p, std::size_t n, double spread,
                      Sdf* out, const double* level = nullptr);

}  // namespace korvel::scene_detail
