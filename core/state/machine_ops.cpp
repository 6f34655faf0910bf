// The state's machine and sample handlers: a new machine geometry with everything that must
// follow it, and new grids in the holder.

#include <algorithm>

#include "core/base/angles.hpp"
#include "core/instrument/machine.hpp"
#include "core/state/state.hpp"

namespace korvel {

namespace {

// What set_machine accepts (closed ranges).
constexpr double kColumnAngleMin = radians(30);
constexpr double kColumnAngleMax = radians(90);
constexpr double kSemWdMin_m = 0.001;
constexpr double kSemWdMax_m = 0.02;
constexpr double kFibWdMin_m = 0.003;
constexpr double kFibWdMax_m = 0.03;
constexpr double kTiltMinLow = radians(-90);
constexpr double kTiltMinHigh = 0.0;
constexpr double kTiltMaxLow = radians(30);
constexpr double kTiltMaxHigh = radians(95);

// Grid meshes on offer (bars per inch).
constexpr double kMeshMin = 100.0;
constexpr double kMeshMax = 400.0;
bool mesh_offered(std::uint32_t mesh) { return mesh == 100 || mesh == 200 || mesh == 300 || mesh == 400; }

}  // namespace

Result<void> State::set_machine(const Machine& m, Instant t) {
    // Check everything before the first change.
    KORVEL_TRY(check_range("column_angle", m.column_angle, kColumnAngleMin, kColumnAngleMax));
    KORVEL_TRY(check_range("sem_wd", m.sem_wd, kSemWdMin_m, kSemWdMax_m));
    KORVEL_TRY(check_range("fib_wd", m.fib_wd, kFibWdMin_m, kFibWdMax_m));
    KORVEL_TRY(check_range("tilt_min", m.tilt_range[0], kTiltMinLow, kTiltMinHigh));
    KORVEL_TRY(check_range("tilt_max", m.tilt_range[1], kTiltMaxLow, kTiltMaxHigh));

    // Bring the state to t and end a running patterning job there, its milling kept.
    advance(t);
    stop_patterning(t);

    // The specimen stays where it is in the chamber and the stage's z reading is unchanged.
    stage.z_offset += stage.eucentric_wd - m.sem_wd;
    stage.eucentric_wd = m.sem_wd;

    // The new tilt range binds the next move; the present tilt is left standing.
    stage.tilt_range = m.tilt_range;

    // The ion column re-fits itself to the new ion source.
    ion.set_machine(m.ion_source);

    // Both focus points stay where they were in the chamber.
    electron.working_distance += m.sem_wd - machine.sem_wd;
    ion.working_distance += m.fib_wd - machine.fib_wd;

    // The instrument's condition: a machine that gives none leaves it standing. A needle that
    // waits outside at its nominal rest point goes in to the new one.
    const MachineCondition condition = m.condition == MachineCondition{} ? machine.condition : m.condition;
    if (!needle.inserted && needle.park == kNeedleInsertPoint + machine.condition.needle_offset) {
        needle.park = kNeedleInsertPoint + condition.needle_offset;
    }
    // A new creep starts now (or when the move under way ends).
    if (condition.stage_drift != machine.condition.stage_drift ||
        condition.drift_direction != machine.condition.drift_direction) {
        stage.drift = {condition.stage_drift, condition.drift_direction};
        stage.drift_since = std::max(stage.drift_since, t);
    }

    // The machine is stored whole.
    machine = m;
    machine.condition = condition;
    return {};
}

Result<void> State::set_samples(const SpecimenConfig& samples, bool clear_edits, Instant t) {
    // Both meshes, grid 1 first, before anything changes.
    for (const GridConfig* grid : {&samples.grid1, &samples.grid2}) {
        if (!mesh_offered(grid->mesh)) return CoreError::out_of_range("mesh", grid->mesh, kMeshMin, kMeshMax);
    }

    // Cryo laws to t, then the ice grown so far goes with the old samples.
    systems.update_cryo(t);
    systems.frost = 0.0;
    systems.frost_since = t;
    systems.contamination = 0.0;
    systems.devitrified = false;

    // A running patterning job ends at t, its milling kept.
    stop_patterning(t);

    // The new grids.
    Scene& s = scene_mut();
    s.specimen = samples;

    // Clearing the history also drops the pieces that depended on it: nothing stays on the
    // needle and no loose piece is left without its place in the edit list. The lifted-out
    // bodies and their own edits stay.
    if (clear_edits) {
        s.edits.clear();
        s.job_edits.clear();
        needle.carried.reset();
        loose_pieces.clear();
    }
    return {};
}

}  // namespace korvel
