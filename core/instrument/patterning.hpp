#pragma once
// Ion milling and deposition: the material constants of milling, the application presets, the
// pattern planner with its dose model, and the execution of a planned job in time. All
// functions here are pure; the state holds the running job and asks it what it has done by an
// instant.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/result.hpp"
#include "core/base/time.hpp"
#include "core/base/vec3.hpp"
#include "core/instrument/gis.hpp"
#include "core/instrument/machine.hpp"
#include "core/instrument/stage.hpp"
#include "core/model/material.hpp"
#include "core/model/operation.hpp"
#include "core/scene/scene.hpp"

namespace korvel {

// ---- Sputter yields and application presets ----

// Volume of a material one coulomb of the given ion species removes, m^3/C. Defined for the
// fifteen materials; Void removes nothing.
double volume_per_dose(Material material, IonSpecies species);

// The same rate in the unit clients see, um^3/nC, exactly as the table holds it.
double volume_per_dose_um3_per_nc(Material material, IonSpecies species);

// The milling preset (one of si .. ice) whose rate under `species` is closest to that of
// `material` on a logarithmic scale; the lower id wins a tie.
AppFile suggest_application(Material material, IonSpecies species);

// What a client sees of one application preset.
struct ApplicationFile {
    AppFile id = AppFile::si;
    std::string name;
    std::optional<Gas> gas;                              // absent for the nine milling presets
    double volume_per_dose = 0.0;                        // um^3/nC: removed, or deposited
    double dwell_time = 0.0;                             // s, default per beam position
    double overlap = 0.0;                                // default beam overlap
    std::optional<std::array<double, 2>> current_density;  // A/m^2, advised range (depositions)
    friend bool operator==(const ApplicationFile&, const ApplicationFile&) = default;
};

inline constexpr int kAppFileCount = 14;

ApplicationFile application_file(AppFile id, IonSpecies species);
// All fourteen presets in id order.
std::vector<ApplicationFile> application_files(IonSpecies species);

// ---- Beam frames ----

// A beam's frame in holder coordinates.
struct BeamFrameHolder {
    Vec3 origin;  // the image-plane point at the given offset
    Vec3 right;   // image x axis
    Vec3 up;      // image y axis
    Vec3 dir;     // beam direction
    double working_distance = 0.0;
};

// Maps a beam frame into holder coordinates under a specimen pose; `d`, `e` (m) place the
// origin on the image plane through the eucentric point: d * right + e * up.
BeamFrameHolder beam_frame_to_holder(const BeamFrameChamber& frame, const SpecimenPose& pose, double d,
                                     double e);

// A beam's scan geometry in holder coordinates; the planner takes the ion beam's.
struct BeamFrame {
    Vec3 origin;  // a point on the ray of the image centre
    Vec3 u;       // unit image right axis
    Vec3 v;       // unit image up axis
    Vec3 dir;     // unit beam direction, into the specimen
    friend bool operator==(const BeamFrame&, const BeamFrame&) = default;
};

// The scan geometry of a beam under a specimen pose: the column's frame turned by the scan
// rotation (rad), and the image centre placed by the image offset (m, along the turned scan
// axes) on the plane through the eucentric point across the beam. Every image and every
// handler that needs a beam's axes takes them from here.
BeamFrame scan_frame(const Machine& machine, Beam beam, double scan_rotation,
                     const std::array<double, 2>& image_offset, const SpecimenPose& pose);

// The ion beam's figures when a job is planned.
struct BeamSnapshot {
    double current = 0.0;         // A
    double probe_diameter = 0.0;  // m
    IonSpecies species = IonSpecies::xe;
    friend bool operator==(const BeamSnapshot&, const BeamSnapshot&) = default;
};

// ---- Planner ----

// The figures a client sees of one planned pattern.
struct PatternEstimate {
    double seconds = 0.0;          // beam time of the pattern
    double current_density = 0.0;  // A/m^2
    double loop_time = 0.0;        // s, one pass
    double passes = 0.0;           // may be fractional
    double result_depth = 0.0;     // m milled, or deposited (negative when a deposition mills)
    std::optional<double> deposition_efficiency;  // depositions only
    friend bool operator==(const PatternEstimate&, const PatternEstimate&) = default;
};

inline constexpr int kFootprintRows = 8;
// Deepest pattern the planner accepts, m.
inline constexpr double kMaxPatternDepth = 2e-4;

// One planned pattern.
struct PatternPlan {
    Pattern pattern;
    PatternEstimate estimate;
    Vec3 surface;  // reference surface point: the centre ray at the depth of the highest hit
    Vec3 axis_x;
    Vec3 axis_y;
    Vec3 dir;
    // Per footprint row, how much deeper along the beam its highest hit lies than `surface`;
    // +inf for a row no ray hit.
    std::array<double, kFootprintRows> row_offsets{};
    // Per footprint row, how much deeper its lowest hit lies than `surface` (below its offset
    // on a surface inclined to the beam); a value above the row's offset counts as the offset.
    std::array<double, kFootprintRows> row_floors{};
    // The same per footprint column (eighths of the length along axis_x, over all rows): where
    // a line laid down a slope rests along its length.
    std::array<double, kFootprintRows> column_offsets{};
    std::array<double, kFootprintRows> column_floors{};
    double probe_diameter = 0.0;
    double platinum_volume = 0.0;  // m^3 of PlatinumSputter the whole pattern mills through
    Vec3 ray_start;                // start of the centre ray in the image plane
    double half_length = 0.0;      // sampled footprint along axis_x, m
    double half_width = 0.0;       // along axis_y, m
    std::int32_t material = -1;          // material just under the centre hit; -1 for none
    std::int32_t deposit_material = -1;  // what a deposition adds; -1 for milling
    friend bool operator==(const PatternPlan&, const PatternPlan&) = default;
};

// Progress of a job at one instant.
struct PatterningProgress {
    std::uint32_t current = 0;
    std::uint32_t count = 0;
    double current_progress = 0.0;
    double progress = 0.0;
    double elapsed = 0.0;
    double total = 0.0;
    friend bool operator==(const PatterningProgress&, const PatterningProgress&) = default;
};

// The charge one milling pattern has spent, and where.
struct MillExposure {
    Vec3 origin;
    Vec3 axis_x;
    Vec3 axis_y;
    Vec3 dir;
    double half_length = 0.0;
    double half_width = 0.0;
    double charge = 0.0;  // C
    IonSpecies species = IonSpecies::xe;
    friend bool operator==(const MillExposure&, const MillExposure&) = default;
};

// A planned list of patterns run one after another. Never stepped: asked for any instant what
// it has done by then.
struct PatterningJob {
    std::vector<PatternPlan> plans;
    Instant start;
    double current = 0.0;
    double probe_diameter = 0.0;
    IonSpecies species = IonSpecies::xe;
    double speed = 1.0;  // beam seconds per elapsed second

