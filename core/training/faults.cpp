/*
 * Turns a scenario's fault table into operations. draw_faults walks the table in order and skips
 * rows whose `from` is above the difficulty. For each other row it picks a size range by
 * difficulty and draws a size from a sequence seeded for that row. fault_operation then maps the
 * kind and size to one SetBeam, MoveStage, SetGas, SetSamples or SetMachine operation, built on
 * the start view. scenario_opening first replays the machine and start operations at t 0 and lets
 * the stage settle, so the faults are drawn on that instrument.
 */
#include "core/training/faults.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/base/angles.hpp"
#include "core/instrument/column.hpp"
#include "core/state/session.hpp"
#include "core/state/state.hpp"

namespace korvel {

namespace {

// The SplitMix64 sequence: small, fast, and the same on every machine.
class Draws {
public:
    // The whole sequence follows from the seed alone, which is what makes a saved exam's opening
    // reproducible.
    explicit Draws(std::uint64_t seed) : state_(seed) {}
    // Uniform in [0, 1).
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    // Each call moves the state by a fixed step and mixes it; the state is the only thing that
    // changes.
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }

private:
    std::uint64_t state_;
};

// Every fault draws from its own sequence, so that adding a row to a table leaves the draws
// of the rows before it as they were.
Draws draws_for(std::uint64_t seed, std::size_t row, FaultKind kind) {
    // Row + 1 keeps row 0 from dropping the row term. The kind goes into the top byte, so two
    // kinds in the same row still get different sequences.
    return Draws(seed ^ (0x6a09e667f3bcc909ull * (row + 1)) ^
                 (std::uint64_t{static_cast<std::uint8_t>(kind)} << 56));
}

constexpr double kPi = std::numbers::pi;

// Moves v by a vector of length `size` at `angle`, then clamps each component to ±limit. For
// example, v = {0, 0}, size 0.1 and angle 0 give {0.1, 0}.
std::array<double, 2> turned(std::array<double, 2> v, double size, double angle, double limit) {
    return {std::clamp(v[0] + size * std::cos(angle), -limit, limit),
            std::clamp(v[1] + size * std::sin(angle), -limit, limit)};
}

Operation beam_update(Beam beam, ColumnUpdate update) { return op::SetBeam{beam, std::move(update)}; }

// A grid of 2 picks grid2; an absent grid, or any other number, picks grid1.
GridConfig& grid_of(SpecimenConfig& samples, const FaultSpec& fault) {
    return fault.grid.value_or(1) == 2 ? samples.grid2 : samples.grid1;
}

// Live values that later faults of the same kind build on.
struct Drawn {
    StateView view;
    SpecimenConfig samples;
    Machine machine;
};

std::optional<Operation> fault_operation(const FaultSpec& fault, double size, Draws& draws, Drawn& d) {
    // The sign and the angle are drawn for every kind, whether or not it uses them. This keeps the
    // draw count before each kind's own draws fixed.
    const double sign = draws.unit() < 0.5 ? -1.0 : 1.0;
    const double angle = 2.0 * kPi * draws.unit();
    switch (fault.kind) {
        case FaultKind::sem_defocus:
        case FaultKind::fib_defocus: {
            const Beam beam = fault.kind == FaultKind::sem_defocus ? Beam::electron : Beam::ion;
            const BeamState& b = d.view.beam(beam);
            ColumnUpdate u;
            // The new working distance is the beam's current sample distance pushed by ±size,
            // clamped into the allowed working-distance range.
            u.working_distance =
                std::clamp(b.sample_distance + sign * size, kWorkingDistanceMin_m, kWorkingDistanceMax_m);
            return beam_update(beam, u);
        }
        case FaultKind::sem_astigmatism:
        case FaultKind::fib_astigmatism: {
            const Beam beam = fault.kind == FaultKind::sem_astigmatism ? Beam::electron : Beam::ion;
            ColumnUpdate u;
            u.stigmator = turned(d.view.beam(beam).stigmator, size, angle, stigmator_limit(beam));
            return beam_update(beam, u);
        }
        case FaultKind::sem_beam_shift:
        case FaultKind::fib_beam_shift: {
            const Beam beam = fault.kind == FaultKind::sem_beam_shift ? Beam::electron : Beam::ion;
            ColumnUpdate u;
            u.beam_shift = turned(d.view.beam(beam).beam_shift, size, angle, 5e-5);
            return beam_update(beam, u);
        }
        case FaultKind::sem_levels: {
            const BeamState& b = d.view.electron;
            ColumnUpdate u;
            u.brightness = std::clamp(b.brightness + sign * size, 0.02, 0.98);
            // The contrast takes a third draw, so its sign does not follow the brightness's; both
            // stay within [0.02, 0.98].
            u.contrast = std::clamp(b.contrast + (draws.unit() < 0.5 ? -size : size), 0.02, 0.98);
            return beam_update(Beam::electron, u);
        }
        case FaultKind::sem_scan_rotation: {
            ColumnUpdate u;
            u.scan_rotation = wrap_angle(d.view.electron.scan_rotation + sign * size);
            return beam_update(Beam::electron, u);
        }
        case FaultKind::stage_offset: {
            StageMove move;
            move.x = size * std::cos(angle);
            move.y = size * std::sin(angle);
            move.relative = true;
            return op::MoveStage{move};
        }
        case FaultKind::z_error: {
            StageMove move;
            move.z = sign * size;
            move.relative = true;
            return op::MoveStage{move};
        }
        case FaultKind::stage_rotation: {
            StageMove move;
            move.rotation = sign * size;
            move.relative = true;
            return op::MoveStage{move};
        }
        case FaultKind::gis_cold: {
            GasUpdate u;
            u.heat = false;
            return op::SetGas{fault.gas.value_or(Gas::pt_dep), u};
        }
        case FaultKind::grid_rotation:
            // The rotation is set to ±size outright, not added to the grid's current rotation.
            grid_of(d.samples, fault).rotation = sign * size;
            return op::SetSamples{d.samples, false};
        case FaultKind::load_layout:
            // Any layout but the usual one (0).
            grid_of(d.samples, fault).layout = 1u + static_cast<std::uint32_t>(draws.next() % 0x7fffffffu);
            return op::SetSamples{d.samples, false};
        case FaultKind::ion_misalignment:
            d.machine.condition.ion_misalignment = {size * std::cos(angle), size * std::sin(angle)};
            return op::SetMachine{d.machine};
        case FaultKind::needle_offset: {
            // A direction over the whole sphere.
            const double z = 2.0 * draws.unit() - 1.0;
            const double r = std::sqrt(std::max(1.0 - z * z, 0.0));
            d.machine.condition.needle_offset = size * Vec3{r * std::cos(angle), r * std::sin(angle), z};
            return op::SetMachine{d.machine};
        }
        case FaultKind::eucentric_error:
            d.machine.condition.eucentric_error = sign * size;
            return op::SetMachine{d.machine};
        case FaultKind::stage_drift:
            d.machine.condition.stage_drift = size;
            d.machine.condition.drift_direction = wrap_angle(angle);
            return op::SetMachine{d.machine};
        case FaultKind::weak_weld:
            // The weld strength is 1 − size, never below 0.05. For example, size 0.7 gives 0.3.
            d.machine.condition.weld_strength = std::clamp(1.0 - size, 0.05, 1.0);
            return op::SetMachine{d.machine};
    }
    // Reached only for a FaultKind value outside the listed cases, which then yields no operation.
    return std::nullopt;
}

}  // namespace

