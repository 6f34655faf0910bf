#include "core/base/error.hpp"

#include <cmath>

#include "core/base/shortest.hpp"

namespace korvel {

std::string format_number(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Beyond its shortest digits a large value is padded with zeros, not written with the
    // digits of its exact integer value.
    std::string out;
    if (std::signbit(value)) out += '-';
    append_positional(out, shortest_digits(value));
    return out;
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
        case Kind::Refused: return what_;
    }
    return {};
}

}  // namespace korvel
