/*
 * Models the gas injection ports: the crucible temperature of each port, the gas dose let through
 * an open valve, and the cure fields that beam exposure builds up. A port's temperature follows an
 * exponential approach from the value stored at `since` toward its setpoint, or toward room
 * temperature when unheated. Any change to heat or setpoint first rebases that curve at the change
 * time, so the temperature stays continuous. `set_gas` runs every check before it changes
 * anything. When a valve shuts it returns the dose accrued under the settings in force until then,
 * and `flash_coat` turns such a dose into a coat edit for gases that deposit one.
 */
#include "core/instrument/gis.hpp"

#include <algorithm>
#include <cmath>

namespace korvel {

namespace {

constexpr double kRoomTemperature = 22.0;  // degrees Celsius
// Each tau closes about 63% of the gap. Heating from 22 toward 65 reaches 65 + (22 - 65)·e^-1 ≈
// 49.2 after 20 s.
constexpr double kCrucibleTau = 20.0;      // s
constexpr double kWarmWithin = 0.5;        // degrees Celsius
constexpr double kFlowMin = 0.01;          // percent
constexpr double kFlowMax = 100.0;         // percent

// `gas_constants` looks entries up by the numeric Gas value, so this order follows the enum; the
// trailing comments name each gas.
constexpr std::array<GasConstants, kGasCount> kGases = {{
    {40.0, 65.0, Material::PtPrecursor, 1e-7},      // pt_dep
    {45.0, 70.0, Material::Carbon, 1e-8},           // c_dep
    {65.0, 90.0, Material::PlatinumSputter, 1e-8},  // w_dep
    {40.0, 65.0, Material::Oxide, 1e-8},            // ins_dep
    {22.0, 47.0, std::nullopt, 0.0},                // enh_etch
}};

GisPort* find_port(GisPorts& ports, Gas gas) {
    for (GisPort& port : ports) {
        if (port.gas == gas) return &port;
    }
    return nullptr;
}

// A squared length below 1e-24 means the points lie within 1e-12 m of each other.
bool same_vector(Vec3 a, Vec3 b) { return length_squared(a - b) < 1e-24; }

// Same rectangle of the map: the height is not compared.
bool same_field(const CureField& a, const CureField& b) {
    return std::fabs(a.half_width - b.half_width) < 1e-12 && same_vector(a.centre, b.centre) &&
           same_vector(a.right, b.right) && same_vector(a.up, b.up);
}

GisPortState port_view(const GisPort& port, Instant t) {
    const GasConstants& c = gas_constants(port.gas);
    const double temperature = port.temperature(t);
    GisPortState v;
    v.gas = port.gas;
    const double off = std::fabs(temperature - port.setpoint);
    if (port.heat && off < kWarmWithin) {
        v.heat = Heat::warm;
        v.heat_progress = 1.0;
    } else if (port.heat) {
        v.heat = Heat::heating;
        // The floor keeps the division finite when the setpoint equals room temperature. At 49.2
        // with setpoint 65, off = 15.8 and span = 43, giving progress ≈ 0.63.
        const double span = std::max(std::fabs(port.setpoint - kRoomTemperature), kWarmWithin);
        v.heat_progress = std::clamp(1.0 - off / span, 0.0, 1.0);
    } else {
        // A crucible still hot after its heater went off counts as cold.
        v.heat = Heat::cold;
        v.heat_progress = 0.0;
    }
    v.setpoint = port.setpoint;
    v.working_temperature = c.working_temperature;
    // Flux doubles for every 10 degrees above the working temperature; 10 degrees below gives 0.5.
    v.flux = std::pow(2.0, (temperature - c.working_temperature) / 10.0);
    v.inserted = port.inserted;
    v.open = port.open_since.has_value();
    v.temperature = temperature;
    v.flow = port.flow;
    return v;
}

// Restarts the temperature law at t from the temperature the present settings reach by then.
void rebase(GisPort& port, Instant t) {
    // Reads the temperature under the old heat and setpoint, so callers must rebase before
    // changing either.
    port.temperature_at_since = port.temperature(t);
    port.since = t;
}

}  // namespace

const GasConstants& gas_constants(Gas gas) {
    const auto i = static_cast<std::size_t>(gas);
    // A Gas value outside the table falls back to the first entry.
    return kGases[i < kGases.size() ? i : 0];
}

double GisPort::temperature(Instant t) const {
    const double target = heat ? setpoint : kRoomTemperature;
    return target + (temperature_at_since - target) * std::exp(-seconds_since(since, t) / kCrucibleTau);
}

std::optional<double> GisPort::open_dose(Instant t) const {
    if (!open_since) return std::nullopt;
    const double working = gas_constants(gas).working_temperature;
    // Uses the flux at t rather than integrating over the open time. Open 30 s at 50% flow at
    // working temperature gives 30 × 0.5 × 1 = 15.
    return seconds_since(*open_since, t) * flow / 100.0 * std::pow(2.0, (temperature(t) - working) / 10.0);
}

namespace gis {

GisPorts initial_ports(Instant t0) {
    // Each port starts cold at room temperature with its setpoint at the gas's working
    // temperature, full flow, valve shut and needle out.
    GisPorts ports{};
    for (int g = 0; g < kGasCount; ++g) {
        GisPort& port = ports[static_cast<std::size_t>(g)];
        port.gas = static_cast<Gas>(g);
        port.since = t0;
        port.temperature_at_since = kRoomTemperature;
        port.open_since = std::nullopt;
        port.setpoint = kGases[static_cast<std::size_t>(g)].working_temperature;
        port.flow = 100.0;
        port.heat = false;
        port.inserted = false;
    }
    return ports;
}

std::vector<GisPortState> port_views(const GisPorts& ports, Instant t) {
    std::vector<GisPortState> out;
    out.reserve(ports.size());
    for (const GisPort& port : ports) out.push_back(port_view(port, t));
    return out;
}

std::vector<GasDose> open_doses(const GisPorts& ports, Instant t) {
    std::vector<GasDose> out;
    for (const GisPort& port : ports) {
        if (auto d = port.open_dose(t)) out.push_back({port.gas, *d});
    }
    return out;
}

Result<std::optional<GasDose>> set_gas(GisPorts& ports, Gas gas, const GasUpdate& update, Instant t) {
    GisPort* found = find_port(ports, gas);
    // Every gas has its port; a state without one has nothing to change.
    if (!found) return std::optional<GasDose>{};
    GisPort& port = *found;

    // Checks, all before any change.
    if (update.insert == true) {
        for (const GisPort& other : ports) {
            if (other.gas != gas && other.inserted) {
                return CoreError::refused("sim.gis_other_inserted");
            }
        }
    }
    // Warmth is judged on the port before this update, so a heater switched on in the same request
    // does not permit opening.
    if (update.open == true && port_view(port, t).heat != Heat::warm) {
        return CoreError::refused("sim.gis_not_warm");
    }
    if (update.flow) {
        KORVEL_TRY(check_range("flow", *update.flow, kFlowMin, kFlowMax));
    }
    if (update.temperature) {
        const double highest = gas_constants(gas).highest_setpoint;
        KORVEL_TRY(check_range("temperature", *update.temperature, kRoomTemperature, highest));
    }

    // The dose so far, under the old settings.
    const std::optional<double> dose = port.open_dose(t);
    if (update.flow) port.flow = *update.flow;
    if (update.temperature || update.heat) rebase(port, t);
    if (update.temperature) port.setpoint = *update.temperature;
    if (update.heat) port.heat = *update.heat;
    if (update.insert) port.inserted = *update.insert;

    // The valve, by the request and the port as now updated.
    auto shut = [&]() -> std::optional<GasDose> {
        if (!port.open_since) return std::nullopt;
        port.open_since = std::nullopt;
        return GasDose{gas, *dose};
    };
    if (update.open == false) return shut();
    // No valve request: the valve stays as it is only while the needle is in and heated.
    if (!update.open) {
        // Retracting the needle or switching its heater off shuts the valve.
        if (port.inserted && port.heat) return std::optional<GasDose>{};
        return shut();
    }
    if (port.inserted) {
        if (!port.open_since) port.open_since = t;
        return std::optional<GasDose>{};
    }
    // Opening with the needle out is ignored; an open valve shuts.
    return shut();
}

std::vector<GasDose> close_all(GisPorts& ports, Instant t) {
    std::vector<GasDose> out;
    for (GisPort& port : ports) {
        const std::optional<double> dose = port.open_dose(t);
        if (port.open_since) {
            port.open_since = std::nullopt;
            out.push_back({port.gas, *dose});
        }
        // Rebased before the heater goes off, so cooling starts from the present temperature.
        rebase(port, t);
        port.heat = false;
        port.inserted = false;
    }
    return out;
}

std::optional<Edit> flash_coat(const GasDose& dose) {
    const GasConstants& c = gas_constants(dose.gas);
    if (!c.flash) return std::nullopt;
    return Edit::coat_of(*c.flash, dose.dose * c.thickness_per_dose);
}

std::vector<Edit> open_coats(const GisPorts& ports, Instant t) {
    std::vector<Edit> out;
    for (const GasDose& d : open_doses(ports, t)) {
        if (auto coat = flash_coat(d)) out.push_back(*coat);
    }
    return out;
}

CureField exposure(const CureField& footprint, double weight, double current) {
    CureField e = footprint;
    // Dose rate per unit area of the 2·half_width by 2·half_height rectangle. The floor avoids
    // division by zero for a degenerate footprint.
    e.dose = weight * current / std::max(4.0 * footprint.half_width * footprint.half_height, 1e-18);
    return e;
}

std::vector<CureField> cure_fields_at(const std::vector<CureField>& fields,
                                      const std::vector<CureField>& exposures, Instant since, Instant t) {
    std::vector<CureField> out = fields;
    const double s = seconds_since(since, t);
    for (const CureField& e : exposures) {
        const double dose = e.dose * s;
        // The negated test also skips NaN doses.
        if (!(dose > 0.0)) continue;
        auto match =
            std::find_if(out.begin(), out.end(), [&](const CureField& f) { return same_field(f, e); });
        if (match != out.end()) {
            // Exposures over the same rectangle add into one field, whatever its height.
            match->dose += dose;
        } else {
            CureField added = e;
            added.dose = dose;
            out.push_back(added);
        }
    }
    // Keeps the highest-dose fields; the stable sort preserves the earlier order among equal
    // doses.
    if (out.size() > kMaxCureFields) {
        std::stable_sort(out.begin(), out.end(),
                         [](const CureField& a, const CureField& b) { return a.dose > b.dose; });
        out.resize(kMaxCureFields);
    }
    return out;
}

}  // namespace gis

double cured_at(const std::vector<CureField>& fields, Vec3 p) {
    double total = 0.0;
    for (const CureField& f : fields) {
        const Vec3 d = p - f.centre;
        // Membership tests only the right and up extents; distance along the normal is ignored.
        if (std::fabs(dot(d, f.right)) <= f.half_width && std::fabs(dot(d, f.up)) <= f.half_height) {
            total += f.dose;
        }
    }
    // Saturates toward 1: a total dose of 2 gives 1 - e^-1 ≈ 0.63.
    return 1.0 - std::exp(-total / 2.0);
}

}  // namespace korvel
