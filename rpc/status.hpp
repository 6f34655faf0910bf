#pragma once
// The answer of a failed call, apart from any gRPC type: a status code and its message, and what
// the rich error detail says beside them (the request field at fault and, for a value out of
// range, its bounds). The codes are gRPC's numbers. A step that can fail returns
// `Result<T, Status>`.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/base/message.hpp"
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

// A value outside its allowed range, as the core reports it.
struct RangeDetail {
    double value = 0.0;
    double min = 0.0;
    double max = 0.0;
};

struct Status {
    Status() = default;
    Status(StatusCode code_, std::string message_, std::string field_ = {},
           std::optional<RangeDetail> range_ = std::nullopt)
        : code(code_), message(std::move(message_)), field(std::move(field_)), range(range_) {}

    StatusCode code = StatusCode::ok;
    std::string message;
    // The field the answer is about, empty when it concerns no one field.
    std::string field;
    std::optional<RangeDetail> range;
    // The text as a message, for a caller who asks for another locale than zh-CN (`message`).
    std::optional<Message> text;

    // The text in `locale`.
    std::string message_in(Locale locale) const {
        return text && locale != Locale::zh_CN ? text->render(locale) : message;
    }

    // Two answers are the same when their code and text are: the detail follows from the check
    // that made them.
    friend bool operator==(const Status& a, const Status& b) {
        return a.code == b.code && a.message == b.message;
    }
};

inline Status invalid_argument(std::string message) {
    return {StatusCode::invalid_argument, std::move(message), {}, std::nullopt};
}
// INVALID_ARGUMENT about one field of the request.
inline Status invalid_argument(std::string field, std::string message) {
    return {StatusCode::invalid_argument, std::move(message), std::move(field), std::nullopt};
}
inline Status internal_error(std::string message) {
    return {StatusCode::internal, std::move(message), {}, std::nullopt};
}

}  // namespace korvel::rpc
