#pragma once
// The one HTTP host of the tree: the embedded page, its commands (POST /cmd/NAME, through the
// same dispatcher as the desktop window), the health endpoints and the token login, over plain
// TCP or TLS. `korvel-server` serves it beside the gRPC service; `korvel-page-host` is the same
// host on loopback for the page's browser tests.
//
// Every request head is read and checked by the host itself, as it came over the wire, before
// the HTTP library sees it (app/http/http_head.hpp): a malformed head gets one 400, an
// over-large one one 431, and the connection is closed, so nothing of it is ever read as a
// second request.
// Then, still before the library reads anything:
//   - the Host header: exactly one; without a token it must name the bound address (or
//     localhost with its port), which keeps pages of other sites that rebind a name to this
//     address away; with a token any name is accepted, the cookie and the token guard instead;
//   - the Origin header, when there is one: the page's own origin only;
//   - the access token, when one is set: for everything but the page's own files, the health
//     endpoints and the login, the session cookie or an "Authorization: Bearer" header. The
//     viewer's token (or its cookie) admits too, but its commands run only when they read
//     (`PageCall::only_reads`); the others are answered 403. GET /whoami tells the page which it has.
//
// /mcp is the Model Context Protocol's Streamable HTTP endpoint (app/mcp/protocol.hpp): a POST
// carries one JSON-RPC message and is answered with JSON (202 and no body for a notification);
// GET and DELETE are answered 405, as no event stream and no session is served. It stands behind
// the same Host, Origin and token checks as the commands.
//
// Slow or idle clients cannot hold the others up: one front thread reads every connection's
// request heads without waiting on any, and only whole heads go to the workers
// (app/http/front_stage.hpp). /healthz is answered by the front thread itself and /readyz by a
// thread of its own, so probes are answered however busy the workers are.
//
// A body is read only on POST, PUT, PATCH and DELETE; a request of any other method that
// announces one is refused with 400 and its connection closed, so that no body is ever read as
// a request of its own.
//
// Failed guesses of the token count against the client's address: the connection's, or behind
// a TLS-ending proxy (`behind_tls_proxy`) the last entry of the request's X-Forwarded-For, the
// address the proxy itself saw (ingress-nginx appends it there); the header is believed in that
// mode only. The session cookie is named after the port (`access::session_cookie_name`), so
// two programs on one machine never replace each other's cookie.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/commands/shared.hpp"
#include "app/http/access.hpp"
#include "app/http/page_files.hpp"
#include "app/http/tls.hpp"
#include "app/mcp/tools.hpp"
#include "core/base/result.hpp"
#include "net/socket_address.hpp"

namespace korvel {

// Connections from one address at once, unless the host says otherwise.
inline constexpr std::size_t kMaxConnectionsPerAddress = 256;
// The largest request body (a recording sent back for a replay is the largest the page sends);
// a larger one is refused with 413 before it is read.
inline constexpr std::size_t kMaxBodyBytes = 16u * 1024 * 1024;
// The one exception: an image to save, up to the largest frame (8192 x 8192 grey pixels in
// base64, about 86 MiB), to the command that saves it.
inline constexpr std::size_t kMaxImageBodyBytes = 96u * 1024 * 1024;
inline constexpr std::string_view kSaveImagePath = "/cmd/save_image";
// And a recording sent back to be replayed or debriefed: any the program writes (a million
// entries is about 200 MB), as the gRPC service takes them. The largest limit, so the only one
// a chunked body (its length not known ahead) is taken for.
inline constexpr std::size_t kMaxRecordingBodyBytes = 512u * 1024 * 1024;
inline constexpr std::string_view kRestorePath = "/cmd/restore";
inline constexpr std::string_view kTrainingDebriefPath = "/cmd/training_debrief";

// What /readyz reports.
struct Readiness {
    bool ready = false;
    std::string reason;  // why not, in a few words
};

struct HttpHostConfig {
    SocketAddress address;  // where to listen; port 0 lets the system choose
    // TLS on this listener; plain TCP without.
    std::shared_ptr<tls::ServerContext> tls;
    // The browser reaches the page over https (TLS here, or at a proxy in front): the session
    // cookie is marked Secure.
    bool https_for_browser = false;
    // The access token; every request is allowed when it holds none.
    std::shared_ptr<access::AccessControl> access;
    // /readyz asks this; without it /readyz answers as /healthz.
    std::function<Readiness()> readiness;
    // One line per request on standard error (app/http/request_log.hpp).
    bool log_requests = false;
    // A TLS-ending proxy stands in front: the client's address is the one it adds to
    // X-Forwarded-For, and every connection comes from the proxy.
    bool behind_tls_proxy = false;
    // Connections from one address at once (0: no limit). Behind a proxy every connection comes
    // from it, so the programs set no limit there.
    std::size_t max_connections_per_address = kMaxConnectionsPerAddress;
    // The agents' tool tiers served at /mcp (the viewer's token is served observe only).
    mcp::Tiers agent_tiers = mcp::default_tiers();
};

// One answer of a site's own route.
// Sends a streamed body's next piece as one chunk; false once it cannot (the client gone, the
// write timed out), after which the producer should stop.
using BodyWriter = std::function<bool(std::string_view piece)>;
// Makes a streamed body on the connection's worker, piece by piece through the writer; true when
// the body is whole. False ends the reply without its closing chunk, so the client sees a cut
// body rather than a short one taken for whole.
using BodyProducer = std::function<bool(const BodyWriter& write)>;

struct HttpReply {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // e.g. Content-Disposition
    // When set, the body is made while it is sent (Transfer-Encoding: chunked) and `body` is not
    // used: the status and headers go out first, so the producer can no longer change them.
    BodyProducer stream = {};
};

// What another program than the simulator serves on the same host (the instructor console):
// its own page, its commands and its other resources. The health endpoints, the login and
// every check above stay the host's.
struct HttpSite {
    // The page's own files by path ("/" asks for "/index.html"), served without the token.
    std::function<std::optional<PageFile>(std::string_view path)> file;
    // Any other GET, behind the token; nothing answers 404. Texts in the request's locale.
    std::function<std::optional<HttpReply>(const std::string& path, Locale locale)> get;
    // POST /cmd/NAME with its body, behind the token; its texts in the request's locale
    // (Accept-Language).
    std::function<HttpReply(const std::string& name, const std::string& body, Locale locale)> command;
};

class HttpHost {
public:
    // Binds the listener; why not when it cannot.
    static Result<std::unique_ptr<HttpHost>, std::string> bind(HttpHostConfig config, Shared shared);
    // The same host serving `site` (which must have `file` and `command`) instead of the simulator.
    static Result<std::unique_ptr<HttpHost>, std::string> bind(HttpHostConfig config, HttpSite site);
    ~HttpHost();
    HttpHost(const HttpHost&) = delete;
    HttpHost& operator=(const HttpHost&) = delete;

    // "127.0.0.1:8080", "[::1]:8080": the bound address with its port, as a URL writes it.
    const std::string& authority() const;
    // "http://<authority>/" or "https://<authority>/".
    std::string url() const;

    // Accepts and serves connections until `stop`; returns once every connection has ended.
    bool serve();
    // Stops accepting at once; connections end after the request they are answering, idle ones
    // at once. Safe from any thread, more than once.
    void stop();

    struct Impl;

private:
    static Result<std::unique_ptr<HttpHost>, std::string> bind_impl(HttpHostConfig config,
                                                                    std::unique_ptr<Impl> impl);
    explicit HttpHost(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvel
