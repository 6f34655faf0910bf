#pragma once
// Seeded faults: what a scenario's fault table draws for a seed and a difficulty, as the
// operations that set it. The draw is a pure function of the table, the instrument as the start
// operations left it, the seed and the difficulty, so the same seed gives the same start.

#include <cstdint>
#include <vector>

#include "core/model/operation.hpp"
#include "core/state/view.hpp"
#include "core/training/scenario.hpp"

namespace korvel {

// The operations that put the drawn faults into the instrument, in table order, to be applied
// at the start right after the start operations; none at difficulty 0. `start` is the view
// right after the start operations.
std::vector<Operation> draw_faults(const std::vector<FaultSpec>& table, const StateView& start,
                                   std::uint64_t seed, std::uint32_t difficulty);

// Everything a scenario's run starts with, all at t 0: set_machine with the trainee's machine
// (its condition reset to the instrument as built), the scenario's start operations, and the
// faults drawn for the seed and difficulty on the instrument those leave (none at difficulty 0).
std::vector<Operation> scenario_opening(const Scenario& scenario, Machine machine, std::uint64_t seed,
                                        std::uint32_t difficulty);

// The size ranges a kind takes at difficulty 1, 2 and 3 when its table entry names none.
std::vector<FaultRange> default_fault_levels(FaultKind kind);

}  // namespace korvel
