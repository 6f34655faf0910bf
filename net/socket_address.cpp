/*
 * Parses "host:port" text into a `SocketAddress` and renders it back. `parse_socket_address`
 * splits off the port by brackets for IPv6 or by the last colon. It converts the host with
 * inet_pton for the chosen family and the port with `parse_port`. Then it applies the caller's
 * rules: a port digit limit, loopback only, and either the host as written or the canonical
 * spelling from inet_ntop. `text` and `url_host` put the brackets back for IPv6.
 */
#include "net/socket_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace korvel {

namespace {

// Decimal digits only, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text, std::size_t max_digits) {
    if (text.empty()) return std::nullopt;
    // A max_digits of 0 means no limit; leading zeros count as digits, so "0080" needs a limit of
    // at least 4.
    if (max_digits != 0 && text.size() > max_digits) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after each digit keeps value in 32 bits; "65536" fails on its last digit.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// The binary form of an address literal of the given family, or nothing.
struct RawAddress {
    unsigned char bytes[16] = {};
};
std::optional<RawAddress> to_raw(bool v6, std::string_view text) {
    // inet_pton stops at a NUL, so a text with one inside must not get that far.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    // The copy supplies the NUL-terminated string inet_pton reads.
    const std::string copy(text);
    RawAddress raw;
    // inet_pton returns 1 only for a valid literal of the family; anything else is refused.
    if (inet_pton(v6 ? AF_INET6 : AF_INET, copy.c_str(), raw.bytes) != 1) return std::nullopt;
    return raw;
}

bool is_loopback(bool v6, const RawAddress& raw) {
    if (v6) {
        in6_addr a;
        static_assert(sizeof a == sizeof raw.bytes);
        std::memcpy(&a, raw.bytes, sizeof a);
        return IN6_IS_ADDR_LOOPBACK(&a);
    }
    return raw.bytes[0] == 127;
}

std::optional<std::string> canonical(bool v6, const RawAddress& raw) {
    // INET6_ADDRSTRLEN is large enough for either family's text.
    char out[INET6_ADDRSTRLEN];
    if (inet_ntop(v6 ? AF_INET6 : AF_INET, raw.bytes, out, sizeof out) == nullptr) return std::nullopt;
    return std::string(out);
}

}  // namespace

std::string SocketAddress::text() const { return url_host() + ":" + std::to_string(port); }

std::string SocketAddress::url_host() const { return v6 ? "[" + ip + "]" : ip; }

std::optional<SocketAddress> parse_socket_address(std::string_view text, const SocketAddressRules& rules) {
    // Split the address from the port: brackets around an IPv6 address, else the last colon.
    SocketAddress address;
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        // The closing bracket must be followed by ":" and at least the end of text, so "[::1]" and
        // "[::1]x" are refused.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        // Only a bracketed host is read as IPv6; "::1:80" splits at its last colon and then fails
        // as IPv4.
        address.v6 = true;
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }

    // Read both, then apply the caller's rules.
    const std::optional<RawAddress> raw = to_raw(address.v6, host);
    // Both parts are read before either failure is reported.
    const std::optional<std::uint16_t> number = parse_port(port, rules.max_port_digits);
    if (!raw || !number) return std::nullopt;
    if (rules.loopback_only && !is_loopback(address.v6, *raw)) return std::nullopt;
    if (rules.keep_spelling) {
        address.ip = std::string(host);
    } else {
        // The canonical form comes from inet_ntop, e.g. "0:0::1" becomes "::1".
        std::optional<std::string> ip = canonical(address.v6, *raw);
        if (!ip) return std::nullopt;
        address.ip = std::move(*ip);
    }
    address.port = *number;
    return address;
}

}  // namespace korvel
