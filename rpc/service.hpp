#pragma once
// The remote-control service: gRPC korvel.v1.Microscope, and korvel.v1.Session beside it, on one
// TCP address, answering from the same gateway as the desktop window.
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

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/gateway/gateway.hpp"
#include "rpc/calls.hpp"
#include "rpc/status.hpp"

namespace korvel::rpc {

// Replaces the service's status text (the one the page shows).
using StatusSink = std::function<void(std::string text)>;

// Queues a job on the shared pool for blocking work. Every job queued must be run, once.
using BlockingExecutor = std::function<void(std::function<void()> job)>;

// Whether a call may run, decided from its "authorization" metadata before its request is read.
enum class Admission : std::uint8_t {
    allowed,
    read_only,        // the viewer's credentials: calls that only read run, the others are
                      // answered PERMISSION_DENIED with kReadOnlyRefusal
    unauthenticated,  // answered UNAUTHENTICATED, with no message
    throttled,        // answered RESOURCE_EXHAUSTED, with no message: too many failures lately
};

// The refusal a viewer gets for a call that would change the simulator (a catalogue key, in
// the caller's locale).
inline constexpr std::string_view kReadOnlyRefusal = "door.viewer_read_only";

// The viewer may watch, not load the renderer for the trainee: its images are at most
// kViewerImageSide a side and made one at a time, its debriefs at most one per
// kViewerDebriefInterval. Refused in these words, on every door (the page's HTTP commands
// answer 403 and 429, this service PERMISSION_DENIED and RESOURCE_EXHAUSTED); the texts are
// catalogue keys, rendered in the caller's locale.
inline constexpr std::uint32_t kViewerImageSide = 2048;
inline constexpr std::chrono::seconds kViewerDebriefInterval{10};
inline constexpr std::string_view kViewerImageSizeText = "door.viewer_image_size";
inline constexpr std::string_view kViewerOneImageText = "door.viewer_one_image";
inline constexpr std::string_view kViewerDebriefText = "door.viewer_debrief_often";

// One finished call, for a log line.
struct CallRecord {
    std::string_view method;  // the request path as the client sent it
    int code = 0;             // the gRPC status code
    std::chrono::steady_clock::duration took{};
    std::string_view peer;  // the framework's form: "ipv4:127.0.0.1:40112"
};

// The path of the state stream (rpc/watch.hpp), which every service serves.
inline constexpr std::string_view kWatchStatePath = "/korvel.v1.Session/WatchState";

// What the programs add to the service.
struct ServiceOptions {
    // PEM texts of the certificate chain and its private key: the service speaks TLS. Plain
    // TCP when both are empty.
    std::string tls_certificate_chain;
    std::string tls_private_key;
    // Asked for every call with the value of its "authorization" metadata (empty when there is
    // none; a call with several is never allowed) and its peer. Every call runs without it.
    // A read-only admission lets through the calls that only read: GetState, GetPresets,
    // GrabImage, WatchState and the Session methods that only read.
    std::function<Admission(std::string_view authorization, std::string_view peer)> admit;
    // Told about every call once it has ended.
    std::function<void(const CallRecord&)> log;
    // Queues a render (GrabImage, RunAutoFunction, a Session call that renders) of the client
    // `peer` (the framework's form: one per connection), so that the program serves its
    // clients' renders in turn. Unset: renders go to the blocking executor as they come.
    std::function<void(std::string_view peer, std::function<void()> job)> render_for;
    // The calls of korvel.v1.Session that run page commands (app/commands/session_calls.hpp),
    // served beside Microscope's in the one table of methods.
    std::vector<ServiceMethod> methods;
};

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
    // Blocks until the service is stopped (in the desktop program: never).
    void wait();
    // Stops taking calls and ends the state streams; calls still running at `deadline` are
    // cancelled. Returns when every call has ended.
    void shutdown(std::chrono::system_clock::time_point deadline);

private:
    std::unique_ptr<Impl> impl_;
};

// Starts serving on `address` (an IPv4 literal and a port, or a bracketed IPv6 literal and a
// port) and returns at once. The calls that render (GrabImage, RunAutoFunction) run through
// `blocking`; without one the service makes its own pool of blocking threads for them, at the
// lowered priority of a loop's helpers (core/base/parallel.hpp). Every other call runs on a pool
// of the service's own at the program's priority, so cheap calls never queue behind renders nor
// wait for a core while renders hold them all. Returns nothing when it could not start, after the
// standard-error line and `set_status` with the failure text.
std::unique_ptr<RemoteControl> start_remote_control(const std::string& address,
                                                    std::shared_ptr<Gateway> gateway, StatusSink set_status,
                                                    BlockingExecutor blocking = {},
                                                    ServiceOptions options = {});

// The service as one task: starts it and serves until the process ends; returns only when it
// could not start.
void serve_remote_control(std::string address, std::shared_ptr<Gateway> gateway, StatusSink set_status,
                          BlockingExecutor blocking = {}, ServiceOptions options = {});

}  // namespace korvel::rpc
