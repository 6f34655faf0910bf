/*
 * Takes the shortest round-trip digits and the decimal exponent of a double from std::to_chars'
 * scientific form, then writes them out without an exponent. The sign and the decimal point are
 * dropped while the digits are read, and `append_positional` places the point again from the
 * exponent.
 */
#include "core/base/shortest.hpp"

#include <charconv>
#include <cstddef>

namespace korvel {

ShortestDigits shortest_digits(double value) {
    // std::to_chars' shortest scientific form: "[-]d[.ddd]e(+|-)xx".
    char text[32];  // "-d.dddddddddddddddde-xxx" at most
    const char* const end = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific).ptr;
    const char* p = text;
    if (p != end && *p == '-') ++p;
    ShortestDigits d;
    for (; p != end && *p != 'e'; ++p) {
        if (*p != '.' && d.count < static_cast<int>(sizeof d.digits)) d.digits[d.count++] = *p;
    }
    // Text with no 'e' keeps exponent 0.
    if (p == end) return d;
    ++p;  // 'e'
    const bool negative = p != end && *p == '-';
    if (p != end && (*p == '-' || *p == '+')) ++p;
    int exponent = 0;
    for (; p != end; ++p) exponent = exponent * 10 + (*p - '0');
    d.exponent = negative ? -exponent : exponent;
    return d;
}

void append_positional(std::string& out, const ShortestDigits& d) {
    const int n = d.count;
    const int e = d.exponent;
    // For digits "123": exponent 4 pads to "12300", exponent 0 splits to "1.23", and exponent -3
    // leads with "0.00" to give "0.00123".
    if (e >= n - 1) {
        out.append(d.digits, static_cast<std::size_t>(n));
        out.append(static_cast<std::size_t>(e - (n - 1)), '0');
    } else if (e >= 0) {
        out.append(d.digits, static_cast<std::size_t>(e + 1));
        out += '.';
        out.append(d.digits + e + 1, static_cast<std::size_t>(n - e - 1));
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-e - 1), '0');
        out.append(d.digits, static_cast<std::size_t>(n));
    }
}

}  // namespace korvel
