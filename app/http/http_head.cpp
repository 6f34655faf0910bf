/*
 * Parses the raw text of one HTTP request head into a Head whose method, target, version and
 * fields are views into that text. parse_head cuts the text at each CR LF: the first line goes to
 * parse_request_line, each later line to parse_field until the empty line, and then check_framing
 * looks at the collected fields as a whole. Any departure from the accepted form stops parsing at
 * once with a HeadFault, status 400, or 431 for an oversized head.
 */
#include "app/http/http_head.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace korvel::http {

namespace {

// Every fault built here carries status 400; only the size check in parse_head uses another.
HeadFault malformed(std::string text) { return HeadFault{400, std::move(text)}; }

// tchar of RFC 9110: the characters a method or a field name is made of.
bool is_tchar(char c) {
    if (std::isalnum(static_cast<unsigned char>(c))) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// An empty name is not a token, so a line such as ":x" is refused.
bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar); }

// Visible ASCII, no space: what a request target is written in.
bool is_visible(char c) { return c > 0x20 && c < 0x7F; }

// A field value's characters: visible ASCII, space, tab and bytes above 0x7F; no control ones.
bool is_value_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes 0x80 and above pass, since u is unsigned; DEL and every control byte other than tab
    // fail.
    return u == '\t' || (u >= 0x20 && u != 0x7F);
}

std::string_view trim_ows(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

constexpr std::array<std::string_view, 9> kMethods = {"GET",     "HEAD",  "POST",  "PUT",    "DELETE",
                                                      "OPTIONS", "PATCH", "TRACE", "CONNECT"};

// Exactly two spaces are required: "GET / HTTP/1.1" gives first = 3 and second = 5. A third space,
// or a missing second one, fails the check below.
Result<void, HeadFault> parse_request_line(std::string_view line, Head& head) {
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos)
        return malformed("malformed request line");
    head.method = line.substr(0, first);
    head.target = line.substr(first + 1, second - first - 1);
    head.version = line.substr(second + 1);
    // The match is case-sensitive, so "get" is refused.
    if (std::find(kMethods.begin(), kMethods.end(), head.method) == kMethods.end())
        return malformed("unknown method");
    // Requiring a leading "/" refuses absolute-form and "*" targets; a doubled space yields an
    // empty target, refused here too.
    if (head.target.empty() || head.target.front() != '/' ||
        !std::all_of(head.target.begin(), head.target.end(), is_visible) ||
        head.target.find('#') != std::string_view::npos)
        return malformed("malformed request target");
    if (head.version != "HTTP/1.1" && head.version != "HTTP/1.0")
        return malformed("unsupported HTTP version");
    return {};
}

// The line is never empty here, because parse_head stops at the empty line before calling this, so
// front() is valid.
Result<void, HeadFault> parse_field(std::string_view line, Head& head) {
    // A folded line continues the field before it; that form is obsolete and could hide a
    // field from the checks.
    if (line.front() == ' ' || line.front() == '\t') return malformed("folded header lines are not accepted");
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return malformed("malformed header line");
    // Everything before the first colon is the name, so a space before the colon fails is_token.
    const std::string_view name = line.substr(0, colon);
    const std::string_view raw = line.substr(colon + 1);
    if (!is_token(name)) return malformed("malformed header name");
    if (!std::all_of(raw.begin(), raw.end(), is_value_char)) return malformed("malformed header value");
    head.fields.push_back(Field{name, trim_ows(raw)});
    return {};
}

// The 18-digit cap keeps the value below 10^18, which fits a 64-bit unsigned number.
bool all_digits(std::string_view s) {
    return !s.empty() && s.size() <= 18 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<void, HeadFault> check_framing(const Head& head) {
    const int lengths = head.count("Content-Length");
    const int encodings = head.count("Transfer-Encoding");
    if (lengths > 1) return malformed("more than one Content-Length");
    if (lengths == 1 && !all_digits(*head.first("Content-Length")))
        return malformed("malformed Content-Length");
    if (encodings == 0) return {};
    // Only a single value equal to "chunked" in any case passes; a list such as "gzip, chunked" is
    // refused.
    if (encodings > 1 || lengths > 0 || head.version != "HTTP/1.1" ||
        !same_name(*head.first("Transfer-Encoding"), "chunked"))
        return malformed("unsupported Transfer-Encoding");
    return {};
}

}  // namespace

// Without a "?", find gives npos and substr returns the whole target.
std::string_view Head::path() const { return target.substr(0, target.find('?')); }

std::string_view Head::query() const {
    const std::size_t q = target.find('?');
    // "/a?b=1" gives q = 2 and the query "b=1"; "/a?" gives an empty query.
    return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

int Head::count(std::string_view name) const {
    return static_cast<int>(
        std::count_if(fields.begin(), fields.end(), [&](const Field& f) { return same_name(f.name, name); }));
}

std::optional<std::string_view> Head::first(std::string_view name) const {
    for (const Field& f : fields) {
        // Fields are searched in arrival order, so a repeated name yields its first value.
        if (same_name(f.name, name)) return f.value;
    }
    return std::nullopt;
}

bool same_name(std::string_view a, std::string_view b) {
    // The size check comes first, so std::equal never reads past the end of b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

Result<Head, HeadFault> parse_head(std::string_view text) {
    // The size is checked before any parsing, and the refusal is 431 rather than 400.
    if (text.size() > kMaxHeadBytes) return HeadFault{431, "request head too large"};
    Head head;
    bool first = true;
    for (;;) {
        const std::size_t eol = text.find("\r\n");
        if (eol == std::string_view::npos) return malformed("request head not ended by an empty line");
        const std::string_view line = text.substr(0, eol);
        // text advances past the CR LF before the line is checked, so the next iteration starts at
        // the next line.
        text.remove_prefix(eol + 2);
        // A lone CR or LF inside a line: another reader might end the line there.
        if (line.find_first_of("\r\n") != std::string_view::npos)
            return malformed("bare CR or LF in the head");
        if (first) {
            KORVEL_TRY(parse_request_line(line, head));
            first = false;
            continue;
        }
        if (line.empty()) break;
        KORVEL_TRY(parse_field(line, head));
    }
    // A body, or a second request after the empty line, is refused, so the caller must pass the
    // head alone.
    if (!text.empty()) return malformed("bytes after the end of the head");
    // Framing is checked only after the loop, because the counts need every field.
    KORVEL_TRY(check_framing(head));
    return head;
}

}  // namespace korvel::http
