/*
 * Maps each korvel.v1.Microscope method to one row: its enumerator, request path, prepare function
 * and read/render flags. `route` turns a request path into a method. `prepare` decodes and checks
 * the request bytes, then maps them to a gateway operation, or to a beam for presets.
 * `microscope_methods` wraps each row as a ServiceMethod: its start runs prepare on the serving
 * thread and returns work that later calls `execute`. `execute` runs the operation and encodes the
 * reply that the prepared reply kind selects.
 */
#include "rpc/calls.hpp"

#include <utility>

#include "rpc/checks.hpp"
#include "rpc/handlers.hpp"
#include "rpc/session_wire.hpp"
#include "rpc/wire.hpp"

namespace korvel::rpc {

namespace {

// Decodes the request as M, then maps it with `Map`.
template <class M, auto Map>
Result<Prepared, Status> decode_then(std::string_view bytes, Prepared::Reply reply) {
    // A decode failure (INTERNAL) or the first failed field check (INVALID_ARGUMENT) returns here,
    // so Map never sees an unchecked request.
    KORVEL_ASSIGN_OR_RETURN(const M request, read_request<M>(bytes));
    Prepared p;
    p.reply = reply;
    // Map may refuse as well; its status passes back unchanged.
    KORVEL_ASSIGN_OR_RETURN(p.operation, Map(request));
    return p;
}

// A call that answers with the state after its operation.
template <class M, auto Map>
Result<Prepared, Status> state_call(std::string_view bytes) {
    return decode_then<M, Map>(bytes, Prepared::Reply::state);
}

Result<Prepared, Status> grab_image_call(std::string_view bytes) {
    return decode_then<proto::GrabImageRequest, operation_for_grab_image>(bytes, Prepared::Reply::image);
}

// Presets need no operation: only `beam` is filled, and `execute` reads nothing else for this
// reply kind.
Result<Prepared, Status> presets_call(std::string_view bytes) {
    KORVEL_ASSIGN_OR_RETURN(const proto::GetPresetsRequest request,
                            read_request<proto::GetPresetsRequest>(bytes));
    Prepared p;
    p.reply = Prepared::Reply::presets;
    KORVEL_ASSIGN_OR_RETURN(p.beam, beam_for_get_presets(request));
    return p;
}

// One method: its name in the enumeration, its path, its request and handler (decoded and
// checked by `prepare`), whether it only reads (all a viewer may call) and whether it renders
// (it then runs in the renders' lane).
struct MethodEntry {
    Method method;
    std::string_view path;
    // One of the three preparers above, chosen per row, so every call decodes through the same
    // path.
    Result<Prepared, Status> (*prepare)(std::string_view bytes);
    bool only_reads = false;
    bool renders = false;
};

using namespace proto;
// Named flags let rows read as words; a row that renders but is not read-only passes `!kReads` to
// reach the `renders` slot.
constexpr bool kReads = true;
constexpr bool kRenders = true;

// Rows that leave out the flags neither only read nor render; MoveStage, for example, changes the
// simulator and runs outside the renders' lane. A row left out entirely value-initializes to
// method GetState, so `rows_in_order` fails to compile.
constexpr std::array<MethodEntry, kMethodCount> kMethods{{
    {Method::GetState, "/korvel.v1.Microscope/GetState", state_call<EmptyRequest, operation_for_get_state>,
     kReads},
    {Method::MoveStage, "/korvel.v1.Microscope/MoveStage",
     state_call<MoveStageRequest, operation_for_move_stage>},
    {Method::StopStage, "/korvel.v1.Microscope/StopStage",
     state_call<EmptyRequest, operation_for_stop_stage>},
    {Method::LinkZ, "/korvel.v1.Microscope/LinkZ", state_call<EmptyRequest, operation_for_link_z>},
    {Method::SetPretilt, "/korvel.v1.Microscope/SetPretilt",
     state_call<SetPretiltRequest, operation_for_set_pretilt>},
    {Method::SetBeam, "/korvel.v1.Microscope/SetBeam", state_call<SetBeamRequest, operation_for_set_beam>},
    {Method::RunAutoFunction, "/korvel.v1.Microscope/RunAutoFunction",
     state_call<RunAutoFunctionRequest, operation_for_run_auto_function>, !kReads, kRenders},
    {Method::GetPresets, "/korvel.v1.Microscope/GetPresets", presets_call, kReads},
    {Method::StartPatterning, "/korvel.v1.Microscope/StartPatterning",
     state_call<StartPatterningRequest, operation_for_start_patterning>},
    {Method::StopPatterning, "/korvel.v1.Microscope/StopPatterning",
     state_call<EmptyRequest, operation_for_stop_patterning>},
    {Method::SetSamples, "/korvel.v1.Microscope/SetSamples",
     state_call<SetSamplesRequest, operation_for_set_samples>},
    {Method::SetMachine, "/korvel.v1.Microscope/SetMachine",
     state_call<SetMachineRequest, operation_for_set_machine>},
    {Method::System, "/korvel.v1.Microscope/System", state_call<SystemRequest, operation_for_system>},
    {Method::FastForward, "/korvel.v1.Microscope/FastForward",
     state_call<FastForwardRequest, operation_for_fast_forward>},
    {Method::SetGas, "/korvel.v1.Microscope/SetGas", state_call<SetGasRequest, operation_for_set_gas>},
    {Method::SputterCoat, "/korvel.v1.Microscope/SputterCoat",
     state_call<SputterCoatRequest, operation_for_sputter_coat>},
    {Method::Needle, "/korvel.v1.Microscope/Needle", state_call<NeedleRequest, operation_for_needle>},
    {Method::NeedleMove, "/korvel.v1.Microscope/NeedleMove",
     state_call<NeedleMoveRequest, operation_for_needle_move>},
    {Method::SetFocus, "/korvel.v1.Microscope/SetFocus",
     state_call<SetFocusRequest, operation_for_set_focus>},
    {Method::SetFieldWidth, "/korvel.v1.Microscope/SetFieldWidth",
     state_call<SetFieldWidthRequest, operation_for_set_field_width>},
    {Method::GrabImage, "/korvel.v1.Microscope/GrabImage", grab_image_call, kReads, kRenders},
}};

// The enumeration names the rows: row i is method i.
constexpr bool rows_in_order() {
    for (std::size_t i = 0; i < kMethods.size(); ++i) {
        if (static_cast<std::size_t>(kMethods[i].method) != i) return false;
    }
    return true;
}
static_assert(rows_in_order());

// `method` must be one of the 21 enumerators; the static_assert makes its numeric value the row
// index.
const MethodEntry& entry(Method method) { return kMethods[static_cast<std::size_t>(method)]; }

}  // namespace

std::string_view method_path(Method method) { return entry(method).path; }

bool only_reads(Method method) { return entry(method).only_reads; }

bool renders(Method method) { return entry(method).renders; }

std::optional<Method> route(std::string_view path) {
    // "/korvel.v1.Microscope/GetState?x=1" is matched as "/korvel.v1.Microscope/GetState"; a path
    // that merely ends in a method name matches nothing.
    const std::size_t query = path.find('?');
    if (query != std::string_view::npos) path = path.substr(0, query);
    for (const MethodEntry& m : kMethods) {
        if (m.path == path) return m.method;
    }
    return std::nullopt;
}

Status request_too_large(std::size_t length, std::size_t limit) {
    // For 5000000 bytes against the default 4194304, the text names both numbers, and the range
    // detail carries length, lower bound 0 and limit.
    return Status{StatusCode::out_of_range,
                  "Error, decoded message length too large: found " + std::to_string(length) +
                      " bytes, the limit is: " + std::to_string(limit) + " bytes",
                  {},
                  RangeDetail{static_cast<double>(length), 0.0, static_cast<double>(limit)}};
}

Result<Prepared, Status> prepare(Method method, std::string_view bytes) {
    return entry(method).prepare(bytes);
}

std::vector<ServiceMethod> microscope_methods() {
    std::vector<ServiceMethod> methods;
    methods.reserve(kMethods.size());
    for (const MethodEntry& m : kMethods) {
        methods.push_back(ServiceMethod{
            std::string(m.path),
            [prepare = m.prepare](std::string request) -> Result<MethodWork, Status> {
                // This runs on the serving thread, so a refused request is answered without
                // queuing any work.
                KORVEL_ASSIGN_OR_RETURN(Prepared prepared, prepare(request));
                // The work runs once: the prepared operation moves into it.
                return MethodWork([p = std::move(prepared)](Gateway& gateway, const CallerGone& gone,
                                                            Locale locale) mutable {
                    // The lambda is mutable so that `p` can be moved into `execute`; a second run
                    // would find it moved from.
                    return execute(gateway, std::move(p), gone, locale);
                });
            },
            m.only_reads, m.renders});
    }
    return methods;
}

Result<std::string, Status> execute(Gateway& gateway, Prepared prepared, const CallerGone& gone,
                                    Locale locale) {
    std::string out;
    // Presets skip `gateway.operate` and ignore `gone` and `locale`.
    if (prepared.reply == Prepared::Reply::presets) {
        // A table lookup under the state lock, but it may wait for that lock behind a long
        // operation: so it runs here too, never on a thread that serves connections.
        proto::encode_presets_reply(gateway.presets(prepared.beam), out);
        return out;
    }

    Result<Outcome> outcome = gateway.operate(prepared.operation, gone);
    // Any core failure becomes a status here, before the reply kind is looked at.
    if (!outcome) return status_from_core_error(outcome.error());
    if (prepared.reply == Prepared::Reply::image) {
        // An image call whose outcome holds no image answers INTERNAL "no image" rather than an
        // empty reply.
        std::optional<GrabbedImage> image = std::move(outcome).value().into_image();
        if (!image) return internal_error("no image");
        proto::encode_grab_image_reply(build_grab_image_reply(std::move(*image)), out);
        return out;
    }
    // The notice is read before `into_state` moves the outcome, because the move would leave
    // nothing to read it from.
    std::string notice = outcome.value().notice(locale);
    proto::encode_state_reply(
        build_state_reply(std::move(outcome).value().into_state(), std::move(notice), locale), out);
    return out;
}

}  // namespace korvel::rpc
