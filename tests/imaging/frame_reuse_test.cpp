// The processor renderer's maps taken up again by later frames: never while anyone holds them,
// always giving the bytes of a render from scratch, and never more than the pools' bounds.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/imaging/cpu_renderer.hpp"
#include "core/imaging/frame_pool.hpp"
#include "support/builders.hpp"

namespace korvel {
namespace imaging_frame_reuse_test {
namespace {

const ImageRequest kSmall{Beam::electron, 64, 48, 1e-7, 1u};

// The image of a render from scratch: every stage on new maps.
std::vector<std::uint8_t> cold(const StateView& view, const ImageRequest& request, std::uint64_t frame) {
    return finish_image_cpu(view, request, render_signal_cpu(view, request), frame).pixels;
}

TEST(FramePool, TakesUpOnlyWhatCameBackAndStaysBounded) {
    FramePool<std::vector<float>> pool(3);

    // Empty: a new buffer. A scratch buffer given back is the next one taken at its size.
    std::unique_ptr<std::vector<float>> scratch = pool.take(4);
    ASSERT_NE(scratch, nullptr);
    EXPECT_TRUE(scratch->empty());
    scratch->assign(4, 1.0f);
    const std::vector<float>* const scratch_at = scratch.get();
    pool.give_back(std::move(scratch), 4);
    EXPECT_EQ(pool.kept(), 1u);
    std::unique_ptr<std::vector<float>> again = pool.take(4);
    EXPECT_EQ(again.get(), scratch_at);
    EXPECT_EQ(*again, std::vector<float>(4, 1.0f));
    EXPECT_EQ(pool.kept(), 0u);

    // A shared buffer comes back only when its last holder lets go.
    std::shared_ptr<const std::vector<float>> held = pool.share(std::move(again), 4);
    std::shared_ptr<const std::vector<float>> second = held;
    held.reset();
    EXPECT_EQ(pool.kept(), 0u);
    EXPECT_NE(pool.take(4).get(), scratch_at);
    second.reset();
    EXPECT_EQ(pool.kept(), 1u);

    // Never more than `keep`, whatever comes back.
    for (int k = 0; k < 5; ++k) pool.give_back(std::make_unique<std::vector<float>>(4), 4);
    EXPECT_EQ(pool.kept(), 3u);

    // A second size is kept beside the first; a third drops the first's buffers, and a buffer of
    // a size no longer taken is freed when it comes back.
    (void)pool.take(9);
    pool.give_back(std::make_unique<std::vector<float>>(9), 9);
    EXPECT_EQ(pool.kept(), 3u);
    (void)pool.take(16);
    EXPECT_EQ(pool.kept(), 1u);
    pool.give_back(std::make_unique<std::vector<float>>(4), 4);
    EXPECT_EQ(pool.kept(), 1u);
    EXPECT_EQ(pool.take(9)->size(), 9u);
    EXPECT_EQ(pool.kept(), 0u);
}

TEST(FramePool, ABufferReleasedAfterItsPoolIsGoneIsFreed) {
    std::shared_ptr<const std::vector<float>> late;
    {
        FramePool<std::vector<float>> pool(2);
        std::unique_ptr<std::vector<float>> buffer = pool.take(8);
        buffer->assign(8, 2.0f);
        late = pool.share(std::move(buffer), 8);
    }
    EXPECT_EQ(*late, std::vector<float>(8, 2.0f));
    late.reset();  // ASan reports a leak or a use after free here
}

// A caller's frame keeps its bytes however many frames of the same size follow, and every frame
// drawn on reused maps is byte for byte a render from scratch: knob turns (blur and finish),
// cure changes (shading on) and scene changes that re-trace, with and without the needle's
// shadow map.
TEST(CpuRendererReuse, HeldFramesStayAndReusedMapsGiveColdBytes) {
    const StateView bare = testing::fresh_view();
    const StateView coated = testing::with_edit(bare, Edit::coat_of(Material::PtPrecursor, 2e-8));
    StateView needled = bare;
    auto needle = std::make_shared<Scene>(*bare.scene);
    needle->needle = Needle{};
    needled.scene = needle;

    std::vector<StateView> views;
    const StateView* const bases[] = {&bare, &coated, &needled};
    for (const StateView* base : bases) {
        for (double defocus : {0.0, 40e-6, -25e-6}) {
            StateView v = *base;
            v.electron.working_distance += defocus;
            views.push_back(v);
        }
    }

    CpuRenderer cpu;
    ASSERT_TRUE(cpu.render(views[0], kSmall, 0).has_value());
    const std::shared_ptr<const std::vector<float>> held_signal = cpu.cached_signal(Beam::electron);
    const std::shared_ptr<const TraceMap> held_trace = cpu.cached_trace(Beam::electron);
    ASSERT_NE(held_signal, nullptr);
    ASSERT_NE(held_trace, nullptr);
    const std::vector<float> signal_bytes = *held_signal;
    const std::vector<std::uint8_t> hit_bytes = held_trace->hit;
    const std::vector<double> t_bytes = held_trace->t;

    // Twice round every view, so that the second round runs on maps the first gave back.
    std::uint64_t frame = 1;
    for (int round = 0; round < 2; ++round) {
        for (std::size_t k = 0; k < views.size(); ++k, ++frame) {
            const std::optional<GrabbedImage> image = cpu.render(views[k], kSmall, frame);
            ASSERT_TRUE(image.has_value());
            EXPECT_EQ(image->pixels, cold(views[k], kSmall, frame)) << "round " << round << " view " << k;
        }
    }
    // The first frame's trace holds through round one's bare views; every scene change after it
    // re-traces.
    EXPECT_EQ(cpu.traces_run(), 1u + 2u + 3u);
    EXPECT_EQ(*held_signal, signal_bytes);
    EXPECT_EQ(held_trace->hit, hit_bytes);
    EXPECT_EQ(held_trace->t, t_bytes);

    // The pools stayed within their bounds, and hold maps for the next frames.
    EXPECT_LE(cpu.pooled_traces(), 2u);
    EXPECT_LE(cpu.pooled_shadings(), 2u);
    EXPECT_LE(cpu.pooled_signals(), 6u);
    EXPECT_GE(cpu.pooled_signals(), 2u);
}

// A caller's memo holds maps of its own: the shared stages' frames never draw on them while the
// memo lives, and take them up once it is gone. Frames of another size on the other beam share
// the pools without disturbing either.
TEST(CpuRendererReuse, MemosAndTheOtherBeamKeepTheirMaps) {
    const StateView view = testing::fresh_view();
    StateView turned = view;
    turned.electron.working_distance += 30e-6;
    const ImageRequest ion{Beam::ion, 40, 32, 1e-7, 1u};

    CpuRenderer cpu;
    RenderMemo memo;
    const std::optional<GrabbedImage> trial = cpu.render(view, kSmall, 3, memo);
    ASSERT_TRUE(trial.has_value());
    ASSERT_TRUE(memo.has_value());
    const std::vector<float> memo_signal = *memo->signal;

    std::uint64_t frame = 10;
    for (int k = 0; k < 6; ++k, ++frame) {
        const StateView& v = k % 2 == 0 ? turned : view;
        const std::optional<GrabbedImage> electron = cpu.render(v, kSmall, frame);
        const std::optional<GrabbedImage> ion_image = cpu.render(v, ion, frame);
        ASSERT_TRUE(electron.has_value() && ion_image.has_value());
        EXPECT_EQ(electron->pixels, cold(v, kSmall, frame)) << k;
        EXPECT_EQ(ion_image->pixels, cold(v, ion, frame)) << k;
    }
    EXPECT_EQ(*memo->signal, memo_signal);
    const std::optional<GrabbedImage> again = cpu.render(view, kSmall, 3, memo);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->pixels, trial->pixels);

    // The memo's maps come back when it goes, within the bounds.
    memo.reset();
    EXPECT_LE(cpu.pooled_traces(), 2u);
    EXPECT_LE(cpu.pooled_shadings(), 2u);
    EXPECT_LE(cpu.pooled_signals(), 6u);
}

}  // namespace
}  // namespace imaging_frame_reuse_test
}  // namespace korvel
