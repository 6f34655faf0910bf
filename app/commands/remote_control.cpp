/*
 * Adapts the remote-control service to the program's runtime. It turns the shared status text into
 * a status sink, queues the service's blocking work on the runtime's blocking pool, and gives each
 * gRPC peer its own render turn. The task lambda puts these together with the session's page
 * methods and serves on the given address.
 */
#include "app/commands/remote_control.hpp"

#include <functional>
#include <string>
#include <utility>

#include "app/commands/runtime.hpp"
#include "app/commands/session_calls.hpp"

namespace korvel {

rpc::StatusSink status_sink(std::shared_ptr<StatusText> status) {
    return [status = std::move(status)](std::string text) { status->set(std::move(text)); };
}

rpc::BlockingExecutor runtime_blocking_executor() {
    return [](std::function<void()> job) { Runtime::instance().spawn_blocking(std::move(job)); };
}

std::function<void(std::string_view peer, std::function<void()> job)> runtime_render_turns() {
    return [](std::string_view peer, std::function<void()> job) {
        // Each peer becomes its own client, keyed by "grpc " and the peer name and never marked
        // first, so its renders take turns with everyone else's.
        Runtime::instance().spawn_render(RenderClient{"grpc " + std::string(peer), false}, std::move(job));
    };
}

RemoteControlTask remote_control_task() {
    return [](std::string address, std::shared_ptr<Gateway> gateway, std::shared_ptr<StatusText> status) {
        // Session's calls run the page commands on the same gateway.
        rpc::ServiceOptions options;
        // The session methods get the same gateway and status as the service, so page commands
        // over gRPC act on the same state.
        options.methods = session_methods(Shared{gateway, status});
        options.render_for = runtime_render_turns();
        rpc::serve_remote_control(std::move(address), std::move(gateway), status_sink(std::move(status)),
                                  runtime_blocking_executor(), std::move(options));
    };
}

}  // namespace korvel
