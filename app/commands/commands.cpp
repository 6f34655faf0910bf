/*
 * Runs the page's commands. A fixed table maps each command name to its body, the lane it runs on
 * and whether it changes the session. A call arrives as a PageCall holding the argument text; that
 * text is parsed into Args once, at first need, whether by the lane and only-reads checks or by
 * the body. `dispatch_call` first offers the call to `dispatch_in_bands`. Otherwise it runs
 * dispatcher-lane calls in place and spawns the rest as jobs on the Runtime's render, quick or
 * general pool. `run_body` turns a body's reply, failure or exception into one Reply, which a
 * ReplyChannel delivers once. The `*_of` functions are the bodies themselves, taking already-read
 * values, so other callers can run them without argument text.
 */
#include "app/commands/commands.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <variant>

#include "app/commands/image_bands.hpp"
#include "app/commands/image_files.hpp"
#include "app/commands/runtime.hpp"
#include "app/commands/storage.hpp"
#include "app/commands/training_files.hpp"
#include "core/imaging/request.hpp"
#include "core/model/operation.hpp"
#include "core/model/recording.hpp"
#include "json/operation.hpp"
#include "json/parser.hpp"
#include "json/queries.hpp"
#include "json/recording.hpp"
#include "json/records.hpp"
#include "json/scenario.hpp"
#include "json/state.hpp"
#include "json/utf8.hpp"
#include "json/writer.hpp"

namespace korvel {

// ---- Reply channel ----

ReplyChannel& ReplyChannel::operator=(ReplyChannel&& other) noexcept {
    // A channel that still holds a sink when another is moved into it answers its own caller with
    // an error first, so no caller is left waiting.
    if (this != &other) {
        if (sink_) send(Reply::error("command ended without a reply"));
        // The source is emptied, so only this channel can answer its caller.
        sink_ = std::exchange(other.sink_, nullptr);
    }
    return *this;
}

ReplyChannel::~ReplyChannel() {
    if (sink_) {
        // Still-unanswered callers get an error here. The try block keeps an exception thrown by
        // the sink from leaving the destructor.
        try {
            send(Reply::error("command ended without a reply"));
        } catch (...) {}
    }
}

void ReplyChannel::send(Reply reply) {
    if (!sink_) return;
    // The sink is taken out before it is called. Each channel therefore replies at most once, and
    // a later send or the destructor finds nothing to do.
    Sink sink = std::exchange(sink_, nullptr);
    sink(std::move(reply));
}

// ---- Arguments ----

Result<const json::Value*, CommandError> Args::member(std::string_view key) const {
    // A key present with a null value counts as present here, unlike `given`.
    const json::Value* v = tree_.find(key);
    if (v == nullptr) return missing_arg(command_, key);
    return v;
}

const Result<Operation, CommandError>& Args::operation() const {
    // The operation is read once and kept, failure included. `lane`, `only_reads` and the body
    // therefore share one parse.
    if (!operation_) operation_ = get<Operation>("op");
    return *operation_;
}

bool Args::given(std::string_view key) const {
    const json::Value* v = tree_.find(key);
    return v != nullptr && !v->is_null();
}

std::string Args::invalid(std::string_view key, std::string_view reason) const {
    return invalid_args_text(command_, key, reason);
}

// Example: key "upto", command "restore", reason "expected an integer" gives: invalid args `upto`
// for command `restore`: expected an integer.
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
    std::string text = "invalid args `";
    text += key;
    text += "` for command `";
    text += command;
    text += "`: ";
    text += reason;
    return text;
}

CommandError missing_arg(std::string_view command, std::string_view key) {
    // The key is kept as the error's argument beside the text, so the gRPC callers can name the
    // missing argument.
    return CommandError(std::string(key), invalid_args_text(command, key,
                                                            "command " + std::string(command) +
                                                                " missing required key " + std::string(key)));
}

namespace {

// ---- Command bodies ----

std::string json_string(std::string_view text) {
    // The text is written as a JSON string literal, quoted and escaped.
    std::string out;
    json::append_string(out, text);
    return out;
}

Result<Reply, CommandError> grpc_status(const Shared& shared, const Args&) {
    std::string text = shared.grpc_status->get();
    // The text names the renderer chosen at start; once the GPU device is lost the processor
    // renders every image, and the text says so.
    const std::string separator = " \u00B7 ";
    // Only the last separator is checked. The renderer name after it is replaced by "CPU" only
    // when it begins with "GPU " and the gateway now renders on the processor; any other text is
    // sent unchanged.
    const std::size_t at = text.rfind(separator);
    if (at != std::string::npos && text.compare(at + separator.size(), 4, "GPU ") == 0 && shared.gateway &&
        shared.gateway->renderer_name() == "CPU") {
        text = text.substr(0, at + separator.size()) + "CPU";
    }
    return Reply::json(json_string(text));
}

// A JSON reader's failure as the command's text.
CommandError read_failure(const json::JsonError& error) { return CommandError(error.text()); }

Result<Reply, CommandError> library_load(const Shared& shared, const Args& args) {
    KORVEL_ASSIGN_OR_RETURN(const auto list, args.get<std::string>("list"));
    return library_load_of(shared, list);
}

}  // namespace

