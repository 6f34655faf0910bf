#pragma once
// Shared helpers for the vacuum, cryo and gas-injection tests.

#include <optional>
#include <string>
#include <vector>

#include "core/base/time.hpp"
#include "core/instrument/gis.hpp"
#include "core/model/operation.hpp"
#include "core/state/session.hpp"
#include "core/state/state.hpp"
#include "support/builders.hpp"

namespace korvel::testing {

// One operation as the gateway applies it: advance, apply, advance.
inline Result<void> run(State& state, const Operation& op, Instant t) {
    state.advance(t);
    Result<void> result = session::apply(state, op, t);
    state.advance(t);
    return result;
}

inline std::string text_of(const Result<void>& e) { return e.ok() ? std::string("ok") : e.error().text(); }

inline op::SetGas gas_op(Gas gas, GasUpdate update) { return op::SetGas{gas, update}; }

inline GasUpdate heat_on(std::optional<double> setpoint = std::nullopt) {
    GasUpdate u;
    u.heat = true;
    u.temperature = setpoint;
    return u;
}
inline GasUpdate insert(bool in) {
    GasUpdate u;
    u.insert = in;
    return u;
}
inline GasUpdate open_valve(bool open) {
    GasUpdate u;
    u.open = open;
    return u;
}

// A state whose cryo stage was taken out of the nitrogen long ago: the stage sits at room
// temperature (above 20 degrees) at `warm_at()`, the chamber still pumped.
inline State warm_state() {
    State s = State::create(kT0);
    CryoUpdate u;
    u.heat_exchanger_in = false;
    (void)run(s, op::SetCryo{u}, kT0);
    return s;
}
inline Instant warm_at() { return at(20000.0); }

// Whether the map still holds a field of this half width and dose.
inline bool holds_field(const std::vector<CureField>& map, double half_width, double dose) {
    for (const CureField& f : map) {
        if (f.half_width == half_width && f.dose == dose) return true;
    }
    return false;
}

inline bool same_port(const GisPort& a, const GisPort& b) {
    return a.since == b.since && a.temperature_at_since == b.temperature_at_since &&
           a.open_since == b.open_since && a.setpoint == b.setpoint && a.flow == b.flow && a.heat == b.heat &&
           a.inserted == b.inserted && a.gas == b.gas;
}
inline bool same_ports(const GisPorts& a, const GisPorts& b) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_port(a[i], b[i])) return false;
    }
    return true;
}

}  // namespace korvel::testing
