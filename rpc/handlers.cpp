#include "rpc/handlers.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/instrument/needle.hpp"
#include "json/enums.hpp"
#include "json/utf8.hpp"

namespace korvel::rpc {

namespace {

static_assert(kGasCount == 5, "the gas codes of the field tables");

// A code that counts from 1 (0 meaning not set) as the enumeration with `count` variants.
template <class E>
std::optional<E> from_code(std::int32_t code, int count) {
    if (code < 1 || code > count) return std::nullopt;
    return static_cast<E>(code - 1);
}

// A value the field table's checks have let through.
template <class T>
T checked(const std::optional<T>& value) {
    if (!value) throw std::logic_error("a request mapped before its checks");
    return *value;
}

Beam checked_beam(std::int32_t code) { return checked(from_code<Beam>(code, 2)); }

// A number that becomes an optional member of an operation must be finite: a NaN or an
// infinity would be recorded, written to a recording as null and replay as not given. Required
// numbers are left to the simulator, which refuses a non-finite one with its range text.
class FiniteCheck {
public:
    FiniteCheck& check(std::string_view field, const std::optional<double>& value) {
        if (!failed_ && value && !std::isfinite(*value)) failed_ = std::string(field);
        return *this;
    }
    FiniteCheck& check(std::string_view field, const std::optional<proto::Vec2>& value) {
        if (!value) return *this;
        check(std::string(field) + ".x", std::optional<double>(value->x));
        return check(std::string(field) + ".y", std::optional<double>(value->y));
    }
    // INVALID_ARGUMENT naming the first number that was not finite.
    Result<void, Status> result() const {
        if (failed_) return invalid_argument(*failed_, *failed_ + " must be a finite number");
        return {};
    }

private:
    std::optional<std::string> failed_;  // the first field that was not finite
};

std::optional<std::array<double, 2>> pair_of(const std::optional<proto::Vec2>& v) {
    if (!v) return std::nullopt;
    return std::array<double, 2>{v->x, v->y};
}

Vec2 vec2_of(const std::optional<proto::Vec2>& v) { return v.value_or(Vec2{}); }

}  // namespace

// ---- Names ----

std::optional<MachinePreset> machine_preset_from_name(std::string_view name) {
    return json::from_wire_name<MachinePreset>(name);
}
std::optional<IonSource> ion_source_from_name(std::string_view name) {
    return json::from_wire_name<IonSource>(name);
}
std::optional<AppFile> app_file_from_name(std::string_view name) {
    return json::from_wire_name<AppFile>(name);
}
std::optional<Pending> parse_pending_kind(std::string_view name) {
    return json::from_wire_name<Pending>(name);
}

// ---- Requests to operations ----

Pattern convert_pattern(const proto::Pattern& p) {
    std::optional<AppFile> application;
    if (!p.application.empty()) application = checked(app_file_from_name(p.application));
    Pattern out;
    out.shape = checked(from_code<PatternShape>(p.shape, 5));
    out.centre = vec2_of(p.centre);
    out.size = vec2_of(p.size);
    out.depth = p.depth;
    out.gas = from_code<Gas>(p.gas, kGasCount);
    out.rotation = p.rotation;
    out.application = application;
    out.dwell_time = p.dwell_time;
    out.overlap = p.overlap;
    out.refresh_time = p.refresh_time;
    return out;
}

Result<Operation, Status> operation_for_get_state(const proto::EmptyRequest&) {
    return Operation(op::GetState{});
}

Result<Operation, Status> operation_for_move_stage(const proto::MoveStageRequest& r) {
    FiniteCheck finite;
    finite.check("x", r.x)
        .check("y", r.y)
        .check("z", r.z)
        .check("tilt", r.tilt)
        .check("rotation", r.rotation);
    KORVEL_TRY(finite.result());
    return Operation(op::MoveStage{r});
}

Result<Operation, Status> operation_for_stop_stage(const proto::EmptyRequest&) {
    return Operation(op::StopStage{});
}

Result<Operation, Status> operation_for_link_z(const proto::EmptyRequest&) { return Operation(op::LinkZ{}); }

Result<Operation, Status> operation_for_set_pretilt(const op::SetPretilt& r) { return Operation(r); }

Result<Operation, Status> operation_for_set_beam(const proto::SetBeamRequest& r) {
    FiniteCheck finite;
    finite.check("voltage", r.voltage)
        .check("current", r.current)
        .check("working_distance", r.working_distance)
        .check("horizontal_field_width", r.horizontal_field_width)
        .check("stigmator", r.stigmator)
        .check("beam_shift", r.beam_shift)
        .check("scan_rotation", r.scan_rotation)
        .check("dwell_time", r.dwell_time)
        .check("brightness", r.brightness)
        .check("contrast", r.contrast);
    KORVEL_TRY(finite.result());

    ColumnUpdate u;
    u.voltage = r.voltage;
    u.current = r.current;
    u.working_distance = r.working_distance;
    u.horizontal_field_width = r.horizontal_field_width;
    u.stigmator = pair_of(r.stigmator);
    u.beam_shift = pair_of(r.beam_shift);
    u.scan_rotation = r.scan_rotation;
    u.on = r.on;
    u.blanked = r.blanked;
    u.dwell_time = r.dwell_time;
    u.line_integration = r.line_integration;
    // The resolution changes only when both halves are sent.
    if (r.resolution_width && r.resolution_height) {
        u.resolution = std::array<std::uint32_t, 2>{*r.resolution_width, *r.resolution_height};
    }
    u.brightness = r.brightness;
    u.contrast = r.contrast;
    // Unknown codes leave the setting as it is.
    u.species = from_code<IonSpecies>(r.species, 5);
    u.detector = from_code<Detector>(r.detector, 3);
    u.mode = from_code<DetectorSignal>(r.mode, 3);
    return Operation(op::SetBeam{checked_beam(r.beam), u});
}

Result<Operation, Status> operation_for_run_auto_function(const op::AutoFunction& r) { return Operation(r); }

Result<Operation, Status> operation_for_start_patterning(const proto::StartPatterningRequest& r) {
    std::vector<Pattern> patterns;
    patterns.reserve(r.patterns.size());
    for (const proto::Pattern& p : r.patterns) patterns.push_back(convert_pattern(p));
    FiniteCheck finite;
    for (const proto::Pattern& p : r.patterns) {
        finite.check("patterns.dwell_time", p.dwell_time).check("patterns.overlap", p.overlap);
    }
    KORVEL_TRY(finite.result());
    // A speed that is not above 0 (NaN included) runs the job in real time; an infinite one
    // is left to the simulator's range check.
    const double speed = r.speed > 0.0 ? r.speed : 1.0;
    return Operation(op::StartPatterning{std::move(patterns), speed});
}

Result<Operation, Status> operation_for_stop_patterning(const proto::EmptyRequest&) {
    return Operation(op::StopPatterning{});
}

Result<Operation, Status> operation_for_set_samples(const op::SetSamples& r) { return Operation(r); }

// An empty preset or ion source has been read as the default; the geometry is always the one
// sent, never the preset's own.
Result<Operation, Status> operation_for_set_machine(const op::SetMachine& r) { return Operation(r); }

Result<Operation, Status> operation_for_system(const proto::SystemRequest& r) {
    // Only set_cryo reads the flow; for the other actions a flow that is not finite is still a
    // malformed request, refused rather than passed over.
    FiniteCheck finite;
    finite.check("n2_flow", r.n2_flow);
    KORVEL_TRY(finite.result());
    switch (r.action) {
        case 1: return Operation(op::Pump{});
        case 2: return Operation(op::Vent{});
        case 3: return Operation(op::Sleep{});
        case 4: return Operation(op::WakeUp{});
        case 5: return Operation(op::HomeStage{});
        case 6: {
            CryoUpdate u;
            u.n2_flow = r.n2_flow;
            u.heat_exchanger_in = r.heat_exchanger_in;
            u.shield_in = r.shield_in;
            // Only a sent true starts a refill; false and not sent do nothing.
            u.refill_dewar = r.refill_dewar.value_or(false);
            return Operation(op::SetCryo{u});
        }
        case 7: return Operation(op::TakeOver{});
        default: throw std::logic_error("a request mapped before its checks");
    }
}

Result<Operation, Status> operation_for_fast_forward(const proto::FastForwardRequest& r) {
    std::vector<Pending> which;
    which.reserve(r.which.size());
    for (const std::string& name : r.which) which.push_back(checked(parse_pending_kind(name)));
    return Operation(op::FastForward{std::move(which)});
}

Result<Operation, Status> operation_for_set_gas(const proto::SetGasRequest& r) {
    FiniteCheck finite;
    finite.check("flow", r.update.flow).check("temperature", r.update.temperature);
    KORVEL_TRY(finite.result());
    return Operation(r);
}

Result<Operation, Status> operation_for_sputter_coat(const op::SputterCoat& r) { return Operation(r); }

Result<Operation, Status> operation_for_needle(const proto::NeedleRequest& r) {
    // Only a rotation uses the number; for every other action a number that is not finite is
    // still a malformed request, refused rather than passed over.
    if (r.action != 4) {
        FiniteCheck finite;
        finite.check("rotation", std::optional<double>(r.rotation));
        KORVEL_TRY(finite.result());
    }
    switch (r.action) {
        case 1: return Operation(op::NeedleInsert{});
        case 2: return Operation(op::NeedleRetract{});
        case 3: return Operation(op::NeedleStop{});
        case 4: return Operation(op::NeedleRotate{r.rotation});
        case 5: return Operation(op::LiftOut{});
        case 6: return Operation(op::PlaceDown{});
        case 7: return Operation(op::NeedleAdaptor{true});
        case 8: return Operation(op::NeedleAdaptor{false});
        default: throw std::logic_error("a request mapped before its checks");
    }
}

Result<Operation, Status> operation_for_needle_move(const proto::NeedleMoveRequest& r) {
    FiniteCheck finite;
    finite.check("x", r.x).check("y", r.y).check("z", r.z);
    KORVEL_TRY(finite.result());
    return Operation(r);
}

Result<Operation, Status> operation_for_set_focus(const op::SetFocus& r) { return Operation(r); }

Result<Operation, Status> operation_for_set_field_width(const op::SetFieldWidth& r) { return Operation(r); }

Result<Operation, Status> operation_for_grab_image(const proto::GrabImageRequest& r) {
    // A dwell time not above 0 asks for the column's own; one that is no number at all (NaN,
    // either infinity) is refused rather than read as either.
    FiniteCheck finite;
    finite.check("dwell_time", std::optional<double>(r.dwell_time));
    KORVEL_TRY(finite.result());
    ImageRequest request;
    request.beam = checked_beam(r.beam);
    request.width = r.width;
    request.height = r.height;
    if (r.dwell_time > 0.0) request.dwell_time = r.dwell_time;
    if (r.frames != 0) request.frames = r.frames;
    return Operation(op::GrabImage{request});
}

Result<Beam, Status> beam_for_get_presets(const proto::GetPresetsRequest& r) { return checked_beam(r.beam); }

// ---- Replies and statuses ----

proto::StateReply build_state_reply(StateView view, std::string notice, Locale locale) {
    localize(view, locale);
    proto::StateReply m;
    static_cast<StateView&>(m) = std::move(view);
    m.notice = std::move(notice);
    return m;
}

proto::GrabImageReply build_grab_image_reply(GrabbedImage&& image) {
    proto::GrabImageReply m;
    m.beam = image.beam;
    m.width = image.width;
    m.height = image.height;
    m.pixels = std::move(image.pixels);
    m.pixel_size = image.pixel_size;
    m.state = build_state_reply(std::move(image.state));
    return m;
}

Status status_from_core_error(const CoreError& error) {
    Status status = error.kind() == CoreError::Kind::OutOfRange
                        ? Status{StatusCode::out_of_range, error.text(), std::string(error.what()),
                                 RangeDetail{error.value(), error.min(), error.max()}}
                        : Status{StatusCode::failed_precondition, error.text(), {}, std::nullopt};
    status.text = error.message();
    return status;
}

}  // namespace korvel::rpc

namespace korvel::proto {

bool known_machine_preset(std::string_view name) { return rpc::machine_preset_from_name(name).has_value(); }
bool known_ion_source(std::string_view name) { return rpc::ion_source_from_name(name).has_value(); }
bool known_app_file(std::string_view name) { return rpc::app_file_from_name(name).has_value(); }
bool known_pending_kind(std::string_view name) { return rpc::parse_pending_kind(name).has_value(); }

}  // namespace korvel::proto
