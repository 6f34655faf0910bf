#pragma once
// What a JSON reader returns when it fails: one English text, and for input read
// straight from text, the line and column at which reading stopped.
//
// Readers return `Status` (success or one error) from their inner steps and
// `ReadResult<T>` (a complete value or one error) from their entry points; a failed
// read never hands back part of a value.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace korvel::json {

// Line and column of the last byte read: both count from 1, the column in bytes since
// the last line feed (an empty text reports line 1 column 0).
struct Position {
    std::size_t line = 0;
    std::size_t column = 0;
    friend bool operator==(const Position&, const Position&) = default;
};

struct Error {
    std::string message;
    std::optional<Position> position;  // only for the text path

    // The message, followed by " at line <l> column <c>" when the error has a position.
    std::string text() const;
};

class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Error error) : error_(std::move(error)) {}
    static Status failure(std::string message) { return Status(Error{std::move(message), {}}); }

    bool ok() const { return !error_.has_value(); }
    const Error& error() const& { return *error_; }
    Error&& error() && { return std::move(*error_); }

    // Puts the error at `at` unless it already has a position (an inner step's position
    // is the more precise one).
    void place(Position at) {
        if (error_ && !error_->position) error_->position = at;
    }

private:
    std::optional<Error> error_;
};

template <class T>
class [[nodiscard]] ReadResult {
public:
    ReadResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    ReadResult(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    const T& value() const& { return std::get<0>(state_); }
    T& value() & { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    const Error& error() const { return std::get<1>(state_); }

    const T& operator*() const& { return value(); }
    T& operator*() & { return value(); }
    const T* operator->() const { return &value(); }

private:
    std::variant<T, Error> state_;
};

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
