// korvel-console: its configuration, and the console as a process following real korvel-server
// processes: the trainee list, a check change reaching the console, a pushed scenario, the
// watch and take-over links, the thumbnails and the archive of every trainee's files.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "app/console/config.hpp"
#include "app/console/reports.hpp"
#include "app/console/tar.hpp"
#include "json/parser.hpp"
#include "json/writer.hpp"
#include "korvel.grpc.pb.h"
#include "tests/app/host_support.hpp"

namespace korvel {
namespace app_console_test {
namespace {

using namespace std::chrono_literals;
using testing::ServerProcess;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// ---- The configuration ----

Result<std::string, console::Problem> fake_token(const std::string& path) {
    // Token reader handed to parse_config. "/missing" yields a Problem and "/short" yields the
    // three-character token "abc". Any other path yields "token-for-" plus the text after the last
    // slash plus "-0123456789", so "/run/v1" gives "token-for-v1-0123456789".
    if (path == "/missing") return console::Problem{"the file /missing cannot be read"};
    if (path == "/short") return std::string("abc");
    return "token-for-" + path.substr(path.rfind('/') + 1) + "-0123456789";
}

// Builds one trainee object with a name, an https page under class.example.org, a fixed grpc
// address and token_file "/run/<name>/token". `extra` is pasted just before the closing brace, so
// it must start with a comma.
std::string trainee_json(const std::string& name, const std::string& extra = "") {
    return R"({"name":")" + name + R"(","page":"https://)" + name +
           R"(.class.example.org","grpc":"10.0.0.5:50051","token_file":"/run/)" + name + "/token\"" + extra +
           "}";
}

// Two trainees, only the first with a viewer token file; the list must come back in configuration
// order with every field filled.
TEST(ConsoleConfig, ReadsTheTraineesInOrder) {
    const std::string text = R"({"trainees":[)" +
                             trainee_json("trainee-01", R"(,"viewer_token_file":"/run/v1")") + "," +
                             trainee_json("trainee-02") + "]}";
    auto trainees = console::parse_config(text, fake_token);
    ASSERT_TRUE(trainees) << trainees.error().text;
    ASSERT_EQ(trainees->size(), 2u);
    EXPECT_EQ((*trainees)[0].name, "trainee-01");
    // The configuration gave the page without a path, yet the parsed page ends in "/", so
    // parse_config adds the slash.
    EXPECT_EQ((*trainees)[0].page, "https://trainee-01.class.example.org/");
    EXPECT_EQ((*trainees)[0].grpc, "10.0.0.5:50051");
    // The token file is "/run/trainee-01/token" and fake_token keys on the text after the last
    // slash, so the result reads "token-for-token-…", not the trainee's name.
    EXPECT_EQ((*trainees)[0].token, "token-for-token-0123456789");
    // The viewer token goes through the same reader: "/run/v1" becomes "token-for-v1-0123456789".
    EXPECT_EQ((*trainees)[0].viewer_token, "token-for-v1-0123456789");
    EXPECT_EQ((*trainees)[1].name, "trainee-02");
    // A trainee without viewer_token_file gets an empty optional rather than an empty string.
    EXPECT_FALSE((*trainees)[1].viewer_token.has_value());
}

// Each case pairs a configuration text with a fragment that the error must contain. Cases cover
// bad JSON, a non-object root, an empty list, unknown keys at both levels, a duplicate name, a
// missing field, a bad name, a bad page, a bad host:port (including port 70000), token-file
// failures and a viewer token file equal to the token file.
TEST(ConsoleConfig, RefusesWhatItCannotUseAndSaysWhere) {
    const std::string ok = trainee_json("t1");
    const struct {
        std::string text;
        std::string says;
    } cases[] = {
        {"{", "the configuration is not JSON"},
        {"[]", "must be an object"},
        {R"({"trainees":[]})", "needs \"trainees\": a non-empty list"},
        {R"({"trainees":[)" + ok + R"(],"range":"10.0.0.0/24"})", "unknown key \"range\""},
        {R"({"trainees":[)" + ok + "," + ok + "]}", "trainees[1]: the name \"t1\" is given twice"},
        {R"({"trainees":[{"page":"https://a/","grpc":"a:1","token_file":"/t"}]})",
         "trainees[0]: \"name\" is missing"},
        {R"({"trainees":[)" + trainee_json("a b") + "]}", "name \"a b\" may hold only"},
        {R"({"trainees":[{"name":"t1","page":"ftp://x/","grpc":"a:1","token_file":"/t"}]})",
         "trainees[0] (t1): page \"ftp://x/\" is not an http or https URL"},
        {R"({"trainees":[{"name":"t1","page":"https://x/#a","grpc":"a:1","token_file":"/t"}]})",
         "is not an http"},
        {R"({"trainees":[{"name":"t1","page":"https://x/","grpc":"a","token_file":"/t"}]})",
         "grpc \"a\" is not host:port"},
        {R"({"trainees":[{"name":"t1","page":"https://x/","grpc":"a:70000","token_file":"/t"}]})",
         "not host:port"},
        {R"({"trainees":[{"name":"t1","page":"https://x/","grpc":"a:1"}]})", "\"token_file\" is missing"},
        {R"({"trainees":[{"name":"t1","page":"https://x/","grpc":"a:1","token_file":"/missing"}]})",
         "trainees[0] (t1): the file /missing cannot be read"},
        {R"({"trainees":[{"name":"t1","page":"https://x/","grpc":"a:1","token_file":"/short"}]})",
         "trainees[0] (t1): /short:"},
        {R"({"trainees":[{"name":"t1","page":"https://x/","grpc":"a:1","token_file":"/t","viewer_token_file":"/t"}]})",
         "the viewer token must differ"},
        {R"({"trainees":[{"name":"t1","page":"https://x/","grpc":"a:1","token_file":"/t","port":1}]})",
         "trainees[0]: unknown key \"port\""},
    };
    // Every case must be refused; only a substring is matched, so each case pins down just the
    // part that says where the problem lies.
    for (const auto& c : cases) {
        auto trainees = console::parse_config(c.text, fake_token);
        ASSERT_FALSE(trainees) << c.text;
        // The input text and the full message are printed on a miss, so the failing case can be
        // told apart from the others.
        EXPECT_NE(trainees.error().text.find(c.says), std::string::npos)
            << c.text << "\n  said: " << trainees.error().text;
    }
}

// ---- The tar writer: what `tar` reads back ----

TEST(ConsoleArchive, TarReadsBackEveryFile) {
    // Round trip through the system tar tool: whatever TarWriter builds must extract with status 0
    // and give back the same bytes.
    TempDir dir;
    console::TarWriter tar(1'700'000'000);
    // The path built from this name is 3 + 120 + 7 = 130 bytes, longer than the 100-byte name
    // field of a classic tar header, so the writer must carry long paths in a form tar accepts.
    const std::string long_dir(120, 'd');
    tar.add("t1/recordings/current.json", "{\"ops\":[]}");
    // 1000 bytes spans two 512-byte tar blocks, so the second block's padding is exercised.
    tar.add("t1/" + long_dir + "/x.json", std::string(1000, 'x'));
    // A zero-length entry; only its presence can be checked after extraction.
    tar.add("t2/error.txt", "");
    // finish() hands back the whole archive as one string, written in binary mode so no byte is
    // altered.
    std::ofstream(dir.path() / "a.tar", std::ios::binary) << tar.finish();
    ASSERT_EQ(testing::run({"tar", "-xf", (dir.path() / "a.tar").string(), "-C", dir.path().string()}), 0);
    EXPECT_EQ(testing::read_file(dir.path() / "t1/recordings/current.json"), "{\"ops\":[]}");
    EXPECT_EQ(testing::read_file(dir.path() / "t1" / long_dir / "x.json"), std::string(1000, 'x'));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "t2/error.txt"));
}

// The archive's room: an entry over a trainee's share or over what is left in all is skipped
// and listed; the next trainee starts with a share of its own.
TEST(ConsoleArchive, EntriesOverTheRoomAreSkippedAndListed) {
    // By the assertions below, 100 is each trainee's share and 250 the room in all. Trace: t1/a
    // takes 60 (40 left for t1, 190 in all). t1/b needs 50 and is refused. t1/c takes the
    // remaining 40 (150 in all). t2/a takes 100 of a fresh share (50 in all). t3/a needs 80, but
    // the smaller limit is the 50 still left in all.
    console::ArchiveRoom room(100, 250);
    EXPECT_TRUE(room.take("t1/a", 60));
    // A refused entry takes no room, which is why t1/c can still use all 40 bytes.
    EXPECT_FALSE(room.take("t1/b", 50));  // the trainee has 40 left
    EXPECT_TRUE(room.take("t1/c", 40));
    room.next_trainee();
    EXPECT_TRUE(room.take("t2/a", 100));
    room.next_trainee();
    // The per-trainee share is back to 100 here, but the total left is 50, so the total is the
    // limit that refuses.
    EXPECT_FALSE(room.take("t3/a", 80));  // 50 left in all
    EXPECT_TRUE(room.take("t3/b", 50));
    // Refusals are listed one per line in the order they happened; each line reports the size and
    // the room left under whichever limit refused it.
    EXPECT_EQ(room.skipped(),
              "t1/b: 50 bytes, over the archive's room (40 bytes left)\n"
              "t3/a: 80 bytes, over the archive's room (50 bytes left)\n");
}

// ---- The console as a process ----

constexpr const char* kConsoleToken = "instructor-token-7c1e5b";

// Trainee tokens and viewer tokens differ by index and by prefix, so a link carrying the wrong one
// is caught by the string comparisons below.
std::string trainee_token(int i) { return "trainee-token-" + std::to_string(i) + "-a83f0c"; }
std::string viewer_token(int i) { return "viewer-token-" + std::to_string(i) + "-42d9e1"; }

// korvel-console with a throw-away environment like ServerProcess's.
class ConsoleProcess {
public:
    // try_emplace leaves any value the caller passed untouched, so each listed variable the caller
    // did not name is given no value (nullopt) in the child's environment.
    explicit ConsoleProcess(std::vector<std::string> args,
                            std::map<std::string, std::optional<std::string>> env = {}) {
        for (const char* name : {"KORVEL_TOKEN", "KORVEL_TOKEN_FILE", "KORVEL_TLS_CERT", "KORVEL_TLS_KEY",
                                 "KORVEL_BEHIND_TLS_PROXY", "KORVEL_CONSOLE_CONFIG"}) {
            env.try_emplace(name, std::nullopt);
        }
        // The program path from KORVEL_CONSOLE goes first, ahead of the caller's arguments, as the
        // command to run.
        args.insert(args.begin(), KORVEL_CONSOLE);
        child_.emplace(args, testing::environment_with(env), true);
    }
    bool wait_started() {
        while (const auto line = child_->read_line(60s)) {
            log_ += *line + "\n";
            if (line->starts_with("listening on ")) {
                const std::string url = line->substr(13);
                port_ = std::atoi(url.c_str() + url.rfind(':') + 1);
                return true;
            }
        }
        return false;
    }
    // The exit status once it has ended, with every line it wrote.
    std::optional<int> wait_exit() {
        while (const auto line = child_->read_line(30s)) log_ += *line + "\n";
        // Lines are drained before waiting so the log is complete. The result is nullopt if the
        // child has not ended within 30s or ended by a signal instead of exiting.
        const auto status = child_->wait(30s);
        if (!status || !WIFEXITED(*status)) return std::nullopt;
        return WEXITSTATUS(*status);
    }
    int port() const { return port_; }
    const std::string& log() const { return log_; }

private:
    // Held in an optional so the constructor can finish building args and env before the child is
    // started.
    std::optional<testing::Child> child_;
    std::string log_;
    int port_ = 0;
};

// A token file that does not exist must stop the console with exit status 2 and a message naming
// the trainee and the file. Port 0 lets the system pick any free port.
TEST(ConsoleProgram, RefusesABadConfigurationWithItsReason) {
    TempDir dir;
    const auto config = dir.path() / "class.json";
    std::ofstream(config) << R"({"trainees":[{"name":"t1","page":"https://x/","grpc":"a:1","token_file":")"
                          << (dir.path() / "nowhere").string() << "\"}]}";
    ConsoleProcess console({"--config", config.string(), "--http", "127.0.0.1:0"});
    EXPECT_EQ(console.wait_exit(), 2);
    EXPECT_NE(console.log().find("trainees[0] (t1): the token file " + (dir.path() / "nowhere").string() +
                                 " cannot be read"),
              std::string::npos)
        << console.log();

    // Token files are small regular files: a device that never ends, a FIFO nobody writes to,
    // a folder or a file too large to be a token are refused at once, by name.
    const auto fifo = dir.path() / "fifo";
    // The FIFO has no writer, so blocking on opening or reading it would hang; the expected
    // message shows it is judged by file type instead.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto large = dir.path() / "large";
    // 5000 bytes is over the 4096-byte limit named in the expected message.
    std::ofstream(large) << std::string(5000, 'k');
    // Each pass rewrites the same configuration file to point at one bad token file and starts a
    // fresh console against it.
    for (const auto& [file, why] : std::initializer_list<std::pair<std::string, std::string>>{
             {"/dev/zero", "is not a regular file"},
             {fifo.string(), "is not a regular file"},
             {dir.path().string(), "is not a regular file"},
             {large.string(), "is larger than 4096 bytes"}}) {
        std::ofstream(config)
            << R"({"trainees":[{"name":"t1","page":"https://x/","grpc":"a:1","token_file":")" << file
            << "\"}]}";
        ConsoleProcess refused({"--config", config.string(), "--http", "127.0.0.1:0"});
        EXPECT_EQ(refused.wait_exit(), 2) << file;
        // The full message is checked: program name, configuration path, then the trainee's
        // position and name, then the file and the reason.
        EXPECT_NE(refused.log().find("korvel-console: " + config.string() +
                                     ": trainees[0] (t1): the token file " + file + " " + why),
                  std::string::npos)
            << refused.log();
    }

    // With no --config at all the console exits with status 2 and says so.
    ConsoleProcess without({"--http", "127.0.0.1:0"});
    EXPECT_EQ(without.wait_exit(), 2);
    EXPECT_NE(without.log().find("korvel-console: korvel-console needs --config FILE"), std::string::npos)
        << without.log();

    // Listening on all interfaces without an access token is refused with exit status 2. The
    // configuration file is still the last one written in the loop above.
    ConsoleProcess exposed({"--config", config.string(), "--http", "0.0.0.0:0"});
    EXPECT_EQ(exposed.wait_exit(), 2);
    EXPECT_NE(exposed.log().find("set an access token"), std::string::npos) << exposed.log();
}

// ---- Trainees' servers the console cannot trust ----

// A trainee's gRPC service that answers TrainingStatus with whatever text it is given.
class FakeTrainee : public v1::Session::Service {
public:
    // Starts an unencrypted gRPC server on a free loopback port. gRPC writes the chosen port into
    // port_ when BuildAndStart runs. The service is registered by pointer, so the object must not
    // move while the server runs.
    explicit FakeTrainee(std::string status) : status_(std::move(status)) {
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
        builder.RegisterService(this);
        server_ = builder.BuildAndStart();
    }
    // A deadline of now makes Shutdown cancel any call still in progress instead of waiting for
    // it.
    ~FakeTrainee() override { server_->Shutdown(std::chrono::system_clock::now()); }
    // Ignores the request and returns status_ verbatim with an OK status, so the console receives
    // exactly the text under test.
    grpc::Status TrainingStatus(grpc::ServerContext*, const v1::EmptyRequest*,
                                v1::JsonReply* reply) override {
        reply->set_json(status_);
        return grpc::Status::OK;
    }
    int port() const { return port_; }

private:
    const std::string status_;
    int port_ = 0;
    std::unique_ptr<grpc::Server> server_;
};

// Trainees whose servers answer broken JSON, something that is no status, and a text made to
// close the status early and relabel the row, beside a well-behaved fake and a real server
// reached over TLS: every row stands on its own, named and linked from the configuration.
TEST(ConsoleTrust, EachTraineeIsReadOnItsOwnAndNoneRewritesTheList) {
    // Four fake trainees plus one real korvel-server behind TLS, all listed in a single
    // configuration; each row must reflect only its own server's answer.
    TempDir dir;
    const auto certificate = testing::make_certificate(dir.path());
    ASSERT_TRUE(certificate) << "the openssl tool could not make a certificate";
    const auto token = dir.path() / "token";
    // One token file is shared by the fakes and the real server. The fakes never check it, and the
    // real server requires it.
    std::ofstream(token) << trainee_token(1) << "\n";
    ServerProcess tls_server({"--http", "127.0.0.1:0", "--grpc", "127.0.0.1:0"},
                             {{"KORVEL_TLS_CERT", certificate->cert.string()},
                              {"KORVEL_TLS_KEY", certificate->key.string()},
                              {"KORVEL_TOKEN_FILE", token.string()}});
    ASSERT_TRUE(tls_server.wait_started()) << tls_server.log_text();

    // "broken" is not JSON, and "odd" is an array rather than an object. "relabel" is text that,
    // pasted unescaped into the console's own JSON, would close the status and add a forged
    // "broken" row with another page. "good" is a valid status carrying an extra key and
    // markup-like text.
    const std::map<std::string, std::string> hostile{
        {"broken", "{"},
        {"odd", R"([{"info":{"id":"x"}},"name"])"},
        {"relabel",
         R"(null},{"name":"broken","page":"https://evil.example/","reachable":true,"status":null)"},
        {"good", R"({"info":{"id":"eucentric"},"evaluation":{"checks":[]},"refusals":3,"extra":"<b>"})"}};
    // Held by unique_ptr so each fake keeps its address as the vector grows; gRPC holds the
    // registered service by pointer.
    std::vector<std::unique_ptr<FakeTrainee>> fakes;
    std::string entries;
    // The map iterates by key (broken, good, odd, relabel). Each entry points grpc at that fake's
    // own port, and each page is a made-up name the console must echo back.
    for (const auto& [name, status] : hostile) {
        fakes.push_back(std::make_unique<FakeTrainee>(status));
        entries += R"({"name":")" + name + R"(","page":"https://)" + name +
                   R"(.class.example/","grpc":"127.0.0.1:)" + std::to_string(fakes.back()->port()) +
                   R"(","token_file":")" + token.string() + "\"},";
    }
    // The TLS trainee also gives ca_file, set to the certificate the server was started with, and
    // server_name "localhost", while it is reached at 127.0.0.1.
    entries += R"({"name":"tls","page":")" + tls_server.url() + R"(","grpc":"127.0.0.1:)" +
               std::to_string(tls_server.grpc_port()) + R"(","token_file":")" + token.string() +
               R"(","ca_file":")" + certificate->cert.string() + R"(","server_name":"localhost"})";
    const auto config = dir.path() / "class.json";
    std::ofstream(config) << R"({"trainees":[)" << entries << "]}";
    ConsoleProcess console({"--config", config.string(), "--http", "127.0.0.1:0"});
    ASSERT_TRUE(console.wait_started()) << console.log();
    httplib::Client client("127.0.0.1", console.port());

