#include "app/server/server.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "app/commands/autosave.hpp"
#include "app/commands/remote_control.hpp"
#include "app/commands/runtime.hpp"
#include "app/commands/session_calls.hpp"
#include "app/commands/shared.hpp"
#include "app/commands/storage.hpp"
#include "app/http/access.hpp"
#include "app/http/http_host.hpp"
#include "app/http/request_log.hpp"
#include "app/mcp/protocol.hpp"
#include "app/mcp/stdio.hpp"
#include "core/base/simd.hpp"
#include "rpc/service.hpp"

namespace korvel {

namespace {

using Clock = std::chrono::steady_clock;

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

const char* signal_name(int sig) {
    return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "a signal";
}

std::string_view grpc_code_name(int code) {
    static constexpr std::string_view kNames[] = {
        "OK",        "CANCELLED",       "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
        "NOT_FOUND", "ALREADY_EXISTS",  "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
        "ABORTED",   "OUT_OF_RANGE",    "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
        "DATA_LOSS", "UNAUTHENTICATED",
    };
    if (code < 0 || static_cast<std::size_t>(code) >= std::size(kNames)) return "UNKNOWN";
    return kNames[code];
}

// "ipv4:127.0.0.1:40112" as "127.0.0.1:40112".
std::string_view grpc_peer(std::string_view peer) {
    for (std::string_view prefix : {"ipv4:", "ipv6:"}) {
        if (peer.starts_with(prefix)) return peer.substr(prefix.size());
    }
    return peer;
}

// /readyz: the simulator answers a state query within two seconds, and a file can be written
// in the data folder.
Readiness readiness(const std::shared_ptr<Gateway>& gateway) {
    auto answered = std::make_shared<std::promise<bool>>();
    std::future<bool> answer = answered->get_future();
    Runtime::instance().spawn(
        [gateway, answered] { answered->set_value(gateway->operate(op::GetState{}).ok()); });
    bool ok = false;
    try {
        ok = answer.wait_for(std::chrono::seconds(2)) == std::future_status::ready && answer.get();
    } catch (const std::future_error&) {
        ok = false;
    }
    if (!ok) return {false, "the simulator does not answer"};
    if (!storage::check_data_dir_writable()) return {false, "the data folder is not writable"};
    return {true, ""};
}

rpc::ServiceOptions service_options(const ServerOptions& o, const Shared& shared,
                                    const std::shared_ptr<access::AccessControl>& access,
                                    std::string certificate, std::string key) {
    rpc::ServiceOptions service;
    service.methods = session_methods(shared);
    service.render_for = runtime_render_turns();
    service.tls_certificate_chain = std::move(certificate);
    service.tls_private_key = std::move(key);
    if (access->token_required()) {
        service.admit = [access](std::string_view authorization, std::string_view peer) {
            switch (access->check_bearer(authorization, access::peer_address(peer), Clock::now())) {
                case access::Verdict::allowed: return rpc::Admission::allowed;
                case access::Verdict::read_only: return rpc::Admission::read_only;
                case access::Verdict::throttled: return rpc::Admission::throttled;
                case access::Verdict::missing:
                case access::Verdict::wrong: break;
            }
            return rpc::Admission::unauthenticated;
        };
    }
    if (o.log_requests) {
        service.log = [](const rpc::CallRecord& call) {
            log_request("gRPC", call.method, grpc_code_name(call.code), call.took, grpc_peer(call.peer));
        };
    }
    return service;
}

// ---- Saving ----
//
// The server keeps the session as its autosave on its own, whether or not a page is open:
// every period while the recording changes, and once more as it stops, with the stop instant.

// What the stop's save leaves of its deadline once it stops waiting for the disk: the file put in
// place, and the end of a process that may hold a long session's gigabyte.
constexpr auto kRenameRoom = std::chrono::seconds(2);

class Autosaver {
public:
    Autosaver(bool enabled, std::shared_ptr<Gateway> gateway, std::chrono::seconds period)
        : enabled_(enabled), gateway_(std::move(gateway)), period_(period) {}

