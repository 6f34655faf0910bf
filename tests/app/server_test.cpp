// korvel-server as a process: what it serves on loopback without a token, how it answers
// malformed requests, the access token over HTTP and gRPC, TLS, the health endpoints and the
// probe, an orderly stop with the autosave, and the refusals for addresses other machines
// reach (inside a network namespace of the test's own).

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "host_support.hpp"
#include "json/parser.hpp"
#include "korvel.grpc.pb.h"
#include "korvel.pb.h"

namespace korvel {
namespace app_server_test {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;
using testing::ServerProcess;

constexpr const char* kToken = "k0rvel-test-token-5f2a9c";

// ---- Helpers ----

// GetState over gRPC, with `token` as bearer metadata when given.
grpc::Status get_state(const std::string& target,
                       const std::shared_ptr<grpc::ChannelCredentials>& credentials,
                       std::optional<std::string> token, v1::StateReply* reply = nullptr) {
    auto stub = v1::Microscope::NewStub(grpc::CreateChannel(target, credentials));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 30s);
    if (token) context.AddMetadata("authorization", "Bearer " + *token);
    v1::StateReply ignored;
    return stub->GetState(&context, v1::EmptyRequest{}, reply != nullptr ? reply : &ignored);
}

grpc::Status get_state(const ServerProcess& server, std::optional<std::string> token) {
    return get_state("127.0.0.1:" + std::to_string(server.grpc_port()), grpc::InsecureChannelCredentials(),
                     std::move(token));
}

// The electron column's working distance, as the page reads it.
double working_distance(httplib::Client& client, const httplib::Headers& headers = {}) {
    const auto reply =
        client.Post("/cmd/operate", headers, R"({"op":{"op":"get_state"}})", "application/json");
    if (!reply || reply->status != 200) return -1;
    const auto state = json::parse_tree(reply->body);
    if (!state) return -1;
    const json::Value* electron = state->find("electron");
    const json::Value* wd = electron != nullptr ? electron->find("working_distance") : nullptr;
    return wd != nullptr && wd->is_number() ? wd->as_double() : -1;
}

// Stops the server with SIGTERM; its exit status, and the time it took.
std::optional<int> stop(ServerProcess& server, std::chrono::milliseconds* took = nullptr) {
    const auto start = std::chrono::steady_clock::now();
    server.child().signal(SIGTERM);
    server.read_rest(15s);
    const auto status = server.child().wait(15s);
    if (took != nullptr)
        *took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return status;
}

std::string cookie_of(const httplib::Result& reply) {
    const std::string set = reply->get_header_value("Set-Cookie");
    return set.substr(0, set.find(';'));
}

// ---- Loopback without a token ----

class LoopbackServer : public ::testing::Test {
protected:
    void SetUp() override {
        server_.emplace(std::vector<std::string>{"--http", "127.0.0.1:0", "--grpc", "127.0.0.1:0",
                                                 "--data-dir", (data_.path() / "data").string()});
        ASSERT_TRUE(server_->wait_started()) << server_->log_text();
        client_.emplace("127.0.0.1", server_->http_port());
        // Generous: a sanitizer build on a busy two-core machine can take seconds for one command.
        client_->set_read_timeout(30s);
    }
    testing::TempDir data_;
    std::optional<ServerProcess> server_;
    std::optional<httplib::Client> client_;
};

TEST_F(LoopbackServer, ServesThePageCommandsHealthAndGrpcWithoutAToken) {
    const auto index = client_->Get("/");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->status, 200);
    EXPECT_NE(index->body.find("<title>Korvel</title>"), std::string::npos);
    EXPECT_EQ(client_->Get("/index.html")->body, index->body);
    EXPECT_EQ(client_->Get("/favicon.ico")->status, 204);
    EXPECT_EQ(client_->Get("/healthz")->body, "ok\n");
    EXPECT_EQ(client_->Get("/readyz")->body, "ready\n");
    EXPECT_EQ(client_->Get("/login")->status, 404);  // nothing to log in to
    const auto status = client_->Post("/cmd/grpc_status", "{}", "application/json");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->body, "\"gRPC 127.0.0.1:" + std::to_string(server_->grpc_port()) + " \u00B7 CPU\"");
    // Pages of other sites reached through a rebound name are refused.
    EXPECT_EQ(client_->Get("/healthz", {{"Host", "attacker.example:80"}})->status, 403);
    EXPECT_EQ(
        client_->Get("/healthz", {{"Host", "localhost:" + std::to_string(server_->http_port())}})->status,
        200);

    v1::StateReply state;
    const grpc::Status call = get_state("127.0.0.1:" + std::to_string(server_->grpc_port()),
                                        grpc::InsecureChannelCredentials(), std::nullopt, &state);
    EXPECT_TRUE(call.ok()) << call.error_message();
    EXPECT_EQ(state.electron().working_distance(), 0.004);

    // One line per request: method, path without query, status, milliseconds, peer.
    EXPECT_EQ(client_->Get("/healthz?secret=1")->status, 200);
    ASSERT_EQ(stop(*server_), 0);
    const std::string log = server_->log_text();
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\nGET / 200 \d+ms 127\.0\.0\.1:\d+\n)"))) << log;
    EXPECT_TRUE(
        std::regex_search(log, std::regex(R"(\nPOST /cmd/grpc_status 200 \d+ms 127\.0\.0\.1:\d+\n)")));
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\nGET /healthz 403 \d+ms 127\.0\.0\.1:\d+\n)")));
    EXPECT_TRUE(std::regex_search(
        log, std::regex(R"(\ngRPC /korvel.v1.Microscope/GetState OK \d+ms 127\.0\.0\.1:\d+\n)")))
        << log;
    EXPECT_EQ(log.find("secret"), std::string::npos);
}

