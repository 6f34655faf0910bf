/*
 * Hands each image to the listed renderers in turn and returns the first image drawn, with one
 * path for whole frames and one for banded frames.
 */
#include "core/imaging/renderer.hpp"

#include <algorithm>
#include <utility>

namespace korvel {

RendererChain::RendererChain(std::vector<Renderer*> renderers) : renderers_(std::move(renderers)) {
    // Nulls are dropped once here, so the draw loops call through every stored pointer unchecked.
    std::erase(renderers_, nullptr);
}

std::optional<GrabbedImage> RendererChain::draw(const StateView& view, const ImageRequest& request,
                                                std::uint64_t frame, RenderMemo* memo) {
    for (Renderer* renderer : renderers_) {
        // A non-null memo picks the overload that puts the caller's kept stages in place of the
        // renderer's own.
        std::optional<GrabbedImage> image =
            memo ? renderer->render(view, request, frame, *memo) : renderer->render(view, request, frame);
        if (image) return image;
    }
    return std::nullopt;
}

std::optional<GrabbedImage> RendererChain::draw_in_bands(const StateView& view, const ImageRequest& request,
                                                         std::uint64_t frame, FrameBands& bands) {
    for (Renderer* renderer : renderers_) {
        // The banded path carries no memo.
        std::optional<GrabbedImage> image = renderer->render_in_bands(view, request, frame, bands);
        if (image) return image;
    }
    return std::nullopt;
}

}  // namespace korvel
