#pragma once
// The simulator as a Model Context Protocol server (revision 2025-11-25): JSON-RPC 2.0
// messages in, responses out, whatever carries them (the HTTP host's /mcp, or standard input
// and output). Served: initialize (with the tools capability), ping, tools/list, tools/call and
// the client's notifications; no resources, prompts, sampling, logging or sessions.
//
// Each message is handled on its own, on the caller's thread: the server keeps no state between
// messages beyond the armed tiers, so any number of clients may call at once, and a stop sent
// while another call runs is answered at once.

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/shared.hpp"
#include "app/mcp/tools.hpp"

namespace korvel::mcp {

// The revision this server speaks, and the earlier ones it answers the same way.
inline constexpr std::string_view kProtocolVersion = "2025-11-25";
bool supported_protocol_version(std::string_view version);

// Who is calling: a viewer (the watch-only token) is served the observe tier only.
struct Caller {
    bool viewer = false;
    // The refusals' language (the HTTP door's Accept-Language).
    Locale locale = Locale::zh_CN;
};

// What one message comes to.
struct Answer {
    // The response to a request; nothing for a notification or a client's response.
    std::optional<std::string> body;
    // The message was no JSON, or no JSON-RPC message at all (HTTP answers 400).
    bool malformed = false;
};

class Server {
public:
    Server(Shared shared, Tiers armed) : shared_(std::move(shared)), armed_(armed) {}

    Answer handle(std::string_view message, Caller caller) const;

    Tiers armed() const { return armed_; }
    // The tiers a caller is served.
    Tiers served_tiers(Caller caller) const;

private:
    Shared shared_;
    Tiers armed_;
    // The viewer's image in progress: the one it may have at a time.
    mutable std::atomic<bool> viewer_rendering_{false};
};

}  // namespace korvel::mcp
