// The state's gas injection handlers: a port update with the layers and cure map it starts or
// ends, sputter coating, and the beams that cure the precursor.

#include "core/instrument/gis.hpp"
#include "core/state/state.hpp"

namespace korvel {

namespace gis {

std::vector<CureField> beam_exposures(const State& state, Instant t, const SpecimenPose& pose) {
    std::vector<CureField> out;
    if (!(state.systems.chamber_pressure(t) < kGoodVacuum) || state.systems.sleeping) return out;
    for (const Beam b : {Beam::electron, Beam::ion}) {
        const Column& c = state.column(b);
        const bool switching = c.switch_until && t < *c.switch_until;
        if (!c.on || c.blanked || switching) continue;
        if (b == Beam::ion && state.patterning) continue;
        const double weight = b == Beam::electron ? 1.0 : 20.0;
        out.push_back(exposure(state.beam_footprint(b, pose), weight, c.current));
    }
    return out;
}

}  // namespace gis

Result<void> State::set_gas(Gas gas, const GasUpdate& update, Instant t) {
    // Inserting a needle or opening a valve needs a pumped chamber.
    if (update.insert == true || update.open == true) {
        const bool good =
            systems.vacuum == VacuumState::pumped ||
            (systems.vacuum != VacuumState::vented && systems.chamber_pressure(t) < kGoodVacuum);
        if (!good) return CoreError::refused("sim.gis_no_vacuum");
    }
    // The grown frost becomes a layer first, so a flash lands on top of it.
    flush_frost(t);
    // The port update.
    const auto listed = [&] {
        for (const GasDose& d : gis::open_doses(gis_ports, t)) {
            if (d.gas == gas) return true;
        }
        return false;
    };
    const bool was_open = listed();
    KORVEL_ASSIGN_OR_RETURN(const std::optional<GasDose> shut, gis::set_gas(gis_ports, gas, update, t));
    // A valve that shut commits its flash layer; a fresh precursor layer starts uncured.
    if (shut) {
        if (auto coat = gis::flash_coat(*shut)) scene_mut().edits.push_back(*coat);
        if (gas == Gas::pt_dep) {
            cure_fields.clear();
            exposures_since = t;
        }
    } else if (gas == Gas::pt_dep && !was_open && listed()) {
        // The precursor valve just opened.
        cure_fields.clear();
        exposures_since = t;
    }
    return {};
}

Result<void> State::sputter_coat(double seconds, double current_ma) {
    KORVEL_TRY(check_range("seconds", seconds, 1.0, 600.0));
    KORVEL_TRY(check_range("current_ma", current_ma, 1.0, 60.0));
    scene_mut().edits.push_back(Edit::coat_of(Material::PlatinumSputter, seconds * current_ma * 5e-11));
    return {};
}

}  // namespace korvel