    std::map<std::string, json::Value> rows;
    // Polls the list once and refills `rows` as a side effect, so the checks after the loop see
    // the last answer even when the wait timed out. Returns true once all five rows exist, both
    // good servers are reachable, and each hostile row's error mentions the training status.
    const auto settled = [&] {
        auto res = client.Get("/api/trainees");
        if (!res || res->status != 200) return false;
        auto tree = json::parse_tree(res->body);
        EXPECT_TRUE(tree) << res->body;
        if (!tree) return false;
        rows.clear();
        // Rows are keyed by name, so a forged row named "broken" would replace the real one; the
        // page check further down would then see the wrong URL.
        for (const json::Value& t : tree->find("trainees")->as_array()) rows[t.find("name")->as_string()] = t;
        const auto read = [&](const char* name) {
            return rows[name].find("error")->as_string().find("training status") != std::string::npos;
        };
        return rows.size() == 5 && rows["good"].find("reachable")->as_bool() &&
               rows["tls"].find("reachable")->as_bool() && read("broken") && read("odd") && read("relabel");
    };
    const auto start = Clock::now();
    while (!settled() && Clock::now() - start < 30s) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(rows.size(), 5u) << console.log();
    for (const char* name : {"broken", "odd", "relabel"}) {
        const json::Value& row = rows.at(name);
        EXPECT_FALSE(row.find("reachable")->as_bool()) << name;
        // A status the console could not read is shown as null, not passed on.
        EXPECT_TRUE(row.find("status")->is_null()) << name;
        EXPECT_EQ(row.find("page")->as_string(), std::string("https://") + name + ".class.example/");
        EXPECT_NE(row.find("error")->as_string().find("training status"), std::string::npos)
            << name << ": " << row.find("error")->as_string();
    }
    const json::Value& good = rows.at("good");
    EXPECT_TRUE(good.find("reachable")->as_bool());
    // The refusal count is lifted from the status's "refusals" field into the row itself.
    EXPECT_EQ(good.find("refusals")->as_unsigned(), 3u);
    // Both sides are compacted before comparing, so the status must come through whole, including
    // the extra key and its markup-like text.
    EXPECT_EQ(json::to_compact(*good.find("status")),
              json::to_compact(*json::parse_tree(hostile.at("good"))));
    const json::Value& tls = rows.at("tls");
    EXPECT_TRUE(tls.find("reachable")->as_bool()) << tls.find("error")->as_string();
    // The TLS row's page is the configured URL of the real server.
    EXPECT_EQ(tls.find("page")->as_string(), tls_server.url());
}

// Two trainees' servers, each with its own token, and the console following them with its own.
class Classroom : public ::testing::Test {
protected:
    // Trainee names are built as "trainee-0" followed by the index, which gives trainee-01 and
    // trainee-02 for this count.
    static constexpr int kTrainees = 2;

