#pragma once
// Image requests and grabbed images.

#include <cstdint>
#include <vector>

#include "core/operation.hpp"
#include "core/state.hpp"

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

}  // namespace korvel