// A malformed request gets exactly one answer and the connection is closed: nothing of it is
// read as a request of its own, so nothing smuggled inside it runs.
TEST_F(LoopbackServer, AMalformedHeadGetsOneAnswerAndNothingOfItRuns) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server_->http_port()) + "\r\n";
    const std::string body = R"({"op":{"op":"set_focus","beam":"electron","working_distance":0.007}})";
    const std::string smuggled =
        "POST /cmd/operate HTTP/1.1\r\n" + host +
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
        body;
    struct Case {
        const char* name;
        std::string bytes;
        const char* status;
    };
    const Case cases[] = {
        {"a lowercase method", "get /healthz HTTP/1.1\r\n" + host + "\r\n", "400"},
        {"a request inside a malformed request line", "get / HTTP/1.1\r\n" + smuggled, "400"},
        {"a request line in the head", "GET /healthz HTTP/1.1\r\n" + smuggled, "400"},
        {"a request behind a malformed header",
         "GET /healthz HTTP/1.1\r\n" + host + "Bad header\r\n\r\n" + smuggled, "400"},
        {"a request behind a bare line feed", "GET /healthz HTTP/1.1\n" + host + "\r\n" + smuggled, "400"},
        {"a request in a body of two lengths",
         "POST /cmd/grpc_status HTTP/1.1\r\n" + host + "Content-Length: 2\r\nContent-Length: " +
             std::to_string(2 + smuggled.size()) + "\r\n\r\n{}" + smuggled,
         "400"},
        {"a head too large",
         "GET /healthz HTTP/1.1\r\n" + host + "X: " + std::string(9000, 'a') + "\r\n\r\n" + smuggled, "431"},
    };
    for (const Case& c : cases) {
        RawConnection connection(server_->http_port());
        ASSERT_TRUE(connection.connected());
        connection.send(c.bytes);
        bool closed = false;
        const std::string reply = connection.receive(10s, {}, &closed);
        EXPECT_TRUE(closed) << c.name;
        EXPECT_EQ(testing::count_responses(reply), 1) << c.name << "\n" << reply;
        EXPECT_EQ(reply.substr(9, 3), c.status) << c.name << "\n" << reply;
    }
    EXPECT_EQ(working_distance(*client_), 0.004);
    const auto recording = client_->Post("/cmd/recording_current", "{}", "application/json");
    EXPECT_EQ(recording->body.find("set_focus"), std::string::npos) << recording->body;

    // Well-formed requests one after the other on one connection are all answered.
    RawConnection pipelined(server_->http_port());
    pipelined.send("GET /healthz HTTP/1.1\r\n" + host + "\r\n" + smuggled);
    const std::string both = pipelined.receive(10s, "working_distance");
    EXPECT_EQ(testing::count_responses(both), 2) << both;
    EXPECT_EQ(working_distance(*client_), 0.007);
}

