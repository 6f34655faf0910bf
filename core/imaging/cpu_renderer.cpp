#include "core/imaging/cpu_renderer.hpp"

#include <utility>

#include "core/imaging/shading.hpp"

namespace korvel {

KeptStages CpuRenderer::run_stages(const StateView& view, const ImageRequest& request, const KeptStages* kept,
                                   bool& changed) {
    const ScanSetup setup = scan_setup(view, request);
    const float misses_at = miss_defocus(view, request.beam);
    RenderContent content = render_content(view);

    // Rendered without any lock held.
    const bool trace_holds = kept && kept->beam == request.beam && kept->specimen == view.specimen &&
                             same_trace_setup(kept->setup, setup) &&
                             within_slow_growth(kept->content, content, setup.pixel_size);
    KeptStages entry;
    entry.beam = request.beam;
    if (trace_holds) {
        entry.specimen = kept->specimen;
        entry.setup = kept->setup;
        entry.content = kept->content;
        entry.trace = kept->trace;
    } else {
        entry.specimen = view.specimen;
        entry.setup = setup;
        entry.content = std::move(content);
        entry.trace = std::make_shared<const TraceMap>(trace_signal_cpu(view, request));
        traces_run_.fetch_add(1);
    }
    // The cure map reaches the shading only through hits on flash precursor.
    const bool shade_holds = trace_holds && same_shade_setup(kept->shaded_with, setup) &&
                             (entry.trace->precursor.empty() || kept->cure_fields == view.cure_fields);
    entry.shaded_with = setup;
    if (!entry.trace->precursor.empty()) entry.cure_fields = view.cure_fields;
    if (shade_holds) {
        entry.shaded = kept->shaded;
    } else {
        entry.shaded = std::make_shared<const std::vector<double>>(
            shade_signal_cpu(setup, view.cure_fields, *entry.trace));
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
        entry.signal = std::make_shared<const std::vector<float>>(
            blur_signal_cpu(setup, misses_at, *entry.trace, *entry.shaded));
        blurs_run_.fetch_add(1);
    }
    changed = !trace_holds || !blur_holds;
    return entry;
}

std::optional<GrabbedImage> CpuRenderer::draw(const StateView& view, const ImageRequest& request,
                                              std::uint64_t frame, RenderMemo* memo) {
    // The caller's own stages: neither read nor replaced under the lock.
    if (memo) {
        bool changed = false;
        RenderMemo& own = *memo;
        own = run_stages(view, request, own ? &*own : nullptr, changed);
        return finish_image_cpu(view, request, *own->signal, frame);
    }

    std::optional<KeptStages> kept;
    {
        MutexLock lock(frame_cache_mutex_);
        for (const KeptStages& e : frame_cache_) {
            if (e.beam == request.beam) {
                kept = e;
                break;
            }
        }
    }
    bool changed = false;
    KeptStages entry = run_stages(view, request, kept ? &*kept : nullptr, changed);
    // A new entry replaces the beam's old one.
    if (changed) {
        MutexLock lock(frame_cache_mutex_);
        std::erase_if(frame_cache_, [&](const KeptStages& e) { return e.beam == request.beam; });
        frame_cache_.push_back(entry);
    }
    return finish_image_cpu(view, request, *entry.signal, frame);
}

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
    frame_cache_.clear();
}

}  // namespace korvel
