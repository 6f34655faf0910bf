#pragma once
// The detectors of the two columns: where each one looks from, how strongly it favours
// surfaces facing it, how much signal it collects, and what each material gives it.

#include <array>

#include "core/base/vec3.hpp"
#include "core/model/material.hpp"
#include "core/model/operation.hpp"

namespace korvel {

// What one detector in one signal mode does to an image.
struct DetectorEffect {
    Vec3 direction;        // chamber unit vector towards the detector
    double shading = 0.0;  // strength of the detector-facing shading
    double gain = 0.0;     // collection gain
};

// Direction, shading and gain of a column's detector; `working_distance` (m) matters for the
// through-the-lens detector only.
DetectorEffect detector_effect(Beam beam, Detector detector, DetectorSignal mode, double working_distance);

// One material's signal: the part that follows the surface's slope, and the flat part.
struct MaterialSignal {
    double topographic = 0.0;
    double flat = 0.0;
    friend bool operator==(const MaterialSignal&, const MaterialSignal&) = default;
};

using MaterialSignals = std::array<MaterialSignal, kMaterialCount>;

// The signal of every material for a beam and a signal mode, in `Material` order, from the
// yields of the material table.
MaterialSignals detector_signals(Beam beam, DetectorSignal mode);

}  // namespace korvel
