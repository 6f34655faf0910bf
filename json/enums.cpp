/*
 * Finds a discriminant by exact name match in a wire-name table, and words the error for text that
 * matches no name.
 */
#include "json/enums.hpp"

#include "json/utf8.hpp"

namespace korvel::json {

std::optional<std::size_t> find_name(Names names, std::string_view text) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == text) return i;
    }
    return std::nullopt;
}

std::string unknown_variant(std::string_view text, Names names) {
    std::string s = "unknown variant `";
    // Only the input text passes through quoted_input; the expected names are appended as they
    // stand between backticks.
    s += utf8::quoted_input(text);
    s += "`, ";
    const auto quoted = [&s](std::string_view name) {
        s += '`';
        s += name;
        s += '`';
    };
    // The wording follows the count: none, one (expected `a`), two joined by or, three or more
    // listed after one of with commas between.
    if (names.empty()) {
        s += "there are no variants";
    } else if (names.size() == 1) {
        s += "expected ";
        quoted(names[0]);
    } else if (names.size() == 2) {
        s += "expected ";
        quoted(names[0]);
        s += " or ";
        quoted(names[1]);
    } else {
        s += "expected one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i > 0) s += ", ";
            quoted(names[i]);
        }
    }
    return s;
}

}  // namespace korvel::json
