/*
 * Turns the server's arguments and environment into a ServerCommand: print help, probe a URL, or
 * serve with checked ServerOptions. read_arguments first sorts the arguments into flags and named
 * values (Raw), refusing unknown, repeated or token-bearing options. setting then prefers each
 * option's value over its variable's, and server_options builds addresses, tiers, data folder,
 * autosave period and TLS from them. Only when serving does it also read the tokens and apply the
 * exposure rules. read_token_text reads token files with type and size limits, and
 * resolve_probe_url turns a probe URL or bare path into an address.
 */
#include "app/server/server_options.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>
#include <utility>

#include "app/http/access.hpp"

namespace korvel {

namespace {

namespace fs = std::filesystem;

// The options that take a value, and the variable that stands in for each.
struct ValueOption {
    std::string_view name;
    const char* variable;
};
// setting looks each option up here to find its variable; --probe has none, so it can only come
// from the command line.
constexpr ValueOption kValueOptions[] = {
    {"--http", "KORVEL_HTTP_ADDR"},
    {"--grpc", "KORVEL_GRPC_ADDR"},
    {"--data-dir", "KORVEL_DATA_DIR"},
    {"--token-file", "KORVEL_TOKEN_FILE"},
    {"--viewer-token-file", "KORVEL_VIEWER_TOKEN_FILE"},
    {"--tls-cert", "KORVEL_TLS_CERT"},
    {"--tls-key", "KORVEL_TLS_KEY"},
    {"--probe", nullptr},
    {"--agent-tiers", "KORVEL_AGENT_TIERS"},
    {"--autosave-period", "KORVEL_AUTOSAVE_PERIOD"},
};

// Quoted in every error that asks for a token, so the three ways stay listed alike.
constexpr std::string_view kTokenWays = "--token-file FILE, KORVEL_TOKEN_FILE or KORVEL_TOKEN";

// The arguments as written, before any environment variable is consulted.
struct Raw {
    // Keys are option names without any "=value"; std::less<> lets setting find by string_view
    // without building a string.
    std::map<std::string, std::string, std::less<>> values;  // by option name
    bool behind_tls_proxy = false;
    bool help = false;
    bool mcp_stdio = false;
};

// A linear scan over kValueOptions, so adding a value option to that table is enough for it to be
// accepted here.
bool is_value_option(std::string_view name) {
    for (const ValueOption& o : kValueOptions) {
        if (o.name == name) return true;
    }
    return false;
}

// Stops at the first problem and returns its message, so later arguments are not looked at.
Result<Raw, std::string> read_arguments(std::span<const std::string> args) {
    Raw raw;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        if (const std::size_t eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        // Checked after the split, so "--token=abc" is refused the same way as "--token abc".
        if (name == "--token" || name == "--viewer-token")
            return "the access token is never read from the command line, where other users can see it; use " +
                   std::string(kTokenWays);
        if (name == "--help" || name == "-h") {
            raw.help = true;
        } else if (name == "--behind-tls-proxy" && !value) {
            raw.behind_tls_proxy = true;
        } else if (name == "--mcp-stdio" && !value) {
            raw.mcp_stdio = true;
        } else if (is_value_option(name)) {
            // Without "=", the next argument is the value whatever it looks like: "--http --grpc"
            // makes "--grpc" the HTTP address. ++i keeps it from being read again as an option.
            if (!value) {
                if (i + 1 >= args.size()) return name + " needs a value";
                value = args[++i];
            }
            // Both spellings count, so "--http=a --http b" is refused too.
            if (raw.values.contains(name)) return name + " is given twice";
            raw.values[name] = *value;
        } else {
            return "unknown option " + name + " (korvel-server --help lists them)";
        }
    }
    return raw;
}

// The option's value, else its variable's (an empty one counts as unset).
std::optional<std::string> setting(const Raw& raw, const Environment& env, std::string_view option) {
    // A value given on the command line wins even when empty; only variables treat empty as unset.
    if (const auto it = raw.values.find(option); it != raw.values.end()) return it->second;
    for (const ValueOption& o : kValueOptions) {
        // Options with no variable, such as --probe, never fall back to the environment.
        if (o.name != option || o.variable == nullptr) continue;
        std::optional<std::string> value = env(o.variable);
        if (value && !value->empty()) return value;
    }
    return std::nullopt;
}

Result<SocketAddress, std::string> address_setting(const std::string& text, std::string_view what) {
    std::optional<SocketAddress> address =
        parse_socket_address(text, {.loopback_only = false, .max_port_digits = 5, .keep_spelling = true});
    if (!address)
        return std::string(what) + " address " + text +
               " is not an IP address with a port, such as 127.0.0.1:8080 or [::1]:8080";
    return *address;
}

// True only when the address's own text parses again under the loopback-only rule.
bool is_loopback(const SocketAddress& address) {
    return parse_socket_address(address.text(), {.loopback_only = true}).has_value();
}

Result<bool, std::string> flag_variable(const Environment& env, const char* name) {
    const std::optional<std::string> value = env(name);
    // Matching is exact and case-sensitive: "TRUE" or "on" is neither list and becomes an error,
    // while an unset variable simply means false.
    if (!value || value->empty() || *value == "0" || *value == "false" || *value == "no") return false;
    if (*value == "1" || *value == "true" || *value == "yes") return true;
    return std::string(name) + " must be 1 or 0";
}

// token is assigned only when the file was read; on failure it is left as it was.
Result<void, std::string> read_token_file(const std::string& path, std::optional<std::string>& token) {
    Result<std::string, TokenFileError> text = read_token_text(path);
    if (!text) return text.error().text;
    token = access::trim_token_text(*text);
    return {};
}

// Whole seconds from 1 to a day.
Result<std::chrono::seconds, std::string> period_setting(const std::string& text) {
    std::uint64_t seconds = 0;
    const auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // from_chars accepts no sign or spaces, and the whole text must be digits: "30s" fails on end,
    // "0" on the lower bound, "86401" on the upper, and a number too large for uint64 on fault.
    if (fault != std::errc() || end != text.data() + text.size() || seconds < 1 || seconds > 86'400)
        return "--autosave-period " + text + " is not a number of seconds from 1 to 86400";
    return std::chrono::seconds(seconds);
}

// Where one token comes from: its file option and the variable that holds it itself.
struct TokenSource {
    std::string_view option;  // "--token-file"
    const char* variable;     // "KORVEL_TOKEN"
    std::string_view what;    // "the access token"
};
// The option names are compared in token_setting to decide whether its messages need rewording.
constexpr TokenSource kFullToken{"--token-file", "KORVEL_TOKEN", "the access token"};
constexpr TokenSource kViewerToken{"--viewer-token-file", "KORVEL_VIEWER_TOKEN", "the viewer token"};

// A token from its file or its variable, checked; nothing when neither is given.
Result<std::optional<std::string>, std::string> token_setting(const Raw& raw, const Environment& env,
                                                              const TokenSource& source) {
    // The file path may come from the option or from its *_FILE variable; the token itself only
    // from the variable.
    const std::optional<std::string> file = setting(raw, env, source.option);
    std::optional<std::string> inline_token = env(source.variable);
    if (inline_token && inline_token->empty()) inline_token.reset();
    // A file and an inline token together are an error, not a precedence, so neither silently
    // wins.
    if (file && inline_token)
        return std::string(source.what) + " is given twice, in a file and in " + source.variable +
               "; give one";
    std::optional<std::string> token;
    if (file) {
        KORVEL_TRY(read_token_file(*file, token));
    } else {
        token = std::move(inline_token);
    }
    // Neither source given: success with no token, which check_exposure allows only for loopback
    // addresses.
    if (!token) return std::optional<std::string>();
    if (std::optional<std::string> fault = access::token_fault(*token)) {
        if (source.option == kFullToken.option) return *fault;
        // For the viewer token, the first characters of the message, as many as in "the access
        // token", are replaced with source.what.
        return fault->replace(0, std::string_view("the access token").size(), source.what);
    }
    return token;
}

// The viewer token only makes sense beside the full one, and must differ from it: the same
// secret would give a spectator the controls.
Result<void, std::string> check_viewer_token(const ServerOptions& o) {
    if (!o.viewer_token) return {};
    if (!o.token)
        return std::string("a viewer token is given without an access token; set one with ") +
               std::string(kTokenWays);
    if (*o.viewer_token == *o.token)
        return std::string("the viewer token equals the access token; give the viewer a token of its own");
    return {};
}

// Both paths or neither; the halves are checked together before either is used.
Result<std::optional<tls::Files>, std::string> tls_setting(const Raw& raw, const Environment& env) {
    const std::optional<std::string> cert = setting(raw, env, "--tls-cert");
    const std::optional<std::string> key = setting(raw, env, "--tls-key");
    if (cert.has_value() != key.has_value())
        return std::string(
            "TLS needs both a certificate and its key: --tls-cert and --tls-key, or KORVEL_TLS_CERT and "
            "KORVEL_TLS_KEY");
    if (!cert) return std::optional<tls::Files>();
    // Made absolute against the current directory now, so a later change of directory does not
    // move the files.
    return std::optional<tls::Files>(tls::Files{fs::absolute(*cert), fs::absolute(*key)});
}

// The access rules: an address off loopback needs a token, and TLS or a proxy that provides it.
Result<void, std::string> check_exposure(const ServerOptions& o) {
    // HTTP is checked only when it will be served and gRPC only when it is on, so a disabled
    // service never demands a token.
    std::vector<std::pair<std::string, const SocketAddress*>> exposed;
    if (o.serve_http && !is_loopback(o.http)) exposed.emplace_back("--http", &o.http);
    if (o.grpc && !is_loopback(*o.grpc)) exposed.emplace_back("--grpc", &*o.grpc);
    // HTTP comes first in the list, so when both are exposed its message is the one returned.
    for (const auto& [what, address] : exposed) {
        const std::string where = what + " " + address->text() + " is reachable from other machines";
        if (!o.token) return where + ": set an access token with " + std::string(kTokenWays);
        // The token is checked before TLS, so an exposed address without either reports the
        // missing token first.
        if (!o.tls && !o.behind_tls_proxy)
            return where +
                   " and TLS is off, so the token would cross the network in the clear: give --tls-cert "
                   "and --tls-key (or KORVEL_TLS_CERT and KORVEL_TLS_KEY), or --behind-tls-proxy when a "
                   "TLS-terminating proxy stands in front";
    }
    return {};
}

Result<ServerOptions, std::string> server_options(const Raw& raw, const Environment& env, bool check_access) {
    ServerOptions o;
    KORVEL_ASSIGN_OR_RETURN(
        o.http, address_setting(setting(raw, env, "--http").value_or(kDefaultHttpAddress), "HTTP"));
    // The text is kept beside the parsed address.
    o.grpc_text = setting(raw, env, "--grpc").value_or("127.0.0.1:50051");
    // Parsed even when --mcp-stdio later drops gRPC, so a malformed default or variable still
    // fails here.
    KORVEL_ASSIGN_OR_RETURN(o.grpc, address_setting(o.grpc_text, "gRPC"));
    // An agent's own simulator on standard input and output opens no door it was not asked for.
    o.mcp_stdio = raw.mcp_stdio;
    // With --mcp-stdio, HTTP and gRPC stay on only when an option or variable names their address;
    // otherwise the defaults parsed above are not served.
    if (o.mcp_stdio) {
        o.serve_http = setting(raw, env, "--http").has_value();
        if (!setting(raw, env, "--grpc")) o.grpc.reset();
    }
    if (const std::optional<std::string> tiers = setting(raw, env, "--agent-tiers")) {
        auto parsed = mcp::parse_tiers(*tiers);
        if (!parsed) return "--agent-tiers: " + parsed.error();
        o.agent_tiers = *parsed;
    }
    if (const std::optional<std::string> dir = setting(raw, env, "--data-dir"))
        o.data_dir = fs::absolute(*dir);
    if (const std::optional<std::string> period = setting(raw, env, "--autosave-period")) {
        KORVEL_ASSIGN_OR_RETURN(o.autosave_period, period_setting(*period));
    }
    KORVEL_ASSIGN_OR_RETURN(o.tls, tls_setting(raw, env));
    KORVEL_ASSIGN_OR_RETURN(const bool proxy_variable, flag_variable(env, "KORVEL_BEHIND_TLS_PROXY"));
    // Either the flag or the variable turns it on; neither can turn the other off.
    o.behind_tls_proxy = raw.behind_tls_proxy || proxy_variable;
    // A probe reads no tokens, so it works without the server's token files.
    if (!check_access) return o;
    KORVEL_ASSIGN_OR_RETURN(o.token, token_setting(raw, env, kFullToken));
    KORVEL_ASSIGN_OR_RETURN(o.viewer_token, token_setting(raw, env, kViewerToken));
    // Runs after both tokens are set, since it compares them, and before the exposure check.
    KORVEL_TRY(check_viewer_token(o));
    KORVEL_TRY(check_exposure(o));
    return o;
}

}  // namespace

Result<std::string, TokenFileError> read_token_text(const std::string& path) {
    const auto refused = [&](const std::string& why) {
        return TokenFileError{"the token file " + path + " " + why};
    };
    // Not blocking on the open: a FIFO would wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return refused(std::string("cannot be read: ") + std::strerror(errno));
    // Closes fd on every return after a successful open, including the error returns below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0) return refused(std::string("cannot be read: ") + std::strerror(errno));
    // Refuses directories, FIFOs, devices and sockets, whatever their contents.
    if (!S_ISREG(st.st_mode)) return refused("is not a regular file");
    // One byte over the limit is enough to tell an oversized file: a file of kMaxTokenFileBytes +
    // 5 bytes stops the loop once the buffer is full, and got exceeds the limit.
    std::string text(kMaxTokenFileBytes + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        // A read interrupted by a signal is retried rather than reported.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return refused(std::string("cannot be read: ") + std::strerror(errno));
        // End of file before the buffer is full; got is the whole file size.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > kMaxTokenFileBytes)
        return refused("is larger than " + std::to_string(kMaxTokenFileBytes) + " bytes: not a token");
    text.resize(got);
    return text;
}

// Reads the variable each time the returned function is called, not once here.
Environment process_environment() {
    return [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
}

// Argument errors come first; help then returns before any option is checked, so "--help" works
// beside bad addresses or missing tokens.
Result<ServerCommand, std::string> parse_server_command(std::span<const std::string> args,
                                                        const Environment& env) {
    KORVEL_ASSIGN_OR_RETURN(Raw raw, read_arguments(args));
    ServerCommand command;
    if (raw.help) {
        command.action = ServerCommand::Action::help;
        return command;
    }
    // --probe changes the action, and check_access below is then false.
    if (const auto probe = raw.values.find("--probe"); probe != raw.values.end()) {
        command.action = ServerCommand::Action::probe;
        command.probe_url = probe->second;
    }
    KORVEL_ASSIGN_OR_RETURN(command.options,
                            server_options(raw, env, command.action == ServerCommand::Action::serve));
    return command;
}

// main prints this for --help.
std::string server_usage() {
    return R"(usage: korvel-server [options]

Runs the simulator without a window: the page and its commands over HTTP, and the gRPC service
korvel.v1.Microscope beside it, in one process.

  --http ADDR         the page's address (KORVEL_HTTP_ADDR; default 127.0.0.1:8080)
  --grpc ADDR         the gRPC service's address (KORVEL_GRPC_ADDR; default 127.0.0.1:50051)
  --data-dir DIR      the data folder: saved lists and recordings (KORVEL_DATA_DIR; default
                      $HOME/Library/Application Support/Korvel)
  --token-file FILE   the access token, read from FILE (KORVEL_TOKEN_FILE); or the token itself
                      in KORVEL_TOKEN. Never on the command line.
  --viewer-token-file FILE
                      a second token that may only watch: the page, the state, images and
                      lists, never a change (KORVEL_VIEWER_TOKEN_FILE, or KORVEL_VIEWER_TOKEN)
  --tls-cert FILE     TLS for HTTP and gRPC: the certificate chain, PEM (KORVEL_TLS_CERT)
  --tls-key FILE      ... and its private key, PEM (KORVEL_TLS_KEY)
  --behind-tls-proxy  a TLS-terminating proxy stands in front (KORVEL_BEHIND_TLS_PROXY=1)
  --agent-tiers LIST  the tiers of tools served to agents over MCP, comma-separated, from
                      observe, imaging, motion, destructive (KORVEL_AGENT_TIERS; default
                      observe,imaging,motion: destructive tools only when an operator names them)
  --mcp-stdio         MCP on standard input and output for one agent, with a simulator of its
                      own; standard output carries only JSON-RPC, logs go to standard error.
                      HTTP and gRPC only when --http or --grpc (or their variables) ask for them
  --probe URL         asks URL (http://IP:PORT/healthz, or just /healthz for this server's own
                      address) and exits 0 when it answers 200, 1 otherwise
  --help              this text

Addresses are IP literals with a port, such as 127.0.0.1:8080, 0.0.0.0:8080 or [::]:8080.
An address other than loopback needs an access token, and TLS or --behind-tls-proxy. With a
token, browsers give it once (the page asks) and keep a cookie; gRPC clients send the metadata
"authorization: Bearer TOKEN". The recording is saved as "自动保存" in the data folder's
recordings every 30 s while it changes (--autosave-period SECONDS, KORVEL_AUTOSAVE_PERIOD) and
when SIGTERM or SIGINT stops the server; a second signal ends the stop once that save is
written, a third at once.
)";
}

// A bare path probes this server's own HTTP address, with TLS exactly when the server has it.
Result<ProbeUrl, std::string> resolve_probe_url(const std::string& url, const ServerOptions& options) {
    ProbeUrl probe;
    if (url.starts_with("/")) {
        probe.tls = options.tls.has_value();
        probe.address = options.http;
        // The any-address is reached on loopback.
        if (probe.address.ip == "0.0.0.0") probe.address.ip = "127.0.0.1";
        // The IPv6 text is parsed again and compared with "::", so a wildcard spelled another way
        // also becomes ::1.
        if (probe.address.v6 && parse_socket_address("[" + probe.address.ip + "]:0")->ip == "::")
            probe.address.ip = "::1";
        probe.path = url;
        return probe;
    }
    std::string_view rest = url;
    if (rest.starts_with("http://")) {
        rest.remove_prefix(7);
    } else if (rest.starts_with("https://")) {
        rest.remove_prefix(8);
        probe.tls = true;
    } else {
        return std::string("--probe takes an http:// or https:// URL, or a path such as /healthz");
    }
    const std::size_t slash = rest.find('/');
    const std::string authority(rest.substr(0, slash));
    probe.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    std::optional<SocketAddress> address = parse_socket_address(
        authority, {.loopback_only = false, .max_port_digits = 5, .keep_spelling = true});
    // Host names are refused; only an IP literal with a port is accepted.
    if (!address) return "--probe " + url + ": the URL must name an IP address and a port";
    probe.address = *address;
    return probe;
}

}  // namespace korvel