    // Saves every period while the recording changes, until the stop's save begins.
    void start() {
        if (!enabled_) return;
        std::thread([this] {
            // A log replaced whole (a restore, a scenario start) is saved once an entry of its own
            // follows: a page stepping through a loaded recording restores again and again, and
            // the session it left stays the autosave meanwhile, as the page's own autosave keeps it.
            std::pair<std::uint64_t, std::uint64_t> replaced = gateway_->recording_revision();
            std::pair<std::uint64_t, std::uint64_t> saved = replaced;
            std::unique_lock lock(mutex_);
            for (;;) {
                const auto until = Clock::now() + period_;
                while (!stop_saving_ && Clock::now() < until) wake_.wait_until(lock, until);
                if (stop_saving_) return;
                const auto now = gateway_->recording_revision();
                if (now.first != replaced.first) {
                    replaced = now;
                    continue;
                }
                if (now == saved || now.second <= replaced.second) continue;
                saved = now;
                // Written under the lock, and given up as soon as the stop's save begins: the
                // stop's save waits for it at most one piece of its flush.
                const Recording recording = gateway_->recording_current();
                if (stop_saving_) return;
                write(recording, false,
                      storage::FlushLimits{std::nullopt, [this] { return stop_saving_.load(); }});
            }
        }).detach();
    }

    // The stop's save, once, its flush to the disk waited for until `flush_until` (the rest goes
    // on after the process has ended): a second caller (the watchdog while the main thread writes)
    // waits until it is written and returns. A periodic save under way gives up; the recording
    // is written straight from the simulator's log, which records nothing more meanwhile.
    void save_at_stop(Clock::time_point flush_until) {
        if (!enabled_) return;
        std::call_once(stop_save_, [&] {
            stop_saving_ = true;
            wake_.notify_all();
            const std::lock_guard lock(mutex_);
            gateway_->write_recording_at_stop([&](const Recording& recording) {
                write(recording, true, storage::FlushLimits{flush_until, {}});
            });
        });
    }

private:
    // Called with `mutex_` held.
    void write(const Recording& recording, bool at_stop, const storage::FlushLimits& limits) {
        Result<std::filesystem::path, CommandError> written = write_autosave(recording, limits);
        if (written) {
            if (at_stop) log_server("recording saved as " + written->string());
        } else if (at_stop || written.error().text() != storage::kSaveAbandoned) {
            log_server("the recording could not be saved: " + written.error().text());
        }
    }