TEST_F(LoopbackServer, ReadinessFollowsTheDataFolder) {
    EXPECT_EQ(client_->Get("/readyz")->status, 200);
    // The data folder replaced by a file: nothing can be saved any more.
    std::filesystem::remove_all(data_.path() / "data");
    std::ofstream(data_.path() / "data") << "not a folder";
    const auto ready = client_->Get("/readyz");
    EXPECT_EQ(ready->status, 503);
    EXPECT_EQ(ready->body, "not ready: the data folder is not writable\n");
    EXPECT_EQ(client_->Get("/healthz")->status, 200);
}

TEST_F(LoopbackServer, TheProbeAsksTheServer) {
    const std::string port = std::to_string(server_->http_port());
    EXPECT_EQ(testing::run({KORVEL_SERVER, "--probe", "http://127.0.0.1:" + port + "/healthz"}), 0);
    EXPECT_EQ(testing::run({KORVEL_SERVER, "--probe", "http://127.0.0.1:" + port + "/nothing"}), 1);
    EXPECT_EQ(testing::run({KORVEL_SERVER, "--probe", "/readyz", "--http", "127.0.0.1:" + port}), 0);
    ASSERT_EQ(stop(*server_), 0);
    EXPECT_EQ(testing::run({KORVEL_SERVER, "--probe", "http://127.0.0.1:" + port + "/healthz"}), 1);
}

// ---- Stopping ----

TEST_F(LoopbackServer, SigtermDuringALongMillKeepsTheRecording) {
    const std::string trench = R"({"shape":"regular_cross_section","centre":[0,6e-6],"size":[1.5e-5,8e-6],)"
                               R"("depth":5e-6,"rotation":0,"application":"ice","refresh_time":0})";
    const auto started = client_->Post(
        "/cmd/operate", R"({"op":{"op":"start_patterning","patterns":[)" + trench + R"(],"speed":1}})",
        "application/json");
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 200) << started->body;
    ASSERT_NE(started->body.find(R"("pending":["patterning")"), std::string::npos) << started->body;

    std::chrono::milliseconds took{};
    // The mill runs a while before the stop.
    std::this_thread::sleep_for(1500ms);
    const auto status = stop(*server_, &took);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_LT(took, 10s);
    const std::string saved = testing::read_file(data_.path() / "data/recordings/自动保存.json");
    EXPECT_NE(saved.find(R"("op": "start_patterning")"), std::string::npos) << saved;
    EXPECT_NE(server_->log_text().find("recording saved as"), std::string::npos) << server_->log_text();

    // Restored on a new server, the mill comes back as far as it had got at the stop, not at its
    // first instant.
    const auto kept = json::parse_tree(saved);
    ASSERT_TRUE(kept && kept->find("stopped") != nullptr) << saved;
    const double stopped = kept->find("stopped")->as_double();
    const double last = kept->find("ops")->as_array().back().find("t")->as_double();
    ASSERT_GT(stopped, last + 0.5) << "the test waited too little before the stop";
    SetUp();
    const auto restored =
        client_->Post("/cmd/restore", R"({"recording":)" + saved + R"(,"upto":1000})", "application/json");
    ASSERT_TRUE(restored);
    ASSERT_EQ(restored->status, 200) << restored->body;
    const auto state = json::parse_tree(
        client_->Post("/cmd/operate", R"({"op":{"op":"get_state"}})", "application/json")->body);
    ASSERT_TRUE(state);
    const json::Value* patterning = state->find("patterning");
    ASSERT_TRUE(patterning != nullptr && patterning->is_object()) << json::to_compact(*state).substr(0, 300);
    EXPECT_GE(patterning->find("elapsed")->as_double(), stopped - last - 0.01);
}

// A server started again on the same data folder keeps the last session's autosave under a
// name of its own before it writes its own.
TEST_F(LoopbackServer, TheNextSessionKeepsTheLastSessionsStopAutosave) {
    const std::filesystem::path dir = data_.path() / "data/recordings";
    auto set_pretilt = [&](const std::string& value) {
        const auto done = client_->Post(
            "/cmd/operate", R"({"op":{"op":"set_pretilt","pretilt":)" + value + "}}", "application/json");
        ASSERT_TRUE(done);
        ASSERT_EQ(done->status, 200) << done->body;
    };
    ASSERT_NO_FATAL_FAILURE(set_pretilt("0.25"));
    ASSERT_EQ(stop(*server_), 0);
    const std::string first = testing::read_file(dir / "自动保存.json");
    ASSERT_NE(first.find("0.25"), std::string::npos) << first;

    SetUp();
    ASSERT_NO_FATAL_FAILURE(set_pretilt("0.5"));
    ASSERT_EQ(stop(*server_), 0);
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string stem = entry.path().stem().string();
        if (stem.rfind("自动保存-", 0) == 0) kept.push_back(stem);
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(testing::read_file(dir / (kept[0] + ".json")), first);
    const std::string second = testing::read_file(dir / "自动保存.json");
    EXPECT_NE(second.find("0.5"), std::string::npos) << second;
}

