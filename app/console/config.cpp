/*
 * Turns the console's JSON configuration into a checked list of TraineeConfig. parse_config
 * accepts only a top-level object whose one key is "trainees", a non-empty array, and passes each
 * entry to read_trainee, which refuses unknown keys, checks each field's shape and reads the
 * tokens through the caller's TokenReader. A repeated name is refused, and so is the first entry
 * that fails, with an error naming it as "trainees[i]" and, once its name is known, "trainees[i]
 * (name)". load_config adds the disk side: it reads the file, reads and trims the token files, and
 * loads each CA file's PEM only after every entry has parsed.
 */
#include "app/console/config.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "app/http/access.hpp"
#include "app/http/tls.hpp"
#include "app/server/server_options.hpp"
#include "json/parser.hpp"

namespace korvel::console {

namespace {

// An empty name or one longer than 63 characters is refused outright; the rest must come from the
// ASCII letters, digits and ". _ -".
bool valid_name(std::string_view name) {
    return !name.empty() && name.size() <= 63 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == '-';
    });
}

// "https://host[:port]/path", with no spaces, quotes or fragment: it is written into links.
bool valid_page(std::string_view url) {
    const bool scheme = url.starts_with("http://") || url.starts_with("https://");
    // With no "://" in the text, find returns npos and the addition wraps around to 2; that is
    // harmless because scheme is then false and the && below never indexes with it.
    const std::size_t rest = url.find("://") + 3;
    const bool host = scheme && url.size() > rest && url[rest] != '/';
    // Refuses every character at or below space, which covers control characters and blanks, plus
    // DEL.
    const bool clean = std::none_of(url.begin(), url.end(), [](char c) {
        return c <= ' ' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '#' || c == '\\' ||
               c == 0x7f;
    });
    return host && clean;
}

// "host:port" with a port from 1 to 65535; "[v6]:port" too.
bool valid_grpc(std::string_view address) {
    // The last colon splits host from port, so "[fe80::1]:50051" yields the port "50051"; ":80"
    // (empty host) and "host:" (empty port) are refused here.
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == address.size()) return false;
    const std::string_view port = address.substr(colon + 1);
    // At most five digits, so the stoi below cannot overflow or throw; "99999" gets past this
    // check and fails on the range instead, and so does "0".
    if (port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const int number = std::stoi(std::string(port));
    const std::string_view host = address.substr(0, colon);
    // The host is only checked for blanks, control characters and '/'; brackets around an IPv6
    // address are not verified.
    const bool clean = std::none_of(host.begin(), host.end(), [](char c) { return c <= ' ' || c == '/'; });
    return number >= 1 && number <= 65535 && clean;
}

// A DNS name or an IP address as a certificate names it: letters, digits, '.', '-', ':'.
bool valid_host_name(std::string_view name) {
    // 253 is the longest a DNS name may be; the colon lets an IPv6 address through.
    return !name.empty() && name.size() <= 253 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '-' || c == ':';
    });
}

// A missing key and a present key that is not a non-empty string give different messages, so the
// instructor can tell a typo in the key from a wrong value.
Result<std::string, Problem> string_member(const json::Value& entry, std::string_view key,
                                           const std::string& where) {
    const json::Value* value = entry.find(key);
    if (value == nullptr) return Problem{where + ": \"" + std::string(key) + "\" is missing"};
    if (!value->is_string() || value->as_string().empty())
        return Problem{where + ": \"" + std::string(key) + "\" must be a non-empty string"};
    return value->as_string();
}

// A reader failure is passed on with `where` in front; a token that reads but is unacceptable to
// token_fault is reported with its file path as well.
Result<std::string, Problem> token_from(const TokenReader& read_token, const std::string& path,
                                        const std::string& where) {
    Result<std::string, Problem> token = read_token(path);
    if (!token) return Problem{where + ": " + token.error().text};
    if (std::optional<std::string> fault = access::token_fault(*token))
        return Problem{where + ": " + path + ": " + *fault};
    return token;
}

