#pragma once
// Applies operations to a state and replays recorded ones.

#include <cstddef>
#include <optional>
#include <vector>

#include "core/model/operation.hpp"
#include "core/model/recording.hpp"
#include "core/state/state.hpp"

namespace korvel::session {

// Applies one operation at t. On error the state is as it was; the caller still advances and records.
Result<void> apply(State& state, const Operation& op, Instant t);

// A fresh state at `start` with the first n entries applied at their recorded times.
State replay(const std::vector<Recorded>& ops, std::size_t n, Instant start);

}  // namespace korvel::session
