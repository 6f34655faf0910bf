#include "app/commands/session_calls.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/commands/commands.hpp"
#include "json/record.hpp"
#include "json/state.hpp"
#include "rpc/checks.hpp"
#include "rpc/handlers.hpp"
#include "rpc/wire.hpp"

namespace korvel {

namespace {

using rpc::Status;

// ---- Requests ----

// The argument object of a request of type M, whose fields named in `JsonTexts` hold JSON text.
template <class M, const auto& JsonTexts>
Result<json::Value, Status> read_args(std::string_view bytes) {
    Result<M, proto::DecodeError> request = proto::decode_as<M>(bytes);
    if (!request) return rpc::decode_failure(request.error());
    return rpc::args_of(*request, JsonTexts);
}

constexpr std::array<std::string_view, 0> kNoTexts{};
constexpr std::array<std::string_view, 1> kRecording{"recording"};
constexpr std::array<std::string_view, 1> kItems{"items"};

constexpr auto kEmpty = read_args<proto::EmptyRequest, kNoTexts>;
constexpr auto kName = read_args<proto::NameRequest, kNoTexts>;

// EstimatePatterns: the patterns as StartPatterning reads them, handed to the command as they
// are. A NaN or an infinity is refused as StartPatterning refuses it.
Result<std::string, Status> estimate_patterns(const Shared& shared, std::string_view bytes) {
    Result<proto::EstimatePatternsRequest, proto::DecodeError> request =
        proto::decode_as<proto::EstimatePatternsRequest>(bytes);
    if (!request) return rpc::internal_error(request.error().text());
    KORVEL_TRY(rpc::check_fields(*request));
    std::vector<Pattern> patterns;
    for (const proto::Pattern& p : request->patterns) {
        for (const auto& [field, value] :
             {std::pair{"patterns.dwell_time", p.dwell_time}, std::pair{"patterns.overlap", p.overlap}}) {
            if (value && !std::isfinite(*value))
                return rpc::invalid_argument(field, std::string(field) + " must be a finite number");
        }
        patterns.push_back(rpc::convert_pattern(p));
    }
    Result<Reply, CommandError> reply = estimate_patterns_of(shared, patterns);
    if (!reply) return status_of(reply.error());
    return rpc::encode_json_reply(std::move(reply).value().body);
}

// GrabPreview: the image grab_preview takes, from the gateway call that command makes, since
// the page's image reply carries the state as JSON only.
Result<std::string, Status> grab_preview(const Shared& shared, std::string_view bytes) {
    Result<proto::GrabImageRequest, proto::DecodeError> request =
        proto::decode_as<proto::GrabImageRequest>(bytes);
    if (!request) return rpc::internal_error(request.error().text());
    KORVEL_TRY(rpc::check_fields(*request));
    KORVEL_ASSIGN_OR_RETURN(const Operation operation, rpc::operation_for_grab_image(*request));
    Result<GrabbedImage> image = shared.gateway->grab_image(std::get<op::GrabImage>(operation).request);
    if (!image) return rpc::status_from_core_error(image.error());
    std::string out;
    proto::encode_grab_image_reply(rpc::build_grab_image_reply(std::move(image).value()), out);
    return out;
}

// ---- The calls ----

constexpr std::array kCalls{
    SessionCall{"TrainingScenarios", "training_scenarios", kEmpty},
    SessionCall{"TrainingStart", "training_start", read_args<proto::TrainingStartRequest, kNoTexts>,
                SessionReply::state},
    SessionCall{"TrainingScenarioErrors", "training_scenario_errors", kEmpty},
    SessionCall{"TrainingStatus", "training_status", kEmpty},
    SessionCall{"TrainingStop", "training_stop", kEmpty},
    SessionCall{"TrainingVerify", "training_verify", kName},
    SessionCall{"ExamResults", "exam_results", kEmpty},
    SessionCall{"TrainingDebrief", "training_debrief", read_args<proto::TrainingDebriefRequest, kRecording>},
    SessionCall{"Thinnest", "thinnest", kEmpty},
    SessionCall{"RecordingCurrent", "recording_current", kEmpty},
    SessionCall{"RecordingSave", "recording_save", kName},
    SessionCall{"RecordingList", "recording_list", kEmpty},
    SessionCall{"RecordingLoad", "recording_load", kName},
    SessionCall{"Restore", "restore", read_args<proto::RestoreRequest, kRecording>, SessionReply::state},
    SessionCall{"EstimatePatterns", "estimate_patterns", nullptr, SessionReply::json, estimate_patterns},
    SessionCall{"ApplicationFiles", "application_files", kEmpty},
    SessionCall{"ChamberLayout", "chamber_layout", kEmpty},
    SessionCall{"MachinePresets", "machine_presets", kEmpty},
    SessionCall{"GrabPreview", "grab_preview", nullptr, SessionReply::image, grab_preview},
    SessionCall{"LibraryLoad", "library_load", read_args<proto::LibraryRequest, kNoTexts>},
    SessionCall{"LibrarySave", "library_save", read_args<proto::LibrarySaveRequest, kItems>},
};

// One call: read the request into the argument object, run the command, encode its reply.
Result<std::string, Status> run(const SessionCall& call, const CommandEntry& entry, const Shared& shared,
                                std::string_view bytes) {
    KORVEL_ASSIGN_OR_RETURN(json::Value args, call.read(bytes));
    Result<Reply, CommandError> reply = entry.body(shared, Args(entry.name, std::move(args)));
    if (!reply) return status_of(reply.error());
    if (call.reply == SessionReply::state) {
        // The state the command answered with, the one the page would be shown.
        if (!reply->state)
            return rpc::internal_error("command " + std::string(call.command) + " gave no state");
        std::string out;
        proto::encode_state_reply(rpc::build_state_reply(*reply->state), out);
        return out;
    }
    return rpc::encode_json_reply(std::move(reply).value().body);
}

}  // namespace

std::span<const SessionCall> session_calls() { return kCalls; }

Status status_of(const CommandError& error) {
    if (error.core()) return rpc::status_from_core_error(*error.core());
    Status status = error.argument()
                        ? rpc::invalid_argument(*error.argument(), error.text())
                        : Status{rpc::StatusCode::failed_precondition, error.text(), {}, std::nullopt};
    status.text = error.message();
    return status;
}

std::vector<rpc::ServiceMethod> session_methods(const Shared& shared) {
    std::vector<rpc::ServiceMethod> methods;
    for (const SessionCall& call : kCalls) {
        const CommandEntry* entry = find_command(call.command);
        if (entry == nullptr) throw std::logic_error("no page command " + std::string(call.command));
        // The request is decoded and checked on the pool, with the command.
        auto start = [&call, entry, shared](std::string bytes) -> Result<rpc::MethodWork, Status> {
            return rpc::MethodWork(
                [&call, entry, shared, bytes = std::move(bytes)](Gateway&, const CallerGone&) {
                    return call.run ? call.run(shared, bytes) : run(call, *entry, shared, bytes);
                });
        };
        // The calls that carry a recording take one as long as the program writes.
        const std::string_view method(call.method);
        const bool carries_recording = method == "Restore" || method == "TrainingDebrief";
        methods.push_back(
            rpc::ServiceMethod{"/korvel.v1.Session/" + std::string(call.method), std::move(start),
                               entry->effect == Effect::reads, call.reply == SessionReply::image,
                               carries_recording ? rpc::kMaxRecordingRequestBytes : rpc::kMaxRequestBytes});
    }
    return methods;
}

}  // namespace korvel
