/*
 * Implements a JSON pull parser that moves one cursor, `pos_`, through a byte view, together with
 * the whole-text entry points. `peek` skips whitespace and shows the next byte. `enter`,
 * `next_member` and `next_element` track the nesting depth and keep a flag for each depth that
 * says whether a comma is needed before the next item. `parse_value` chooses a literal, string,
 * number or container reader from the byte `peek` showed, and recurses for nested containers.
 * `parse` reads one value and then requires `finish`. Line and column are worked out only when
 * asked for, by rescanning the text up to an offset.
 */
#include "json/parser.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

#include "json/utf8.hpp"

namespace korvel::json {

namespace {

// ASCII digits only; the number grammar and the digit walks below depend on this.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives 0–15 for a hex digit in either case ('B' gives 11), or -1 for anything else, so callers
// can reject the byte.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// For a decimal number that std::from_chars found out of range: whether it is too large
// (rather than too close to zero). The decimal exponent of its leading non-zero digit
// decides; a number whose digits are all zero is zero.
bool is_overflow(std::string_view lexeme) {
    // The lexeme has already passed the grammar checks in `parse_number`, so a digit follows the
    // optional sign.
    std::size_t i = lexeme[0] == '-' ? 1 : 0;
    bool found = false;
    std::int64_t lead = 0;  // decimal exponent of the first non-zero digit, before the 'e' part
    std::int64_t counted = 0;
    // Counts the integer digits from the first non-zero one. For "00123", counted is 3 and lead is
    // 2, because 123 is 1.23e2.
    for (; i < lexeme.size() && is_digit(lexeme[i]); ++i) {
        if (!found && lexeme[i] != '0') found = true;
        if (found) ++counted;
    }
    if (found) lead = counted - 1;
    if (i < lexeme.size() && lexeme[i] == '.') {
        ++i;
        // The first non-zero fraction digit fixes lead at its place. For "0.005", the '5' sits at
        // place -3.
        for (std::int64_t place = -1; i < lexeme.size() && is_digit(lexeme[i]); ++i, --place) {
            if (!found && lexeme[i] != '0') {
                found = true;
                lead = place;
            }
        }
    }
    // The digits are all zero, so the value is zero and not too large.
    if (!found) return false;
    std::int64_t exponent = 0;
    if (i < lexeme.size() && (lexeme[i] == 'e' || lexeme[i] == 'E')) {
        ++i;
        bool negative = false;
        if (lexeme[i] == '+' || lexeme[i] == '-') negative = lexeme[i++] == '-';
        // `parse_number` let only digits through after the exponent's sign, so each byte here is a
        // digit.
        for (; i < lexeme.size(); ++i) {
            // Saturate: anything this large is far beyond the range of a double.
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (lexeme[i] - '0');
        }
        if (negative) exponent = -exponent;
    }
    // The leading exponent plus the written exponent gives the magnitude's order. "1e400" gives 0
    // + 400 > 0, which is overflow; "1e-400" gives -400, which is underflow.
    return lead + exponent > 0;
}

}  // namespace

// ---- Positions ----

Position Parser::position_of(std::size_t end) const {
    Position p{1, 0};
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < end; ++i) {
        // Only '\n' starts a line: "\r\n" counts once and a lone '\r' counts as none. Columns
        // count bytes, so each byte of a multi-byte UTF-8 character adds one.
        if (text_[i] == '\n') {
            ++p.line;
            line_start = i + 1;
        }
    }
    p.column = end - line_start;
    return p;
}

// `pos_` is one past the last byte consumed, so this points at that byte.
Position Parser::position() const { return position_of(pos_); }

JsonError Parser::error_here(std::string message) const {
    return JsonError(std::move(message), position_of(pos_));
}

JsonError Parser::error_at_next(std::string message) const {
    return JsonError(std::move(message), position_of(pos_ < text_.size() ? pos_ + 1 : text_.size()));
}

// ---- Stepping ----

int Parser::peek() {
    // Whitespace is consumed for good: after `peek`, `pos_` sits on the byte it returned. Only the
    // four JSON whitespace bytes are skipped.
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
            // Returned as unsigned so that bytes from 0x80 up stay positive and -1 can only mean
            // the end of the text.
            return static_cast<unsigned char>(c);
        }
        ++pos_;
    }
    return -1;
}

// The cursor must be on the bracket `peek` showed. The depth is checked before the bracket is
// consumed, so the error points at the bracket. Depths 1 to kMaxDepth index `has_items_`: 128
// nested openings succeed and the 129th fails.
Result<void, JsonError> Parser::enter() {
    if (depth_ >= kMaxDepth) return error_at_next("recursion limit exceeded");
    ++pos_;
    ++depth_;
    // The slot may hold the flag of an earlier sibling container at the same depth, so it is
    // reset.
    has_items_[depth_] = false;
    return {};
}