Result<TraineeConfig, Problem> read_trainee(const json::Value& entry, const std::string& where,
                                            const TokenReader& read_token) {
    // Every key is checked before any is read, so a misspelt optional key such as
    // "viewer_tokenfile" fails loudly instead of being ignored.
    if (!entry.is_object()) return Problem{where + " must be an object"};
    for (const json::Value::Member& m : entry.as_object()) {
        static constexpr std::string_view kKeys[] = {
            "name", "page", "grpc", "token_file", "viewer_token_file", "ca_file", "server_name"};
        if (std::find(std::begin(kKeys), std::end(kKeys), m.key) == std::end(kKeys))
            return Problem{where + ": unknown key \"" + m.key + "\""};
    }
    TraineeConfig t;
    // The name is read first so that every later message can carry it in `named`.
    KORVEL_ASSIGN_OR_RETURN(t.name, string_member(entry, "name", where));
    if (!valid_name(t.name))
        return Problem{where + ": name \"" + t.name +
                       "\" may hold only letters, digits, '.', '_' and '-' (at most 63)"};
    const std::string named = where + " (" + t.name + ")";
    KORVEL_ASSIGN_OR_RETURN(t.page, string_member(entry, "page", named));
    if (!valid_page(t.page)) return Problem{named + ": page \"" + t.page + "\" is not an http or https URL"};
    if (!t.page.ends_with('/')) t.page += '/';
    KORVEL_ASSIGN_OR_RETURN(t.grpc, string_member(entry, "grpc", named));
    if (!valid_grpc(t.grpc)) return Problem{named + ": grpc \"" + t.grpc + "\" is not host:port"};
    KORVEL_ASSIGN_OR_RETURN(const std::string token_file, string_member(entry, "token_file", named));
    KORVEL_ASSIGN_OR_RETURN(t.token, token_from(read_token, token_file, named));
    // The viewer token is optional; when given it must read and check like the main token and must
    // not be the same text.
    if (entry.find("viewer_token_file") != nullptr) {
        KORVEL_ASSIGN_OR_RETURN(const std::string viewer_file,
                                string_member(entry, "viewer_token_file", named));
        KORVEL_ASSIGN_OR_RETURN(t.viewer_token, token_from(read_token, viewer_file, named));
        if (*t.viewer_token == t.token)
            return Problem{named + ": the viewer token must differ from the token"};
    }
    if (entry.find("ca_file") != nullptr) {
        KORVEL_ASSIGN_OR_RETURN(t.ca_file, string_member(entry, "ca_file", named));
    }
    // Lookups go by key, so server_name is refused without ca_file whatever order the JSON lists
    // them in.
    if (entry.find("server_name") != nullptr) {
        KORVEL_ASSIGN_OR_RETURN(t.server_name, string_member(entry, "server_name", named));
        if (!t.ca_file) return Problem{named + ": \"server_name\" is only for TLS, beside \"ca_file\""};
        if (!valid_host_name(*t.server_name))
            return Problem{named + ": server_name \"" + *t.server_name + "\" is not a host name"};
    }
    return t;
}

}  // namespace

Result<std::vector<TraineeConfig>, Problem> parse_config(std::string_view text,
                                                         const TokenReader& read_token) {
    auto tree = json::parse_tree(text);
    // A parse error is reported with the parser's own text after a fixed prefix.
    if (!tree) return Problem{"the configuration is not JSON: " + tree.error().text()};
    if (!tree->is_object()) return Problem{"the configuration must be an object {\"trainees\": [...]}"};
    for (const json::Value::Member& m : tree->as_object()) {
        // "trainees" is the only key allowed at the top level.
        if (m.key != "trainees") return Problem{"the configuration has an unknown key \"" + m.key + "\""};
    }
    const json::Value* list = tree->find("trainees");
    // A missing key, a value that is not an array and an empty array all give the same message.
    if (list == nullptr || !list->is_array() || list->as_array().empty())
        return Problem{"the configuration needs \"trainees\": a non-empty list"};
    std::vector<TraineeConfig> trainees;
    std::set<std::string> names;
    for (std::size_t i = 0; i < list->as_array().size(); ++i) {
        const std::string where = "trainees[" + std::to_string(i) + "]";
        KORVEL_ASSIGN_OR_RETURN(TraineeConfig t, read_trainee(list->as_array()[i], where, read_token));
        // insert reports false for a name already seen; the comparison is exact, so "Trainee-1"
        // and "trainee-1" count as two.
        if (!names.insert(t.name).second)
            return Problem{where + ": the name \"" + t.name + "\" is given twice"};
        trainees.push_back(std::move(t));
    }
    return trainees;
}

Result<std::vector<TraineeConfig>, Problem> load_config(const std::string& path) {
    const auto read = [](const std::string& file) -> Result<std::string, Problem> {
        std::ifstream in(file, std::ios::binary);
        // errno is read right after the failed open, so strerror describes that failure.
        if (!in) return Problem{"the file " + file + " cannot be read: " + std::strerror(errno)};
        std::ostringstream text;
        // Reads the whole file, in binary mode so no line-ending translation happens.
        text << in.rdbuf();
        return text.str();
    };
    KORVEL_ASSIGN_OR_RETURN(const std::string text, read(path));
    // The reader given to parse_config reads the token file with read_token_text and trims it with
    // trim_token_text; parse_config then applies token_fault to the result.
    auto trainees = parse_config(text, [&](const std::string& file) -> Result<std::string, Problem> {
        Result<std::string, TokenFileError> token = read_token_text(file);
        if (!token) return Problem{token.error().text};
        return access::trim_token_text(*token);
    });
    // Every parse error is prefixed with the configuration file's path.
    if (!trainees) return Problem{path + ": " + trainees.error().text};
    for (TraineeConfig& t : *trainees) {
        if (!t.ca_file) continue;
        // read_pem fills t.ca_pem in place; the first unreadable CA file fails the whole load,
        // naming the trainee and the file.
        if (auto read_ca = tls::read_pem(*t.ca_file, t.ca_pem); !read_ca)
            return Problem{path + ": " + t.name + ": the CA file " + *t.ca_file + ": " + read_ca.error()};
    }
    return trainees;
}

}  // namespace korvel::console