Result<Reply, CommandError> library_load_of(const Shared&, const std::string& list) {
    KORVEL_ASSIGN_OR_RETURN(const auto path, storage::library_path(list));
    // With Missing::none an absent list file yields no text instead of an error, which answers an
    // empty array.
    KORVEL_ASSIGN_OR_RETURN(const auto text, storage::read_text(path, storage::Missing::none));
    if (!text) return Reply::json("[]");
    // The file is parsed and written compact again, so the reply is always valid JSON. A file that
    // does not parse answers the parser's error text.
    const auto value = json::parse_tree(*text);
    if (!value) return read_failure(value.error());
    return Reply::json(json::to_compact(*value));
}

namespace {

Result<Reply, CommandError> library_save(const Shared& shared, const Args& args) {
    KORVEL_ASSIGN_OR_RETURN(const auto list, args.get<std::string>("list"));
    KORVEL_ASSIGN_OR_RETURN(const auto items, args.get<json::Value>("items"));
    return library_save_of(shared, list, items);
}

}  // namespace

Result<Reply, CommandError> library_save_of(const Shared&, const std::string& list,
                                            const json::Value& items) {
    // A parsed tree already: every object's keys once, sorted.
    const std::string text = json::to_pretty(items);
    KORVEL_ASSIGN_OR_RETURN(const auto path, storage::library_path(list));
    // The list file is replaced whole by the new text.
    KORVEL_TRY(storage::replace_file(path, text));
    return Reply::null();
}

namespace {

Result<Reply, CommandError> recording_list(const Shared&, const Args&) {
    KORVEL_ASSIGN_OR_RETURN(const auto dir, storage::recordings_dir());
    // The found names are replied as a JSON array of strings.
    KORVEL_ASSIGN_OR_RETURN(auto found, storage::recording_names(dir));
    json::Value::Array names;
    for (auto& name : found) names.emplace_back(std::move(name));
    return Reply::json(json::to_compact(json::Value(std::move(names))));
}

Result<Reply, CommandError> recording_save(const Shared& shared, const Args& args) {
    KORVEL_ASSIGN_OR_RETURN(const auto name, args.get<std::string>("name"));
    return recording_save_of(shared, name);
}

Result<Reply, CommandError> recording_load(const Shared& shared, const Args& args) {
    KORVEL_ASSIGN_OR_RETURN(const auto name, args.get<std::string>("name"));
    return recording_load_of(shared, name);
}

// The core's refusal as the command's text.
CommandError refusal(const CoreError& error) { return CommandError(error); }

}  // namespace

Result<Reply, CommandError> recording_save_of(const Shared& shared, const std::string& name) {
    // The path is resolved before the name is compared, so a name storage cannot use fails with
    // storage's text.
    KORVEL_ASSIGN_OR_RETURN(const auto path, storage::recording_path(name));
    // Two names that filter to one file ("my.run" and "myrun") would replace each other
    // without a word: only a name that is its own file name is saved.
    if (const std::string filtered = storage::sanitize_recording_name(name); filtered != name)
        return CommandError(Message("door.recording_name_chars", {{"name", filtered}}));
    // The session's current recording is serialized into one string before the write.
    const std::string text = json::serialize_recording_pretty(shared.gateway->recording_current());
    KORVEL_TRY(storage::save_recording_file(path, text));
    // The reply is the saved file's path as a JSON string.
    return Reply::json(json_string(path.string()));
}

Result<Reply, CommandError> recording_load_of(const Shared&, const std::string& name) {
    KORVEL_ASSIGN_OR_RETURN(const auto path, storage::recording_path(name));
    // With Missing::error a recording that does not exist is a failure, so `text` always holds a
    // value below.
    KORVEL_ASSIGN_OR_RETURN(const auto text, storage::read_text(path, storage::Missing::error));
    const auto recording = json::deserialize_recording_text(*text);
    if (!recording) return read_failure(recording.error());
    // A recording whose times no restore could place is refused here already.
    if (Result<void> times = check_recorded_times(recording->ops); !times) return refusal(times.error());
    // The reply is the parsed recording serialized again, not the file's own text.
    return Reply::json(json::serialize_recording(*recording));
}

