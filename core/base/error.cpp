#include "core/base/error.hpp"

#include <charconv>
#include <cmath>

namespace korvel {

std::string format_number(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // The shortest round-trip digits, laid out positionally. Beyond the digits a large value
    // is padded with zeros, not written with the digits of its exact integer value.
    char scratch[32];  // "-d.dddddddddddddddde-xxx" at most
    const char* const end =
        std::to_chars(scratch, scratch + sizeof scratch, value, std::chars_format::scientific).ptr;
    const char* p = scratch;
    std::string out;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    char digits[20];
    int n = 0;
    for (; p != end && *p != 'e'; ++p) {
        if (*p != '.') digits[n++] = *p;
    }
    int exponent = 0;
    if (p != end) {
        ++p;  // 'e'
        if (*p == '+') ++p;
        std::from_chars(p, end, exponent);
    }
    if (exponent >= n - 1) {
        out.append(digits, static_cast<std::size_t>(n));
        out.append(static_cast<std::size_t>(exponent - (n - 1)), '0');
    } else if (exponent >= 0) {
        out.append(digits, static_cast<std::size_t>(exponent + 1));
        out += '.';
        out.append(digits + exponent + 1, static_cast<std::size_t>(n - exponent - 1));
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out.append(digits, static_cast<std::size_t>(n));
    }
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
