#pragma once
// The answer of a failed call, apart from any gRPC type: a status code and its message. The
// codes are gRPC's numbers. A step that can fail returns `Result<T, Status>`.

#include <cstdint>
#include <string>
#include <utility>

#include "core/base/result.hpp"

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

}  // namespace korvel::rpc
