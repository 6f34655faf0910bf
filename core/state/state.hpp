#pragma once
// The complete simulated instrument at one instant, with its lazy time advance.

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

namespace korvel {

// The record of an ongoing ion-imaging exposure.
struct ImagingErosion {
    std::string key;
    Instant since;
    std::uint64_t base = 0;
    std::uint64_t added = 0;
    double depth = 0.0;  // m, what the standing erosion edits have worn away (0 with none)
};

// The imaging erosion as a view's scene holds it: `count` edits from index `first` of its edit
// list, worn `depth` deep by an exposure that began at `since`. The renderer takes its
// deepening as slow growth.
struct ErosionInView {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    double depth = 0.0;  // m
    Instant since;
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

// [material, thickness in m].
struct Layer {
    Material material = Material::Silicon;
    double thickness = 0.0;
    friend bool operator==(const Layer&, const Layer&) = default;
};

// One column in the state view: its settings, the probe figures they give, and what the view
// adds. Compared whole, numbers exactly: a NaN never matches, equal infinities do.
struct BeamState : ColumnSettings, BeamOptics {
    Beam beam = Beam::electron;
    bool active = false;
    bool switching = false;
    double sample_distance = 0.0;
    double surface_angle = 0.0;

    friend bool operator==(const BeamState&, const BeamState&) = default;
};

// Everything a client or a renderer needs to know about the instrument at one instant.
struct StateView {
    StagePose stage;
    StagePose stage_target;
    bool moving = false;
    LinkState link = LinkState::disabled;
    Holder holder;
    SpecimenPose specimen;
    BeamState electron;
    BeamState ion;
    std::optional<PatterningProgress> patterning;
    SpecimenConfig samples;
    std::vector<Layer> coatings;
    std::vector<GisPortState> gis;
    ManipulatorState manipulator;
    std::optional<TouchedPart> touch;
    std::vector<Layer> centre_layers;
    std::optional<AppFile> suggested_application;
    Machine machine;
    SystemsState systems;
    double precursor_cured = 0.0;
    std::vector<Pending> pending;

    // Not serialised: the scene as it looks at the view's instant, the cure map then, and
    // where the imaging erosion stands in that scene.
    std::shared_ptr<const Scene> scene;
    std::vector<CureField> cure_fields;
    std::optional<ErosionInView> erosion;

    const BeamState& beam(Beam b) const { return b == Beam::electron ? electron : ion; }
    BeamState& beam(Beam b) { return b == Beam::electron ? electron : ion; }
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

    // ---- Operation handlers (each defined with the part of the instrument it drives) ----
    // Stage.
    Result<void> move_stage(const StageMove& move, Instant t);
    Result<void> home_stage(Instant t);
    void link_z(Instant t);
    // Patterning.
    Result<void> start_patterning(const std::vector<Pattern>& patterns, double speed, Instant t);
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

    // Handlers that live with the dispatcher.
    void stop_stage(Instant t);
    Result<void> set_pretilt(double pretilt);
    void needle_stop(Instant t);
    Result<void> needle_rotate(double rotation);
    Result<void> needle_adaptor(bool on);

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

    // Not a part of the instrument: what the imaging erosion keeps between advances.
    std::optional<ErosionPlanCache> erosion_cache;

private:
    Instant advanced_to_;

    bool vitreous() const;
    // The weld's answer to a contact of the carried piece at tip position p (needle.cpp).
    ContactOutcome carried_contact(Vec3 p, Vec3 corner, Vec3 target, Instant t, const SpecimenPose& pose);
    // Pushes the first loose piece on the tip's path from c to target (needle.cpp).
    void push_loose_piece(Vec3 c, Vec3 target, const SpecimenPose& pose);
    // The milling step's lift-out side (milling_pieces.cpp): redeposition onto the needle or its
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

// ---- The needle seen from the state (needle.cpp) ----

// The needle's probe points as chamber offsets from the tip (tip, live adaptor corners, carried
// piece corners, in that order) and the scene they are tested against: the state's scene with
// no needle and without the carried piece.
struct ProbeSet {
    Scene scene;
    std::vector<Vec3> offsets;
};
ProbeSet needle_probe_scene(const State& state);
// Distance of probe `index` at chamber point c; the tip's is reduced by the tip radius.
double probe_distance(const Scene& scene, const SpecimenPose& pose, Vec3 c, std::size_t index);
// Each probe's distance at the tip, clamped to at most 0.
std::vector<double> probe_baselines(const ProbeSet& probes, const SpecimenPose& pose, Vec3 tip);
// A probe at distance d penetrates when it is inside material deeper than it started by 0.1 um.
inline bool probe_penetrates(double d, double baseline) { return d < 0.0 && d < baseline - 1e-7; }

// The needle in holder coordinates at t, as the view scene holds it.
Needle placed_needle(const State& state, Instant t, const SpecimenPose& pose);
// The `manipulator` record at t, with its clearance.
ManipulatorState manipulator_view(const State& state, Instant t, const SpecimenPose& pose);

// Angle (rad) between a beam and the holder plane; pi/2 when the beam meets the holder head-on.
double surface_angle(const Machine& machine, Beam beam, const SpecimenPose& pose);

}  // namespace korvel
