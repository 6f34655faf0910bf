/*
 * Scores a training scenario against the instrument's present state and its operation log. Each
 * check spec becomes a pass/fail Check with a rendered detail, and each score spec becomes a
 * ScoreItem with points. `evaluate` gathers both into an Evaluation with a done flag and a total.
 * Figures read from the log (last time, touches, refusals, lift-out, valve-open seconds) are
 * worked out once per evaluation and shared by every spec. Spec validation compares a bit mask of
 * the parameters a kind needs with the mask a spec sets. In an exam, the conduct items are scaled
 * by the share of checks the work itself has met.
 */
#include "core/training/scenario.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/base/angles.hpp"
#include "core/base/text.hpp"
#include "core/instrument/liftout.hpp"
#include "core/instrument/stage.hpp"
#include "core/training/thinnest.hpp"

namespace korvel {

namespace {

// 180/π. It is used only to show angles in degrees; every comparison stays in radians.
constexpr double kDegreesPerRadian = 57.29577951308232;
// Where a welded piece counts as on a grid: within 1.5 mm (strict) of the grid centre's x.
constexpr double kGridCentreX[2] = {0.0, 0.006};
constexpr double kGridReach = 0.0015;
// The trace of a beam's image centre onto the specimen: tolerance and top of the slab (m).
constexpr double kCentreEpsilon = 1e-9;
constexpr double kCentreTop = 3e-4;
// The walk down a top layer: its step and how far it goes (m).
constexpr double kLayerStep = 5e-9;
// At 5 nm a step, the walk takes at most 4000 steps, so a layer thicker than 20 µm reads as 20 µm.
constexpr double kLayerReach = 2e-5;

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// A detail and the message it is rendered from.
void set_detail(Check& out, Message message) {
    // Render before the move, since the message is no longer read once it has been moved out.
    out.detail = message.render();
    out.detail_message = std::move(message);
}
void set_detail(ScoreItem& out, Message message) {
    out.detail = message.render();
    out.detail_message = std::move(message);
}

// The items an exam gives only for work done: they score how it was done.
bool scores_conduct(ScoreKind kind) {
    return kind == ScoreKind::time || kind == ScoreKind::touches || kind == ScoreKind::refusals;
}

// The link detail is a plain English word with no message, so `localized` leaves it as it is;
// values outside the enum give "".
const char* link_name(LinkState link) {
    switch (link) {
        case LinkState::disabled: return "Disabled";
        case LinkState::unknown: return "Unknown";
        case LinkState::rough: return "Rough";
        case LinkState::correct: return "Correct";
    }
    return "";
}

std::string micrometres(double m, int decimals) { return fixed(m * 1e6, decimals) + " µm"; }
std::string nanometres(double m) { return fixed(m * 1e9, 0) + " nm"; }

// Full points within `tolerance` of the target, none `span` beyond it.
double closeness(double deviation, double tolerance, double span) {
    // Example: a deviation of 30 nm with a 10 nm tolerance and a 40 nm span gives 1 - 20/40 = 0.5;
    // at 50 nm or more it gives 0, and within 10 nm it gives 1.
    return clamp01(1.0 - std::max(deviation - tolerance, 0.0) / span);
}

// A piece welded down near a grid (where its region centre lies now), the needle free of it.
bool piece_welded_on_grid(const Scene& scene, std::uint32_t grid) {
    // Only grid 2 picks the second centre; any other value picks the first. `spec_problem` limits
    // a given grid to 1 or 2.
    const double centre_x = kGridCentreX[grid == 2 ? 1 : 0];
    for (const Edit& e : scene.edits) {
        if (e.kind != EditKind::piece) continue;
        const std::uint64_t index = e.body_index();
        // Edits whose body index lies outside the scene are skipped rather than read.
        if (index >= scene.bodies.size()) continue;
        const Body& body = scene.bodies[index];
        const Vec3 c = body.region.centre;
        // The rows turn current directions into as-cut ones, so their transpose turns back.
        const double x = c.x * body.rotation[0].x + c.y * body.rotation[1].x + c.z * body.rotation[2].x +
                         body.translation.x;
        // The first piece that is both within reach (strictly) and welded is enough.
        if (std::fabs(x - centre_x) < kGridReach && is_body_welded(scene, index)) return true;
    }
    return false;
}

// Where a beam's image centre meets the specimen (holder coordinates), if it does.
std::optional<Vec3> centre_on_specimen(const StateView& view, Beam beam) {
    if (!view.scene) return std::nullopt;
    const BeamFrame frame = scan_frame(view, beam);
    // The scan frame's ray is traced into the scene; a miss gives no point, so callers treat that
    // beam as off the specimen.
    const Trace hit = view.scene->trace(frame.origin, frame.dir, kCentreEpsilon, kCentreTop);
    if (!hit.hit()) return std::nullopt;
    return hit.p;
}

// The distance between both beams' image centres on the specimen; none when either misses it.
std::optional<double> centres_apart(const StateView& view) {
    const std::optional<Vec3> e = centre_on_specimen(view, Beam::electron);
    const std::optional<Vec3> i = centre_on_specimen(view, Beam::ion);
    // Both beams must hit; a single miss gives no distance at all.
    if (!e || !i) return std::nullopt;
    return length(*e - *i);
}

// How thick the material lies where the electron axis through the cross enters the specimen,
// across the layer: straight down the holder's normal from there, whatever the angle the beam
// comes in at (at the column angle a reading along the beam is 1.6 times a level layer); 0
// when what the axis meets first is something else.
double top_layer_of(const StateView& view, Material material) {
    if (!view.scene) return 0.0;
    const BeamFrame frame = scan_frame(view, Beam::electron);
    const Trace hit = view.scene->trace(frame.origin, frame.dir, kCentreEpsilon, kCentreTop);
    if (!hit.hit()) return 0.0;
    double depth = 0.0;
    // Each 5 nm step samples its midpoint straight down -z from the hit. The walk stops at the
    // first sample outside any solid (including a NaN distance) or of another material. Example:
    // 12 nm of the material: samples at 2.5 and 7.5 nm are inside, 12.5 nm is not, so the result
    // is 10 nm (rounded down to whole steps).
    while (depth < kLayerReach) {
        const Sdf here = view.scene->apply(hit.p - Vec3{0.0, 0.0, depth + kLayerStep / 2.0});
        if (!(here.d < 0.0) || here.m != material) break;
        depth += kLayerStep;
    }
    return depth;
}

// Sums every coating layer of the material; 0 when none is present.
double coat_of(const StateView& view, Material material) {
    double total = 0.0;
    for (const Layer& coat : view.coatings) {
        if (coat.material == material) total += coat.thickness;
    }
    return total;
}

// Signed: positive when the specimen lies beyond the working distance. Checks and scores compare
// its magnitude.
double defocus(const StateView& view, Beam beam) {
    const BeamState& b = view.beam(beam);
    return b.sample_distance - b.working_distance;
}

// What the checks and score items read of the log, worked out once.
struct LogFigures {
    double last_t = 0.0;
    std::int64_t touches = 0;
    std::int64_t refused = 0;
    bool lifted = false;
    double valve = 0.0;
};

LogFigures log_figures(const std::vector<Recorded>& ops) {
    LogFigures f;
    f.last_t = ops.empty() ? 0.0 : ops.back().t;
    f.touches = std::count_if(ops.begin(), ops.end(), [](const Recorded& r) { return r.touch; });
    f.refused = std::count_if(ops.begin(), ops.end(), [](const Recorded& r) { return r.error.has_value(); });
    f.lifted = std::any_of(ops.begin(), ops.end(), [](const Recorded& r) {
        return !r.error && std::holds_alternative<op::LiftOut>(r.op);
    });
    f.valve = valve_open_seconds(ops);
    return f;
}

// The parameters a spec reads, by the names a scenario file gives them.
enum Param : unsigned {
    kBeam = 1u << 0,
    kAngle = 1u << 1,
    kTolerance = 1u << 2,
    kMin = 1u << 3,
    kMax = 1u << 4,
    kGrid = 1u << 5,
    kCount = 1u << 6,
    kMaterials = 1u << 7,
    kMaterial = 1u << 8,
    kTarget = 1u << 9,
    kSpan = 1u << 10,
    kPer = 1u << 11,
    kMinOrMax = 1u << 12,
};

// The mask of parameters each check kind reads without a default that makes sense. The final
// return covers values outside the enum.
unsigned needed(CheckKind kind) {
    switch (kind) {
        case CheckKind::link_correct:
        case CheckKind::lifted_out:
        case CheckKind::needle_retracted:
        case CheckKind::gis_retracted:
        case CheckKind::vitreous: return 0;
        case CheckKind::eucentric_height:
        case CheckKind::stage_tilt:
        case CheckKind::beams_coincide: return kTolerance;
        case CheckKind::focus:
        case CheckKind::stigmated:
        case CheckKind::beam_shift_centred:
        case CheckKind::scan_rotation: return kBeam | kTolerance;
        case CheckKind::material_under_cross: return kMaterials;
        case CheckKind::lamella_thickness: return kMin | kMax;
        case CheckKind::piece_welded_on_grid: return kGrid;
        case CheckKind::field_width_below: return kBeam | kMax;
        case CheckKind::deposit_under_cross: return kMaterial | kMin;
        case CheckKind::coating: return kMaterial | kMin | kMax;
        case CheckKind::stage_temperature: return kMinOrMax;
        case CheckKind::refusals_below: return kCount;
        case CheckKind::valve_open_below: return kMax;
    }
    return 0;
}

// The time item needs nothing, since it measures against the scenario's par seconds.
unsigned needed(ScoreKind kind) {
    switch (kind) {
        case ScoreKind::eucentric_accuracy:
        case ScoreKind::coincidence_accuracy: return kSpan;
        case ScoreKind::lamella_thickness: return kTarget | kSpan;
        case ScoreKind::valve_open_time: return kTolerance | kSpan;
        case ScoreKind::time: return 0;
        case ScoreKind::touches:
        case ScoreKind::refusals: return kPer;
        case ScoreKind::focus_accuracy: return kBeam | kSpan;
        case ScoreKind::deposit_thickness:
        case ScoreKind::coating_thickness: return kMaterial | kTarget | kSpan;
    }
    return 0;
}

// The first needed parameter missing, as "needs `<name>`".
std::optional<std::string> first_missing(unsigned needs, unsigned given) {
    // The order here decides which gap is reported when several parameters are missing. Example: a
    // coating check with only `material` set gives "needs `min`".
    static constexpr std::pair<unsigned, const char*> kNames[] = {
        {kBeam, "beam"},         {kAngle, "angle"},   {kTolerance, "tolerance"}, {kMin, "min"},
        {kMax, "max"},           {kGrid, "grid"},     {kCount, "count"},         {kMaterials, "materials"},
        {kMaterial, "material"}, {kTarget, "target"}, {kSpan, "span"},           {kPer, "per"},
    };
    // Example: a stage_temperature check with neither bound set gives "needs `min` or `max`".
    if ((needs & kMinOrMax) != 0 && (given & (kMin | kMax)) == 0) return std::string("needs `min` or `max`");
    for (const auto& [bit, name] : kNames) {
        if ((needs & bit) != 0 && (given & bit) == 0) return "needs `" + std::string(name) + "`";
    }
    return std::nullopt;
}

// Only fields a check reads are mapped; `materials` counts as given only when non-empty.
unsigned given(const CheckSpec& c) {
    unsigned g = 0;
    if (c.beam) g |= kBeam;
    if (c.angle) g |= kAngle;
    if (c.tolerance) g |= kTolerance;
    if (c.min) g |= kMin;
    if (c.max) g |= kMax;
    if (c.grid) g |= kGrid;
    if (c.count) g |= kCount;
    if (!c.materials.empty()) g |= kMaterials;
    if (c.material) g |= kMaterial;
    return g;
}

unsigned given(const ScoreSpec& s) {
    unsigned g = 0;
    if (s.beam) g |= kBeam;
    if (s.target) g |= kTarget;
    if (s.tolerance) g |= kTolerance;
    if (s.span) g |= kSpan;
    if (s.per) g |= kPer;
    if (s.material) g |= kMaterial;
    return g;
}

// ---- Checks ----

Check check(const CheckSpec& c, const StateView& view, const LogFigures& log) {
    // A check starts failed with an empty detail, and each case sets both. A missing tolerance
    // means 0 (an exact match), and a missing beam means the electron beam.
    Check out{c.label, false, "", std::nullopt};
    const double tolerance = c.tolerance.value_or(0.0);
    const Beam beam = c.beam.value_or(Beam::electron);
    switch (c.kind) {
        case CheckKind::link_correct:
            out.ok = view.link == LinkState::correct;
            out.detail = link_name(view.link);
            break;
        case CheckKind::eucentric_height: {
            const double zs = view.specimen.z;
            // Eucentric height is the specimen's z offset from 0, taken in either direction.
            out.ok = std::fabs(zs) <= tolerance;
            set_detail(out, Message("sim.detail_off_by", {{"value", micrometres(zs, 1)}}));
            break;
        }
        case CheckKind::stage_tilt: {
            // The target is the surface's total angle, so the holder's pretilt is added to the
            // stage tilt. Example: a 52° target with a 45° pretilt passes near a 7° stage tilt,
            // and the detail shows 7.0 as the target.
            const double target = c.angle.value_or(view.machine.column_angle);
            const double pretilt = view.holder.pretilt;
            const double tilt = view.stage.tilt;
            out.ok = std::fabs(tilt + pretilt - target) <= tolerance;
            set_detail(out, Message("sim.detail_tilt",
                                    {{"value", fixed(tilt * kDegreesPerRadian, 1)},
                                     {"target", fixed((target - pretilt) * kDegreesPerRadian, 1)}}));
            break;
        }
        case CheckKind::focus: {
            const double miss = defocus(view, beam);
            out.ok = std::fabs(miss) <= tolerance;
            set_detail(out, Message("sim.detail_defocus", {{"value", micrometres(std::fabs(miss), 1)}}));
            break;
        }
        case CheckKind::material_under_cross: {
            const std::optional<ThinnestChord> th = thinnest_chord_under_cross(view);
            // Without `milled`, any chord counts. With it, the chord's entry point must lie on a
            // face that milling cut.
            const bool cut = !c.milled.value_or(false) || (th && on_milled_face(*view.scene, th->entry));
            out.ok =
                th && cut &&
                std::find(c.materials.begin(), c.materials.end(), th->measure.material) != c.materials.end();
            if (!th) {
                set_detail(out, Message("sim.detail_nothing_under_cross"));
            } else if (!cut) {
                set_detail(out, Message("sim.detail_not_milled_face",
                                        {{"material", material_variant_name(th->measure.material)}}));
            } else {
                out.detail = material_variant_name(th->measure.material);
            }
            break;
        }
        case CheckKind::lamella_thickness: {
            // A thickness counts only between two walls that milling cut: untouched ice or a
            // cell as it lies is no lamella, however thin.
            const std::optional<ThinnestChord> th = thinnest_chord_under_cross(view);
            // With no chord, the thickness reads 0 and the check fails, because `milled` is false.
            const double d = th ? th->measure.thickness : 0.0;
            const bool milled = th && both_faces_milled(*view.scene, *th);
            // Both bounds default to 0, but `spec_problem` requires both for this kind.
            out.ok = milled && c.min.value_or(0.0) <= d && d <= c.max.value_or(0.0);
            if (th && !milled) {
                set_detail(out, Message("sim.detail_faces_uncut"));
            } else {
                out.detail = nanometres(d);
            }
            break;
        }
        case CheckKind::lifted_out: out.ok = log.lifted; break;
        case CheckKind::piece_welded_on_grid: {
            // Without `grid` the check looks at grid 2.
            const std::uint32_t grid = c.grid.value_or(2);
            // The needle must have let go; a piece still carried does not count even when welded.
            out.ok = !view.manipulator.carrying && view.scene && piece_welded_on_grid(*view.scene, grid);
            if (!out.ok) set_detail(out, Message("sim.detail_not_on_grid", {{"grid", std::to_string(grid)}}));
            break;
        }
        case CheckKind::needle_retracted:
            out.ok = view.manipulator.status == NeedleStatus::retracted && !view.manipulator.carrying;
            break;
        case CheckKind::gis_retracted:
            // Passes when no GIS port is inserted, including when there are no ports at all.
            out.ok = std::none_of(view.gis.begin(), view.gis.end(),
                                  [](const GisPortState& port) { return port.inserted; });
            break;
        case CheckKind::stigmated: {
            const double a = view.beam(beam).astigmatism;
            // Astigmatism is compared as it stands, with no absolute value taken.
            out.ok = a <= tolerance;
            set_detail(out, Message("sim.detail_astigmatism", {{"value", micrometres(a, 1)}}));
            break;
        }
        case CheckKind::beam_shift_centred: {
            const auto& shift = view.beam(beam).beam_shift;
            // The beam shift's two components are combined into one length.
            const double s = std::hypot(shift[0], shift[1]);
            out.ok = s <= tolerance;
            set_detail(out, Message("sim.detail_beam_shift", {{"value", micrometres(s, 2)}}));
            break;
        }
        case CheckKind::scan_rotation: {
            // The difference from the target angle (default 0) is wrapped before it is compared,
            // but the detail shows the raw rotation.
            const double off = wrap_angle(view.beam(beam).scan_rotation - c.angle.value_or(0.0));
            out.ok = std::fabs(off) <= tolerance;
            set_detail(out,
                       Message("sim.detail_scan_rotation",
                               {{"value", fixed(view.beam(beam).scan_rotation * kDegreesPerRadian, 1)}}));
            break;
        }
        case CheckKind::field_width_below: {
            const double hfw = view.beam(beam).horizontal_field_width;
            // Inclusive: a field width equal to `max` passes.
            out.ok = hfw <= c.max.value_or(0.0);
            set_detail(out, Message("sim.detail_field_width", {{"value", micrometres(hfw, 1)}}));
            break;
        }
        case CheckKind::beams_coincide: {
            const std::optional<double> apart = centres_apart(view);
            // A beam centre off the specimen fails, whatever the tolerance.
            out.ok = apart && *apart <= tolerance;
            set_detail(out, apart ? Message("sim.detail_centres_apart", {{"value", micrometres(*apart, 1)}})
                                  : Message("sim.detail_centres_off_specimen"));
            break;
        }
        case CheckKind::deposit_under_cross: {
            // Only a lower bound applies; a deposit of any thickness above `min` passes.
            const double d = top_layer_of(view, c.material.value_or(Material::Void));
            out.ok = d >= c.min.value_or(0.0);
            out.detail = nanometres(d);
            break;
        }
        case CheckKind::coating: {
            const double d = coat_of(view, c.material.value_or(Material::Void));
            out.ok = c.min.value_or(0.0) <= d && d <= c.max.value_or(0.0);
            out.detail = nanometres(d);
            break;
        }
        case CheckKind::stage_temperature: {
            const double temperature = view.systems.stage_temperature;
            // Only the bounds that are given apply. Example: with only max -150 °C, a stage at
            // -160 °C passes.
            out.ok = (!c.max || temperature <= c.max.value_or(0.0)) &&
                     (!c.min || temperature >= c.min.value_or(0.0));
            out.detail = fixed(temperature, 0) + " °C";
            break;
        }
        case CheckKind::vitreous: out.ok = !view.systems.devitrified; break;
        case CheckKind::refusals_below:
            // Strictly below: count 3 passes 0 to 2 refusals, and count 0 never passes.
            out.ok = log.refused < static_cast<std::int64_t>(c.count.value_or(0));
            set_detail(out, Message("sim.detail_refused", {{"n", std::to_string(log.refused)}}));
            break;
        case CheckKind::valve_open_below:
            out.ok = log.valve <= c.max.value_or(0.0);
            set_detail(out, Message("sim.detail_valve_open", {{"value", fixed(log.valve, 0)}}));
            break;
    }
    return out;
}

// ---- Score items ----

ScoreItem score(const ScoreSpec& s, const StateView& view, const LogFigures& log, double par,
                const std::optional<ExamScoring>& exam) {
    // An item starts at 0 points out of `s.max`. A missing span means 1.0; a given span must be
    // above 0, so the divisions stay finite.
    ScoreItem out{s.label, 0.0, s.max, "", std::nullopt};
    const double target = s.target.value_or(0.0);
    const double tolerance = s.tolerance.value_or(0.0);
    const double span = s.span.value_or(1.0);
    switch (s.kind) {
        case ScoreKind::eucentric_accuracy: {
            const double zs = std::fabs(view.specimen.z);
            // Linear with no tolerance band. Example: span 10 µm with z at 4 µm gives 0.6 × max.
            out.points = s.max * clamp01(1.0 - zs / span);
            set_detail(out, Message("sim.detail_off_eucentric", {{"value", micrometres(zs, 1)}}));
            break;
        }
        case ScoreKind::lamella_thickness: {
            const std::optional<ThinnestChord> th = thinnest_chord_under_cross(view);
            // With no chord or uncut faces the item scores 0; the infinite thickness only reaches
            // the detail.
            const double w = th ? th->measure.thickness : std::numeric_limits<double>::infinity();
            const bool milled = th && both_faces_milled(*view.scene, *th);
            out.points = milled ? s.max * closeness(std::fabs(w - target), tolerance, span) : 0.0;
            if (th && !milled) {
                set_detail(out, Message("sim.detail_thickness_faces_uncut",
                                        {{"value", nanometres(w)}, {"target", nanometres(target)}}));
            } else {
                set_detail(out, Message("sim.detail_thickness",
                                        {{"value", nanometres(w)}, {"target", nanometres(target)}}));
            }
            break;
        }
        case ScoreKind::valve_open_time:
            // Short is good, but a valve never opened sprayed nothing.
            out.points = log.valve > 0.0 ? s.max * closeness(log.valve, tolerance, span) : 0.0;
            set_detail(out, Message("sim.detail_valve_open", {{"value", fixed(log.valve, 0)}}));
            break;
        case ScoreKind::time: {
            // An exam is timed on its clock, otherwise on the last entry. Points are full up to
            // par and fall to 0 at 3 × par. Example: par 600 s, used 900 s gives 1 - 300/1200 =
            // 0.75.
            const double used = exam ? exam->clock : log.last_t;
            out.points = s.max * clamp01(1.0 - std::max(used - par, 0.0) / (2.0 * par));
            set_detail(out, Message("sim.detail_time", {{"value", fixed(used, 0)}, {"par", fixed(par, 0)}}));
            break;
        }
        case ScoreKind::touches:
            // Each touch takes away `per` points, floored at 0. Example: max 10, per 3, 4 touches
            // gives max(10 - 12, 0) = 0.
            out.points = std::max(s.max - s.per.value_or(0.0) * static_cast<double>(log.touches), 0.0);
            set_detail(out, Message("sim.detail_touches", {{"n", std::to_string(log.touches)}}));
            break;
        case ScoreKind::refusals:
            out.points = std::max(s.max - s.per.value_or(0.0) * static_cast<double>(log.refused), 0.0);
            set_detail(out, Message("sim.detail_refused", {{"n", std::to_string(log.refused)}}));
            break;
        case ScoreKind::focus_accuracy: {
            const double miss = std::fabs(defocus(view, s.beam.value_or(Beam::electron)));
            out.points = s.max * closeness(miss, tolerance, span);
            set_detail(out, Message("sim.detail_defocus", {{"value", micrometres(miss, 1)}}));
            break;
        }
        case ScoreKind::coincidence_accuracy: {
            const std::optional<double> apart = centres_apart(view);
            // Off the specimen the item scores 0.
            out.points = apart ? s.max * closeness(*apart, tolerance, span) : 0.0;
            set_detail(out, apart ? Message("sim.detail_centres_apart", {{"value", micrometres(*apart, 1)}})
                                  : Message("sim.detail_centres_off_specimen"));
            break;
        }
        case ScoreKind::deposit_thickness: {
            const double d = top_layer_of(view, s.material.value_or(Material::Void));
            // No deposit at all scores 0, even when the target would be met within tolerance.
            out.points = d > 0.0 ? s.max * closeness(std::fabs(d - target), tolerance, span) : 0.0;
            set_detail(out, Message("sim.detail_thickness",
                                    {{"value", nanometres(d)}, {"target", nanometres(target)}}));
            break;
        }
        case ScoreKind::coating_thickness: {
            const double d = coat_of(view, s.material.value_or(Material::Void));
            out.points = d > 0.0 ? s.max * closeness(std::fabs(d - target), tolerance, span) : 0.0;
            set_detail(out, Message("sim.detail_thickness",
                                    {{"value", nanometres(d)}, {"target", nanometres(target)}}));
            break;
        }
    }
    return out;
}

}  // namespace

double exam_time_limit(const Scenario& scenario) {
    // Without a positive limit, an exam gets twice par. Example: par 900 s gives 1800 s.
    return scenario.time_limit > 0.0 ? scenario.time_limit : 2.0 * scenario.info.par_seconds;
}

std::optional<std::string> spec_problem(const CheckSpec& check) {
    // A bad grid is reported before any missing parameter.
    if (check.grid && *check.grid != 1 && *check.grid != 2) return std::string("`grid` must be 1 or 2");
    return first_missing(needed(check.kind), given(check));
}

std::optional<std::string> spec_problem(const ScoreSpec& item) {
    // The negated test also rejects NaN; `isfinite` rejects infinity.
    if (!(item.max >= 0.0) || !std::isfinite(item.max))
        return std::string("`max` must be a number from 0 up");
    if (item.span && !(*item.span > 0.0)) return std::string("`span` must be above 0");
    return first_missing(needed(item.kind), given(item));
}

std::optional<std::string> spec_problem(const FaultSpec& fault) {
    // `from` must be a difficulty level from 1 up to kMaxDifficulty.
    if (fault.from < 1 || fault.from > kMaxDifficulty) return std::string("`from` must be 1, 2 or 3");
    if (fault.levels.size() > kMaxDifficulty) return std::string("`levels` holds at most 3 ranges");
    for (const FaultRange& r : fault.levels) {
        // Written negated so that a NaN bound is rejected too.
        if (!(std::isfinite(r[0]) && std::isfinite(r[1]) && r[0] <= r[1])) {
            return std::string("each range of `levels` is [low, high] with low <= high");
        }
    }
    if (fault.grid && *fault.grid != 1 && *fault.grid != 2) return std::string("`grid` must be 1 or 2");
    return std::nullopt;
}

// Adds up the intervals between an accepted SetGas that opens and the next one that closes, with
// one open state shared by all SetGas entries. Refused entries and updates without `open` are
// ignored, and a repeated open keeps the first start. A valve still open counts up to the last
// entry's time. Example: open at 10, open at 20, close at 50, open at 70, log ends at 100 gives 40
// + 30 = 70 s.
double valve_open_seconds(const std::vector<Recorded>& ops) {
    double total = 0.0;
    bool open = false;
    double opened_at = 0.0;
    for (const Recorded& entry : ops) {
        if (entry.error) continue;
        const auto* gas = std::get_if<op::SetGas>(&entry.op);
        if (gas == nullptr || !gas->update.open) continue;
        if (*gas->update.open && !open) {
            open = true;
            opened_at = entry.t;
        } else if (!*gas->update.open && open) {
            total += entry.t - opened_at;
            open = false;
        }
    }
    if (open) total += (ops.empty() ? 0.0 : ops.back().t) - opened_at;
    return total;
}

std::size_t checks_passed(const Evaluation& evaluation) {
    return static_cast<std::size_t>(std::count_if(evaluation.checks.begin(), evaluation.checks.end(),
                                                  [](const Check& c) { return c.ok; }));
}

// zh-CN evaluations come back unchanged. Other locales re-render only the details that carry a
// message, so plain details such as link names and thickness figures stay as they are. Labels are
// replaced by the English label at the same index when that label exists and is non-empty.
Evaluation localized(Evaluation evaluation, const ScenarioInfo& info, Locale locale) {
    if (locale == Locale::zh_CN) return evaluation;
    for (std::size_t i = 0; i < evaluation.checks.size(); ++i) {
        Check& c = evaluation.checks[i];
        if (c.detail_message) c.detail = c.detail_message->render(locale);
        if (i < info.check_labels_en.size() && !info.check_labels_en[i].empty())
            c.label = info.check_labels_en[i];
    }
    for (std::size_t i = 0; i < evaluation.score.size(); ++i) {
        ScoreItem& item = evaluation.score[i];
        if (item.detail_message) item.detail = item.detail_message->render(locale);
        if (i < info.score_labels_en.size() && !info.score_labels_en[i].empty()) {
            item.label = info.score_labels_en[i];
        }
    }
    return evaluation;
}

// Checks that already passed at the opening earn nothing by themselves. If every other check
// passes now, all passing checks count; otherwise only the newly met ones do. Example: 4 checks
// with #0 passed at the opening; now #0 to #2 pass and #3 fails, giving 2. Once #3 passes too, it
// gives 4.
std::size_t checks_met(const std::vector<bool>& opening, const Evaluation& now) {
    bool work_done = true;
    std::size_t earned = 0;
    for (std::size_t i = 0; i < now.checks.size(); ++i) {
        if (i < opening.size() && opening[i]) continue;
        if (now.checks[i].ok) {
            ++earned;
        } else {
            work_done = false;
        }
    }
    return work_done ? checks_passed(now) : earned;
}

Evaluation evaluate(const Scenario& scenario, const StateView& view, const std::vector<Recorded>& ops,
                    const std::optional<ExamScoring>& exam) {
    // The log figures are worked out once and shared by every check and score item.
    const LogFigures log = log_figures(ops);
    Evaluation ev;
    for (const CheckSpec& c : scenario.checks) ev.checks.push_back(check(c, view, log));
    // An empty check list counts as done.
    ev.done = std::all_of(ev.checks.begin(), ev.checks.end(), [](const Check& c) { return c.ok; });
    // In an exam the conduct items count in proportion to the checks the work has met.
    const std::size_t passed = exam ? checks_met(exam->opening, ev) : checks_passed(ev);
    const std::size_t count = ev.checks.size();
    // With no checks the share is 1, so conduct items keep full points.
    const double share = count == 0 ? 1.0 : static_cast<double>(passed) / static_cast<double>(count);
    for (const ScoreSpec& s : scenario.score) {
        ScoreItem item = score(s, view, log, scenario.info.par_seconds, exam);
        // Only in an exam, only for conduct items, and only while some check is unmet. Example: 2
        // of 4 checks met halves an 8-point time item to 4, and the detail wraps the original one
        // along with the counts.
        if (exam && scores_conduct(s.kind) && passed < count) {
            item.points *= share;
            Message detail = item.detail_message ? *item.detail_message : Message::plain(item.detail);
            set_detail(item, Message("sim.detail_conduct_share", {{"detail", detail},
                                                                  {"passed", std::to_string(passed)},
                                                                  {"count", std::to_string(count)}}));
        }
        ev.score.push_back(std::move(item));
    }
    // The total is summed after scaling, so it matches the points shown.
    for (const ScoreItem& item : ev.score) ev.total += item.points;
    return ev;
}

}  // namespace korvel
