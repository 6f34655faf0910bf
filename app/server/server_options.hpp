#pragma once
// korvel-server's command line and environment, read and checked before anything starts.
//
//   --http ADDR          KORVEL_HTTP_ADDR    the page and its commands (default 127.0.0.1:8080)
//   --grpc ADDR          KORVEL_GRPC_ADDR    the gRPC service (default 127.0.0.1:50051)
//   --data-dir DIR       KORVEL_DATA_DIR     the data folder (default: the desktop program's)
//   --token-file FILE    KORVEL_TOKEN_FILE   the access token, read from a file
//                        KORVEL_TOKEN        the access token itself
//   --viewer-token-file FILE  KORVEL_VIEWER_TOKEN_FILE   a token that may only watch, from a file
//                        KORVEL_VIEWER_TOKEN the viewer token itself
//   --tls-cert FILE      KORVEL_TLS_CERT     TLS for both, with this certificate chain (PEM)
//   --tls-key FILE       KORVEL_TLS_KEY      ... and its private key (PEM)
//   --behind-tls-proxy   KORVEL_BEHIND_TLS_PROXY=1   a TLS-terminating proxy stands in front
//   --probe URL          checks that URL answers 200, for a container's health check
//   --agent-tiers LIST   KORVEL_AGENT_TIERS  the agents' tool tiers served (default
//                        observe,imaging,motion; destructive only when named)
//   --mcp-stdio          MCP on standard input and output, with a simulator of its own; HTTP
//                        and gRPC only when their address is given
//
// An option wins over its variable; an empty variable counts as unset. What is refused, and
// why:
//   - a token on the command line (--token): other users of the machine can read it there;
//   - an address that is no IP literal with a port (no name is looked up);
//   - an address that is not loopback without a token: anyone who reaches it could drive the
//     simulator;
//   - an address that is not loopback without TLS, unless --behind-tls-proxy says a proxy in
//     front encrypts: the token and the cookie would cross the network in the clear;
//   - a token shorter than 16 characters, or with spaces or other than visible ASCII;
//   - a viewer token without an access token, or equal to it;
//   - the token given both in a file and in KORVEL_TOKEN, a certificate without its key or the
//     key without its certificate: which one was meant is not clear.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "app/http/probe.hpp"
#include "app/http/tls.hpp"
#include "app/mcp/tools.hpp"
#include "core/base/result.hpp"
#include "net/socket_address.hpp"

namespace korvel {

inline constexpr const char* kDefaultHttpAddress = "127.0.0.1:8080";

struct ServerOptions {
    SocketAddress http;
    // Off only with --mcp-stdio when no HTTP address is given.
    bool serve_http = true;
    // No service at all in the page host; the text is then only what the page's badge shows.
    std::optional<SocketAddress> grpc;
    std::string grpc_text;  // the gRPC address as given
    std::optional<std::filesystem::path> data_dir;  // absolute
    std::optional<std::string> token;
    std::optional<std::string> viewer_token;  // may only watch; only beside `token`
    std::optional<tls::Files> tls;
    bool behind_tls_proxy = false;
    bool log_requests = true;
    // Write the recording into the data folder every `autosave_period` while it changes, and
    // when stopped by a signal.
    bool autosave = true;
    std::chrono::seconds autosave_period{30};
    // The agents' tool tiers, over /mcp and standard input and output.
    mcp::Tiers agent_tiers = mcp::default_tiers();
    // MCP on standard input and output; standard output then carries nothing else.
    bool mcp_stdio = false;
};

struct ServerCommand {
    enum class Action { serve, help, probe };
    Action action = Action::serve;
    ServerOptions options;
    std::string probe_url;  // for Action::probe
};

// A variable's value; nothing when unset.
using Environment = std::function<std::optional<std::string>(const char* name)>;

// The process's own environment.
Environment process_environment();

// Reads the arguments (without the program name) and the environment; the text says what is
// wrong. The token file is read here. With --probe the access rules are not checked: a health
// check runs with whatever environment the server had.
Result<ServerCommand, std::string> parse_server_command(std::span<const std::string> args,
                                                        const Environment& env);

// The most bytes a token file may hold.
inline constexpr std::size_t kMaxTokenFileBytes = 4096;

// A token file's text: a regular file of at most kMaxTokenFileBytes (never a device, a FIFO or a
// folder, which would hang or fill the memory); the text says why not.
struct TokenFileError {
    std::string text;
};
Result<std::string, TokenFileError> read_token_text(const std::string& path);

// What --help prints.
std::string server_usage();

// The URL --probe takes: an http or https URL with an IP literal and a port, or a path alone
// ("/healthz"), which means this server's own HTTP address as the options give it (the
// any-address as loopback) with https when TLS is on.
Result<ProbeUrl, std::string> resolve_probe_url(const std::string& url, const ServerOptions& options);

}  // namespace korvel
