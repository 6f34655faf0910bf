#pragma once
// MCP over standard input and output: one JSON-RPC message per line in, one response per line
// out, and nothing else on the output (whatever else the process writes goes to standard error).

#include <functional>
#include <optional>
#include <string>

namespace korvel::mcp {

// One message in, its response out (nothing for a notification): `Server::handle`'s body.
using MessageHandler = std::function<std::optional<std::string>(const std::string& message)>;

// Reads messages from `in_fd` until it ends and writes each response as one line to `out_fd`.
// Every request runs on a thread of its own, so that a stop is answered while a long call is
// under way; responses go out in the order they are ready. Returns once the input has ended and
// every request read has been answered.
void serve_stdio(const MessageHandler& handle, int in_fd, int out_fd);

}  // namespace korvel::mcp
