#pragma once
// The HTTP host's front stage: one thread that accepts every connection, shakes hands (TLS)
// and reads request heads, for all connections at once and without waiting on any of them.
// Only a connection whose whole head has arrived is handed on: answered on the spot when that
// takes no waiting (`Handlers::answer_now`, the liveness probe), else queued for a thread of
// the probes' own or for one of kWorkers workers (`Handlers::serve`), which read the body,
// answer, and hand the connection back to wait for its next head. So no worker is ever held
// by a client that sends nothing or sends slowly.
//
// A head must arrive whole within kRequestDeadline of its first byte (of the connection, for a
// new one, the TLS handshake included); a connection idle for kIdleTimeout between requests is
// closed. The listen queue is kListenBacklog deep. Past kMaxConnections open ones (or the
// process's file limit), past `Options::max_per_address` from one address, or with every
// worker busy and kMaxQueuedRequests heads waiting, a connection is refused at once with 503
// and "Retry-After: 1" (on a TLS listener it is closed: no plain answer can be read there).
// Plain HTTP sent to a TLS listener is answered with a plain 400 that says to use https.

#include <cstddef>
#include <functional>
#include <memory>

#include "app/http/connection.hpp"

namespace korvel::http {

inline constexpr std::size_t kWorkers = 64;
inline constexpr int kListenBacklog = 4096;
inline constexpr std::size_t kMaxConnections = 8192;
inline constexpr std::size_t kMaxQueuedRequests = 1024;
inline constexpr std::size_t kMaxRequestsPerConnection = 100;

class FrontStage {
public:
    struct Options {
        SSL_CTX* tls = nullptr;           // TLS on the listener; plain TCP without
        std::size_t max_per_address = 0;  // connections from one address at once; 0: no limit
    };
    // Each is called with a connection whose whole head is buffered (or whose head is too
    // large, which `serve` refuses).
    struct Handlers {
        // On the front thread: answers at once, without waiting, when it can; true when it did.
        std::function<bool(Connection&)> answer_now;
        // Whether the request is a probe, served by the probes' own thread.
        std::function<bool(Connection&)> is_probe;
        // On a worker: answers one request; true when the connection may carry another.
        std::function<bool(Connection&)> serve;
    };

    // `stop_fd` (an eventfd) becomes readable when the host stops.
    FrontStage(Options options, Handlers handlers, int stop_fd);
    ~FrontStage();
    FrontStage(const FrontStage&) = delete;
    FrontStage& operator=(const FrontStage&) = delete;

    // Serves `listener` (bound and listening) until stopped; returns once every worker has
    // ended. Connections waiting for a head or a worker are closed; requests being answered
    // end with their answers.
    bool run(int listener);
    // Marks the stop (the caller also makes `stop_fd` readable).
    void stop();
    bool stopping() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::http
