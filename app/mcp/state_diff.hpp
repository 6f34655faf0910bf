#pragma once
// The state as the agents' tools give it, and what changed between two states.
//
// The state's JSON form keeps the instrument's own units where its panels show them: the
// temperatures in degrees Celsius and the gas flow in percent. The agents' tools speak SI
// throughout: `to_si` gives those members in kelvin and as a fraction, everything else is SI
// already.

#include "json/value.hpp"

namespace korvel::mcp {

// `state` (the state's JSON tree) with its Celsius and percent members in kelvin and as a fraction.
json::Value to_si(json::Value state);

// Each member that differs between `before` and `after`, as {"member", "before", "after"}, in
// document order of `after` (members only `before` has follow). Objects are compared member by
// member and arrays of the same length element by element, down to the leaves; an array whose
// length changed is one member, given whole. A member path joins keys with "." and writes an
// element's index in brackets: "stage.x", "gis[0].temperature".
json::Value state_diff(const json::Value& before, const json::Value& after);

}  // namespace korvel::mcp
