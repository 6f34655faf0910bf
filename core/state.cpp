#include "core/state.hpp"

#include <algorithm>
#include <cmath>

namespace korvel {

double PatterningJob::total_seconds() const {
    double total = 0.0;
    for (double s : seconds) total += s;
    return total;
}

State State::create(Instant t0) {
    State s;
    s.needle.motion_start = t0;
    s.stage.start = t0;
    s.gis_ports = gis::initial_ports(t0);
    s.exposures_since = t0;
    s.systems = Systems::initial(t0);
    return s;
}

Scene& State::scene_mut() {
    // Copy on write: a view or a render in progress keeps the scene it was given.
    if (scene.use_count() != 1) scene = std::make_shared<Scene>(*scene);
    return const_cast<Scene&>(*scene);
}

bool State::vitreous() const {
    return scene->specimen.grid1.load != Load::empty || scene->specimen.grid2.load != Load::empty;
}

void State::advance(Instant t) {
    // 1. Vacuum and cryo phases first: everything below reads the vacuum.
    systems.advance(t, vitreous());
    // 2-4. The beams that cure the precursor from now on, judged with the settings at t.
    const SpecimenPose pose = specimen_pose(t);
    std::vector<CureField> next = gis::beam_exposures(*this, t, pose);
    // 5. The old exposures are integrated up to t before the new ones take over.
    cure_fields = gis::cure_fields_at(cure_fields, exposures, exposures_since, t);
    exposures = std::move(next);
    exposures_since = t;
    // The end of a finished patterning job and the erosion of the imaged field join here
    // with the patterning code.
}

std::vector<Pending> State::pending_at(Instant t) const {
    std::vector<Pending> out;
    if (patterning) {
        const double total = patterning->total_seconds();
        const double e = seconds_since(patterning->start, t) * patterning->speed;
        const double progress = total > 0.0 ? std::min(e / total, 1.0) : 1.0;
        if (progress < 1.0) out.push_back(Pending::patterning);
    }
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

BeamState State::beam_state(Instant t, Beam b, const SpecimenPose& pose) const {
    const Column& c = column(b);
    BeamState s;
    s.beam = b;
    s.voltage = c.voltage;
    s.current = c.current;
    s.working_distance = c.working_distance;
    s.horizontal_field_width = c.horizontal_field_width;
    s.stigmator = c.stigmator;
    s.beam_shift = c.beam_shift;
    s.scan_rotation = c.scan_rotation;
    s.on = c.on;
    s.blanked = c.blanked;
    s.dwell_time = c.dwell_time;
    s.line_integration = c.line_integration;
    s.resolution = c.resolution;
    s.brightness = c.brightness;
    s.contrast = c.contrast;
    s.species = c.species;
    s.detector = c.detector;
    s.mode = c.mode;
    s.switching = c.switch_until && t < *c.switch_until;
    // Fixed until the optics and the image formation land: the derived probe figures stay 0,
    // `active` stays false and `sample_distance` stays 0.
    s.surface_angle = surface_angle(machine, b, pose);
    return s;
}

StateView State::view(Instant t) const {
    StateView v;
    v.stage = stage.pose_at(t);
    v.stage_target = stage.to;
    v.moving = stage.moving_at(t);
    v.link = link;
    v.holder = stage.holder;
    v.specimen = stage.specimen_pose(v.stage);
    v.electron = beam_state(t, Beam::electron, v.specimen);
    v.ion = beam_state(t, Beam::ion, v.specimen);
    // `patterning` stays null until patterning jobs exist.
    v.samples = scene->specimen;
    // Fixed until the scene additions land: `coatings`, `centre_layers` empty,
    // `suggested_application` null, `precursor_cured` 0, the view scene is the state's scene.
    v.gis = gis::port_views(gis_ports, t);
    v.manipulator.status = needle.inserted ? NeedleStatus::inserted : NeedleStatus::retracted;
    v.manipulator.moving = needle.moving_at(t);
    v.manipulator.tip = needle.tip_at(t);
    v.manipulator.rotation = needle.rotation;
    v.manipulator.carrying = needle.carried.has_value();
    v.manipulator.touch = needle.touch;
    v.manipulator.adaptor = needle.adaptor;
    v.manipulator.event = needle.event;
    v.touch = touch;
    v.machine = machine;
    v.systems = systems.view(t);
    v.pending = pending_at(t);
    v.scene = scene;
    v.cure_fields = cure_fields;
    return v;
}

// ---- Handlers that live with the dispatcher ----

void State::stop_stage(Instant t) {
    const StagePose c = stage.pose_at(t);
    stage.from = c;
    stage.to = c;
    stage.duration = 0.0;
}

std::optional<CoreError> State::set_pretilt(double pretilt) {
    constexpr double limit = 1.2217304763960306;
    if (!(std::fabs(pretilt) <= limit)) return CoreError::out_of_range("pretilt", pretilt, -limit, limit);
    stage.holder.pretilt = pretilt;
    return std::nullopt;
}

void State::needle_stop(Instant t) {
    const Vec3 p = needle.tip_at(t);
    needle.from = p;
    needle.to = p;
    needle.duration = 0.0;
}

std::optional<CoreError> State::needle_rotate(double rotation) {
    if (needle.carried) return CoreError::refused("带着块不能转针，要在提起前转");
    constexpr double step = 0.003490658503988659;
    const double q = std::round(rotation / step) * step;
    needle.rotation = wrap_angle(q);
    return std::nullopt;
}

std::optional<CoreError> State::needle_adaptor(bool on) {
    if (needle.carried) return CoreError::refused("针上带着块，先放下再装卸铜块");
    needle.adaptor = on;
    return std::nullopt;
}

Vec3 Manipulator::tip_at(Instant t) const {
    const double e = seconds_since(motion_start, t);
    const double f = duration <= 0.0 ? 1.0 : std::min(e / duration, 1.0);
    return from + f * (to - from);
}

}  // namespace korvel
