#pragma once
// The page's named commands: the reply channel, the argument plumbing, the command table and
// the dispatcher that the window's bridge and the test host both call.
//
// A call is a command name and the text of one JSON object of named arguments. The dispatcher
// looks the name up (exact, case-sensitive), then either runs the command at once on the
// calling thread or moves the whole call into a task on the runtime. Each handled call gets
// exactly one reply: JSON text, raw bytes (the image commands), or a plain error text.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/commands/command_error.hpp"
#include "app/commands/render_turns.hpp"
#include "app/commands/shared.hpp"
#include "core/base/result.hpp"
#include "core/gateway/gateway.hpp"
#include "json/error.hpp"
#include "json/record.hpp"
#include "json/value.hpp"

namespace korvel {

struct Reply {
    enum class Kind : std::uint8_t { json, bytes, error };
    Kind kind = Kind::json;
    std::string body;
    // The state the command answered with, for a command whose JSON reply is the state view
    // (gRPC's Session calls answer with it as a StateReply).
    std::optional<StateView> state;
    // An error's message, which the door renders in its caller's locale; `body` is its zh-CN text.
    std::optional<Message> message;

    static Reply json(std::string text) { return {Kind::json, std::move(text), std::nullopt, std::nullopt}; }
    static Reply bytes(std::string data) {
        return {Kind::bytes, std::move(data), std::nullopt, std::nullopt};
    }
    static Reply error(std::string text) {
        return {Kind::error, std::move(text), std::nullopt, std::nullopt};
    }
    static Reply error(const CommandError& error) {
        return {Kind::error, error.text(), std::nullopt, error.message()};
    }
    static Reply null() { return json("null"); }
    bool ok() const { return kind != Kind::error; }
    // An error's text in `locale`.
    std::string error_text(Locale locale) const {
        return message && locale != Locale::zh_CN ? message->render(locale) : body;
    }
};

// Where the one reply of a call goes. Move-only; the reply is sent at most once, and a channel
// dropped without a reply (a job lost on its way) sends an error, so no caller waits forever.
// A channel may also say whether its caller has gone (a closed connection), so that a long
// command can stop working for nobody.
class ReplyChannel {
public:
    using Sink = std::function<void(Reply)>;

    ReplyChannel() = default;
    explicit ReplyChannel(Sink sink, CallerGone gone = {}) : sink_(std::move(sink)), gone_(std::move(gone)) {}
    ReplyChannel(ReplyChannel&& other) noexcept
        : sink_(std::exchange(other.sink_, nullptr)), gone_(std::move(other.gone_)) {}
    ReplyChannel& operator=(ReplyChannel&& other) noexcept;
    ReplyChannel(const ReplyChannel&) = delete;
    ReplyChannel& operator=(const ReplyChannel&) = delete;
    ~ReplyChannel();

    // True until the reply has been sent (or the channel moved away).
    bool open() const { return static_cast<bool>(sink_); }
    void send(Reply reply);
    // Whether the caller has gone; empty when the channel cannot tell.
    const CallerGone& caller_gone() const { return gone_; }

private:
    Sink sink_;
    CallerGone gone_;
};

// A call's argument object. `get` reads one member with its JSON reader; every failure is
// the dispatcher's "invalid args" text.
class Args {
public:
    Args(std::string_view command, json::Value tree, CallerGone gone = {})
        : command_(command), tree_(std::move(tree)), gone_(std::move(gone)) {}

    // `operate`'s operation, the member "op": read once, by the first that asks (the lane
    // choice, the viewer check or the command).
    const Result<Operation, CommandError>& operation() const;

    template <class T>
    Result<T, CommandError> get(std::string_view key) const {
        return read(key, [](const json::Value& v) { return json::read_value<T>(v, {json::ReadPath::tree}); });
    }

    // The member read by a reader of its own (one that returns Result<T, json::JsonError>).
    template <class Reader>
    auto read(std::string_view key, Reader reader) const
        -> Result<std::remove_cvref_t<decltype(*reader(std::declval<const json::Value&>()))>, CommandError> {
        KORVEL_ASSIGN_OR_RETURN(const json::Value* v, member(key));
        auto read = reader(*v);
        if (!read.ok()) return CommandError(std::string(key), invalid(key, read.error().text()));
        return std::move(read).value();
    }