TEST_F(LoopbackServer, ASecondSignalSkipsTheOrderlyStopButKeepsTheSave) {
    // A request whose body never arrives whole holds the orderly stop for its deadline (a head
    // still arriving does not: it holds no worker). One whole request first: its answer shows
    // that the host serves this connection.
    RawConnection slow(server_->http_port());
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server_->http_port()) + "\r\n";
    slow.send("GET /healthz HTTP/1.1\r\n" + host + "\r\n");
    ASSERT_NE(slow.receive(30s, "ok\n").find("200 OK"), std::string::npos);
    slow.send("POST /cmd/grpc_status HTTP/1.1\r\n" + host + "Content-Length: 100\r\n\r\n{");
    std::this_thread::sleep_for(1s);
    server_->child().signal(SIGTERM);
    std::this_thread::sleep_for(500ms);
    const auto start = std::chrono::steady_clock::now();
    server_->child().signal(SIGINT);
    const auto status = server_->child().wait(5s);
    ASSERT_TRUE(status);
    // The orderly stop would wait about 4 s more for the slow request's deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // Ended by the signal itself, as when nothing handles it, once the recording was saved.
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT)
        << *status << "\n"
        << testing::ServerProcess::text(server_->read_rest(1s));
    EXPECT_TRUE(std::filesystem::exists(data_.path() / "data/recordings/自动保存.json"));
}

// The server's own autosave, whatever door the session came through: a session driven only over
// gRPC survives a kill -9 (kept aside by the next server), and a second SIGTERM right after the
// first still lets the stop's save be written.
TEST(ServerAutosave, KeepsAGrpcOnlySessionThroughAKillAndADoubleStop) {
    testing::TempDir data;
    const std::filesystem::path dir = data.path() / "data/recordings";
    const std::vector<std::string> args{"--http",
                                        "127.0.0.1:0",
                                        "--grpc",
                                        "127.0.0.1:0",
                                        "--data-dir",
                                        (data.path() / "data").string(),
                                        "--autosave-period",
                                        "1"};
    const auto set_pretilt = [](const ServerProcess& server, double pretilt) {
        auto stub = v1::Microscope::NewStub(grpc::CreateChannel(
            "127.0.0.1:" + std::to_string(server.grpc_port()), grpc::InsecureChannelCredentials()));
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 30s);
        v1::SetPretiltRequest request;
        request.set_pretilt(pretilt);
        v1::StateReply reply;
        return stub->SetPretilt(&context, request, &reply).ok();
    };
    const auto saved_text = [&](const std::string& name) {
        return std::filesystem::exists(dir / name) ? testing::read_file(dir / name) : std::string();
    };

    ServerProcess killed(args);
    ASSERT_TRUE(killed.wait_started()) << killed.log_text();
    ASSERT_TRUE(set_pretilt(killed, 0.375));
    const auto start = std::chrono::steady_clock::now();
    while (saved_text("自动保存.json").find("0.375") == std::string::npos &&
           std::chrono::steady_clock::now() - start < 30s) {
        std::this_thread::sleep_for(50ms);
    }
    const std::string autosaved = saved_text("自动保存.json");
    ASSERT_NE(autosaved.find("0.375"), std::string::npos) << "no autosave within 30 s";
    // A log replaced whole by a restore (a page stepping through a loaded recording) leaves the
    // session's autosave as it was until an entry of its own follows.
    httplib::Client page("127.0.0.1", killed.http_port());
    page.set_read_timeout(30s);
    const auto restored =
        page.Post("/cmd/restore", R"({"recording":{"version":1,"scenario":null,"ops":[]},"upto":0})",
                  "application/json");
    ASSERT_TRUE(restored && restored->status == 200);
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(saved_text("自动保存.json"), autosaved);
    EXPECT_EQ(autosaved.find("\"stopped\""), std::string::npos);  // only a stop writes the instant
    killed.child().signal(SIGKILL);
    killed.child().wait(10s);

    ServerProcess again(args);
    ASSERT_TRUE(again.wait_started()) << again.log_text();
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().stem().string().rfind("自动保存-", 0) == 0) kept.push_back(entry.path().filename());
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(saved_text(kept[0]), autosaved);

    ASSERT_TRUE(set_pretilt(again, 0.625));
    again.child().signal(SIGTERM);
    std::this_thread::sleep_for(5ms);
    again.child().signal(SIGTERM);
    const auto status = again.child().wait(15s);
    ASSERT_TRUE(status);
    const std::string stopped = saved_text("自动保存.json");
    EXPECT_NE(stopped.find("0.625"), std::string::npos) << testing::ServerProcess::text(again.read_rest(1s));
    EXPECT_NE(stopped.find("\"stopped\""), std::string::npos);
}

