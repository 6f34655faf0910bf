#pragma once
// The processor's renderer: the stages of imaging.hpp, each kept per beam while what it reads
// stays the same. It draws every image it is given, so it comes last among renderers.
//
// Called from many threads at once: the kept stages sit behind one lock, taken only to look
// an entry up or to replace it; the stages themselves run without it.
//
// The maps of the trace, shading and blur come from pools (frame_pool.hpp): a stage's map that
// nobody holds any more (its beam's next map replaced it in the kept stages, and no caller or
// memo keeps it) is taken up by a later frame of the same size.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/base/mutex.hpp"
#include "core/imaging/frame_pool.hpp"
#include "core/imaging/imaging.hpp"
#include "core/imaging/renderer.hpp"

namespace korvel {

class CpuRenderer final : public Renderer {
public:
    CpuRenderer() = default;

    // ---- What it keeps ----
    // The signal map kept for a beam; none before its first render.
    std::shared_ptr<const std::vector<float>> cached_signal(Beam beam) const EXCLUDES(frame_cache_mutex_);
    // The trace kept for a beam; none before its first render.
    std::shared_ptr<const TraceMap> cached_trace(Beam beam) const EXCLUDES(frame_cache_mutex_);
    // How many traces, shadings and blurs it has run.
    std::uint64_t traces_run() const { return traces_run_.load(); }
    std::uint64_t shades_run() const { return shades_run_.load(); }
    std::uint64_t blurs_run() const { return blurs_run_.load(); }
    // Drops every beam's kept stages, so that maps of a state that was replaced are not shown again.
    void forget() EXCLUDES(frame_cache_mutex_);
    // How many maps its pools keep for later frames: traces, shadings, and signal and blur work
    // maps.
    std::size_t pooled_traces() const { return trace_pool_.kept(); }
    std::size_t pooled_shadings() const { return shading_pool_.kept(); }
    std::size_t pooled_signals() const { return signal_pool_.kept(); }

private:
    // Re-runs only the stages a change reaches: the trace after a change to the scene, the pose,
    // the scan or the detector's side (slow growth below the stale limit of `within_slow_growth`
    // excepted), the shading after a change to the detector's material signals or, where the
    // trace hit flash precursor, to the cure map, the blur after a change to the gain, focus,
    // stigmator or probe, and the finish always. Always an image.
    std::optional<GrabbedImage> draw(const StateView& view, const ImageRequest& request, std::uint64_t frame,
                                     RenderMemo* memo) override EXCLUDES(frame_cache_mutex_);
    // The same through the renderer's own kept stages, a new trace handing its rows to `bands`.
    std::optional<GrabbedImage> draw_in_bands(const StateView& view, const ImageRequest& request,
                                              std::uint64_t frame, FrameBands& bands) override
        EXCLUDES(frame_cache_mutex_);
    GrabbedImage draw_kept(const StateView& view, const ImageRequest& request, std::uint64_t frame,
                           FrameBands* bands) EXCLUDES(frame_cache_mutex_);
    // The trace, shading and signal map of a render: those of `kept` where they still hold, else
    // new ones. Sets `changed` when a stage ran. A new trace hands its rows to `bands` when given
    // (the provisional rows of frame `frame`).
    KeptStages run_stages(const StateView& view, const ImageRequest& request, const KeptStages* kept,
                          bool& changed, FrameBands* bands = nullptr, std::uint64_t frame = 0)
        EXCLUDES(frame_cache_mutex_);

    // The maps of frames nobody holds any more. A knob turn takes one signal map and two work
    // maps and returns as many (the work maps and the signal map it replaced); a new trace or
    // shading returns the one it replaced. Room for that on two image sizes.
    FramePool<TraceMap> trace_pool_{2};
    FramePool<std::vector<double>> shading_pool_{2};
    FramePool<std::vector<float>> signal_pool_{6};

    // At most one entry per beam.
    mutable Mutex frame_cache_mutex_;
    std::vector<KeptStages> frame_cache_ GUARDED_BY(frame_cache_mutex_);
    std::atomic<std::uint64_t> traces_run_{0};
    std::atomic<std::uint64_t> shades_run_{0};
    std::atomic<std::uint64_t> blurs_run_{0};
};

}  // namespace korvel