    // All servers are started before any is waited on, so they come up in parallel. A fatal
    // assertion here stops SetUp, and gtest then skips the test body.
    void SetUp() override {
        std::string entries;
        for (int i = 1; i <= kTrainees; ++i) {
            const auto token = dir_.path() / ("token-" + std::to_string(i));
            std::ofstream(token) << trainee_token(i) << "\n";
            servers_.push_back(std::make_unique<ServerProcess>(
                std::vector<std::string>{"--http", "127.0.0.1:0", "--grpc", "127.0.0.1:0"},
                std::map<std::string, std::optional<std::string>>{{"KORVEL_TOKEN_FILE", token.string()}}));
        }
        for (int i = 1; i <= kTrainees; ++i) {
            // Servers are stored from index 0 while trainees are numbered from 1.
            ServerProcess& s = *servers_[static_cast<std::size_t>(i - 1)];
            ASSERT_TRUE(s.wait_started()) << s.log_text();
            std::string extra;
            // The first trainee can be watched; the second has no viewer token.
            if (i == 1) {
                const auto viewer = dir_.path() / "viewer-1";
                std::ofstream(viewer) << viewer_token(1) << "\n";
                extra = R"(,"viewer_token_file":")" + viewer.string() + "\"";
            }
            // A comma goes before every entry after the first, so the list stays valid JSON.
            entries += (i > 1 ? "," : "") + std::string(R"({"name":"trainee-0)") + std::to_string(i) +
                       R"(","page":")" + s.url() + R"(","grpc":"127.0.0.1:)" + std::to_string(s.grpc_port()) +
                       R"(","token_file":")" + (dir_.path() / ("token-" + std::to_string(i))).string() +
                       "\"" + extra + "}";
        }
        const auto config = dir_.path() / "class.json";
        std::ofstream(config) << R"({"trainees":[)" << entries << "]}";
        // The console gets its own token file; the client below sends the same token as a bearer
        // token on every request.
        const auto console_token = dir_.path() / "console-token";
        std::ofstream(console_token) << kConsoleToken << "\n";
        console_.emplace(std::vector<std::string>{"--config", config.string(), "--http", "127.0.0.1:0",
                                                  "--token-file", console_token.string()});
        ASSERT_TRUE(console_->wait_started()) << console_->log();
        client_.emplace("127.0.0.1", console_->port());
        client_->set_bearer_token_auth(kConsoleToken);
        // 60s, so slow calls such as the archive or a push to every trainee are not cut short.
        client_->set_read_timeout(60s);
    }