namespace {

// ---- Simulator commands ----

// The state after an operation, or the core's refusal.
Result<StateView, CommandError> state_after(Gateway& gateway, const Operation& op) {
    // The core's refusal becomes the command's failure; otherwise the outcome is consumed into its
    // state.
    Result<Outcome> outcome = gateway.operate(op);
    if (!outcome) return refusal(outcome.error());
    return std::move(outcome).value().into_state();
}

// The state view as the reply, its JSON in `locale`, the state kept beside it as it is.
Reply state_reply(StateView view, Locale locale) {
    Reply reply;
    // In zh_CN the view is serialized as it is. For other locales a copy is localized, so
    // `reply.state` always keeps the unlocalized view.
    if (locale == Locale::zh_CN) {
        reply = Reply::json(json::serialize_state_view(view));
    } else {
        StateView shown = view;
        localize(shown, locale);
        reply = Reply::json(json::serialize_state_view(shown));
    }
    reply.state = std::move(view);
    return reply;
}

Result<Reply, CommandError> operate(const Shared& shared, const Args& args) {
    KORVEL_ASSIGN_OR_RETURN(const auto op, args.operation());
    // Images come only through the image commands, with their binary reply.
    if (std::holds_alternative<op::GrabImage>(op)) return CommandError("use grab_image");
    // The call's caller-gone signal is passed on with the operation.
    Result<Outcome> outcome = shared.gateway->operate(op, args.caller_gone());
    if (!outcome) return refusal(outcome.error());
    // The notice is taken before `into_state` consumes the outcome.
    const std::string notice = outcome.value().notice(args.locale());
    StateView view = std::move(outcome).value().into_state();
    localize(view, args.locale());
    std::string text = json::serialize_state_view(view);
    // A note for the trainee follows the state's own keys.
    if (!notice.empty()) {
        text.pop_back();  // the object's closing brace
        // Example: a state text {"a":1} with notice "n" becomes {"a":1,"notice":"n"}.
        text += ",\"notice\":";
        json::append_string(text, notice);
        text += '}';
    }
    return Reply::json(std::move(text));
}

Result<Reply, CommandError> restore(const Shared& shared, const Args& args) {
    // The recording is read with the recording reader and `upto` as an unsigned integer; either
    // failure names its key.
    KORVEL_ASSIGN_OR_RETURN(const auto recording, args.read("recording", json::read_recording_arg));
    KORVEL_ASSIGN_OR_RETURN(const auto upto, args.get<std::uint64_t>("upto"));
    return restore_of(shared, recording, upto, args.locale());
}

Result<Reply, CommandError> recording_current(const Shared& shared, const Args&) {
    return Reply::json(json::serialize_recording(shared.gateway->recording_current()));
}

Result<Reply, CommandError> presets(const Shared& shared, const Args& args) {
    // Presets are per beam; an unknown beam name fails as an invalid argument.
    KORVEL_ASSIGN_OR_RETURN(const auto beam, args.get<Beam>("beam"));
    return Reply::json(json::to_compact(shared.gateway->presets(beam)));
}

Result<Reply, CommandError> chamber_layout(const Shared& shared, const Args&) {
    return Reply::json(json::to_compact(shared.gateway->chamber_layout()));
}

// An optional member: nothing when it is missing or null.
template <class T>
Result<std::optional<T>, CommandError> optional_arg(const Args& args, std::string_view key) {
    // A member that is missing or null gives an empty optional; one present with the wrong type
    // still fails.
    if (!args.given(key)) return std::optional<T>();
    KORVEL_ASSIGN_OR_RETURN(T value, args.get<T>(key));
    return std::optional<T>(std::move(value));
}

Result<Reply, CommandError> estimate_patterns(const Shared& shared, const Args& args) {
    KORVEL_ASSIGN_OR_RETURN(const auto patterns, args.get<std::vector<Pattern>>("patterns"));
    // The page asks at the current its milling will run at, which may not be the imaging one.
    KORVEL_ASSIGN_OR_RETURN(const std::optional<double> current, optional_arg<double>(args, "current"));
    return estimate_patterns_of(shared, patterns, current);
}

Result<Reply, CommandError> application_files(const Shared& shared, const Args&) {
    return Reply::json(json::to_compact(shared.gateway->application_files()));
}

Result<Reply, CommandError> machine_presets(const Shared&, const Args&) {
    return Reply::json(json::serialize_machine_presets());
}

// ---- Training ----

// The scenario an id names, from the catalogue as the Scenarios folder stands now; an id that
// names none fails like an unknown enumeration name, listing the ids on offer.
Result<Reply, CommandError> training_start(const Shared& shared, const Args& args) {
    // A difficulty left out is 0, an exam left out is false, and a seed left out stays empty for
    // `training_start_of` to pass on.
    TrainingStart start;
    KORVEL_ASSIGN_OR_RETURN(const auto id, args.get<std::string>("id"));
    // The id is checked against the current catalogue before anything starts.
    KORVEL_ASSIGN_OR_RETURN(start.id, training_scenario(shared, id));
    KORVEL_ASSIGN_OR_RETURN(start.seed, optional_arg<std::uint64_t>(args, "seed"));
    KORVEL_ASSIGN_OR_RETURN(const auto difficulty, optional_arg<std::uint32_t>(args, "difficulty"));
    KORVEL_ASSIGN_OR_RETURN(const auto exam, optional_arg<bool>(args, "exam"));
    start.difficulty = difficulty.value_or(0);
    start.exam = exam.value_or(false);
    return training_start_of(shared, start, args.locale());
}

Result<Reply, CommandError> training_stop(const Shared& shared, const Args&) {
    shared.gateway->training_stop();
    // Stopping first lets `save_ended_exam` find the exam that just ended.
    training_files::save_ended_exam(*shared.gateway);
    return Reply::null();
}

Result<Reply, CommandError> training_status(const Shared& shared, const Args& args) {
    // An ended exam is saved before the status is read. No training under way answers null.
    training_files::save_ended_exam(*shared.gateway);
    std::optional<TrainingStatus> status = shared.gateway->training_status();
    if (!status) return Reply::null();
    // The evaluation is localized with the scenario's info into the caller's locale.
    status->evaluation = localized(std::move(status->evaluation), status->info, args.locale());
    return Reply::json(json::to_compact(*status));
}

Result<Reply, CommandError> training_scenarios(const Shared& shared, const Args&) {
    // A data folder that cannot be read still leaves the built-in scenarios to choose from.
    ScenarioCatalogue& scenarios = shared.gateway->scenarios();
    (void)training_files::refresh_scenarios(scenarios);
    return Reply::json(json::serialize_training_scenarios(scenarios));
}

Result<Reply, CommandError> training_scenario_errors(const Shared& shared, const Args&) {
    ScenarioCatalogue& scenarios = shared.gateway->scenarios();
    // Unlike `training_scenarios`, a folder that cannot be read fails this command.
    KORVEL_TRY(training_files::refresh_scenarios(scenarios));
    return Reply::json(json::to_compact(scenarios.errors()));
}

Result<Reply, CommandError> training_verify(const Shared& shared, const Args& args) {
    KORVEL_ASSIGN_OR_RETURN(const auto name, args.get<std::string>("name"));
    return training_verify_of(shared, name, args.locale());
}

Result<Reply, CommandError> training_debrief(const Shared& shared, const Args& args) {
    std::optional<Recording> recording;
    // A recording is read only when the key is present and not null; otherwise the gateway's
    // debrief gets none.
    if (args.given("recording")) {
        KORVEL_ASSIGN_OR_RETURN(recording, args.read("recording", json::read_recording_arg));
    }
    return training_debrief_of(shared, recording, args.locale());
}

}  // namespace

