// What loading and restoring long recordings costs, and what planning long pattern lists costs:
// - load: reading a recording file of 1k, 10k and 100k entries (the pretty form the program
//   saves), ms per file;
// - restore: rebuilding the gateway's state from the same recordings, ms per restore; the mix
//   holds a small milling job every 1,000 entries and a gas heater turn (a frost layer on the
//   cold stage) every 20 or so, and every stage move after them tests the scene with their
//   edits; restore_without_jobs leaves the jobs out, restore_without_edits the heater turns too;
// - autosave_text: the server's autosave of a session of 100k and 1M entries (the plain mix, no
//   edits), the file's text made piece by piece, ms per save;
// - plan: a start_patterning of 100 and 1,000 small boxes through the gateway, planning
//   included, then stopped again, ms per start;
// - ion frame: a 768 x 512 ion frame on a fresh instrument, and after a finished 1,000-pattern
//   job has left its edits in the scene, ms per frame.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/long_recording.hpp"
#include "core/gateway/gateway.hpp"
#include "core/imaging/imaging.hpp"
#include "core/state/state.hpp"
#include "json/recording.hpp"

namespace korvel {
namespace {

// The saved file of `count` entries, made once per count.
const std::string& saved_file(std::size_t count) {
    static std::vector<std::pair<std::size_t, std::string>> files;
    for (const auto& [n, text] : files) {
        if (n == count) return text;
    }
    files.emplace_back(count, json::serialize_recording_pretty(bench::long_recording(count)));
    return files.back().second;
}

void load(benchmark::State& bm) {
    const std::string& text = saved_file(static_cast<std::size_t>(bm.range(0)));
    for (auto _ : bm) {
        auto recording = json::deserialize_recording_text(text);
        if (!recording) {
            bm.SkipWithError(recording.error().text().c_str());
            return;
        }
        benchmark::DoNotOptimize(recording);
    }
    bm.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(load)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void restore(benchmark::State& bm) {
    const Recording recording = bench::long_recording(static_cast<std::size_t>(bm.range(0)));
    Gateway gateway(State::create(monotonic_now()));
    for (auto _ : bm) {
        // Discarded, so that this compiles whether restore answers or not.
        (void)gateway.restore(recording, recording.ops.size());
    }
    bm.counters["entries"] = static_cast<double>(gateway.recording_current().ops.size());
    bm.counters["edits"] = static_cast<double>(gateway.snapshot(gateway.now()).scene->edits.size());
}
BENCHMARK(restore)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same without the milling jobs: what the entries themselves cost, with no edits in the
// scene for every later stage move to test.
void restore_without_jobs(benchmark::State& bm) {
    bench::SessionShape shape;
    shape.job_every = 0;
    const Recording recording = bench::long_recording(static_cast<std::size_t>(bm.range(0)), shape);
    Gateway gateway(State::create(monotonic_now()));
    for (auto _ : bm) (void)gateway.restore(recording, recording.ops.size());
}
BENCHMARK(restore_without_jobs)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void restore_without_edits(benchmark::State& bm) {
    bench::SessionShape shape;
    shape.job_every = 0;
    shape.gas = false;
    const Recording recording = bench::long_recording(static_cast<std::size_t>(bm.range(0)), shape);
    Gateway gateway(State::create(monotonic_now()));
    for (auto _ : bm) (void)gateway.restore(recording, recording.ops.size());
    bm.counters["edits"] = static_cast<double>(gateway.snapshot(gateway.now()).scene->edits.size());
}
BENCHMARK(restore_without_edits)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// What the server's stop autosave costs of a session of `count` entries before it reaches the
// disk: the recording written out in the file's form, piece by piece, from the gateway's log.
void autosave_text(benchmark::State& bm) {
    bench::SessionShape shape;
    shape.job_every = 0;
    shape.gas = false;
    Gateway gateway(State::create(monotonic_now()));
    const Recording recording = bench::long_recording(static_cast<std::size_t>(bm.range(0)), shape);
    (void)gateway.restore(recording, recording.ops.size());
    std::size_t bytes = 0;
    for (auto _ : bm) {
        bytes = 0;
        gateway.write_recording_at_stop([&](const Recording& recording) {
            json::write_recording_pretty(recording, [&](std::string_view piece) { bytes += piece.size(); });
        });
    }
    bm.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(autosave_text)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

// `count` boxes of 200 nm, 20 nm deep, on a grid across the middle of the ion field.
std::vector<Pattern> boxes(std::size_t count) {
    std::vector<Pattern> patterns;
    const std::size_t side = 40;
    for (std::size_t i = 0; i < count; ++i) {
        Pattern p;
        p.shape = PatternShape::rectangle;
        p.centre = {(static_cast<double>(i % side) - 19.5) * 4e-7,
                    (static_cast<double>(i / side) - 12.5) * 4e-7};
        p.size = {2e-7, 2e-7};
        p.depth = 2e-8;
        p.application = AppFile::si;
        patterns.push_back(p);
    }
    return patterns;
}

void plan(benchmark::State& bm) {
    const std::vector<Pattern> patterns = boxes(static_cast<std::size_t>(bm.range(0)));
    Gateway gateway(State::create(monotonic_now()));
    ColumnUpdate blank;
    blank.blanked = true;
    (void)gateway.operate(op::SetBeam{Beam::ion, blank});
    double seconds = 0.0;
    for (auto _ : bm) {
        const auto start = std::chrono::steady_clock::now();
        Result<Outcome> started = gateway.operate(op::StartPatterning{patterns, 1.0});
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!started) {
            bm.SkipWithError(started.error().text().c_str());
            return;
        }
        // Back to a new instrument, so that every start plans on the same scene.
        bm.PauseTiming();
        (void)gateway.restore(Recording{}, 0);
        (void)gateway.operate(op::SetBeam{Beam::ion, blank});
        bm.ResumeTiming();
    }
    bm.counters["ms_per_start"] = seconds / static_cast<double>(bm.iterations()) * 1e3;
}
BENCHMARK(plan)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 768 x 512 ion frame traced whole (as after any change to the scene), fresh (0) or after a
// finished 1,000-pattern job (1).
void ion_frame(benchmark::State& bm) {
    Gateway gateway(State::create(monotonic_now()));
    if (bm.range(0) == 1) {
        Result<Outcome> started = gateway.operate(op::StartPatterning{boxes(1000), 10000.0});
        if (!started) {
            bm.SkipWithError(started.error().text().c_str());
            return;
        }
        (void)gateway.operate(op::FastForward{{Pending::patterning}});
    }
    StateView view = gateway.snapshot(gateway.now());
    view.ion.active = view.ion.on;
    const ImageRequest request{Beam::ion, 768, 512, 1e-7, 1u};
    std::uint64_t frame = 0;
    for (auto _ : bm) {
        const std::vector<float> signal = render_signal_cpu(view, request);
        GrabbedImage image = finish_image_cpu(view, request, signal, frame++);
        benchmark::DoNotOptimize(image.pixels.data());
    }
    bm.counters["edits"] = static_cast<double>(view.scene->edits.size());
    bm.SetLabel(bm.range(0) == 1 ? "after a 1000-pattern job" : "fresh");
}
BENCHMARK(ion_frame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace korvel
