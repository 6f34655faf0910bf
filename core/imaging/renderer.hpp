#pragma once
// What draws an image: one interface over the processor's renderer (`CpuRenderer`) and the GPU's
// (`GpuRenderer`). A renderer may decline an image (the GPU one for a scene beyond its program,
// an error or a lost device); the caller then offers it to the next one, and the processor's
// renderer draws every image it is given.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/imaging/fingerprint.hpp"
#include "core/imaging/request.hpp"
#include "core/imaging/scan_setup.hpp"
#include "core/imaging/trace.hpp"
#include "core/model/operation.hpp"
#include "core/model/pose.hpp"
#include "core/state/view.hpp"

namespace korvel {

class FrameBands;

// What the processor keeps of one beam's last render: the trace with what it was traced
// from, its shading with the set-up and cure map it was shaded with, and the signal map blurred
// from that with the set-up it was blurred with.
struct KeptStages {
    Beam beam = Beam::electron;
    SpecimenPose specimen;
    ScanSetup setup;
    RenderContent content;  // scene and machine, at the trace
    std::shared_ptr<const TraceMap> trace;
    ScanSetup shaded_with;
    std::vector<CureField> cure_fields;  // read only where the trace hit flash precursor
    std::shared_ptr<const std::vector<double>> shaded;
    ScanSetup blurred_with;
    float miss_defocus = 0.0f;
    std::shared_ptr<const std::vector<float>> signal;
};

// A caller's own kept stages in place of the renderer's shared per-beam ones: a run of renders
// of one snapshot (an auto function's trial frames) keeps its trace however often the live view
// renders in between, and leaves the live view's stages alone. Empty until the first render
// through it; a renderer that keeps nothing (the GPU traces every image in full) leaves it as is.
using RenderMemo = std::optional<KeptStages>;

// ---- The interface ----

// Every renderer may be called from many threads at once.
class Renderer {
public:
    virtual ~Renderer() = default;

    // The image of a resolved request, `frame` seeding the noise, or nothing when this renderer
    // cannot draw it.
    std::optional<GrabbedImage> render(const StateView& view, const ImageRequest& request,
                                       std::uint64_t frame) {
        return draw(view, request, frame, nullptr);
    }
    // The same with the caller's memo in place of what the renderer keeps for itself.
    std::optional<GrabbedImage> render(const StateView& view, const ImageRequest& request,
                                       std::uint64_t frame, RenderMemo& memo) {
        return draw(view, request, frame, &memo);
    }

    // The same with its rows handed out as they are traced, where the renderer can (bands.hpp);
    // one that cannot draws the frame whole. Throws `RenderSuperseded` when the caller gives
    // the frame up part-way.
    std::optional<GrabbedImage> render_in_bands(const StateView& view, const ImageRequest& request,
                                                std::uint64_t frame, FrameBands& bands) {
        return draw_in_bands(view, request, frame, bands);
    }

protected:
    Renderer() = default;
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

private:
    // Both renders in one: `memo` is null for the renderer's own kept stages.
    virtual std::optional<GrabbedImage> draw(const StateView& view, const ImageRequest& request,
                                             std::uint64_t frame, RenderMemo* memo) = 0;
    virtual std::optional<GrabbedImage> draw_in_bands(const StateView& view, const ImageRequest& request,
                                                      std::uint64_t frame, FrameBands&) {
        return draw(view, request, frame, nullptr);
    }
};

// ---- Renderers in order of preference ----

// Offers each image to its renderers in turn; the first that draws it wins. Nothing back only
// when every one declines. The renderers are not owned and must outlive the chain.
class RendererChain final : public Renderer {
public:
    // Null entries (a renderer that could not be made) are passed over.
    explicit RendererChain(std::vector<Renderer*> renderers);

private:
    std::optional<GrabbedImage> draw(const StateView& view, const ImageRequest& request, std::uint64_t frame,
                                     RenderMemo* memo) override;
    std::optional<GrabbedImage> draw_in_bands(const StateView& view, const ImageRequest& request,
                                              std::uint64_t frame, FrameBands& bands) override;

    std::vector<Renderer*> renderers_;
};

}  // namespace korvel
