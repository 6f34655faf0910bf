/*
 * Runs stage 1 of the render: it resolves the scan set-up, picks the scene edits inside the scan's
 * footprint, builds one shading context from them and traces every row through shade_rows into
 * that row's slices of a TraceMap. Each row keeps its precursor hits in its own list, and these
 * are joined afterward; misses go into one shared counter. A map's buffers are kept from call to
 * call, so a reused row is zeroed just before it is traced again. With a progress sink, rows run
 * top down, a stopped caller skips the rows not yet started, and the call ends by throwing.
 */
#include "core/imaging/trace.hpp"

#include <algorithm>
#include <atomic>
#include <span>

#include "core/imaging/render_scene.hpp"
#include "core/imaging/rows.hpp"
#include "core/imaging/scan_setup.hpp"
#include "core/imaging/trace_row.hpp"
#include "core/scene/edit_index.hpp"

namespace korvel {

TraceMap trace_signal_cpu(const StateView& view, const ImageRequest& request) {
    TraceMap map;
    trace_signal_cpu(view, request, map);
    return map;
}

void trace_signal_cpu(const StateView& view, const ImageRequest& request, TraceMap& map,
                      TraceProgress* progress) {
    // Set-up; an inactive column gives no signal at all.
    const ScanSetup setup = scan_setup(view, request);
    const std::size_t width = static_cast<std::size_t>(setup.width);
    const std::size_t height = static_cast<std::size_t>(setup.height);
    const std::size_t n = width * height;
    map.width = setup.width;
    map.height = setup.height;
    map.active = setup.active;
    map.precursor.clear();
    map.misses = 0;
    // Inactive: every per-pixel buffer is emptied, so the map keeps only its size and flag, and
    // misses stays 0.
    if (!setup.active) {
        for (auto* v : {&map.t, &map.fraction, &map.facing, &map.lit, &map.shadow}) v->clear();
        map.hit.clear();
        map.material.clear();
        return;
    }

    // The edits this footprint can see.
    const Scene& scene = view.scene ? *view.scene : empty_scene();
    const std::vector<Edit> edits = select_edits(scene, setup.origin, setup.u * static_cast<double>(width),
                                                 setup.v * static_cast<double>(height));
    const std::vector<double> margins = coat_margins(edits);
    const EditIndex index(scene, edits);
    const ShadeContext context = shade_context(view, setup, EditList(edits, index), margins);

    // The map's buffers: a new map's start filled with what a miss leaves; a reused one's hold
    // an earlier trace, so each row is reset just before it is traced, on the row's own thread
    // and while it is in cache, rather than the whole map up front on this one.
    const bool reused = !map.hit.empty();
    // Shadow needs its own flag: a map reused from a trace without a needle has an empty shadow,
    // which must then be filled with 1.0 up front.
    const bool reused_shadow = scene.needle && !map.shadow.empty();
    if (reused) {
        map.hit.resize(n);
        map.material.resize(n);
        for (auto* v : {&map.t, &map.fraction, &map.facing, &map.lit}) v->resize(n);
    } else {
        map.hit.assign(n, 0);
        map.material.assign(n, 0);
        for (auto* v : {&map.t, &map.fraction, &map.facing, &map.lit}) v->assign(n, 0.0);
    }
    if (!scene.needle) {
        map.shadow.clear();
    } else if (reused_shadow) {
        map.shadow.resize(n);
    } else {
        map.shadow.assign(n, 1.0);
    }

    // The rows, each into its slices of the map.
    std::vector<std::vector<PrecursorHit>> precursor(height);
    // Summed with relaxed order, as only the total is read, once every row is done.
    std::atomic<std::uint64_t> misses{0};
    const auto trace_row = [&](std::size_t row) {
        auto part = [&](auto& v) { return std::span(v).subspan(row * width, width); };
        const TraceRow out{part(map.hit),
                           part(map.t),
                           part(map.material),
                           part(map.fraction),
                           part(map.facing),
                           part(map.lit),
                           scene.needle ? part(map.shadow) : std::span<double>(),
                           &precursor[row]};
        if (reused) {
            std::fill(out.hit.begin(), out.hit.end(), std::uint8_t{0});
            std::fill(out.material.begin(), out.material.end(), std::uint8_t{0});
            for (const std::span<double>& s : {out.t, out.fraction, out.facing, out.lit})
                std::fill(s.begin(), s.end(), 0.0);
        }
        if (reused_shadow) std::fill(out.shadow.begin(), out.shadow.end(), 1.0);
        const std::size_t missed = shade_rows(context, row, out);
        if (missed != 0) misses.fetch_add(missed, std::memory_order_relaxed);
    };
    if (progress == nullptr) {
        for_each_row(height, trace_row);
    } else {
        for_each_row_top_down(height, [&](std::size_t row) {
            if (progress->stopped()) return;
            trace_row(row);
            progress->row_traced(row, precursor[row]);
        });
        // Checked only after the loop, so rows already started finish; the map is left
        // part-written, and its precursor list is never filled.
        if (progress->stopped()) throw RenderSuperseded();
    }
    // Each row's list is in pixel order and rows are joined top to bottom, so the whole list is in
    // pixel order (pixel = row × width + i).
    for (const std::vector<PrecursorHit>& hits : precursor) {
        map.precursor.insert(map.precursor.end(), hits.begin(), hits.end());
    }
    map.misses = misses.load();
}

}  // namespace korvel
