// What an image costs on the processor, on a new instrument's state (grid 1: bars, holey film,
// cells under ice), for both beams at 768 x 512 and 1536 x 1024:
// - cold: the whole render, noise-free signal map and finish, as after any change;
// - cached: the finish alone (noise, levels, 8 bits), as for a repeated grab of an unchanged view.
// Each runs once with the whole worker pool (ms_per_frame, wall time) and once on one worker
// (ns_per_pixel, the calling thread's processor time, which the one worker is, so that other
// load on the machine does not count). The columns render as a preview grab sees them: active
// while switched on.

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include <tbb/global_control.h>

#include "core/imaging.hpp"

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

ImageRequest request_of(const benchmark::State& state) {
    const Beam beam = state.range(0) == 0 ? Beam::electron : Beam::ion;
    const auto width = static_cast<std::uint32_t>(state.range(1));
    const auto height = static_cast<std::uint32_t>(state.range(2));
    return ImageRequest{beam, width, height, 1e-7, 1u};
}

// Processor time of the calling thread, in seconds.
double thread_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void report(benchmark::State& state, const ImageRequest& r, double seconds, double cpu_seconds, bool single) {
    const double frames = static_cast<double>(state.iterations());
    const double pixels = static_cast<double>(r.width) * r.height;
    state.counters["ms_per_frame"] = seconds / frames * 1e3;
    if (single) state.counters["ns_per_pixel"] = cpu_seconds / frames / pixels * 1e9;
    state.SetLabel(std::string(r.beam == Beam::electron ? "electron " : "ion ") + (single ? "one worker" : "all workers"));
}

// Times `frame_body` once per iteration (wall and this thread's processor time) and reports it.
template <class Body>
void time_frames(benchmark::State& state, const ImageRequest& r, bool single, Body frame_body) {
    std::unique_ptr<tbb::global_control> limit;
    if (single) limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, 1);
    std::uint64_t frame = 0;
    double seconds = 0.0;
    double cpu_seconds = 0.0;
    for (auto _ : state) {
        const double cpu_start = thread_seconds();
        const auto start = std::chrono::steady_clock::now();
        GrabbedImage image = frame_body(frame++);
        benchmark::DoNotOptimize(image.pixels.data());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu_seconds += thread_seconds() - cpu_start;
    }
    report(state, r, seconds, cpu_seconds, single);
}

void cold(benchmark::State& state, bool single) {
    const ImageRequest r = request_of(state);
    time_frames(state, r, single, [&](std::uint64_t frame) {
        const std::vector<float> signal = render_signal_cpu(default_view(), r);
        return finish_image_cpu(default_view(), r, signal, frame);
    });
}

// The signal map of each request, rendered once for all the cached runs.
const std::vector<float>& signal_of(const ImageRequest& r) {
    static std::map<std::tuple<Beam, std::uint32_t, std::uint32_t>, std::vector<float>> maps;
    auto [it, added] = maps.try_emplace({r.beam, r.width, r.height});
    if (added) it->second = render_signal_cpu(default_view(), r);
    return it->second;
}

void cached(benchmark::State& state, bool single) {
    const ImageRequest r = request_of(state);
    const std::vector<float>& signal = signal_of(r);
    time_frames(state, r, single,
                [&](std::uint64_t frame) { return finish_image_cpu(default_view(), r, signal, frame); });
}

void BM_ColdAllWorkers(benchmark::State& state) { cold(state, false); }
void BM_ColdOneWorker(benchmark::State& state) { cold(state, true); }
void BM_CachedAllWorkers(benchmark::State& state) { cached(state, false); }
void BM_CachedOneWorker(benchmark::State& state) { cached(state, true); }

// Arguments: beam (0 electron, 1 ion), width, height.
void sizes(benchmark::internal::Benchmark* b) {
    for (int beam : {0, 1}) {
        b->Args({beam, 768, 512});
        b->Args({beam, 1536, 1024});
    }
    b->ArgNames({"beam", "w", "h"});
    b->UseRealTime();
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_ColdAllWorkers)->Apply(sizes)->MinTime(2.0);
BENCHMARK(BM_ColdOneWorker)->Apply(sizes)->Iterations(1);
BENCHMARK(BM_CachedAllWorkers)->Apply(sizes);
BENCHMARK(BM_CachedOneWorker)->Apply(sizes);

}  // namespace
}  // namespace korvel
