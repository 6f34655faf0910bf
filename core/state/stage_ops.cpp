// The state's stage handlers: a move with its collision sweep, homing, and linking the z
// reading to the electron focus.

#include <cmath>

#include "core/instrument/stage.hpp"
#include "core/state/state.hpp"

namespace korvel {

namespace {

constexpr int kCollisionSteps = 40;

// The committed specimen with the given edits, lifted-out pieces joined, reaches the holder
// point h.
bool specimen_at(const Scene& scene, const std::vector<Edit>& edits, Vec3 h) {
    return scene.eval_specimen(h, edits, true).d < 0.0;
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
    // itself counts through its hazard points only.
    std::vector<Edit> edits = scene->edits;
    if (needle.carried) {
        const std::uint64_t carried = needle.carried->body;
        std::erase_if(edits, [&](const Edit& e) { return joins_piece(e, carried); });
    }

    // Sweep the path in equal steps; the first step that puts a hazard point inside the
    // specimen stops the stage at the step before.
    for (int k = 1; k <= kCollisionSteps; ++k) {
        const SpecimenPose pose = stage.specimen_pose(pose_between(c, target, k / double(kCollisionSteps)));
        for (const HazardPoint& hazard : hazards) {
            if (specimen_at(*scene, edits, chamber_to_holder(pose, hazard.point))) {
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
    const StateView v = view(t);
    const double sample_distance = v.electron.sample_distance;
    const double working_distance = v.electron.working_distance;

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
