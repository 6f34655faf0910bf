// The state's stage handlers: a move with its collision sweep, homing, and linking the z
// reading to the electron focus.

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <span>

#include "core/instrument/stage.hpp"
#include "core/scene/edit_index.hpp"
#include "core/scene/specimen/specimen.hpp"
#include "core/state/committed_edits.hpp"
#include "core/state/state.hpp"

namespace korvel {

namespace {

constexpr int kCollisionSteps = 40;

// The committed specimen with the given edits, lifted-out pieces joined, reaches the holder
// point h.
bool specimen_at(const Scene& scene, EditList edits, Vec3 h) {
    return scene.eval_specimen(h, edits, true).d < 0.0;
}

// Whether the specimen with the indexed edits surely lies clear of h, so that specimen_at there
// is false without walking the edits. Removals only raise the distance, and additions lower it
// to no less than their own: the least of the bare specimen's distance and the additions'
// bounds the distance from below before the coats, which then take away their thicknesses one
// after another. Each of those subtractions rounds by at most a relative 2^-53, so a bound
// that stays positive by a relative 1e-8 beyond the coats' total proves the walk's answer for
// up to a million coats. With pieces to join, or anything unclear, the answer is "not sure".
bool surely_clear(const Scene& scene, const EditIndex& index, Vec3 h, std::vector<EditIndex::Near>& found) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    if (!scene.bodies.empty() || index.coats().size() > 1'000'000) return false;
    const double bare = specimen_eval(scene.specimen, h).d;
    if (!(bare > 0.0)) return false;
    // The additions within the bare distance; every other one lies at least that far.
    found.clear();
    const EditIndex::Clearance clear = index.find_near(h, -1.0, bare, index.list().size(), found);
    double least = std::min(bare, clear.additions);
    for (const EditIndex::Near& e : found) {
        if (index.list()[e.at].kind == EditKind::add) least = std::min(least, e.lo);
    }
    if (!(least > 0.0) || least == kInf) return false;
    return least * (1.0 - 1e-8) > index.coat_total() * (1.0 + 1e-8);
}

// The edit marks where the lifted-out piece `body` joins the scene.
bool joins_piece(const Edit& e, std::uint64_t body) {
    return e.kind == EditKind::piece && e.body_index() == body;
}

}  // namespace

Result<void> State::move_stage(const StageMove& move, Instant t) {
    // Start the move from the pose reached now.
    const StagePose c = stage.pose_at(t);
    KORVEL_TRY(stage.move_to(move, t));
    const StagePose target = stage.to;

    // A new accepted move clears the alarm.
    touch.reset();

    // The chamber parts in the way.
    bool gas_inserted = false;
    for (const GisPort& port : gis_ports) gas_inserted = gas_inserted || port.inserted;
    std::optional<Vec3> needle_tip;
    if (needle.inserted || needle.moving_at(t)) needle_tip = needle.tip_at(t);
    const std::vector<HazardPoint> hazards = stage_hazards(machine, gas_inserted, needle_tip);

    // The committed specimen; a block hanging on the needle is no obstacle. The needle
    // itself counts through its hazard points only. The sweep asks the edits through an index
    // (the same bits as the whole list): the one kept for this scene, or one made for the list
    // without the carried block.
    std::vector<Edit> without_carried;
    std::unique_ptr<const EditIndex> own_index;
    EditList edits;
    if (needle.carried) {
        const std::uint64_t carried = needle.carried->body;
        without_carried = scene->edits;
        std::erase_if(without_carried, [&](const Edit& e) { return joins_piece(e, carried); });
        own_index = std::make_unique<const EditIndex>(*scene, without_carried);
        edits = EditList(without_carried, *own_index);
    } else {
        edits = committed_edits(memo_.sweep_index, scene);
    }

    // Sweep the path in equal steps; the first step that puts a hazard point inside the
    // specimen stops the stage at the step before.
    std::vector<EditIndex::Near> found;
    HolderFromChamber holder_from_chamber;
    for (int k = 1; k <= kCollisionSteps; ++k) {
        holder_from_chamber.set(stage.specimen_pose(pose_between(c, target, k / double(kCollisionSteps))));
        for (const HazardPoint& hazard : hazards) {
            const Vec3 h = holder_from_chamber(hazard.point);
            if (!surely_clear(*scene, *edits.index, h, found) && specimen_at(*scene, edits, h)) {
                // Stop short and raise the alarm; the operation still succeeds.
                stage.start_travel(c, pose_between(c, target, (k - 1) / double(kCollisionSteps)), t);
                touch = hazard.part;
                return {};
            }
        }
    }
    // No collision: the move stands.
    return {};
}

Result<void> State::home_stage(Instant t) {
    StageMove home;
    home.x = 0.0;
    home.y = 0.0;
    home.tilt = 0.0;
    home.rotation = 0.0;
    KORVEL_TRY(stage.move_to(home, t));
    systems.homed = true;
    return {};
}

void State::link_z(Instant t) {
    // Where the electron beam meets the specimen, and where it is focused.
    // (The two figures of the view, without the rest of it: a long session links often.)
    const double sample_distance = linked_sample_distance(t);
    const double working_distance = electron.working_distance;

    // Stop where the stage is now.
    stop_stage(t);

    // Relabel the height so the z reading equals the working distance (off by the instrument's
    // eucentric error); nothing moves.
    const double d = working_distance + machine.condition.eucentric_error - stage.to.z;
    stage.z_offset += d;
    stage.from.z += d;
    stage.to.z += d;

    // How well the focus sits on the surface.
    const double miss = std::fabs(sample_distance - working_distance);
    if (miss <= 1e-5) {
        link = LinkState::correct;
    } else if (miss <= 1e-4) {
        link = LinkState::rough;
    } else {
        link = LinkState::unknown;
    }
}

void State::stop_stage(Instant t) {
    const StagePose c = stage.pose_at(t);
    stage.from = c;
    stage.to = c;
    stage.duration = 0.0;
    // A stop settles like the end of a move: the creep starts afresh from here.
    stage.drift_since = t;
}

Result<void> State::set_pretilt(double pretilt) {
    constexpr double limit = 1.2217304763960306;
    if (!(std::fabs(pretilt) <= limit)) return CoreError::out_of_range("pretilt", pretilt, -limit, limit);
    stage.holder.pretilt = pretilt;
    return {};
}

}  // namespace korvel