    const bool enabled_;
    const std::shared_ptr<Gateway> gateway_;
    const std::chrono::seconds period_;
    // Held while a save is written.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<bool> stop_saving_{false};
    std::once_flag stop_save_;
};

// ---- Stopping ----
//
// The first signal starts an orderly stop on the main thread. A watchdog thread meanwhile waits:
// on a second signal it skips what is left of the orderly stop but lets the stop's save be
// written, then ends the process by that signal; a third signal, or the deadline, ends it at once.

// Ends the process as `sig` does when nobody handles it, so a parent sees it killed by that
// signal. Nothing runs on the way out: no destructors, no exit handlers.
[[noreturn]] void end_by_signal(int sig) {
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);  // only if the signal somehow did not end it
}

// A signal before `deadline`; 0 when none came.
int signal_before(Clock::time_point deadline) {
    const sigset_t set = stop_signals();
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
        timespec wait{0, 0};
        if (left.count() > 0)
            wait = {static_cast<time_t>(left.count() / 1'000'000'000),
                    static_cast<long>(left.count() % 1'000'000'000)};
        const int sig = ::sigtimedwait(&set, nullptr, &wait);
        if (sig > 0) return sig;
        if (errno != EINTR) return 0;
    }
}

class Stopper {
public:
    explicit Stopper(Autosaver& saver) : saver_(saver) {}

    void watch(Clock::time_point deadline) {
        std::thread([this, deadline] {
            const int second = signal_before(deadline);
            if (second == 0) {
                log_server("stopping took too long: exiting");
                // A save under way is given the time a third signal would cut short.
                end_after_save(0, deadline + kStopDeadline);
            }
            log_server(std::string("second signal (") + signal_name(second) +
                       "): saving the recording, then exiting (a third signal exits at once)");
            end_after_save(second, deadline);
        }).detach();
    }

private:
    // Writes the stop's save (or waits for the one under way) and ends the process: by `sig`, or
    // with 0 when none; a further signal, or `deadline`, ends it at once.
    [[noreturn]] void end_after_save(int sig, Clock::time_point deadline) {
        std::thread([deadline] {
            const int third = signal_before(deadline);
            std::fflush(nullptr);
            if (third > 0) {
                log_server(std::string("third signal (") + signal_name(third) + "): exiting at once");
                end_by_signal(third);
            }
            log_server("saving took too long: exiting");
            ::_exit(1);
        }).detach();
        saver_.save_at_stop(deadline - kRenameRoom);
        std::fflush(nullptr);
        if (sig > 0) end_by_signal(sig);
        ::_exit(0);
    }

    Autosaver& saver_;
};

int wait_for_signal() {
    const sigset_t set = stop_signals();
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {}
    return sig;
}

std::string describe(const ServerOptions& o, const HttpHost* host, const rpc::RemoteControl* grpc,
                     const access::AccessControl& access) {
    std::string text = host != nullptr ? "page on " + host->url() + " (MCP at /mcp)" : "no HTTP";
    if (o.mcp_stdio) text += ", MCP on standard input and output";
    text += "; agent tiers " + mcp::tiers_text(o.agent_tiers);
    if (grpc != nullptr) {
        text += ", gRPC on " + o.grpc->url_host() + ":" + std::to_string(grpc->port());
        if (o.tls) text += " (TLS)";
    }
    text += access.token_required() ? "; access token required" : "; no access token";
    if (access.has_viewer()) text += "; viewer token accepted (watch only)";
    if (o.behind_tls_proxy && !o.tls) text += "; TLS at a proxy in front";
    if (const auto dir = storage::data_dir_path()) text += "; data folder " + dir->string();
    return text;
}

}  // namespace

void prepare_signals() {
    const sigset_t set = stop_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

int run_server(ServerOptions o) {
    // With an agent on standard input and output, its JSON-RPC owns the output: everything else
    // anything in the process prints goes to standard error.
    int agent_out = -1;
    if (o.mcp_stdio) {
        agent_out = ::dup(STDOUT_FILENO);
        if (agent_out < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
            log_server("standard output cannot be set aside for MCP");
            return 1;
        }
    }
    // A KORVEL_SIMD that names no kernel this machine runs would end the program at its first
    // image: refused now, before anything listens and reports ready.
    if (const Result<SimdTarget> simd = simd_target_from_environment(); !simd) {
        log_server(simd.error().text());
        return 2;
    }
    // The data folder first: nothing else is worth starting without it.
    if (o.data_dir) storage::set_data_dir(*o.data_dir);
    if (const auto dir = storage::recordings_dir(); !dir) {
        log_server("the data folder cannot be used: " + dir.error().text() +
                   " (set it with --data-dir or KORVEL_DATA_DIR)");
        return 1;
    }

    // TLS: one context for HTTP, the same files as text for gRPC.
    std::shared_ptr<tls::ServerContext> http_tls;
    std::string certificate_pem;
    std::string key_pem;
    if (o.tls) {
        auto context = tls::ServerContext::load(*o.tls);
        if (!context) {
            log_server("TLS: " + context.error());
            return 1;
        }
        http_tls = std::move(context).value();
        for (auto [path, text] :
             {std::pair{&o.tls->certificate, &certificate_pem}, std::pair{&o.tls->private_key, &key_pem}}) {
            if (auto read = tls::read_pem(*path, *text); !read) {
                log_server("TLS: " + read.error());
                return 1;
            }
        }
    }
    // The token lives on only as the access control's digests.
    auto access = std::make_shared<access::AccessControl>(std::move(o.token), std::move(o.viewer_token));
    o.token.reset();
    o.viewer_token.reset();

    // The simulator, then the gRPC service beside it.
    const Shared shared = start_simulator(nullptr);
    log_server("renderer: " + shared.gateway->renderer_name());
    shared.grpc_status->set(service_status_text(o.grpc_text, shared.gateway->renderer_name()));
    std::unique_ptr<rpc::RemoteControl> grpc;
    if (o.grpc) {
        grpc = rpc::start_remote_control(
            o.grpc->text(), shared.gateway, status_sink(shared.grpc_status), runtime_blocking_executor(),
            service_options(o, shared, access, std::move(certificate_pem), std::move(key_pem)));
        if (!grpc) return 1;  // the service said why
        // The badge names the port the service got (the system's choice for port 0).
        shared.grpc_status->set(service_status_text(o.grpc->url_host() + ":" + std::to_string(grpc->port()),
                                                    shared.gateway->renderer_name()));
    }

    // The HTTP host, unless an agent on standard input and output has it all to itself.
    std::unique_ptr<HttpHost> host;
    if (o.serve_http) {
        HttpHostConfig config;
        config.address = o.http;
        config.tls = http_tls;
        config.https_for_browser = o.tls.has_value() || o.behind_tls_proxy;
        config.behind_tls_proxy = o.behind_tls_proxy;
        if (o.behind_tls_proxy) config.max_connections_per_address = 0;
        config.access = access;
        config.log_requests = o.log_requests;
        config.readiness = [gateway = shared.gateway] { return readiness(gateway); };
        config.agent_tiers = o.agent_tiers;
        auto bound = HttpHost::bind(std::move(config), shared);
        if (!bound) {
            log_server(bound.error());
            return 1;
        }
        host = std::move(bound).value();
        std::printf("listening on %s\n", host->url().c_str());
    }
    if (grpc) std::printf("grpc listening on %s:%d\n", o.grpc->url_host().c_str(), grpc->port());
    std::fflush(stdout);
    if (o.log_requests) log_server(describe(o, host.get(), grpc.get(), *access));

    static std::atomic<bool> stopping{false};
    std::promise<void> served;
    std::future<void> serving = served.get_future();
    if (host) {
        std::thread([&host, &served] {
            host->serve();
            // A listener that fails on its own stops the server the way a signal would.
            if (!stopping) {
                log_server("the page's listener failed");
                ::kill(::getpid(), SIGTERM);
            }
            served.set_value();
        }).detach();
    } else {
        served.set_value();
    }
    // The agent on standard input and output: its input ending stops the server as a signal would.
    const mcp::Server agent(shared, o.agent_tiers);
    const mcp::MessageHandler handle = [&agent](const std::string& message) {
        return agent.handle(message, mcp::Caller{}).body;
    };
    if (agent_out >= 0) {
        std::thread([&handle, agent_out] {
            mcp::serve_stdio(handle, STDIN_FILENO, agent_out);
            if (!stopping) ::kill(::getpid(), SIGTERM);
        }).detach();
    }

    Autosaver saver(o.autosave, shared.gateway, o.autosave_period);
    saver.start();

    // Serve until a signal, then stop in order.
    const int sig = wait_for_signal();
    stopping = true;
    const auto deadline = Clock::now() + kStopDeadline;
    if (o.log_requests) log_server(std::string("stopping on ") + signal_name(sig));
    Stopper stopper(saver);
    stopper.watch(deadline);
    if (host) host->stop();
    std::thread grpc_stop;
    if (grpc) {
        grpc_stop = std::thread(
            [&grpc] { grpc->shutdown(std::chrono::system_clock::now() + std::chrono::seconds(3)); });
    }
    serving.wait_until(deadline - std::chrono::seconds(2));
    if (grpc_stop.joinable()) grpc_stop.join();
    saver.save_at_stop(deadline - kRenameRoom);
    std::fflush(nullptr);
    // Exit without destructors: runtime threads may still hold the simulator.
    ::_exit(0);
}

}  // namespace korvel
