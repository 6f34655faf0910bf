#pragma once
// The server's life: start the simulator, the gRPC service and the HTTP host, serve until
// SIGTERM or SIGINT, then stop in order.
//
// On the first signal: stop taking requests and calls, let those under way finish (gRPC calls
// still running after a few seconds are cancelled), write the recording as the autosave
// (app/commands/autosave.hpp), exit 0; all within kStopDeadline, whatever hangs. A second
// signal ends the process at once.

#include <chrono>

#include "app/server/server_options.hpp"

namespace korvel {

inline constexpr auto kStopDeadline = std::chrono::seconds(9);

// Blocks SIGTERM and SIGINT for the calling thread and every thread started after (the server
// takes them with sigwait), and ignores SIGPIPE (a client that goes away mid-answer is no
// reason to end). Call first thing in main, before any thread exists.
void prepare_signals();

// Serves with `options` until stopped; returns the exit status (1 when it could not start).
int run_server(ServerOptions options);

}  // namespace korvel
