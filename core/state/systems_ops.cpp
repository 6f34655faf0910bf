// The state's vacuum, cryo and sleep handlers, and the frost that becomes a layer of the scene.

#include "core/instrument/gis.hpp"
#include "core/instrument/systems.hpp"
#include "core/state/state.hpp"

namespace korvel {

void State::flush_frost(Instant t) {
    systems.update_cryo(t);
    // Frost below the layer threshold stays on the stage and keeps growing, so no ice is lost.
    if (systems.frost > kFrostLayerMin) {
        const double taken = systems.frost;
        systems.frost = 0.0;
        systems.frost_since = t;
        scene_mut().edits.push_back(Edit::coat_of(Material::Ice, taken));
    }
}

Result<void> State::vent(Instant t) {
    // Settle everything up to t.
    advance(t);
    // The vent check and the switch to venting; a cold stage refuses before anything changes.
    KORVEL_TRY(systems.vent(t));
    // A running patterning job ends here, its milling up to t kept.
    stop_patterning(t);
    // The grown frost becomes a layer.
    flush_frost(t);
    // Gas injection shut down: every open valve leaves its flash layer.
    for (const GasDose& shut : gis::close_all(gis_ports, t)) {
        if (auto coat = gis::flash_coat(shut)) scene_mut().edits.push_back(*coat);
    }
    // An inserted needle comes out.
    (void)needle_retract(t);
    // Beams safe for venting.
    electron.on = false;
    ion.blanked = true;
    ion.voltage = 5000.0;
    return {};
}

Result<void> State::set_cryo(const CryoUpdate& update, Instant t) {
    advance(t);
    // Nitrogen flow: checked before anything changes.
    if (update.n2_flow) {
        KORVEL_TRY(check_range("n2_flow", *update.n2_flow, 0.0, 300.0));
        systems.update_cryo(t);
        systems.n2_flow = *update.n2_flow;
    } else {
        systems.update_cryo(t);
    }
    if (update.heat_exchanger_in) systems.heat_exchanger_in = *update.heat_exchanger_in;
    if (update.shield_in) systems.shield_in = *update.shield_in;
    if (update.refill_dewar) {
        systems.dewar_level = 1.0;
        systems.dewar_since = t;
    }
    // Re-target the temperature laws for the new settings.
    systems.update_cryo(t);
    return {};
}

void State::set_sleep(bool sleeping, Instant t) {
    advance(t);
    systems.sleeping = sleeping;
    if (sleeping) {
        // A running patterning job ends here, its milling up to t kept.
        stop_patterning(t);
        // Heaters off: an open valve shuts and its dose is dropped, with no layer.
        GasUpdate heater_off;
        heater_off.heat = false;
        for (int g = 0; g < kGasCount; ++g) {
            (void)gis::set_gas(gis_ports, static_cast<Gas>(g), heater_off, t);
        }
    }
    electron.on = !sleeping;
    ion.on = !sleeping;
}

}  // namespace korvel