    // The member's JSON value as it is; fails only when the member is missing.
    Result<const json::Value*, CommandError> member(std::string_view key) const;
    // Whether an optional member is given (present and not null).
    bool given(std::string_view key) const;
    // The "invalid args" text for a member whose value the command itself refuses, naming the
    // member as one the command could not read (gRPC callers get INVALID_ARGUMENT about it).
    CommandError refused(std::string_view key, std::string_view reason) const {
        return CommandError(std::string(key), invalid(key, reason));
    }

    std::string_view command() const { return command_; }
    // The caller's locale, in which the reply's texts are written (the door sets it; zh-CN
    // unless the caller asked otherwise).
    Locale locale() const { return locale_; }
    void set_locale(Locale locale) { locale_ = locale; }
    // Whether the caller has gone (see `ReplyChannel`).
    const CallerGone& caller_gone() const { return gone_; }
    void set_caller_gone(CallerGone gone) { gone_ = std::move(gone); }

private:
    std::string invalid(std::string_view key, std::string_view reason) const;

    std::string_view command_;
    json::Value tree_;
    CallerGone gone_;
    Locale locale_ = Locale::zh_CN;
    // Used by one thread at a time, as the call moves from the dispatcher to its lane.
    mutable std::optional<Result<Operation, CommandError>> operation_;
};

// Where a command's body runs: at once on the thread that delivered the call (the window's
// event loop), as a task on a runtime worker, as a task on the runtime's blocking pool, or on
// its quick lane (calls that only read the state, which must never queue behind long ones).
enum class RunsOn : std::uint8_t { dispatcher, worker, blocking, quick };

// What a command does to the simulator, its files and its training: only reads (a viewer may
// call it), changes, or, for `operate`, whatever its operation does (only get_state reads).
enum class Effect : std::uint8_t { reads, changes, by_operation };

struct CommandEntry {
    std::string_view name;
    RunsOn runs;
    Effect effect;
    // The success reply, or the failure text.
    Result<Reply, CommandError> (*body)(const Shared& shared, const Args& args);
};

std::span<const CommandEntry> command_table();

// `save_image`'s bounds: the page's filter text written into the files, and how many images one
// run of the program saves (each up to 64 MiB of pixels twice over: a page left clicking must not
// fill the disk).
inline constexpr std::size_t kMaxImageFilterBytes = 256;
inline constexpr std::size_t kMaxSavedImages = 500;
// How many images this run has saved so far; tests set it to reach the bound.
std::atomic<std::size_t>& saved_image_count();

// "invalid args `<key>` for command `<command>`: <reason>", the text of an argument a command
// cannot read or refuses.
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);
// A required argument that is not there ("command <command> missing required key <key>").
CommandError missing_arg(std::string_view command, std::string_view key);

// The commands with arguments, run with typed ones: the page's call reads them from its
// argument object, gRPC's Session from its request message (app/commands/session_calls.cpp).
Result<Reply, CommandError> estimate_patterns_of(const Shared& shared, const std::vector<Pattern>& patterns,
                                                 std::optional<double> current = std::nullopt);
// training_start: the scenario an id names, from the catalogue as the Scenarios folder stands
// now (an id that names none is refused as `id`, listing the ids on offer); then the start.
Result<ScenarioId, CommandError> training_scenario(const Shared& shared, const std::string& id);
// The `*_of` commands that take a locale write their reply's texts in it.
Result<Reply, CommandError> training_start_of(const Shared& shared, const TrainingStart& start,
                                              Locale locale = Locale::zh_CN);
Result<Reply, CommandError> training_verify_of(const Shared& shared, const std::string& name,
                                               Locale locale = Locale::zh_CN);
Result<Reply, CommandError> training_debrief_of(const Shared& shared,
                                                const std::optional<Recording>& recording,
                                                Locale locale = Locale::zh_CN);
