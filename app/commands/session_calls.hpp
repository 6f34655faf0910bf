#pragma once
// korvel.v1.Session's unary calls: each runs one page command (app/commands/commands.hpp) with the
// typed arguments its request decodes into, so it has the command's checks, texts and recording.
// One row per call; a new call is one row (and, for arguments, one function handing the
// request's fields to the command's typed part), a new request message one struct and its field
// table (rpc/messages.hpp).

#include <span>
#include <string_view>
#include <vector>

#include "app/commands/command_error.hpp"
#include "app/commands/commands.hpp"
#include "app/commands/shared.hpp"
#include "rpc/service.hpp"
#include "rpc/session_wire.hpp"

namespace korvel {

// What a command's reply becomes on the wire.
enum class SessionReply : std::uint8_t {
    json,   // JsonReply with the command's JSON text
    state,  // StateReply: the state the command answered with (its reply's state view)
    image,  // GrabImageReply
};

struct SessionCall {
    std::string_view method;   // "TrainingStart": the path is /korvel.v1.Session/<method>
    std::string_view command;  // the page command it runs
    // Decodes the request straight into the command's typed arguments and runs the command
    // with them; a call without arguments runs the command's body. For an image reply, the
    // reply's body is the encoded GrabImageReply (GrabPreview runs the gateway call its command
    // makes, since the page's image reply carries the state as JSON only). The reply's texts are
    // in `locale`, the caller's.
    Result<Reply, rpc::Status> (*run)(const Shared& shared, std::string_view bytes, Locale locale) = nullptr;
    SessionReply reply = SessionReply::json;
};

std::span<const SessionCall> session_calls();

// The status of a command's failure: the core's refusal as Microscope's calls answer it
// (OUT_OF_RANGE with its bounds, or FAILED_PRECONDITION), an argument the command could not
// read as INVALID_ARGUMENT about that argument, anything else FAILED_PRECONDITION.
rpc::Status status_of(const CommandError& error);

// The calls as the service serves them, running the commands on `shared`.
std::vector<rpc::ServiceMethod> session_methods(const Shared& shared);

}  // namespace korvel