Result<Reply, CommandError> training_verify_of(const Shared& shared, const std::string& name, Locale locale) {
    KORVEL_ASSIGN_OR_RETURN(const auto path, storage::exam_path(name));
    KORVEL_ASSIGN_OR_RETURN(const auto text,
                            storage::read_text(path, storage::Missing::error, storage::Links::refuse));
    KORVEL_ASSIGN_OR_RETURN(const auto verdict,
                            training_files::verify_exam_text(shared.gateway->scenarios(), *text));
    json::Value::Object reply;
    reply.push_back({"ok", json::Value(verdict.ok)});
    // The reason is translated only outside zh_CN and only when the verdict carries a message;
    // otherwise its stored text is sent.
    const bool translate = locale != Locale::zh_CN && verdict.reason_message;
    reply.push_back(
        {"reason", json::Value(translate ? verdict.reason_message->render(locale) : verdict.reason)});
    json::Value evaluation;
    // Without an evaluation the reply's "evaluation" is null.
    if (verdict.evaluation) {
        evaluation = json::to_tree(localized(*verdict.evaluation, verdict.scenario, locale));
    }
    reply.push_back({"evaluation", std::move(evaluation)});
    return Reply::json(json::to_compact(json::Value(std::move(reply))));
}

Result<Reply, CommandError> training_debrief_of(const Shared& shared,
                                                const std::optional<Recording>& recording, Locale locale) {
    std::vector<DebriefMarker> markers = shared.gateway->debrief(recording);
    if (locale != Locale::zh_CN) {
        for (DebriefMarker& marker : markers) {
            // Markers without a message keep their text in every locale.
            if (marker.message) marker.text = marker.message->render(locale);
        }
    }
    return Reply::json(json::to_compact(markers));
}

Result<ScenarioId, CommandError> training_scenario(const Shared& shared, const std::string& id) {
    ScenarioCatalogue& scenarios = shared.gateway->scenarios();
    (void)training_files::refresh_scenarios(scenarios);
    std::vector<std::string> ids;
    for (const auto& scenario : scenarios.all()) ids.push_back(scenario->info.id.name());
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) return ScenarioId(id);
    const std::vector<std::string_view> names(ids.begin(), ids.end());
    // The failure carries "id" as its argument, and its reason lists every id on offer.
    return CommandError("id", invalid_args_text("training_start", "id", json::unknown_variant(id, names)));
}

Result<Reply, CommandError> training_start_of(const Shared& shared, const TrainingStart& start,
                                              Locale locale) {
    // An exam under way ends (and is saved) before anything new starts.
    Gateway& gateway = *shared.gateway;
    if (gateway.exam_running()) gateway.training_stop();
    training_files::save_ended_exam(gateway);
    // A refusal to start comes back as the core's error; a started scenario answers its state in
    // `locale`.
    Result<StateView> view = gateway.training_start(start);
    if (!view) return refusal(view.error());
    return state_reply(std::move(view).value(), locale);
}

Result<Reply, CommandError> restore_of(const Shared& shared, const Recording& recording, std::uint64_t upto,
                                       Locale locale) {
    // A refused restore answers the core's error. After a restore the reply is the fresh state,
    // read through a GetState operation.
    if (Result<void> restored = shared.gateway->restore_outside_exam(recording, upto); !restored) {
        return refusal(restored.error());
    }
    KORVEL_ASSIGN_OR_RETURN(StateView view, state_after(*shared.gateway, op::GetState{}));
    return state_reply(std::move(view), locale);
}

