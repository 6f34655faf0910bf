#pragma once
// Socket-address literals: "a.b.c.d:port" or "[ipv6]:port", an address literal and a decimal
// port, never a host name to look up. The remote-control service takes any such address; the
// page test host only a loopback one, with a port of at most five digits, bound as written.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

struct SocketAddress {
    std::string ip;  // the address without brackets: canonical, or as written (see below)
    bool v6 = false;
    std::uint16_t port = 0;

    // "127.0.0.1:50051", "[::1]:50051".
    std::string text() const;
    // "127.0.0.1", "[::1]": the address as a URL's authority writes it.
    std::string url_host() const;
};

// What a caller accepts beyond the literal syntax.
struct SocketAddressRules {
    // Only 127.0.0.0/8 and ::1.
    bool loopback_only = false;
    // The port's digits, leading zeros included; no limit when 0. The value is at most 65535
    // either way.
    std::size_t max_port_digits = 0;
    // `ip` as the text wrote it ("0:0::1") instead of the canonical form ("::1").
    bool keep_spelling = false;
};

// Nothing when the text is not such a literal (a host name, no port, a port above 65535, ...)
// or breaks one of `rules`.
std::optional<SocketAddress> parse_socket_address(std::string_view text,
                                                  const SocketAddressRules& rules = {});

}  // namespace korvel
