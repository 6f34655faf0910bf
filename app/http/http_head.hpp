#pragma once
// The head of one HTTP/1.x request (request line and header fields), checked as it came over
// the wire before the HTTP library reads it.
//
// The check is strict on purpose: a head that a lenient reader would take one way and another
// reader another way is how a second request gets smuggled inside a first. Whatever does not
// have exactly the form below is malformed, and the host answers it once with 400 and closes
// the connection, so no part of it is ever read as a request of its own.
//
//   request line   METHOD SP /target SP HTTP/1.1 (or HTTP/1.0), METHOD one of the methods in
//                  upper case, the target in visible ASCII starting with "/"
//   header field   name ":" OWS value OWS, the name a token, nothing between name and colon,
//                  the value without control characters; no folded continuation lines
//   line ends      CR LF everywhere; a lone CR or LF is malformed
//   framing        at most one Content-Length, digits only; Transfer-Encoding only as
//                  "chunked", on HTTP/1.1 and without a Content-Length

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace korvel::http {

// The longest head accepted; a longer one is answered with 431.
inline constexpr std::size_t kMaxHeadBytes = 8192;

struct Field {
    std::string_view name;
    std::string_view value;  // without the white space around it
};

// Views into the text handed to `parse_head`, which must outlive it.
struct Head {
    std::string_view method;
    std::string_view target;
    std::string_view version;
    std::vector<Field> fields;

    // The target up to any "?".
    std::string_view path() const;
    // The target after the "?", or empty.
    std::string_view query() const;
    // How many fields have this name (in any case), and the first one's value.
    int count(std::string_view name) const;
    std::optional<std::string_view> first(std::string_view name) const;
};

// Why a head is refused: the status and a short plain text for the body.
struct HeadFault {
    int status;
    std::string text;
};

// Parses and checks a whole head: the request line, then every field line, each ending in
// CR LF, and the empty line that ends the head.
Result<Head, HeadFault> parse_head(std::string_view head);

// Field names compared the way HTTP compares them: ASCII letters in any case.
bool same_name(std::string_view a, std::string_view b);

}  // namespace korvel::http
