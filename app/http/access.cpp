/*
 * Turns the access token into digests and an HMAC cookie, then checks presented credentials
 * against them and parses the Cookie and Authorization headers that carry them. AccessControl
 * derives everything once, at construction. check_request and check_bearer unwrap their header and
 * reach the same digest comparison as check_token. Every credential that matches neither secret
 * passes through judge into the FailureThrottle, whose per-address map and per-second counter all
 * callers share under one mutex.
 */
#include "app/http/access.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace korvel::access {

namespace {

// Returns the 32 raw digest bytes, not hex; they are only compared, never shown.
std::string sha256(std::string_view bytes) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
    return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// Both digests are SHA256_DIGEST_LENGTH bytes; CRYPTO_memcmp looks at every byte whatever differs.
bool same_digest(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Lower-case hex, high nibble first: the byte 0xAB gives "ab", so n bytes give 2n characters.
std::string hex(const unsigned char* bytes, std::size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0xF];
    }
    return out;
}

// The cookie stands for the token without being it: HMAC-SHA256 keyed with the token over a
// fixed label. The viewer's cookie has a label of its own, so the two can never be the same.
std::string session_cookie(const std::string& token, std::string_view kLabel = "korvel session cookie v1") {
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
         reinterpret_cast<const unsigned char*>(kLabel.data()), kLabel.size(), mac.data(), &length);
    return hex(mac.data(), length);
}

// Only spaces and tabs, the white space allowed around header values; line breaks stay.
std::string_view trim(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

}  // namespace

// The length checks come first, so an empty token reports the minimum length. The visible test
// admits 0x21 through 0x7E; a byte of 0x80 or more fails it whether char is signed or not.
std::optional<std::string> token_fault(std::string_view token) {
    if (token.size() < kMinTokenLength)
        return "the access token must be at least " + std::to_string(kMinTokenLength) + " characters long";
    if (token.size() > kMaxTokenLength)
        return "the access token must be at most " + std::to_string(kMaxTokenLength) + " characters long";
    const bool visible = std::all_of(token.begin(), token.end(), [](char c) { return c > 0x20 && c < 0x7F; });
    if (!visible) return "the access token may hold only visible ASCII characters, no spaces";
    return std::nullopt;
}

// Unlike trim, this also strips carriage returns and line feeds, so "secret\r\n" read from a file
// gives "secret".
std::string trim_token_text(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// ---- FailureThrottle ----

Clock::duration FailureThrottle::wait_left(const std::string& address, Clock::time_point now) {
    MutexLock lock(mutex_);
    const auto it = entries_.find(address);
    if (it == entries_.end() || it->second.blocked_until <= now) return Clock::duration::zero();
    return it->second.blocked_until - now;
}

bool FailureThrottle::failed(const std::string& address, Clock::time_point now) {
    MutexLock lock(mutex_);
    auto it = entries_.find(address);
    // A guess made while the address is waiting is refused without counting: it neither lengthens
    // the wait nor uses up the server's per-second budget.
    if (it != entries_.end() && it->second.blocked_until > now) return false;
    // The server-wide window is a fixed second that opens at a failure; once a second has passed,
    // the count starts over.
    if (now - second_start_ >= std::chrono::seconds(1)) {
        second_start_ = now;
        second_failures_ = 0;
    }
    if (second_failures_ >= kMaxFailuresPerSecond) return false;
    ++second_failures_;
    if (it == entries_.end()) {
        if (entries_.size() >= kMaxAddresses) make_room(now);
        it = entries_.emplace(address, Entry{}).first;
    }
    Entry& e = it->second;
    // After kForgetAfter of quiet, the count restarts from zero, so an old burst no longer
    // lengthens the next wait.
    if (e.failures > 0 && now - e.last_failure > kForgetAfter) e = Entry{};
    ++e.failures;
    e.last_failure = now;
    if (e.failures > kFreeFailures) {
        // The sixth failure waits 1 s (no doublings), the seventh 2 s and the eighth 4 s. From the
        // twelfth on, 64 s is capped to kMaxWait, 60 s, and the cap of 6 doublings keeps the shift
        // small.
        const int doublings = std::min(e.failures - kFreeFailures - 1, 6);
        const auto wait = std::min<Clock::duration>(std::chrono::seconds(1LL << doublings), kMaxWait);
        e.blocked_until = now + wait;
    }
    return true;
}

// Called only when the map is full, so it is non-empty and min_element below always finds an entry
// to erase.
void FailureThrottle::make_room(Clock::time_point now) {
    // Drops every address that has been quiet longer than kForgetAfter and is not waiting; its
    // next failure would reset it anyway.
    std::erase_if(entries_, [&](const auto& item) {
        return now - item.second.last_failure > kForgetAfter && item.second.blocked_until <= now;
    });
    if (entries_.size() < kMaxAddresses) return;
    // Many addresses failing at once: an unblocked one goes before any blocked one.
    const auto worse = [now](const auto& a, const auto& b) {
        const bool a_blocked = a.second.blocked_until > now;
        const bool b_blocked = b.second.blocked_until > now;
        if (a_blocked != b_blocked) return !a_blocked;
        return a_blocked ? a.second.blocked_until < b.second.blocked_until
                         : a.second.last_failure < b.second.last_failure;
    };
    entries_.erase(std::min_element(entries_.begin(), entries_.end(), worse));
}

// ---- AccessControl ----

AccessControl::AccessControl(std::optional<std::string> token, std::optional<std::string> viewer_token) {
    // Everything later compared is derived here: the token's digest, its cookie and the cookie's
    // digest. This copy of the token is then overwritten, so only derived values remain.
    if (token) {
        token_digest_ = sha256(*token);
        cookie_value_ = session_cookie(*token);
        cookie_digest_ = sha256(cookie_value_);
        OPENSSL_cleanse(token->data(), token->size());
    }
    // A viewer token given without a full token is ignored, yet its copy is still cleansed.
    if (viewer_token) {
        if (token_digest_) {
            Viewer v;
            v.token_digest = sha256(*viewer_token);
            v.cookie_value = session_cookie(*viewer_token, "korvel viewer cookie v1");
            v.cookie_digest = sha256(v.cookie_value);
            viewer_ = std::move(v);
        }
        OPENSSL_cleanse(viewer_token->data(), viewer_token->size());
    }
}

// The static empty string keeps the returned reference valid when there is no viewer.
const std::string& AccessControl::viewer_cookie_value() const {
    static const std::string none;
    return viewer_ ? viewer_->cookie_value : none;
}

// A full match wins over a viewer match. Only a credential matching neither is counted, and the
// throttle makes it wrong, or throttled when it refuses to count it.
Verdict AccessControl::judge(bool full, bool viewer, const std::string& address, Clock::time_point now) {
    if (full) return Verdict::allowed;
    if (viewer) return Verdict::read_only;
    return throttle_.failed(address, now) ? Verdict::wrong : Verdict::throttled;
}

Verdict AccessControl::check_token(std::string_view presented, const std::string& address,
                                   Clock::time_point now) {
    if (!token_digest_) return Verdict::allowed;
    if (presented.empty()) return Verdict::missing;
    // Both comparisons always run, so the time taken does not tell which token came.
    const std::string digest = sha256(presented);
    const bool full = same_digest(digest, *token_digest_);
    const bool viewer = viewer_ && same_digest(digest, viewer_->token_digest);
    return judge(full, viewer, address, now);
}

Verdict AccessControl::check_request(std::string_view cookie_header, std::string_view authorization,
                                     const std::string& address, Clock::time_point now,
                                     std::string_view cookie_name) {
    if (!token_digest_) return Verdict::allowed;
    // A cookie that is present but wrong is judged as it is: the Authorization header is read only
    // when the cookie is absent or empty.
    const std::optional<std::string_view> session = cookie(cookie_header, cookie_name);
    if (!session || session->empty()) return check_bearer(authorization, address, now);
    const std::string digest = sha256(*session);
    const bool full = same_digest(digest, *cookie_digest_);
    const bool viewer = viewer_ && same_digest(digest, viewer_->cookie_digest);
    return judge(full, viewer, address, now);
}

Verdict AccessControl::check_bearer(std::string_view authorization, const std::string& address,
                                    Clock::time_point now) {
    if (!token_digest_) return Verdict::allowed;
    // A header of nothing but spaces and tabs counts as no credentials, not as a failed attempt.
    if (trim(authorization).empty()) return Verdict::missing;
    const std::optional<std::string_view> token = bearer_token(authorization);
    // Some other scheme, or "Bearer" alone: a failed attempt all the same.
    return check_token(token && !token->empty() ? *token : std::string_view(" "), address, now);
}

long long AccessControl::retry_after_seconds(const std::string& address, Clock::time_point now) {
    const auto left = throttle_.wait_left(address, now);
    // Rounded up, so 1.2 s left gives 2; with no wait left, the answer is still 1.
    return std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(left).count());
}

