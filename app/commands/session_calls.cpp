/*
 * Serves the korvel.v1.Session unary calls by running the page commands behind them. kCalls holds
 * one row per call, giving the method, the command name, a runner and the reply's wire form. A
 * runner decodes the request bytes. typed and typed_in hand the decoded message to a small
 * adapter. no_args gives the command an empty argument object. estimate_patterns and grab_preview
 * decode their requests themselves. Command failures become statuses through status_of, and run
 * then encodes the Reply as a StateReply, as the image bytes unchanged, or as a JsonReply.
 * session_methods turns each row into a ServiceMethod whose work runs on the pool.
 */
#include "app/commands/session_calls.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/commands/commands.hpp"
#include "json/recording.hpp"
#include "json/state.hpp"
#include "rpc/checks.hpp"
#include "rpc/handlers.hpp"
#include "rpc/wire.hpp"

namespace korvel {

namespace {

using rpc::Status;

// ---- Requests ----

// A request of type M decoded and checked against its table, then handed to `Run` with the
// shared simulator: Run reads the decoded fields as the command's typed arguments.
template <class M, Result<Reply, Status> (*Run)(const Shared&, M&&)>
Result<Reply, Status> typed(const Shared& shared, std::string_view bytes, Locale) {
    // read_request decodes the bytes and checks their fields against the message's table. On
    // failure its Status is returned before the command runs.
    KORVEL_ASSIGN_OR_RETURN(M request, rpc::read_request<M>(bytes));
    return Run(shared, std::move(request));
}

// ... for a command whose reply holds texts in the caller's locale.
template <class M, Result<Reply, Status> (*Run)(const Shared&, M&&, Locale)>
Result<Reply, Status> typed_in(const Shared& shared, std::string_view bytes, Locale locale) {
    KORVEL_ASSIGN_OR_RETURN(M request, rpc::read_request<M>(bytes));
    return Run(shared, std::move(request), locale);
}

// A command's result as the call's.
Result<Reply, Status> answer(Result<Reply, CommandError> reply) {
    // status_of chooses the code: a core refusal, INVALID_ARGUMENT for a named argument, and
    // FAILED_PRECONDITION otherwise.
    if (!reply) return status_of(reply.error());
    return std::move(reply).value();
}

// A call without arguments: its command's body, with an empty argument object.
template <const std::string_view& Command>
Result<Reply, Status> no_args(const Shared& shared, std::string_view bytes, Locale locale) {
    // Even a call without arguments must send bytes that decode as EmptyRequest. A malformed body
    // is refused through decode_failure, not ignored.
    if (Result<proto::EmptyRequest, proto::DecodeError> request =
            proto::decode_as<proto::EmptyRequest>(bytes);
        !request) {
        return rpc::decode_failure(request.error());
    }
    // The lookup runs once per instantiation, on the call's first run. session_methods throws at
    // build time for any row whose command find_command cannot find, so the calls it serves reach
    // this with an entry.
    static const CommandEntry* const entry = find_command(Command);
    // The command receives its own name and an empty JSON object, with the caller's locale set on
    // the Args.
    Args args(Command, json::Value(json::Value::Object{}));
    args.set_locale(locale);
    return answer(entry->body(shared, args));
}

// A field holding JSON text, as the command's value; an empty one is not given.
Result<std::optional<json::Value>, Status> json_text(std::string_view key, const std::string& text) {
    // Empty text means the field was not given. Each caller decides whether that is allowed:
    // restore and library_save refuse it, training_debrief accepts it.
    if (text.empty()) return std::optional<json::Value>();
    // Errors from json_text_value name `key`, for example "items" or "recording".
    KORVEL_ASSIGN_OR_RETURN(json::Value tree, rpc::json_text_value(key, text));
    return std::optional<json::Value>(std::move(tree));
}

// A field holding a recording's JSON text, read as the page's commands read theirs.
Result<std::optional<Recording>, Status> recording_text(std::string_view command, const std::string& text) {
    KORVEL_ASSIGN_OR_RETURN(const std::optional<json::Value> tree, json_text("recording", text));
    if (!tree) return std::optional<Recording>();
    // A tree that is not a valid recording becomes a CommandError on argument "recording".
    // status_of then answers INVALID_ARGUMENT about that field, with invalid_args_text naming
    // `command`.
    Result<Recording, json::JsonError> recording = json::read_recording_arg(*tree);
    if (!recording)
        return status_of(
            CommandError("recording", invalid_args_text(command, "recording", recording.error().text())));
    return std::optional<Recording>(std::move(recording).value());
}

Result<Reply, Status> training_start(const Shared& shared, proto::TrainingStartRequest&& request) {
    TrainingStart start;
    // The request's id must resolve to a training scenario. An unknown one fails with the
    // command's own error.
    Result<ScenarioId, CommandError> id = training_scenario(shared, request.id);
    if (!id) return status_of(id.error());
    start.id = std::move(id).value();
    start.seed = request.seed;
    // An unset difficulty becomes 0 and an unset exam becomes false. The seed is passed through as
    // it is.
    start.difficulty = request.difficulty.value_or(0);
    start.exam = request.exam.value_or(false);
    return answer(training_start_of(shared, start));
}

Result<Reply, Status> training_verify(const Shared& shared, proto::NameRequest&& request, Locale locale) {
    return answer(training_verify_of(shared, request.name, locale));
}

Result<Reply, Status> training_debrief(const Shared& shared, proto::TrainingDebriefRequest&& request,
                                       Locale locale) {
    KORVEL_ASSIGN_OR_RETURN(const std::optional<Recording> recording,
                            recording_text("training_debrief", request.recording.value_or("")));
    return answer(training_debrief_of(shared, recording, locale));
}

Result<Reply, Status> recording_save(const Shared& shared, proto::NameRequest&& request) {
    return answer(recording_save_of(shared, request.name));
}

Result<Reply, Status> recording_load(const Shared& shared, proto::NameRequest&& request) {
    return answer(recording_load_of(shared, request.name));
}

Result<Reply, Status> restore(const Shared& shared, proto::RestoreRequest&& request) {
    KORVEL_ASSIGN_OR_RETURN(const std::optional<Recording> recording,
                            recording_text("restore", request.recording));
    // Restore needs a recording. Empty text is answered as a missing "recording" argument.
    if (!recording) return status_of(missing_arg("restore", "recording"));
    return answer(restore_of(shared, *recording, request.upto));
}

Result<Reply, Status> library_load(const Shared& shared, proto::LibraryRequest&& request) {
    return answer(library_load_of(shared, request.list));
}

Result<Reply, Status> library_save(const Shared& shared, proto::LibrarySaveRequest&& request) {
    KORVEL_ASSIGN_OR_RETURN(const std::optional<json::Value> items, json_text("items", request.items));
    // The items are required. An empty field is a missing argument, not an empty list.
    if (!items) return status_of(missing_arg("library_save", "items"));
    return answer(library_save_of(shared, request.list, *items));
}

// EstimatePatterns: the patterns as StartPatterning reads them. A NaN or an infinity is refused
// as StartPatterning refuses it.
Result<Reply, Status> estimate_patterns(const Shared& shared, std::string_view bytes, Locale) {
    Result<proto::EstimatePatternsRequest, proto::DecodeError> request =
        proto::decode_as<proto::EstimatePatternsRequest>(bytes);
    if (!request) return rpc::internal_error(request.error().text());
    // check_fields applies the message's table before any pattern is converted.
    KORVEL_TRY(rpc::check_fields(*request));
    std::vector<Pattern> patterns;
    for (const proto::Pattern& p : request->patterns) {
        for (const auto& [field, value] :
             {std::pair{"patterns.dwell_time", p.dwell_time}, std::pair{"patterns.overlap", p.overlap}}) {
            // Only given values are checked. For example, overlap = inf is refused as
            // INVALID_ARGUMENT on "patterns.overlap", while an absent overlap passes.
            if (value && !std::isfinite(*value))
                return rpc::invalid_argument(field, std::string(field) + " must be a finite number");
        }
        // Each pattern is converted only after both of its values have passed.
        patterns.push_back(rpc::convert_pattern(p));
    }
    return answer(estimate_patterns_of(shared, patterns));
}

// GrabPreview: the image grab_preview takes, from the gateway call that command makes.
Result<Reply, Status> grab_preview(const Shared& shared, std::string_view bytes, Locale locale) {
    Result<proto::GrabImageRequest, proto::DecodeError> request =
        proto::decode_as<proto::GrabImageRequest>(bytes);
    if (!request) return rpc::internal_error(request.error().text());
    KORVEL_TRY(rpc::check_fields(*request));
    // The same Operation the grab_preview command would build. std::get expects it to hold the
    // op::GrabImage alternative.
    KORVEL_ASSIGN_OR_RETURN(const Operation operation, rpc::operation_for_grab_image(*request));
    Result<GrabbedImage> image = shared.gateway->grab_image(std::get<op::GrabImage>(operation).request);
    // A core failure of the grab is mapped the same way as in status_of's core branch.
    if (!image) return rpc::status_from_core_error(image.error());
    std::string out;
    GrabbedImage grabbed = std::move(image).value();
    // The grabbed state's texts are put into the caller's locale before the reply is built.
    localize(grabbed.state, locale);
    proto::encode_grab_image_reply(rpc::build_grab_image_reply(std::move(grabbed)), out);
    // The body is already an encoded GrabImageReply, and run returns it unchanged for
    // SessionReply::image.
    return Reply::bytes(std::move(out));
}

// ---- The calls ----

constexpr std::string_view kTrainingScenarios = "training_scenarios";
constexpr std::string_view kTrainingScenarioErrors = "training_scenario_errors";
constexpr std::string_view kTrainingStatus = "training_status";
constexpr std::string_view kTrainingStop = "training_stop";
constexpr std::string_view kExamResults = "exam_results";
constexpr std::string_view kThinnest = "thinnest";
constexpr std::string_view kRecordingCurrent = "recording_current";
constexpr std::string_view kRecordingList = "recording_list";
constexpr std::string_view kApplicationFiles = "application_files";
constexpr std::string_view kChamberLayout = "chamber_layout";
constexpr std::string_view kMachinePresets = "machine_presets";

// Each argument-free row names its command through one of the namespace-scope constants above.
// no_args takes a reference to a string_view as a template argument, which needs an object with
// static storage. Rows without a fourth field reply as JSON. session_methods registers the rows in
// this order.
constexpr std::array kCalls{
    SessionCall{"TrainingScenarios", kTrainingScenarios, no_args<kTrainingScenarios>},
    SessionCall{"TrainingStart", "training_start", typed<proto::TrainingStartRequest, training_start>,
                SessionReply::state},
    SessionCall{"TrainingScenarioErrors", kTrainingScenarioErrors, no_args<kTrainingScenarioErrors>},
    SessionCall{"TrainingStatus", kTrainingStatus, no_args<kTrainingStatus>},
    SessionCall{"TrainingStop", kTrainingStop, no_args<kTrainingStop>},
    SessionCall{"TrainingVerify", "training_verify", typed_in<proto::NameRequest, training_verify>},
    SessionCall{"ExamResults", kExamResults, no_args<kExamResults>},
    SessionCall{"TrainingDebrief", "training_debrief",
                typed_in<proto::TrainingDebriefRequest, training_debrief>},
    SessionCall{"Thinnest", kThinnest, no_args<kThinnest>},
    SessionCall{"RecordingCurrent", kRecordingCurrent, no_args<kRecordingCurrent>},
    SessionCall{"RecordingSave", "recording_save", typed<proto::NameRequest, recording_save>},
    SessionCall{"RecordingList", kRecordingList, no_args<kRecordingList>},
    SessionCall{"RecordingLoad", "recording_load", typed<proto::NameRequest, recording_load>},
    SessionCall{"Restore", "restore", typed<proto::RestoreRequest, restore>, SessionReply::state},
    SessionCall{"EstimatePatterns", "estimate_patterns", estimate_patterns},
    SessionCall{"ApplicationFiles", kApplicationFiles, no_args<kApplicationFiles>},
    SessionCall{"ChamberLayout", kChamberLayout, no_args<kChamberLayout>},
    SessionCall{"MachinePresets", kMachinePresets, no_args<kMachinePresets>},
    SessionCall{"GrabPreview", "grab_preview", grab_preview, SessionReply::image},
    SessionCall{"LibraryLoad", "library_load", typed<proto::LibraryRequest, library_load>},
    SessionCall{"LibrarySave", "library_save", typed<proto::LibrarySaveRequest, library_save>},
};

// One call: run it, encode its reply.
Result<std::string, Status> run(const SessionCall& call, const Shared& shared, std::string_view bytes,
                                Locale locale) {
    // A failing runner's Status goes up unencoded.
    KORVEL_ASSIGN_OR_RETURN(Reply reply, call.run(shared, bytes, locale));
    // Each SessionReply value is handled. json leaves the switch and is encoded below.
    switch (call.reply) {
        case SessionReply::state: {
        // The state the command answered with, the one the page would be shown.
            if (!reply.state)
                return rpc::internal_error("command " + std::string(call.command) + " gave no state");
            std::string out;
            // The state is moved out of the reply and encoded with the caller's locale.
            proto::encode_state_reply(rpc::build_state_reply(std::move(*reply.state), {}, locale), out);
            return out;
        }
        case SessionReply::image: return std::move(reply.body);
        case SessionReply::json: break;
    }
    // The command's JSON text is wrapped as a JsonReply.
    return rpc::encode_json_reply(std::move(reply.body));
}

}  // namespace

// A view of the static array, valid for the whole run.
std::span<const SessionCall> session_calls() { return kCalls; }

Status status_of(const CommandError& error) {
    // A core error takes precedence, even when an argument is also named.
    if (error.core()) return rpc::status_from_core_error(*error.core());
    // For example, a command that could not read "items" yields INVALID_ARGUMENT about "items".
    // One without an argument yields FAILED_PRECONDITION.
    Status status = error.argument()
                        ? rpc::invalid_argument(*error.argument(), error.text())
                        : Status{rpc::StatusCode::failed_precondition, error.text(), {}, std::nullopt};
    // In both branches the top-level text becomes error.message() in place of text().
    status.text = error.message();
    return status;
}

std::vector<rpc::ServiceMethod> session_methods(const Shared& shared) {
    std::vector<rpc::ServiceMethod> methods;
    for (const SessionCall& call : kCalls) {
        const CommandEntry* entry = find_command(call.command);
        // A row naming an unknown command stops the service from being built, rather than failing
        // on its first call.
        if (entry == nullptr) throw std::logic_error("no page command " + std::string(call.command));
        // The method is marked read-only exactly when its command's effect is Effect::reads.
        const bool only_reads = entry->effect == Effect::reads;
        // The request is decoded and checked on the pool, with the command.
        auto start = [&call, shared](std::string bytes) -> Result<rpc::MethodWork, Status> {
            return rpc::MethodWork(
                [&call, shared, bytes = std::move(bytes)](Gateway&, const CallerGone&, Locale locale) {
                    return run(call, shared, bytes, locale);
                });
        };
        // The calls that carry a recording take one as long as the program writes.
        const std::string_view method(call.method);
        // The rows are matched by method name. Restore and TrainingDebrief accept up to
        // kMaxRecordingRequestBytes, and every other call is limited to kMaxRequestBytes.
        const bool carries_recording = method == "Restore" || method == "TrainingDebrief";
        methods.push_back(
            rpc::ServiceMethod{"/korvel.v1.Session/" + std::string(call.method), std::move(start), only_reads,
                               call.reply == SessionReply::image,
                               carries_recording ? rpc::kMaxRecordingRequestBytes : rpc::kMaxRequestBytes});
    }
    return methods;
}

}  // namespace korvel
