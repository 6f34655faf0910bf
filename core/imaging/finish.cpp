/*
 * Turns a blurred signal map into an 8-bit image: `finish_pixel` adds Gaussian shot noise, hashed
 * from the pixel index and frame number, then applies the detector's black level and gain and
 * clamps. `finish_run` hands a contiguous run to the vector form unless the target is scalar.
 * `finish_image_cpu` splits the rows into a few large work items.
 */
#include "core/imaging/finish.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/parallel.hpp"
#include "core/base/simd.hpp"
#include "core/imaging/splitmix.hpp"

namespace korvel {

std::uint8_t finish_pixel(std::uint64_t index, float signal, const ScanSetup& setup, std::uint64_t frame) {
    constexpr std::uint64_t gamma = 0x9e3779b97f4a7c15ull;
    // Mixing the frame into the index gives each (pixel, frame) pair its own draw; the second hash
    // chains from the first.
    const std::uint64_t x1 = (index ^ (frame * gamma)) + gamma;
    const std::uint64_t h1 = splitmix64_mix(x1);
    const std::uint64_t x2 = h1 + gamma;
    const std::uint64_t h2 = splitmix64_mix(x2);
    constexpr double two53 = 9007199254740992.0;
    // The top 53 bits become a uniform value in [0, 1); the +0.5 keeps u1 above zero so the
    // logarithm stays finite.
    const double u1 = (static_cast<double>(h1 >> 11) + 0.5) / two53;
    const double u2 = static_cast<double>(h2 >> 11) / two53;
    const double g = std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);

    const double s = static_cast<double>(signal);
    // Noise grows as the square root of the signal, floored at 0.05: noise 0.1 on s = 0.01 gives a
    // spread of 0.1·√0.05 ≈ 0.022.
    const double spread = setup.active ? setup.noise * std::sqrt(std::max(s, 0.05)) : setup.noise;
    // With brightness 0.35, gain 1, s = 1 and g = 0, the level is 89.25, giving 89.
    const double level =
        255.0 * (setup.brightness_level + setup.contrast_gain * 0.3 * (s + g * spread - 1.0));
    // NaN-safe clamp, then truncation toward zero.
    const double clamped = std::fmin(std::fmax(level, 0.0), 255.0);
    return static_cast<std::uint8_t>(static_cast<int>(clamped));
}

void finish_run(std::uint64_t first, std::span<const float> in, std::span<std::uint8_t> out,
                const ScanSetup& setup, std::uint64_t frame) {
    if (simd_target() != SimdTarget::scalar) {
        detail::finish_run_simd(first, in, out, setup, frame);
        return;
    }
    const std::size_t count = std::min(in.size(), out.size());
    for (std::size_t k = 0; k < count; ++k) out[k] = finish_pixel(first + k, in[k], setup, frame);
}

GrabbedImage finish_image_cpu(const StateView& view, const ImageRequest& request,
                              std::span<const float> signal, std::uint64_t frame) {
    const ScanSetup setup = scan_setup(view, request);
    const std::size_t width = static_cast<std::size_t>(setup.width);
    const std::size_t height = static_cast<std::size_t>(setup.height);
    GrabbedImage image;
    image.state = view;
    image.pixels.resize(width * height);
    std::uint8_t* out = image.pixels.data();
    // Work items of a few hundred thousand pixels (a millisecond or two each): a 640 x 480 view
    // is finished on the caller's thread alone, without waking the pool, several times a second
    // while a view stands still.
    constexpr std::size_t kPixelsPerItem = 384 * 1024;
    const std::size_t total = width * height;
    // 640 × 480 = 307200 pixels fits one item; 1920 × 1080 gives 6 items of 180 rows.
    const std::size_t items = std::max<std::size_t>(1, (total + kPixelsPerItem - 1) / kPixelsPerItem);
    const std::size_t rows_per_item = height == 0 ? 1 : (height + items - 1) / items;
    const auto finish_item = [&](std::size_t item) {
        const std::size_t first = std::min(height, item * rows_per_item) * width;
        const std::size_t end = std::min(height, (item + 1) * rows_per_item) * width;
        // `signal` must hold at least width × height values.
        finish_run(first, signal.subspan(first, end - first),
                   std::span<std::uint8_t>(out + first, end - first), setup, frame);
    };
    if (items == 1) {
        finish_item(0);
    } else {
        parallel_for(std::size_t{0}, items, finish_item);
    }
    image.width = static_cast<std::uint32_t>(width);
    image.height = static_cast<std::uint32_t>(height);
    image.pixel_size = setup.pixel_size;
    image.beam = request.beam;
    return image;
}

}  // namespace korvel
