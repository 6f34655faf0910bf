/*
 * Builds the noise-free signal map. The gain is applied to the shaded values and each pixel gets a
 * defocus: from its trace distance for a hit, from the column for a miss. Two directional Gaussian
 * passes follow, each pixel with its own sigma. Pass A runs along (cos θ, −sin θ) into a work map,
 * and pass B runs along (sin θ, cos θ) back into the signal. Every row goes through `blur_row`,
 * which picks the vector or per-pixel code; both give the same bits. `render_signal_cpu` chains
 * trace, shading and blur.
 */
#include "core/imaging/blur.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "core/base/simd.hpp"
#include "core/imaging/blur_row.hpp"
#include "core/imaging/rows.hpp"
#include "core/imaging/shading.hpp"

namespace korvel {

namespace {

void blur_row(const ScanSetup& setup, std::span<const float> source, std::span<const float> defocus,
              std::size_t row, std::span<float> out_row, double dx, double dy, double sign) {
    // Any target other than scalar takes the vector path.
    if (simd_target() != SimdTarget::scalar) {
        detail::blur_row_simd(setup, source, defocus, row, out_row, dx, dy, sign);
    } else {
        detail::blur_row_scalar(setup, source, defocus, row, out_row, dx, dy, sign);
    }
}

}  // namespace

double blur_sigma(const ScanSetup& setup, float defocus, double sign) {
    const double d = static_cast<double>(defocus) + sign * setup.half_separation;
    // The result is capped at kSigmaCap. For example, a probe_sigma of 0.5 with a defocus term of
    // 1.2 gives hypot 1.3.
    return std::fmin(std::hypot(setup.probe_sigma, d * setup.convergence / setup.pixel_size), kSigmaCap);
}

namespace detail {

void blur_row_scalar(const ScanSetup& setup, std::span<const float> source, std::span<const float> defocus,
                     std::size_t row, std::span<float> out_row, double dx, double dy, double sign) {
    const std::size_t width = static_cast<std::size_t>(setup.width);
    const std::size_t height = static_cast<std::size_t>(setup.height);
    const std::size_t base = row * width;
    BlurRowTaps taps(width, height, row, dx, dy, source.data());
    // Four tables, reused round-robin. A table depends only on its sigma and radius, so which
    // tables are kept never changes the result.
    GaussCache<4> tables;  // misses all carry the same defocus
    for (std::size_t i = 0; i < width; ++i) {
        const double sigma = row_sigma(setup, defocus[base + i], sign);
        // `row_sigma` returns 0 or a sub-skip sigma here, and the pixel keeps its source value.
        if (sigma < kBlurSigmaSkip) {
            out_row[i] = source[base + i];
            continue;
        }
        // Three sigmas either side: sigma 1.3 gives ceil(3.9) = 4, so 9 taps.
        const int radius = static_cast<int>(std::ceil(3.0 * sigma));
        const GaussTable& table = tables.get(static_cast<float>(sigma), radius);
        // Tap row offsets are worked out only as far as the widest radius seen so far in this row.
        taps.reach(radius);
        out_row[i] = taps.pixel(table, i);
    }
}

}  // namespace detail

void blur_rows_a(const ScanSetup& setup, std::span<const float> source, std::span<const float> defocus,
                 std::size_t row, std::span<float> out_row) {
    const double theta = setup.astigmatism_angle;
    // Pass A uses sign +1, so its defocus is shifted by plus the half separation.
    blur_row(setup, source, defocus, row, out_row, std::cos(theta), -std::sin(theta), 1.0);
}

void blur_rows_b(const ScanSetup& setup, std::span<const float> source, std::span<const float> defocus,
                 std::size_t row, std::span<float> out_row) {
    const double theta = setup.astigmatism_angle;
    // This direction is perpendicular to pass A's, and the half separation is subtracted.
    blur_row(setup, source, defocus, row, out_row, std::sin(theta), std::cos(theta), -1.0);
}

float miss_defocus(const StateView& view, Beam beam) {
    const BeamState& column = view.beam(beam);
    return static_cast<float>(column.sample_distance - column.working_distance);
}

std::vector<float> blur_signal_cpu(const ScanSetup& setup, float miss_defocus, const TraceMap& trace,
                                   std::span<const double> shaded) {
    const std::size_t n = static_cast<std::size_t>(setup.width) * static_cast<std::size_t>(setup.height);
    std::vector<float> signal(n);
    // The work maps are written whole before they are read, so they start unfilled.
    const std::unique_ptr<float[]> defocus = std::make_unique_for_overwrite<float[]>(n);
    const std::unique_ptr<float[]> blurred = std::make_unique_for_overwrite<float[]>(n);
    blur_signal_cpu(setup, miss_defocus, trace, shaded, signal,
                    BlurWork{std::span<float>(defocus.get(), n), std::span<float>(blurred.get(), n)});
    return signal;
}

void blur_signal_cpu(const ScanSetup& setup, float miss_defocus, const TraceMap& trace,
                     std::span<const double> shaded, std::span<float> signal, const BlurWork& work) {
    const std::size_t width = static_cast<std::size_t>(setup.width);
    const std::size_t height = static_cast<std::size_t>(setup.height);
    // An inactive setup or trace, or a size mismatch, gives an all-zero map.
    if (!setup.active || !trace.active || trace.width != setup.width || trace.height != setup.height) {
        std::fill(signal.begin(), signal.end(), 0.0f);
        return;
    }

    // The signal with the gain, and each pixel's defocus: a hit's from its distance, a miss's
    // from the column's sample distance. The passes below write every pixel of the signal and
    // work maps, so none is filled beforehand.
    const std::span<float> defocus = work.defocus;
    const std::span<float> blurred = work.blurred;
    for_each_row(height, [&](std::size_t row) {
        for (std::size_t i = row * width; i < (row + 1) * width; ++i) {
            if (trace.hit[i]) {
                signal[i] = static_cast<float>(shaded[i] * setup.signal_scale);
                // A hit's defocus is its trace distance less the focus distance.
                defocus[i] = static_cast<float>(trace.t[i] - setup.focus_t);
            } else {
                signal[i] = 0.0f;
                defocus[i] = miss_defocus;
            }
        }
    });

    // Probe blur, pass A into the second work map and pass B back into the signal map; a pixel
    // with a narrow probe carries its source value across.
    for_each_row(height, [&](std::size_t row) {
        // Pass A reads rows of `signal` above and below its own, so the gain loop must have filled
        // every row first.
        blur_rows_a(setup, signal, defocus, row, blurred.subspan(row * width, width));
    });
    for_each_row(height, [&](std::size_t row) {
        // Pass B reads `blurred` across several rows, so it runs as its own sweep after pass A. It
        // writes into `signal`, which it no longer reads.
        blur_rows_b(setup, blurred, defocus, row, signal.subspan(row * width, width));
    });
}

std::vector<float> blur_signal_cpu(const StateView& view, const ImageRequest& request,
                                   const TraceMap& trace) {
    const ScanSetup setup = scan_setup(view, request);
    // The trace is shaded first, and the miss defocus comes from the request's beam column.
    return blur_signal_cpu(setup, miss_defocus(view, request.beam), trace,
                           shade_signal_cpu(setup, view.cure_fields, trace));
}

std::vector<float> render_signal_cpu(const StateView& view, const ImageRequest& request) {
    return blur_signal_cpu(view, request, trace_signal_cpu(view, request));
}

}  // namespace korvel
