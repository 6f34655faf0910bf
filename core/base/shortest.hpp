#pragma once
// The shortest decimal digits that read back to the same double, apart from how they are laid
// out: the core's error texts write them positionally, the JSON writer positionally or with an
// exponent. Both take the digits from here, so the two texts of one number never disagree.

#include <string>

namespace korvel {

// |value| = d1.d2...dn x 10^exponent, with n as small as reading back to the same double
// allows (std::to_chars' shortest form). Zero is the one digit "0" with exponent 0.
struct ShortestDigits {
    char digits[17] = {};  // a double never needs more than 17 significant digits
    int count = 0;
    int exponent = 0;
};

// The digits of a finite value's magnitude; the sign is left to the caller.
ShortestDigits shortest_digits(double value);

// Appends the digits without an exponent, padding with zeros where the exponent lies beyond
// them: 1.23e4 -> "12300", 1.23 -> "1.23", 1.23e-3 -> "0.00123".
void append_positional(std::string& out, const ShortestDigits& d);

}  // namespace korvel
