#pragma once
// A pull parser over JSON text that knows where it is.
//
// The caller walks the text: `peek` shows the next significant byte, `begin_object` /
// `next_member` and `begin_array` / `next_element` step through containers, and
// `parse_value` reads one whole value into a `Value` (document order, repeated keys
// kept). Every failure carries the line and column of the last byte read: for a byte
// that does not fit, that byte; for a token that is wrong as a whole (a number out of
// range), its last byte; at the end of the text, the last byte of the text.
//
// Containers nest at most `kMaxDepth` deep; the next opening bracket fails with
// "recursion limit exceeded", so no text can exhaust the stack.
//
//     Parser p(text);
//     if (p.peek() == '{') {
//         KORVEL_TRY(p.begin_object());
//         std::string key;
//         for (;;) {
//             // reads `"key":`, or the closing brace
//             KORVEL_ASSIGN_OR_RETURN(const bool more, p.next_member(key));
//             if (!more) break;
//             ... read the member's value from p ...
//         }
//     }
//     return p.finish();                            // only whitespace may follow

#include <cstddef>
#include <string>
#include <string_view>

#include "json/error.hpp"
#include "json/value.hpp"

namespace korvel::json {

class Parser {
public:
    static constexpr std::size_t kMaxDepth = 128;

    explicit Parser(std::string_view text) : text_(text) {}

    // Skips whitespace and returns the next byte without consuming it, or -1 at the end.
    int peek();

    // Reads one value of any kind.
    Result<void, JsonError> parse_value(Value& out);
    // Reads one value of any kind and drops it (its syntax is still checked).
    Result<void, JsonError> skip_value();

    // At '{' (after `peek`): consumes it. Fails only at the nesting limit.
    Result<void, JsonError> begin_object();
    // Reads the next member's key and its ':' (true), or the closing '}' (false).
    Result<bool, JsonError> next_member(std::string& key);
    // At '[' (after `peek`): consumes it. Fails only at the nesting limit.
    Result<void, JsonError> begin_array();
    // Positions at the next element (true), or reads the closing ']' (false).
    Result<bool, JsonError> next_element();

    // After the value: only whitespace may remain ("trailing characters").
    Result<void, JsonError> finish();

    // Position of the last byte consumed.
    Position position() const;
    // An error at the last byte consumed.
    JsonError error_here(std::string message) const;
    // An error at the byte that `peek` showed (the last byte of the text at its end).
    JsonError error_at_next(std::string message) const;

    std::size_t depth() const { return depth_; }

private:
    Position position_of(std::size_t end) const;
    Result<void, JsonError> parse_string(std::string& out);
    Result<void, JsonError> parse_escape(std::string& out);
    Result<void, JsonError> parse_hex4(unsigned& out);
    Result<void, JsonError> parse_number(Value& out);
    Result<void, JsonError> parse_literal(std::string_view rest);
    Result<void, JsonError> enter();

    std::string_view text_;
    std::size_t pos_ = 0;    // next byte to consume
    std::size_t depth_ = 0;  // open containers
    // Whether the open container at each depth has had a member or element yet.
    bool has_items_[kMaxDepth + 1] = {};
};

// Parses a whole text holding exactly one value (whitespace around it allowed); the
// members of every object stay in document order, repeated keys included.
Result<Value, JsonError> parse(std::string_view text);

// Parses a whole text into a generic tree (`normalized`), as command arguments are held.
Result<Value, JsonError> parse_tree(std::string_view text);

}  // namespace korvel::json
