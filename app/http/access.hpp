#pragma once
// Who may use the server: one access token, shared by the HTTP host and the gRPC service, and
// beside it, when given, a second token that only lets its holder watch (read the state, the
// images and the lists, never change anything: an instructor spectating a trainee).
//
// The token itself is read once at start and kept only as its SHA-256 digest; what the browser
// keeps is a cookie derived from it (an HMAC), so the cookie jar never holds the token. Every
// comparison runs in constant time over digests, so neither the content nor the length of a
// guess shows in the time it takes.
//
// Credentials come first: the right token (or its cookie) is admitted whatever its address did
// before. Only wrong ones wait: after a few failures from one address, its further wrong
// guesses are refused as too many (429) until its wait is over, and over the whole server no
// more than kMaxFailuresPerSecond wrong guesses a second are answered as plain failures; the
// rest are refused as too many too. A success never clears a failure count (a viewer's logins
// must not reset the count of someone guessing the full token from the same proxy).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/mutex.hpp"

namespace korvel::access {

using Clock = std::chrono::steady_clock;

// The name of the page's session cookie, when the host does not name its own
// (`session_cookie_name`).
inline constexpr std::string_view kCookieName = "korvel_session";

// The cookie of the host on `port`: programs on one machine (a trainee's server and the console)
// share the browser's cookie jar, which keys cookies by host name alone, so each names its own.
std::string session_cookie_name(int port);

// The token's accepted form: 16 to 512 visible ASCII characters (no spaces). A shorter one
// can be guessed; the characters keep it safe in a header and a query.
inline constexpr std::size_t kMinTokenLength = 16;
inline constexpr std::size_t kMaxTokenLength = 512;

// Nothing when `token` has the accepted form, else why not (never quoting the token).
std::optional<std::string> token_fault(std::string_view token);

// The token as read from a file: surrounding white space (a final line feed) removed.
std::string trim_token_text(std::string_view text);

// ---- FailureThrottle: slows down wrong guesses, per address and over the whole server ----
class FailureThrottle {
public:
    // Failures from one address allowed before it has to wait, and the longest wait.
    static constexpr int kFreeFailures = 5;
    static constexpr auto kMaxWait = std::chrono::seconds(60);
    // A quiet address is forgotten after this long.
    static constexpr auto kForgetAfter = std::chrono::minutes(10);
    static constexpr std::size_t kMaxAddresses = 4096;
    // Wrong guesses answered as failures over the whole server, at most, in any one second.
    static constexpr int kMaxFailuresPerSecond = 10;

    // How long `address` must still wait before its next wrong guess counts; zero when it need not.
    Clock::duration wait_left(const std::string& address, Clock::time_point now) EXCLUDES(mutex_);
    // A wrong guess. True when it counts as a failure: after kFreeFailures of them the address
    // waits 1 s, then 2, 4, ... up to kMaxWait. False when it came too soon: the address is
    // waiting, or the server has answered kMaxFailuresPerSecond failures this second already.
    bool failed(const std::string& address, Clock::time_point now) EXCLUDES(mutex_);

private:
    struct Entry {
        int failures = 0;
        Clock::time_point last_failure;
        Clock::time_point blocked_until;
    };
    // Makes room for one more address: quiet unblocked ones go first, then the unblocked one
    // quiet the longest; a blocked one only when every address is blocked (the one whose wait
    // ends first).
    void make_room(Clock::time_point now) REQUIRES(mutex_);

    Mutex mutex_;
    std::map<std::string, Entry> entries_ GUARDED_BY(mutex_);
    // The server's failures in the current second.
    Clock::time_point second_start_ GUARDED_BY(mutex_);
    int second_failures_ GUARDED_BY(mutex_) = 0;
};

// What a request's credentials come to.
enum class Verdict : std::uint8_t {
    allowed,    // no token is set, or the right one came
    read_only,  // the viewer token came: reads only (`PageCall::only_reads` says which)
    missing,    // no credentials at all
    wrong,      // credentials that do not match (counted against the address)
    throttled,  // wrong credentials, from an address that has failed too often lately (or while
                // the whole server sees too many failures)
};

// ---- AccessControl: the token, its cookie and the throttle ----
class AccessControl {
public:
    // Without a token every request is allowed. A viewer token counts only beside a token,
    // and must differ from it (the server refuses to start otherwise).
    explicit AccessControl(std::optional<std::string> token, std::optional<std::string> viewer_token = {});

    bool token_required() const { return token_digest_.has_value(); }
    bool has_viewer() const { return viewer_.has_value(); }

    // A presented token (a login, or a gRPC call's bearer token).
    Verdict check_token(std::string_view presented, const std::string& address, Clock::time_point now);
    // An HTTP request: the session cookie `cookie_name` out of its Cookie header values, or else
    // its Authorization header ("Bearer <token>").
    Verdict check_request(std::string_view cookie_header, std::string_view authorization,
                          const std::string& address, Clock::time_point now,
                          std::string_view cookie_name = kCookieName);
    // A gRPC call's "authorization" metadata ("Bearer <token>").
    Verdict check_bearer(std::string_view authorization, const std::string& address, Clock::time_point now);

    // The session cookie's value (hex of HMAC-SHA256 keyed with the token); empty without a token.
    const std::string& cookie_value() const { return cookie_value_; }
    // The viewer's session cookie (the same, keyed with the viewer token); empty without one.
    const std::string& viewer_cookie_value() const;
    // Seconds until the address's next wrong guess counts again, rounded up, at least 1 (for a
    // Retry-After header).
    long long retry_after_seconds(const std::string& address, Clock::time_point now);

private:
    // What a presented secret comes to, given whether it matched the full and the viewer one.
    Verdict judge(bool full, bool viewer, const std::string& address, Clock::time_point now);

    // The viewer token's digests, as for the full token.
    struct Viewer {
        std::string token_digest;
        std::string cookie_value;
        std::string cookie_digest;
    };

    // Constant after construction.
    std::optional<std::string> token_digest_;   // SHA-256 of the token
    std::string cookie_value_;                  // hex of the HMAC
    std::optional<std::string> cookie_digest_;  // SHA-256 of cookie_value_
    std::optional<Viewer> viewer_;
    FailureThrottle throttle_;
};

// The value of the cookie `name` in a Cookie header ("a=1; b=2"); nothing when absent.
std::optional<std::string_view> cookie(std::string_view header, std::string_view name);

// The token of "Bearer <token>" (the scheme in any case); nothing for any other form.
std::optional<std::string_view> bearer_token(std::string_view authorization);

// The address part of a peer: "1.2.3.4:5" and "ipv4:1.2.3.4:5" give "1.2.3.4", "[::1]:5" and
// "ipv6:[::1]:5" give "::1"; anything else is kept as it is.
std::string peer_address(std::string_view peer);

}  // namespace korvel::access
