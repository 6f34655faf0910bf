#include "core/state/state.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <span>

#include "core/instrument/liftout.hpp"
#include "core/instrument/mechanics.hpp"
#include "core/instrument/patterning.hpp"
#include "core/scene/edit_index.hpp"
#include "core/state/committed_edits.hpp"

namespace korvel {

State State::create(Instant t0) {
    State s;
    s.needle.motion_start = t0;
    s.stage.start = t0;
    s.stage.drift_since = t0;
    s.gis_ports = gis::initial_ports(t0);
    s.exposures_since = t0;
    s.advanced_to_ = t0;
    s.systems = Systems::initial(t0);
    return s;
}

Scene& State::scene_mut() {
    // The index kept for stage moves goes with the scene as it was.
    if (memo_.sweep_index.scene == scene) memo_.sweep_index = {};
    // Copy on write: a view or a render in progress keeps the scene it was given.
    if (scene.use_count() != 1) {
        scene = std::make_shared<Scene>(*scene);
    } else {
        // use_count() is a relaxed read: it does not order this thread's writes after the reads
        // of a render that has just let go of the scene. Taking a reference through a weak
        // pointer reads the count with acquire order, after that render's release of it.
        (void)std::weak_ptr<const Scene>(scene).lock();
    }
    return const_cast<Scene&>(*scene);
}

bool State::vitreous() const {
    return scene->specimen.grid1.load != Load::empty || scene->specimen.grid2.load != Load::empty;
}

void State::advance(Instant t) {
    advanced_to_ = t;
    // Vacuum and cryo phases first: everything below reads the vacuum.
    systems.advance(t, vitreous());
    // The beams that cure the precursor from now on, judged with the settings at t.
    const SpecimenPose pose = specimen_pose(t);
    std::vector<CureField> next = gis::beam_exposures(*this, t, pose);
    // The old exposures are integrated up to t before the new ones take over.
    cure_fields = gis::cure_fields_at(cure_fields, exposures, exposures_since, t);
    exposures = std::move(next);
    exposures_since = t;
    // A job that has run its whole time ends here, at t: its edits stop growing at its end.
    if (patterning && patterning->complete_at(t)) stop_patterning(t);
    // The ion beam wears away the field it images.
    erode_imaged_field(t, systems.chamber_pressure(t));
}

std::vector<Pending> State::pending_at(Instant t) const {
    std::vector<Pending> out;
    if (patterning && !patterning->complete_at(t)) out.push_back(Pending::patterning);
    if (stage.duration > seconds_since(stage.start, t)) out.push_back(Pending::stage);
    if (needle.moving_at(t)) out.push_back(Pending::needle);
    for (const GisPortState& port : gis::port_views(gis_ports, t)) {
        if (port.heat == Heat::heating) {
            out.push_back(Pending::gis_heating);
            break;
        }
    }
    if (systems.vacuum_busy(t)) out.push_back(Pending::vacuum);
    if (systems.cryo_busy(t)) out.push_back(Pending::cryo);
    return out;
}

std::optional<std::int64_t> State::fast_forward_span(const std::vector<Pending>& which, Instant t) const {
    auto busy = [&](double seconds) {
        const std::vector<Pending> pending = pending_at(add_seconds(t, seconds));
        if (which.empty()) return !pending.empty();
        for (Pending p : pending) {
            if (std::find(which.begin(), which.end(), p) != which.end()) return true;
        }
        return false;
    };
    if (!busy(0.0)) return std::nullopt;
    double d = 1.0;
    double e = 0.0;
    while (busy(d)) {
        e = d;
        d = 2.0 * d;
        if (d > 604800.0) return nanos_from_seconds(d);
    }
    while (d - e > 0.1) {
        const double f = (d + e) / 2.0;
        if (busy(f)) {
            e = f;
        } else {
            d = f;
        }
    }
    return nanos_from_seconds(d);
}

double surface_angle(const Machine& machine, Beam beam, const SpecimenPose& pose) {
    const Vec3 d = beam_frame(machine, beam).dir;
    const Vec3 n = rotate_x(rotate_z(rotate_x({0.0, 0.0, 1.0}, pose.pretilt), pose.rotation), pose.tilt);
    return std::asin(std::min(1.0, std::fabs(dot(n, d))));
}

// ---- State view ----

namespace {

// Every ray query of the view: surface tolerance and the top of the traced slab (m).
constexpr double kViewEpsilon = 1e-9;
constexpr double kViewTop = 3e-4;
// The layer walk under the image centre: how deep, how many layers, the thinnest layer
// listed and the smallest step (m).
constexpr double kLayerDepth = 2e-5;
constexpr std::size_t kMaxLayers = 6;
constexpr double kThinnestLayer = 1e-9;
constexpr double kLayerStep = 2e-9;

// The scene as it looks at t: the state's own scene, or a copy of it when something that is
// not committed yet has to be shown on top.
std::shared_ptr<const Scene> view_scene_of(const State& state, Instant t) {
    // A running job's edits made by t.
    std::vector<Edit> added;
    if (state.patterning) added = state.patterning->edits_at(t);
    const std::uint64_t job_count = added.size();
    // The flash layers of the open valves, in port order.
    std::vector<Edit> coats = gis::open_coats(state.gis_ports, t);
    added.insert(added.end(), coats.begin(), coats.end());
    // Frost grown on the cold stage since it was last moved into the scene.
    const double frost = state.systems.frost_at(t);
    if (frost > kFrostLayerMin) added.push_back(Edit::coat_of(Material::Ice, frost));
    // The needle placed at t while it is in the chamber or on its way; a carried piece hangs
    // where the needle holds it, wherever the needle is.
    const Manipulator& m = state.needle;
    const bool needle_shown = m.inserted || m.moving_at(t);
    if (added.empty() && !needle_shown && !m.carried) return state.scene;
    auto copy = std::make_shared<Scene>(*state.scene);
    const std::uint64_t first = copy->edits.size();
    copy->edits.insert(copy->edits.end(), added.begin(), added.end());
    if (state.patterning && job_count > 0) copy->job_edits.push_back({first, first + job_count});
    const SpecimenPose pose = state.specimen_pose(t);
    if (needle_shown) copy->needle = placed_needle(state, t, pose);
    if (m.carried) copy->bodies.at(m.carried->body) = carried_body_pose(state, t, pose);
    // A running job's edits that reach a piece follow that piece.
    if (state.patterning) {
        const std::vector<Edit> job_edits = state.patterning->edits_at(t);
        const std::vector<BodyEdit> piece_edits = collect_body_edits(job_edits, placed_pieces(*copy));
        copy->body_edits.insert(copy->body_edits.end(), piece_edits.begin(), piece_edits.end());
    }
    return copy;
}

// Distance from a beam's lens to the first surface along its axis; without a surface, to the
// holder plane, and infinite when the beam runs parallel to the holder.
// `edits` is the scene's own list, or that list with its index.
double sample_distance(const BeamFrameChamber& frame, const SpecimenPose& pose, const Scene& scene,
                       EditList edits) {
    const Vec3 origin = chamber_to_holder(pose, Vec3{});
    const Vec3 dir = chamber_dir_to_holder(pose, frame.dir);
    const Trace hit = scene.trace_without_needle(origin, dir, kViewEpsilon, kViewTop, edits);
    if (hit.hit()) return frame.working_distance + hit.t;

    const BeamFrameHolder h = beam_frame_to_holder(frame, pose, 0.0, 0.0);
    if (std::fabs(h.dir.z) < 1e-6) return std::numeric_limits<double>::infinity();
    return h.working_distance + -h.origin.z / h.dir.z;
}
double sample_distance(const Machine& machine, Beam beam, const SpecimenPose& pose, const Scene& scene) {
    return sample_distance(beam_frame(machine, beam), pose, scene, scene.edits);
}

// Whether two records of doubles alone hold the very same bits (so -0 and 0 differ, and a NaN
// equals itself).
template <class T>
bool same_bits(const T& a, const T& b) {
    static_assert(sizeof(T) % sizeof(double) == 0 && alignof(T) == alignof(double));
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}
bool same_edit_bits(const Edit& a, const Edit& b) {
    return a.kind == b.kind && a.material == b.material && a.value == b.value && a.shape == b.shape &&
           same_bits(a.centre, b.centre) && same_bits(a.axes[0], b.axes[0]) &&
           same_bits(a.axes[1], b.axes[1]) && same_bits(a.axes[2], b.axes[2]) && same_bits(a.half, b.half);
}

// The runs of solid along a ray from its first surface down to 20 um below it. Cavities
// between runs are skipped.
std::vector<Layer> layers_along(const Scene& scene, Vec3 origin, Vec3 dir) {
    std::vector<Layer> layers;
    const Trace hit = scene.trace(origin, dir, kViewEpsilon, kViewTop);
    if (!hit.hit()) return layers;

    auto material_at = [&](double s) { return scene.apply(origin + s * dir).m; };
    double s = hit.t;
    const double end = s + kLayerDepth;
    bool inside = false;
    double entry = 0.0;
    while (s < end && layers.size() < kMaxLayers) {
        const double d = scene.apply(origin + s * dir).d;
        if (!inside && d < 0.0) {
            inside = true;
            entry = s;
        } else if (inside && d >= 0.0) {
            if (s - entry > kThinnestLayer) layers.push_back({material_at((entry + s) / 2.0), s - entry});
            inside = false;
        }
        s += std::max(0.6 * std::fabs(d), kLayerStep);
    }
    // Still in solid where the walk stopped: that run ends there.
    if (inside) {
        const double close = std::min(s, end);
        layers.push_back({material_at((entry + close) / 2.0), close - entry});
    }
    return layers;
}

// Uniform coats of a scene, one entry per material, in the order each material was first laid.
std::vector<Layer> coatings_of(const Scene& scene) {
    std::vector<Layer> coats;
    for (const Edit& e : scene.edits) {
        if (e.kind != EditKind::coat) continue;
        auto same = std::find_if(coats.begin(), coats.end(),
                                 [&](const Layer& l) { return l.material == e.material; });
        if (same == coats.end()) {
            coats.push_back({e.material, e.thickness()});
        } else {
            same->thickness += e.thickness();
        }
    }
    return coats;
}

// The milling preset for the thickest solid layer (the later one on equal thickness).
std::optional<AppFile> suggestion_for(const std::vector<Layer>& layers, IonSpecies species) {
    const Layer* thickest = nullptr;
    for (const Layer& l : layers) {
        if (l.material == Material::Void) continue;
        if (thickest == nullptr || l.thickness >= thickest->thickness) thickest = &l;
    }
    if (thickest == nullptr) return std::nullopt;
    return suggest_application(thickest->material, species);
}

}  // namespace

std::shared_ptr<const Scene> State::view_scene(Instant t) const { return view_scene_of(*this, t); }

BeamState State::beam_state(Instant t, Beam b, const SpecimenPose& pose, const Scene& shown) const {
    const Column& c = column(b);
    BeamState s;
    // The settings, and the probe figures they give.
    s.beam = b;
    s.settings() = c.settings();
    s.optics() = beam_optics(b, c);
    // An ion-species change still under way.
    s.switching = c.switch_until && t < *c.switch_until;
    // The beam reaches the specimen; a running job drives the ion beam even when blanked.
    const bool unblanked = !c.blanked || (b == Beam::ion && patterning.has_value());
    s.active =
        !systems.sleeping && systems.chamber_pressure(t) < kGoodVacuum && !s.switching && c.on && unblanked;
    // Where the axis meets the specimen, and at what angle.
    s.sample_distance = sample_distance(machine, b, pose, shown);
    s.surface_angle = surface_angle(machine, b, pose);
    return s;
}

double State::electron_sample_distance(Instant t) const {
    const std::shared_ptr<const Scene> shown = view_scene_of(*this, t);
    return sample_distance(machine, Beam::electron, stage.specimen_pose(stage.pose_at(t)), *shown);
}

double State::linked_sample_distance(Instant t) {
    // What the trace reads: the scene the view shows, the pose and the beam's frame.
    const std::shared_ptr<const Scene> shown = view_scene_of(*this, t);
    const SpecimenPose pose = stage.specimen_pose(stage.pose_at(t));
    const BeamFrameChamber frame = beam_frame(machine, Beam::electron);
    // The view shows the committed scene, or a copy with edits laid over it (and the needle,
    // which this trace leaves out).
    const std::span<const Edit> over = std::span<const Edit>(shown->edits).subspan(scene->edits.size());
    const bool keep = !patterning && !needle.carried;

    // The distance kept, where all of it stands.
    std::optional<LinkTraceMemo>& kept = memo_.link_trace;
    if (keep && kept && kept->scene == scene && same_bits(kept->pose, pose) &&
        same_bits(kept->frame, frame) &&
        std::equal(over.begin(), over.end(), kept->shown_over.begin(), kept->shown_over.end(),
                   same_edit_bits)) {
        return kept->sample_distance;
    }

    // Else trace it, asking an index of the shown edits for those near each sample (the same
    // bits as the whole list), and keep it. Where the view shows the committed scene itself,
    // that is the stage moves' index, kept while the scene stands.
    std::optional<EditIndex> index;
    EditList edits(shown->edits);
    if (shown == scene && !shown->edits.empty()) {
        edits = committed_edits(memo_.sweep_index, scene);
    } else if (!shown->edits.empty()) {
        index.emplace(*shown, shown->edits);
        edits = EditList(shown->edits, *index);
    }
    const double distance = sample_distance(frame, pose, *shown, edits);
    if (keep) {
        kept = LinkTraceMemo{scene, std::vector<Edit>(over.begin(), over.end()), pose, frame, distance};
    } else {
        kept.reset();
    }
    return distance;
}

StateView State::view(Instant t) const {
    StateView v;
    // The scene as it looks at t; every scene query below uses it.
    v.scene = view_scene_of(*this, t);
    const Scene& shown = *v.scene;
    // The erosion edits stand at the end of the state's own edit list, where the view scene
    // keeps them. An exposure that has worn nothing away yet stands in the view too, so that
    // its first edits read as the growth of the same exposure.
    if (erosion && erosion->base + erosion->added <= scene->edits.size()) {
        v.erosion = ErosionInView{erosion->base, erosion->added, erosion->depth, erosion->since};
    }

    // The stage: where it is, where it is going, and the specimen pose it gives.
    v.stage = stage.pose_at(t);
    v.stage_target = stage.to;
    v.moving = stage.moving_at(t);
    v.link = link;
    v.holder = stage.holder;
    v.specimen = stage.specimen_pose(v.stage);

    // Both beams.
    v.electron = beam_state(t, Beam::electron, v.specimen, shown);
    v.ion = beam_state(t, Beam::ion, v.specimen, shown);

    // The electron image centre and the electron axis, in holder coordinates.
    const BeamFrameChamber frame = beam_frame(machine, Beam::electron);
    const double theta = v.electron.scan_rotation;
    const double ox = v.electron.image_offset[0];
    const double oy = v.electron.image_offset[1];
    const double a = ox * std::cos(theta) - oy * std::sin(theta);
    const double b = ox * std::sin(theta) + oy * std::cos(theta);
    const Vec3 centre = chamber_to_holder(v.specimen, a * frame.right + b * frame.up);
    const Vec3 axis = chamber_dir_to_holder(v.specimen, frame.dir);

    // What lies under the image centre, the coats, and the preset that suits the centre.
    v.centre_layers = layers_along(shown, centre, axis);
    v.coatings = coatings_of(shown);
    v.suggested_application = suggestion_for(v.centre_layers, ion.species.value_or(IonSpecies::xe));

    // The precursor cure map at t, read at the centre of the electron footprint.
    v.cure_fields = gis::cure_fields_at(cure_fields, exposures, exposures_since, t);
    v.precursor_cured = cured_at(v.cure_fields, beam_footprint(Beam::electron, v.specimen).centre);

    // The needle, with its clearance above the specimen.
    v.manipulator = manipulator_view(*this, t, v.specimen);

    // Patterning progress, samples, gas ports, alarms, machine, vacuum and what is busy.
    if (patterning) v.patterning = patterning->progress(t);
    v.samples = shown.specimen;
    v.gis = gis::port_views(gis_ports, t);
    v.touch = touch;
    v.machine = machine;
    v.systems = systems.view(t);
    v.pending = pending_at(t);
    return v;
}

}  // namespace korvel
