// Socket-address literals as the page test host reads them: loopback only, at most five port
// digits, the address kept as written. (The service's plain literals: tests/rpc.)

#include <gtest/gtest.h>

#include <optional>

#include "net/socket_address.hpp"

namespace korvel {
namespace net_socket_address_test {
namespace {

TEST(SocketAddress, LoopbackRules) {
    const SocketAddressRules page_host{.loopback_only = true, .max_port_digits = 5, .keep_spelling = true};
    const struct {
        const char* text;
        const char* ip;  // null: refused
        bool v6;
        int port;
    } cases[] = {
        {"127.0.0.1:0", "127.0.0.1", false, 0},
        {"127.255.0.9:8080", "127.255.0.9", false, 8080},
        {"[::1]:65535", "::1", true, 65535},
        {"[0:0:0:0:0:0:0:1]:80", "0:0:0:0:0:0:0:1", true, 80},
        {"127.0.0.1:00080", "127.0.0.1", false, 80},
        {"127.0.0.1:000080", nullptr, false, 0},
        {"128.0.0.1:80", nullptr, false, 0},
        {"0.0.0.0:0", nullptr, false, 0},
        {"[::]:0", nullptr, false, 0},
        {"[::ffff:127.0.0.1]:80", nullptr, false, 0},
        {"localhost:0", nullptr, false, 0},
        {"127.0.0.1:99999", nullptr, false, 0},
    };
    for (const auto& c : cases) {
        const std::optional<SocketAddress> a = parse_socket_address(c.text, page_host);
        if (c.ip == nullptr) {
            EXPECT_FALSE(a.has_value()) << c.text;
            continue;
        }
        ASSERT_TRUE(a.has_value()) << c.text;
        EXPECT_EQ(a->ip, c.ip) << c.text;
        EXPECT_EQ(a->v6, c.v6) << c.text;
        EXPECT_EQ(a->port, c.port) << c.text;
    }

    // The same spelling, canonical without the rule; the URL form brackets IPv6 only.
    EXPECT_EQ(parse_socket_address("[0:0::1]:80")->ip, "::1");
    EXPECT_EQ(parse_socket_address("[0:0::1]:80", page_host)->url_host(), "[0:0::1]");
    EXPECT_EQ(parse_socket_address("127.0.0.1:80", page_host)->url_host(), "127.0.0.1");
}

}  // namespace
}  // namespace net_socket_address_test
}  // namespace korvel