// Port 8080 gives "korvel_session_8080".
std::string session_cookie_name(int port) { return std::string(kCookieName) + "_" + std::to_string(port); }

// ---- Header pieces ----

std::optional<std::string_view> cookie(std::string_view header, std::string_view name) {
    // Pairs are split on ';' and trimmed, and a piece without '=' is skipped. The first pair whose
    // name matches exactly wins, and a quoted value loses its quotes: name="abc" gives abc.
    while (!header.empty()) {
        const std::size_t end = header.find(';');
        std::string_view pair = trim(header.substr(0, end));
        header.remove_prefix(end == std::string_view::npos ? header.size() : end + 1);
        const std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        if (trim(pair.substr(0, eq)) != name) continue;
        std::string_view value = trim(pair.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return std::nullopt;
}

std::optional<std::string_view> bearer_token(std::string_view authorization) {
    authorization = trim(authorization);
    constexpr std::string_view kScheme = "bearer";
    // "Bearer" alone, or anything no longer than the scheme, gives nothing; this also keeps rest
    // non-empty for the check below.
    if (authorization.size() <= kScheme.size()) return std::nullopt;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(authorization[i])) != kScheme[i]) return std::nullopt;
    }
    const std::string_view rest = authorization.substr(kScheme.size());
    // A space must follow the scheme, so "Bearerabc" gives nothing; extra spaces are trimmed, so
    // "bearer   t" gives "t".
    if (rest.front() != ' ') return std::nullopt;
    return trim(rest);
}

std::string peer_address(std::string_view peer) {
    // The "ipv4:" or "ipv6:" prefix is dropped first.
    for (std::string_view prefix : {"ipv4:", "ipv6:"}) {
        if (peer.starts_with(prefix)) peer.remove_prefix(prefix.size());
    }
    // A bracketed address gives what lies between the brackets; without a closing bracket the text
    // is kept whole.
    if (peer.starts_with('[')) {
        const std::size_t close = peer.find(']');
        if (close != std::string_view::npos) return std::string(peer.substr(1, close - 1));
        return std::string(peer);
    }
    const std::size_t colon = peer.rfind(':');
    if (colon != std::string_view::npos && peer.find(':') == colon) return std::string(peer.substr(0, colon));
    return std::string(peer);
}

}  // namespace korvel::access
