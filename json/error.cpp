/*
 * Builds the English texts that JSON readers store in a JsonError, and renders an error with its
 * position. Each helper joins fixed phrases with a found part and an expected part. The describe_
 * functions make the found part for numbers and strings: floats use the writer's number form,
 * while strings and duplicate keys pass through utf8::quoted_input before they are shown.
 */
#include "json/error.hpp"

#include <cmath>

#include "json/utf8.hpp"
#include "json/writer.hpp"

namespace korvel::json {

std::string JsonError::text() const {
    if (!position) return message;
    return message + " at line " + std::to_string(position->line) + " column " +
           std::to_string(position->column);
}

std::string invalid_type(std::string_view found, std::string_view expected) {
    std::string s = "invalid type: ";
    s += found;
    s += ", expected ";
    s += expected;
    return s;
}

std::string invalid_value(std::string_view found, std::string_view expected) {
    std::string s = "invalid value: ";
    s += found;
    s += ", expected ";
    s += expected;
    return s;
}

std::string invalid_length(std::size_t n, std::string_view expected) {
    std::string s = "invalid length " + std::to_string(n) + ", expected ";
    s += expected;
    return s;
}

std::string missing_field(std::string_view key) {
    std::string s = "missing field `";
    s += key;
    s += '`';
    return s;
}

std::string duplicate_field(std::string_view key) {
    std::string s = "duplicate field `";
    s += utf8::quoted_input(key);
    s += '`';
    return s;
}

std::string elements_in_sequence(std::size_t k) {
    // The count picks the noun: 0 gives "0 elements in sequence", and 1 gives "1 element in
    // sequence".
    return std::to_string(k) + (k == 1 ? " element in sequence" : " elements in sequence");
}

std::string with_elements(std::string_view expecting, std::size_t k) {
    std::string s(expecting);
    s += " with " + std::to_string(k) + (k == 1 ? " element" : " elements");
    return s;
}

std::string describe_unsigned(std::uint64_t n) { return "integer `" + std::to_string(n) + "`"; }

std::string describe_signed(std::int64_t n) { return "integer `" + std::to_string(n) + "`"; }

std::string describe_float(double x) {
    std::string s = "floating point `";
    // NaN and infinities are named here and never reach append_number; the sign picks "-inf" or
    // "inf".
    if (std::isnan(x)) {
        s += "NaN";
    } else if (std::isinf(x)) {
        s += x < 0 ? "-inf" : "inf";
    } else {
        append_number(s, x);
    }
    s += '`';
    return s;
}

std::string describe_string(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s = "string \"";
    for (const char ch : utf8::quoted_input(text)) {
        // The byte is taken as unsigned so that bytes from 0x80 up compare above 0x7f and are
        // copied unchanged by the default branch.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': s += "\\\""; break;
            case '\\': s += "\\\\"; break;
            case '\n': s += "\\n"; break;
            case '\r': s += "\\r"; break;
            case '\t': s += "\\t"; break;
            case 0: s += "\\0"; break;
            default:
                // Other control bytes would be invisible or disturb the line where the
                // text is shown; they are spelled out.
                if (c < 0x20 || c == 0x7f) {
                    s += "\\u{";
                    if (c >= 0x10) s += kHex[c >> 4];
                    s += kHex[c & 0xf];
                    s += '}';
                } else {
                    s += ch;
                }
        }
    }
    s += '"';
    return s;
}

}  // namespace korvel::json
