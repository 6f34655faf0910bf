#include "core/instrument/systems.hpp"

#include <algorithm>
#include <cmath>

namespace korvel {

namespace {

// log10 of atmosphere over the pumped base pressure, 1e5 Pa / 2e-4 Pa.
constexpr double kDecades = 8.698970004336019;
constexpr double kAtmosphere = 1e5;    // Pa
constexpr double kBasePressure = 2e-4;  // Pa
constexpr double kPumpSeconds = 240.0;
constexpr double kVentSeconds = 180.0;

constexpr double kRoomTemperature = 22.0;   // degrees Celsius
constexpr double kVentWarmEnough = 20.0;    // degrees Celsius
constexpr double kFrostBelow = -150.0;      // degrees Celsius
constexpr double kDevitrifyAbove = -135.0;  // degrees Celsius
constexpr double kCoolingTau = 600.0;       // s
constexpr double kWarmingTau = 1800.0;      // s

constexpr double kFrostRateShielded = 3e-9 / 3600.0;  // m/s, 3 nm per hour
constexpr double kFrostRateOpen = 1.25e-11;           // m/s, 45 nm per hour

double relax(double from, double target, double tau, Instant since, Instant t) {
    return target + (from - target) * std::exp(-seconds_since(since, t) / tau);
}

}  // namespace

Systems Systems::initial(Instant t0) {
    Systems s;
    s.vacuum_since = t0;
    s.dewar_since = t0;
    s.frost_since = t0;
    s.stage_since = t0;
    s.shield_since = t0;
    return s;
}

double Systems::chamber_pressure(Instant t) const {
    const double s = seconds_since(vacuum_since, t);
    switch (vacuum) {
        case VacuumState::vented: return kAtmosphere;
        case VacuumState::pumped: return kBasePressure;
        case VacuumState::pumping:
            return std::max(kAtmosphere * std::pow(10.0, -kDecades * s / kPumpSeconds), kBasePressure);
        case VacuumState::venting:
            return std::min(kBasePressure * std::pow(10.0, kDecades * s / kVentSeconds), kAtmosphere);
    }
    return kAtmosphere;
}

double Systems::stage_temperature(Instant t) const {
    return relax(stage_from, stage_target, stage_tau, stage_since, t);
}

double Systems::shield_temperature(Instant t) const {
    return relax(shield_from, shield_target, shield_tau, shield_since, t);
}

double Systems::frost_rate(Instant t) const {
    if (stage_temperature(t) < kFrostBelow && vacuum != VacuumState::vented) {
        return shield_in ? kFrostRateShielded : kFrostRateOpen;
    }
    return 0.0;
}

double Systems::frost_at(Instant t) const { return frost + seconds_since(frost_since, t) * frost_rate(t); }

double Systems::dewar_at(Instant t) const {
    if (!heat_exchanger_in) return dewar_level;
    const double h = seconds_since(dewar_since, t) / 3600.0;
    return std::max(dewar_level - 0.0045 * n2_flow * h / 25.0, 0.0);
}

void Systems::update_cryo(Instant t) {
    // Frost and contamination, at the rate judged at t.
    const double grown = seconds_since(frost_since, t) * frost_rate(t);
    frost += grown;
    contamination += grown;
    frost_since = t;
    // The dewar level at t.
    dewar_level = dewar_at(t);
    dewar_since = t;
    // Targets for the present settings.
    double stage_goal = kRoomTemperature;
    double shield_goal = kRoomTemperature;
    if (n2_flow > 0.0 && dewar_level > 0.0 && heat_exchanger_in) {
        stage_goal = std::min(2100.0 / n2_flow - 196.0, kRoomTemperature);
        shield_goal = std::max(stage_goal - 4.0, -196.0);
    }
    // Re-base both laws at t so the curves stay continuous.
    const double stage_now = stage_temperature(t);
    stage_from = stage_now;
    stage_since = t;
    stage_target = stage_goal;
    stage_tau = stage_goal < stage_now ? kCoolingTau : kWarmingTau;
    const double shield_now = shield_temperature(t);
    shield_from = shield_now;
    shield_since = t;
    shield_target = shield_goal;
    shield_tau = shield_goal < shield_now ? kCoolingTau : kWarmingTau;
}

void Systems::advance(Instant t, bool vitreous) {
    // Finished pumping or venting phases.
    const double s = seconds_since(vacuum_since, t);
    if (vacuum == VacuumState::pumping && s >= kPumpSeconds) vacuum = VacuumState::pumped;
    if (vacuum == VacuumState::venting && s >= kVentSeconds) vacuum = VacuumState::vented;
    // A dewar that ran dry since the last look: both temperatures start warming from here.
    if (heat_exchanger_in && dewar_level > 0.0 && !(dewar_at(t) > 0.0)) update_cryo(t);
    // A vitreous sample warmer than the devitrification point is spoilt for good.
    if (vitreous && stage_temperature(t) > kDevitrifyAbove) devitrified = true;
}

bool Systems::cryo_busy(Instant t) const {
    return std::fabs(stage_temperature(t) - stage_target) > 1.0 ||
           std::fabs(shield_temperature(t) - shield_target) > 1.0;
}

bool Systems::vacuum_busy(Instant t) const {
    const double s = seconds_since(vacuum_since, t);
    return (vacuum == VacuumState::pumping && s < kPumpSeconds) ||
           (vacuum == VacuumState::venting && s < kVentSeconds);
}

void Systems::pump(Instant t) {
    if (vacuum == VacuumState::pumping || vacuum == VacuumState::pumped) return;
    update_cryo(t);
    // Back-date the start so that pumping continues from the pressure reached.
    const double p = chamber_pressure(t);
    const double f = std::clamp(std::log10(kAtmosphere / p) / kDecades, 0.0, 1.0);
    vacuum = VacuumState::pumping;
    vacuum_since = t - nanos_from_seconds(f * kPumpSeconds);
}

Result<void> Systems::vent(Instant t) {
    if (stage_temperature(t) < kVentWarmEnough) {
        return CoreError::refused("sim.vent_cold_stage");
    }
    if (vacuum == VacuumState::pumping || vacuum == VacuumState::pumped) {
        update_cryo(t);
        // Back-date the start so that venting continues from the pressure reached.
        const double p = chamber_pressure(t);
        const double f = std::clamp(std::log10(p / kBasePressure) / kDecades, 0.0, 1.0);
        vacuum = VacuumState::venting;
        vacuum_since = t - nanos_from_seconds(f * kVentSeconds);
    }
    return {};
}

SystemsState Systems::view(Instant t) const {
    SystemsState v;
    v.vacuum = vacuum;
    v.chamber_pressure = chamber_pressure(t);
    v.gun_pressure = 5e-8;
    v.ion_column_pressure = vacuum == VacuumState::pumped ? 3e-6 : 3e-6 + 1e-6 * v.chamber_pressure;
    v.n2_flow = n2_flow;
    v.heat_exchanger_in = heat_exchanger_in;
    v.dewar_level = dewar_at(t);
    v.shield_in = shield_in;
    v.stage_temperature = stage_temperature(t);
    v.shield_temperature = shield_temperature(t);
    v.contamination = contamination + seconds_since(frost_since, t) * frost_rate(t);
    v.devitrified = devitrified;
    v.sleeping = sleeping;
    v.homed = homed;
    return v;
}

}  // namespace korvel