// ---- With an access token ----

class TokenServer : public ::testing::Test {
protected:
    void SetUp() override {
        const auto file = dir_.path() / "token";
        std::ofstream(file) << kToken << "\n";
        server_.emplace(
            std::vector<std::string>{"--http", "127.0.0.1:0", "--grpc", "127.0.0.1:0"},
            std::map<std::string, std::optional<std::string>>{{"KORVEL_TOKEN_FILE", file.string()}});
        ASSERT_TRUE(server_->wait_started()) << server_->log_text();
        client_.emplace("127.0.0.1", server_->http_port());
    }
    httplib::Result command(const httplib::Headers& headers = {}) {
        return client_->Post("/cmd/grpc_status", headers, "{}", "application/json");
    }
    httplib::Result login(const std::string& token) {
        return client_->Post("/login", "{\"token\":\"" + token + "\"}", "application/json");
    }
    testing::TempDir dir_;
    std::optional<ServerProcess> server_;
    std::optional<httplib::Client> client_;
};

TEST_F(TokenServer, EveryCommandAndCallNeedsItEvenOnLoopback) {
    // Open: the page's own files, health, the login.
    for (const char* path : {"/", "/index.html", "/assets/index.js", "/favicon.ico", "/healthz", "/readyz"}) {
        EXPECT_LT(client_->Get(path)->status, 300) << path;
    }
    // Closed: commands and anything unknown, with no detail.
    const auto refused = command();
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(refused->body, "需要访问令牌");
    EXPECT_EQ(client_->Get("/secret")->status, 401);
    EXPECT_EQ(command({{"Cookie", "korvel_session=0123"}})->status, 401);
    EXPECT_EQ(command({{"Authorization", std::string("Bearer ") + kToken}})->status, 200);

    for (const auto& [token, code] : std::vector<std::pair<std::optional<std::string>, grpc::StatusCode>>{
             {std::nullopt, grpc::StatusCode::UNAUTHENTICATED},
             {"wrong-wrong-wrong-wrong", grpc::StatusCode::UNAUTHENTICATED},
             {kToken, grpc::StatusCode::OK}}) {
        const grpc::Status status = get_state(*server_, token);
        EXPECT_EQ(status.error_code(), code) << token.value_or("none");
        EXPECT_EQ(status.error_message(), "") << token.value_or("none");
        EXPECT_EQ(status.error_details(), "") << token.value_or("none");
    }

    // The Session service and its state stream ask for it the same way.
    auto session = v1::Session::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(server_->grpc_port()), grpc::InsecureChannelCredentials()));
    for (const std::optional<std::string>& token :
         {std::optional<std::string>(), std::optional<std::string>(kToken)}) {
        const grpc::StatusCode expected = token ? grpc::StatusCode::OK : grpc::StatusCode::UNAUTHENTICATED;
        grpc::ClientContext unary;
        unary.set_deadline(std::chrono::system_clock::now() + 30s);
        if (token) unary.AddMetadata("authorization", "Bearer " + *token);
        v1::JsonReply recording;
        EXPECT_EQ(session->RecordingCurrent(&unary, v1::EmptyRequest{}, &recording).error_code(), expected);

        grpc::ClientContext streamed;
        streamed.set_deadline(std::chrono::system_clock::now() + 30s);
        if (token) streamed.AddMetadata("authorization", "Bearer " + *token);
        auto watch = session->WatchState(&streamed, v1::EmptyRequest{});
        v1::StateReply state;
        EXPECT_EQ(watch->Read(&state), token.has_value());
        if (token) {
            EXPECT_EQ(state.electron().working_distance(), 0.004);
            streamed.TryCancel();
            while (watch->Read(&state)) {}
        }
        EXPECT_EQ(watch->Finish().error_code(), token ? grpc::StatusCode::CANCELLED : expected);
    }
}

