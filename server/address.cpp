/*
 * Parses socket-address literals into canonical form. A text starting with '[' is taken as IPv6
 * and split at the first ']'; anything else is taken as IPv4 and split at the last colon. The host
 * then goes through inet_pton and inet_ntop, and the port through a decimal check. Any failure
 * yields nothing; SocketAddress::text writes the result back with brackets for IPv6.
 */
#include "server/address.hpp"

#include <arpa/inet.h>

namespace korvel::rpc {

namespace {

// Decimal digits only, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so a long run of digits stops before it can overflow; leading
        // zeros pass, "080" gives 80.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// The canonical text of an address literal of `family`, or nothing.
std::optional<std::string> canonical(int family, std::string_view text) {
    const std::string copy(text);
    unsigned char raw[16];
    // Converting to binary and back gives the canonical text, e.g. "::0001" becomes "::1"; 16
    // bytes hold either family.
    if (inet_pton(family, copy.c_str(), raw) != 1) return std::nullopt;
    char out[INET6_ADDRSTRLEN];
    if (inet_ntop(family, raw, out, sizeof out) == nullptr) return std::nullopt;
    return std::string(out);
}

}  // namespace

std::string SocketAddress::text() const {
    std::string s = v6 ? "[" + ip + "]" : ip;
    s += ':';
    s += std::to_string(port);
    return s;
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    SocketAddress address;
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        // Requires "]:" right after the closing bracket, so "[::1]" and "[::1]x80" fail; an empty
        // port then fails in parse_port.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        address.v6 = true;
    } else {
        // An unbracketed IPv6 literal splits at its last colon into a host that inet_pton rejects
        // for AF_INET.
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // inet_pton stops at a NUL, so a host with one inside must not get that far.
    if (host.find('\0') != std::string_view::npos) return std::nullopt;
    std::optional<std::string> ip = canonical(address.v6 ? AF_INET6 : AF_INET, host);
    std::optional<std::uint16_t> number = parse_port(port);
    if (!ip || !number) return std::nullopt;
    address.ip = std::move(*ip);
    address.port = *number;
    return address;
}

}  // namespace korvel::rpc
