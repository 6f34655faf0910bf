#pragma once
// The complete simulated instrument at one instant, with its lazy time advance. The snapshot it
// gives is in view.hpp; its operation handlers live in one *_ops.cpp per part of the instrument
// (stage, column, machine, systems, gis, needle, liftout, milling), next to state.cpp.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/base/time.hpp"
#include "core/instrument/column.hpp"
#include "core/instrument/gis.hpp"
#include "core/instrument/machine.hpp"
#include "core/instrument/needle.hpp"
#include "core/instrument/patterning.hpp"
#include "core/instrument/stage.hpp"
#include "core/instrument/systems.hpp"
#include "core/model/material.hpp"
#include "core/model/operation.hpp"
#include "core/scene/scene.hpp"
#include "core/state/view.hpp"

namespace korvel {

// A start_patterning planned ahead, on a copy of the state, with what the planning read (see
// `State::start_patterning`).
struct PlannedStart {
    PlanningInputs inputs;
    Result<PatterningJob> job;
};

// The record of an ongoing ion-imaging exposure.
struct ImagingErosion {
    std::string key;
    Instant since;
    std::uint64_t base = 0;
    std::uint64_t added = 0;
    double depth = 0.0;  // m, what the standing erosion edits have worn away (0 with none)
};

// The index over the committed scene's edits that stage moves sweep against (and LinkZ traces
// with, while the view shows that scene), kept while the state holds that very scene unchanged
// (scene_mut lets it go), so that a long session's moves do not walk every edit it has gathered.
struct SweepIndexCache {
    std::shared_ptr<const Scene> scene;
    std::shared_ptr<const EditIndex> index;
};

// What link_z traced last: the electron sample distance it found, with everything that trace
// reads besides: the committed scene (held here, so that scene_mut copies it before any change),
// the edits the view shows over it, the specimen pose and the electron beam's frame, the last
// three compared by their bits. Not kept while a piece hangs on the needle or a job runs: the
// view then moves pieces and their edits too.
struct LinkTraceMemo {
    std::shared_ptr<const Scene> scene;
    std::vector<Edit> shown_over;
    SpecimenPose pose;
    BeamFrameChamber frame;
    double sample_distance = 0.0;
};

// What the erosion of one continuous exposure keeps between advances so that the imaged
// field is not searched afresh every time. Valid only while the exposure, the scene it was
// found on (erosion edits cut off), the beam and the field are exactly the same.
struct ErosionPlanCache {
    Instant since;
    Scene scene;
    BeamFrame frame;
    BeamSnapshot beam;
    Vec2 field;
    PatternFootprint footprint;
    double reference_seconds = 0.0;  // time to mill the reference depth over the field
    double depth = -1.0;             // depth of the last erosion planned, and its edits
    std::vector<Edit> edits;
};

// What the state keeps between calls to spare work, and never a part of the instrument: each
// keeps only what a fresh computation gives, so dropping any of them changes no result.
struct StateMemo {
    std::optional<ErosionPlanCache> erosion;  // the imaging erosion's, between advances
    SweepIndexCache sweep_index;              // the stage moves' and LinkZ's
    std::optional<LinkTraceMemo> link_trace;  // link_z's
};

class State {
public:
    // A new instrument created at t0.
    static State create(Instant t0);

    // Brings the settled processes up to t. Never fails.
    void advance(Instant t);
    // The instant of the last advance (the creation instant before any).
    Instant advanced_to() const { return advanced_to_; }
    // Busy processes at t, each at most once, in Pending order.
    std::vector<Pending> pending_at(Instant t) const;
    // How far the clock must jump until none of `which` (every kind when empty) is busy.
    std::optional<std::int64_t> fast_forward_span(const std::vector<Pending>& which, Instant t) const;
    // The snapshot at t. Pure.
    StateView view(Instant t) const;
    // The view's electron sample distance at t, worked out alone (see link_z).
    double electron_sample_distance(Instant t) const;
    // The scene a view at t shows: the state's scene with what is not committed yet on top
    // (a running job's edits, open-valve flash layers, frost). Pure.
    std::shared_ptr<const Scene> view_scene(Instant t) const;

    SpecimenPose specimen_pose(Instant t) const { return stage.specimen_pose(stage.pose_at(t)); }
    // The rectangle the beam's current scan covers, in holder coordinates (dose 0).
    CureField beam_footprint(Beam beam, const SpecimenPose& pose) const;

    const Column& column(Beam b) const { return b == Beam::electron ? electron : ion; }
    Column& column(Beam b) { return b == Beam::electron ? electron : ion; }

    // The scene, made unique first when a view or a render still holds it.
    Scene& scene_mut();

