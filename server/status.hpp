#pragma once
// The answer of a failed call, apart from any gRPC type: a status code and its message. The
// codes are gRPC's numbers.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace korvel::rpc {

enum class StatusCode : std::uint8_t {
    ok = 0,
    invalid_argument = 3,
    failed_precondition = 9,
    out_of_range = 11,
    unimplemented = 12,
    internal = 13,
};

struct Status {
    StatusCode code = StatusCode::ok;
    std::string message;
    friend bool operator==(const Status&, const Status&) = default;
};

inline Status invalid_argument(std::string message) {
    return {StatusCode::invalid_argument, std::move(message)};
}
inline Status internal_error(std::string message) { return {StatusCode::internal, std::move(message)}; }

// A value, or the status that answers the call instead.
template <class T>
class Checked {
public:
    Checked(T value) : v_(std::move(value)) {}
    Checked(Status status) : v_(std::move(status)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const Status& status() const { return std::get<1>(v_); }

private:
    std::variant<T, Status> v_;
};

}  // namespace korvel::rpc
