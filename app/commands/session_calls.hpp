#pragma once
// korvel.v1.Session's unary calls: each runs one page command (app/commands/commands.hpp) with the
// argument object its request becomes, so it has the command's checks, texts and recording.
// One row per call; a new call is one row, and a new request message one struct and its field
// table (rpc/messages.hpp).

#include <span>
#include <string_view>
#include <vector>

#include "app/commands/command_error.hpp"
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
    // Decodes the request into the command's argument object.
    Result<json::Value, rpc::Status> (*read)(std::string_view bytes) = nullptr;
    SessionReply reply = SessionReply::json;
    // Or a call that decodes its request straight into the command's typed arguments and runs
    // the command with them (EstimatePatterns), or runs the gateway function its command calls
    // (GrabPreview: the page's reply is an image, not a gRPC one).
    Result<std::string, rpc::Status> (*run)(const Shared& shared, std::string_view bytes) = nullptr;
};

std::span<const SessionCall> session_calls();

// The status of a command's failure: the core's refusal as Microscope's calls answer it
// (OUT_OF_RANGE with its bounds, or FAILED_PRECONDITION), an argument the command could not
// read as INVALID_ARGUMENT about that argument, anything else FAILED_PRECONDITION.
rpc::Status status_of(const CommandError& error);

// The calls as the service serves them, running the commands on `shared`.
std::vector<rpc::ServiceMethod> session_methods(const Shared& shared);

}  // namespace korvel