// Neither entry records which kind of container was opened. Each stepping function looks only for
// its own closer, so in "[}" the '}' is read as an element start and fails as "expected value".
Result<void, JsonError> Parser::begin_object() { return enter(); }
Result<void, JsonError> Parser::begin_array() { return enter(); }

// Either ends the object, popping one depth level, or reads a comma when one is due, then a key
// string and its ':'. The cursor is then left at the member's value for the caller.
Result<bool, JsonError> Parser::next_member(std::string& key) {
    int c = peek();
    // A '}' right after '{' closes an empty object. A '}' right after a comma is caught in the
    // comma branch below as a trailing comma.
    if (c == '}') {
        ++pos_;
        --depth_;
        return false;
    }
    if (has_items_[depth_]) {
        if (c == ',') {
            ++pos_;
            c = peek();
            if (c == '}') return error_at_next("trailing comma");
            if (c < 0) return error_at_next("EOF while parsing a value");
            if (c != '"') return error_at_next("key must be a string");
        } else if (c < 0) {
            return error_at_next("EOF while parsing an object");
        } else {
            return error_at_next("expected `,` or `}`");
        }
    } else {
        if (c < 0) return error_at_next("EOF while parsing an object");
        if (c != '"') return error_at_next("key must be a string");
    }
    // Set before the key is read, so any later item at this depth needs a comma.
    has_items_[depth_] = true;
    // `parse_string` appends, and `parse_value` moves the key out each time round, so it is
    // cleared here.
    key.clear();
    KORVEL_TRY(parse_string(key));
    c = peek();
    if (c < 0) return error_at_next("EOF while parsing an object");
    if (c != ':') return error_at_next("expected `:`");
    ++pos_;
    return true;
}

// Does not consume the element itself. On true the cursor rests on the element's first byte,
// whitespace already skipped, ready for `parse_value` or `skip_value`.
Result<bool, JsonError> Parser::next_element() {
    int c = peek();
    if (c == ']') {
        ++pos_;
        --depth_;
        return false;
    }
    if (has_items_[depth_]) {
        if (c == ',') {
            ++pos_;
            c = peek();
            if (c == ']') return error_at_next("trailing comma");
            // Whether the byte after the comma can start a value is left to the caller's
            // `parse_value`, which reports "expected value".
            if (c < 0) return error_at_next("EOF while parsing a value");
        } else if (c < 0) {
            return error_at_next("EOF while parsing a list");
        } else {
            return error_at_next("expected `,` or `]`");
        }
    } else if (c < 0) {
        return error_at_next("EOF while parsing a list");
    }
    has_items_[depth_] = true;
    return true;
}

Result<void, JsonError> Parser::finish() {
    // `peek` skips trailing whitespace, so any byte still left fails, and the error points at that
    // byte.
    if (peek() >= 0) return error_at_next("trailing characters");
    return {};
}

// ---- Values ----

Result<void, JsonError> Parser::parse_value(Value& out) {
    // `c` is an unsigned byte value or -1, so the literal and bracket cases compare exactly.
    const int c = peek();
    switch (c) {
        case -1: return error_at_next("EOF while parsing a value");
        // The first byte is consumed here and `parse_literal` checks the rest. "nul" at the end
        // fails with EOF; "nulx" fails at the 'x'. Any letters after a full literal are left for
        // the caller to reject.
        case 'n':
            ++pos_;
            KORVEL_TRY(parse_literal("ull"));
            out = Value();
            return {};
        case 't':
            ++pos_;
            KORVEL_TRY(parse_literal("rue"));
            out = Value(true);
            return {};
        case 'f':
            ++pos_;
            KORVEL_TRY(parse_literal("alse"));
            out = Value(false);
            return {};
        case '"': {
            std::string s;
            KORVEL_TRY(parse_string(s));
            out = Value(std::move(s));
            return {};
        }
        // Each nested container recurses through `parse_value`, and that recursion is bounded by
        // the depth check in `enter`.
        case '[': {
            KORVEL_TRY(begin_array());
            Value::Array elements;
            for (;;) {
                KORVEL_ASSIGN_OR_RETURN(const bool more, next_element());
                if (!more) break;
                // The element is built in place. `out` is assigned only after the whole container
                // has been read, so on failure it keeps its earlier value.
                elements.emplace_back();
                KORVEL_TRY(parse_value(elements.back()));
            }
            out = Value(std::move(elements));
            return {};
        }
        case '{': {
            KORVEL_TRY(begin_object());
            Value::Object members;
            std::string key;
            for (;;) {
                KORVEL_ASSIGN_OR_RETURN(const bool more, next_member(key));
                if (!more) break;
                // Every member is appended, so repeated keys all survive in document order. The
                // moved-from key is cleared by the next `next_member`.
                members.push_back({std::move(key), Value()});
                KORVEL_TRY(parse_value(members.back().value));
            }
            out = Value(std::move(members));
            return {};
        }
        default:
            // Only '-' or a digit can start a number; any other byte fails at itself.
            if (c == '-' || is_digit(static_cast<char>(c))) return parse_number(out);
            return error_at_next("expected value");
    }
}