namespace {

Result<Reply, CommandError> exam_results(const Shared&, const Args&) {
    KORVEL_ASSIGN_OR_RETURN(const auto dir, storage::exams_dir());
    // Exam results are the names found in the exams folder, as a JSON array.
    KORVEL_ASSIGN_OR_RETURN(auto found, storage::recording_names(dir));
    json::Value::Array names;
    for (auto& name : found) names.emplace_back(std::move(name));
    return Reply::json(json::to_compact(json::Value(std::move(names))));
}

Result<Reply, CommandError> thinnest(const Shared& shared, const Args&) {
    Result<std::optional<Thinnest>> result = shared.gateway->thinnest();
    // A refusal is the failure, and no thinnest point answers null.
    if (!result) return refusal(result.error());
    if (!result.value()) return Reply::null();
    return Reply::json(json::to_compact(*result.value()));
}

// ---- Image commands (their whole task runs on the blocking pool) ----

Result<Reply, CommandError> grab_image(const Shared& shared, const Args& args) {
    if (args.given("bands")) {
        // Only an explicit true takes the banded path; false or null grabs the whole image.
        KORVEL_ASSIGN_OR_RETURN(const bool bands, args.get<bool>("bands"));
        if (bands) return grab_image_in_bands(shared, args);
    }
    KORVEL_ASSIGN_OR_RETURN(const auto request, image_request_of(args));
    // The whole-image grab goes through the gateway's `operate` as a GrabImage operation, while
    // `grab_preview` below calls the gateway's `grab_image` directly.
    Result<Outcome> outcome = shared.gateway->operate(op::GrabImage{request});
    if (!outcome) return refusal(outcome.error());
    std::optional<GrabbedImage> image = std::move(outcome).value().into_image();
    // An outcome that carries no image fails with "no image".
    if (!image) return CommandError("no image");
    localize(image->state, args.locale());
    // The reply is binary: the length, the header and the pixels laid out by `build_image_reply`.
    return Reply::bytes(build_image_reply(std::move(*image)));
}

Result<Reply, CommandError> grab_preview(const Shared& shared, const Args& args) {
    KORVEL_ASSIGN_OR_RETURN(const auto request, image_request_of(args));
    Result<GrabbedImage> image = shared.gateway->grab_image(request);
    if (!image) return refusal(image.error());
    localize(image.value().state, args.locale());
    return Reply::bytes(build_image_reply(std::move(image).value()));
}

// ---- Saved images ----

// The settings an image is saved with, each a finite number, in this order; "stage" is an
// object of the stage's five axes.
constexpr std::array<std::string_view, 6> kImageSettings{
    "voltage", "current", "dwell_time", "horizontal_field_width", "pixel_size", "working_distance"};
constexpr std::array<std::string_view, 5> kStageAxes{"x", "y", "z", "tilt", "rotation"};

// The number `key` of `object`, or why not.
Result<json::Value, CommandError> finite_member(const json::Value& object, std::string_view key,
                                                std::string_view where) {
    // A missing member, a non-number, NaN and infinity are all refused. The error names `where`
    // and the key, and an accepted number is stored as floating.
    const json::Value* v = object.find(key);
    if (v == nullptr || !v->is_number() || !std::isfinite(v->as_double())) {
        return CommandError("invalid args `" + std::string(where) +
                            "` for command `save_image`: " + std::string(key) + " must be a finite number");
    }
    return json::Value::floating(v->as_double());
}

// "YYYY-MM-DDTHH:MM:SS.mmmZ" and "YYYYMMDD-HHMMSS-mmm" of the same instant (UTC).
std::pair<std::string, std::string> save_time() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    // The milliseconds since the epoch modulo 1000 give the fraction, so both strings name the
    // same instant to the millisecond.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    // POSIX `gmtime_r` fills `utc` without shared static storage.
    gmtime_r(&t, &utc);
    char text[80];
    char stem[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms));
    std::snprintf(stem, sizeof stem, "%04d%02d%02d-%02d%02d%02d-%03d", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms));
    return {text, stem};
}

// The description written into both files: beam, time, size, the settings and the stage, and
// the page's image filter when it sent one.
Result<std::string, CommandError> image_description(const Args& args, Beam beam, std::uint32_t width,
                                                    std::uint32_t height, const std::string& time) {
    // `settings` must be present and an object; otherwise this fails before any file is written.
    KORVEL_ASSIGN_OR_RETURN(const json::Value* settings, args.member("settings"));
    if (!settings->is_object())
        return CommandError("invalid args `settings` for command `save_image`: expected an object");
    json::Value::Object out;
    // Members are added in a fixed order: beam, time, width, height, the six settings, the stage,
    // then the optional filter and data bar.
    out.push_back({"beam", json::Value(beam == Beam::electron ? "electron" : "ion")});
    out.push_back({"time", json::Value(time)});
    out.push_back({"width", json::Value::unsigned_integer(width)});
    out.push_back({"height", json::Value::unsigned_integer(height)});
    for (const std::string_view key : kImageSettings) {
        KORVEL_ASSIGN_OR_RETURN(json::Value v, finite_member(*settings, key, "settings"));
        out.push_back({std::string(key), std::move(v)});
    }
    const json::Value* stage = settings->find("stage");
    if (stage == nullptr || !stage->is_object()) {
        return CommandError("invalid args `settings` for command `save_image`: stage must be an object");
    }
    json::Value::Object axes;
    for (const std::string_view key : kStageAxes) {
        KORVEL_ASSIGN_OR_RETURN(json::Value v, finite_member(*stage, key, "settings.stage"));
        axes.push_back({std::string(key), std::move(v)});
    }
    out.push_back({"stage", json::Value(std::move(axes))});
    // A filter that is not a string is left out. A string longer than kMaxImageFilterBytes fails
    // the save.
    if (const json::Value* filter = settings->find("filter"); filter != nullptr && filter->is_string()) {
        if (filter->as_string().size() > kMaxImageFilterBytes)
            return CommandError("invalid args `settings` for command `save_image`: filter longer than " +
                                std::to_string(kMaxImageFilterBytes) + " bytes");
        out.push_back({"filter", *filter});
    }
    // The rows at the bottom that hold the page's data bar (scale bar and settings), not the scan.
    if (const json::Value* bar = settings->find("data_bar"); bar != nullptr) {
        // `data_bar` must be a whole number with 0 <= value < height; NaN fails, since every
        // comparison with it is false. Example for height 512: 40 is kept, while 512, 40.5 and -1
        // are refused.
        if (!bar->is_number() || !(bar->as_double() >= 0.0 && bar->as_double() < height) ||
            bar->as_double() != std::floor(bar->as_double())) {
            return CommandError(
                "invalid args `settings` for command `save_image`: data_bar must be a whole number of rows "
                "below the height");
        }
        out.push_back(
            {"data_bar", json::Value::unsigned_integer(static_cast<std::uint64_t>(bar->as_double()))});
    }
    return json::to_compact(json::Value(std::move(out)));
}

