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

    // Shading pass.
    map.hit.assign(n, 0);
    map.t.assign(n, 0.0);
    map.signal.assign(n, 0.0);
    std::atomic<std::uint64_t> misses{0};
    for_each_row(height, [&](std::size_t row) {
        const std::size_t missed =
            shade_rows(context, row, std::span<std::uint8_t>(map.hit).subspan(row * width, width),
                       std::span<double>(map.t).subspan(row * width, width),
                       std::span<double>(map.signal).subspan(row * width, width));
        if (missed != 0) misses.fetch_add(missed, std::memory_order_relaxed);
    });
    map.misses = misses.load();
    return map;
}

}  // namespace korvel
