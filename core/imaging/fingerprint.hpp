#pragma once
// What a kept trace or signal map depends on, for telling whether it still holds: the scan
// set-ups compared stage by stage, and the view's scene content as a fingerprint with its slow
// growth listed apart.

#include <cstdint>
#include <vector>

#include "core/imaging/scan_setup.hpp"
#include "core/state/view.hpp"

namespace korvel {

// Whether two set-ups trace the same rays with the same detector (every value the trace
// reads, compared exactly; a NaN never matches).
bool same_trace_setup(const ScanSetup& a, const ScanSetup& b);

// Whether two set-ups blur a trace alike: gain, focal plane, probe and stigmator.
bool same_blur_setup(const ScanSetup& a, const ScanSetup& b);

// ---- What a kept trace depends on besides the pose and the scan set-up ----

// A 128-bit fingerprint of the view scene's content (grids, edits, lifted pieces and their
// edits, the needle, the coats pending in the view) and of the machine geometry; the cure map
// joins it only when the scene holds flash precursor, the one material whose signal reads it.
// Slow growth stays out of it and is listed apart: the thickness of every coat (frost and an
// open valve's flash thicken by themselves), the depth of the imaging erosion (its edits stand
// in the fingerprint only as the exposure they belong to) and the dose of every cure field.
struct RenderFingerprint {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    friend bool operator==(const RenderFingerprint&, const RenderFingerprint&) = default;
};

struct RenderContent {
    RenderFingerprint fingerprint;
    std::vector<double> coats;  // m: scene coats in order, then those of the pieces' edits
    std::vector<double> doses;  // the cure fields' doses in order; empty without flash precursor
    double erosion_depth = 0.0; // m; 0 without imaging erosion
};

RenderContent render_content(const StateView& view);

// Growth a frame may leave unshown: min(1 nm, a tenth of the pixel size) of coat thickness
// and erosion depth, and 1/512 of cured fraction.
inline constexpr double kStaleCuredFraction = 1.0 / 512.0;
double stale_thickness(double pixel_size);

// Whether a trace of `traced` may stand for `now` in an image of that pixel size: the same
// fingerprint and growth below the limits (summed over every coat and the erosion, and over
// every cure field at the steepest rate of the cure law). NaN growth never passes.
bool within_slow_growth(const RenderContent& traced, const RenderContent& now, double pixel_size);

}  // namespace korvel
