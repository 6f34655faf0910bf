/*
 * Formats doubles for messages: a fixed count of decimals through std::to_chars, or three
 * significant digits through printf's %g.
 */
#include "core/base/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace korvel {

std::string fixed(double value, int decimals) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0.0 ? "inf" : "-inf";
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    return std::string(buf, r.ptr);
}

std::string significant(double value) {
    char buf[64];
    // For example 1234.0 gives "1.23e+03", 0.5 gives "0.5" and 1.234e-6 gives "1.23e-06".
    std::snprintf(buf, sizeof buf, "%.3g", value);
    return buf;
}

}  // namespace korvel
