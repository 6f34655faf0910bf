// A frame's rows handed out while it renders: top to bottom, provisional until the frame is done,
// the finished frame byte for byte a render without bands; a frame whose trace is kept comes
// whole; a superseded render stops tracing and keeps nothing.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/imaging/bands.hpp"
#include "core/imaging/cpu_renderer.hpp"
#include "core/imaging/shading.hpp"
#include "support/builders.hpp"

namespace korvel {
namespace imaging_bands_test {
namespace {

const ImageRequest kRequest{Beam::electron, 64, 48, 1e-7, 1u};

std::vector<std::uint8_t> cold(const StateView& view, const ImageRequest& request, std::uint64_t frame) {
    return finish_image_cpu(view, request, render_signal_cpu(view, request), frame).pixels;
}

// The frame's pixels before the probe blur: what the provisional rows show.
std::vector<std::uint8_t> unblurred(const StateView& view, const ImageRequest& request, std::uint64_t frame) {
    const ScanSetup setup = scan_setup(view, request);
    const TraceMap trace = trace_signal_cpu(view, request);
    const std::vector<double> shaded = shade_signal_cpu(setup, view.cure_fields, trace);
    std::vector<std::uint8_t> out(shaded.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        const float s = trace.hit[i] ? static_cast<float>(shaded[i] * setup.signal_scale) : 0.0f;
        out[i] = finish_pixel(i, s, setup, frame);
    }
    return out;
}

// In focus, defocused (the blur reaches far below each row) and under a cured precursor coat
// (the rows' own precursor hits).
TEST(FrameBands, RowsComeTopDownAndTheFrameIsTheWholeRender) {
    const StateView bare = testing::fresh_view();
    StateView defocused = bare;
    defocused.electron.working_distance += 40e-6;
    const StateView coated = testing::with_edit(bare, Edit::coat_of(Material::PtPrecursor, 2e-8));
    const StateView* const views[] = {&bare, &defocused, &coated};

    std::uint64_t frame = 5;
    for (const StateView* view : views) {
        CpuRenderer cpu;  // nothing kept: every frame traces
        FrameBands bands;
        std::vector<std::uint32_t> seen;
        bands.set_listener([&](std::uint32_t rows) { seen.push_back(rows); });
        const std::optional<GrabbedImage> image = cpu.render_in_bands(*view, kRequest, frame, bands);
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(image->pixels, cold(*view, kRequest, frame)) << frame;

        // Each report adds rows below the last, down to the bottom row.
        ASSERT_FALSE(seen.empty());
        for (std::size_t k = 1; k < seen.size(); ++k) EXPECT_GT(seen[k], seen[k - 1]);
        EXPECT_EQ(seen.back(), kRequest.height);
        EXPECT_EQ(bands.width(), kRequest.width);
        const std::string rows = bands.copy_rows(0, kRequest.height);
        const std::vector<std::uint8_t> expected = unblurred(*view, kRequest, frame);
        EXPECT_EQ(std::vector<std::uint8_t>(rows.begin(), rows.end()), expected) << frame;
        ++frame;
    }
}

TEST(FrameBands, AKeptTraceGivesTheWholeFrameWithoutTracing) {
    const StateView view = testing::fresh_view();
    StateView turned = view;
    turned.electron.contrast = 0.7;
    CpuRenderer cpu;
    ASSERT_TRUE(cpu.render(view, kRequest, 1).has_value());
    const StateView* const views[] = {&view, &turned};
    for (const StateView* v : views) {
        FrameBands bands;
        const std::optional<GrabbedImage> image = cpu.render_in_bands(*v, kRequest, 2, bands);
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(image->pixels, cold(*v, kRequest, 2));
        EXPECT_EQ(bands.height(), 0u);
        EXPECT_EQ(bands.rows_ready(), 0u);
    }
    EXPECT_EQ(cpu.traces_run(), 1u);
}

TEST(FrameBands, ASupersededRenderStopsAndKeepsNothing) {
    const StateView view = testing::fresh_view();
    // A scene change: the trace runs again.
    const StateView moved = testing::with_edit(view, Edit::coat_of(Material::PtPrecursor, 2e-8));
    const ImageRequest tall{Beam::electron, 32, 256, 1e-7, 1u};
    CpuRenderer cpu;
    ASSERT_TRUE(cpu.render(view, tall, 1).has_value());
    const std::shared_ptr<const TraceMap> kept = cpu.cached_trace(Beam::electron);

    FrameBands bands;
    bands.set_listener([&](std::uint32_t) { bands.supersede(); });
    EXPECT_THROW((void)cpu.render_in_bands(moved, tall, 2, bands), RenderSuperseded);
    // The rows after the first were skipped (only those already started ran), and the beam's
    // kept stages are those of the last whole frame.
    EXPECT_LT(bands.rows_ready(), tall.height);
    EXPECT_EQ(cpu.cached_trace(Beam::electron), kept);
    EXPECT_EQ(cpu.traces_run(), 1u);

    // The next frame renders as if the superseded one had never started.
    FrameBands next;
    const std::optional<GrabbedImage> image = cpu.render_in_bands(moved, tall, 3, next);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->pixels, cold(moved, tall, 3));
    EXPECT_EQ(next.rows_ready(), tall.height);
}

}  // namespace
}  // namespace imaging_bands_test
}  // namespace korvel
