/*
 * Turns recorded operations into calls on the simulator State and rebuilds a State from a recorded
 * list. apply dispatches on the Operation variant with one lambda per alternative and passes the
 * operation's instant to the State methods that take one. Handlers whose State call returns
 * nothing report success, and GetState, FastForward, GrabImage and TakeOver change nothing here.
 * replay creates a fresh State, then walks the list in order, advancing to each entry's time
 * around its apply.
 */
#include "core/state/session.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "core/base/overloaded.hpp"

namespace korvel::session {

// Every alternative of Operation needs a matching lambda in the Overloaded set, or the visit fails
// to compile. Refusals from State pass straight back to the caller.
Result<void> apply(State& state, const Operation& op, Instant t) {
    return std::visit(
        Overloaded{
            [&](const op::GetState&) -> Result<void> { return {}; },
            [&](const op::MoveStage& o) -> Result<void> { return state.move_stage(o.move, t); },
            [&](const op::StopStage&) -> Result<void> {
                state.stop_stage(t);
                return {};
            },
            [&](const op::LinkZ&) -> Result<void> {
                state.link_z(t);
                return {};
            },
            [&](const op::SetPretilt& o) -> Result<void> { return state.set_pretilt(o.pretilt); },
            [&](const op::SetBeam& o) -> Result<void> {
                return state.column(o.beam).apply_update(o.update, t);
            },
            [&](const op::SetFocus& o) -> Result<void> {
                // Only the working distance is filled in, so focus goes through the same
                // apply_update path as a full SetBeam.
                ColumnUpdate u;
                u.working_distance = o.working_distance;
                return state.column(o.beam).apply_update(u, t);
            },
            [&](const op::SetFieldWidth& o) -> Result<void> {
                // Only the horizontal field width is set here, and it goes through apply_update
                // like SetFocus.
                ColumnUpdate u;
                u.horizontal_field_width = o.horizontal_field_width;
                return state.column(o.beam).apply_update(u, t);
            },
            [&](const op::StartPatterning& o) -> Result<void> {
                return state.start_patterning(o.patterns, o.speed, t);
            },
            [&](const op::StopPatterning&) -> Result<void> {
                state.stop_patterning(t);
                return {};
            },
            [&](const op::NeedleInsert&) -> Result<void> { return state.needle_insert(t); },
            [&](const op::NeedleRetract&) -> Result<void> { return state.needle_retract(t); },
            [&](const op::NeedleStop&) -> Result<void> {
                state.needle_stop(t);
                return {};
            },
            [&](const op::NeedleMove& o) -> Result<void> {
                return state.needle_move(o.x, o.y, o.z, o.relative, t);
            },
            [&](const op::NeedleRotate& o) -> Result<void> { return state.needle_rotate(o.rotation); },
            [&](const op::NeedleAdaptor& o) -> Result<void> { return state.needle_adaptor(o.on); },
            [&](const op::LiftOut&) -> Result<void> { return state.lift_out(t); },
            [&](const op::PlaceDown&) -> Result<void> { return state.place_down(t); },
            [&](const op::SetGas& o) -> Result<void> { return state.set_gas(o.gas, o.update, t); },
            [&](const op::SputterCoat& o) -> Result<void> {
                return state.sputter_coat(o.seconds, o.current_ma);
            },
            [&](const op::SetMachine& o) -> Result<void> { return state.set_machine(o.machine, t); },
            [&](const op::Pump&) -> Result<void> {
                // Pump reaches into systems directly instead of going through a State method, and
                // it always reports success.
                state.systems.pump(t);
                return {};
            },
            [&](const op::Vent&) -> Result<void> { return state.vent(t); },
            [&](const op::SetCryo& o) -> Result<void> { return state.set_cryo(o.update, t); },
            [&](const op::Sleep&) -> Result<void> {
                state.set_sleep(true, t);
                return {};
            },
            [&](const op::WakeUp&) -> Result<void> {
                state.set_sleep(false, t);
                return {};
            },
            [&](const op::HomeStage&) -> Result<void> { return state.home_stage(t); },
            [&](const op::FastForward&) -> Result<void> { return {}; },
            [&](const op::SetSamples& o) -> Result<void> {
                return state.set_samples(o.samples, o.clear_edits, t);
            },
            [&](const op::AutoFunction&) -> Result<void> {
                // AutoFunction is always refused at this level, whatever its fields.
                return CoreError::refused("sim.auto_via_gateway");
            },
            [&](const op::GrabImage&) -> Result<void> { return {}; },
            [&](const op::TakeOver&) -> Result<void> { return {}; },
        },
        op);
}

State replay(const std::vector<Recorded>& ops, std::size_t n, Instant start) {
    State state = State::create(start);
    // A count past the end is clamped, so passing a huge n replays every entry. An n of 0 returns
    // the freshly created state.
    n = std::min(n, ops.size());
    for (std::size_t i = 0; i < n; ++i) {
        const Recorded& entry = ops[i];
        // Each entry's time counts in seconds from start and passes through clamp_recorded_time
        // before it is added.
        const Instant at = add_seconds(start, clamp_recorded_time(entry.t));
        // The state is advanced to the entry's instant before apply, so the operation acts on the
        // state as it stood then. apply's result is discarded, so a refused entry does not stop
        // the replay.
        state.advance(at);
        (void)apply(state, entry.op, at);
        state.advance(at);
    }
    return state;
}

}  // namespace korvel::session
