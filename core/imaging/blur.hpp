#pragma once
// Stage 3 of the processor's render: the noise-free signal map from a trace and its shading, with
// the detector's gain and the probe blur of focus, stigmator and probe size.

#include <cstddef>
#include <span>
#include <vector>

#include "core/imaging/scan_setup.hpp"
#include "core/imaging/trace.hpp"
#include "core/model/operation.hpp"
#include "core/state/view.hpp"

namespace korvel {

// Probe blur of row `row` from `source` into `out_row`: pass A along (cos θ, -sin θ) at
// defocus + half separation, pass B along (sin θ, cos θ) at defocus - half separation.
// A pixel whose sigma is below 0.33 keeps its source value.
void blur_rows_a(const ScanSetup& setup, std::span<const float> source, std::span<const float> defocus,
                 std::size_t row, std::span<float> out_row);
void blur_rows_b(const ScanSetup& setup, std::span<const float> source, std::span<const float> defocus,
                 std::size_t row, std::span<float> out_row);

// The probe sigma (pixels) at a pixel's defocus; `sign` is +1 for pass A and -1 for pass B.
double blur_sigma(const ScanSetup& setup, float defocus, double sign);

// Stage 3: the noise-free signal map from a trace and its shaded signal, with the gain, focus,
// stigmator and probe of `setup` (which must have the trace's size); `miss_defocus` is the
// defocus of a pixel whose ray misses. The view form shades the trace first and takes the rest
// from the view's column.
std::vector<float> blur_signal_cpu(const ScanSetup& setup, float miss_defocus, const TraceMap& trace,
                                   std::span<const double> shaded);
// The two work maps of the blur, each width x height of `setup`, their contents overwritten.
struct BlurWork {
    std::span<float> defocus;
    std::span<float> blurred;
};
// The same into `signal` (width x height of `setup`, every value written) with the caller's
// work maps.
void blur_signal_cpu(const ScanSetup& setup, float miss_defocus, const TraceMap& trace,
                     std::span<const double> shaded, std::span<float> signal, const BlurWork& work);
std::vector<float> blur_signal_cpu(const StateView& view, const ImageRequest& request, const TraceMap& trace);

// The defocus of a pixel whose ray misses: the column's sample distance less its working
// distance.
float miss_defocus(const StateView& view, Beam beam);

// The noise-free signal map of an image: width x height values, row-major from the top row.
std::vector<float> render_signal_cpu(const StateView& view, const ImageRequest& request);

}  // namespace korvel
