/*
 * Turns each recorded or live operation into a change of the session State. apply is one visitor
 * over the Operation variant: each alternative calls the matching State method at instant t, and
 * the caller gets back that method's error or nothing. replay rebuilds a State from its start
 * instant by feeding a prefix of a recorded list through apply in order.
 */
#include "core/session.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace korvel::session {

namespace {

// Merges several lambdas into one callable whose call operator overloads on the argument type, so
// std::visit can pick one per operation.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Lets the brace form Overloaded{...} deduce its lambda types.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

using Result = std::optional<CoreError>;

}  // namespace

std::optional<CoreError> apply(State& state, const Operation& op, Instant t) {
    // GetState, FastForward and GrabImage leave the state alone here and always succeed.
    return std::visit(
        Overloaded{
            [&](const op::GetState&) -> Result { return std::nullopt; },
            [&](const op::MoveStage& o) -> Result { return state.move_stage(o.move, t); },
            [&](const op::StopStage&) -> Result {
                state.stop_stage(t);
                return std::nullopt;
            },
            [&](const op::LinkZ&) -> Result {
                state.link_z(t);
                return std::nullopt;
            },
            [&](const op::SetPretilt& o) -> Result { return state.set_pretilt(o.pretilt); },
            [&](const op::SetBeam& o) -> Result { return state.column(o.beam).apply_update(o.update, t); },
            [&](const op::SetFocus& o) -> Result {
                // Builds an update that assigns only the working distance, so focus goes through
                // the same apply_update path and checks as SetBeam.
                ColumnUpdate u;
                u.working_distance = o.working_distance;
                return state.column(o.beam).apply_update(u, t);
            },
            [&](const op::SetFieldWidth& o) -> Result {
                // Same as SetFocus, with only the field width assigned.
                ColumnUpdate u;
                u.horizontal_field_width = o.horizontal_field_width;
                return state.column(o.beam).apply_update(u, t);
            },
            [&](const op::StartPatterning& o) -> Result { return state.start_patterning(o.patterns, o.speed, t); },
            [&](const op::StopPatterning&) -> Result {
                state.stop_patterning(t);
                return std::nullopt;
            },
            [&](const op::NeedleInsert&) -> Result { return state.needle_insert(t); },
            [&](const op::NeedleRetract&) -> Result { return state.needle_retract(t); },
            [&](const op::NeedleStop&) -> Result {
                state.needle_stop(t);
                return std::nullopt;
            },
            [&](const op::NeedleMove& o) -> Result { return state.needle_move(o.x, o.y, o.z, o.relative, t); },
            [&](const op::NeedleRotate& o) -> Result { return state.needle_rotate(o.rotation); },
            [&](const op::NeedleAdaptor& o) -> Result { return state.needle_adaptor(o.on); },
            [&](const op::LiftOut&) -> Result { return state.lift_out(t); },
            [&](const op::PlaceDown&) -> Result { return state.place_down(t); },
            [&](const op::SetGas& o) -> Result { return state.set_gas(o.gas, o.update, t); },
            [&](const op::SputterCoat& o) -> Result { return state.sputter_coat(o.seconds, o.current_ma); },
            [&](const op::SetMachine& o) -> Result { return state.set_machine(o.machine, t); },
            [&](const op::Pump&) -> Result {
                // Pumping goes straight to the systems member and cannot report an error from
                // here.
                state.systems.pump(t);
                return std::nullopt;
            },
            [&](const op::Vent&) -> Result { return state.vent(t); },
            [&](const op::SetCryo& o) -> Result { return state.set_cryo(o.update, t); },
            [&](const op::Sleep&) -> Result {
                state.set_sleep(true, t);
                return std::nullopt;
            },
            [&](const op::WakeUp&) -> Result {
                state.set_sleep(false, t);
                return std::nullopt;
            },
            [&](const op::HomeStage&) -> Result { return state.home_stage(t); },
            [&](const op::FastForward&) -> Result { return std::nullopt; },
            [&](const op::SetSamples& o) -> Result { return state.set_samples(o.samples, o.clear_edits, t); },
            [&](const op::AutoFunction&) -> Result { return CoreError::refused("自动功能要经过网关运行"); },
            [&](const op::GrabImage&) -> Result { return std::nullopt; },
        },
        op);
}

// Clamping n means a count past the end replays every entry, and n = 0 returns the freshly created
// state.
State replay(const std::vector<Recorded>& ops, std::size_t n, Instant start) {
    State state = State::create(start);
    n = std::min(n, ops.size());
    for (std::size_t i = 0; i < n; ++i) {
        const Recorded& entry = ops[i];
        // Recorded times are offsets in seconds from start, passed through clamp_recorded_time
        // first.
        const Instant at = add_seconds(start, clamp_recorded_time(entry.t));
        // The state is advanced to the entry's instant before the operation acts and again
        // afterwards at that same instant. Errors from apply are dropped, so a refused entry
        // leaves the state unchanged and replay goes on.
        state.advance(at);
        (void)apply(state, entry.op, at);
        state.advance(at);
    }
    return state;
}

}  // namespace korvel::session
