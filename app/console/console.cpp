/*
 * Connects the Classroom to the HTTP host. parse_console_command sorts the command line into the
 * console's own --config and the options it shares with korvel-server, refusing the ones that
 * would name a trainee's server. run_console loads the configuration, binds the host with
 * console_site, starts the followers, serves on a separate thread and waits for SIGTERM or SIGINT.
 * console_site sends GET paths to resource and commands to command; both answer refusals in the
 * request's locale and reach the Classroom by reference, so it has to outlive serving, which the
 * shutdown order in run_console keeps.
 */
#include "app/console/console.hpp"

#include <signal.h>

#include <cstdio>
#include <thread>
#include <utility>

#include "app/console/config.hpp"
#include "app/http/access.hpp"
#include "app/http/page_files.hpp"
#include "app/http/request_log.hpp"
#include "app/http/tls.hpp"
#include "json/parser.hpp"
#include "json/writer.hpp"

namespace korvel {
// Generated at build time from the console's page.
std::span<const StoredPageFile> console_page_files();
}  // namespace korvel

namespace korvel::console {

namespace {

HttpReply text_reply(int status, std::string text) {
    return HttpReply{status, "text/plain; charset=utf-8", std::move(text), {}};
}

// The caller picks the failure status: 404 for spectate and 502 for take_over. A success is
// {"url": "..."}.
HttpReply url_reply(const Result<std::string, Problem>& url, int failure_status, Locale locale) {
    if (!url) return text_reply(failure_status, url.error().text_in(locale));
    json::Value::Object reply;
    reply.push_back({"url", json::Value(*url)});
    return HttpReply{200, "application/json", json::to_compact(json::Value(std::move(reply))), {}};
}

// {"name": "..."}: the name, or why not.
Result<std::string, Problem> name_argument(const json::Value& args) {
    // Only a missing or non-string name is refused here; an empty string passes and is answered by
    // the knows() check in command.
    const json::Value* name = args.find("name");
    if (name == nullptr || !name->is_string()) return Problem{Message("door.console_name_needed")};
    return name->as_string();
}

// scenario is required and non-empty; seed, difficulty and names are optional, and null counts as
// absent. A seed or difficulty must have the unsigned-integer kind, so -1 or 1.5 is refused, and
// difficulty goes from 0 to 3.
Result<std::pair<ScenarioPush, std::vector<std::string>>, Problem> push_arguments(const json::Value& args) {
    ScenarioPush push;
    std::vector<std::string> names;
    const json::Value* scenario = args.find("scenario");
    if (scenario == nullptr || !scenario->is_string() || scenario->as_string().empty())
        return Problem{Message("door.console_scenario_needed")};
    push.scenario = scenario->as_string();
    if (const json::Value* seed = args.find("seed"); seed != nullptr && !seed->is_null()) {
        if (seed->kind() != json::Value::Kind::unsigned_integer)
            return Problem{Message("door.console_seed_invalid")};
        push.seed = seed->as_unsigned();
    }
    if (const json::Value* d = args.find("difficulty"); d != nullptr && !d->is_null()) {
        if (d->kind() != json::Value::Kind::unsigned_integer || d->as_unsigned() > 3)
            return Problem{Message("door.console_difficulty_invalid")};
        push.difficulty = static_cast<std::uint32_t>(d->as_unsigned());
    }
    if (const json::Value* list = args.find("names"); list != nullptr && !list->is_null()) {
        if (!list->is_array()) return Problem{Message("door.console_names_invalid")};
        for (const json::Value& n : list->as_array()) {
            if (!n.is_string()) return Problem{Message("door.console_names_invalid")};
            names.push_back(n.as_string());
        }
        // An explicit empty list is refused because Classroom::push treats an empty `names` as
        // every trainee; only an absent or null "names" means the whole class.
        if (names.empty()) return Problem{Message("door.console_none_chosen")};
    }
    return std::pair{std::move(push), std::move(names)};
}

HttpReply command(Classroom& classroom, const std::string& name, const std::string& body, Locale locale) {
    const auto refuse = [locale](int status, const Message& text) {
        return text_reply(status, text.render(locale));
    };
    // An empty body is read as "{}", so spectate with no body is refused as missing a name instead
    // of as not JSON.
    auto args = json::parse_tree(body.empty() ? "{}" : body);
    if (!args || !args->is_object()) return refuse(400, Message("door.console_body_not_object"));
    if (name == "spectate" || name == "take_over") {
        auto trainee = name_argument(*args);
        if (!trainee) return text_reply(400, trainee.error().text_in(locale));
        // An unknown name gets 404 here, before the Classroom is asked, so a failed spectate or
        // take-over below is about that trainee alone.
        if (!classroom.knows(*trainee))
            return refuse(404, Message("door.console_no_trainee_named", {{"name", *trainee}}));
        if (name == "spectate") return url_reply(classroom.spectate_url(*trainee), 404, locale);
        return url_reply(classroom.take_over(*trainee), 502, locale);
    }
    if (name == "push") {
        auto push = push_arguments(*args);
        if (!push) return text_reply(400, push.error().text_in(locale));
        // The push answers 200 even when some trainees failed; each one's result is in the body's
        // list.
        return HttpReply{200, "application/json", classroom.push(push->first, push->second, locale), {}};
    }
    // Any other command name is answered 404, naming it.
    return refuse(404, Message("door.console_no_command", {{"name", name}}));
}

std::optional<HttpReply> resource(Classroom& classroom, const std::string& path, Locale locale) {
    if (path == "/api/trainees") {
        HttpReply reply{200, "application/json", classroom.trainees_json(), {}};
        // no-store, so each poll of the list reaches the Classroom instead of a cached copy.
        reply.headers.emplace_back("Cache-Control", "no-store");
        return reply;
    }
    if (path == "/api/scenarios") {
        auto list = classroom.scenarios();
        if (!list) return text_reply(502, list.error().text_in(locale));
        return HttpReply{200, "application/json", std::move(*list), {}};
    }
    if (path.starts_with("/thumbnail/")) {
        // 11 is the length of "/thumbnail/": "/thumbnail/trainee-01" asks for "trainee-01". An
        // unknown name, or one with no thumbnail yet, gets nullopt, the same answer as a path this
        // function does not serve.
        auto png = classroom.thumbnail_png(path.substr(11));
        if (!png) return std::nullopt;
        HttpReply reply{200, "image/png", std::move(*png), {}};
        reply.headers.emplace_back("Cache-Control", "no-store");
        return reply;
    }
    if (path == "/archive.tar") {
        HttpReply reply{200, "application/x-tar", {}, {}};
        // The archive is produced as the body is written; the lambda's result is archive's own, so
        // a writer that refuses stops the remaining downloads from trainees.
        reply.stream = [&classroom](const BodyWriter& write) { return classroom.archive(write); };
        reply.headers.emplace_back("Content-Disposition", "attachment; filename=\"korvel-class.tar\"");
        return reply;
    }
    return std::nullopt;
}

// The variables the console shares with korvel-server; its other ones (KORVEL_HTTP_ADDR, the
// data folder, gRPC) name the trainee's server and must not move the console.
Environment console_environment(const Environment& env) {
    // The wrapper keeps its own copy of env. Any name outside the five listed reads as unset, so
    // KORVEL_HTTP_ADDR cannot replace the console's default address.
    return [env](const char* name) -> std::optional<std::string> {
        for (const std::string_view shared : {"KORVEL_TOKEN", "KORVEL_TOKEN_FILE", "KORVEL_TLS_CERT",
                                              "KORVEL_TLS_KEY", "KORVEL_BEHIND_TLS_PROXY"}) {
            if (name == shared) return env(name);
        }
        return std::nullopt;
    };
}

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

// Arguments are checked left to right; --config in both its forms is taken here and every other
// argument is forwarded to parse_server_command.
Result<ConsoleCommand, Problem> parse_console_command(std::span<const std::string> args,
                                                      const Environment& env) {
    ConsoleCommand command;
    std::vector<std::string> host_args;
    bool http_given = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Both the bare flag and the "=" form are refused; the message cuts at '=', so
        // "--grpc=x:1" is named "--grpc", and a bare flag, where find returns npos, is named
        // whole.
        if (a == "--grpc" || a == "--data-dir" || a.starts_with("--grpc=") || a.starts_with("--data-dir="))
            return Problem{"korvel-console takes no " + a.substr(0, a.find('=')) +
                           ": the trainees' servers are named in --config"};
        if (a == "--config") {
            // "--config" as the last argument has no file after it.
            if (i + 1 == args.size()) return Problem{"--config needs a file"};
            command.config = args[++i];
            continue;
        }
        if (a.starts_with("--config=")) {
            // 9 is the length of "--config=".
            command.config = a.substr(9);
            continue;
        }
        http_given = http_given || a == "--http" || a.starts_with("--http=");
        host_args.push_back(a);
    }
    // Without --http the console's default address is appended, so the shared parser never falls
    // back to korvel-server's own.
    if (!http_given) {
        host_args.emplace_back("--http");
        host_args.emplace_back(kDefaultConsoleAddress);
    }
    auto server = parse_server_command(host_args, console_environment(env));
    if (!server) {
        std::string why = server.error();
        const std::string_view theirs = "korvel-server --help";
        // Only the first mention of korvel-server's help is rewritten.
        if (const std::size_t at = why.find(theirs); at != std::string::npos)
            why.replace(at, theirs.size(), "korvel-console --help");
        return Problem{std::move(why)};
    }
    command.server = std::move(server).value();
    // The environment is read here through the unfiltered env, and only when no --config was
    // given.
    if (command.config.empty()) command.config = env("KORVEL_CONSOLE_CONFIG").value_or("");
    // The configuration is required only for serving; other actions pass without one.
    if (command.config.empty() && command.server.action == ServerCommand::Action::serve)
        return Problem{
            "korvel-console needs --config FILE (or KORVEL_CONSOLE_CONFIG): the trainees to follow"};
    return command;
}

std::string console_usage() {
    return R"(usage: korvel-console --config FILE [options]

The instructor's console: follows every trainee's korvel-server named in FILE and serves a page
listing them, live, with their scenario, checks, score, refusals, time and a thumbnail.

  --config FILE       the trainees (KORVEL_CONSOLE_CONFIG):
                      {"trainees": [{"name", "page", "grpc", "token_file", "viewer_token_file",
                                     "ca_file", "server_name"}]}; "ca_file" reaches that
                      trainee's gRPC over TLS. Token files: regular files of at most 4 KiB
  --http ADDR         the console's address (default 127.0.0.1:8090)
  --token-file FILE   the instructor's access token, read from FILE (KORVEL_TOKEN_FILE); or the
                      token itself in KORVEL_TOKEN. Never on the command line.
  --tls-cert FILE     TLS: the certificate chain, PEM (KORVEL_TLS_CERT)
  --tls-key FILE      ... and its private key, PEM (KORVEL_TLS_KEY)
  --behind-tls-proxy  a TLS-terminating proxy stands in front (KORVEL_BEHIND_TLS_PROXY=1)
  --probe URL         asks URL (or just /healthz) and exits 0 when it answers 200
  --help              this text

An address other than loopback needs an access token, and TLS or --behind-tls-proxy.
)";
}