Result<void, JsonError> Parser::skip_value() {
    // The value is fully built and then dropped, so skipping costs as much memory as reading it.
    Value dropped;
    return parse_value(dropped);
}

// `pos_` moves past each byte before it is compared, so `error_here` points at the mismatched
// byte.
Result<void, JsonError> Parser::parse_literal(std::string_view rest) {
    for (const char expected : rest) {
        if (pos_ >= text_.size()) return error_here("EOF while parsing a value");
        if (text_[pos_++] != expected) return error_here("expected ident");
    }
    return {};
}

Result<void, JsonError> Parser::parse_number(Value& out) {
    const std::size_t start = pos_;
    const std::size_t size = text_.size();
    // `parse_value` checked that the cursor is on '-' or a digit, so `pos_` is in range.
    const bool negative = text_[pos_] == '-';
    if (negative) {
        ++pos_;
        if (pos_ >= size) return error_here("EOF while parsing a value");
    }
    // A leading zero cannot be followed by more digits: "01" fails at the '1', while "0" and "0.5"
    // pass.
    if (text_[pos_] == '0') {
        ++pos_;
        if (pos_ < size && is_digit(text_[pos_])) return error_at_next("invalid number");
    } else if (is_digit(text_[pos_])) {
        while (pos_ < size && is_digit(text_[pos_])) ++pos_;
    } else {
        // Covers '-' followed by a non-digit, as in "-x". That byte is consumed so the error lands
        // on it.
        ++pos_;
        return error_here("invalid number");
    }
    const std::size_t integer_end = pos_;
    bool is_float = false;
    if (pos_ < size && text_[pos_] == '.') {
        is_float = true;
        ++pos_;
        // "1." at the end fails with EOF, and "1.e5" fails at the 'e': at least one fraction digit
        // is required.
        if (pos_ >= size) return error_at_next("EOF while parsing a value");
        if (!is_digit(text_[pos_])) return error_at_next("invalid number");
        while (pos_ < size && is_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < size && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        is_float = true;
        ++pos_;
        if (pos_ < size && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        // "1e" or "1e+" at the end fails with EOF. "1ex" consumes the 'x' so the error points at
        // it.
        if (pos_ >= size) return error_here("EOF while parsing a value");
        if (!is_digit(text_[pos_])) {
            ++pos_;
            return error_here("invalid number");
        }
        while (pos_ < size && is_digit(text_[pos_])) ++pos_;
    }
    // Covers everything from the sign through the exponent. Both the integer path and `from_chars`
    // read this span.
    const std::string_view lexeme = text_.substr(start, pos_ - start);

    if (!is_float) {
        // An integer while it fits in 64 bits; "-0" is the float -0.0, keeping its sign.
        std::uint64_t magnitude = 0;
        bool fits = true;
        for (std::size_t i = start + (negative ? 1 : 0); i < integer_end; ++i) {
            const auto digit = static_cast<std::uint64_t>(text_[i] - '0');
            // Stops before `magnitude * 10 + digit` would wrap. 18446744073709551615 fits, since
            // 1844674407370955161 is not above (max - 5) / 10. A final '6' fails, since (max - 6)
            // / 10 is 1844674407370955160. Such numbers fall through to a double.
            if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                fits = false;
                break;
            }
            magnitude = magnitude * 10 + digit;
        }
        constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;  // of INT64_MIN
        // Any non-negative integer that fits in 64 bits is stored as unsigned, up to 2^64 - 1.
        if (fits && !negative) {
            out = Value::unsigned_integer(magnitude);
            return {};
        }
        // Magnitude 0 ("-0") falls through so it becomes -0.0. 2^63 maps straight to INT64_MIN
        // because negating it as int64 would overflow. Larger negative magnitudes become doubles.
        if (fits && magnitude != 0 && magnitude <= kMinMagnitude) {
            out = Value::signed_integer(magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                                   : -static_cast<std::int64_t>(magnitude));
            return {};
        }
    }

    double x = 0.0;
    // The lexeme already passed the JSON grammar checks, so `from_chars` reads it in its general
    // format, sign included.
    const auto [end, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), x);
    if (ec == std::errc::result_out_of_range) {
        // std::from_chars reports an underflow (1e-400) like an overflow and leaves x
        // unset: an underflow is a zero of the number's sign.
        if (is_overflow(lexeme)) return error_here("number out of range");
        x = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || end != lexeme.data() + lexeme.size()) {
        return error_here("invalid number");
    }
    out = Value::floating(x);
    return {};
}

