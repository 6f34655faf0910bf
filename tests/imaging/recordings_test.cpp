// The kept recordings of a trainee's work restore to the step they were made at and render; an
// idle view of each is served from the renderer's kept trace while coats cure and frost grows.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/imaging/cpu_renderer.hpp"
#include "core/imaging/imaging.hpp"
#include "support/builders.hpp"
#include "support/recordings.hpp"

namespace korvel {
namespace imaging_recordings_test {
namespace {

struct Step {
    const char* name;
    bool pieces;     // a lifted piece in the scene
    bool needle;     // the needle in the chamber
    Material coat;   // the last coat of the scene (Void: none)
    std::size_t removals;  // at least this many
};

// What each recording's scene holds at its last entry.
const Step kSteps[] = {
    {"tissue-loaded", false, false, Material::Void, 0},
    {"tissue-flash-52", false, false, Material::PtPrecursor, 0},
    {"lamella-rough", false, false, Material::Void, 10},
    {"lamella-polished", false, false, Material::Void, 20},
    {"liftout-on-needle", true, true, Material::Void, 30},
    {"liftout-done", true, false, Material::Void, 40},
    {"sputter-coated-grid", false, false, Material::PlatinumSputter, 0},
    {"cryo-frosting", false, false, Material::Ice, 0},
    {"trainee-liftout-85", true, true, Material::Ice, 150},
    {"liftout-carried", true, true, Material::Void, 30},
    {"cryo-frost-seconds", false, false, Material::Ice, 0},
};

TEST(Recordings, EveryKeptStepIsListedOnce) {
    ASSERT_EQ(std::size(kSteps), std::size(testing::kTraineeRecordings));
    for (std::size_t k = 0; k < std::size(kSteps); ++k)
        EXPECT_EQ(kSteps[k].name, testing::kTraineeRecordings[k]);
}

TEST(Recordings, RestoreToTheirStepAndRender) {
    const ImageRequest requests[] = {{Beam::electron, 48, 32, 1e-7, 1u}, {Beam::ion, 48, 32, 1e-7, 1u}};
    for (const Step& step : kSteps) {
        SCOPED_TRACE(step.name);
        Result<testing::RestoredWork, std::string> work = testing::restore_work(step.name, testing::kT0);
        ASSERT_TRUE(work.ok()) << work.error();
        const Scene& scene = *work->view.scene;
        EXPECT_EQ(!scene.bodies.empty(), step.pieces);
        EXPECT_EQ(scene.needle.has_value(), step.needle);
        Material last = Material::Void;
        for (const Edit& e : scene.edits) {
            if (e.kind == EditKind::coat) last = e.material;
        }
        EXPECT_EQ(last, step.coat);
        const auto removals = std::count_if(scene.edits.begin(), scene.edits.end(),
                                            [](const Edit& e) { return e.kind == EditKind::remove; });
        EXPECT_GE(static_cast<std::size_t>(removals), step.removals);
        // The view over the specimen as loaded holds none of the work.
        EXPECT_TRUE(work->fresh.scene->edits.empty());
        EXPECT_FALSE(work->fresh.scene->needle.has_value());

        for (const ImageRequest& r : requests) {
            const std::vector<float> signal = render_signal_cpu(work->view, r);
            const auto [low, high] = std::minmax_element(signal.begin(), signal.end());
            EXPECT_GT(*high, *low) << (r.beam == Beam::electron ? "electron" : "ion");
        }
    }
}

// Both columns grabbed four times a second for two seconds while the state runs on, once what
// was still moving at the last entry (the needle going out) has come to rest: the electron view
// keeps its first trace while coats cure and frost grows (the ion beam wears its own field away,
// which the benchmarks report, not held to a rate here).
TEST(Recordings, AnIdleElectronViewKeepsItsTrace) {
    for (const Step& step : kSteps) {
        SCOPED_TRACE(step.name);
        Result<testing::RestoredWork, std::string> work = testing::restore_work(step.name, testing::kT0);
        ASSERT_TRUE(work.ok()) << work.error();
        State state = work->state;
        CpuRenderer cpu;
        std::uint64_t electron_traces = 0;
        for (int k = 0; k <= 8; ++k) {
            const Instant t = testing::kT0 + nanos_from_seconds(5.0 + k * 0.25);
            state.advance(t);
            const StateView view = testing::preview_view(state, t);
            for (Beam beam : {Beam::electron, Beam::ion}) {
                const std::uint64_t before = cpu.traces_run();
                const ImageRequest r =
                    resolve_image_request(ImageRequest{beam, 48, 32, 1e-7, 1u}, view).value();
                const std::optional<GrabbedImage> image = cpu.render(view, r, static_cast<std::uint64_t>(k));
                ASSERT_TRUE(image.has_value());
                if (beam == Beam::electron) electron_traces += cpu.traces_run() - before;
            }
        }
        EXPECT_EQ(electron_traces, 1u);
    }
}

}  // namespace
}  // namespace imaging_recordings_test
}  // namespace korvel
