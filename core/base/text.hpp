#pragma once
// Numbers as the trainee reads them inside messages, events and scores.

#include <string>

namespace korvel {

// A number with a fixed count of decimals, ties to even on the exact binary value; NaN prints
// as "NaN", infinities as "inf" and "-inf".
std::string fixed(double value, int decimals);

// Three significant digits, with an exponent where printf's %g takes one: the force and moment
// figures of the weld texts, about 1e-6 N and 1e-11 N m.
std::string significant(double value);

}  // namespace korvel