    // 1-based, matching trainee numbering.
    ServerProcess& server(int i) { return *servers_[static_cast<std::size_t>(i - 1)]; }

    // A page command on a trainee's own server, with that trainee's token.
    json::Value trainee_command(int i, const std::string& name, const std::string& body) {
        // Talks to the trainee's own server directly, not through the console, to check what the
        // console reports against the source.
        httplib::Client c("127.0.0.1", server(i).http_port());
        c.set_bearer_token_auth(trainee_token(i));
        c.set_read_timeout(60s);
        auto res = c.Post("/cmd/" + name, body, "application/json");
        // A missing answer or an error status fails the test but still returns a value: "null" is
        // parsed when there was no answer, and a body that does not parse yields a default Value.
        EXPECT_TRUE(res && res->status == 200) << name << ": " << (res ? res->body : "no answer");
        auto tree = res ? json::parse_tree(res->body) : json::parse_tree("null");
        return tree ? *tree : json::Value();
    }

    // The console's list, by trainee name.
    std::map<std::string, json::Value> trainees() {
        std::map<std::string, json::Value> out;
        auto res = client_->Get("/api/trainees");
        if (!res || res->status != 200) return out;
        auto tree = json::parse_tree(res->body);
        if (!tree) return out;
        for (const json::Value& t : tree->find("trainees")->as_array()) out[t.find("name")->as_string()] = t;
        return out;
    }

