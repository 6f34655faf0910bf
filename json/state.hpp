/*
 * Describes the state snapshot to the shared record machinery: one traits table per record, plus a
 * write-only codec for layers. Each table lists its JSON keys in the order the compact reply
 * writes them. Nested records are found through the member types, so a table here is used wherever
 * its type appears as a member of another. Both forms in state.cpp come from these same tables, so
 * adding, removing or reordering a member changes the reply and the image header together. A
 * member's Rule matters here only for how an absent value is written, since nothing here is read.
 */
#pragma once
// The JSON form of the state snapshot: the reply of every call that changes the state
// (compact, keys in the orders below) and the "state" of the image reply's header (the
// generic tree, keys in ascending byte order at every depth). Both carry the same keys and
// values; a value that may be absent is written as null and no key is ever left out. The
// snapshot is only written, never read.

#include <array>
#include <string>
#include <string_view>

#include "core/instrument/gis.hpp"
#include "core/instrument/needle.hpp"
#include "core/instrument/systems.hpp"
#include "core/state/state.hpp"
#include "json/record.hpp"
#include "json/records.hpp"

namespace korvel::json {

// A layer is the pair [material, thickness], never an object.
template <>
struct Codec<Layer> {
    // Only a write exists, matching a snapshot that is never read. The material goes through its
    // own codec, then the thickness follows as a plain number.
    static void write(Out& out, const Layer& layer) {
        out.begin_array();
        Codec<Material>::write(out, layer.material);
        out.number(layer.thickness);
        out.end_array();
    }
};

// Both members are required, so every holder writes its name and pretilt.
template <>
struct RecordTraits<Holder> {
    // The expecting names need not match the C++ type: BeamState is named BeamView, GisPortState
    // GisPort, and WeldLoad NeedleLoad.
    static constexpr std::string_view expecting = "struct Holder";
    static constexpr std::array members{
        member<&Holder::name>("name", Rule::required),
        member<&Holder::pretilt>("pretilt", Rule::required),
    };
};

template <>
struct RecordTraits<SpecimenPose> {
    static constexpr std::string_view expecting = "struct SpecimenPose";
    // The same five keys as StagePose, followed by pretilt.
    static constexpr std::array members{
        member<&SpecimenPose::x>("x", Rule::required),
        member<&SpecimenPose::y>("y", Rule::required),
        member<&SpecimenPose::z>("z", Rule::required),
        member<&SpecimenPose::tilt>("tilt", Rule::required),
        member<&SpecimenPose::rotation>("rotation", Rule::required),
        member<&SpecimenPose::pretilt>("pretilt", Rule::required),
    };
};

// A column's settings (`ColumnSettings`), flat in the record R that embeds them.
template <class R>
consteval auto column_settings_members() {
    // Taking R as a parameter lets these members be read straight off the record that embeds the
    // settings, here BeamState. Being consteval, a member that R lacks is a compile error, not a
    // runtime one. Only species is optional, so an absent species is written as null and the key
    // stays.
    return std::array{
        member<R, &R::voltage>("voltage", Rule::required),
        member<R, &R::current>("current", Rule::required),
        member<R, &R::working_distance>("working_distance", Rule::required),
        member<R, &R::horizontal_field_width>("horizontal_field_width", Rule::required),
        member<R, &R::stigmator>("stigmator", Rule::required),
        member<R, &R::beam_shift>("beam_shift", Rule::required),
        member<R, &R::scan_rotation>("scan_rotation", Rule::required),
        member<R, &R::on>("on", Rule::required),
        member<R, &R::blanked>("blanked", Rule::required),
        member<R, &R::dwell_time>("dwell_time", Rule::required),
        member<R, &R::line_integration>("line_integration", Rule::required),
        member<R, &R::resolution>("resolution", Rule::required),
        member<R, &R::brightness>("brightness", Rule::required),
        member<R, &R::contrast>("contrast", Rule::required),
        member<R, &R::species>("species", Rule::optional),
        member<R, &R::detector>("detector", Rule::required),
        member<R, &R::mode>("mode", Rule::required),
    };
}

// A column's probe figures (`BeamOptics`), flat in the record R that embeds them.
template <class R>
consteval auto beam_optics_members() {
    // Seven figures, all required, placed after the settings in the same flat object.
    return std::array{
        member<R, &R::probe_diameter>("probe_diameter", Rule::required),
        member<R, &R::convergence>("convergence", Rule::required),
        member<R, &R::astigmatism>("astigmatism", Rule::required),
        member<R, &R::astigmatism_angle>("astigmatism_angle", Rule::required),
        member<R, &R::image_offset>("image_offset", Rule::required),
        member<R, &R::yield_factor>("yield_factor", Rule::required),
        member<R, &R::counts_per_pixel>("counts_per_pixel", Rule::required),
    };
}

// One column: its settings, its probe figures, then what the view adds.
template <>
struct RecordTraits<BeamState> {
    static constexpr std::string_view expecting = "struct BeamView";
    // joined concatenates the four arrays in order: 1 beam key, 17 settings, 7 probe figures and 4
    // view keys give 29 keys, all written in one object with no nesting.
    static constexpr std::array members =
        joined(std::array{member<&BeamState::beam>("beam", Rule::required)},
               column_settings_members<BeamState>(), beam_optics_members<BeamState>(),
               std::array{
                   member<&BeamState::active>("active", Rule::required),
                   member<&BeamState::switching>("switching", Rule::required),
                   member<&BeamState::sample_distance>("sample_distance", Rule::required),
                   member<&BeamState::surface_angle>("surface_angle", Rule::required),
               });
};

template <>
struct RecordTraits<PatterningProgress> {
    static constexpr std::string_view expecting = "struct PatterningProgress";
    // Six figures, all required. The record itself is optional in StateView, so when absent the
    // view writes "patterning": null instead.
    static constexpr std::array members{
        member<&PatterningProgress::current>("current", Rule::required),
        member<&PatterningProgress::count>("count", Rule::required),
        member<&PatterningProgress::progress>("progress", Rule::required),
        member<&PatterningProgress::current_progress>("current_progress", Rule::required),
        member<&PatterningProgress::elapsed>("elapsed", Rule::required),
        member<&PatterningProgress::total>("total", Rule::required),
    };
};

template <>
struct RecordTraits<GisPortState> {
    static constexpr std::string_view expecting = "struct GisPort";
    // Every member is required, so each port always writes all ten keys.
    static constexpr std::array members{
        member<&GisPortState::gas>("gas", Rule::required),
        member<&GisPortState::heat>("heat", Rule::required),
        member<&GisPortState::heat_progress>("heat_progress", Rule::required),
        member<&GisPortState::setpoint>("setpoint", Rule::required),
        member<&GisPortState::working_temperature>("working_temperature", Rule::required),
        member<&GisPortState::flux>("flux", Rule::required),
        member<&GisPortState::inserted>("inserted", Rule::required),
        member<&GisPortState::open>("open", Rule::required),
        member<&GisPortState::temperature>("temperature", Rule::required),
        member<&GisPortState::flow>("flow", Rule::required),
    };
};

template <>
struct RecordTraits<WeldLoad> {
    static constexpr std::string_view expecting = "struct NeedleLoad";
    // Seven figures, all required. The manipulator's load member is optional, so a missing load is
    // written there as null, not as an empty object.
    static constexpr std::array members{
        member<&WeldLoad::mass>("mass", Rule::required),
        member<&WeldLoad::weight>("weight", Rule::required),
        member<&WeldLoad::force_capacity>("force_capacity", Rule::required),
        member<&WeldLoad::moment_capacity>("moment_capacity", Rule::required),
        member<&WeldLoad::force>("force", Rule::required),
        member<&WeldLoad::moment>("moment", Rule::required),
        member<&WeldLoad::swung>("swung", Rule::required),
    };
};

template <>
struct RecordTraits<ManipulatorState> {
    static constexpr std::string_view expecting = "struct ManipulatorState";
    // The last four members are optional; when absent each is still written, as null, so the
    // manipulator object always carries eleven keys.
    static constexpr std::array members{
        member<&ManipulatorState::status>("status", Rule::required),
        member<&ManipulatorState::moving>("moving", Rule::required),
        member<&ManipulatorState::tip>("tip", Rule::required),
        member<&ManipulatorState::rotation>("rotation", Rule::required),
        member<&ManipulatorState::carrying>("carrying", Rule::required),
        member<&ManipulatorState::touch>("touch", Rule::required),
        member<&ManipulatorState::adaptor>("adaptor", Rule::required),
        member<&ManipulatorState::event>("event", Rule::optional),
        member<&ManipulatorState::adaptor_corner>("adaptor_corner", Rule::optional),
        member<&ManipulatorState::clearance>("clearance", Rule::optional),
        member<&ManipulatorState::load>("load", Rule::optional),
    };
};

template <>
struct RecordTraits<SystemsState> {
    static constexpr std::string_view expecting = "struct SystemsState";
    // Fourteen keys, all required, so every snapshot reports each of them.
    static constexpr std::array members{
        member<&SystemsState::vacuum>("vacuum", Rule::required),
        member<&SystemsState::chamber_pressure>("chamber_pressure", Rule::required),
        member<&SystemsState::gun_pressure>("gun_pressure", Rule::required),
        member<&SystemsState::ion_column_pressure>("ion_column_pressure", Rule::required),
        member<&SystemsState::n2_flow>("n2_flow", Rule::required),
        member<&SystemsState::heat_exchanger_in>("heat_exchanger_in", Rule::required),
        member<&SystemsState::dewar_level>("dewar_level", Rule::required),
        member<&SystemsState::shield_in>("shield_in", Rule::required),
        member<&SystemsState::stage_temperature>("stage_temperature", Rule::required),
        member<&SystemsState::shield_temperature>("shield_temperature", Rule::required),
        member<&SystemsState::contamination>("contamination", Rule::required),
        member<&SystemsState::devitrified>("devitrified", Rule::required),
        member<&SystemsState::sleeping>("sleeping", Rule::required),
        member<&SystemsState::homed>("homed", Rule::required),
    };
};

// The scene and the cure map the view also holds are for the renderers, not written.
template <>
struct RecordTraits<StateView> {
    static constexpr std::string_view expecting = "struct StateView";
    // The compact form starts at stage and keeps this order. The tree sorts keys by byte order, so
    // it starts centre_layers, coatings, electron and ends at touch. The three optional members,
    // patterning, touch and suggested_application, are written as null when absent, which keeps
    // all twenty keys in both forms.
    static constexpr std::array members{
        member<&StateView::stage>("stage", Rule::required),
        member<&StateView::stage_target>("stage_target", Rule::required),
        member<&StateView::moving>("moving", Rule::required),
        member<&StateView::link>("link", Rule::required),
        member<&StateView::holder>("holder", Rule::required),
        member<&StateView::specimen>("specimen", Rule::required),
        member<&StateView::electron>("electron", Rule::required),
        member<&StateView::ion>("ion", Rule::required),
        member<&StateView::patterning>("patterning", Rule::optional),
        member<&StateView::samples>("samples", Rule::required),
        member<&StateView::coatings>("coatings", Rule::required),
        member<&StateView::gis>("gis", Rule::required),
        member<&StateView::manipulator>("manipulator", Rule::required),
        member<&StateView::touch>("touch", Rule::optional),
        member<&StateView::centre_layers>("centre_layers", Rule::required),
        member<&StateView::suggested_application>("suggested_application", Rule::optional),
        member<&StateView::machine>("machine", Rule::required),
        member<&StateView::systems>("systems", Rule::required),
        member<&StateView::precursor_cured>("precursor_cured", Rule::required),
        member<&StateView::pending>("pending", Rule::required),
    };
};

// The reply form: compact, keys in member order.
std::string serialize_state_view(const StateView& view);
// The generic tree, for the image header: written, its keys come out in byte order.
Value state_view_to_json_value(const StateView& view);

}  // namespace korvel::json