// Index 0, 1 and 2 serve difficulty 1, 2 and 3. gis_cold and load_layout get a single zero range
// because their operations ignore the size.
std::vector<FaultRange> default_fault_levels(FaultKind kind) {
    switch (kind) {
        case FaultKind::sem_defocus: return {{8e-6, 2e-5}, {2e-5, 6e-5}, {6e-5, 1.5e-4}};
        case FaultKind::sem_astigmatism: return {{0.02, 0.05}, {0.05, 0.12}, {0.12, 0.3}};
        case FaultKind::sem_beam_shift:
        case FaultKind::fib_beam_shift: return {{2e-6, 5e-6}, {5e-6, 1.2e-5}, {1.2e-5, 2.5e-5}};
        case FaultKind::sem_levels: return {{0.1, 0.2}, {0.2, 0.3}, {0.3, 0.4}};
        case FaultKind::sem_scan_rotation:
            return {{radians(5), radians(15)}, {radians(15), radians(45)}, {radians(45), radians(120)}};
        case FaultKind::fib_defocus: return {{1e-5, 3e-5}, {3e-5, 8e-5}, {8e-5, 2e-4}};
        case FaultKind::fib_astigmatism: return {{0.2, 0.5}, {0.5, 1.0}, {1.0, 2.0}};
        case FaultKind::stage_offset: return {{1e-5, 3e-5}, {3e-5, 1e-4}, {1e-4, 3e-4}};
        case FaultKind::z_error: return {{5e-6, 1.5e-5}, {1.5e-5, 4e-5}, {4e-5, 1e-4}};
        case FaultKind::stage_rotation:
            return {{radians(2), radians(5)}, {radians(5), radians(15)}, {radians(15), radians(40)}};
        case FaultKind::gis_cold:
        case FaultKind::load_layout: return {{0.0, 0.0}};
        case FaultKind::grid_rotation:
            return {{radians(3), radians(10)}, {radians(10), radians(25)}, {radians(25), radians(45)}};
        case FaultKind::ion_misalignment: return {{3e-6, 8e-6}, {8e-6, 2e-5}, {2e-5, 4e-5}};
        case FaultKind::needle_offset: return {{1e-5, 3e-5}, {3e-5, 8e-5}, {8e-5, 1.5e-4}};
        case FaultKind::eucentric_error: return {{6e-6, 1.5e-5}, {1.5e-5, 3e-5}, {3e-5, 6e-5}};
        case FaultKind::stage_drift: return {{2e-8, 5e-8}, {5e-8, 1.2e-7}, {1.2e-7, 3e-7}};
        case FaultKind::weak_weld: return {{0.3, 0.5}, {0.5, 0.7}, {0.7, 0.85}};
    }
    return {{0.0, 0.0}};
}

