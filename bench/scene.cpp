// What the renderer pays per scene query: nanoseconds per `eval_specimen` and per traced
// ray over the default specimen, single thread, on fixed grids of points and rays.
// Each benchmark iteration is one point or one ray, so the reported time per iteration
// is the cost of one query.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "core/scene/scene.hpp"

namespace korvel {
namespace {

constexpr int kSide = 64;

// A kSide x kSide grid of points across a square field centred at `centre`.
std::vector<Vec3> field(Vec3 centre, double width) {
    std::vector<Vec3> points;
    points.reserve(kSide * kSide);
    for (int j = 0; j < kSide; ++j) {
        for (int i = 0; i < kSide; ++i) {
            const double u = ((i + 0.5) / kSide - 0.5) * width;
            const double v = ((j + 0.5) / kSide - 0.5) * width;
            points.push_back(centre + Vec3{u, v, 0.0});
        }
    }
    return points;
}

struct Field {
    const char* name;
    Vec3 centre;
    double width;
};

// The whole holder, the middle of the test chip, and the middle of grid 1 (ice with cells).
const Field kFields[] = {
    {"holder", {0.0, 0.0, 0.0}, 16e-3},
    {"chip", {-6e-3 + 40e-6, 30e-6, 0.0}, 100e-6},
    {"grid_cells", {20e-6, 20e-6, 0.0}, 100e-6},
};

void BM_EvalSpecimen(benchmark::State& state) {
    const Field& f = kFields[state.range(0)];
    const Scene scene;
    // Points a little above and below the nominal surface, where rays spend their steps.
    std::vector<Vec3> points = field(f.centre, f.width);
    for (std::size_t k = 0; k < points.size(); ++k)
        points[k].z = (k % 3 == 0 ? -0.5e-6 : (k % 3 == 1 ? 0.3e-6 : 2e-6));
    std::size_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(scene.eval_specimen(points[k]));
        if (++k == points.size()) k = 0;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(f.name);
}
BENCHMARK(BM_EvalSpecimen)->DenseRange(0, 2);

void trace_field_rays(benchmark::State& state, Vec3 dir) {
    const Field& f = kFields[state.range(0)];
    const Scene scene;
    const std::vector<Vec3> origins = field(f.centre, f.width);
    std::size_t k = 0;
    std::int64_t hits = 0;
    for (auto _ : state) {
        const Trace t = scene.trace(origins[k], dir, 1e-9, Z_MAX);
        hits += t.hit();
        benchmark::DoNotOptimize(t);
        if (++k == origins.size()) k = 0;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["hit_fraction"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
    state.SetLabel(f.name);
}

// Straight down, as the electron beam at zero tilt.
void BM_TraceVertical(benchmark::State& state) { trace_field_rays(state, {0.0, 0.0, -1.0}); }
BENCHMARK(BM_TraceVertical)->DenseRange(0, 2);

// 52° from the vertical, as the ion beam meets an untilted holder.
void BM_TraceTilted(benchmark::State& state) {
    const double a = 52.0 * 3.14159265358979323846 / 180.0;
    trace_field_rays(state, {0.0, std::sin(a), -std::cos(a)});
}
BENCHMARK(BM_TraceTilted)->DenseRange(0, 2);

}  // namespace
}  // namespace korvel
