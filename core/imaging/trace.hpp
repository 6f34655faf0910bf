#pragma once
// Stage 1 of the processor's render: the trace of a resolved request, kept apart from the later
// stages so that a change the trace does not read re-runs only those.

#include <cstdint>
#include <vector>

#include "core/model/operation.hpp"
#include "core/state/view.hpp"

namespace korvel {

// What the trace stage leaves for the later stages, row-major from the top row. The hit
// distance stays a double so that the blur works out each pixel's defocus from the column it
// is given exactly as a render in one go would; the signal stays a double before the
// detector's gain, which the working distance changes for the lens detector.
struct TraceMap {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    bool active = false;             // false: the column gives no signal and nothing was traced
    std::vector<std::uint8_t> hit;   // 1 where the pixel's ray hits
    std::vector<double> t;           // m, along the ray from the scan origin, where it hits
    std::vector<double> signal;      // before `signal_scale`, where it hits
    std::uint64_t misses = 0;        // rays that hit nothing
};

// Stage 1: the trace of a resolved request.
TraceMap trace_signal_cpu(const StateView& view, const ImageRequest& request);

}  // namespace korvel
