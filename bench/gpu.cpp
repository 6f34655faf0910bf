// Cold frames on the GPU renderer against the processor, side by side, on a new instrument's
// state for both beams at 768 x 512 and 1536 x 1024. The GPU path keeps no frame cache, so the
// processor's figure here is its cold one too (signal map and finish). Without a GPU the
// software Vulkan driver scripts/setup installs is used; with no adapter at all the GPU rows
// are skipped.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/gpu/gpu_renderer.hpp"
#include "core/imaging/imaging.hpp"

namespace korvel {
namespace {

const StateView& default_view() {
    static const StateView view = [] {
        const Instant t0{1'000'000'000};
        StateView v = State::create(t0).view(t0);
        v.electron.active = v.electron.on;
        v.ion.active = v.ion.on;
        return v;
    }();
    return view;
}

GpuRenderer* gpu() {
    static const std::unique_ptr<GpuRenderer> renderer = [] {
#ifdef KORVEL_LVP_ICD
        if (std::getenv("VK_ICD_FILENAMES") == nullptr && std::filesystem::exists(KORVEL_LVP_ICD)) {
            setenv("VK_ICD_FILENAMES", KORVEL_LVP_ICD, 1);
            setenv("NODEVICE_SELECT", "1", 1);
        }
#endif
        std::unique_ptr<GpuRenderer> r = GpuRenderer::create();
        // The driver may finish building the program at its first dispatch: not part of a frame.
        if (r) r->render(default_view(), ImageRequest{Beam::electron, 16, 16, 1e-7, 1u}, 0);
        return r;
    }();
    return renderer.get();
}

ImageRequest request_of(const benchmark::State& state) {
    const Beam beam = state.range(0) == 0 ? Beam::electron : Beam::ion;
    return ImageRequest{beam, static_cast<std::uint32_t>(state.range(1)),
                        static_cast<std::uint32_t>(state.range(2)), 1e-7, 1u};
}

void label(benchmark::State& state, const ImageRequest& r, const std::string& renderer) {
    state.SetLabel(renderer + (r.beam == Beam::electron ? " electron" : " ion"));
}

void BM_ColdFrameCpu(benchmark::State& state) {
    const ImageRequest r = request_of(state);
    std::uint64_t frame = 0;
    for (auto _ : state) {
        const std::vector<float> signal = render_signal_cpu(default_view(), r);
        benchmark::DoNotOptimize(finish_image_cpu(default_view(), r, signal, ++frame));
    }
    label(state, r, "CPU");
}

void BM_ColdFrameGpu(benchmark::State& state) {
    GpuRenderer* renderer = gpu();
    if (renderer == nullptr) {
        state.SkipWithError("no WebGPU adapter");
        return;
    }
    const ImageRequest r = request_of(state);
    std::uint64_t frame = 0;
    for (auto _ : state) {
        std::optional<GrabbedImage> image = renderer->render(default_view(), r, ++frame);
        if (!image) {
            state.SkipWithError("the GPU did not render the frame");
            return;
        }
        benchmark::DoNotOptimize(image);
    }
    label(state, r, "GPU " + renderer->adapter_name());
}

void sizes(benchmark::internal::Benchmark* b) {
    for (int beam : {0, 1}) {
        b->Args({beam, 768, 512});
        b->Args({beam, 1536, 1024});
    }
    b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
}

BENCHMARK(BM_ColdFrameCpu)->Apply(sizes);
BENCHMARK(BM_ColdFrameGpu)->Apply(sizes);

}  // namespace
}  // namespace korvel
