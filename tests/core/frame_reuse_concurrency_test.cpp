// The processor renderer's reused maps under concurrent renders: threads turn knobs on one
// renderer at once, each holding frames across the others' renders and letting them go on its
// own thread, so that maps come back to the pools and are taken up again while other renders
// read theirs (the ThreadSanitizer build runs this too).

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/imaging/cpu_renderer.hpp"
#include "support/builders.hpp"

namespace korvel {
namespace core_frame_reuse_concurrency_test {
namespace {

TEST(CpuRendererReuse, ConcurrentRendersNeverShareAHeldMap) {
    const ImageRequest request{Beam::electron, 48, 32, 1e-7, 1u};
    const StateView base = testing::fresh_view();
    std::vector<StateView> views;
    for (double defocus : {0.0, 30e-6, -20e-6, 60e-6}) {
        StateView v = base;
        v.electron.working_distance += defocus;
        views.push_back(v);
    }

    CpuRenderer cpu;
    constexpr int kThreads = 4;
    constexpr int kFrames = 6;
    std::vector<int> faults(kThreads, 0);
    std::vector<std::thread> threads;
    for (int id = 0; id < kThreads; ++id) {
        threads.emplace_back([&, id] {
            // Frames held while the other threads render, with their bytes when taken.
            std::vector<std::shared_ptr<const std::vector<float>>> held;
            std::vector<std::vector<float>> bytes;
            RenderMemo memo;
            for (int k = 0; k < kFrames; ++k) {
                const StateView& view = views[static_cast<std::size_t>(id + k) % views.size()];
                const auto frame = static_cast<std::uint64_t>(100 * id + k);
                const std::optional<GrabbedImage> image =
                    k % 3 == 2 ? cpu.render(view, request, frame, memo) : cpu.render(view, request, frame);
                const std::vector<std::uint8_t> cold =
                    finish_image_cpu(view, request, render_signal_cpu(view, request), frame).pixels;
                if (!image || image->pixels != cold) ++faults[static_cast<std::size_t>(id)];
                if (std::shared_ptr<const std::vector<float>> signal = cpu.cached_signal(Beam::electron)) {
                    bytes.push_back(*signal);
                    held.push_back(std::move(signal));
                }
            }
            for (std::size_t k = 0; k < held.size(); ++k) {
                if (*held[k] != bytes[k]) ++faults[static_cast<std::size_t>(id)];
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int id = 0; id < kThreads; ++id)
        EXPECT_EQ(faults[static_cast<std::size_t>(id)], 0) << "thread " << id;
    EXPECT_LE(cpu.pooled_signals(), 6u);
}

}  // namespace
}  // namespace core_frame_reuse_concurrency_test
}  // namespace korvel
