#pragma once
// A visitor made of one lambda per alternative, for std::visit.

namespace korvel {

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace korvel