    // ---- Operation handlers (each defined in the *_ops.cpp of the part it drives) ----
    // Stage and holder.
    Result<void> move_stage(const StageMove& move, Instant t);
    void stop_stage(Instant t);
    Result<void> home_stage(Instant t);
    void link_z(Instant t);
    Result<void> set_pretilt(double pretilt);
    // Patterning. A job planned `ahead` (on a copy of this state, without the gateway's lock)
    // is taken when its inputs equal the ones this state gives at t, so the job is the one
    // planned here; otherwise the list is planned here.
    Result<void> start_patterning(const std::vector<Pattern>& patterns, double speed, Instant t,
                                  const PlannedStart* ahead = nullptr);
    // The first half of start_patterning: advance, frost flush and every check before planning,
    // then what planning the list would read. Changes the state as start_patterning does.
    Result<PlanningInputs> prepare_patterning(const std::vector<Pattern>& patterns, Instant t);
    // What planning at t reads, from the view at t.
    PlanningInputs planning_inputs(const StateView& v, Instant t) const;
    // Time and dose figures of a list of patterns, whatever the state of beam, chamber and gas.
    Result<std::vector<PatternEstimate>> estimate_patterns(const std::vector<Pattern>& patterns,
                                                           Instant t) const;
    // The milling step: ends a running job at t and makes what it has done permanent. Does
    // nothing without a job.
    void stop_patterning(Instant t);
    // Needle and lift-out.
    Result<void> needle_insert(Instant t);
    Result<void> needle_retract(Instant t);
    Result<void> needle_move(std::optional<double> x, std::optional<double> y, std::optional<double> z,
                             bool relative, Instant t);
    void needle_stop(Instant t);
    Result<void> needle_rotate(double rotation);
    Result<void> needle_adaptor(bool on);
    Result<void> lift_out(Instant t);
    Result<void> place_down(Instant t);
    // Gas injection and coating.
    Result<void> set_gas(Gas gas, const GasUpdate& update, Instant t);
    Result<void> sputter_coat(double seconds, double current_ma);
    // Machine and samples.
    Result<void> set_machine(const Machine& machine, Instant t);
    Result<void> set_samples(const SpecimenConfig& samples, bool clear_edits, Instant t);
    // Vacuum, cryo and sleep.
    Result<void> vent(Instant t);
    Result<void> set_cryo(const CryoUpdate& update, Instant t);
    void set_sleep(bool sleeping, Instant t);
    void flush_frost(Instant t);

    // ---- Parts of the state, in order ----
    Manipulator needle;
    StageMotion stage;
    LinkState link = LinkState::disabled;
    GisPorts gis_ports{};
    std::vector<CureField> cure_fields;
    std::vector<CureField> exposures;
    Instant exposures_since;
    std::vector<std::uint64_t> loose_pieces;
    std::optional<PatterningJob> patterning;
    std::optional<ImagingErosion> erosion;
    Systems systems;
    Column electron = Column::initial(Beam::electron);
    Column ion = Column::initial(Beam::ion);
    Machine machine = default_machine();
    std::shared_ptr<const Scene> scene = std::make_shared<Scene>();
    std::optional<TouchedPart> touch;

    // What the state keeps to spare work (see StateMemo), to be looked at, and two of its keeps
    // dropped so that the next call works its result out afresh.
    const StateMemo& memo() const { return memo_; }
    void forget_erosion_plan() { memo_.erosion.reset(); }
    void forget_link_trace() { memo_.link_trace.reset(); }

private:
    Instant advanced_to_;
    StateMemo memo_;

    bool vitreous() const;
    // electron_sample_distance for link_z, through the memo's link trace: traced again only when
    // something the trace reads has changed.
    double linked_sample_distance(Instant t);
    // The weld's answer to a contact of the carried piece at tip position p (needle_ops.cpp).
    ContactOutcome carried_contact(Vec3 p, Vec3 corner, Vec3 target, Instant t, const SpecimenPose& pose);
    // Pushes the first loose piece on the tip's path from c to target (needle_ops.cpp).
    void push_loose_piece(Vec3 c, Vec3 target, const SpecimenPose& pose);
    // The milling step's lift-out side (milling_pieces_ops.cpp): redeposition onto the needle or its
    // piece, the cuts into the needle, and what the cuts did to a carried piece.
    std::vector<Edit> job_redeposits(const PatterningJob& job, const Scene& before, Instant t) const;
    void cut_needle(const std::vector<Edit>& job_edits, const Scene& before, Instant t);
    void carried_after_milling(bool weld_deposit, Instant t);
    void release_carried(Instant t);
    void split_carried(const Body& hanging, const Edit& kept, const Edit& off);
    // The ion beam wears away the field it images (part of the time advance); `pressure` is
    // the chamber pressure at t.
    void erode_imaged_field(Instant t, double pressure);
    // Writes a finished job's results into the scene (the milling step's commit).
    void commit_job(const PatterningJob& job, const std::vector<Edit>& job_edits,
                    const std::vector<Edit>& redeposits, Instant t);
    // One beam's record in the view at t; `shown` is the scene the view shows.
    BeamState beam_state(Instant t, Beam b, const SpecimenPose& pose, const Scene& shown) const;
};

// The time and dose figures of a list planned from `inputs` at t, in real time (speed 1).
Result<std::vector<PatternEstimate>> estimate_from(const std::vector<Pattern>& patterns,
                                                   const PlanningInputs& inputs, Instant t);

// ---- The needle seen from the state (needle_ops.cpp) ----

// The needle's probe points at the state's tip and the scene they are tested against (see
// ProbeSet).
ProbeSet needle_probe_scene(const State& state);
// The needle in holder coordinates at t, as the view scene holds it.
Needle placed_needle(const State& state, Instant t, const SpecimenPose& pose);
// The carried piece's Body posed for the state's needle at t.
Body carried_body_pose(const State& state, Instant t, const SpecimenPose& pose);
// The `manipulator` record at t, with its clearance.
ManipulatorState manipulator_view(const State& state, Instant t, const SpecimenPose& pose);

// ---- The precursor cure seen from the state (gis_ops.cpp) ----

namespace gis {
// The beams that cure the precursor from t on: none under bad vacuum or asleep; else the
// electron beam (weight 1), then the ion beam (weight 20, only while no patterning job runs),
// each while it is on, unblanked and not switching species. `pose` is the specimen pose at t.
std::vector<CureField> beam_exposures(const State& state, Instant t, const SpecimenPose& pose);
}  // namespace gis

// Angle (rad) between a beam and the holder plane; pi/2 when the beam meets the holder head-on.
double surface_angle(const Machine& machine, Beam beam, const SpecimenPose& pose);

}  // namespace korvel
