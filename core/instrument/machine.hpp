#pragma once
// Machine geometry: the chamber frame, where each beam sits in it, and the instrument presets.
//
// Chamber frame: right-handed, metres; origin at the eucentric point where both beam axes
// cross; +z up towards the electron lens; the ion column in the y-z plane on the -y side,
// at `column_angle` from the vertical.

#include <string_view>

#include "core/base/vec3.hpp"
#include "core/model/operation.hpp"

namespace korvel {

// One beam's frame in chamber coordinates.
struct BeamFrameChamber {
    Vec3 lens;
    Vec3 dir;    // unit beam direction
    Vec3 right;  // scan axis
    Vec3 up;     // scan axis
    double working_distance = 0.0;
};

BeamFrameChamber beam_frame(const Machine& machine, Beam beam);

// One row of the preset table.
struct MachinePresetEntry {
    MachinePreset id = MachinePreset::helios_hydra;
    std::string_view name;    // display text
    Machine machine;          // its `preset` equals `id`
    std::string_view source;  // where the numbers come from; display text
};

// The preset's row. Clients are offered the rows helios_hydra ... ethos; custom is not listed.
MachinePresetEntry machine_preset(MachinePreset preset);

// Number of presets offered to clients (the first rows of the table, custom excluded).
inline constexpr int kClientMachinePresetCount = 8;

// The machine a new instrument has: the helios_hydra row.
Machine default_machine();

}  // namespace korvel
