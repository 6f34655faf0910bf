#pragma once
// Stage 1 of the processor's render: the trace of a resolved request, kept apart from the later
// stages so that a change the trace does not read re-runs only those.

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "core/base/vec3.hpp"
#include "core/model/operation.hpp"
#include "core/state/view.hpp"

namespace korvel {

// A hit on flash precursor, whose signal the cure map sets: its pixel and the hit point.
struct PrecursorHit {
    std::uint64_t pixel = 0;
    Vec3 p;
};

// What the trace stage leaves for the later stages, row-major from the top row: for every pixel
// whose ray hits, how far along it and what the signal takes from the geometry there. The
// distance stays a double so that the blur works out each pixel's defocus from the column it is
// given exactly as a render in one go would; the shading stage makes the signal from the rest
// with the detector's material signals and the cure map:
//   fraction × (1 + shading × facing) × (flat + lit × topographic × shadow).
struct TraceMap {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    bool active = false;                 // false: the column gives no signal and nothing was traced
    std::vector<std::uint8_t> hit;       // 1 where the pixel's ray hits
    std::vector<double> t;               // m, along the ray from the scan origin, where it hits
    std::vector<std::uint8_t> material;  // the Material hit
    std::vector<double> fraction;        // the interaction fraction of the solid below the hit
    std::vector<double> facing;          // the surface normal's cosine to the detector
    std::vector<double> lit;             // openness × the incidence term of the beam
    std::vector<double> shadow;          // the needle's shadow; empty without a needle (1 everywhere)
    std::vector<PrecursorHit> precursor;  // in pixel order
    std::uint64_t misses = 0;             // rays that hit nothing
};

// What a trace tells as it goes, for a caller that shows its rows before the frame is done. The
// rows then start top to bottom (each still one work item), and each is reported from its own
// thread once its slices of the map are written.
class TraceProgress {
public:
    virtual ~TraceProgress() = default;
    // True once the caller has gone: the rows not yet started are skipped.
    virtual bool stopped() const = 0;
    // Row `row` is traced; `hits` are its precursor hits.
    virtual void row_traced(std::size_t row, std::span<const PrecursorHit> hits) = 0;
};

// A trace stopped by its caller; the map it was writing holds nothing usable.
class RenderSuperseded : public std::runtime_error {
public:
    RenderSuperseded() : std::runtime_error("render superseded") {}
};

// Stage 1: the trace of a resolved request.
TraceMap trace_signal_cpu(const StateView& view, const ImageRequest& request);
// The same into `map`, whatever it held before: its buffers are reused (a map of an earlier
// trace of the same size allocates nothing), and every field ends as the form above sets it.
// With `progress`, the rows go top to bottom and a stopped trace throws `RenderSuperseded`.
void trace_signal_cpu(const StateView& view, const ImageRequest& request, TraceMap& map,
                      TraceProgress* progress = nullptr);

}  // namespace korvel