std::vector<Operation> scenario_opening(const Scenario& scenario, Machine machine, std::uint64_t seed,
                                        std::uint32_t difficulty) {
    // The trainee's machine enters with its condition cleared, so faults from an earlier run never
    // carry over.
    machine.condition = MachineCondition{};
    std::vector<Operation> ops{op::SetMachine{machine}};
    ops.insert(ops.end(), scenario.start.begin(), scenario.start.end());
    // Difficulty 0 needs no replay, because draw_faults would return nothing.
    if (difficulty == 0) return ops;
    // The instrument as the start leaves it once the stage has got where the start sends it,
    // for the faults to be drawn on (they are applied at t 0 all the same).
    std::vector<Recorded> entries;
    // Every start operation is recorded at time 0 with no outcome, as if the gateway had applied
    // them all at once.
    for (const Operation& op : ops) entries.push_back(Recorded{0.0, op, std::nullopt, false, {}, 0.0});
    const Instant origin{0};
    State prepared = session::replay(entries, entries.size(), origin);
    // How long the pending stage move still needs; with no such span the instrument is taken as
    // settled at the origin.
    const Instant settled = origin + prepared.fast_forward_span({Pending::stage}, origin).value_or(0);
    prepared.advance(settled);
    for (Operation& op : draw_faults(scenario.faults, prepared.view(settled), seed, difficulty)) {
        ops.push_back(std::move(op));
    }
    return ops;
}

std::vector<Operation> draw_faults(const std::vector<FaultSpec>& table, const StateView& start,
                                   std::uint64_t seed, std::uint32_t difficulty) {
    std::vector<Operation> ops;
    if (difficulty == 0) return ops;
    // The beam and stage faults read the start view. Sample and machine faults build on d's
    // copies, which earlier rows may already have changed.
    Drawn d{start, start.samples, start.machine};
    for (std::size_t row = 0; row < table.size(); ++row) {
        const FaultSpec& fault = table[row];
        if (difficulty < fault.from) continue;
        const std::vector<FaultRange> levels =
            fault.levels.empty() ? default_fault_levels(fault.kind) : fault.levels;
        // Difficulty above the number of levels uses the last level. With three levels, difficulty
        // 2 takes index 1 and difficulty 5 takes index 2.
        const FaultRange range = levels[std::min<std::size_t>(difficulty, levels.size()) - 1];
        Draws draws = draws_for(seed, row, fault.kind);
        // A uniform draw inside the range. For example, {2e-5, 6e-5} with a draw of 0.25 gives
        // 3e-5.
        const double size = range[0] + (range[1] - range[0]) * draws.unit();
        if (std::optional<Operation> op = fault_operation(fault, size, draws, d))
            ops.push_back(std::move(*op));
    }
    return ops;
}

}  // namespace korvel
