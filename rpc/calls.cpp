#include "rpc/calls.hpp"

#include <utility>

#include "rpc/handlers.hpp"
#include "rpc/wire.hpp"

namespace korvel::rpc {

namespace {

constexpr std::array<std::string_view, kMethodCount> kPaths{
    "/korvel.v1.Microscope/GetState",        "/korvel.v1.Microscope/MoveStage",
    "/korvel.v1.Microscope/StopStage",       "/korvel.v1.Microscope/LinkZ",
    "/korvel.v1.Microscope/SetPretilt",      "/korvel.v1.Microscope/SetBeam",
    "/korvel.v1.Microscope/RunAutoFunction", "/korvel.v1.Microscope/GetPresets",
    "/korvel.v1.Microscope/StartPatterning", "/korvel.v1.Microscope/StopPatterning",
    "/korvel.v1.Microscope/SetSamples",      "/korvel.v1.Microscope/SetMachine",
    "/korvel.v1.Microscope/System",          "/korvel.v1.Microscope/FastForward",
    "/korvel.v1.Microscope/SetGas",          "/korvel.v1.Microscope/SputterCoat",
    "/korvel.v1.Microscope/Needle",          "/korvel.v1.Microscope/NeedleMove",
    "/korvel.v1.Microscope/SetFocus",        "/korvel.v1.Microscope/SetFieldWidth",
    "/korvel.v1.Microscope/GrabImage",
};

// INTERNAL with the decoder's text, about the field it failed in ("patterns.application").
Status decode_failure(const proto::DecodeError& error) {
    std::string field;
    for (auto it = error.path.rbegin(); it != error.path.rend(); ++it) {
        if (!field.empty()) field += '.';
        field += it->second;
    }
    Status status = internal_error(error.text());
    status.field = std::move(field);
    return status;
}

// Decodes the request as M, then maps it with `map`.
template <class M, class Map>
Result<Prepared, Status> decode_then(std::string_view bytes, Prepared::Reply reply, Map map) {
    Result<M, proto::DecodeError> request = proto::decode_as<M>(bytes);
    if (!request) return decode_failure(request.error());
    Prepared p;
    p.reply = reply;
    KORVEL_ASSIGN_OR_RETURN(p.operation, map(*request));
    return p;
}

template <class M, class Map>
Result<Prepared, Status> state_call(std::string_view bytes, Map map) {
    return decode_then<M>(bytes, Prepared::Reply::state, map);
}

}  // namespace

std::string_view method_path(Method method) { return kPaths[static_cast<std::size_t>(method)]; }

bool only_reads(Method method) {
    switch (method) {
        case Method::GetState:
        case Method::GetPresets:
        case Method::GrabImage: return true;
        default: return false;
    }
}

std::optional<Method> route(std::string_view path) {
    const std::size_t query = path.find('?');
    if (query != std::string_view::npos) path = path.substr(0, query);
    for (std::size_t i = 0; i < kPaths.size(); ++i) {
        if (kPaths[i].size() == path.size() && kPaths[i] == path) return static_cast<Method>(i);
    }
    return std::nullopt;
}

Status request_too_large(std::size_t length) {
    return Status{StatusCode::out_of_range,
                  "Error, decoded message length too large: found " + std::to_string(length) +
                      " bytes, the limit is: " + std::to_string(kMaxRequestBytes) + " bytes",
                  {},
                  RangeDetail{static_cast<double>(length), 0.0, static_cast<double>(kMaxRequestBytes)}};
}

Result<Prepared, Status> prepare(Method method, std::string_view bytes) {
    using namespace proto;
    switch (method) {
        case Method::GetState: return state_call<EmptyRequest>(bytes, operation_for_get_state);
        case Method::MoveStage: return state_call<MoveStageRequest>(bytes, operation_for_move_stage);
        case Method::StopStage: return state_call<EmptyRequest>(bytes, operation_for_stop_stage);
        case Method::LinkZ: return state_call<EmptyRequest>(bytes, operation_for_link_z);
        case Method::SetPretilt: return state_call<SetPretiltRequest>(bytes, operation_for_set_pretilt);
        case Method::SetBeam: return state_call<SetBeamRequest>(bytes, operation_for_set_beam);
        case Method::RunAutoFunction:
            return state_call<RunAutoFunctionRequest>(bytes, operation_for_run_auto_function);
        case Method::GetPresets: {
            Result<GetPresetsRequest, DecodeError> request = decode_as<GetPresetsRequest>(bytes);
            if (!request) return decode_failure(request.error());
            Prepared p;
            p.reply = Prepared::Reply::presets;
            KORVEL_ASSIGN_OR_RETURN(p.beam, beam_for_get_presets(*request));
            return p;
        }
        case Method::StartPatterning:
            return state_call<StartPatterningRequest>(bytes, operation_for_start_patterning);
        case Method::StopPatterning: return state_call<EmptyRequest>(bytes, operation_for_stop_patterning);
        case Method::SetSamples: return state_call<SetSamplesRequest>(bytes, operation_for_set_samples);
        case Method::SetMachine: return state_call<SetMachineRequest>(bytes, operation_for_set_machine);
        case Method::System: return state_call<SystemRequest>(bytes, operation_for_system);
        case Method::FastForward: return state_call<FastForwardRequest>(bytes, operation_for_fast_forward);
        case Method::SetGas: return state_call<SetGasRequest>(bytes, operation_for_set_gas);
        case Method::SputterCoat: return state_call<SputterCoatRequest>(bytes, operation_for_sputter_coat);
        case Method::Needle: return state_call<NeedleRequest>(bytes, operation_for_needle);
        case Method::NeedleMove: return state_call<NeedleMoveRequest>(bytes, operation_for_needle_move);
        case Method::SetFocus: return state_call<SetFocusRequest>(bytes, operation_for_set_focus);
        case Method::SetFieldWidth:
            return state_call<SetFieldWidthRequest>(bytes, operation_for_set_field_width);
        case Method::GrabImage:
            return decode_then<GrabImageRequest>(bytes, Prepared::Reply::image, operation_for_grab_image);
    }
    return internal_error("unknown method");
}

Result<std::string, Status> execute(Gateway& gateway, Prepared prepared, const CallerGone& gone) {
    std::string out;
    if (prepared.reply == Prepared::Reply::presets) {
        // A table lookup under the state lock, but it may wait for that lock behind a long
        // operation: so it runs here too, never on a thread that serves connections.
        proto::encode_presets_reply(build_presets_reply(gateway.presets(prepared.beam)), out);
        return out;
    }

    Result<Outcome> outcome = gateway.operate(prepared.operation, gone);
    if (!outcome) return status_from_core_error(outcome.error());
    if (prepared.reply == Prepared::Reply::image) {
        std::optional<GrabbedImage> image = std::move(outcome).value().into_image();
        if (!image) return internal_error("no image");
        proto::encode_grab_image_reply(build_grab_image_reply(std::move(*image)), out);
        return out;
    }
    std::string notice = outcome.value().notice();
    proto::StateReply reply = build_state_reply(std::move(outcome).value().into_state());
    reply.notice = std::move(notice);
    proto::encode_state_reply(reply, out);
    return out;
}

}  // namespace korvel::rpc
