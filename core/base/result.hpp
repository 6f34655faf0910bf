#pragma once
// The result of everything that can fail, in the core, the JSON readers, the service and the
// page commands: a value or an error, never both, and never silently dropped. `Result<void, E>`
// is the result of a step that has no value of its own: success, or the error.
//
// Every Result tests true when it holds no error, whatever its value type, so `if (!result)`
// always means "it failed"; `ok()` says the same in words. The value of a `Result<bool>` is
// read with `*result` or `value()`, never by the test.
//
// Two macros pass an error up to the caller, whose Result must have the same error type:
//
//     KORVEL_TRY(check_range("dwell_time", dwell, kMin, kMax));      // any Result; value dropped
//     KORVEL_ASSIGN_OR_RETURN(const GridConfig grid, convert_grid(message));  // declares
//     KORVEL_ASSIGN_OR_RETURN(prepared.beam, beam_for_get_presets(request));   // assigns
//
// KORVEL_ASSIGN_OR_RETURN declares or assigns its left side from the value; it expands to more
// than one statement, so it stands in a block of its own, never as the body of an unbraced if.

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace korvel {

class CoreError;

template <class T, class E = CoreError>
class [[nodiscard]] Result {
    static_assert(!std::is_same_v<std::remove_cv_t<T>, E>,
                  "a value and an error of one type cannot be told apart");

public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    // Success.
    Result() = default;
    Result(E error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }

    E& error() & { return *error_; }
    const E& error() const& { return *error_; }
    E&& error() && { return *std::move(error_); }

private:
    std::optional<E> error_;
};

}  // namespace korvel

// Returns the error of the expression from the enclosing function when it holds one. (A
// variadic macro, so that a template argument list with a comma may stand in the expression.)
#define KORVEL_TRY(...)                                                        \
    do {                                                                       \
        if (auto korvel_try_result_ = (__VA_ARGS__); !korvel_try_result_.ok()) \
            return std::move(korvel_try_result_).error();                      \
    } while (false)

// `lhs = the expression's value`, or returns its error from the enclosing function.
#define KORVEL_ASSIGN_OR_RETURN(lhs, ...) \
    KORVEL_ASSIGN_OR_RETURN_WITH_(KORVEL_RESULT_NAME_(__LINE__), lhs, __VA_ARGS__)

#define KORVEL_RESULT_NAME_(line) KORVEL_RESULT_NAME_JOIN_(korvel_result_, line)
#define KORVEL_RESULT_NAME_JOIN_(prefix, line) prefix##line
#define KORVEL_ASSIGN_OR_RETURN_WITH_(result, lhs, ...) \
    auto result = (__VA_ARGS__);                        \
    if (!result.ok()) return std::move(result).error(); \
    lhs = std::move(result).value()
