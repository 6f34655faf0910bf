// The patterning job inside the state: starting it, estimating a list of patterns, the
// milling step that ends a job and makes its results permanent, and the erosion of the field
// the ion beam images.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/instrument/liftout.hpp"
#include "core/instrument/mechanics.hpp"
#include "core/instrument/patterning.hpp"
#include "core/state/state.hpp"

namespace korvel {

namespace {

// Platinum sputtered out of a pattern spreads over the chamber as a thin coat: thickness per
// milled volume, 1/m^2 (the double just below 2.2e6).
constexpr double kPlatinumSpread = 2199999.9999999995;
// Deposition is refused on a stage colder than this (degrees Celsius).
constexpr double kDepositionColdest = -100.0;

// The ion beam's frame and figures, as the view at the planning instant shows them. The axes
// are scaled to the steps of a one-pixel image across the field and back, which can move their
// last bit; planned jobs have always been given them so.
BeamFrame ion_frame(const StateView& view) {
    const BeamFrame frame = scan_frame(view, Beam::ion);
    const double field = view.ion.horizontal_field_width;
    return {frame.origin, (field * frame.u) / field, (field * frame.v) / field, frame.dir};
}

BeamSnapshot ion_snapshot(const StateView& view) {
    return {view.ion.current, view.ion.probe_diameter, view.ion.species.value_or(IonSpecies::xe)};
}

// The gas a pattern needs from the gas injection: its preset's gas when it has a preset,
// else its own.
std::optional<Gas> effective_gas(const Pattern& p) {
    if (!p.application) return p.gas;
    switch (*p.application) {
        case AppFile::si_enh_etch: return Gas::enh_etch;
        case AppFile::pt_dep: return Gas::pt_dep;
        case AppFile::c_dep: return Gas::c_dep;
        case AppFile::w_dep: return Gas::w_dep;
        case AppFile::ins_dep: return Gas::ins_dep;
        default: return std::nullopt;
    }
}

}  // namespace

// ---- Start and estimate ----

PlanningInputs State::planning_inputs(const StateView& v, Instant t) const {
    return PlanningInputs{v.scene, ion_frame(v), ion_snapshot(v), deposition_flux(&gis_ports, t)};
}

Result<PlanningInputs> State::prepare_patterning(const std::vector<Pattern>& patterns, Instant t) {
    // One job at a time.
    advance(t);
    if (patterning) return CoreError::refused("sim.milling_busy");
    // The grown frost becomes a layer; this stays even when a check below refuses.
    flush_frost(t);
    // The ion beam must reach the specimen: on (blanked or not), not switching species,
    // under vacuum and awake.
    const StateView v = view(t);
    if (!(ion.on && !v.ion.switching && systems.chamber_pressure(t) < kGoodVacuum && !systems.sleeping)) {
        return CoreError::refused("sim.milling_beam_off");
    }
    // The gas each pattern needs: warm and inserted; deposition never on a cryo-cold stage.
    const std::vector<GisPortState> ports = gis::port_views(gis_ports, t);
    for (const Pattern& p : patterns) {
        const std::optional<Gas> gas = effective_gas(p);
        if (!gas) continue;
        if (*gas != Gas::enh_etch && systems.stage_temperature(t) < kDepositionColdest) {
            return CoreError::refused("sim.cryo_no_deposition");
        }
        const bool ready = std::any_of(ports.begin(), ports.end(), [&](const GisPortState& port) {
            return port.gas == *gas && port.heat == Heat::warm && port.inserted;
        });
        if (!ready) return CoreError::refused("sim.gis_gas_not_ready");
    }
    // Planning reads the scene the trainee sees and where the beam meets it.
    return planning_inputs(v, t);
}

Result<void> State::start_patterning(const std::vector<Pattern>& patterns, double speed, Instant t,
                                     const PlannedStart* ahead) {
    KORVEL_ASSIGN_OR_RETURN(const PlanningInputs inputs, prepare_patterning(patterns, t));
    // A plan made ahead from the same inputs is this plan; otherwise plan here. Either way a
    // planner error leaves the slot empty.
    if (ahead != nullptr && ahead->inputs == inputs) {
        if (!ahead->job) return ahead->job.error();
        PatterningJob job = ahead->job.value();
        job.start = t;
        patterning = std::move(job);
        return {};
    }
    KORVEL_ASSIGN_OR_RETURN(patterning, plan_patterns(patterns, speed, inputs, t));
    return {};
}

Result<std::vector<PatternEstimate>> State::estimate_patterns(const std::vector<Pattern>& patterns,
                                                              Instant t) const {
    return estimate_from(patterns, planning_inputs(view(t), t), t);
}

Result<std::vector<PatternEstimate>> estimate_from(const std::vector<Pattern>& patterns,
                                                   const PlanningInputs& inputs, Instant t) {
    KORVEL_ASSIGN_OR_RETURN(const PatterningJob job, plan_patterns(patterns, 1.0, inputs, t));
    std::vector<PatternEstimate> out;
    out.reserve(job.plans.size());
    for (const PatternPlan& plan : job.plans) out.push_back(plan.estimate);
    return out;
}

// ---- The milling step ----

void State::stop_patterning(Instant t) {
    // Take the job out of its slot; from here on the slot is empty whatever happens.
    if (!patterning) return;
    const PatterningJob job = std::move(*patterning);
    patterning.reset();

    // The scene as it stands at t before anything changes (no job edits: the job has left
    // its slot), with the needle and a carried piece where they are at t.
    const std::shared_ptr<const Scene> before = view_scene(t);

    // What the milling throws onto an inserted needle or the piece it carries.
    const std::vector<Edit> redeposits = job_redeposits(job, *before, t);

    // What the job has done by t.
    const std::vector<Edit> job_edits = job.edits_at(t);

    // Whether anything of this job can weld: redeposit, or a platinum deposit.
    const bool weld_deposit =
        !redeposits.empty() || std::any_of(job_edits.begin(), job_edits.end(), [](const Edit& e) {
            return e.kind == EditKind::add && e.material == Material::PlatinumGis;
        });

    // The pieces in the scene, where they are at t.
    const std::vector<std::pair<std::uint64_t, Body>> placed = placed_pieces(*before);

    // Cuts into the needle and its adaptor.
    cut_needle(job_edits, *before, t);

    // Into the scene, the job's edits that reach pieces first as their own edits.
    const std::vector<BodyEdit> piece_edits = collect_body_edits(job_edits, placed);
    if (!piece_edits.empty()) {
        Scene& s = scene_mut();
        s.body_edits.insert(s.body_edits.end(), piece_edits.begin(), piece_edits.end());
    }
    commit_job(job, job_edits, redeposits, t);

    // A carried piece cut free or split, and whether it is now welded below.
    carried_after_milling(weld_deposit, t);
}

void State::commit_job(const PatterningJob& job, const std::vector<Edit>& job_edits,
                       const std::vector<Edit>& redeposits, Instant t) {
    Scene& s = scene_mut();
    // The job's edits that reach pieces were added by the caller.
    // 8.2 The job's cavities and deposits, in order.
    const std::uint64_t first = s.edits.size();
    s.edits.insert(s.edits.end(), job_edits.begin(), job_edits.end());
    // 8.3 What the milling redeposited.
    s.edits.insert(s.edits.end(), redeposits.begin(), redeposits.end());
    if (s.edits.size() > first) s.job_edits.push_back({first, s.edits.size()});
    // 8.4 The platinum the job milled through spreads over everything as a thin coat.
    const double time = job.job_time(t);
    double before = 0.0;
    double volume = 0.0;
    for (const PatternPlan& plan : job.plans) {
        const double f = std::clamp((time - before) / plan.estimate.seconds, 0.0, 1.0);
        before += plan.estimate.seconds;
        if (f > 0.0) volume += f * plan.platinum_volume;
    }
    const double thickness = volume * kPlatinumSpread;
    if (thickness > 0.0) s.edits.push_back(Edit::coat_of(Material::PlatinumSputter, thickness));
}

// ---- Ion-imaging erosion ----

namespace {

// The imaging settings an erosion belongs to, as the exact bits of their values (every NaN
// alike, 0 and -0 apart).
std::string erosion_key(const State& s, Instant t) {
    std::string key;
    auto real = [&key](double v) {
        if (std::isnan(v)) v = std::numeric_limits<double>::quiet_NaN();
        const auto bits = std::bit_cast<std::uint64_t>(v);
        char raw[sizeof bits];
        std::memcpy(raw, &bits, sizeof bits);
        key.append(raw, sizeof raw);
    };
    auto word = [&key](int v) { key.push_back(static_cast<char>(v)); };
    const StagePose pose = s.stage.pose_at(t);
    real(pose.x);
    real(pose.y);
    real(pose.z);
    real(pose.tilt);
    real(pose.rotation);
    real(s.ion.horizontal_field_width);
    real(s.ion.beam_shift[0]);
    real(s.ion.beam_shift[1]);
    real(s.ion.scan_rotation);
    real(s.ion.current);
    word(s.ion.species ? 1 + static_cast<int>(*s.ion.species) : 0);
    real(s.ion.voltage);
    word(static_cast<int>(s.machine.preset));
    real(s.machine.column_angle);
    real(s.machine.sem_wd);
    real(s.machine.fib_wd);
    word(static_cast<int>(s.machine.ion_source));
    real(s.machine.tilt_range[0]);
    real(s.machine.tilt_range[1]);
    return key;
}

// Time to mill this far, and the depth below which imaging leaves no mark (m).
constexpr double kErosionReference = 1e-7;
constexpr double kErosionShallowest = 3e-10;

}  // namespace

void State::erode_imaged_field(Instant t, double pressure) {
    // Imaging: the ion beam reaches the specimen and no job drives it.
    const bool switching = ion.switch_until && t < *ion.switch_until;
    const bool active =
        pressure < kGoodVacuum && !systems.sleeping && ion.on && !ion.blanked && !switching && !patterning;
    // The same exposure goes on only with the same settings and no other change to the
    // edit list; otherwise it starts afresh here (earlier erosion stays as ordinary edits).
    std::string key = erosion_key(*this, t);
    if (!(active && erosion && erosion->key == key &&
          scene->edits.size() == erosion->base + erosion->added)) {
        if (active) {
            erosion = ImagingErosion{std::move(key), t, scene->edits.size(), 0, 0.0};
        } else {
            erosion.reset();
        }
        return;
    }
    // The erosion is recomputed from its start: the previous advance's edits go first.
    if (erosion->added > 0) {
        scene_mut().edits.resize(erosion->base);
        erosion->added = 0;
        erosion->depth = 0.0;
    }
    // Nothing yet at the exposure's first instant.
    const double e = seconds_since(erosion->since, t);
    if (!(e > 0.0)) return;
    // The field as a rectangle: how long milling 100 nm over it takes. The footprint of
    // the field and that time are kept while nothing they depend on changes.
    const StateView v = view(t);
    const BeamFrame frame = ion_frame(v);
    const BeamSnapshot beam = ion_snapshot(v);
    Pattern field;
    field.shape = PatternShape::rectangle;
    field.size = {ion.horizontal_field_width, 2.0 * ion.horizontal_field_width / 3.0};
    field.depth = kErosionReference;
    std::optional<ErosionPlanCache>& erosion_cache = memo_.erosion;
    ErosionPlanCache* cache = erosion_cache ? &*erosion_cache : nullptr;
    if (!(cache && cache->since == erosion->since && cache->frame == frame && cache->beam == beam &&
          cache->field == field.size && cache->scene == *scene)) {
        erosion_cache.reset();
        Result<PatternFootprint> found = find_footprint(field, *scene, frame, beam);
        if (!found) return;
        const PatternPlan reference = plan_dose(found.value(), field, *scene, beam, nullptr, t);
        erosion_cache = ErosionPlanCache{erosion->since,
                                         *scene,
                                         frame,
                                         beam,
                                         field.size,
                                         std::move(found).value(),
                                         reference.estimate.seconds,
                                         -1.0,
                                         {}};
        cache = &*erosion_cache;
    }
    // The depth worn away by now.
    field.depth = e * kErosionReference / std::max(cache->reference_seconds, 1e-12);
    if (field.depth < kErosionShallowest) return;
    // Everything that depth leaves, as edits (the field planned again at that depth).
    if (!(field.depth > 0.0 && field.depth <= kMaxPatternDepth)) return;
    if (field.depth != cache->depth) {
        PatterningJob worn;
        worn.plans.push_back(plan_dose(cache->footprint, field, *scene, beam, nullptr, t));
        worn.start = erosion->since;
        const double worn_total = worn.total_seconds();
        // One nanosecond past the rounded end, so that the plan counts as complete.
        cache->edits = worn.edits_at(add_seconds(erosion->since, worn_total) + 1);
        cache->depth = field.depth;
    }
    Scene& s = scene_mut();
    s.edits.insert(s.edits.end(), cache->edits.begin(), cache->edits.end());
    erosion->added = cache->edits.size();
    erosion->depth = field.depth;
}

}  // namespace korvel
