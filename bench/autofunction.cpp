// What an auto function costs on the processor, on a new instrument's state with the columns as
// the gateway images them: auto focus (89 trial frames of 768 x 512) and auto stigmation (758
// frames) of each beam, from the column's own settings. One trace per search, then the probe
// blur and the finish per frame. Reports the wall time (seconds) of one search, the frames it
// rendered and the traces it ran.
//
// BM_WorkAutoFocus and BM_WorkAutoStigmator run the same searches on the lift-out recordings kept
// in tests/fixtures/recordings (restored to their last entry) and, in turn, on the same view over
// the specimen as the recording loaded it; `ratio` is the first time over the second. A search
// over a field that shows nothing gives up after its first sweep (all its frames alike), so the
// frames each search rendered are reported too, and `frame_ratio` compares the time per frame.
// Beside it stands the goal a search on worked ground is held to: `frame_target` (1.5) is the
// most `frame_ratio` may be, and `within` is 1 where it is at most that, 0 where it is not.
// `cpu_frame_ratio` is `frame_ratio` with the process's processor time, which other load on the
// machine disturbs less than the wall time (the goal is on the wall time of an idle machine).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "core/gateway/gateway.hpp"
#include "core/imaging/autofunction.hpp"
#include "tests/support/recordings.hpp"

namespace korvel {
namespace {

constexpr Instant kT0{1'000'000'000};

void search(benchmark::State& state, AutoFunctionKind kind) {
    const Beam beam = state.range(0) == 0 ? Beam::electron : Beam::ion;
    Gateway gateway(State::create(kT0));
    const StateView view = gateway.snapshot(kT0);
    double seconds = 0.0;
    std::uint64_t frames = 0;
    for (auto _ : state) {
        const std::uint64_t traces = gateway.cpu_renderer().traces_run();
        const std::uint64_t blurs = gateway.cpu_renderer().blurs_run();
        const auto start = std::chrono::steady_clock::now();
        TrialFrames trial(view, gateway.renderer(), beam);
        if (kind == AutoFunctionKind::focus) {
            benchmark::DoNotOptimize(auto_focus(trial.context(), trial.settings()));
        } else {
            benchmark::DoNotOptimize(auto_stigmator(trial.context(), trial.settings()));
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        frames = trial.frames_rendered();
        state.counters["traces"] = static_cast<double>(gateway.cpu_renderer().traces_run() - traces);
        state.counters["blurs"] = static_cast<double>(gateway.cpu_renderer().blurs_run() - blurs);
    }
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["s_per_search"] = seconds / static_cast<double>(state.iterations());
    state.SetLabel(beam == Beam::electron ? "electron" : "ion");
}

void BM_AutoFocus(benchmark::State& state) { search(state, AutoFunctionKind::focus); }
void BM_AutoStigmator(benchmark::State& state) { search(state, AutoFunctionKind::stigmator); }

// ---- On a trainee's lift-out ----

// The lift-out recordings among the kept ones.
constexpr const char* kLiftOuts[] = {"liftout-on-needle", "liftout-done", "trainee-liftout-85"};

// The most a frame of a search on worked ground may take over a frame of the same search on the
// specimen as loaded.
constexpr double kFrameTarget = 1.5;

struct SearchCost {
    double seconds = 0.0;
    double cpu_seconds = 0.0;  // the process's, all its threads
    std::uint64_t frames = 0;
};

// Processor time of the whole process, in seconds.
double process_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One search on `view` with a renderer of its own.
SearchCost search_cost(const StateView& view, Beam beam, AutoFunctionKind kind) {
    CpuRenderer renderer;
    const double cpu_start = process_seconds();
    const auto start = std::chrono::steady_clock::now();
    TrialFrames trial(view, renderer, beam);
    if (kind == AutoFunctionKind::focus) {
        benchmark::DoNotOptimize(auto_focus(trial.context(), trial.settings()));
    } else {
        benchmark::DoNotOptimize(auto_stigmator(trial.context(), trial.settings()));
    }
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            process_seconds() - cpu_start, trial.frames_rendered()};
}

void work_search(benchmark::State& state, AutoFunctionKind kind) {
    const char* name = kLiftOuts[state.range(0)];
    const Beam beam = state.range(1) == 0 ? Beam::electron : Beam::ion;
    Result<testing::RestoredWork, std::string> w = testing::restore_work(name, kT0);
    if (!w) {
        std::fprintf(stderr, "%s\n", w.error().c_str());
        std::exit(1);
    }
    double seconds[2] = {0.0, 0.0};
    double cpu_seconds[2] = {0.0, 0.0};
    double frames[2] = {0.0, 0.0};
    for (auto _ : state) {
        const SearchCost work = search_cost(w->view, beam, kind);
        const SearchCost fresh = search_cost(w->fresh, beam, kind);
        seconds[0] += work.seconds;
        seconds[1] += fresh.seconds;
        cpu_seconds[0] += work.cpu_seconds;
        cpu_seconds[1] += fresh.cpu_seconds;
        frames[0] += static_cast<double>(work.frames);
        frames[1] += static_cast<double>(fresh.frames);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["s_per_search"] = seconds[0] / n;
    state.counters["fresh_s_per_search"] = seconds[1] / n;
    state.counters["ratio"] = seconds[0] / seconds[1];
    state.counters["frames"] = frames[0] / n;
    state.counters["fresh_frames"] = frames[1] / n;
    if (frames[0] > 0.0 && frames[1] > 0.0) {
        const double frame_ratio = (seconds[0] / frames[0]) / (seconds[1] / frames[1]);
        state.counters["frame_ratio"] = frame_ratio;
        state.counters["cpu_frame_ratio"] = (cpu_seconds[0] / frames[0]) / (cpu_seconds[1] / frames[1]);
        state.counters["cpu_ms_per_frame"] = cpu_seconds[0] / frames[0] * 1e3;
        state.counters["fresh_cpu_ms_per_frame"] = cpu_seconds[1] / frames[1] * 1e3;
        state.counters["frame_target"] = kFrameTarget;
        state.counters["within"] = frame_ratio <= kFrameTarget ? 1.0 : 0.0;
    }
    state.SetLabel(std::string(name) + (beam == Beam::electron ? " electron" : " ion"));
}

void BM_WorkAutoFocus(benchmark::State& state) { work_search(state, AutoFunctionKind::focus); }
void BM_WorkAutoStigmator(benchmark::State& state) { work_search(state, AutoFunctionKind::stigmator); }

void lift_outs(benchmark::internal::Benchmark* b) {
    for (std::int64_t k = 0; k < static_cast<std::int64_t>(std::size(kLiftOuts)); ++k) {
        for (int beam : {0, 1}) b->Args({k, beam});
    }
    b->ArgNames({"work", "beam"});
    b->Iterations(1);
    b->UseRealTime();
    b->Unit(benchmark::kSecond);
}

BENCHMARK(BM_WorkAutoFocus)->Apply(lift_outs);
BENCHMARK(BM_WorkAutoStigmator)->Apply(lift_outs);

BENCHMARK(BM_AutoFocus)
    ->ArgName("beam")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_AutoStigmator)
    ->ArgName("beam")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace korvel
