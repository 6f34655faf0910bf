#pragma once
// What a JSON reader returns when it fails: one English text, and for input read
// straight from text, the line and column at which reading stopped.
//
// Readers return `Result<void, JsonError>` (success or one error) from their inner steps and
// `Result<T, JsonError>` (a complete value or one error) from their entry points; a failed
// read never hands back part of a value.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/result.hpp"

namespace korvel::json {

// Line and column of the last byte read: both count from 1, the column in bytes since
// the last line feed (an empty text reports line 1 column 0).
struct Position {
    std::size_t line = 0;
    std::size_t column = 0;
    friend bool operator==(const Position&, const Position&) = default;
};

struct JsonError {
    explicit JsonError(std::string text, std::optional<Position> at = std::nullopt)
        : message(std::move(text)), position(at) {}

    std::string message;
    std::optional<Position> position;  // only for the text path

    // The message, followed by " at line <l> column <c>" when the error has a position.
    std::string text() const;
};

// `result` with its error put at `at` unless the error already has a position (an inner
// step's position is the more precise one).
template <class T>
Result<T, JsonError> placed(Result<T, JsonError> result, Position at) {
    if (!result.ok() && !result.error().position) result.error().position = at;
    return result;
}

// The same with the position asked of `where` (a parser) only when there is an error to place:
// working a position out counts the lines from the start of the text, which a reader must not
// pay for every value it reads.
template <class T, class Where>
    requires requires(const Where& w) {
        { w.position() } -> std::same_as<Position>;
    }
Result<T, JsonError> placed(Result<T, JsonError> result, const Where& where) {
    if (!result.ok() && !result.error().position) result.error().position = where.position();
    return result;
}

// ---- The readers' texts ----
// <found> arguments are descriptions made by `describe` (value.hpp): "null",
// "integer `5`", "string \"x\"", "map" and so on.

// "invalid type: <found>, expected <expected>"
std::string invalid_type(std::string_view found, std::string_view expected);
// "invalid value: <found>, expected <expected>"
std::string invalid_value(std::string_view found, std::string_view expected);
// "invalid length <n>, expected <expected>"
std::string invalid_length(std::size_t n, std::string_view expected);
// "missing field `<key>`"
std::string missing_field(std::string_view key);
// "duplicate field `<key>`"
std::string duplicate_field(std::string_view key);
// "<k> elements in sequence" ("1 element in sequence")
std::string elements_in_sequence(std::size_t k);
// "<expecting> with <k> elements" ("... with 1 element")
std::string with_elements(std::string_view expecting, std::size_t k);

// The found texts of numbers and strings.
std::string describe_unsigned(std::uint64_t n);
std::string describe_signed(std::int64_t n);
std::string describe_float(double x);          // "floating point `<x>`" in the written number form
std::string describe_string(std::string_view s);  // "string \"...\"", quotes and backslashes escaped

}  // namespace korvel::json
