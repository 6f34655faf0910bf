#pragma once
// Stage 4 of the processor's render, run for every image: shot noise seeded by the frame
// number, the detector's brightness and contrast, and 8-bit levels.

#include <cstdint>
#include <span>

#include "core/imaging/request.hpp"
#include "core/imaging/scan_setup.hpp"
#include "core/model/operation.hpp"
#include "core/state/view.hpp"

namespace korvel {

// One pixel's 8-bit level: the signal with shot noise drawn from (index, frame), then the
// detector's black level and gain.
std::uint8_t finish_pixel(std::uint64_t index, float signal, const ScanSetup& setup, std::uint64_t frame);

// out[k] = finish_pixel(first + k, in[k], setup, frame) for every k (the spans have one length):
// several pixels at a time on the vector target `simd_target()` names, with the same bytes.
void finish_run(std::uint64_t first, std::span<const float> in, std::span<std::uint8_t> out,
                const ScanSetup& setup, std::uint64_t frame);

// The image from a signal map; the frame number is the noise seed.
GrabbedImage finish_image_cpu(const StateView& view, const ImageRequest& request,
                              std::span<const float> signal, std::uint64_t frame);

namespace detail {
// The vector form of `finish_run` (never on `SimdTarget::scalar`).
void finish_run_simd(std::uint64_t first, std::span<const float> in, std::span<std::uint8_t> out,
                     const ScanSetup& setup, std::uint64_t frame);
}  // namespace detail

}  // namespace korvel
