#pragma once
// An image request resolved against its column, and the image a render gives back.

#include <cstdint>
#include <vector>

#include "core/base/error.hpp"
#include "core/model/operation.hpp"
#include "core/state/view.hpp"

namespace korvel {

// One image: the state view at grab time with its 8-bit grey pixels, row by row from the top.
struct GrabbedImage {
    StateView state;
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double pixel_size = 0.0;  // m
    Beam beam = Beam::electron;
};

inline constexpr std::uint32_t kImageSideMin = 16;
inline constexpr std::uint32_t kImageSideMax = 8192;
inline constexpr double kImageDwellMin = 1e-8;  // s
inline constexpr double kImageDwellMax = 1e-3;  // s
inline constexpr std::uint32_t kImageFramesMax = 64;

// The request with every field set from the view's column, or the first bound it breaks
// (width, then height, dwell time, frames, region). A zero width or height takes both sides
// from the column's resolution. A region must be wider than zero and no wider than the field,
// with its centre within the field (x and y within half the field width).
Result<ImageRequest> resolve_image_request(const ImageRequest& request, const StateView& view);

}  // namespace korvel
