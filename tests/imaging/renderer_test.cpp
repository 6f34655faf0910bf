#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "core/imaging/cpu_renderer.hpp"
#include "core/imaging/renderer.hpp"
#include "support/builders.hpp"

namespace korvel {
namespace {

const ImageRequest kSmall{Beam::electron, 64, 48, 1e-7, 1u};

// A renderer that either declines every image or draws a flat one of its own, counting what it
// was asked.
class Stub final : public Renderer {
public:
    explicit Stub(bool draws) : draws_(draws) {}
    int asked = 0;
    int memos = 0;

private:
    std::optional<GrabbedImage> draw(const StateView& view, const ImageRequest& request, std::uint64_t,
                                     RenderMemo* memo) override {
        ++asked;
        if (memo) ++memos;
        if (!draws_) return std::nullopt;
        GrabbedImage image;
        image.state = view;
        image.width = request.width;
        image.height = request.height;
        image.pixels.assign(std::size_t{request.width} * request.height, 7);
        return image;
    }
    bool draws_;
};

TEST(RendererChain, OffersEachImageInTurnPassingOverMissingRenderers) {
    const StateView view = testing::fresh_view();
    const std::vector<std::uint8_t> cold =
        finish_image_cpu(view, kSmall, render_signal_cpu(view, kSmall), 5).pixels;

    // A declining renderer first: the processor's image, byte for byte.
    Stub declines(false);
    CpuRenderer cpu;
    RendererChain fallback({nullptr, &declines, &cpu});
    const std::optional<GrabbedImage> image = fallback.render(view, kSmall, 5);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->pixels, cold);
    EXPECT_EQ(declines.asked, 1);
    EXPECT_EQ(cpu.traces_run(), 1u);

    // A renderer that draws comes first: the processor is never asked.
    Stub draws(true);
    CpuRenderer idle;
    RendererChain preferred({&draws, &idle});
    const std::optional<GrabbedImage> drawn = preferred.render(view, kSmall, 5);
    ASSERT_TRUE(drawn.has_value());
    EXPECT_EQ(drawn->pixels, std::vector<std::uint8_t>(64u * 48u, 7));
    EXPECT_EQ(idle.traces_run(), 0u);
    EXPECT_EQ(idle.cached_signal(Beam::electron), nullptr);

    // Every one declines: nothing back.
    RendererChain none({&declines, nullptr});
    EXPECT_FALSE(none.render(view, kSmall, 5).has_value());
}

TEST(RendererChain, ACallersMemoReachesEveryRendererAndLeavesTheSharedStagesAlone) {
    const StateView view = testing::fresh_view();
    Stub declines(false);
    CpuRenderer cpu;
    RendererChain chain({&declines, &cpu});

    RenderMemo memo;
    const std::optional<GrabbedImage> first = chain.render(view, kSmall, 0, memo);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(declines.memos, 1);
    ASSERT_TRUE(memo.has_value());
    EXPECT_EQ(memo->beam, Beam::electron);
    EXPECT_EQ(cpu.cached_signal(Beam::electron), nullptr);
    EXPECT_EQ(cpu.cached_trace(Beam::electron), nullptr);

    // A shared render in between keeps its own stages; the memo's next frame of the same
    // snapshot reuses the memo's trace and blur.
    ASSERT_TRUE(chain.render(view, kSmall, 1).has_value());
    const auto shared = cpu.cached_signal(Beam::electron);
    ASSERT_NE(shared, nullptr);
    EXPECT_NE(shared, memo->signal);
    const auto kept_signal = memo->signal;
    const std::optional<GrabbedImage> again = chain.render(view, kSmall, 0, memo);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->pixels, first->pixels);
    EXPECT_EQ(memo->signal, kept_signal);
    EXPECT_EQ(cpu.traces_run(), 2u);
    EXPECT_EQ(cpu.blurs_run(), 2u);
    EXPECT_EQ(cpu.cached_signal(Beam::electron), shared);
}

}  // namespace
}  // namespace korvel
