#include "core/imaging/trace.hpp"

#include <atomic>
#include <span>

#include "core/imaging/render_scene.hpp"
#include "core/imaging/rows.hpp"
#include "core/imaging/scan_setup.hpp"
#include "core/imaging/shade.hpp"
#include "core/scene/edit_index.hpp"

namespace korvel {

TraceMap trace_signal_cpu(const StateView& view, const ImageRequest& request) {
    // Set-up; an inactive column gives no signal at all.
    const ScanSetup setup = scan_setup(view, request);
    const std::size_t width = static_cast<std::size_t>(setup.width);
    const std::size_t height = static_cast<std::size_t>(setup.height);
    const std::size_t n = width * height;
    TraceMap map;
    map.width = setup.width;
    map.height = setup.height;
    map.active = setup.active;
    if (!setup.active) return map;

    // The edits this footprint can see.
    const Scene& scene = view.scene ? *view.scene : empty_scene();
    const std::vector<Edit> edits = select_edits(scene, setup.origin, setup.u * static_cast<double>(width),
                                                 setup.v * static_cast<double>(height));
    const std::vector<double> margins = coat_margins(edits);
    const EditIndex index(scene, edits);
    const ShadeContext context = shade_context(view, setup, EditList(edits, index), margins);

    // The rows, each into its slices of the map.
    map.hit.assign(n, 0);
    map.t.assign(n, 0.0);
    map.material.assign(n, 0);
    map.fraction.assign(n, 0.0);
    map.facing.assign(n, 0.0);
    map.lit.assign(n, 0.0);
    if (scene.needle) map.shadow.assign(n, 1.0);
    std::vector<std::vector<PrecursorHit>> precursor(height);
    std::atomic<std::uint64_t> misses{0};
    for_each_row(height, [&](std::size_t row) {
        auto part = [&](auto& v) { return std::span(v).subspan(row * width, width); };
        const TraceRow out{part(map.hit),
                           part(map.t),
                           part(map.material),
                           part(map.fraction),
                           part(map.facing),
                           part(map.lit),
                           scene.needle ? part(map.shadow) : std::span<double>(),
                           &precursor[row]};
        const std::size_t missed = shade_rows(context, row, out);
        if (missed != 0) misses.fetch_add(missed, std::memory_order_relaxed);
    });
    for (const std::vector<PrecursorHit>& hits : precursor) {
        map.precursor.insert(map.precursor.end(), hits.begin(), hits.end());
    }
    map.misses = misses.load();
    return map;
}

}  // namespace korvel
