/*
 * Keeps one alternative at a time in a variant: index 0 is the value and index 1 the error, so
 * callers test ok() before reading value() or error().
 */
#pragma once
// A value or the core's error.

#include <utility>
#include <variant>

#include "core/operation.hpp"

namespace korvel {

template <class T>
class Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(CoreError error) : v_(std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    // On an error, std::get throws std::bad_variant_access.
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    // Moves the value out of a temporary Result instead of copying it.
    T&& value() && { return std::get<0>(std::move(v_)); }
    const CoreError& error() const { return std::get<1>(v_); }

private:
    std::variant<T, CoreError> v_;
};

}  // namespace korvel
