/*
 * Runs operations on the session state. operate turns anything thrown into an internal-error text
 * and dispatches by kind; apply_and_record advances the state to the operation's instant, applies
 * and logs it. Simulated time is the monotonic clock plus clock_offset_, which fast-forward
 * raises, and restore replays a recording. When both locks are held, state_mutex_ is taken before
 * log_mutex_.
 */
#include "core/gateway.hpp"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "core/session.hpp"

namespace korvel {

namespace {

// Merges the lambdas given to std::visit into one visitor, each handling its own operation type.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

CoreError internal_error(const char* what) {
    return CoreError::refused_detail(std::string("internal error: ") + what);
}

}  // namespace

// A grabbed image carries its state view, so either alternative yields one; the variant is moved
// from.
StateView Outcome::into_state() && {
    if (auto* image = std::get_if<GrabbedImage>(&v_)) return std::move(image->state);
    return std::get<StateView>(std::move(v_));
}

std::optional<GrabbedImage> Outcome::into_image() && {
    if (auto* image = std::get_if<GrabbedImage>(&v_)) return std::move(*image);
    return std::nullopt;
}

const StateView& Outcome::state() const {
    if (const auto* image = std::get_if<GrabbedImage>(&v_)) return image->state;
    return std::get<StateView>(v_);
}

Gateway::Gateway(State state) : state_(std::move(state)) {
    const char* renderer = std::getenv("KORVEL_RENDERER");
    // Only the exact value "cpu" of KORVEL_RENDERER turns the GPU off; unset or any other value
    // allows it.
    gpu_allowed_ = !(renderer != nullptr && std::string_view(renderer) == "cpu");
    // No GPU renderer is built into this program yet: images are rendered on the processor.
    log_.started = monotonic_now();
}

Gateway Gateway::create_default() { return Gateway(State::create(monotonic_now())); }

std::string Gateway::renderer_name() const { return "CPU"; }

// The offset is copied under offset_mutex_ and the clock is read outside it; the sum saturates
// instead of overflowing.
Instant Gateway::now() const {
    std::int64_t offset;
    {
        std::lock_guard lock(offset_mutex_);
        offset = clock_offset_;
    }
    return monotonic_now() + offset;
}

std::int64_t Gateway::clock_offset_ns() const {
    std::lock_guard lock(offset_mutex_);
    return clock_offset_;
}

StateView Gateway::snapshot(Instant t) {
    std::lock_guard lock(state_mutex_);
    state_.advance(t);
    return state_.view(t);
}

Result<Outcome> Gateway::operate(const Operation& op) {
    // Nothing a call throws may take the gateway down: the locks are scoped, so they are
    // released on the way out, and the caller gets a text.
    try {
        return operate_locked_paths(op);
    } catch (const std::exception& e) {
        return internal_error(e.what());
    } catch (...) {
        return internal_error("unknown failure");
    }
}

Result<Outcome> Gateway::operate_locked_paths(const Operation& op) {
    // One instant is read up front, so every branch of the operation works at the same time t.
    const Instant t = now();
    return std::visit(
        Overloaded{
            [&](const op::GetState&) -> Result<Outcome> { return Outcome(snapshot(t)); },
            [&](const op::FastForward& ff) -> Result<Outcome> {
                std::optional<std::int64_t> span;
                {
                    std::lock_guard lock(state_mutex_);
                    state_.advance(t);
                    span = state_.fast_forward_span(ff.which, t);
                }
                // No span to skip: nothing is changed or logged, and the caller gets the current
                // view.
                if (!span) return Outcome(snapshot(t));
                {
                    std::lock_guard lock(offset_mutex_);
                    // Raising the offset moves every later now() forward by the span as well.
                    clock_offset_ = saturating_add(clock_offset_, *span);
                }
                return apply_and_record(op, t + *span);
            },
            [&](const op::AutoFunction&) -> Result<Outcome> {
                return CoreError::refused("not available yet");
            },
            [&](const op::GrabImage&) -> Result<Outcome> {
                return CoreError::refused("not available yet");
            },
            [&](const auto&) -> Result<Outcome> { return apply_and_record(op, t); },
        },
        op);
}

Result<Outcome> Gateway::apply_and_record(const Operation& op, Instant t) {
    std::lock_guard state_lock(state_mutex_);
    state_.advance(t);
    std::optional<CoreError> result = session::apply(state_, op, t);
    // The second advance brings the state, as changed by the operation, up to t before the view is
    // taken.
    state_.advance(t);
    StateView view = state_.view(t);
    {
        std::lock_guard log_lock(log_mutex_);
        Recorded entry;
        entry.t = seconds_since(log_.started, t);
        entry.op = op;
        if (result) entry.error = result->text();
        entry.touch = view.touch.has_value();
        entry.stage = view.stage;
        entry.ion_surface_angle = view.ion.surface_angle;
        log_.ops.push_back(std::move(entry));
    }
    // A refused operation is still logged with its error text; the caller gets the error rather
    // than the view.
    if (result) return *result;
    return Outcome(std::move(view));
}

Recording Gateway::recording_current() const {
    std::lock_guard lock(log_mutex_);
    Recording r;
    r.version = 1;
    r.scenario = log_.scenario;
    r.ops = log_.ops;
    return r;
}

void Gateway::restore(const Recording& recording, std::uint64_t upto) {
    const Instant present = now();
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(recording.ops.size(), upto));
    // Example: when the clamped time of the last kept entry is 30 s, start is 30 s before now, so
    // that entry falls at the present.
    const double k = n > 0 ? clamp_recorded_time(recording.ops[n - 1].t) : 0.0;
    const Instant start = present - nanos_from_seconds(k);
    State fresh = session::replay(recording.ops, n, start);

    // The replay runs before any lock is taken; only the swap into state_ and the log rewrite hold
    // them.
    std::lock_guard state_lock(state_mutex_);
    state_ = std::move(fresh);
    {
        std::lock_guard log_lock(log_mutex_);
        log_.ops.assign(recording.ops.begin(), recording.ops.begin() + static_cast<std::ptrdiff_t>(n));
        log_.started = start;
        log_.scenario = recording.scenario;
    }
    // The frame cache, once images are rendered here, is emptied at this point too.
}

void Gateway::training_stop() {
    std::lock_guard lock(log_mutex_);
    log_.scenario.reset();
}

}  // namespace korvel
