#pragma once
// Socket-address literals: "a.b.c.d:port" or "[ipv6]:port", no host names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::rpc {

struct SocketAddress {
    std::string ip;  // canonical text of the address, without brackets
    bool v6 = false;
    std::uint16_t port = 0;

    // "127.0.0.1:50051", "[::1]:50051".
    std::string text() const;
};

inline constexpr std::string_view kInvalidAddress = "invalid socket address syntax";

// Nothing when the text is not such a literal (a host name, no port, a port above 65535, ...).
std::optional<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace korvel::rpc
