#pragma once
// Chamber vacuum, cryo stage and sleep: closed-form laws of simulated time.

#include <cstdint>
#include <optional>

#include "core/base/time.hpp"
#include "core/model/operation.hpp"

namespace korvel {

enum class VacuumState : std::uint8_t { vented, pumping, pumped, venting };

// The `systems` record of the state view.
struct SystemsState {
    VacuumState vacuum = VacuumState::pumped;
    double chamber_pressure = 0.0;     // Pa
    double gun_pressure = 0.0;         // Pa
    double ion_column_pressure = 0.0;  // Pa
    double n2_flow = 0.0;
    bool heat_exchanger_in = false;
    double dewar_level = 0.0;
    bool shield_in = false;
    double stage_temperature = 0.0;    // degrees Celsius
    double shield_temperature = 0.0;   // degrees Celsius
    double contamination = 0.0;        // m
    bool devitrified = false;
    bool sleeping = false;
    bool homed = false;
    friend bool operator==(const SystemsState&, const SystemsState&) = default;
};

struct Systems {
    Instant vacuum_since;
    double dewar_level = 1.0;
    Instant dewar_since;
    double frost = 0.0;  // m
    Instant frost_since;
    double stage_from = -184.94736842105263;
    double stage_target = -184.94736842105263;
    double stage_tau = 600.0;
    Instant stage_since;
    double shield_from = -188.94736842105263;
    double shield_target = -188.94736842105263;
    double shield_tau = 600.0;
    Instant shield_since;
    double n2_flow = 190.0;
    double contamination = 0.0;  // m
    bool heat_exchanger_in = true;
    bool shield_in = true;
    bool devitrified = false;
    bool sleeping = false;
    bool homed = false;
    VacuumState vacuum = VacuumState::pumped;

    static Systems initial(Instant t0);

    double chamber_pressure(Instant t) const;
    double stage_temperature(Instant t) const;
    double shield_temperature(Instant t) const;
    // Frost growth rate (m/s) judged at t.
    double frost_rate(Instant t) const;
    // Frost grown on the cold stage by t and not yet moved into the scene (m).
    double frost_at(Instant t) const;
    // Dewar level at t, drained by the flow since dewar_since (not stored).
    double dewar_at(Instant t) const;
    void update_cryo(Instant t);
    void advance(Instant t, bool vitreous);
    bool cryo_busy(Instant t) const;
    bool vacuum_busy(Instant t) const;
    void pump(Instant t);
    Result<void> vent(Instant t);
    SystemsState view(Instant t) const;
};

// The chamber counts as pumped below this pressure.
inline constexpr double kGoodVacuum = 0.01;  // Pa

// Frost thinner than this is not a layer of the scene (nor of a view's scene) yet.
inline constexpr double kFrostLayerMin = 2e-10;  // m

}  // namespace korvel
