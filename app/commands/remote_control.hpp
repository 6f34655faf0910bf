#pragma once
// Start-up's side of the remote-control service: the service task that start-up starts before
// the window, with the status text and the runtime's blocking pool handed to it.

#include <memory>

#include "app/commands/shared.hpp"
#include "rpc/service.hpp"

namespace korvel {

// Replaces the shared status text (the service does so once, when it cannot start).
rpc::StatusSink status_sink(std::shared_ptr<StatusText> status);

// Queues the service's gateway work on the runtime's blocking pool, beside the image renders,
// so that the program has one bound on the threads that hold the simulator busy.
rpc::BlockingExecutor runtime_blocking_executor();

// Queues a client's render on the same pool in its turn among the clients' renders (each gRPC
// connection its own client; app/commands/render_turns.hpp).
std::function<void(std::string_view peer, std::function<void()> job)> runtime_render_turns();

// The service as start-up runs it: serves on the address for the rest of the process, and
// reports a failure to start on standard error and in the status text.
RemoteControlTask remote_control_task();

}  // namespace korvel