// The cursor must be on the opening quote. Bytes that need no decoding are copied in bulk: `run`
// marks the start of the pending stretch, and the stretch is flushed at a backslash or the closing
// quote. Text is appended to `out` and never replaces it.
Result<void, JsonError> Parser::parse_string(std::string& out) {
    ++pos_;  // the opening quote
    const std::size_t size = text_.size();
    std::size_t run = pos_;
    for (;;) {
        if (pos_ >= size) return error_here("EOF while parsing a string");
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            out.append(text_.data() + run, pos_ - run);
            ++pos_;
            return {};
        }
        if (c == '\\') {
            out.append(text_.data() + run, pos_ - run);
            ++pos_;
            KORVEL_TRY(parse_escape(out));
            // The escape wrote its decoded bytes itself, so the next plain stretch starts after
            // it.
            run = pos_;
            continue;
        }
        // Raw bytes below 0x20 must be escaped. The byte is consumed so the error points at it.
        if (c < 0x20) {
            ++pos_;
            return error_here("control character (\\u0000-\\u001F) found while parsing a string");
        }
        // A valid multi-byte sequence stays in the current stretch and is copied byte for byte. A
        // zero length rejects it: `bad` is then read as the offset of the offending byte, and an
        // offset at or past the end means the text ended mid-sequence.
        if (c >= 0x80) {
            std::size_t bad = 0;
            const int length = utf8::sequence(text_, pos_, bad);
            if (length == 0) {
                if (bad >= size) {
                    pos_ = size;
                    return error_here("EOF while parsing a string");
                }
                pos_ = bad + 1;
                return error_here("invalid unicode code point");
            }
            pos_ += static_cast<std::size_t>(length);
            continue;
        }
        ++pos_;
    }
}

// Exactly four hex digits, in either case: "00e9" gives 0xE9. Each byte is consumed before it is
// checked, so an error points at the bad digit.
Result<void, JsonError> Parser::parse_hex4(unsigned& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
        if (pos_ >= text_.size()) return error_here("EOF while parsing a string");
        const int d = hex_digit(text_[pos_++]);
        if (d < 0) return error_here("invalid escape");
        out = out * 16 + static_cast<unsigned>(d);
    }
    return {};
}

// Runs with the cursor just past the backslash. The simple escapes write one byte each; only 'u'
// goes on to the hex path.
Result<void, JsonError> Parser::parse_escape(std::string& out) {
    if (pos_ >= text_.size()) return error_here("EOF while parsing a string");
    switch (text_[pos_++]) {
        case '"': out += '"'; return {};
        case '\\': out += '\\'; return {};
        case '/': out += '/'; return {};
        case 'b': out += '\b'; return {};
        case 'f': out += '\f'; return {};
        case 'n': out += '\n'; return {};
        case 'r': out += '\r'; return {};
        case 't': out += '\t'; return {};
        case 'u': break;
        default: return error_here("invalid escape");
    }
    unsigned unit = 0;
    KORVEL_TRY(parse_hex4(unit));
    if (unit >= 0xDC00 && unit <= 0xDFFF) return error_here("lone trailing surrogate in hex escape");
    // Any code unit outside the surrogate range is encoded directly.
    if (unit < 0xD800 || unit > 0xDBFF) {
        utf8::append(out, static_cast<char32_t>(unit));
        return {};
    }
    // A leading surrogate must be followed at once by an escaped trailing one.
    if (pos_ >= text_.size()) return error_here("EOF while parsing a string");
    if (text_[pos_] != '\\') return error_here("lone leading surrogate in hex escape");
    ++pos_;
    if (pos_ >= text_.size()) return error_here("EOF while parsing a string");
    if (text_[pos_] != 'u') {
        ++pos_;
        return error_here("lone leading surrogate in hex escape");
    }
    ++pos_;
    unsigned trail = 0;
    KORVEL_TRY(parse_hex4(trail));
    if (trail < 0xDC00 || trail > 0xDFFF) return error_here("lone leading surrogate in hex escape");
    utf8::append(out, static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (trail - 0xDC00)));
    return {};
}

// ---- Whole texts ----

Result<Value, JsonError> parse(std::string_view text) {
    // Exactly one value, then only whitespace: "1 2" fails at the '2' with "trailing characters".
    Parser p(text);
    Value v;
    KORVEL_TRY(p.parse_value(v));
    KORVEL_TRY(p.finish());
    return v;
}

Result<Value, JsonError> parse_tree(std::string_view text) {
    // Any error comes from `parse`. A successful result is passed through `normalized`.
    KORVEL_ASSIGN_OR_RETURN(Value v, parse(text));
    return normalized(std::move(v));
}

}  // namespace korvel::json
