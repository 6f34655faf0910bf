/*
 * Draws images on the processor in three stages kept per beam (trace, shading, blur), followed by
 * a finish that always runs. `draw` with a memo runs the stages against the caller's own memo and
 * never touches the lock. Otherwise `draw_kept` copies the beam's cached entry under
 * `frame_cache_mutex_`, runs `run_stages` unlocked, and writes the result back only when a stage
 * ran. `run_stages` reuses a stage only while its inputs match and the stage before it was also
 * reused, so a new trace always brings a new shading and blur. Maps come from pools and are shared
 * back to them.
 */
#include "core/imaging/cpu_renderer.hpp"

#include <utility>

#include "core/imaging/bands.hpp"
#include "core/imaging/shading.hpp"

namespace korvel {

namespace {

// Both factors are widened before multiplying, so the product is formed in size_t; a 4096 by 4096
// scan gives 16,777,216 pixels.
std::size_t pixel_count(const ScanSetup& setup) {
    return static_cast<std::size_t>(setup.width) * static_cast<std::size_t>(setup.height);
}

std::size_t pixel_count(const TraceMap& trace) {
    return static_cast<std::size_t>(trace.width) * static_cast<std::size_t>(trace.height);
}

}  // namespace

KeptStages CpuRenderer::run_stages(const StateView& view, const ImageRequest& request, const KeptStages* kept,
                                   bool& changed, FrameBands* bands, std::uint64_t frame) {
    const ScanSetup setup = scan_setup(view, request);
    const float misses_at = miss_defocus(view, request.beam);
    RenderContent content = render_content(view);

    // Rendered without any lock held.
    const bool trace_holds = kept && kept->beam == request.beam && kept->specimen == view.specimen &&
                             same_trace_setup(kept->setup, setup) &&
                             within_slow_growth(kept->content, content, setup.pixel_size);
    // Each later check tests `trace_holds` first, so `kept` is dereferenced only when it is
    // non-null.
    KeptStages entry;
    entry.beam = request.beam;
    if (trace_holds) {
        entry.specimen = kept->specimen;
        entry.setup = kept->setup;
        entry.content = kept->content;
        // The kept maps are shared, not copied.
        entry.trace = kept->trace;
    } else {
        entry.specimen = view.specimen;
        entry.setup = setup;
        entry.content = std::move(content);
        const std::size_t pixels = pixel_count(setup);
        std::unique_ptr<TraceMap> trace = trace_pool_.take(pixels);
        if (bands) {
            bands->begin(static_cast<std::uint32_t>(setup.width), static_cast<std::uint32_t>(setup.height));
            // While the trace runs, finished rows go to `bands` as provisional rows of `frame`.
            ProvisionalRows rows(*bands, setup, view.cure_fields, *trace, frame);
            trace_signal_cpu(view, request, *trace, &rows);
        } else {
            trace_signal_cpu(view, request, *trace);
        }
        // Once no entry, caller or memo holds the shared map, a later frame of the same size can
        // take it up from the pool.
        entry.trace = trace_pool_.share(std::move(trace), pixels);
        traces_run_.fetch_add(1);
    }
    // The cure map reaches the shading only through hits on flash precursor.
    const bool shade_holds = trace_holds && same_shade_setup(kept->shaded_with, setup) &&
                             (entry.trace->precursor.empty() || kept->cure_fields == view.cure_fields);
    entry.shaded_with = setup;
    // The cure map is recorded only when precursor was hit; otherwise `shade_holds` never compares
    // it.
    if (!entry.trace->precursor.empty()) entry.cure_fields = view.cure_fields;
    if (shade_holds) {
        entry.shaded = kept->shaded;
    } else {
        // The count is sized from the trace, which after a reuse carries the kept setup rather
        // than the current one.
        const std::size_t pixels = pixel_count(*entry.trace);
        std::unique_ptr<std::vector<double>> shaded = shading_pool_.take(pixels);
        // A pooled map may not have this length yet, so it is resized before shading writes into
        // it.
        shaded->resize(pixels);
        shade_signal_cpu(setup, view.cure_fields, *entry.trace, *shaded);
        entry.shaded = shading_pool_.share(std::move(shaded), pixels);
        shades_run_.fetch_add(1);
    }
    // The miss defocus reaches the blur only through rays that miss.
    const bool blur_holds = shade_holds && same_blur_setup(kept->blurred_with, setup) &&
                            (entry.trace->misses == 0 || kept->miss_defocus == misses_at);
    entry.blurred_with = setup;
    entry.miss_defocus = misses_at;
    if (blur_holds) {
        entry.signal = kept->signal;
    } else {
        // The signal map and the blur's two work maps; the work maps go straight back.
        const std::size_t pixels = pixel_count(setup);
        std::unique_ptr<std::vector<float>> maps[3] = {signal_pool_.take(pixels), signal_pool_.take(pixels),
                                                       signal_pool_.take(pixels)};
        for (std::unique_ptr<std::vector<float>>& map : maps) map->resize(pixels);
        blur_signal_cpu(setup, misses_at, *entry.trace, *entry.shaded, *maps[0],
                        BlurWork{*maps[1], *maps[2]});
        // Only the signal map outlives the blur, so the two work maps go back to the pool at once.
        signal_pool_.give_back(std::move(maps[1]), pixels);
        signal_pool_.give_back(std::move(maps[2]), pixels);
        entry.signal = signal_pool_.share(std::move(maps[0]), pixels);
        blurs_run_.fetch_add(1);
    }
    // Shading cannot re-run unless blur also re-runs, so this covers all three stages.
    changed = !trace_holds || !blur_holds;
    return entry;
}

std::optional<GrabbedImage> CpuRenderer::draw(const StateView& view, const ImageRequest& request,
                                              std::uint64_t frame, RenderMemo* memo) {
    // The caller's own stages: neither read nor replaced under the lock.
    if (memo) {
        bool changed = false;
        RenderMemo& own = *memo;
        // The memo's previous stages are passed in and then overwritten with the new ones on every
        // call.
        own = run_stages(view, request, own ? &*own : nullptr, changed);
        return finish_image_cpu(view, request, *own->signal, frame);
    }
    // Without a memo, the frame goes through the shared cache.
    return draw_kept(view, request, frame, nullptr);
}

std::optional<GrabbedImage> CpuRenderer::draw_in_bands(const StateView& view, const ImageRequest& request,
                                                       std::uint64_t frame, FrameBands& bands) {
    return draw_kept(view, request, frame, &bands);
}

GrabbedImage CpuRenderer::draw_kept(const StateView& view, const ImageRequest& request, std::uint64_t frame,
                                    FrameBands* bands) {
    std::optional<KeptStages> kept;
    {
        MutexLock lock(frame_cache_mutex_);
        // The entry is copied so that `run_stages` can read it after the lock is released.
        for (const KeptStages& e : frame_cache_) {
            if (e.beam == request.beam) {
                kept = e;
                break;
            }
        }
    }
    bool changed = false;
    // Two threads may run the same beam at once; whichever stores its entry last keeps it.
    KeptStages entry = run_stages(view, request, kept ? &*kept : nullptr, changed, bands, frame);
    // A new entry replaces the beam's old one.
    if (changed) {
        MutexLock lock(frame_cache_mutex_);
        // Removing the old entry before pushing keeps at most one entry per beam.
        std::erase_if(frame_cache_, [&](const KeptStages& e) { return e.beam == request.beam; });
        frame_cache_.push_back(entry);
    }
    return finish_image_cpu(view, request, *entry.signal, frame);
}

// Returns null before the beam's first cached render and after `forget`.
std::shared_ptr<const std::vector<float>> CpuRenderer::cached_signal(Beam beam) const {
    MutexLock lock(frame_cache_mutex_);
    for (const KeptStages& e : frame_cache_) {
        if (e.beam == beam) return e.signal;
    }
    return nullptr;
}

std::shared_ptr<const TraceMap> CpuRenderer::cached_trace(Beam beam) const {
    MutexLock lock(frame_cache_mutex_);
    for (const KeptStages& e : frame_cache_) {
        if (e.beam == beam) return e.trace;
    }
    return nullptr;
}

void CpuRenderer::forget() {
    MutexLock lock(frame_cache_mutex_);
    // Only the cache's own hold is dropped; maps still held by callers or memos stay alive.
    frame_cache_.clear();
}

}  // namespace korvel