HttpSite console_site(Classroom& classroom) {
    HttpSite site;
    site.file = [](std::string_view path) { return page_file(console_page_files(), path); };
    site.get = [&classroom](const std::string& path, Locale locale) {
        return resource(classroom, path, locale);
    };
    site.command = [&classroom](const std::string& name, const std::string& body, Locale locale) {
        return command(classroom, name, body, locale);
    };
    return site;
}

int run_console(const ConsoleCommand& command) {
    // An unreadable configuration exits with 2, a TLS or bind failure with 1.
    auto trainees = load_config(command.config);
    if (!trainees) {
        log_server(trainees.error().text);
        return 2;
    }
    ServerOptions o = command.server.options;
    std::shared_ptr<tls::ServerContext> http_tls;
    if (o.tls) {
        auto context = tls::ServerContext::load(*o.tls);
        if (!context) {
            log_server("TLS: " + context.error());
            return 1;
        }
        http_tls = std::move(context).value();
    }
    // The count is taken before the list is moved into the Classroom.
    const std::size_t count = trainees->size();
    Classroom classroom(std::move(trainees).value());
    HttpHostConfig config;
    config.address = o.http;
    config.tls = http_tls;
    config.https_for_browser = o.tls.has_value() || o.behind_tls_proxy;
    config.behind_tls_proxy = o.behind_tls_proxy;
    if (o.behind_tls_proxy) config.max_connections_per_address = 0;
    config.access = std::make_shared<access::AccessControl>(std::move(o.token));
    config.log_requests = o.log_requests;
    // The host is bound before the followers start, so a bind failure returns before any follower
    // thread exists.
    auto bound = HttpHost::bind(std::move(config), console_site(classroom));
    if (!bound) {
        log_server(bound.error());
        return 1;
    }
    std::unique_ptr<HttpHost> host = std::move(bound).value();
    classroom.start();
    std::printf("listening on %s\n", host->url().c_str());
    std::printf("korvel-console: page on %s; following %zu trainees\n", host->url().c_str(), count);
    std::fflush(stdout);
    // The host serves on its own thread, leaving this one to wait for a stop signal.
    std::thread server([&host] { host->serve(); });
    const sigset_t set = stop_signals();
    int sig = 0;
    // The loop repeats while sigwait reports an error, so only a delivered SIGTERM or SIGINT
    // leaves it.
    while (::sigwait(&set, &sig) != 0) {}
    log_server("stopping");
    // The host stops and its thread is joined before the followers stop, so no request handler is
    // still using the Classroom when it winds down.
    host->stop();
    server.join();
    classroom.stop();
    return 0;
}

}  // namespace korvel::console
