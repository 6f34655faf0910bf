#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/http/page_files.hpp"
#include "core/base/sanitizer.hpp"
#include "host_support.hpp"
#include "json/parser.hpp"
#include "json/value.hpp"
#include "support/process.hpp"

namespace korvel {
namespace app_page_host_test {
namespace {

using namespace std::chrono_literals;

// The port of the host's first line "listening on http://<authority>:<port>/".
std::optional<int> listening_port(const std::string& line, const std::string& authority) {
    const std::string head = "listening on http://" + authority + ":";
    if (!line.starts_with(head) || !line.ends_with("/")) return std::nullopt;
    const std::string digits = line.substr(head.size(), line.size() - head.size() - 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return std::stoi(digits);
}

using testing::RawConnection;

TEST(PageFiles, TheThreeFilesDecompressWithTheirTypes) {
    const auto html = page_file("/index.html");
    ASSERT_TRUE(html);
    EXPECT_EQ(html->content_type, "text/html; charset=utf-8");
    EXPECT_NE(html->bytes.find("<html lang=\"zh-CN\">"), std::string::npos);
    EXPECT_NE(html->bytes.find("<title>Korvel</title>"), std::string::npos);

    const auto js = page_file("/assets/index.js");
    ASSERT_TRUE(js);
    EXPECT_EQ(js->content_type, "text/javascript");
    EXPECT_NE(js->bytes.find("/cmd/"), std::string::npos);

    const auto css = page_file("/assets/index.css");
    ASSERT_TRUE(css);
    EXPECT_EQ(css->content_type, "text/css");

    for (const auto& stored : stored_page_files()) {
        const auto file = page_file(stored.path);
        ASSERT_TRUE(file) << stored.path;
        EXPECT_EQ(file->bytes.size(), stored.raw_size);
        EXPECT_LT(stored.size, stored.raw_size) << stored.path;
    }
    EXPECT_EQ(stored_page_files().size(), 3u);
    EXPECT_FALSE(page_file("/"));
    EXPECT_FALSE(page_file("/index.htm"));
    EXPECT_FALSE(page_file("index.html"));
}

// The test host started with a throw-away HOME and no listen address of the service set.
class PageHost : public ::testing::Test {
protected:
    void start(std::map<std::string, std::optional<std::string>> env, std::vector<std::string> args = {}) {
        env["HOME"] = home_.path().string();
        std::vector<std::string> argv{KORVEL_PAGE_HOST};
        argv.insert(argv.end(), args.begin(), args.end());
        host_.emplace(argv, testing::environment_with(env));
        ASSERT_TRUE(host_->started());
    }
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_and_connect()); }
    void start_and_connect() {
        start({{"KORVEL_GRPC_ADDR", std::nullopt}});
        const auto line = host_->read_line(60s);
        ASSERT_TRUE(line);
        const auto port = listening_port(*line, "127.0.0.1");
        ASSERT_TRUE(port) << *line;
        port_ = *port;
        client_.emplace("127.0.0.1", port_);
        // A loaded machine (the sanitizer builds, tests side by side) may take seconds over a
        // save; the client's 5 s default would read that as no reply.
        client_->set_read_timeout(120s);
        client_->set_write_timeout(120s);
    }

    httplib::Result post(const std::string& command, const std::string& body, httplib::Headers headers = {}) {
        return client_->Post(("/cmd/" + command).c_str(), headers, body, "application/json");
    }

