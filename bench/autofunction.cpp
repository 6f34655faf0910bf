// What an auto function costs on the processor, on a new instrument's state with the columns as
// the gateway images them: auto focus (89 trial frames of 768 x 512) and auto stigmation (758
// frames) of each beam, from the column's own settings. One trace per search, then the probe
// blur and the finish per frame. Reports the wall time (seconds) of one search, the frames it
// rendered and the traces it ran.

#include <benchmark/benchmark.h>

#include <chrono>

#include "core/gateway/gateway.hpp"
#include "core/imaging/autofunction.hpp"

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
        const std::uint64_t traces = gateway.traces_run();
        const std::uint64_t blurs = gateway.blurs_run();
        const auto start = std::chrono::steady_clock::now();
        TrialFrames trial(view, gateway, beam);
        if (kind == AutoFunctionKind::focus) {
            benchmark::DoNotOptimize(auto_focus(trial.context(), trial.settings()));
        } else {
            benchmark::DoNotOptimize(auto_stigmator(trial.context(), trial.settings()));
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        frames = trial.frames_rendered();
        state.counters["traces"] = static_cast<double>(gateway.traces_run() - traces);
        state.counters["blurs"] = static_cast<double>(gateway.blurs_run() - blurs);
    }
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["s_per_search"] = seconds / static_cast<double>(state.iterations());
    state.SetLabel(beam == Beam::electron ? "electron" : "ion");
}

void BM_AutoFocus(benchmark::State& state) { search(state, AutoFunctionKind::focus); }
void BM_AutoStigmator(benchmark::State& state) { search(state, AutoFunctionKind::stigmator); }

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
