#pragma once
// Gas injection: five ports (crucible heater, needle, valve), flash coats and the precursor cure map.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/time.hpp"
#include "core/base/vec3.hpp"
#include "core/model/material.hpp"
#include "core/model/operation.hpp"
#include "core/scene/scene.hpp"

namespace korvel {

enum class Heat : std::uint8_t { cold, heating, warm };

// Fixed properties of one gas.
struct GasConstants {
    double working_temperature;          // degrees Celsius; also the start setpoint
    double highest_setpoint;             // degrees Celsius
    std::optional<Material> flash;       // material of the flash layer; none for the etch gas
    double thickness_per_dose;           // m per unit dose
};

const GasConstants& gas_constants(Gas gas);

struct GisPort {
    Instant since;
    double temperature_at_since = 22.0;  // degrees Celsius
    std::optional<Instant> open_since;   // absent: valve shut
    double setpoint = 0.0;               // degrees Celsius
    double flow = 100.0;                 // percent
    bool heat = false;
    bool inserted = false;
    Gas gas = Gas::pt_dep;

    // Crucible temperature at t (20 s relaxation towards the setpoint, or 22 degrees with the heater off).
    double temperature(Instant t) const;
    // Dose that has flowed since the valve opened, evaluated with the present flow and
    // temperature; absent while shut.
    std::optional<double> open_dose(Instant t) const;
};

// One element of the state view's `gis` list.
struct GisPortState {
    Gas gas = Gas::pt_dep;
    Heat heat = Heat::cold;
    double heat_progress = 0.0;
    double setpoint = 0.0;
    double working_temperature = 0.0;
    double flux = 0.0;
    bool inserted = false;
    bool open = false;
    double temperature = 0.0;
    double flow = 0.0;
    friend bool operator==(const GisPortState&, const GisPortState&) = default;
};

// A rectangle of the cure map (holder coordinates); `dose` holds a rate in a running exposure.
struct CureField {
    double half_width = 0.0;
    double half_height = 0.0;
    Vec3 centre;
    Vec3 right;
    Vec3 up;
    double dose = 0.0;
    friend bool operator==(const CureField&, const CureField&) = default;
};

using GisPorts = std::array<GisPort, kGasCount>;

// A gas with the dose that flowed through its valve.
struct GasDose {
    Gas gas = Gas::pt_dep;
    double dose = 0.0;
    friend bool operator==(const GasDose&, const GasDose&) = default;
};

// The settled cure map holds at most this many fields.
inline constexpr std::size_t kMaxCureFields = 16;

// The inserted gas nozzle in chamber coordinates: the direction from its tip up along it, and
// its tip (m), 250 µm out along that axis from the point the beams meet.
inline constexpr Vec3 kGisNozzleAxis{-0.5529383808728129, 0.5529383808728129, 0.6233123566202617};
inline constexpr Vec3 kGisNozzleTip{-1.3823459521820322e-4, 1.3823459521820322e-4, 1.5582808915506544e-4};

namespace gis {

GisPorts initial_ports(Instant t0);
std::vector<GisPortState> port_views(const GisPorts& ports, Instant t);
// Every open valve with its dose so far, in port order.
std::vector<GasDose> open_doses(const GisPorts& ports, Instant t);
// Checks and applies one port update. Success carries the valve this call shut, with its dose.
Result<std::optional<GasDose>> set_gas(GisPorts& ports, Gas gas, const GasUpdate& update, Instant t);
// Heaters off, needles out, valves shut; returns the valves that were open with their doses.
std::vector<GasDose> close_all(GisPorts& ports, Instant t);

// The flash layer a dose of this gas lays down; none for the etch gas.
std::optional<Edit> flash_coat(const GasDose& dose);
// The flash layers of the open valves so far, in port order (shown by views until the valves shut).
std::vector<Edit> open_coats(const GisPorts& ports, Instant t);

// A running exposure: the footprint with its dose rate, weight * current / area.
CureField exposure(const CureField& footprint, double weight, double current);
// The settled cure map at t: `fields` plus the dose the exposures gave from `since` to t.
std::vector<CureField> cure_fields_at(const std::vector<CureField>& fields,
                                      const std::vector<CureField>& exposures, Instant since, Instant t);
}  // namespace gis

// Cured fraction (0..1) of the precursor at p (holder coordinates).
double cured_at(const std::vector<CureField>& fields, Vec3 p);

}  // namespace korvel