    // Waits up to `limit` for `ok` on the console's list; how long it took, or nothing.
    template <class Ok>
    std::optional<Clock::duration> wait_for(Ok ok, Clock::duration limit = 30s) {
        const auto start = Clock::now();
        while (Clock::now() - start < limit) {
            if (ok(trainees())) return Clock::now() - start;
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    // Compact text of status.evaluation.checks, or "" when the status is not an object or has no
    // evaluation; used as a cheap before/after comparison.
    static std::string checks_of(const json::Value& status) {
        const json::Value* evaluation = status.is_object() ? status.find("evaluation") : nullptr;
        return evaluation != nullptr ? json::to_compact(*evaluation->find("checks")) : "";
    }

    // Goes through the console, using the instructor's token.
    httplib::Result push(const std::string& body) {
        return client_->Post("/cmd/push", body, "application/json");
    }

    TempDir dir_;
    std::vector<std::unique_ptr<ServerProcess>> servers_;
    std::optional<ConsoleProcess> console_;
    std::optional<httplib::Client> client_;
};

// Both configured trainees appear and become reachable. Then the access rules, thumbnails and
// scenario list are checked.
TEST_F(Classroom, ListsEveryConfiguredTraineeBehindItsOwnToken) {
    // The size is tested first so at() on a missing trainee is never reached.
    const auto reached = wait_for([](const auto& list) {
        return list.size() == 2 && list.at("trainee-01").find("reachable")->as_bool() &&
               list.at("trainee-02").find("reachable")->as_bool();
    });
    ASSERT_TRUE(reached) << console_->log();
    const auto shown = trainees();
    EXPECT_EQ(shown.at("trainee-01").find("page")->as_string(), server(1).url());
    // A reachable trainee with no scenario running shows a null status.
    EXPECT_TRUE(shown.at("trainee-01").find("status")->is_null());
    // spectate follows whether a viewer token file was configured: only trainee-01 has one.
    EXPECT_TRUE(shown.at("trainee-01").find("spectate")->as_bool());
    EXPECT_FALSE(shown.at("trainee-02").find("spectate")->as_bool());

    // Without the instructor's token: only the page's own files and the health endpoints.
    httplib::Client anonymous("127.0.0.1", console_->port());
    // Without the instructor's token, the list, push and archive all answer 401, while the health
    // endpoints and the page itself answer 200.
    EXPECT_EQ(anonymous.Get("/api/trainees")->status, 401);
    EXPECT_EQ(anonymous.Post("/cmd/push", R"({"scenario":"eucentric"})", "application/json")->status, 401);
    EXPECT_EQ(anonymous.Get("/archive.tar")->status, 401);
    EXPECT_EQ(anonymous.Get("/healthz")->status, 200);
    EXPECT_EQ(anonymous.Get("/readyz")->status, 200);
    auto page = anonymous.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("教师控制台"), std::string::npos);

    // A thumbnail of each, as PNG.
    // A sanitizer build on a busy machine may take a while over its first frames.
    ASSERT_TRUE(wait_for(
        [](const auto& list) { return list.at("trainee-02").find("thumbnail")->as_unsigned() > 0; }, 90s));
    // The test first waits until the row's thumbnail field is non-zero before asking for the
    // image.
    auto thumbnail = client_->Get("/thumbnail/trainee-02");
    ASSERT_TRUE(thumbnail);
    EXPECT_EQ(thumbnail->status, 200);
    // A PNG file begins with one non-ASCII byte followed by "PNG", hence bytes 1 to 3.
    EXPECT_EQ(thumbnail->body.substr(1, 3), "PNG");
    // A name not in the configuration has no thumbnail.
    EXPECT_EQ(client_->Get("/thumbnail/nobody")->status, 404);

    // The scenarios to choose from, as the trainees' servers offer them.
    auto offered = client_->Get("/api/scenarios");
    ASSERT_TRUE(offered);
    EXPECT_EQ(offered->status, 200);
    // The console's scenario list must include the eucentric scenario the trainees' servers offer.
    EXPECT_NE(offered->body.find(R"("id":"eucentric")"), std::string::npos) << offered->body.substr(0, 200);
}

// Killing one trainee's server must mark only that row unreachable, with an error text.
TEST_F(Classroom, AStoppedTraineeIsShownUnreachable) {
    ASSERT_TRUE(
        wait_for([](const auto& list) { return list.at("trainee-02").find("reachable")->as_bool(); }));
    // SIGKILL gives the server no chance to close its connections cleanly.
    server(2).child().signal(SIGKILL);
    ASSERT_TRUE(
        wait_for([](const auto& list) { return !list.at("trainee-02").find("reachable")->as_bool(); }));
    const auto shown = trainees();
    EXPECT_FALSE(shown.at("trainee-02").find("error")->as_string().empty());
    // The other trainee's row is unaffected.
    EXPECT_TRUE(shown.at("trainee-01").find("reachable")->as_bool());
}

// Push to everyone, check on each server, watch a check change travel to the console, then push to
// a subset and try bodies that must be refused.
TEST_F(Classroom, APushedScenarioStartsOnEveryTraineeAndAChecksChangeReachesTheConsole) {
    auto pushed = push(R"({"scenario":"eucentric","seed":7,"difficulty":1})");
    ASSERT_TRUE(pushed);
    ASSERT_EQ(pushed->status, 200) << pushed->body;
    // Without "names" the push goes to every configured trainee, one result per trainee in
    // configuration order.
    EXPECT_EQ(pushed->body,
              R"([{"name":"trainee-01","ok":true,"error":""},{"name":"trainee-02","ok":true,"error":""}])");
    // Both run it, as their own servers say and as the console shows.
    for (int i = 1; i <= 2; ++i) {
        // Each trainee's own server confirms the scenario and the seed from the push.
        const json::Value status = trainee_command(i, "training_status", "{}");
        ASSERT_TRUE(status.is_object()) << i;
        EXPECT_EQ(status.find("info")->find("id")->as_string(), "eucentric");
        EXPECT_EQ(status.find("seed")->as_unsigned(), 7u);
    }
    // The console's rows must also show the scenario and the pushed difficulty for every trainee.
    ASSERT_TRUE(wait_for([](const auto& list) {
        return std::all_of(list.begin(), list.end(), [](const auto& entry) {
            const json::Value* status = entry.second.find("status");
            return status->is_object() && status->find("info")->find("id")->as_string() == "eucentric" &&
                   status->find("difficulty")->as_unsigned() == 1u;
        });
    }));

    // The trainee tilts the stage to the column angle: a check changes on the trainee's server...
    const std::string before = checks_of(trainee_command(1, "training_status", "{}"));
    // get_state supplies the column angle, so the stage can be tilted to exactly that value.
    const json::Value state = trainee_command(1, "operate", R"({"op":{"op":"get_state"}})");
    ASSERT_TRUE(state.is_object() && state.find("machine") != nullptr);
    const double tilt = state.find("machine")->find("column_angle")->as_double();
    trainee_command(1, "operate", R"({"op":{"op":"move_stage","tilt":)" + std::to_string(tilt) + "}}");
    // fast_forward runs before the checks are read again.
    trainee_command(1, "operate", R"({"op":{"op":"fast_forward"}})");
    const std::string after = checks_of(trainee_command(1, "training_status", "{}"));
    // If the checks did not change, there would be nothing to see travel to the console.
    ASSERT_NE(after, before) << "the tilt changed no check";
    // ... and reaches the console.
    const auto delay =
        wait_for([&](const auto& list) { return checks_of(*list.at("trainee-01").find("status")) == after; });
    ASSERT_TRUE(delay) << "the console still shows "
                       << checks_of(*trainees().at("trainee-01").find("status"));
    std::printf("[ figure ] a check change reached the console in %.0f ms\n",
                std::chrono::duration<double, std::milli>(*delay).count());

    // Pushing to the selected trainees only, and refusals of the push itself.
    pushed = push(R"({"scenario":"lamella","names":["trainee-02","nobody"]})");
    ASSERT_TRUE(pushed);
    EXPECT_EQ(
        pushed->body,
        R"([{"name":"trainee-02","ok":true,"error":""},{"name":"nobody","ok":false,"error":"没有这个学员"}])");
    // trainee-01 was not named, so it keeps the earlier scenario.
    EXPECT_EQ(trainee_command(1, "training_status", "{}").find("info")->find("id")->as_string(), "eucentric");
    EXPECT_EQ(trainee_command(2, "training_status", "{}").find("info")->find("id")->as_string(), "lamella");
    // Each of these is answered 400: no scenario, difficulty 9, an empty names list, a negative
    // seed, and a body that is not JSON.
    for (const char* bad : {R"({})", R"({"scenario":"lamella","difficulty":9})",
                            R"({"scenario":"x","names":[]})", R"({"scenario":"x","seed":-1})", "not json"}) {
        auto res = push(bad);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << bad;
    }
    // An unknown scenario id is not among the 400 cases; the reply body carries the trainee's
    // refusal as ok:false.
    pushed = push(R"({"scenario":"no-such-scenario","names":["trainee-01"]})");
    ASSERT_TRUE(pushed);
    EXPECT_NE(pushed->body.find(R"("ok":false)"), std::string::npos) << pushed->body;
}

// The watch link carries the viewer token and the take-over link carries the full trainee token,
// both after "#token=" on the trainee's page URL.
TEST_F(Classroom, WatchAndTakeOverLinksCarryTheRightToken) {
    auto watch = client_->Post("/cmd/spectate", R"({"name":"trainee-01"})", "application/json");
    ASSERT_TRUE(watch);
    EXPECT_EQ(watch->body, R"({"url":")" + server(1).url() + "#token=" + viewer_token(1) + R"("})");
    auto no_viewer = client_->Post("/cmd/spectate", R"({"name":"trainee-02"})", "application/json");
    // A trainee without a viewer token gets 404, and the body names the configuration key that is
    // missing.
    EXPECT_EQ(no_viewer->status, 404);
    EXPECT_NE(no_viewer->body.find("viewer_token_file"), std::string::npos);
    // Unknown names are 404 for take-over too.
    EXPECT_EQ(client_->Post("/cmd/take_over", R"({"name":"nobody"})", "application/json")->status, 404);

    // The take-over goes through the trainee's operation command with the full token, so it is
    // in the trainee's recording. A server that does not know the operation yet refuses it, and
    // the console passes the refusal on.
    auto take = client_->Post("/cmd/take_over", R"({"name":"trainee-02"})", "application/json");
    ASSERT_TRUE(take);
    // Only a 502 whose body mentions take_over counts as the trainee's server not knowing the
    // operation; any other failure fails the assertion below.
    if (take->status == 502 && take->body.find("take_over") != std::string::npos) {
        GTEST_SKIP() << "the trainee's server does not know the take_over operation yet: " << take->body;
    }
    ASSERT_EQ(take->status, 200) << take->body;
    EXPECT_EQ(take->body, R"({"url":")" + server(2).url() + "#token=" + trainee_token(2) + R"("})");
    const json::Value recording = trainee_command(2, "recording_current", "{}");
    // The take-over must appear as an operation in the trainee's current recording.
    EXPECT_NE(json::to_compact(recording).find(R"("op":"take_over")"), std::string::npos);
}

// The archive holds each trainee's current and saved recordings under the trainee's name. Once a
// trainee is down, its folder holds an error note instead.
TEST_F(Classroom, TheArchiveHoldsEveryTraineesFiles) {
    // An operation first, so the saved recording has a move_stage in it.
    trainee_command(1, "operate", R"({"op":{"op":"move_stage","x":0.0001,"relative":true}})");
    trainee_command(1, "recording_save", R"({"name":"first-try"})");
    auto archive = client_->Get("/archive.tar");
    ASSERT_TRUE(archive);
    ASSERT_EQ(archive->status, 200);
    // The download is offered under the name korvel-class.tar.
    EXPECT_NE(archive->get_header_value("Content-Disposition").find("korvel-class.tar"), std::string::npos);
    std::ofstream(dir_.path() / "class.tar", std::ios::binary) << archive->body;
    const auto out = dir_.path() / "out";
    std::filesystem::create_directories(out);
    ASSERT_EQ(testing::run({"tar", "-xf", (dir_.path() / "class.tar").string(), "-C", out.string()}), 0);
    const std::string saved = testing::read_file(out / "trainee-01/recordings/saved/first-try.json");
    EXPECT_NE(saved.find("move_stage"), std::string::npos) << saved.substr(0, 200);
    EXPECT_TRUE(std::filesystem::exists(out / "trainee-01/recordings/current.json"));
    EXPECT_TRUE(std::filesystem::exists(out / "trainee-02/recordings/current.json"));
    // A reachable trainee gets no error note; if one appears, its text is printed.
    EXPECT_FALSE(std::filesystem::exists(out / "trainee-01/error.txt"))
        << testing::read_file(out / "trainee-01/error.txt");

    // A trainee that cannot be reached leaves a note instead of its files.
    server(2).child().signal(SIGKILL);
    // Waits for the kill to take effect so the next archive request finds the server gone.
    server(2).child().wait(10s);
    archive = client_->Get("/archive.tar");
    ASSERT_TRUE(archive);
    std::ofstream(dir_.path() / "class2.tar", std::ios::binary) << archive->body;
    const auto out2 = dir_.path() / "out2";
    std::filesystem::create_directories(out2);
    ASSERT_EQ(testing::run({"tar", "-xf", (dir_.path() / "class2.tar").string(), "-C", out2.string()}), 0);
    // The note names the present recording as what could not be fetched.
    EXPECT_NE(testing::read_file(out2 / "trainee-02/error.txt").find("the present recording"),
              std::string::npos);
    // The reachable trainee's files, including the saved recording from before, are still archived
    // in full.
    EXPECT_TRUE(std::filesystem::exists(out2 / "trainee-01/recordings/saved/first-try.json"));
}

}  // namespace
}  // namespace app_console_test
}  // namespace korvel
