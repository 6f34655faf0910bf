#include "core/error.hpp"

#include <charconv>
#include <cmath>

namespace korvel {

std::string format_number(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Shortest round-tripping digits in positional form; 1e308 needs 309 digits.
    char buf[400];
    const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return std::string(buf, result.ptr);
}

std::string CoreError::text() const {
    switch (kind_) {
        case Kind::OutOfRange: {
            std::string s(what());
            s += " = ";
            s += format_number(value_);
            s += " 超出允许范围 [";
            s += format_number(min_);
            s += ", ";
            s += format_number(max_);
            s += "]（SI 单位）";
            return s;
        }
        case Kind::Refused:
            return what_;
    }
    return {};
}

}  // namespace korvel
