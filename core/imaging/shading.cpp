/*
 * Turns a trace into the signal before the detector's gain. A hit pixel takes its material's
 * signal, blended toward GIS platinum by the cure at precursor hits, then scaled by facing,
 * lighting, shadow and fraction. A missed pixel gets 0. The whole-image path computes every cure
 * first and splits the sorted precursor list by row. The single-row path computes cures for the
 * hits it is handed. Both rely on the precursor hits being in ascending pixel order.
 */
#include "core/imaging/shading.hpp"

#include <algorithm>

#include "core/imaging/rows.hpp"

namespace korvel {

std::vector<double> shade_signal_cpu(const ScanSetup& setup, const std::vector<CureField>& cure_fields,
                                     const TraceMap& trace) {
    // Sized to one value per pixel for the span overload to fill.
    std::vector<double> signal(static_cast<std::size_t>(trace.width) *
                               static_cast<std::size_t>(trace.height));
    shade_signal_cpu(setup, cure_fields, trace, signal);
    return signal;
}

namespace {

// Row `row` of the signal into `out` (one row); `hits` are the row's precursor hits in pixel
// order and `cured(k)` the cure of the k-th.
template <class Cured>
void shade_row(const ScanSetup& setup, const TraceMap& trace, std::size_t row,
               std::span<const PrecursorHit> hits, const Cured& cured, std::span<double> out) {
    const std::size_t width = static_cast<std::size_t>(trace.width);
    // An empty shadow map means no shadow factor is applied.
    const bool shadowed = !trace.shadow.empty();
    // The flash precursor fades toward GIS platinum where the beams cured it.
    const MaterialSignal gis_platinum = setup.signals[static_cast<std::size_t>(Material::PlatinumGis)];
    // k advances only when a hit's pixel matches, so the hits must come in the same order as x.
    std::size_t k = 0;
    for (std::size_t x = 0; x < width; ++x) {
        const std::size_t i = row * width + x;
        if (!trace.hit[i]) {
            out[x] = 0.0;
            continue;
        }
        MaterialSignal sig = setup.signals[trace.material[i]];
        if (k < hits.size() && hits[k].pixel == i) {
            // A linear blend. f = 0 keeps the material and f = 1 gives platinum. For example, flat
            // 0.4 against platinum 0.8 at f = 0.25 gives 0.5.
            const double f = cured(k++);
            sig.topographic = sig.topographic + f * (gis_platinum.topographic - sig.topographic);
            sig.flat = sig.flat + f * (gis_platinum.flat - sig.flat);
        }
        // For example, shading 0.5 with facing -1 halves the signal.
        const double shading = 1.0 + setup.shading * trace.facing[i];
        // Written as one product, as the whole formula reads, with the shadow last.
        const double light = trace.lit[i] * sig.topographic;
        out[x] = trace.fraction[i] * shading * (sig.flat + (shadowed ? light * trace.shadow[i] : light));
    }
}

}  // namespace

void shade_signal_cpu(const ScanSetup& setup, const std::vector<CureField>& cure_fields,
                      const TraceMap& trace, std::span<double> signal) {
    const std::size_t width = static_cast<std::size_t>(trace.width);
    // An inactive trace gives all zeros and looks up no cures.
    if (!trace.active) {
        std::fill(signal.begin(), signal.end(), 0.0);
        return;
    }
    // Cures are computed once, before the parallel rows, so the row bodies only read them.
    std::vector<double> cured(trace.precursor.size());
    for (std::size_t k = 0; k < trace.precursor.size(); ++k)
        cured[k] = cured_at(cure_fields, trace.precursor[k].p);

    const std::span<const PrecursorHit> all(trace.precursor);
    for_each_row(static_cast<std::size_t>(trace.height), [&](std::size_t row) {
        // The row's precursor hits.
        const auto by_pixel = [](const PrecursorHit& h, std::size_t pixel) { return h.pixel < pixel; };
        // Binary searches on pixel index bound the row's hits. For width 100 and row 2 they select
        // the pixels in [200, 300).
        const std::size_t first = static_cast<std::size_t>(
            std::lower_bound(all.begin(), all.end(), row * width, by_pixel) - all.begin());
        const std::size_t last = static_cast<std::size_t>(
            std::lower_bound(all.begin(), all.end(), (row + 1) * width, by_pixel) - all.begin());
        shade_row(
            setup, trace, row, all.subspan(first, last - first),
            [&](std::size_t k) { return cured[first + k]; }, signal.subspan(row * width, width));
    });
}

void shade_row_cpu(const ScanSetup& setup, const std::vector<CureField>& cure_fields, const TraceMap& trace,
                   std::size_t row, std::span<const PrecursorHit> hits, std::span<double> out) {
    if (!trace.active) {
        std::fill(out.begin(), out.end(), 0.0);
        return;
    }
    // Each cure is looked up as its hit is reached. The `hits` must be this row's precursor hits
    // in pixel order.
    shade_row(setup, trace, row, hits, [&](std::size_t k) { return cured_at(cure_fields, hits[k].p); }, out);
}

bool same_shade_setup(const ScanSetup& a, const ScanSetup& b) {
    // shade_row reads only these two set-up fields, so set-ups equal in both shade the same trace
    // alike.
    return a.signals == b.signals && a.shading == b.shading;
}

}  // namespace korvel
