#pragma once
// One line on standard error per request the server answers, HTTP and gRPC alike:
//
//     GET /index.html 200 3ms 127.0.0.1:40112
//     gRPC /korvel.v1.Microscope/GetState OK 12ms 127.0.0.1:40114
//
// method (or "gRPC"), the path without its query or the call, the status, milliseconds and
// the peer. A query never appears (the one-time login link carries the token there), nor any
// header or body. Bytes a client chose that are not visible ASCII are written as "?", so a
// request cannot forge or break a line.

#include <chrono>
#include <string>
#include <string_view>

namespace korvel {

// The line without its line feed.
std::string request_log_line(std::string_view method, std::string_view path, std::string_view status,
                             std::chrono::steady_clock::duration took, std::string_view peer);

// Writes the line and a line feed on standard error in one write.
void log_request(std::string_view method, std::string_view path, std::string_view status,
                 std::chrono::steady_clock::duration took, std::string_view peer);

// A line of the server's own (start, stop, refusals) on standard error: "korvel-server: <text>",
// or the name `set_log_program` gave (a literal: it is kept as given), set before any thread logs.
void log_server(std::string_view text);
void set_log_program(std::string_view name);

}  // namespace korvel
