/*
 * Turns error values into user-facing text: format_number writes a double positionally with no
 * exponent, and CoreError::text either builds the range message from it or returns the refusal
 * text as stored.
 */
#include "core/error.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace korvel {

std::string format_number(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // The shortest round-trip digits, laid out positionally. Beyond the digits a large value
    // is padded with zeros, not written with the digits of its exact integer value.
    char scratch[32];
    const auto written = std::to_chars(scratch, scratch + sizeof scratch, value, std::chars_format::scientific);
    std::string_view text(scratch, static_cast<std::size_t>(written.ptr - scratch));  // "-d.ddde+xx"
    std::string out;
    if (text.front() == '-') {
        out += '-';
        text.remove_prefix(1);
    }
    const std::size_t e_at = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e_at)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    // The exponent may carry a sign; a leading '+' is stepped over before std::from_chars reads
    // the exponent, while a '-' is left for it to read.
    std::from_chars(text.data() + e_at + 1 + (text[e_at + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
    const int n = static_cast<int>(digits.size());
    // Example: 1500 is 1.5e+03, so digits "15", n 2, exponent 3; that gives "15" and two zeros,
    // "1500".
    if (exponent >= n - 1) {
        out += digits;
        out.append(static_cast<std::size_t>(exponent - (n - 1)), '0');
    } else if (exponent >= 0) {
        out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
        out += '.';
        out.append(digits, static_cast<std::size_t>(exponent + 1));
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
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
        case Kind::Refused:
            return what_;
    }
    // Reached only for a kind value outside the enumerators.
    return {};
}

}  // namespace korvel
