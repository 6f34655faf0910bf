#pragma once
// UTF-8 checks shared by the parser (which refuses invalid text in strings) and the
// writers (which never write it).

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel::json::utf8 {

// Checks the multi-byte sequence whose lead byte is text[i] (0x80 or above). Returns its
// length (2 to 4) when it is a valid, shortest-form encoding of a scalar value (no
// surrogate, at most U+10FFFF); otherwise returns 0 and sets `bad` to the index of the
// first byte that is wrong, or to text.size() when the text ends inside the sequence.
inline int sequence(std::string_view text, std::size_t i, std::size_t& bad) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    int length = 0;
    unsigned char lo = 0x80;  // range of the first continuation byte
    unsigned char hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) lo = 0xA0;  // no overlong forms
        if (lead == 0xED) hi = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) lo = 0x90;  // no overlong forms
        if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        bad = i;
        return 0;
    }
    for (int k = 1; k < length; ++k) {
        const std::size_t at = i + static_cast<std::size_t>(k);
        if (at >= text.size()) {
            bad = text.size();
            return 0;
        }
        const unsigned char c = byte(at);
        const unsigned char min = k == 1 ? lo : 0x80;
        const unsigned char max = k == 1 ? hi : 0xBF;
        if (c < min || c > max) {
            bad = at;
            return 0;
        }
    }
    return length;
}

// Whether the whole text is well-formed UTF-8.
inline bool valid(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 0;
        const int n = sequence(text, i, bad);
        if (n == 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

// Appends the UTF-8 encoding of a scalar value (not a surrogate, at most U+10FFFF).
template <class String>
void append(String& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// How much of an outside text an error message quotes: the first 200 code points, then "…"
// when there was more, so that a huge name sent by a client cannot make the refusal itself
// too large to deliver. Never cuts inside a UTF-8 sequence; a byte that is not a continuation
// byte starts a code point, so invalid text is cut at a sequence boundary too.
inline constexpr std::size_t kQuotedCodePoints = 200;

inline std::string quoted_input(std::string_view text, std::size_t limit = kQuotedCodePoints) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (count == limit) return std::string(text.substr(0, i)) + "\u2026";
        ++count;
    }
    return std::string(text);
}

}  // namespace korvel::json::utf8
