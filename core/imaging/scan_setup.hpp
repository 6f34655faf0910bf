#pragma once
// The scan set-up of one image: where each pixel's ray starts and runs, what the detector makes
// of a hit, the probe's widths and the detector's levels. Every renderer starts from it.

#include <cstdint>

#include "core/base/vec3.hpp"
#include "core/imaging/detector.hpp"
#include "core/model/operation.hpp"
#include "core/state/view.hpp"

namespace korvel {

inline constexpr double kSigmaCap = 60.0;  // pixels, the widest probe sigma

// Scan geometry (holder-local unless noted), detector, probe and level constants of one image.
// Pixel (i, j), i from the left and j from the top, starts its ray at
// origin + (i + 0.5 - width/2)·u + (height/2 - j - 0.5)·v and travels along `dir`.
struct ScanSetup {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    double pixel_size = 0.0;   // m
    Vec3 origin;               // a point on the ray of the image centre
    Vec3 u;                    // ray-start step to the next pixel to the right
    Vec3 v;                    // ray-start step to the next row up
    Vec3 dir;                  // unit beam direction
    Vec3 toward;               // chamber: from the specimen toward the source
    Vec3 detector;             // chamber: toward the detector
    double shading = 0.0;
    MaterialSignals signals{};
    double sigma_along = 0.0;  // pixels, at the image centre, capped at 60
    double sigma_across = 0.0;
    double astigmatism_angle = 0.0;
    double probe_sigma = 0.0;  // pixels, in focus
    double convergence = 0.0;  // rad
    double half_separation = 0.0;  // m
    double focus_t = 0.0;      // m, along the ray from `origin` to the focal plane
    double signal_scale = 0.0; // 0 while the column is not active
    double noise = 0.0;        // relative shot-noise spread per unit signal
    double electron_range = 0.0;  // m; 0 for the ion beam
    double brightness_level = 0.0;
    double contrast_gain = 0.0;
    bool active = false;
};

// The set-up for a resolved request. The state code passes a 1 x 1 request without dwell and
// frames to place beam positions: the optics then take a 1 µs dwell, the counts carry no frame
// factor, and `u` and `v` span the whole field.
ScanSetup scan_setup(const StateView& view, const ImageRequest& request);

}  // namespace korvel
