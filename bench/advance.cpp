// What the time advance costs under the state lock while the live view runs, in microseconds
// per advance, each advance 50 ms of simulated time after the one before:
// - a running job of the lamella patterns (two regular cross-sections facing each other and
//   two cleaning cross-sections between them, 20 um deep in the ice of a new instrument's
//   grid 1);
// - ion imaging on a new instrument: the field the ion beam images wears away, and its erosion
//   is re-planned at every advance once it is deep enough to show (after about 2 s).
// The view built after each advance (what the gateway returns and renders) is timed beside it.

#include <benchmark/benchmark.h>

#include <chrono>
#include <numbers>
#include <vector>

#include "core/instrument/patterning.hpp"
#include "core/state/session.hpp"
#include "core/state/state.hpp"

namespace korvel {
namespace {

constexpr Instant kT0{1'000'000'000'000};
constexpr double kStep = 0.05;  // s of simulated time between advances

Pattern lamella_pattern(PatternShape shape, double y, double height, double rotation) {
    Pattern p;
    p.shape = shape;
    p.centre = {0.0, y};
    p.size = {1.5e-5, height};
    p.depth = 2e-5;
    p.rotation = rotation;
    p.application = AppFile::ice;
    return p;
}

std::vector<Pattern> lamella_patterns() {
    return {
        // Each pattern's -y edge, where it mills deepest and finishes, faces the lamella.
        lamella_pattern(PatternShape::regular_cross_section, 6e-6, 8e-6, 0.0),
        lamella_pattern(PatternShape::regular_cross_section, -6e-6, 8e-6, std::numbers::pi),
        lamella_pattern(PatternShape::cleaning_cross_section, 1.5e-6, 1e-6, 0.0),
        lamella_pattern(PatternShape::cleaning_cross_section, -1.5e-6, 1e-6, std::numbers::pi),
    };
}

// Advances `state` in steps of kStep from `from`, timing each advance (and, when asked, the
// view after it).
void time_advances(benchmark::State& bm, State& state, Instant from, bool with_view) {
    Instant t = from;
    double seconds = 0.0;
    for (auto _ : bm) {
        t = add_seconds(t, kStep);
        const auto start = std::chrono::steady_clock::now();
        state.advance(t);
        if (with_view) benchmark::DoNotOptimize(state.view(t));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    bm.counters[with_view ? "us_per_advance_and_view" : "us_per_advance"] =
        seconds / static_cast<double>(bm.iterations()) * 1e6;
}

void running_job(benchmark::State& bm, bool with_view) {
    State s = State::create(kT0);
    s.advance(kT0);
    const Result<void> started = session::apply(s, op::StartPatterning{lamella_patterns(), 1.0}, kT0);
    if (!started.ok() || !s.patterning) {
        bm.SkipWithError(!started.ok() ? started.error().text().c_str() : "no job");
        return;
    }
    time_advances(bm, s, kT0, with_view);
    if (!s.patterning) bm.SkipWithError("the job ended during the run");
    bm.SetLabel("lamella job, " + std::to_string(s.patterning ? s.patterning->plans.size() : 0) +
                " patterns");
}

void imaging_erosion(benchmark::State& bm, bool with_view) {
    State s = State::create(kT0);
    s.advance(kT0);
    const Instant eroding = add_seconds(kT0, 10.0);  // well past the first visible depth
    s.advance(eroding);
    if (!s.erosion || s.erosion->added == 0) {
        bm.SkipWithError("no erosion");
        return;
    }
    time_advances(bm, s, eroding, with_view);
    bm.SetLabel("ion imaging erosion");
}

void BM_AdvanceRunningJob(benchmark::State& bm) { running_job(bm, false); }
void BM_AdvanceAndViewRunningJob(benchmark::State& bm) { running_job(bm, true); }
void BM_AdvanceImagingErosion(benchmark::State& bm) { imaging_erosion(bm, false); }
void BM_AdvanceAndViewImagingErosion(benchmark::State& bm) { imaging_erosion(bm, true); }

// Fixed counts: the job (about 30 min of beam time) must outlast every advance.
BENCHMARK(BM_AdvanceRunningJob)->Unit(benchmark::kMicrosecond)->Iterations(20000);
BENCHMARK(BM_AdvanceAndViewRunningJob)->Unit(benchmark::kMicrosecond)->Iterations(5000);
BENCHMARK(BM_AdvanceImagingErosion)->Unit(benchmark::kMicrosecond)->Iterations(5000);
BENCHMARK(BM_AdvanceAndViewImagingErosion)->Unit(benchmark::kMicrosecond)->Iterations(5000);

}  // namespace
}  // namespace korvel
