#pragma once
// The processor's trace of one row: every pixel's ray traced into the scene, and at each hit what
// its signal takes from the geometry (the surface's facing to the detector and to the beam,
// openness, interaction depth and the needle's shadow), for the shading stage.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/vec3.hpp"
#include "core/imaging/scan_setup.hpp"
#include "core/imaging/trace.hpp"
#include "core/instrument/gis.hpp"
#include "core/model/pose.hpp"
#include "core/scene/scene.hpp"
#include "core/state/view.hpp"

namespace korvel {

// Everything the row trace needs, prepared once per image.
struct ShadeContext {
    const ScanSetup* setup = nullptr;
    const Scene* scene = nullptr;
    EditList edits;  // the image's selection, with its index
    std::span<const double> margins;
    bool jumps = false;  // whether some margin lets a short trace step jump through a cavity
    std::vector<std::uint32_t> cavities;  // the edits whose margin lets a ray jump through them
    SpecimenPose pose;
    double epsilon = 0.0;       // m, trace tolerance
    double normal_step = 0.0;   // m
    double reach = 0.0;         // m, openness reach
    double top = 0.0;           // m, top of the traced slab
    Vec3 detector_local;        // the detector direction in holder axes
};

ShadeContext shade_context(const StateView& view, const ScanSetup& setup, EditList edits,
                           std::span<const double> margins);

// One row's slices of a TraceMap (`shadow` empty without a needle), and its precursor hits.
struct TraceRow {
    std::span<std::uint8_t> hit;
    std::span<double> t;
    std::span<std::uint8_t> material;
    std::span<double> fraction;
    std::span<double> facing;
    std::span<double> lit;
    std::span<double> shadow;
    std::vector<PrecursorHit>* precursor = nullptr;
};

// Traces row `row`: marks every pixel whose ray hits, with the hit distance and what the signal
// takes from the geometry there (see TraceMap), and appends its hits on flash precursor with
// their pixel numbers; pixels whose ray misses keep what the rows held. Returns the misses.
std::size_t shade_rows(const ShadeContext& context, std::size_t row, const TraceRow& out);

}  // namespace korvel