    testing::TempDir home_;
    std::optional<testing::Child> host_;
    std::optional<httplib::Client> client_;
    int port_ = 0;
};

TEST_F(PageHost, ServesThePageAndItsCommands) {
    auto page = client_->Get("/index.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page->body, page_file("/index.html")->bytes);
    for (const char* path : {"/assets/index.js", "/assets/index.css"}) {
        auto file = client_->Get(path);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->status, 200);
        EXPECT_EQ(file->get_header_value("Content-Type"), page_file(path)->content_type);
    }
    EXPECT_EQ(client_->Get("/secret")->status, 404);

    auto status = post("grpc_status", "{}");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
    EXPECT_EQ(status->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(status->body, "\"gRPC 127.0.0.1:50051 \u00B7 CPU\"");

    auto unknown = post("Operate", "{}");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
    EXPECT_EQ(unknown->body, "Command Operate not found");

    auto failed = post("library_load", R"({"list":"Positions"})");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 400);
    EXPECT_EQ(failed->body, "unknown list Positions");

    // The data directory is below the host's HOME.
    EXPECT_EQ(post("library_save", R"({"list":"positions","items":[1]})")->body, "null");
    EXPECT_EQ(post("library_load", R"({"list":"positions"})")->body, "[1]");
    EXPECT_TRUE(std::filesystem::exists(home_.path() / "Library/Application Support/Korvel/positions.json"));
}

TEST_F(PageHost, RefusesForeignHostsAndOrigins) {
    auto wrong_host = client_->Get("/index.html", {{"Host", "example.com"}});
    ASSERT_TRUE(wrong_host);
    EXPECT_EQ(wrong_host->status, 403);
    auto other_port = post("grpc_status", "{}", {{"Host", "127.0.0.1:1"}});
    EXPECT_EQ(other_port->status, 403);

    auto foreign = post("grpc_status", "{}", {{"Origin", "http://example.com"}});
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
    auto null_origin = post("grpc_status", "{}", {{"Origin", "null"}});
    EXPECT_EQ(null_origin->status, 403);
    auto own = post("grpc_status", "{}", {{"Origin", "http://127.0.0.1:" + std::to_string(port_)}});
    EXPECT_EQ(own->status, 200);
}

TEST_F(PageHost, HeadersAreCheckedAsTheyCameOverTheWire) {
    const std::string authority = "127.0.0.1:" + std::to_string(port_);
    const auto status_line = [&](const std::string& headers) {
        RawConnection c(port_);
        EXPECT_TRUE(c.connected());
        c.send("POST /cmd/grpc_status HTTP/1.1\r\n" + headers +
               "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
        const std::string reply = c.receive(10s);
        return reply.substr(0, reply.find("\r\n"));
    };
    struct Case {
        std::string headers;
        const char* status;
    };
    const Case cases[] = {
        {"Host: " + authority + "\r\n", "HTTP/1.1 200 OK"},
        {"Host: \t " + authority + "  \r\n", "HTTP/1.1 200 OK"},  // whitespace around a value is allowed
        {"host: " + authority + "\r\nOrigin: http://" + authority + "\r\n", "HTTP/1.1 200 OK"},
        {"", "HTTP/1.1 403 Forbidden"},
        {"Host: " + authority + "\r\nHost: example.com\r\n", "HTTP/1.1 403 Forbidden"},
        {"Host: " + authority + "\r\nHost: " + authority + "\r\n", "HTTP/1.1 403 Forbidden"},
        {"Host: 127.0.0.1%3A" + std::to_string(port_) + "\r\n", "HTTP/1.1 403 Forbidden"},
        {"Host: " + authority + "\r\nOrigin:\r\n", "HTTP/1.1 403 Forbidden"},
        {"Host: " + authority + "\r\nOrigin:   \r\n", "HTTP/1.1 403 Forbidden"},
        {"Host: " + authority + "\r\nOrigin: http://" + authority + "\r\nOrigin: http://example.com\r\n",
         "HTTP/1.1 403 Forbidden"},
        {"Host: " + authority + "\r\nX-A: 1\r\n Host: example.com\r\n", "HTTP/1.1 400 Bad Request"},
    };
    for (const Case& c : cases) EXPECT_EQ(status_line(c.headers), c.status) << c.headers;

    // A refused request with a large body still gets its answer.
    RawConnection c(port_);
    const std::string body(300000, ' ');
    c.send("POST /cmd/grpc_status HTTP/1.1\r\nHost: example.com\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n");
    c.send(body);
    EXPECT_EQ(c.receive(10s).rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);
}

TEST_F(PageHost, ABodyOverSixteenMegabytesIsRefusedBeforeItIsRead) {
    const std::string authority = "127.0.0.1:" + std::to_string(port_);
    // 17 MB announced, none of it sent: the answer comes from the head alone.
    RawConnection c(port_);
    ASSERT_TRUE(c.send("POST /cmd/grpc_status HTTP/1.1\r\nHost: " + authority +
                       "\r\nContent-Length: 17825792\r\n\r\n"));
    const std::string reply = c.receive(30s, "\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 413 ", 0), 0u) << reply;
    // Thirteen digits are past the limit whatever they say; a length too long to be a number at
    // all is a malformed head.
    RawConnection long_one(port_);
    ASSERT_TRUE(long_one.send("POST /cmd/grpc_status HTTP/1.1\r\nHost: " + authority +
                              "\r\nContent-Length: 1000000000000\r\n\r\n"));
    EXPECT_EQ(long_one.receive(30s, "\r\n\r\n").rfind("HTTP/1.1 413 ", 0), 0u);
    RawConnection huge(port_);
    ASSERT_TRUE(huge.send("POST /cmd/grpc_status HTTP/1.1\r\nHost: " + authority +
                          "\r\nContent-Length: 99999999999999999999999\r\n\r\n"));
    EXPECT_EQ(huge.receive(30s, "\r\n\r\n").rfind("HTTP/1.1 400 ", 0), 0u);
    // Only an image to save may be larger; a chunked body, whose length is not known ahead, is
    // taken only there.
    RawConnection image(port_);
    ASSERT_TRUE(image.send("POST /cmd/save_image HTTP/1.1\r\nHost: " + authority +
                           "\r\nContent-Length: 101000000\r\n\r\n"));
    EXPECT_EQ(image.receive(30s, "\r\n\r\n").rfind("HTTP/1.1 413 ", 0), 0u);
    // A recording sent back may be larger still (any the program writes), and is the only body
    // taken chunked; an image to save, like any other, needs its length announced.
    for (const char* path : {"/cmd/restore", "/cmd/training_debrief"}) {
        RawConnection recording(port_);
        ASSERT_TRUE(recording.send(std::string("POST ") + path + " HTTP/1.1\r\nHost: " + authority +
                                   "\r\nContent-Length: 537919488\r\n\r\n"));
        const std::string refused = recording.receive(30s, " MB");
        EXPECT_EQ(refused.rfind("HTTP/1.1 413 ", 0), 0u) << path;
        EXPECT_NE(refused.find("at most 512 MB"), std::string::npos) << refused;
    }
    for (const char* path : {"/cmd/grpc_status", "/cmd/save_image"}) {
        RawConnection chunked(port_);
        ASSERT_TRUE(chunked.send(std::string("POST ") + path + " HTTP/1.1\r\nHost: " + authority +
                                 "\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"));
        EXPECT_EQ(chunked.receive(30s, "\r\n\r\n").rfind("HTTP/1.1 411 ", 0), 0u) << path;
    }
    // A recording over the others' limit is read and replayed.
    const auto restored =
        post("restore", R"({"upto": 0, "recording": {"version": 1, "scenario": null, "ops": []}})" +
                            std::string(17u << 20, ' '));
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->status, 200) << restored->body;
    // The host goes on answering.
    auto status = post("grpc_status", "{}");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
}

// A recording long enough to take more than a request's 5 s to arrive is read whole while it
// keeps coming: here at 2 MB/s, twice the rate the host asks of a long body, for 6 s.
TEST_F(PageHost, ARecordingThatKeepsComingIsReadPastTheRequestDeadline) {
    const std::string authority = "127.0.0.1:" + std::to_string(port_);
    const std::string start = R"({"upto": 0, "recording": {"version": 1, "scenario": null, "ops": []}})";
    constexpr std::size_t kPiece = 512u << 10;
    constexpr int kPieces = 24;
    RawConnection c(port_);
    ASSERT_TRUE(c.send("POST /cmd/restore HTTP/1.1\r\nHost: " + authority + "\r\nContent-Length: " +
                       std::to_string(start.size() + kPiece * kPieces) + "\r\n\r\n" + start));
    const std::string piece(kPiece, ' ');
    for (int i = 0; i < kPieces; ++i) {
        std::this_thread::sleep_for(250ms);
        ASSERT_TRUE(c.send(piece)) << "the host stopped reading after piece " << i;
    }
    const std::string reply = c.receive(30s, "\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
}

// The autosave of a session that was killed is kept, under its own name, when the host starts
// again; the new session's autosave does not replace it.
// A refusal reads in the language the caller asks for; the recording keeps the zh-CN text,
// whoever was refused.
TEST_F(PageHost, RefusalsInTheCallersLanguageWhileTheRecordingKeepsChinese) {
    const std::string out_of_range = R"({"op": {"op": "set_focus", "beam": "ion", "working_distance": 1}})";
    const std::string refused = R"({"op": {"op": "place_down"}})";
    struct Case {
        const char* language;  // nullptr: no header
        const std::string* body;
        const char* starts;
    };
    const Case cases[] = {
        {"en-GB,en;q=0.9", &out_of_range, "working_distance = 1 is outside the allowed range ["},
        {"en", &refused, "The needle carries no block"},
        {nullptr, &refused, "针上没有带着块"},
        {"zh-CN,en;q=0.8", &refused, "针上没有带着块"},
        {"fr", &out_of_range, "working_distance = 1 超出允许范围 ["},
    };
    for (const Case& c : cases) {
        httplib::Headers headers;
        if (c.language != nullptr) headers.emplace("Accept-Language", c.language);
        auto reply = post("operate", *c.body, headers);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 400);
        EXPECT_TRUE(reply->body.starts_with(c.starts))
            << (c.language ? c.language : "none") << ": " << reply->body;
    }
    auto recording = post("recording_current", "{}", {{"Accept-Language", "en"}});
    ASSERT_TRUE(recording);
    auto tree = json::parse_tree(recording->body);
    ASSERT_TRUE(tree);
    const json::Value* ops = tree->find("ops");
    ASSERT_TRUE(ops != nullptr);
    ASSERT_EQ(ops->as_array().size(), std::size(cases));
    for (const json::Value& op : ops->as_array()) {
        const std::string& error = op.find("error")->as_string();
        EXPECT_TRUE(error == "针上没有带着块" || error.starts_with("working_distance = 1 超出允许范围 ["))
            << error;
    }
}

TEST_F(PageHost, AKilledSessionsAutosaveSurvivesTheRestart) {
    const auto status_of = [this](const std::string& command, const std::string& body) {
        const auto reply = post(command, body);
        return reply ? reply->status : -1;
    };
    ASSERT_EQ(status_of("operate", R"({"op":{"op":"set_pretilt","pretilt":0.25}})"), 200);
    ASSERT_EQ(status_of("recording_save", R"({"name":"自动保存"})"), 200);
    const std::filesystem::path dir = home_.path() / "Library/Application Support/Korvel/recordings";
    const auto loaded = post("recording_load", R"({"name":"自动保存"})");
    ASSERT_TRUE(loaded);
    const std::string crashed = loaded->body;
    ASSERT_NE(crashed.find("0.25"), std::string::npos) << crashed;

    client_.reset();
    host_.reset();  // killed (SIGKILL): no chance to save or tidy anything
    ASSERT_NO_FATAL_FAILURE(start_and_connect());
    // The new session's first autosave, and a second one over its own.
    ASSERT_EQ(status_of("recording_save", R"({"name":"自动保存"})"), 200);
    ASSERT_EQ(status_of("recording_save", R"({"name":"自动保存"})"), 200);

    auto list = post("recording_list", "{}");
    ASSERT_TRUE(list);
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string stem = entry.path().stem().string();
        if (stem.rfind("自动保存-", 0) == 0) kept.push_back(stem);
    }
    ASSERT_EQ(kept.size(), 1u) << list->body;
    EXPECT_NE(list->body.find("\"" + kept[0] + "\""), std::string::npos) << list->body;
    EXPECT_NE(list->body.find("\"自动保存\""), std::string::npos) << list->body;
    auto old = post("recording_load", "{\"name\":\"" + kept[0] + "\"}");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->body, crashed);
    const auto current = post("recording_load", R"({"name":"自动保存"})");
    ASSERT_TRUE(current);
    EXPECT_EQ(current->body.find("0.25"), std::string::npos);
}