Result<Reply, CommandError> recording_save_of(const Shared& shared, const std::string& name);
Result<Reply, CommandError> recording_load_of(const Shared& shared, const std::string& name);
Result<Reply, CommandError> restore_of(const Shared& shared, const Recording& recording, std::uint64_t upto,
                                       Locale locale = Locale::zh_CN);
Result<Reply, CommandError> library_load_of(const Shared& shared, const std::string& list);
Result<Reply, CommandError> library_save_of(const Shared& shared, const std::string& list,
                                            const json::Value& items);
const CommandEntry* find_command(std::string_view name);

// One call of a command: its argument text, parsed at most once, by the first of the lane
// choice, the viewer check and the command that needs it; the others share what it read. The
// text is parsed where it is first needed, so a long one (a recording) is parsed on its lane,
// never on the thread that dispatches. An empty text stands for {}.
class PageCall {
public:
    PageCall(const CommandEntry& entry, std::string text)
        : entry_(&entry), text_(std::move(text)), size_(text_.size()) {}

    const CommandEntry& entry() const { return *entry_; }
    // The caller's locale (see `Args::locale`).
    Locale locale() const { return locale_; }
    void set_locale(Locale locale) { locale_ = locale; }
    // The argument object, or why the text is not one.
    Result<Args*, CommandError> args();

    // Whether the call only reads. An `operate` call whose operation does not read as a
    // get_state counts as a change.
    bool only_reads();
    // Where the call runs. Mostly the entry's own place; an `operate` call goes by its
    // operation: get_state on the quick lane, an auto function (which renders for seconds) on
    // the blocking pool beside the images. An `operate` text too long to be only a name and a
    // few numbers (a pattern list) is no quick call and is not read here.
    RunsOn lane();

private:
    const CommandEntry* entry_;
    std::string text_;  // emptied once parsed
    std::size_t size_;
    Locale locale_ = Locale::zh_CN;
    std::optional<Result<Args, CommandError>> args_;
};

// Whether one call of `entry` with the argument text `args` only reads (`PageCall::only_reads`).
bool call_only_reads(const CommandEntry& entry, std::string_view args);

// Where one call of `entry` runs (`PageCall::lane`).
RunsOn lane_of(const CommandEntry& entry, std::string_view args);

// The request of an image command, with the page's reduced-area region when it names one.
Result<ImageRequest, CommandError> image_request_of(const Args& args);

// The reply of the image commands, in one block: the header length N (unsigned 32-bit,
// little-endian), N bytes of compact JSON {beam, height, pixel_size, state, width} whose
// objects hold their keys in ascending byte order at every depth, then the width x height grey
// levels row by row. A pixel size that is not finite is written as null.
std::string build_image_reply(GrabbedImage image);

// "Command <name> not found": the bridge's answer to a call that nothing handled.
std::string command_not_found(std::string_view name);

// Takes one call. An unknown name: returns false, runs nothing and leaves `reply` untouched.
// Otherwise takes `reply` (answering it at once, or moving it into a task) and returns true.
// `locale` is the caller's (see `Args::locale`).
bool dispatch_command(const Shared& shared, std::string_view name, std::string args, ReplyChannel& reply,
                      Locale locale = Locale::zh_CN);

// Takes one call whose entry is known, with whatever of its arguments was read already. A call
// that renders waits for its turn among `client`'s (app/commands/render_turns.hpp).
void dispatch_call(const Shared& shared, PageCall call, ReplyChannel& reply, const RenderClient& client = {});

// Dispatches one call and waits for its reply; an unknown name gets the not-found error.
// For tests and the test host; never call it on a thread that an asynchronous reply needs.
Reply call_command(const Shared& shared, std::string_view name, std::string args,
                   Locale locale = Locale::zh_CN);

// Runs one call on the calling thread, now, whatever lane its command would take: for the stops,
// which must never queue behind another call. An unknown name gets the not-found error.
Reply run_command_here(const Shared& shared, std::string_view name, const std::string& args,
                       Locale locale = Locale::zh_CN);

}  // namespace korvel
