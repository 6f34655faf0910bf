#include "app/server/server.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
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

// ---- Stopping ----
//
// The first signal starts an orderly stop on the main thread; a watchdog thread ends the
// process at once on a second signal, or at the deadline if the orderly stop hangs.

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

class Stopper {
public:
    Stopper(bool autosave, std::shared_ptr<Gateway> gateway)
        : autosave_(autosave), gateway_(std::move(gateway)) {}

    // Writes the autosave, once: a second caller (the watchdog while the main thread writes)
    // returns at once.
    void save() {
        if (!autosave_ || started_.exchange(true)) return;
        Result<std::filesystem::path, CommandError> written = write_autosave(*gateway_);
        if (written) {
            log_server("recording saved as " + written->string());
        } else {
            log_server("the recording could not be saved: " + written.error().text());
        }
    }

    void watch(Clock::time_point deadline) {
        std::thread([this, deadline] {
            const sigset_t set = stop_signals();
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
            timespec wait{static_cast<time_t>(left.count() / 1'000'000'000),
                          static_cast<long>(left.count() % 1'000'000'000)};
            if (left.count() < 0) wait = {0, 0};
            const int sig = ::sigtimedwait(&set, nullptr, &wait);
            if (sig > 0) {
                log_server(std::string("second signal (") + signal_name(sig) + "): exiting at once");
                std::fflush(nullptr);
                end_by_signal(sig);
            }
            log_server("stopping took too long: exiting");
            save();
            std::fflush(nullptr);
            ::_exit(0);
        }).detach();
    }

private:
    const bool autosave_;
    const std::shared_ptr<Gateway> gateway_;
    std::atomic<bool> started_{false};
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

    // Serve until a signal, then stop in order.
    const int sig = wait_for_signal();
    stopping = true;
    const auto deadline = Clock::now() + kStopDeadline;
    if (o.log_requests) log_server(std::string("stopping on ") + signal_name(sig));
    Stopper stopper(o.autosave, shared.gateway);
    stopper.watch(deadline);
    if (host) host->stop();
    std::thread grpc_stop;
    if (grpc) {
        grpc_stop = std::thread(
            [&grpc] { grpc->shutdown(std::chrono::system_clock::now() + std::chrono::seconds(3)); });
    }
    serving.wait_until(deadline - std::chrono::seconds(2));
    if (grpc_stop.joinable()) grpc_stop.join();
    stopper.save();
    std::fflush(nullptr);
    // Exit without destructors: runtime threads may still hold the simulator.
    ::_exit(0);
}

}  // namespace korvel