    // Sum of the plans' seconds.
    double total_seconds() const;
    // Beam time run by t: elapsed seconds since `start` (0 before it) times the speed.
    double job_time(Instant t) const;
    // Whether the job has run its whole time by t; a job without positive total time is done.
    bool complete_at(Instant t) const;

    // Every edit the job has made by t, plan by plan.
    std::vector<Edit> edits_at(Instant t) const;
    PatterningProgress progress(Instant t) const;
    // One exposure per milling plan that has started by t.
    std::vector<MillExposure> mill_exposures(Instant t) const;

    friend bool operator==(const PatterningJob&, const PatterningJob&) = default;
};

// Where and how the beam meets the specimen for one pattern: everything the planner finds
// before the dose model. It does not depend on the pattern's depth.
struct PatternFootprint {
    PatternPlan plan;  // frame, surface, row offsets, extents and material filled in
    Vec3 q;            // the centre ray's hit (or the nearest hit of the footprint)
    double cos_theta = 1.0;  // cosine of the incidence angle there
};

// The first half of planning one pattern: its checks (depth and the figures that must be
// sane), then the footprint search on `scene` (the needle left out for a deposition). `index`,
// where given, must index `scene.edits`: the rays then ask it for the edits near them and get
// the same bits.
Result<PatternFootprint> find_footprint(const Pattern& p, const Scene& scene, const BeamFrame& frame,
                                        const BeamSnapshot& beam, const EditIndex* index = nullptr);
// The second half: the dose model for `p` over a footprint found for the same pattern at any
// depth. `p`'s depth is not checked here.
PatternPlan plan_dose(const PatternFootprint& footprint, const Pattern& p, const Scene& scene,
                      const BeamSnapshot& beam, const GisPorts* ports, Instant now);
PatternPlan plan_dose(const PatternFootprint& footprint, const Pattern& p, const Scene& scene,
                      const BeamSnapshot& beam, const std::array<double, kGasCount>& flux);

// Everything planning reads besides the patterns: the scene the beam sees, the beam's frame
// and figures, and each gas's deposition flux factor. Two plans of one list from equal inputs
// are equal, whatever state or instant the inputs were taken from.
struct PlanningInputs {
    std::shared_ptr<const Scene> scene;
    BeamFrame frame;
    BeamSnapshot beam;
    std::array<double, kGasCount> flux{};  // in Gas order
    friend bool operator==(const PlanningInputs& a, const PlanningInputs& b) {
        return a.frame == b.frame && a.beam == b.beam && a.flux == b.flux &&
               (a.scene == b.scene || (a.scene && b.scene && *a.scene == *b.scene));
    }
};

// The deposition flux factor of each gas: that of the first port with the gas, at its crucible
// temperature at `now`; 1 for a gas no port holds, and for every gas without ports.
std::array<double, kGasCount> deposition_flux(const GisPorts* ports, Instant now);

// Most patterns one list may hold.
inline constexpr std::size_t kMaxPatterns = 1000;

// The checks of a whole list before anything is planned: not empty, at most kMaxPatterns, the
// speed within 1..10000, then every pattern's own figures in list order.
Result<void> check_pattern_list(const std::vector<Pattern>& patterns, double speed);

// Plans `patterns` into a job. `ports` (the state's gas ports, read at `now`) give the
// deposition flux; without them every flux factor is 1. The scene is only read.
Result<PatterningJob> plan_patterns(const std::vector<Pattern>& patterns, double speed, const Scene& scene,
                                    const BeamFrame& frame, const BeamSnapshot& beam, const GisPorts* ports,
                                    Instant now, Instant start);
// The same from inputs gathered beforehand; the patterns are planned side by side.
Result<PatterningJob> plan_patterns(const std::vector<Pattern>& patterns, double speed,
                                    const PlanningInputs& inputs, Instant start);

// Step i (0..7) of a regular cross-section at fraction done g; none while that step has
// nothing milled or its row saw no specimen. The step's box reaches on over the neighbouring
// steps whose floors lie at least as deep, up to the first shallower step or one not milled,
// so that no seam between steps is a face of the milled region.
std::optional<Edit> rcs_step_edit(int i, double g, const PatternPlan& plan);

}  // namespace korvel