TEST_F(TokenServer, TheLoginSetsAStrictHttpOnlyCookie) {
    EXPECT_EQ(login("wrong-wrong-wrong-wrong")->status, 401);
    // Open to anyone, the login reads no more than a token's worth.
    EXPECT_EQ(client_->Post("/login", std::string(10000, ' '), "application/json")->status, 413);
    const auto accepted = login(kToken);
    ASSERT_EQ(accepted->status, 204);
    const std::string set = accepted->get_header_value("Set-Cookie");
    EXPECT_NE(set.find("; HttpOnly"), std::string::npos) << set;
    EXPECT_NE(set.find("; SameSite=Strict"), std::string::npos) << set;
    EXPECT_NE(set.find("; Path=/"), std::string::npos) << set;
    EXPECT_EQ(set.find("Secure"), std::string::npos) << set;  // plain HTTP on loopback
    EXPECT_EQ(set.find(kToken), std::string::npos) << set;
    EXPECT_EQ(command({{"Cookie", cookie_of(accepted)}})->status, 200);
    // A page of the server's own origin may call; another origin may not, cookie or not.
    const std::string own = "http://127.0.0.1:" + std::to_string(server_->http_port());
    EXPECT_EQ(command({{"Cookie", cookie_of(accepted)}, {"Origin", own}})->status, 200);
    EXPECT_EQ(command({{"Cookie", cookie_of(accepted)}, {"Origin", "http://attacker.example"}})->status, 403);

    // The one-time link: the cookie and the page, without the token in the address.
    const auto link = client_->Get(std::string("/login?token=") + kToken);
    ASSERT_EQ(link->status, 303);
    EXPECT_EQ(link->get_header_value("Location"), "/");
    EXPECT_EQ(cookie_of(link), cookie_of(accepted));
    EXPECT_EQ(client_->Get("/login?token=wrong-wrong-wrong-wrong")->status, 401);

    ASSERT_EQ(stop(*server_), 0);
    EXPECT_EQ(server_->log_text().find(kToken), std::string::npos) << server_->log_text();
    EXPECT_NE(server_->log_text().find("GET /login 303"), std::string::npos) << server_->log_text();
}