// The image the page sends (a frame at the scan's resolution with its data bar), saved as PNG
// and TIFF with its settings in the data folder's Images folder. Answers {"png": path,
// "tiff": path, "png_base64": the PNG file's bytes}.
Result<Reply, CommandError> save_image(const Shared&, const Args& args) {
    KORVEL_ASSIGN_OR_RETURN(const auto beam, args.get<Beam>("beam"));
    KORVEL_ASSIGN_OR_RETURN(const auto width, args.get<std::uint32_t>("width"));
    KORVEL_ASSIGN_OR_RETURN(const auto height, args.get<std::uint32_t>("height"));
    // Both sides must lie within [kImageSideMin, kImageSideMax], checked before the pixels are
    // decoded.
    if (width < kImageSideMin || width > kImageSideMax || height < kImageSideMin || height > kImageSideMax) {
        return CommandError("invalid args `width` for command `save_image`: each side must be within [" +
                            std::to_string(kImageSideMin) + ", " + std::to_string(kImageSideMax) + "]");
    }
    KORVEL_ASSIGN_OR_RETURN(const auto encoded, args.get<std::string>("pixels"));
    // Text that is not base64 decodes to nothing and is refused.
    std::optional<std::vector<std::uint8_t>> pixels = image_files::decode_base64(encoded);
    if (!pixels) return CommandError("invalid args `pixels` for command `save_image`: not base64");
    // One byte per pixel, with the size computed in size_t: 640 x 480 must decode to exactly
    // 307200 bytes.
    if (pixels->size() != static_cast<std::size_t>(width) * height) {
        return CommandError(
            "invalid args `pixels` for command `save_image`: " + std::to_string(pixels->size()) +
            " bytes for " + std::to_string(width) + " x " + std::to_string(height));
    }
    // The time and the file stem come from one instant, so the description names the file's time.
    const auto [time, stem] = save_time();
    KORVEL_ASSIGN_OR_RETURN(const std::string description,
                            image_description(args, beam, width, height, time));
    // Counted before the write, so that saves under way together cannot pass the bound.
    if (saved_image_count().fetch_add(1) >= kMaxSavedImages) {
        // The refused save gives its slot back.
        saved_image_count().fetch_sub(1);
        return CommandError(Message("door.images_saved_cap", {{"n", std::to_string(kMaxSavedImages)}}));
    }
    KORVEL_ASSIGN_OR_RETURN(const auto dir, storage::images_dir());
    const image_files::GreyImage image{width, height, std::move(*pixels)};
    // Files are named by beam ("SEM-" for electron, "FIB-" for ion) plus the stem: SEM-<stem>.png
    // and SEM-<stem>.tif.
    const std::string base = (beam == Beam::electron ? "SEM-" : "FIB-") + stem;
    const auto png = dir / (base + ".png");
    const auto tiff = dir / (base + ".tif");
    // The PNG is encoded once; the same bytes are written to disk and sent in the reply.
    const std::string png_bytes = image_files::encode_png(image, description);
    // The PNG is written before the TIFF, so a failing TIFF write leaves the PNG on disk and
    // answers the failure.
    KORVEL_TRY(storage::replace_file(png, png_bytes));
    KORVEL_TRY(storage::replace_file(tiff, image_files::encode_tiff(image, description)));
    json::Value::Object reply;
    reply.push_back({"png", json::Value(png.string())});
    reply.push_back({"tiff", json::Value(tiff.string())});
    // The PNG's bytes, so that the page's download is the file on disk.
    reply.push_back({"png_base64", json::Value(image_files::encode_base64(png_bytes))});
    return Reply::json(json::to_compact(json::Value(std::move(reply))));
}

// Each entry gives a name, its lane, whether it reads, changes or depends on its operation, and
// its body. The count in the array type must match the entries listed.
constexpr std::array<CommandEntry, 27> kCommands{{
    {"operate", RunsOn::worker, Effect::by_operation, operate},
    {"grab_image", RunsOn::blocking, Effect::reads, grab_image},
    {"grab_preview", RunsOn::blocking, Effect::reads, grab_preview},
    {"grab_bands", RunsOn::dispatcher, Effect::reads, grab_bands},
    {"presets", RunsOn::quick, Effect::reads, presets},
    {"chamber_layout", RunsOn::quick, Effect::reads, chamber_layout},
    {"estimate_patterns", RunsOn::worker, Effect::reads, estimate_patterns},
    {"application_files", RunsOn::worker, Effect::reads, application_files},
    {"thinnest", RunsOn::worker, Effect::reads, thinnest},
    {"training_start", RunsOn::worker, Effect::changes, training_start},
    {"training_stop", RunsOn::worker, Effect::changes, training_stop},
    {"training_status", RunsOn::worker, Effect::reads, training_status},
    {"recording_current", RunsOn::worker, Effect::reads, recording_current},
    {"recording_save", RunsOn::worker, Effect::changes, recording_save},
    {"restore", RunsOn::worker, Effect::changes, restore},
    {"library_load", RunsOn::dispatcher, Effect::reads, library_load},
    {"library_save", RunsOn::dispatcher, Effect::changes, library_save},
    {"recording_list", RunsOn::dispatcher, Effect::reads, recording_list},
    // Reading and checking a long recording takes a while: never on the event loop.
    {"recording_load", RunsOn::worker, Effect::reads, recording_load},
    {"machine_presets", RunsOn::dispatcher, Effect::reads, machine_presets},
    {"training_scenarios", RunsOn::dispatcher, Effect::reads, training_scenarios},
    {"training_scenario_errors", RunsOn::dispatcher, Effect::reads, training_scenario_errors},
    {"training_verify", RunsOn::worker, Effect::reads, training_verify},
    {"training_debrief", RunsOn::worker, Effect::reads, training_debrief},
    {"exam_results", RunsOn::dispatcher, Effect::reads, exam_results},
    {"grpc_status", RunsOn::dispatcher, Effect::reads, grpc_status},
    {"save_image", RunsOn::blocking, Effect::changes, save_image},
}};

