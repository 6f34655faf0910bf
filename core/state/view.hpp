#pragma once
// The snapshot of the instrument at one instant: what a client is sent and what a renderer
// reads. Plain values only; the state that makes it lives in state.hpp.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/base/time.hpp"
#include "core/instrument/column.hpp"
#include "core/instrument/gis.hpp"
#include "core/instrument/needle.hpp"
#include "core/instrument/patterning.hpp"
#include "core/instrument/stage.hpp"
#include "core/instrument/systems.hpp"
#include "core/model/material.hpp"
#include "core/model/operation.hpp"
#include "core/model/pose.hpp"
#include "core/scene/scene.hpp"

namespace korvel {

// The imaging erosion as a view's scene holds it: `count` edits from index `first` of its edit
// list, worn `depth` deep by an exposure that began at `since`. The renderer takes its
// deepening as slow growth.
struct ErosionInView {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    double depth = 0.0;  // m
    Instant since;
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

// The view as a caller in `locale` reads it: the needle's event rendered in that locale. zh-CN
// reads it as it is.
inline void localize(StateView& view, Locale locale) {
    ManipulatorState& m = view.manipulator;
    if (locale != Locale::zh_CN && m.event_message) m.event = m.event_message->render(locale);
}

// A beam's scan geometry in holder coordinates as the view shows it: its column's scan
// rotation and image offset under the view's machine and specimen pose.
inline BeamFrame scan_frame(const StateView& view, Beam beam) {
    const BeamState& b = view.beam(beam);
    return scan_frame(view.machine, beam, b.scan_rotation, b.image_offset, view.specimen);
}

}  // namespace korvel
