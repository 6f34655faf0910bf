#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "core/imaging/cpu_renderer.hpp"
#include "core/imaging/renderer.hpp"
#include "support/builders.hpp"

namespace korvel {
namespace imaging_renderer_test {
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

// The cure of the flash precursor changes its signal, not the surface: the shading and the stages
// after it run again, the trace does not, and every image is a cold render's. Where no ray ends on
// precursor the cure map is not read at all.
TEST(CpuRendererStages, CuringReShadesWithoutATraceWhereRaysEndOnPrecursor) {
    const StateView bare = testing::fresh_view();
    const StateView flashed = testing::with_edit(bare, Edit::coat_of(Material::PtPrecursor, 2e-8));
    // A field over the left half of the image, across the beam.
    const ScanSetup setup = scan_setup(flashed, kSmall);
    CureField field;
    field.right = setup.u / length(setup.u);
    field.up = setup.v / length(setup.v);
    field.centre = setup.origin - setup.u * 16.0;
    field.half_width = 16.0 * length(setup.u);
    field.half_height = 30.0 * length(setup.v);

    struct Case {
        const StateView* view;
        double dose;  // < 0: no cure map
        std::uint64_t shades;
    };
    const Case cases[] = {
        {&flashed, -1.0, 1}, {&flashed, 0.5, 2}, {&flashed, 0.5, 2}, {&flashed, 1.5, 3},
        {&bare, -1.0, 4},    {&bare, 0.5, 4},    {&bare, 3.0, 4},
    };
    CpuRenderer cpu;
    std::uint64_t frame = 0;
    std::vector<std::uint8_t> previous;
    for (const Case& c : cases) {
        StateView view = *c.view;
        if (c.dose >= 0.0) {
            view.cure_fields = {field};
            view.cure_fields[0].dose = c.dose;
        }
        const std::optional<GrabbedImage> image = cpu.render(view, kSmall, frame);
        ASSERT_TRUE(image.has_value());
        const std::uint64_t traces = c.view == &flashed ? 1u : 2u;
        EXPECT_EQ(cpu.traces_run(), traces) << c.dose;
        EXPECT_EQ(cpu.shades_run(), c.shades) << c.dose;
        EXPECT_EQ(cpu.blurs_run(), c.shades) << c.dose;
        EXPECT_EQ(image->pixels,
                  finish_image_cpu(view, kSmall, render_signal_cpu(view, kSmall), frame).pixels)
            << c.dose;
        // The cure shows: a dose on precursor changes the image.
        if (c.view == &flashed && c.dose > 0.5) {
            EXPECT_NE(image->pixels, previous);
        }
        previous = image->pixels;
    }
}

}  // namespace
}  // namespace imaging_renderer_test
}  // namespace korvel