// ---- Running one call ----

// The argument object: the call's text as a generic tree. An empty text stands for {}.
Result<json::Value, CommandError> parse_args(std::string_view text) {
    // Empty or whitespace-only text stands for {}, so commands without arguments may send nothing.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
        return json::Value(json::Value::Object{});
    auto tree = json::parse_tree(text);
    if (!tree) return CommandError("invalid command arguments: " + tree.error().text());
    // Valid JSON that is not an object, such as [] or 3, is refused.
    if (!tree->is_object()) return CommandError("invalid command arguments: expected a JSON object");
    return std::move(tree).value();
}

// Who failed: the task, or for a command run in the dispatcher, the command.
std::string failed(const CommandEntry& entry, std::uint64_t task) {
    // Task number 0 marks a run in the dispatcher, so the command's name identifies it instead.
    if (task == 0) return "command " + std::string(entry.name);
    return "task " + std::to_string(task);
}

// The body's reply, or its failure text.
Result<Reply, CommandError> run_command(PageCall& call, const Shared& shared, const CallerGone& gone) {
    // An argument text that failed to parse is the command's failure. The caller-gone signal is
    // set on Args before the body runs.
    KORVEL_ASSIGN_OR_RETURN(Args* const args, call.args());
    args->set_caller_gone(gone);
    return call.entry().body(shared, *args);
}

// Runs the body and turns every way it can end into the one reply; `task` is 0 in the
// dispatcher. An exception is not a command's failure but a fault (the standard library's,
// or an image whose pixels do not match its size): it is answered as a panic.
Reply run_body(PageCall& call, const Shared& shared, std::uint64_t task, const CallerGone& gone) {
    const CommandEntry& entry = call.entry();
    try {
        Result<Reply, CommandError> reply = run_command(call, shared, gone);
        // A command's failure is sent as its error reply.
        if (!reply) return Reply::error(reply.error());
        return std::move(reply).value();
    } catch (const std::exception& e) {
        // Example: task 7 throwing "bad" answers "task 7 panicked with message bad".
        return Reply::error(failed(entry, task) + " panicked with message " + e.what());
    } catch (...) {
        return Reply::error(failed(entry, task) + " panicked");
    }
}

}  // namespace

Result<ImageRequest, CommandError> image_request_of(const Args& args) {
    // The whole request is read first. A region present and not null is then read again from the
    // request's tree and replaces the first read's region; a null or missing region keeps the
    // request as read.
    KORVEL_ASSIGN_OR_RETURN(auto request, args.get<ImageRequest>("request"));
    KORVEL_ASSIGN_OR_RETURN(const json::Value* tree, args.member("request"));
    const json::Value* region = tree->find("region");
    if (region == nullptr || region->is_null()) return request;
    auto read = json::read_value<ScanRegion>(*region, {json::ReadPath::tree});
    if (!read.ok())
        return CommandError("invalid args `request.region` for command `grab_image`: " + read.error().text());
    request.region = read.value();
    return request;
}

std::string build_image_reply(GrabbedImage image) {
    // Written in byte order of the keys; the state's tree is already sorted at every depth.
    json::Value::Object members;
    members.push_back({"beam", json::to_tree(image.beam)});
    members.push_back({"height", json::Value::unsigned_integer(image.height)});
    // A pixel size that is not finite is written as null.
    members.push_back({"pixel_size", std::isfinite(image.pixel_size) ? json::Value::floating(image.pixel_size)
                                                                     : json::Value()});
    members.push_back({"state", json::state_view_to_json_value(image.state)});
    members.push_back({"width", json::Value::unsigned_integer(image.width)});
    const std::string header = json::to_compact(json::Value(std::move(members)));

    const std::size_t pixels = std::size_t{image.width} * image.height;
    // These throws are not command failures. `run_body` turns them into a panic reply.
    if (image.pixels.size() != pixels) throw std::logic_error("an image whose pixels do not match its size");
    if (header.size() > UINT32_MAX) throw std::length_error("an image header longer than 4 GiB");
    std::string reply;
    reply.reserve(4 + header.size() + pixels);
    const auto n = static_cast<std::uint32_t>(header.size());
    // The header length goes first as four little-endian bytes. Example: a 300-byte header is
    // written as 2C 01 00 00.
    for (int shift = 0; shift < 32; shift += 8) reply.push_back(static_cast<char>((n >> shift) & 0xFFu));
    reply += header;
    // The pixels follow the header directly, width x height bytes.
    reply.append(reinterpret_cast<const char*>(image.pixels.data()), pixels);
    return reply;
}

std::atomic<std::size_t>& saved_image_count() {
    // One process-wide counter shared by every save, raised and lowered atomically.
    static std::atomic<std::size_t> count{0};
    return count;
}

std::span<const CommandEntry> command_table() { return kCommands; }

Result<Reply, CommandError> estimate_patterns_of(const Shared& shared, const std::vector<Pattern>& patterns,
                                                 std::optional<double> current) {
    // The current is passed on as given, empty when the page sent none.
    Result<std::vector<PatternEstimate>> estimates = shared.gateway->estimate_patterns(patterns, current);
    if (!estimates) return refusal(estimates.error());
    return Reply::json(json::to_compact(estimates.value()));
}

