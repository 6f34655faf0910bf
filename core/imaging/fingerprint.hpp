#pragma once
// What a kept trace depends on, for telling whether it still holds: the scan set-ups compared
// stage by stage, and the view's scene content as a fingerprint with its slow growth listed apart.

#include <cstdint>
#include <vector>

#include "core/imaging/scan_setup.hpp"
#include "core/state/view.hpp"

namespace korvel {

// Whether two set-ups trace the same rays toward the same detector (every value the trace
// reads, compared exactly; a NaN never matches).
bool same_trace_setup(const ScanSetup& a, const ScanSetup& b);

// Whether two set-ups blur a trace alike: gain, focal plane, probe and stigmator.
bool same_blur_setup(const ScanSetup& a, const ScanSetup& b);

// ---- What a kept trace depends on besides the pose and the scan set-up ----

// A 128-bit fingerprint of the view scene's content (grids, edits, lifted pieces and their
// edits, the needle, the coats pending in the view) and of the machine geometry. The cure map is
// not in it: it sets the signal of flash precursor, not the surface (the shading stage reads it).
// Slow growth stays out of it and is listed apart: the thickness of every coat (frost and an
// open valve's flash thicken by themselves) and the depth of the imaging erosion (its edits stand
// in the fingerprint only as the exposure they belong to).
struct RenderFingerprint {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    friend bool operator==(const RenderFingerprint&, const RenderFingerprint&) = default;
};

struct RenderContent {
    RenderFingerprint fingerprint;
    std::vector<double> coats;  // m: scene coats in order, then those of the pieces' edits
    double erosion_depth = 0.0; // m; 0 without imaging erosion
};

RenderContent render_content(const StateView& view);

// Growth a frame may leave unshown: min(1 nm, a tenth of the pixel size) of coat thickness.
double stale_thickness(double pixel_size);

// Deepening of the imaging erosion a frame may leave unshown: min(4 nm, a tenth of the pixel
// size). The erosion lowers the imaged field as one piece, so it moves surfaces and no
// material's signal until it wears through a layer; coats change their signal with every
// nanometre. A scanning ion beam erodes its field all the time, and with the coats' limit an
// idle pair of views was traced again every few seconds.
double stale_erosion(double pixel_size);

// Whether a trace of `traced` may stand for `now` in an image of that pixel size: the same
// fingerprint and growth within the limits. The coats and the erosion move the same surface,
// so their shares of their own limits add up (one limit's worth in all). NaN growth never
// passes.
bool within_slow_growth(const RenderContent& traced, const RenderContent& now, double pixel_size);

}  // namespace korvel
