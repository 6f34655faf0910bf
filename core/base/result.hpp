#pragma once
// The result of everything in the core and the service that can fail: a value or an error,
// never both, and never silently dropped. `Result<void>` is the result of a step that has no
// value of its own: success, or the error.

#include <optional>
#include <utility>
#include <variant>

namespace korvel {

class CoreError;

template <class T, class E = CoreError>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

// Deliberately without a conversion to bool: `if (result)` would read as "if there is an
// error" to anyone used to an optional error, so callers spell out `ok()`.
template <class E>
class [[nodiscard]] Result<void, E> {
public:
    // Success.
    Result() = default;
    Result(E error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    const E& error() const& { return *error_; }
    E&& error() && { return *std::move(error_); }

private:
    std::optional<E> error_;
};

}  // namespace korvel
