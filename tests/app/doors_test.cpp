// The HTTP host's doors under load and abuse, on a host in this process serving a small site:
// the right token admitted whatever its address did, connections that send nothing or little
// holding no worker, one answer per request, and the refusals at the door.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/http/access.hpp"
#include "app/http/front_stage.hpp"
#include "app/http/http_host.hpp"
#include "app/http/tls.hpp"
#include "host_support.hpp"

namespace korvel {
namespace app_doors_test {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;

constexpr const char* kToken = "doors-test-token-0123456789";

// What the site's streamed resource made: pieces sent, and whether a write was refused.
struct Stream {
    static constexpr std::size_t kPiece = 256 * 1024;
    std::atomic<int> sent{0};
    std::atomic<bool> refused{false};
    std::atomic<bool> ended{false};
};

// The streamed resource's piece i: one letter throughout, so that an order mixed up shows.
std::string stream_piece(int i) { return std::string(Stream::kPiece, static_cast<char>('a' + i % 26)); }

// A site whose command "hold" waits until the test lets it go, and "echo" answers its body.
// GET /stream/N streams N pieces (stream_piece).
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int held = 0;

    void pass() {
        std::unique_lock lock(mutex);
        ++held;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
        --held;
    }
    bool wait_held(int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 60s, [&] { return held >= n; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

class TestHost {
public:
    explicit TestHost(HttpHostConfig config = {}) {
        config.address = *parse_socket_address("127.0.0.1:0");
        HttpSite site;
        site.file = [](std::string_view path) -> std::optional<PageFile> {
            if (path != "/index.html") return std::nullopt;
            return PageFile{"text/html; charset=utf-8", "<!doctype html>"};
        };
        site.command = [this](const std::string& name, const std::string& body, Locale) {
            if (name == "hold") gate.pass();
            return HttpReply{200, "text/plain", name == "echo" ? body : name, {}};
        };
        site.get = [this](const std::string& path, Locale) -> std::optional<HttpReply> {
            if (!path.starts_with("/stream/")) return std::nullopt;
            const int pieces = std::stoi(path.substr(8));
            HttpReply reply{200, "application/octet-stream", {}, {}};
            reply.stream = [this, pieces](const BodyWriter& write) {
                for (int i = 0; i < pieces; ++i) {
                    if (!write(stream_piece(i))) {
                        stream.refused = true;
                        break;
                    }
                    ++stream.sent;
                }
                stream.ended = true;
                return !stream.refused;
            };
            return reply;
        };
        auto bound = HttpHost::bind(std::move(config), std::move(site));
        EXPECT_TRUE(bound.ok());
        host_ = std::move(bound.value());
        const std::string& authority = host_->authority();
        port = std::stoi(authority.substr(authority.rfind(':') + 1));
        thread_ = std::thread([this] { host_->serve(); });
    }
    ~TestHost() {
        gate.release();
        host_->stop();
        thread_.join();
    }

    std::string authority() const { return host_->authority(); }
    // A whole request's bytes.
    std::string request(const std::string& method, const std::string& path, const std::string& extra = "",
                        const std::string& body = "") const {
        std::string r = method + " " + path + " HTTP/1.1\r\nHost: " + authority() + "\r\n" + extra;
        if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return r + "\r\n" + body;
    }
    // The status line of the answer to `bytes` sent on a connection of its own.
    std::string status_of(const std::string& bytes) const {
        RawConnection c(port);
        c.send(bytes);
        const std::string reply = c.receive(30s, "\r\n");
        return reply.substr(0, reply.find("\r\n"));
    }

    Gate gate;
    Stream stream;
    int port = 0;

private:
    std::unique_ptr<HttpHost> host_;
    std::thread thread_;
};

std::shared_ptr<access::AccessControl> token_access() {
    return std::make_shared<access::AccessControl>(std::string(kToken));
}

TEST(Doors, TheRightTokenIsAdmittedFromAnAddressBlockedForGuessing) {
    struct Mode {
        const char* name;
        bool behind_proxy;
    };
    for (const Mode mode : {Mode{"direct", false}, Mode{"behind the proxy", true}}) {
        SCOPED_TRACE(mode.name);
        HttpHostConfig config;
        config.access = token_access();
        config.behind_tls_proxy = mode.behind_proxy;
        TestHost host(std::move(config));
        // Behind the proxy every connection comes from it; the proxy names the client last in
        // X-Forwarded-For, after whatever the client claimed itself.
        const std::string stranger = mode.behind_proxy ? "X-Forwarded-For: 10.9.9.9, 192.0.2.7\r\n" : "";
        const std::string trainee = mode.behind_proxy ? "X-Forwarded-For: 192.0.2.7\r\n" : "";
        const std::string wrong = "Authorization: Bearer wrong-wrong-wrong-wrong\r\n";
        const std::string right = std::string("Authorization: Bearer ") + kToken + "\r\n";
        for (int i = 0; i <= access::FailureThrottle::kFreeFailures; ++i)
            EXPECT_EQ(host.status_of(host.request("GET", "/state", stranger + wrong)),
                      "HTTP/1.1 401 Unauthorized")
                << i;
        EXPECT_EQ(host.status_of(host.request("GET", "/state", stranger + wrong)),
                  "HTTP/1.1 429 Too Many Requests");
        // The trainee at the same address (the same proxy client) is admitted with the token,
        // with the cookie it logs in for, and through the login itself.
        EXPECT_EQ(host.status_of(host.request("POST", "/cmd/echo", trainee + right)), "HTTP/1.1 200 OK");
        httplib::Client client("127.0.0.1", host.port);
        httplib::Headers headers;
        if (mode.behind_proxy) headers.emplace("X-Forwarded-For", "192.0.2.7");
        const auto login =
            client.Post("/login", headers, std::string("{\"token\":\"") + kToken + "\"}", "application/json");
        ASSERT_TRUE(login);
        EXPECT_EQ(login->status, 204);
        const std::string set = login->get_header_value("Set-Cookie");
        EXPECT_TRUE(set.starts_with(access::session_cookie_name(host.port) + "=")) << set;
        EXPECT_EQ(host.status_of(host.request("POST", "/cmd/echo",
                                              trainee + "Cookie: " + set.substr(0, set.find(';')) + "\r\n")),
                  "HTTP/1.1 200 OK");
        // Behind the proxy another client of it still guesses freely; directly, the header
        // is nobody's word and the address stays blocked.
        EXPECT_EQ(host.status_of(host.request("GET", "/state", "X-Forwarded-For: 192.0.2.8\r\n" + wrong)),
                  mode.behind_proxy ? "HTTP/1.1 401 Unauthorized" : "HTTP/1.1 429 Too Many Requests");
        // A refusal in the page's words, with when to try again.
        RawConnection c(host.port);
        c.send(host.request("GET", "/state", stranger + wrong));
        const std::string reply = c.receive(30s);
        EXPECT_NE(reply.find("Retry-After: "), std::string::npos) << reply;
        EXPECT_NE(reply.find("失败次数过多，请 "), std::string::npos) << reply;
    }
}

TEST(Doors, IdleAndSlowConnectionsHoldNoWorker) {
    HttpHostConfig config;
    config.max_connections_per_address = 0;
    TestHost host(std::move(config));
    // Five times the workers: connections that send nothing, and connections that sent part
    // of a head.
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (std::size_t i = 0; i < 5 * http::kWorkers; ++i) {
        idle.push_back(std::make_unique<RawConnection>(host.port));
        ASSERT_TRUE(idle.back()->connected()) << i;
        if (i % 2 == 1) {
            ASSERT_TRUE(idle.back()->send("POST /cmd/echo HTTP/1.1\r\nHost: "));
        }
    }
    EXPECT_EQ(host.status_of(host.request("GET", "/healthz")), "HTTP/1.1 200 OK");
    EXPECT_EQ(host.status_of(host.request("POST", "/cmd/echo", "", "{}")), "HTTP/1.1 200 OK");
    // A partial head goes on arriving and is answered once whole.
    ASSERT_TRUE(idle[1]->send(host.authority() + "\r\nContent-Length: 2\r\n\r\n{}"));
    EXPECT_NE(idle[1]->receive(30s, "\r\n\r\n").find("200 OK"), std::string::npos);

    // Every worker held by a request that does not end: the probes are still answered, and
    // further requests wait their turn rather than fail.
    std::vector<std::unique_ptr<RawConnection>> holding;
    for (std::size_t i = 0; i < http::kWorkers; ++i) {
        holding.push_back(std::make_unique<RawConnection>(host.port));
        ASSERT_TRUE(holding.back()->send(host.request("POST", "/cmd/hold")));
    }
    ASSERT_TRUE(host.gate.wait_held(static_cast<int>(http::kWorkers)));
    EXPECT_EQ(host.status_of(host.request("GET", "/healthz")), "HTTP/1.1 200 OK");
    EXPECT_EQ(host.status_of(host.request("GET", "/readyz")), "HTTP/1.1 200 OK");
    RawConnection queued(host.port);
    ASSERT_TRUE(queued.send(host.request("POST", "/cmd/echo", "", "{}")));
    host.gate.release();
    EXPECT_NE(queued.receive(30s, "\r\n\r\n").find("200 OK"), std::string::npos);
    for (auto& c : holding) EXPECT_NE(c->receive(30s, "\r\n\r\n").find("200 OK"), std::string::npos);
}

TEST(Doors, ClientsConnectingAtOnceAreAllAnswered) {
    TestHost host;
    constexpr int kClients = 64;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    std::atomic<bool> go{false};
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
            while (!go) std::this_thread::yield();
            RawConnection c(host.port);
            if (!c.send(host.request("GET", "/healthz", "Connection: close\r\n"))) return;
            if (c.receive(30s).starts_with("HTTP/1.1 200 OK")) ++answered;
        });
    }
    go = true;
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(answered, kClients);
}

TEST(Doors, EachRequestGetsOneAnswerAndABodyIsNeverReadAsARequest) {
    TestHost host;
    // A second request hidden in a body.
    const std::string smuggled = host.request("POST", "/cmd/echo", "", "smuggled");
    struct Case {
        std::string bytes;
        const char* status;
    };
    const Case cases[] = {
        {host.request("GET", "/index.html", "Content-Length: " + std::to_string(smuggled.size()) + "\r\n") +
             smuggled,
         "HTTP/1.1 400 Bad Request"},
        {host.request("HEAD", "/index.html", "Content-Length: " + std::to_string(smuggled.size()) + "\r\n") +
             smuggled,
         "HTTP/1.1 400 Bad Request"},
        {host.request("OPTIONS", "/index.html",
                      "Content-Length: " + std::to_string(smuggled.size()) + "\r\n") +
             smuggled,
         "HTTP/1.1 400 Bad Request"},
        {host.request("GET", "/healthz", "Content-Length: " + std::to_string(smuggled.size()) + "\r\n") +
             smuggled,
         "HTTP/1.1 400 Bad Request"},
        {host.request("GET", "/index.html", "Transfer-Encoding: chunked\r\n") + "8\r\nsmuggled\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        // An empty body is no body.
        {host.request("GET", "/index.html", "Content-Length: 0\r\nConnection: close\r\n"), "HTTP/1.1 200 OK"},
    };
    for (const Case& c : cases) {
        RawConnection connection(host.port);
        connection.send(c.bytes);
        bool closed = false;
        const std::string reply = connection.receive(30s, {}, &closed);
        EXPECT_TRUE(reply.starts_with(c.status)) << c.bytes << "\n" << reply;
        EXPECT_EQ(testing::count_responses(reply), 1) << c.bytes << "\n" << reply;
        EXPECT_TRUE(closed) << c.bytes;
    }
    // Requests sent back to back on one connection are answered one each, in order, whether
    // the front stage or a worker answers them.
    RawConnection pipelined(host.port);
    pipelined.send(host.request("POST", "/cmd/echo", "", "one") + host.request("GET", "/healthz") +
                   host.request("POST", "/cmd/echo", "Connection: close\r\n", "two"));
    const std::string replies = pipelined.receive(30s);
    int answers = 0;
    for (std::size_t at = replies.find("HTTP/1.1 "); at != std::string::npos;
         at = replies.find("HTTP/1.1 ", at + 1))
        ++answers;
    EXPECT_EQ(answers, 3) << replies;
    const std::size_t one = replies.find("\r\n\r\none");
    const std::size_t ok = replies.find("\r\n\r\nok\n");
    const std::size_t two = replies.find("\r\n\r\ntwo");
    EXPECT_TRUE(one < ok && ok < two && two != std::string::npos) << replies;
}

TEST(Doors, ConnectionsPerAddressAreCappedWithAFastRefusal) {
    HttpHostConfig config;
    config.max_connections_per_address = 4;
    TestHost host(std::move(config));
    std::vector<std::unique_ptr<RawConnection>> open;
    for (int i = 0; i < 4; ++i) {
        open.push_back(std::make_unique<RawConnection>(host.port));
        ASSERT_TRUE(open.back()->send(host.request("GET", "/healthz")));
        ASSERT_NE(open.back()->receive(30s, "\r\n\r\n").find("200 OK"), std::string::npos);
    }
    RawConnection fifth(host.port);
    fifth.send(host.request("GET", "/healthz"));
    const std::string refused = fifth.receive(30s);
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable")) << refused;
    EXPECT_NE(refused.find("Retry-After: 1\r\n"), std::string::npos) << refused;
    EXPECT_NE(refused.find("服务器繁忙，请稍后再试"), std::string::npos) << refused;
    // Another address is not counted with it; a closed connection frees its place.
    RawConnection other(host.port, "127.0.0.2");
    if (other.connected()) {
        other.send(host.request("GET", "/healthz"));
        EXPECT_NE(other.receive(30s, "\r\n\r\n").find("200 OK"), std::string::npos);
    }
    open.pop_back();
    std::string again;
    for (int attempt = 0; attempt < 100 && !again.starts_with("HTTP/1.1 200"); ++attempt) {
        again = host.status_of(host.request("GET", "/healthz"));
        if (!again.starts_with("HTTP/1.1 200")) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(again, "HTTP/1.1 200 OK");
}

TEST(Doors, PlainHttpToTheTlsPortIsToldToUseHttps) {
    testing::TempDir dir;
    const auto certificate = testing::make_certificate(dir.path());
    if (!certificate) GTEST_SKIP() << "the openssl tool is not available";
    auto context = tls::ServerContext::load({certificate->cert, certificate->key});
    ASSERT_TRUE(context.ok());
    HttpHostConfig config;
    config.tls = context.value();
    TestHost host(std::move(config));
    RawConnection c(host.port);
    c.send(host.request("GET", "/index.html"));
    bool closed = false;
    const std::string reply = c.receive(30s, {}, &closed);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply;
    EXPECT_NE(reply.find("https://"), std::string::npos) << reply;
    EXPECT_TRUE(closed);
    // Over TLS the same host answers.
    httplib::SSLClient client("127.0.0.1", host.port);
    client.enable_server_certificate_verification(false);
    const auto page = client.Get("/index.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
}

// A streamed body goes out in chunks as it is made, over TLS too; a client that leaves midway
// stops the producer at its next piece, and the host goes on serving.
TEST(Doors, AStreamedBodyArrivesWholeAndStopsWhenTheClientLeaves) {
    testing::TempDir dir;
    const auto certificate = testing::make_certificate(dir.path());
    for (const bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "TLS" : "plain");
        if (secure && !certificate) GTEST_SKIP() << "the openssl tool is not available";
        HttpHostConfig config;
        if (secure) config.tls = tls::ServerContext::load({certificate->cert, certificate->key}).value();
        TestHost host(std::move(config));
        const auto whole = [&]() -> httplib::Result {
            if (!secure) return httplib::Client("127.0.0.1", host.port).Get("/stream/9");
            httplib::SSLClient client("127.0.0.1", host.port);
            client.enable_server_certificate_verification(false);
            return client.Get("/stream/9");
        }();
        ASSERT_TRUE(whole);
        EXPECT_EQ(whole->status, 200);
        EXPECT_EQ(whole->get_header_value("Transfer-Encoding"), "chunked");
        ASSERT_EQ(whole->body.size(), 9 * Stream::kPiece);
        for (int i = 0; i < 9; ++i) EXPECT_EQ(whole->body[i * Stream::kPiece], 'a' + i) << i;
        EXPECT_EQ(host.stream.sent, 9);
        EXPECT_FALSE(host.stream.refused);
    }

    // 4 GiB asked for; the client reads the head and goes.
    TestHost host;
    {
        RawConnection c(host.port);
        c.send(host.request("GET", "/stream/16384"));
        EXPECT_TRUE(c.receive(30s, "\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
    }
    for (int i = 0; i < 3000 && !host.stream.ended; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(host.stream.ended);
    EXPECT_TRUE(host.stream.refused);
    EXPECT_LT(host.stream.sent, 1000);
    EXPECT_EQ(host.status_of(host.request("GET", "/index.html")), "HTTP/1.1 200 OK");
}

TEST(Doors, TwoHostsOnOneMachineKeepTheirOwnCookiesAndRefuseInChinese) {
    HttpHostConfig a_config;
    a_config.access = token_access();
    HttpHostConfig b_config;
    b_config.access = std::make_shared<access::AccessControl>(std::string("another-doors-token-987654"));
    TestHost a(std::move(a_config));
    TestHost b(std::move(b_config));
    const auto cookie_of = [](TestHost& host, const std::string& token) {
        httplib::Client client("127.0.0.1", host.port);
        const auto login = client.Get("/login?token=" + token);
        EXPECT_TRUE(login && login->status == 303);
        const std::string set = login ? login->get_header_value("Set-Cookie") : "";
        return set.substr(0, set.find(';'));
    };
    const std::string a_cookie = cookie_of(a, kToken);
    const std::string b_cookie = cookie_of(b, "another-doors-token-987654");
    // A browser keeps cookies by host name, not port: with different names both stay in its
    // jar and both come with every request; each host takes its own.
    ASSERT_NE(a_cookie.substr(0, a_cookie.find('=')), b_cookie.substr(0, b_cookie.find('=')));
    const std::string both = "Cookie: " + a_cookie + "; " + b_cookie + "\r\n";
    EXPECT_EQ(a.status_of(a.request("POST", "/cmd/echo", both)), "HTTP/1.1 200 OK");
    EXPECT_EQ(b.status_of(b.request("POST", "/cmd/echo", both)), "HTTP/1.1 200 OK");
    EXPECT_EQ(a.status_of(a.request("POST", "/cmd/echo", "Cookie: " + b_cookie + "\r\n")),
              "HTTP/1.1 401 Unauthorized");

    // A wrong one-time link gets a page that says so.
    httplib::Client client("127.0.0.1", a.port);
    const auto wrong = client.Get("/login?token=not-the-right-token");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);
    EXPECT_EQ(wrong->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(wrong->body.find("<html lang=\"zh-CN\">"), std::string::npos);
    EXPECT_NE(wrong->body.find("令牌不正确"), std::string::npos);
    const auto command = client.Post("/cmd/echo", "{}", "application/json");
    ASSERT_TRUE(command);
    EXPECT_EQ(command->status, 401);
    EXPECT_EQ(command->body, "需要访问令牌");
}

}  // namespace
}  // namespace app_doors_test
}  // namespace korvel
