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

Message CoreError::message() const {
    switch (kind_) {
        case Kind::OutOfRange:
            return Message("sim.out_of_range", {{"what", what_},
                                                {"value", format_number(value_)},
                                                {"min", format_number(min_)},
                                                {"max", format_number(max_)}});
        case Kind::Refused: return message_ ? *message_ : Message::plain(what_);
    }
    return Message::plain({});
}

std::string CoreError::text(Locale locale) const {
    if (kind_ == Kind::Refused && locale == Locale::zh_CN) return what_;
    return message().render(locale);
}

}  // namespace korvel
