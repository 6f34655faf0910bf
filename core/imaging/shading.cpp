#include "core/imaging/shading.hpp"

#include <algorithm>

#include "core/imaging/rows.hpp"

namespace korvel {

std::vector<double> shade_signal_cpu(const ScanSetup& setup, const std::vector<CureField>& cure_fields,
                                     const TraceMap& trace) {
    std::vector<double> signal(static_cast<std::size_t>(trace.width) *
                               static_cast<std::size_t>(trace.height));
    shade_signal_cpu(setup, cure_fields, trace, signal);
    return signal;
}

void shade_signal_cpu(const ScanSetup& setup, const std::vector<CureField>& cure_fields,
                      const TraceMap& trace, std::span<double> signal) {
    const std::size_t width = static_cast<std::size_t>(trace.width);
    if (!trace.active) {
        std::fill(signal.begin(), signal.end(), 0.0);
        return;
    }
    const bool shadowed = !trace.shadow.empty();

    // The flash precursor fades toward GIS platinum where the beams cured it.
    const MaterialSignal gis_platinum = setup.signals[static_cast<std::size_t>(Material::PlatinumGis)];
    std::vector<double> cured(trace.precursor.size());
    for (std::size_t k = 0; k < trace.precursor.size(); ++k)
        cured[k] = cured_at(cure_fields, trace.precursor[k].p);

    for_each_row(static_cast<std::size_t>(trace.height), [&](std::size_t row) {
        // The row's first precursor hit.
        std::size_t k = static_cast<std::size_t>(
            std::lower_bound(trace.precursor.begin(), trace.precursor.end(), row * width,
                             [](const PrecursorHit& h, std::size_t pixel) { return h.pixel < pixel; }) -
            trace.precursor.begin());
        for (std::size_t i = row * width; i < (row + 1) * width; ++i) {
            if (!trace.hit[i]) {
                signal[i] = 0.0;
                continue;
            }
            MaterialSignal sig = setup.signals[trace.material[i]];
            if (k < trace.precursor.size() && trace.precursor[k].pixel == i) {
                const double f = cured[k++];
                sig.topographic = sig.topographic + f * (gis_platinum.topographic - sig.topographic);
                sig.flat = sig.flat + f * (gis_platinum.flat - sig.flat);
            }
            const double shading = 1.0 + setup.shading * trace.facing[i];
            // Written as one product, as the whole formula reads, with the shadow last.
            const double light = trace.lit[i] * sig.topographic;
            signal[i] =
                trace.fraction[i] * shading * (sig.flat + (shadowed ? light * trace.shadow[i] : light));
        }
    });
}

bool same_shade_setup(const ScanSetup& a, const ScanSetup& b) {
    return a.signals == b.signals && a.shading == b.shading;
}

}  // namespace korvel
