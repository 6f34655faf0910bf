#pragma once
// The processor's shading pass: every pixel's ray of a row traced into the scene, and the signal
// of each hit before the detector's gain (incidence, detector side, material, openness,
// interaction depth and the needle's shadow).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/vec3.hpp"
#include "core/imaging/scan_setup.hpp"
#include "core/instrument/gis.hpp"
#include "core/model/pose.hpp"
#include "core/scene/scene.hpp"
#include "core/state/view.hpp"

namespace korvel {

// Everything the shading pass needs, prepared once per image.
struct ShadeContext {
    const ScanSetup* setup = nullptr;
    const Scene* scene = nullptr;
    EditList edits;  // the image's selection, with its index
    std::span<const double> margins;
    bool jumps = false;  // whether some margin lets a short trace step jump through a cavity
    const std::vector<CureField>* cure_fields = nullptr;  // the view's cure map
    SpecimenPose pose;
    double epsilon = 0.0;       // m, trace tolerance
    double normal_step = 0.0;   // m
    double reach = 0.0;         // m, openness reach
    double top = 0.0;           // m, top of the traced slab
    Vec3 detector_local;        // the detector direction in holder axes
};

ShadeContext shade_context(const StateView& view, const ScanSetup& setup, EditList edits,
                           std::span<const double> margins);

// Traces row `row`: marks every pixel whose ray hits, with the hit distance and the signal
// before `signal_scale`; pixels whose ray misses keep what the rows held. Returns the misses.
std::size_t shade_rows(const ShadeContext& context, std::size_t row, std::span<std::uint8_t> hit_row,
                       std::span<double> t_row, std::span<double> signal_row);

}  // namespace korvel
