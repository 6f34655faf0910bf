#pragma once
// Ion milling and deposition: the material constants of milling, the application presets, and
// the beam's frame in holder coordinates. All functions here are pure.

#include "core/machine.hpp"
#include "core/operation.hpp"
#include "core/specimen/material.hpp"
#include "core/stage.hpp"
#include "core/vec3.hpp"

namespace korvel {

// Volume of a material one coulomb of the given ion species removes, m^3/C. Defined for the
// fifteen materials; Void removes nothing.
double volume_per_dose(Material material, IonSpecies species);

// The same rate in the unit clients see, um^3/nC, exactly as the table holds it.
double volume_per_dose_um3_per_nc(Material material, IonSpecies species);

// The milling preset (one of si .. ice) whose rate under `species` is closest to that of
// `material` on a logarithmic scale; the lower id wins a tie.
AppFile suggest_application(Material material, IonSpecies species);

// A beam's frame in holder coordinates.
struct BeamFrameHolder {
    Vec3 origin;  // the image-plane point at the given offset
    Vec3 right;   // image x axis
    Vec3 up;      // image y axis
    Vec3 dir;     // beam direction
    double working_distance = 0.0;
};

// Maps a beam frame into holder coordinates under a specimen pose; `d`, `e` (m) place the
// origin on the image plane through the eucentric point: d * right + e * up.
BeamFrameHolder beam_frame_to_holder(const BeamFrameChamber& frame, const SpecimenPose& pose, double d,
                                     double e);

}  // namespace korvel