Result<Args*, CommandError> PageCall::args() {
    if (!args_) {
        // The text is parsed only once. Either Args or the failure is kept, so every later
        // `args()` call returns the same result.
        Result<json::Value, CommandError> tree = parse_args(text_);
        if (tree) {
            args_.emplace(Args(entry_->name, std::move(tree).value()));
            // The call's locale is copied onto Args, which the bodies read through
            // `args.locale()`.
            args_->value().set_locale(locale_);
        } else {
            args_.emplace(std::move(tree).error());
        }
        // The text is not needed any more.
        std::string().swap(text_);
    }
    if (!*args_) return args_->error();
    return &args_->value();
}

bool PageCall::only_reads() {
    // Commands with a fixed effect answer from the table. An `operate` call only reads when its
    // operation is GetState; arguments or an operation that cannot be read count as changing.
    if (entry_->effect != Effect::by_operation) return entry_->effect == Effect::reads;
    const Result<Args*, CommandError> read = args();
    if (!read) return false;
    const Result<Operation, CommandError>& op = read.value()->operation();
    return op && std::holds_alternative<op::GetState>(*op);
}

RunsOn PageCall::lane() {
    // Only `operate` calls with at most 4096 bytes of arguments are parsed to choose a lane;
    // larger ones keep the table's lane and are parsed later by the body.
    constexpr std::size_t kPeekedArgs = 4096;
    if (entry_->name != "operate" || size_ > kPeekedArgs) return entry_->runs;
    const Result<Args*, CommandError> read = args();
    if (!read) return entry_->runs;
    const Result<Operation, CommandError>& op = read.value()->operation();
    if (!op) return entry_->runs;
    // GetState runs on the quick lane and AutoFunction on the blocking one; every other operation
    // keeps the table's lane.
    if (std::holds_alternative<op::GetState>(*op)) return RunsOn::quick;
    if (std::holds_alternative<op::AutoFunction>(*op)) return RunsOn::blocking;
    return entry_->runs;
}

bool call_only_reads(const CommandEntry& entry, std::string_view args) {
    // A throwaway PageCall is built from a copy of the text, so the caller's text is untouched.
    return PageCall(entry, std::string(args)).only_reads();
}

RunsOn lane_of(const CommandEntry& entry, std::string_view args) {
    return PageCall(entry, std::string(args)).lane();
}

const CommandEntry* find_command(std::string_view name) {
    // A linear search over the 27 entries; the first entry whose name matches wins.
    for (const auto& entry : kCommands) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

std::string command_not_found(std::string_view name) {
    // The name is quoted through the UTF-8 helper before it goes into the text.
    return "Command " + json::utf8::quoted_input(name) + " not found";
}

bool dispatch_command(const Shared& shared, std::string_view name, std::string args, ReplyChannel& reply,
                      Locale locale) {
    const CommandEntry* entry = find_command(name);
    // An unknown name returns false and leaves `reply` unanswered, so the caller must answer it,
    // as `call_command` does.
    if (entry == nullptr) return false;
    PageCall call(*entry, std::move(args));
    call.set_locale(locale);
    dispatch_call(shared, std::move(call), reply);
    return true;
}

void dispatch_call(const Shared& shared, PageCall call, ReplyChannel& reply, const RenderClient& client) {
    // The banded path gets the first chance; when it takes the call, nothing below runs.
    if (dispatch_in_bands(shared, call, reply, client)) return;
    const RunsOn lane = call.lane();
    if (lane == RunsOn::dispatcher) {
        // Dispatcher-lane calls run at once on this thread, with task 0.
        reply.send(run_body(call, shared, 0, reply.caller_gone()));
        return;
    }
    // Each spawned call gets its own task number, which names it in panic texts.
    const std::uint64_t task = Runtime::next_task_id();
    // The job takes the call and the reply channel with it, so the reply is sent from whichever
    // pool runs it.
    Job job = [shared, call = std::move(call), task, reply = std::move(reply)]() mutable {
        reply.send(run_body(call, shared, task, reply.caller_gone()));
    };
    switch (lane) {
        // Blocking calls go to the render pool together with the client.
        case RunsOn::blocking: Runtime::instance().spawn_render(client, std::move(job)); break;
        case RunsOn::quick: Runtime::instance().spawn_quick(std::move(job)); break;
        default: Runtime::instance().spawn(std::move(job)); break;
    }
}

Reply call_command(const Shared& shared, std::string_view name, std::string args, Locale locale) {
    // The promise is shared with the sink, so the reply can be set from any pool thread while this
    // thread waits on the future.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    ReplyChannel channel([promise](Reply r) { promise->set_value(std::move(r)); });
    if (!dispatch_command(shared, name, std::move(args), channel, locale)) {
        channel.send(Reply::error(command_not_found(name)));
    }
    // This blocks until the reply arrives. A channel dropped without a reply still sends its
    // error, so the future always receives a value.
    return future.get();
}

Reply run_command_here(const Shared& shared, std::string_view name, const std::string& args, Locale locale) {
    const CommandEntry* entry = find_command(name);
    if (entry == nullptr) return Reply::error(command_not_found(name));
    PageCall call(*entry, args);
    call.set_locale(locale);
    // The body runs on this thread whatever its lane, with no caller-gone signal and task 0; the
    // banded path is never tried.
    return run_body(call, shared, 0, {});
}

}  // namespace korvel