TEST_F(TokenServer, RepeatedFailuresWaitButTheRightTokenIsAlwaysAdmitted) {
    for (int i = 0; i < 6; ++i) EXPECT_EQ(login("wrong-wrong-wrong-wrong")->status, 401) << i;
    // The address now waits a second before its next wrong guess counts, over HTTP and gRPC
    // alike; the right token is admitted all the same.
    const auto throttled = login("wrong-wrong-wrong-wrong");
    EXPECT_EQ(throttled->status, 429);
    EXPECT_EQ(throttled->get_header_value("Retry-After"), "1");
    EXPECT_EQ(command({{"Authorization", "Bearer wrong-wrong-wrong-wrong"}})->status, 429);
    EXPECT_EQ(get_state(*server_, "wrong-wrong-wrong-wrong").error_code(),
              grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(login(kToken)->status, 204);
    EXPECT_EQ(command({{"Authorization", std::string("Bearer ") + kToken}})->status, 200);
    EXPECT_TRUE(get_state(*server_, kToken).ok());
}

// ---- TLS ----

TEST(ServerTls, PageAndServiceSpeakOnlyTls) {
    testing::TempDir dir;
    const auto certificate = testing::make_certificate(dir.path());
    ASSERT_TRUE(certificate) << "the openssl tool could not make a certificate";
    const std::map<std::string, std::optional<std::string>> env{
        {"KORVEL_TLS_CERT", certificate->cert.string()},
        {"KORVEL_TLS_KEY", certificate->key.string()},
        {"KORVEL_TOKEN", kToken}};
    ServerProcess server({"--http", "127.0.0.1:0", "--grpc", "127.0.0.1:0"}, env);
    ASSERT_TRUE(server.wait_started()) << server.log_text();
    EXPECT_TRUE(server.url().starts_with("https://127.0.0.1:")) << server.url();

    httplib::SSLClient secure("127.0.0.1", server.http_port());
    secure.set_ca_cert_path(certificate->cert.c_str());
    secure.enable_server_certificate_verification(true);
    const auto health = secure.Get("/healthz");
    ASSERT_TRUE(health) << httplib::to_string(health.error());
    EXPECT_EQ(health->body, "ok\n");
    const auto accepted =
        secure.Post("/login", std::string("{\"token\":\"") + kToken + "\"}", "application/json");
    ASSERT_TRUE(accepted);
    EXPECT_NE(accepted->get_header_value("Set-Cookie").find("; Secure"), std::string::npos);
    const auto status =
        secure.Post("/cmd/grpc_status", {{"Cookie", cookie_of(accepted)}}, "{}", "application/json");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);

    // Plain HTTP on the TLS port gets no answer.
    httplib::Client plain("127.0.0.1", server.http_port());
    plain.set_read_timeout(5s);
    const auto refused = plain.Get("/healthz");
    EXPECT_TRUE(!refused || refused->status != 200);

    const std::string grpc_target = "127.0.0.1:" + std::to_string(server.grpc_port());
    grpc::SslCredentialsOptions trust;
    trust.pem_root_certs = testing::read_file(certificate->cert);
    EXPECT_TRUE(get_state(grpc_target, grpc::SslCredentials(trust), kToken).ok());
    EXPECT_EQ(get_state(grpc_target, grpc::SslCredentials(trust), std::nullopt).error_code(),
              grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_FALSE(get_state(grpc_target, grpc::InsecureChannelCredentials(), kToken).ok());

    // The probe follows the same options: https, checked against the server's own certificate.
    const std::string port = std::to_string(server.http_port());
    testing::Child probe({KORVEL_SERVER, "--probe", "/healthz", "--http", "127.0.0.1:" + port},
                         testing::environment_with(env), true);
    const auto probed = probe.wait(30s);
    ASSERT_TRUE(probed);
    EXPECT_EQ(WEXITSTATUS(*probed), 0);
    EXPECT_EQ(testing::run({KORVEL_SERVER, "--probe", "http://127.0.0.1:" + port + "/healthz"}), 1);
}

TEST(ServerTls, ABadCertificateOrKeyStopsTheStart) {
    testing::TempDir dir;
    const auto certificate = testing::make_certificate(dir.path());
    ASSERT_TRUE(certificate);
    std::ofstream(dir.path() / "junk.pem") << "not a certificate";
    for (const auto& [cert, key] : std::vector<std::pair<std::string, std::string>>{
             {(dir.path() / "junk.pem").string(), certificate->key.string()},
             {certificate->cert.string(), (dir.path() / "missing.pem").string()}}) {
        ServerProcess server(
            {"--http", "127.0.0.1:0", "--grpc", "127.0.0.1:0", "--tls-cert", cert, "--tls-key", key});
        EXPECT_FALSE(server.wait_started(30s));
        const auto status = server.child().wait(30s);
        ASSERT_TRUE(status);
        EXPECT_EQ(WEXITSTATUS(*status), 1);
        EXPECT_NE(server.log_text().find("korvel-server: TLS: "), std::string::npos) << server.log_text();
    }
}

// A KORVEL_SIMD that names no kernel is refused before the server listens, with its reason.
TEST(ServerStart, ABadSimdChoiceStopsTheStart) {
    ServerProcess server({"--http", "127.0.0.1:0", "--grpc", "127.0.0.1:0"}, {{"KORVEL_SIMD", "bogus"}});
    EXPECT_FALSE(server.wait_started(30s));
    const auto status = server.child().wait(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << *status;
    EXPECT_NE(server.log_text().find("korvel-server: KORVEL_SIMD=bogus"), std::string::npos)
        << server.log_text();
    EXPECT_EQ(server.log_text().find("listening on"), std::string::npos) << server.log_text();
}

// ---- Addresses other machines reach ----
//
// Bound inside a network namespace the test makes itself, with a veth pair: one end here, one
// inside. Traffic goes only to loopback and to those two addresses. Without root, the server
// runs under `unshare --user --map-root-user --net` with both ends inside, and only what can be
// seen from its output is checked.
class OffLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        const int id = static_cast<int>(::getpid() % 250);
        ns_ = "korvel-test-" + std::to_string(::getpid());
        const std::string outside = "kvt" + std::to_string(::getpid()) + "a";
        const std::string inside = "kvt" + std::to_string(::getpid()) + "b";
        host_ip_ = "10.231." + std::to_string(id) + ".1";
        server_ip_ = "10.231." + std::to_string(id) + ".2";
        if (::getuid() != 0) {
            const std::string script =
                "ip link add kv0 type veth peer name kv1 && ip addr add " + host_ip_ +
                "/30 dev kv0 && ip addr add " + server_ip_ +
                "/30 dev kv1 && ip link set kv0 up && ip link set kv1 up && ip link set lo up && "
                "exec \"$0\" \"$@\"";
            prefix_ = {"unshare", "--user", "--map-root-user", "--net", "sh", "-c", script};
            return;
        }
        const std::vector<std::vector<std::string>> steps = {
            {"ip", "netns", "add", ns_},
            {"ip", "link", "add", outside, "type", "veth", "peer", "name", inside},
            {"ip", "link", "set", inside, "netns", ns_},
            {"ip", "addr", "add", host_ip_ + "/30", "dev", outside},
            {"ip", "link", "set", outside, "up"},
            {"ip", "netns", "exec", ns_, "ip", "addr", "add", server_ip_ + "/30", "dev", inside},
            {"ip", "netns", "exec", ns_, "ip", "link", "set", inside, "up"},
            {"ip", "netns", "exec", ns_, "ip", "link", "set", "lo", "up"},
        };
        made_ = true;
        for (const auto& step : steps)
            ASSERT_EQ(testing::run(step), 0) << step[0] << " " << step[1] << " " << step[2];
        prefix_ = {"ip", "netns", "exec", ns_};
        reachable_ = true;
    }
    void TearDown() override {
        // Deleting the namespace deletes the veth pair with it.
        if (made_) (void)testing::run({"ip", "netns", "delete", ns_});
    }

    ServerProcess start(std::vector<std::string> args,
                        std::map<std::string, std::optional<std::string>> env = {}) {
        return ServerProcess(std::move(args), std::move(env), prefix_);
    }
    static void expect_refused(ServerProcess& server, const char* says) {
        EXPECT_FALSE(server.wait_started(60s));
        const auto status = server.child().wait(30s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << *status;
        EXPECT_NE(server.log_text().find(says), std::string::npos) << server.log_text();
    }

    std::string ns_;
    std::string host_ip_;
    std::string server_ip_;
    std::vector<std::string> prefix_;
    bool made_ = false;
    bool reachable_ = false;
};

TEST_F(OffLoopback, RefusedWithoutATokenAndWithoutTlsUnlessAProxyProvidesIt) {
    const std::string http = server_ip_ + ":0";
    {
        auto server = start({"--http", http, "--grpc", "127.0.0.1:0"});
        expect_refused(server, "set an access token");
    }
    {
        auto server =
            start({"--http", "127.0.0.1:0", "--grpc", server_ip_ + ":0"}, {{"KORVEL_TOKEN", kToken}});
        expect_refused(server, "TLS is off");
    }
    auto server = start({"--http", http, "--grpc", server_ip_ + ":0", "--behind-tls-proxy"},
                        {{"KORVEL_TOKEN", kToken}});
    ASSERT_TRUE(server.wait_started()) << server.log_text();
    EXPECT_TRUE(server.url().starts_with("http://" + server_ip_ + ":")) << server.url();
    if (!reachable_) return;

    // From the other end of the pair: health is open, commands need the token, under any name.
    httplib::Client client(server_ip_, server.http_port());
    client.set_connection_timeout(10s);
    EXPECT_EQ(client.Get("/healthz")->status, 200);
    EXPECT_EQ(client.Post("/cmd/grpc_status", "{}", "application/json")->status, 401);
    const httplib::Headers bearer{{"Authorization", std::string("Bearer ") + kToken},
                                  {"Host", "sim.example:443"}};
    EXPECT_EQ(client.Post("/cmd/grpc_status", bearer, "{}", "application/json")->status, 200);
    // The cookie is marked Secure: the browser reaches the proxy over https.
    const auto accepted =
        client.Post("/login", std::string("{\"token\":\"") + kToken + "\"}", "application/json");
    EXPECT_NE(accepted->get_header_value("Set-Cookie").find("; Secure"), std::string::npos);

    const std::string target = server_ip_ + ":" + std::to_string(server.grpc_port());
    EXPECT_TRUE(get_state(target, grpc::InsecureChannelCredentials(), kToken).ok());
    EXPECT_EQ(get_state(target, grpc::InsecureChannelCredentials(), std::nullopt).error_code(),
              grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(stop(server), 0);
}

}  // namespace
}  // namespace app_server_test
}  // namespace korvel
