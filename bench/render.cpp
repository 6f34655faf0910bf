// What an image costs on the processor, on a new instrument's state (grid 1: bars, holey film,
// cells under ice), for both beams at 768 x 512 and 1536 x 1024:
// - cold: the whole render (trace, probe blur, finish), as after a change to the scene, the
//   pose or the scan;
// - levels: a brightness change through the gateway's frame cache (the finish alone);
// - focus: a working-distance change through the cache (blur and finish) by `defocus` µm from
//   the focused column, which sets how wide the probe blur is (`sigma_px`, its widest);
// - cached: a repeated grab of an unchanged view through the cache (the finish alone).
// Each runs once with the whole worker pool (ms_per_frame, wall time) and once on one worker
// (ns_per_pixel, the calling thread's processor time, which the one worker is, so that other
// load on the machine does not count). The columns render as a preview grab sees them: active
// while switched on.
// BM_IdleHitRate grabs each beam's 768 x 512 view 4 times per simulated second for 10 simulated
// minutes of the default state (the ion beam imaging) and reports the share of grabs served
// without a new trace.
//
// The BM_Work* figures take the recordings of a trainee's work kept in tests/fixtures/recordings,
// each restored to its last entry, at 768 x 512 with the columns as a preview grab sees them:
// - BM_WorkCold: the cold frame of each beam, and the cold frame of the same view (pose and
//   columns) over the specimen as the recording loaded it (restored up to its samples), timed
//   in turn; `ratio` is the first over the second (wall time, all workers; `cpu_ratio` the same
//   with the process's processor time, which other load on the machine disturbs less);
// - BM_WorkKnob: focus turned 2 µm back and forth through the renderer's kept stages, on the
//   work and on the same view over the specimen as loaded, in turn (wall time, and `cpu_ms` the
//   process's processor time; `ratio` and `cpu_ratio` as above);
// Both report the goal a worked frame is held to beside the figure: `target` (3) is the most
// `ratio` may be, and `within` is 1 where `cpu_ratio` is at most that, 0 where it is not (the
// processor time, as a shared machine disturbs the wall time more).
// - BM_WorkIdle: both beams grabbed 4 times per simulated second while the state runs on
//   (coats curing, frost growing, the ion beam eroding what it images) for KORVEL_IDLE_SECONDS
//   simulated seconds (default 60); the share of each beam's grabs served without a new trace.
//
// The kernels run on the vector target KORVEL_SIMD names (avx512, avx2, neon, sve or scalar;
// the widest this processor has when unset); the context's `simd` line says which.
// KORVEL_WORKERS=n runs every loop of the whole run on at most n threads, the calling thread
// among them (the context's `workers` line says so): with 1, a run does the same work in the
// same order every time, which an instruction count needs (bench/instructions). Benchmarks that
// run a fixed count of iterations run KORVEL_ITERATIONS of them where it is set.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>

#include <tbb/global_control.h>

#include "core/base/simd.hpp"
#include "core/gateway/gateway.hpp"
#include "core/imaging/imaging.hpp"
#include "tests/support/recordings.hpp"

