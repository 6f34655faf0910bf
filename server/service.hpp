#pragma once
// The remote-control service: gRPC korvel.v1.Microscope on one TCP address, answering from the
// same gateway as the desktop window.
//
// The desktop program hands `serve_remote_control` to start-up, which runs it as a detached task
// before the window is built:
//
//     serve_remote_control(address, gateway,
//                          [status](std::string text) { status->set(std::move(text)); },
//                          [](std::function<void()> job) { runtime.spawn_blocking(std::move(job)); });
//
// It serves for as long as the process lives. When the address does not parse or cannot be
// bound it writes one line on standard error, replaces the status text with
// "gRPC {address} 未启动：{reason}" and returns.

#include <functional>
#include <memory>
#include <string>

#include "core/gateway/gateway.hpp"

namespace korvel::rpc {

// Replaces the service's status text (the one the page shows).
using StatusSink = std::function<void(std::string text)>;

// Queues a job on the shared pool for blocking work. Every job queued must be run, once.
using BlockingExecutor = std::function<void(std::function<void()> job)>;

// A serving service. Destroying it stops serving: calls in flight are cancelled and waited for.
class RemoteControl {
public:
    struct Impl;
    explicit RemoteControl(std::unique_ptr<Impl> impl);
    ~RemoteControl();

    RemoteControl(const RemoteControl&) = delete;
    RemoteControl& operator=(const RemoteControl&) = delete;

    // The bound port: the one asked for, or the one the system chose for port 0.
    int port() const;
    // Blocks until the service is stopped (in the program: never).
    void wait();

private:
    std::unique_ptr<Impl> impl_;
};

// Starts serving on `address` (an IPv4 literal and a port, or a bracketed IPv6 literal and a
// port) and returns at once. The calls that render (GrabImage, RunAutoFunction) run through
// `blocking`; without one the service makes its own pool of blocking threads for them. Every
// other call runs on a pool of the service's own, so cheap calls never queue behind renders. Returns nothing when it could not start,
// after the standard-error line and `set_status` with the failure text.
std::unique_ptr<RemoteControl> start_remote_control(const std::string& address,
                                                    std::shared_ptr<Gateway> gateway, StatusSink set_status,
                                                    BlockingExecutor blocking = {});

// The service as one task: starts it and serves until the process ends; returns only when it
// could not start.
void serve_remote_control(std::string address, std::shared_ptr<Gateway> gateway, StatusSink set_status,
                          BlockingExecutor blocking = {});

}  // namespace korvel::rpc
