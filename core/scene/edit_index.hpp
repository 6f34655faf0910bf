#pragma once
// Where the edits of a list lie: a bounding-volume hierarchy over the boxes of its removals and
// additions, for finding the few near a point among the many a specimen gathers. Built once
// for a list; read-only afterwards, so many threads may query it at once.
//
// Where the distance built up so far at a point is s, a removal farther than -s and an addition
// farther than s cannot change it, nor the material (see `Scene::eval_specimen`): outside the
// solid only the removals around the point count, inside it only the additions around it. The
// scene's queries evaluate only the edits a query here finds, with the coats and pieces, and
// get the very bits the whole list gives.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/base/vec3.hpp"
#include "core/scene/scene.hpp"

namespace korvel {

class EditIndex {
public:
    // Over `list`, which must outlive the index unchanged; `scene` is the scene the list belongs to.
    EditIndex(const Scene& scene, std::span<const Edit> list) : EditIndex(scene, list, true) {}

    EditIndex(const EditIndex&) = delete;
    EditIndex& operator=(const EditIndex&) = delete;

    // ---- The list ----
    std::span<const Edit> list() const { return list_; }
    // Whether the list is the scene's own edit list (the one a piece's as-cut view replays).
    bool whole_scene() const { return whole_scene_; }
    // The thicknesses of the list's coats summed in list order.
    double coat_total() const { return coat_total_; }
    // The magnitudes of their thicknesses summed: how far the coats of the list can move a
    // distance either way (NaN or infinite where a thickness is not a usable number).
    double coat_reach() const { return coat_reach_; }
    // The positions of its coats and of its piece edits, in order.
    std::span<const std::uint32_t> coats() const { return coats_; }
    std::span<const std::uint32_t> pieces() const { return pieces_; }
    // The positions of its additions, bounded or not, in order.
    std::span<const std::uint32_t> additions() const { return additions_; }
    // The edits made to piece `body` after it was cut (Scene::body_edits), in order, as a list
    // of their own with its index and every position of that list; null where the piece has
    // none or where this index is not over the scene's own list (see whole_scene).
    struct PieceEdits {
        std::vector<Edit> list;
        std::vector<std::uint32_t> all;
        std::unique_ptr<const EditIndex> index;
    };
    const PieceEdits* piece_edits(std::uint64_t body) const {
        return body < piece_edits_.size() && piece_edits_[body].index ? &piece_edits_[body] : nullptr;
    }
    // How many additions come before position i.
    std::uint32_t adds_before(std::size_t i) const { return adds_before_[i]; }
    // Where edit i's axes are the scene's own, each one of x, y and z or its opposite (a zero of
    // either sign elsewhere), and its centre lies within kPickedCentre of the origin: which
    // coordinate each axis picks out, as kAxisPicks numbers it; else kAxesTurned. Then, at a
    // point whose coordinates all lie within kPickedCentre of the origin too, the projection
    // onto axis k is that coordinate less the centre's, or its opposite, up to the sign of a
    // zero, bit for bit as the full dot product rounds it.
    static constexpr std::uint8_t kAxesTurned = 0xFF;
    static constexpr double kPickedCentre = 1e300;
    static constexpr std::array<std::array<std::uint8_t, 3>, 6> kAxisPicks{
        {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}}};
    std::uint8_t axis_picks(std::size_t i) const { return axis_picks_[i]; }
    // The median, over the removals and additions with a usable box, of the largest half extent
    // of each box (0 for none): how far apart the edits a search finds tend to lie, for choosing
    // how far beyond need to search.
    double typical_size() const { return typical_size_; }

    // ---- Queries ----
    // A number no other index of this process has, for telling indices apart in memories.
    std::uint64_t id() const { return id_; }
    // An edit found near a point: its place in the list and its distance there, widened both
    // ways by more than its rounding (-inf and +inf for an edit without a usable box).
    struct Near {
        std::uint32_t at = 0;
        double lo = 0.0;
        double hi = 0.0;
    };
    // How far from a point the edits a search left out lie: each of the two at least as far as
    // its radius asked, +inf where nothing was left out.
    struct Clearance {
        double removals = 0.0;
        double additions = 0.0;
    };
    // Appends every removal before `limit` within `removals` of p (or holding it, for a radius of
    // 0), every addition within `additions`, and every removal or addition without a usable box,
    // in no particular order. Every edit left out has a distance at p of at least what the
    // clearance returned says, by more than the rounding of either.
    //
    // Where `slack` is at least 0, a removal is also left out where another removal of its run
    // (applied one after another with no addition or coat between them, which cut together:
    // only the least of their distances counts) was found whose `hi` lies more than twice the
    // slack below the removal's distance: at every point within the slack of p that other one
    // is strictly nearer, so the one left out changes nothing there, whatever the clearance.
    Clearance find_near(Vec3 p, double removals, double additions, std::size_t limit, std::vector<Near>& out,
                        double slack = -1.0) const;

private:
    // With the pieces' own edits indexed where `pieces` holds and the list is the scene's.
    EditIndex(const Scene& scene, std::span<const Edit> list, bool pieces);

    struct Box {
        Vec3 lo;
        Vec3 hi;
    };
    struct Node {
        Box box;
        std::uint32_t first = 0;  // leaf: its items in order_; inner: the second child
        std::uint32_t count = 0;  // items of a leaf; 0 for an inner node (first child follows it)
        std::uint32_t run = 0;    // the run all its items belong to (see runs_), or kNone
    };

    std::uint32_t build(std::uint32_t from, std::uint32_t to, int depth);
    // A point turned into the frame, and how far the boxes' distances are widened for the turn.
    struct Turned {
        Vec3 q;
        double slack;
    };
    // The clearance of what it left out.
    double find_in_tree(std::uint32_t root, Vec3 p, Turned turn, double radius, std::size_t limit,
                        std::vector<Near>& out, double slack) const;

    std::span<const Edit> list_;
    std::uint64_t id_ = 0;
    bool whole_scene_ = false;
    double coat_total_ = 0.0;
    double coat_reach_ = 0.0;
    double typical_size_ = 0.0;
    std::vector<std::uint32_t> coats_;
    std::vector<std::uint32_t> pieces_;
    std::vector<std::uint32_t> additions_;
    std::vector<PieceEdits> piece_edits_;  // per piece of the scene
    std::vector<std::uint32_t> adds_before_;  // one more than the list
    std::vector<std::uint8_t> axis_picks_;     // per edit of the list
    std::vector<std::uint32_t> unbounded_;  // removals and additions without a usable box
    // The rows of the turn into the frame the boxes and nodes are kept in (the axes most of the
    // edits share), or none for the scene's own axes.
    std::optional<std::array<Vec3, 3>> frame_;
    std::vector<Box> boxes_;            // per edit of the list, in the frame
    std::vector<double> margins_;       // per edit: what its box is widened by
    std::vector<std::uint32_t> runs_;   // per edit: how many additions and coats come before it
    double widest_margin_ = 0.0;        // the largest of margins_
    std::vector<std::uint32_t> order_;  // the bounded removals, then additions, in leaf order
    std::vector<Node> nodes_;
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    std::uint32_t removals_root_ = kNone;
    std::uint32_t additions_root_ = kNone;
};

}  // namespace korvel