namespace korvel {
namespace {

constexpr Instant kT0{1'000'000'000};

// Chooses the vector target at start (a bad KORVEL_SIMD stops here) and names it in the report.
[[maybe_unused]] const bool kTargetReported = [] {
    benchmark::AddCustomContext("simd", std::string(simd_target_name(simd_target())));
    return true;
}();

// A whole number of at least 1 from the environment variable `name`; 0 where it is unset. A
// value that is no such number stops the run.
long count_from_environment(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return 0;
    char* end = nullptr;
    const long count = std::strtol(text, &end, 10);
    if (*end != '\0' || count < 1) {
        std::fprintf(stderr, "%s: a whole number of at least 1, not \"%s\"\n", name, text);
        std::exit(2);
    }
    return count;
}

// The cap KORVEL_WORKERS sets, held for the whole run; none where it is unset.
[[maybe_unused]] const std::unique_ptr<tbb::global_control> kWorkerLimit =
    []() -> std::unique_ptr<tbb::global_control> {
    const long workers = count_from_environment("KORVEL_WORKERS");
    if (workers == 0) return nullptr;
    benchmark::AddCustomContext("workers", std::to_string(workers));
    return std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                 static_cast<std::size_t>(workers));
}();

// The iterations of a benchmark that runs a fixed count of them: `count`, or KORVEL_ITERATIONS
// where it is set.
benchmark::IterationCount iterations(benchmark::IterationCount count) {
    const long set = count_from_environment("KORVEL_ITERATIONS");
    return set != 0 ? static_cast<benchmark::IterationCount>(set) : count;
}

const StateView& default_view() {
    static const StateView view = [] {
        StateView v = State::create(kT0).view(kT0);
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
    state.SetLabel(std::string(r.beam == Beam::electron ? "electron " : "ion ") +
                   (single ? "one worker" : "all workers"));
}

// Times `frame_body` once per iteration (wall and this thread's processor time) and reports it.
template <class Body>
void time_frames(benchmark::State& state, const ImageRequest& r, bool single, Body frame_body) {
    std::unique_ptr<tbb::global_control> limit;
    if (single)
        limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, 1);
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

// A gateway whose cache holds the trace of the default view, and two views that differ from
// each other by one knob: every frame renders the other one, so every frame is a knob turn.
struct KnobTurn {
    std::unique_ptr<Gateway> gateway;
    StateView views[2];
};

template <class Change>
KnobTurn knob_turn(const ImageRequest& r, Change change) {
    KnobTurn k{std::make_unique<Gateway>(State::create(kT0)), {default_view(), default_view()}};
    change(k.views[1].beam(r.beam));
    k.gateway->render(k.views[0], r, 0);
    return k;
}

template <class Change>
void knob(benchmark::State& state, bool single, Change change) {
    const ImageRequest r = request_of(state);
    KnobTurn k = knob_turn(r, change);
    time_frames(state, r, single,
                [&](std::uint64_t frame) { return k.gateway->render(k.views[frame % 2], r, frame); });
}

void levels(benchmark::State& state, bool single) {
    knob(state, single, [](BeamState& b) { b.brightness = b.brightness + 0.05; });
}

void cached(benchmark::State& state, bool single) {
    knob(state, single, [](BeamState&) {});
}

// The widest probe sigma (pixels) of a view: at the largest defocus of any pixel, taken from a
// trace of it.
double widest_sigma(const StateView& view, const ImageRequest& r) {
    const ScanSetup setup = scan_setup(view, r);
    const TraceMap trace = trace_signal_cpu(view, r);
    double widest = 0.0;
    for (std::size_t i = 0; i < trace.hit.size(); ++i) {
        const float d =
            trace.hit[i] ? static_cast<float>(trace.t[i] - setup.focus_t) : miss_defocus(view, r.beam);
        widest = std::fmax(widest, std::fmax(blur_sigma(setup, d, 1.0), blur_sigma(setup, d, -1.0)));
    }
    return widest;
}

// Focus from the surface to `defocus` µm away from it and back.
void focus(benchmark::State& state, bool single) {
    const ImageRequest r = request_of(state);
    const double defocus = static_cast<double>(state.range(3)) * 1e-6;
    auto focused = [&](BeamState& b) { b.working_distance = b.sample_distance; };
    auto change = [&](BeamState& b) { b.working_distance = b.sample_distance + defocus; };
    KnobTurn k = knob_turn(r, change);
    focused(k.views[0].beam(r.beam));
    k.gateway->render(k.views[0], r, 0);
    state.counters["sigma_px"] = widest_sigma(k.views[1], r);
    time_frames(state, r, single,
                [&](std::uint64_t frame) { return k.gateway->render(k.views[frame % 2], r, frame); });
}

void BM_ColdAllWorkers(benchmark::State& state) { cold(state, false); }
void BM_ColdOneWorker(benchmark::State& state) { cold(state, true); }
void BM_LevelsAllWorkers(benchmark::State& state) { levels(state, false); }
void BM_LevelsOneWorker(benchmark::State& state) { levels(state, true); }
void BM_FocusAllWorkers(benchmark::State& state) { focus(state, false); }
void BM_FocusOneWorker(benchmark::State& state) { focus(state, true); }
void BM_CachedAllWorkers(benchmark::State& state) { cached(state, false); }
void BM_CachedOneWorker(benchmark::State& state) { cached(state, true); }

void BM_IdleHitRate(benchmark::State& state) {
    constexpr double kGrabsPerSecond = 4.0;
    constexpr double kSeconds = 600.0;
    for (auto _ : state) {
        State st = State::create(kT0);
        Gateway gateway(State::create(kT0));
        std::uint64_t grabs = 0;
        std::uint64_t frame = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int k = 1; k <= static_cast<int>(kSeconds * kGrabsPerSecond); ++k) {
            const Instant t = kT0 + nanos_from_seconds(k / kGrabsPerSecond);
            for (Beam beam : {Beam::electron, Beam::ion}) {
                st.advance(t);
                StateView view = st.view(t);
                view.beam(beam).active = view.beam(beam).on;
                const ImageRequest r =
                    resolve_image_request(ImageRequest{beam, 768, 512, 1e-7, 1u}, view).value();
                gateway.render(view, r, frame++);
                ++grabs;
            }
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const auto traces = static_cast<double>(gateway.cpu_renderer().traces_run());
        state.counters["grabs"] = static_cast<double>(grabs);
        state.counters["traces"] = traces;
        state.counters["blurs"] = static_cast<double>(gateway.cpu_renderer().blurs_run());
        state.counters["hit_rate"] = 1.0 - traces / static_cast<double>(grabs);
        state.counters["ms_per_grab"] = seconds / static_cast<double>(grabs) * 1e3;
    }
}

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

// Arguments: beam, width, height, defocus (µm).
void defocus_sizes(benchmark::internal::Benchmark* b) {
    for (int beam : {0, 1}) {
        for (int um : {20, 250, 1000}) {
            b->Args({beam, 768, 512, um});
            b->Args({beam, 1536, 1024, um});
        }
    }
    b->ArgNames({"beam", "w", "h", "defocus"});
    b->UseRealTime();
    b->Unit(benchmark::kMillisecond);
}

// ---- A trainee's work ----

// Processor time of the whole process (every worker), in seconds.
double process_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

using Work = testing::RestoredWork;

// A kept recording by its index, restored to its last entry at kT0 once.
const Work& work(std::int64_t index) {
    static std::map<std::int64_t, Work> cache;
    auto it = cache.find(index);
    if (it != cache.end()) return it->second;
    Result<Work, std::string> w =
        testing::restore_work(testing::kTraineeRecordings[static_cast<std::size_t>(index)], kT0);
    if (!w) {
        std::fprintf(stderr, "%s\n", w.error().c_str());
        std::exit(1);
    }
    return cache.emplace(index, std::move(w).value()).first->second;
}

ImageRequest work_request(const benchmark::State& state) {
    const Beam beam = state.range(1) == 0 ? Beam::electron : Beam::ion;
    return ImageRequest{beam, 768, 512, 1e-7, 1u};
}

void label(benchmark::State& state, const Work& w, const ImageRequest& r) {
    state.SetLabel(w.name + (r.beam == Beam::electron ? " electron" : " ion"));
}

// The most a worked frame may take over the same view of the specimen as loaded.
constexpr double kWorkTarget = 3.0;

// The goal beside the figures: `target`, and whether `cpu_ratio` meets it.
void report_target(benchmark::State& state) {
    state.counters["target"] = kWorkTarget;
    state.counters["within"] = state.counters["cpu_ratio"].value <= kWorkTarget ? 1.0 : 0.0;
}

// The per-frame times of a worked view [0] and of the fresh one [1], wall and processor, and
// their ratios.
void work_counters(benchmark::State& state, const double (&seconds)[2], const double (&cpu)[2]) {
    const double frames = static_cast<double>(state.iterations());
    state.counters["ms"] = seconds[0] / frames * 1e3;
    state.counters["fresh_ms"] = seconds[1] / frames * 1e3;
    state.counters["ratio"] = seconds[0] / seconds[1];
    state.counters["cpu_ms"] = cpu[0] / frames * 1e3;
    state.counters["fresh_cpu_ms"] = cpu[1] / frames * 1e3;
    state.counters["cpu_ratio"] = cpu[0] / cpu[1];
}

void BM_WorkCold(benchmark::State& state) {
    const Work& w = work(state.range(0));
    const ImageRequest r = work_request(state);
    double seconds[2] = {0.0, 0.0};
    double cpu[2] = {0.0, 0.0};
    std::uint64_t frame = 0;
    for (auto _ : state) {
        // The work's frame and the fresh specimen's in turn, so that both see the same load.
        for (int k = 0; k < 2; ++k) {
            const StateView& view = k == 0 ? w.view : w.fresh;
            const double cpu_start = process_seconds();
            const auto start = std::chrono::steady_clock::now();
            const std::vector<float> signal = render_signal_cpu(view, r);
            const GrabbedImage image = finish_image_cpu(view, r, signal, frame++);
            benchmark::DoNotOptimize(image.pixels.data());
            seconds[k] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            cpu[k] += process_seconds() - cpu_start;
        }
    }
    work_counters(state, seconds, cpu);
    report_target(state);
    label(state, w, r);
}

void BM_WorkKnob(benchmark::State& state) {
    const Work& w = work(state.range(0));
    const ImageRequest r = work_request(state);
    // The work's views [0], [1] and the fresh specimen's [2], [3], each pair with a renderer of
    // its own that keeps its stages from one turn to the next.
    CpuRenderer renderers[2];
    StateView views[4] = {w.view, w.view, w.fresh, w.fresh};
    views[1].beam(r.beam).working_distance += 2e-6;
    views[3].beam(r.beam).working_distance += 2e-6;
    (void)renderers[0].render(views[0], r, 0);
    (void)renderers[1].render(views[2], r, 0);
    const std::uint64_t traces = renderers[0].traces_run() + renderers[1].traces_run();
    std::uint64_t frame = 1;
    double seconds[2] = {0.0, 0.0};
    double cpu[2] = {0.0, 0.0};
    for (auto _ : state) {
        for (int k = 0; k < 2; ++k) {
            const double cpu_start = process_seconds();
            const auto start = std::chrono::steady_clock::now();
            std::optional<GrabbedImage> image = renderers[k].render(views[2 * k + frame % 2], r, frame);
            benchmark::DoNotOptimize(image->pixels.data());
            seconds[k] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            cpu[k] += process_seconds() - cpu_start;
        }
        ++frame;
    }
    work_counters(state, seconds, cpu);
    state.counters["traces"] =
        static_cast<double>(renderers[0].traces_run() + renderers[1].traces_run() - traces);
    report_target(state);
    label(state, w, r);
}

double idle_seconds() {
    const char* text = std::getenv("KORVEL_IDLE_SECONDS");
    return text != nullptr ? std::atof(text) : 60.0;
}

void BM_WorkIdle(benchmark::State& state) {
    const Work& w = work(state.range(0));
    constexpr double kGrabsPerSecond = 4.0;
    const double span = idle_seconds();
    for (auto _ : state) {
        State st = w.state;
        CpuRenderer renderer;
        std::uint64_t grabs = 0;
        std::uint64_t frame = 0;
        double traces[2] = {0.0, 0.0};
        const auto start = std::chrono::steady_clock::now();
        for (int k = 1; k <= static_cast<int>(span * kGrabsPerSecond); ++k) {
            const Instant t = kT0 + nanos_from_seconds(k / kGrabsPerSecond);
            st.advance(t);
            const StateView view = testing::preview_view(st, t);
            for (Beam beam : {Beam::electron, Beam::ion}) {
                const std::uint64_t before = renderer.traces_run();
                const ImageRequest r =
                    resolve_image_request(ImageRequest{beam, 768, 512, 1e-7, 1u}, view).value();
                (void)renderer.render(view, r, frame++);
                traces[beam == Beam::electron ? 0 : 1] += static_cast<double>(renderer.traces_run() - before);
            }
            ++grabs;
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double n = static_cast<double>(grabs);
        state.counters["grabs"] = n;
        state.counters["electron_hit_rate"] = 1.0 - traces[0] / n;
        state.counters["ion_hit_rate"] = 1.0 - traces[1] / n;
        state.counters["ms_per_grab"] = seconds / (2.0 * n) * 1e3;
    }
    state.SetLabel(w.name);
}

// Arguments: recording (its index among the kept ones), beam.
void works(benchmark::internal::Benchmark* b) {
    for (std::size_t k = 0; k < std::size(testing::kTraineeRecordings); ++k) {
        for (int beam : {0, 1}) b->Args({static_cast<std::int64_t>(k), beam});
    }
    b->ArgNames({"work", "beam"});
    b->UseRealTime();
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_WorkCold)->Apply(works)->Iterations(iterations(2));
BENCHMARK(BM_WorkKnob)->Apply(works)->Iterations(iterations(8));
BENCHMARK(BM_WorkIdle)
    ->DenseRange(0, static_cast<std::int64_t>(std::size(testing::kTraineeRecordings)) - 1)
    ->ArgName("work")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

BENCHMARK(BM_ColdAllWorkers)->Apply(sizes)->MinTime(2.0);
BENCHMARK(BM_ColdOneWorker)->Apply(sizes)->Iterations(iterations(1));
BENCHMARK(BM_LevelsAllWorkers)->Apply(sizes);
BENCHMARK(BM_LevelsOneWorker)->Apply(sizes);
BENCHMARK(BM_FocusAllWorkers)->Apply(defocus_sizes);
BENCHMARK(BM_FocusOneWorker)->Apply(defocus_sizes)->Iterations(iterations(4));
BENCHMARK(BM_CachedAllWorkers)->Apply(sizes);
BENCHMARK(BM_CachedOneWorker)->Apply(sizes);
BENCHMARK(BM_IdleHitRate)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace korvel
