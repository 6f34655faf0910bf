#pragma once
// `CoreError`, the one error type of the core, and the range check most operations start with.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/message.hpp"
#include "core/base/result.hpp"

namespace korvel {

// The error value of every operation and query of the core. A refusal carries its message (a
// catalogue key and its arguments), rendered in the caller's locale at the door; `text()` is its
// zh-CN text, the one recordings and exam results keep.
class CoreError {
public:
    enum class Kind : std::uint8_t { OutOfRange, Refused };

    static CoreError out_of_range(std::string_view what, double value, double min, double max) {
        CoreError e(Kind::OutOfRange);
        e.what_ = what;
        e.value_ = value;
        e.min_ = min;
        e.max_ = max;
        return e;
    }
    static CoreError refused(Message message) {
        CoreError e(Kind::Refused);
        e.what_ = message.render(Locale::zh_CN);
        e.message_ = std::move(message);
        return e;
    }
    // The catalogue's text under `key` with its arguments.
    static CoreError refused(std::string_view key, std::vector<MessageArg> args = {}) {
        return refused(Message(key, std::move(args)));
    }

    Kind kind() const { return kind_; }
    // Field name (OutOfRange) or the whole zh-CN text (Refused).
    std::string_view what() const { return what_; }
    double value() const { return value_; }
    double min() const { return min_; }
    double max() const { return max_; }
    // The trainee-facing text, in zh-CN unless asked otherwise.
    std::string text(Locale locale = Locale::zh_CN) const;
    // The same as a message, to be rendered later or put inside another.
    Message message() const;

private:
    explicit CoreError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::string what_;
    std::optional<Message> message_;
    double value_ = 0.0;
    double min_ = 0.0;
    double max_ = 0.0;
};

// Shortest decimal text that reads back to the same double, positional (never an exponent):
// 1e-8 -> "0.00000001", 100.0 -> "100", -0.0 -> "-0", NaN -> "NaN", infinities -> "inf"/"-inf".
std::string format_number(double value);

// The out-of-range error when value is not finite or outside [min, max].
inline Result<void> check_range(std::string_view what, double value, double min, double max) {
    if (!(value >= min && value <= max)) return CoreError::out_of_range(what, value, min, max);
    return {};
}

}  // namespace korvel
