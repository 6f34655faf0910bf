// korvel-server's options and environment: defaults, what wins, and every refusal with the
// reason it gives.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/server/server_options.hpp"
#include "support/process.hpp"

namespace korvel {
namespace app_server_options_test {
namespace {

constexpr const char* kToken = "0123456789abcdef-token";
constexpr const char* kViewer = "0123456789abcdef-viewer";

Environment env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        const auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

Result<ServerCommand, std::string> parse(std::vector<std::string> args,
                                         std::map<std::string, std::string> vars = {}) {
    return parse_server_command(args, env_of(std::move(vars)));
}

TEST(ServerOptions, DefaultsAreLoopbackWithoutAToken) {
    const auto command = parse({});
    ASSERT_TRUE(command) << command.error();
    EXPECT_EQ(command->action, ServerCommand::Action::serve);
    const ServerOptions& o = command->options;
    EXPECT_EQ(o.http.text(), "127.0.0.1:8080");
    ASSERT_TRUE(o.grpc);
    EXPECT_EQ(o.grpc->text(), "127.0.0.1:50051");
    EXPECT_FALSE(o.token);
    EXPECT_FALSE(o.tls);
    EXPECT_FALSE(o.data_dir);
    EXPECT_FALSE(o.behind_tls_proxy);
}

// An agent's simulator on standard input and output opens HTTP and gRPC only when asked; the
// agents' tiers come from the option or its variable, observe,imaging,motion by default.
TEST(ServerOptions, AgentTiersAndTheStdioDoorsOwnSimulator) {
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> vars;
        bool serve_http;
        bool grpc;
        std::string_view tiers;
    };
    const Case cases[] = {
        {{}, {}, true, true, "observe,imaging,motion"},
        {{"--mcp-stdio"}, {}, false, false, "observe,imaging,motion"},
        {{"--mcp-stdio", "--http", "127.0.0.1:0"}, {}, true, false, "observe,imaging,motion"},
        {{"--mcp-stdio"}, {{"KORVEL_GRPC_ADDR", "127.0.0.1:0"}}, false, true, "observe,imaging,motion"},
        {{"--agent-tiers", "observe"}, {{"KORVEL_AGENT_TIERS", "destructive"}}, true, true, "observe"},
        {{"--mcp-stdio"},
         {{"KORVEL_AGENT_TIERS", "imaging,destructive"}},
         false,
         false,
         "observe,imaging,destructive"},
    };
    for (const Case& c : cases) {
        const auto command = parse(c.args, c.vars);
        ASSERT_TRUE(command) << command.error();
        EXPECT_EQ(command->options.serve_http, c.serve_http) << c.args.size();
        EXPECT_EQ(command->options.grpc.has_value(), c.grpc) << c.args.size();
        EXPECT_EQ(mcp::tiers_text(command->options.agent_tiers), c.tiers);
        EXPECT_EQ(command->options.mcp_stdio, !c.args.empty() && c.args[0] == "--mcp-stdio");
    }
    const auto refused = parse({"--agent-tiers", "observe,hardware"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        refused.error(),
        "--agent-tiers: unknown agent tier \"hardware\"; the tiers are observe, imaging, motion, destructive");
}

TEST(ServerOptions, OptionsWinOverVariablesAndEmptyVariablesCountAsUnset) {
    const auto command = parse({"--http", "[::1]:9000", "--grpc=127.0.0.2:9001", "--data-dir", "rel/data"},
                               {{"KORVEL_HTTP_ADDR", "127.0.0.1:1"},
                                {"KORVEL_GRPC_ADDR", "127.0.0.1:2"},
                                {"KORVEL_DATA_DIR", "/elsewhere"},
                                {"KORVEL_TOKEN", ""},
                                {"KORVEL_TLS_CERT", ""},
                                {"KORVEL_TLS_KEY", ""}});
    ASSERT_TRUE(command) << command.error();
    EXPECT_EQ(command->options.http.text(), "[::1]:9000");
    EXPECT_EQ(command->options.grpc->text(), "127.0.0.2:9001");
    EXPECT_EQ(command->options.data_dir, std::filesystem::absolute("rel/data"));
    EXPECT_FALSE(command->options.token);
    EXPECT_FALSE(command->options.tls);

    const auto from_env = parse({}, {{"KORVEL_HTTP_ADDR", "0.0.0.0:80"},
                                     {"KORVEL_TOKEN", kToken},
                                     {"KORVEL_BEHIND_TLS_PROXY", "1"},
                                     {"KORVEL_DATA_DIR", "/data"}});
    ASSERT_TRUE(from_env) << from_env.error();
    EXPECT_EQ(from_env->options.http.text(), "0.0.0.0:80");
    EXPECT_EQ(from_env->options.token, kToken);
    EXPECT_TRUE(from_env->options.behind_tls_proxy);
    EXPECT_EQ(from_env->options.data_dir, "/data");
}

TEST(ServerOptions, TheTokenComesFromAFileWithoutItsLineFeed) {
    testing::TempDir dir;
    const auto file = dir.path() / "token";
    std::ofstream(file) << kToken << "\n";
    const auto command = parse({"--token-file", file.string()});
    ASSERT_TRUE(command) << command.error();
    EXPECT_EQ(command->options.token, kToken);
    const auto by_env = parse({}, {{"KORVEL_TOKEN_FILE", file.string()}});
    ASSERT_TRUE(by_env) << by_env.error();
    EXPECT_EQ(by_env->options.token, kToken);
}

TEST(ServerOptions, TheViewerTokenComesFromAFileOrItsVariable) {
    testing::TempDir dir;
    const auto file = dir.path() / "viewer";
    std::ofstream(file) << kViewer << "\n";
    for (const auto& command :
         {parse({"--viewer-token-file", file.string()}, {{"KORVEL_TOKEN", kToken}}),
          parse({}, {{"KORVEL_TOKEN", kToken}, {"KORVEL_VIEWER_TOKEN_FILE", file.string()}}),
          parse({}, {{"KORVEL_TOKEN", kToken}, {"KORVEL_VIEWER_TOKEN", kViewer}})}) {
        ASSERT_TRUE(command) << command.error();
        EXPECT_EQ(command->options.token, kToken);
        EXPECT_EQ(command->options.viewer_token, kViewer);
    }
    EXPECT_FALSE(parse({}, {{"KORVEL_TOKEN", kToken}})->options.viewer_token);
}

TEST(ServerOptions, RefusalsSayWhy) {
    testing::TempDir dir;
    const auto short_token = dir.path() / "short";
    std::ofstream(short_token) << "abc\n";
    const std::string missing_file = (dir.path() / "missing").string();
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> vars;
        const char* says;
    };
    const Case cases[] = {
        {{"--token", kToken}, {}, "never read from the command line"},
        {{"--token=" + std::string(kToken)}, {}, "never read from the command line"},
        {{"--bogus"}, {}, "unknown option --bogus"},
        {{"--http"}, {}, "--http needs a value"},
        {{"--http", "localhost:80"}, {}, "is not an IP address with a port"},
        {{"--grpc", "127.0.0.1"}, {}, "is not an IP address with a port"},
        {{"--http", "127.0.0.1:1", "--http", "127.0.0.1:2"}, {}, "given twice"},
        {{"--http", "0.0.0.0:8080"}, {}, "set an access token"},
        {{"--grpc", "10.1.2.3:50051"}, {}, "set an access token"},
        {{"--http", "[::]:8080"}, {{"KORVEL_TOKEN", kToken}}, "TLS is off"},
        {{"--grpc", "0.0.0.0:1"}, {{"KORVEL_TOKEN", kToken}}, "--behind-tls-proxy"},
        {{"--tls-cert", "/c.pem"}, {}, "both a certificate and its key"},
        {{}, {{"KORVEL_TLS_KEY", "/k.pem"}}, "both a certificate and its key"},
        {{"--token-file", short_token.string()}, {}, "at least 16 characters"},
        {{"--token-file", missing_file}, {}, "cannot be read"},
        {{"--token-file", short_token.string()}, {{"KORVEL_TOKEN", kToken}}, "given twice"},
        {{}, {{"KORVEL_TOKEN", "with a space in it"}}, "no spaces"},
        {{}, {{"KORVEL_BEHIND_TLS_PROXY", "maybe"}}, "KORVEL_BEHIND_TLS_PROXY must be 1 or 0"},
        {{"--viewer-token", kViewer}, {{"KORVEL_TOKEN", kToken}}, "never read from the command line"},
        {{}, {{"KORVEL_VIEWER_TOKEN", kViewer}}, "a viewer token is given without an access token"},
        {{},
         {{"KORVEL_TOKEN", kToken}, {"KORVEL_VIEWER_TOKEN", kToken}},
         "the viewer token equals the access"},
        {{"--viewer-token-file", short_token.string()},
         {{"KORVEL_TOKEN", kToken}},
         "the viewer token must be at least 16 characters"},
        {{"--viewer-token-file", missing_file}, {{"KORVEL_TOKEN", kToken}}, "cannot be read"},
        {{"--viewer-token-file", short_token.string()},
         {{"KORVEL_TOKEN", kToken}, {"KORVEL_VIEWER_TOKEN", kViewer}},
         "the viewer token is given twice"},
    };
    for (const Case& c : cases) {
        const auto command = parse(c.args, c.vars);
        ASSERT_FALSE(command) << c.says;
        EXPECT_NE(command.error().find(c.says), std::string::npos) << command.error();
        EXPECT_EQ(command.error().find(kToken), std::string::npos) << command.error();
        EXPECT_EQ(command.error().find(kViewer), std::string::npos) << command.error();
    }
}

TEST(ServerOptions, OffLoopbackStartsWithATokenAndTlsOrAProxy) {
    const auto tls = parse(
        {"--http", "0.0.0.0:8443", "--grpc", "0.0.0.0:50051", "--tls-cert", "c.pem", "--tls-key", "k.pem"},
        {{"KORVEL_TOKEN", kToken}});
    ASSERT_TRUE(tls) << tls.error();
    ASSERT_TRUE(tls->options.tls);
    EXPECT_EQ(tls->options.tls->certificate, std::filesystem::absolute("c.pem"));
    const auto proxy = parse({"--http", "0.0.0.0:8080", "--behind-tls-proxy"}, {{"KORVEL_TOKEN", kToken}});
    ASSERT_TRUE(proxy) << proxy.error();
    EXPECT_TRUE(proxy->options.behind_tls_proxy);
    // The health probe runs with the server's environment, token or not.
    const auto probe = parse({"--probe", "/healthz"}, {{"KORVEL_HTTP_ADDR", "0.0.0.0:8080"}});
    ASSERT_TRUE(probe) << probe.error();
    EXPECT_EQ(probe->action, ServerCommand::Action::probe);
}

TEST(ServerOptions, TheProbeUrlNamesAnAddressOrFollowsTheOptions) {
    ServerOptions o;
    o.http = *parse_socket_address("0.0.0.0:8080");
    auto url = resolve_probe_url("/healthz", o);
    ASSERT_TRUE(url) << url.error();
    EXPECT_FALSE(url->tls);
    EXPECT_EQ(url->address.text(), "127.0.0.1:8080");
    EXPECT_EQ(url->path, "/healthz");

    o.http = *parse_socket_address("[::]:8443");
    o.tls = tls::Files{"c.pem", "k.pem"};
    url = resolve_probe_url("/readyz", o);
    ASSERT_TRUE(url) << url.error();
    EXPECT_TRUE(url->tls);
    EXPECT_EQ(url->address.text(), "[::1]:8443");

    url = resolve_probe_url("https://10.0.0.1:9/x", o);
    ASSERT_TRUE(url) << url.error();
    EXPECT_TRUE(url->tls);
    EXPECT_EQ(url->address.text(), "10.0.0.1:9");
    EXPECT_EQ(url->path, "/x");
    for (const char* bad : {"ftp://1.2.3.4:5/", "http://localhost:80/", "http://1.2.3.4/", "healthz"}) {
        EXPECT_FALSE(resolve_probe_url(bad, o)) << bad;
    }
}

TEST(ServerOptions, HelpListsEveryOptionAndVariable) {
    const auto command = parse({"--help"});
    ASSERT_TRUE(command);
    EXPECT_EQ(command->action, ServerCommand::Action::help);
    for (const char* name : {"--http",
                             "--grpc",
                             "--data-dir",
                             "--token-file",
                             "--tls-cert",
                             "--tls-key",
                             "--behind-tls-proxy",
                             "--probe",
                             "--viewer-token-file",
                             "KORVEL_VIEWER_TOKEN_FILE",
                             "KORVEL_VIEWER_TOKEN",
                             "KORVEL_HTTP_ADDR",
                             "KORVEL_GRPC_ADDR",
                             "KORVEL_DATA_DIR",
                             "KORVEL_TOKEN_FILE",
                             "KORVEL_TOKEN",
                             "KORVEL_TLS_CERT",
                             "KORVEL_TLS_KEY",
                             "KORVEL_BEHIND_TLS_PROXY",
                             "--agent-tiers",
                             "KORVEL_AGENT_TIERS",
                             "--mcp-stdio"}) {
        EXPECT_NE(server_usage().find(name), std::string::npos) << name;
    }
}

}  // namespace
}  // namespace app_server_options_test
}  // namespace korvel