// A page whose connection closes while its auto function is asked for: the search stops and
// applies nothing, and the column is free for the next one.
TEST_F(PageHost, AnAutoFunctionWhoseConnectionClosedAppliesNothing) {
#if KORVEL_THREAD_SANITIZER
    // Each trial frame takes minutes in this build; the gateway's own tests of a search whose
    // caller has gone run here too.
    GTEST_SKIP() << "too slow under ThreadSanitizer";
#endif
    const std::string authority = "127.0.0.1:" + std::to_string(port_);
    // Out of focus, so that a search that went on would find and apply another focus.
    ASSERT_EQ(
        post("operate", R"({"op":{"op":"set_focus","beam":"electron","working_distance":0.0046}})")->status,
        200);
    const std::string focus = R"({"op":{"op":"auto_function","beam":"electron","function":"focus"}})";
    {
        RawConnection c(port_);
        ASSERT_TRUE(c.connected());
        ASSERT_TRUE(c.send("POST /cmd/operate HTTP/1.1\r\nHost: " + authority +
                           "\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(focus.size()) + "\r\n\r\n" + focus));
    }  // closed here, without reading the reply

    // A new auto function on the column (the levels: quicker than a focus search) is taken once
    // the first has stopped, and refused as busy until then; the deadline only bounds a broken
    // host.
    const std::string levels =
        R"({"op":{"op":"auto_function","beam":"electron","function":"contrast_brightness"}})";
    client_->set_read_timeout(std::chrono::seconds(300));
    const auto deadline = std::chrono::steady_clock::now() + 600s;
    for (;;) {
        auto reply = post("operate", levels);
        ASSERT_TRUE(reply) << httplib::to_string(reply.error());
        if (reply->status == 200) break;
        ASSERT_EQ(reply->body, "该镜筒正在自动调节");
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the column stayed busy";
        std::this_thread::sleep_for(50ms);
    }

    // The log holds the focus set by hand and one column update found: the levels'. The focus
    // search's result would stand before it as a second one.
    auto recorded = post("recording_current", "{}");
    ASSERT_TRUE(recorded);
    auto log = json::parse(recorded->body);
    ASSERT_TRUE(log.ok()) << recorded->body;
    const json::Value* ops = log.value().find("ops");
    ASSERT_NE(ops, nullptr) << recorded->body;
    std::vector<std::string> applied;
    for (const json::Value& entry : ops->as_array()) {
        const json::Value* error = entry.find("error");
        if (error != nullptr && !error->is_null()) continue;
        applied.push_back(entry.find("op")->find("op")->as_string());
    }
    EXPECT_EQ(applied, (std::vector<std::string>{"set_focus", "set_beam"})) << recorded->body;
}

TEST_F(PageHost, SlowAndIdleClientsDoNotHoldUpOthers) {
    const std::string authority = "127.0.0.1:" + std::to_string(port_);
    const std::string request =
        "POST /cmd/grpc_status HTTP/1.1\r\nHost: " + authority + "\r\nContent-Length: 2\r\n\r\n{}";
    // 16 keep-alive connections left idle after one answered request each.
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 16; ++i) {
        idle.push_back(std::make_unique<RawConnection>(port_));
        ASSERT_TRUE(idle.back()->send(request));
        ASSERT_NE(idle.back()->receive(10s, "\r\n\r\n").find("200 OK"), std::string::npos);
    }
    // 8 clients sending their request a byte a second.
    std::atomic<bool> stop{false};
    std::vector<std::thread> slow;
    for (int i = 0; i < 8; ++i) {
        slow.emplace_back([&] {
            RawConnection c(port_);
            for (std::size_t k = 0; k < request.size() && !stop; ++k) {
                if (!c.send(request.substr(k, 1))) break;
                for (int t = 0; t < 10 && !stop; ++t) std::this_thread::sleep_for(100ms);
            }
        });
    }
    std::this_thread::sleep_for(500ms);
    for (int round = 0; round < 3; ++round) {
        httplib::Client client("127.0.0.1", port_);
        const auto start = std::chrono::steady_clock::now();
        auto status = client.Post("/cmd/grpc_status", "{}", "application/json");
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(status);
        EXPECT_EQ(status->status, 200);
        // A held-up request would wait for the slow clients' whole requests (a byte a second,
        // over a minute); the bound leaves room for a loaded machine and the sanitizers.
        EXPECT_LT(took, 5s) << "round " << round;
        std::this_thread::sleep_for(1s);
    }
    stop = true;
    for (std::thread& t : slow) t.join();
}

TEST(PageHostAddress, StatusFollowsTheServiceAddressAndOnlyLoopbackIsServed) {
    testing::TempDir home;
    {
        testing::Child host({KORVEL_PAGE_HOST, "127.0.0.2:0"},
                            testing::environment_with(
                                {{"HOME", home.path().string()}, {"KORVEL_GRPC_ADDR", "0.0.0.0:6000"}}));
        const auto line = host.read_line(60s);
        ASSERT_TRUE(line);
        const auto port = listening_port(*line, "127.0.0.2");
        ASSERT_TRUE(port) << *line;
        httplib::Client client("127.0.0.2", *port);
        auto status = client.Post("/cmd/grpc_status", "{}", "application/json");
        ASSERT_TRUE(status);
        EXPECT_EQ(status->body, "\"gRPC 0.0.0.0:6000 \u00B7 CPU\"");
    }
    for (const char* address :
         {"0.0.0.0:0", "192.168.1.1:0", "localhost:0", "127.0.0.1", "[::]:0", "127.0.0.1:99999"}) {
        testing::Child host({KORVEL_PAGE_HOST, address},
                            testing::environment_with({{"HOME", home.path().string()}}));
        EXPECT_FALSE(host.read_line(60s)) << address;
        const auto status = host.wait(60s);
        ASSERT_TRUE(status) << address;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << address;
    }
}

}  // namespace
}  // namespace app_page_host_test
}  // namespace korvel
