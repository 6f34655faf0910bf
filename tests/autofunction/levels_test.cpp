// Auto contrast/brightness on the specimens where it used to leave near-binary images: each a
// small recording kept beside this test (made by `DISABLED_WriteTheRecordings` below, through the
// gateway as the page would drive it), restored, then the function run and the image checked.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include "core/base/time.hpp"
#include "core/gateway/gateway.hpp"
#include "core/imaging/autofunction.hpp"
#include "json/recording.hpp"
#include "tests/support/scenarios.hpp"

namespace korvel {
namespace autofunction_levels_test {
namespace {

const std::string kRecordings = std::string(KORVEL_TEST_DATA) + "/recordings/";

Result<Outcome> run(Gateway& gw, Operation op) { return gw.operate(op); }

void fast_forward(Gateway& gw) { (void)gw.operate(op::FastForward{{}}); }

void move(Gateway& gw, StageMove m) {
    ASSERT_TRUE(run(gw, op::MoveStage{m}).ok());
    fast_forward(gw);
}

Pattern cross_section(PatternShape shape, Vec2 centre, Vec2 size, double rotation) {
    Pattern p;
    p.shape = shape;
    p.centre = centre;
    p.size = size;
    p.depth = 2.8e-5;
    p.rotation = rotation;
    p.application = AppFile::ice;
    return p;
}

void set_beam(Gateway& gw, Beam beam, ColumnUpdate u) { ASSERT_TRUE(run(gw, op::SetBeam{beam, u}).ok()); }

void save(const Gateway& gw, const std::string& name) {
    std::ofstream out(kRecordings + name + ".json", std::ios::trunc);
    out << json::serialize_recording_pretty(gw.recording_current());
}

// The lamella scenario's mill as a trainee runs it: rough cross-sections at 1 nA, polish at
// 30 pA, then the stage level again.
void thin_a_lamella(Gateway& gw) {
    ColumnUpdate blank;
    blank.blanked = true;
    set_beam(gw, Beam::ion, blank);
    StageMove to;
    to.x = -6.793e-05;
    to.y = -6.640e-05;
    move(gw, to);
    ASSERT_TRUE(run(gw, op::SetFocus{Beam::electron, 0.0041457}).ok());
    ASSERT_TRUE(run(gw, op::LinkZ{}).ok());
    StageMove z;
    z.z = 0.004;
    move(gw, z);
    ASSERT_TRUE(run(gw, op::SetFocus{Beam::electron, 0.004}).ok());
    StageMove tilt;
    tilt.tilt = -0.40143;
    move(gw, tilt);
    ColumnUpdate rough;
    rough.current = 1e-9;
    set_beam(gw, Beam::ion, rough);
    const double pi = std::numbers::pi;
    ASSERT_TRUE(
        run(gw,
            op::StartPatterning{
                {cross_section(PatternShape::regular_cross_section, {-6.5e-6, 5.0776e-6}, {8e-6, 6e-6}, 0.0),
                 cross_section(PatternShape::regular_cross_section, {-6.5e-6, -1.5224e-6}, {8e-6, 6e-6}, pi)},
                10.0})
            .ok());
    fast_forward(gw);
    ColumnUpdate polish;
    polish.current = 3e-11;
    set_beam(gw, Beam::ion, polish);
    ASSERT_TRUE(run(gw, op::StartPatterning{{cross_section(PatternShape::cleaning_cross_section,
                                                           {-6.5e-6, 2.1276e-6}, {8e-6, 0.5e-6}, 0.0),
                                             cross_section(PatternShape::cleaning_cross_section,
                                                           {-6.5e-6, 1.4276e-6}, {8e-6, 0.5e-6}, pi)},
                                            10.0})
                    .ok());
    fast_forward(gw);
    StageMove level;
    level.tilt = 0.0;
    move(gw, level);
}

TEST(AutoLevels, DISABLED_WriteTheRecordings) {
    {
        // The electron beam at 2 kV over the thinned lamella, at a 20 µm field.
        Gateway gw(State::create(monotonic_now()), testing::shipped_scenarios());
        (void)gw.training_start(ScenarioId::lamella);
        thin_a_lamella(gw);
        ColumnUpdate sem;
        sem.voltage = 2000.0;
        sem.horizontal_field_width = 2e-5;
        set_beam(gw, Beam::electron, sem);
        save(gw, "sem_2kv_lamella");
    }
    {
        // The ion beam looking straight at two trenches milled at the beams' angle.
        Gateway gw(State::create(monotonic_now()), testing::shipped_scenarios());
        (void)gw.training_start(ScenarioId::lift_out);
        StageMove tilt;
        tilt.tilt = 0.9076;  // 52°
        move(gw, tilt);
        ColumnUpdate field;
        field.horizontal_field_width = 5e-5;
        field.current = 1e-9;
        set_beam(gw, Beam::ion, field);
        Pattern trench;
        trench.size = {2e-5, 8e-6};
        trench.depth = 1e-5;
        trench.application = AppFile::ice;
        trench.centre = {0.0, 8e-6};
        Pattern lower = trench;
        lower.centre = {0.0, -8e-6};
        ASSERT_TRUE(run(gw, op::StartPatterning{{trench, lower}, 100.0}).ok());
        fast_forward(gw);
        ColumnUpdate imaging;
        imaging.current = 1e-11;
        set_beam(gw, Beam::ion, imaging);
        save(gw, "fib_52_trenches");
    }
    {
        // Grid 2 under the electron beam at the 200 µm field.
        Gateway gw(State::create(monotonic_now()), testing::shipped_scenarios());
        (void)gw.training_start(ScenarioId::lift_out);
        StageMove to;
        to.x = -0.006;
        to.y = 0.0;
        move(gw, to);
        save(gw, "grid2_200um");
    }
}

Recording load(const std::string& name) {
    std::ifstream in(kRecordings + name + ".json");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto r = json::deserialize_recording_text(text);
    EXPECT_TRUE(r.ok()) << name;
    return r.ok() ? std::move(r).value() : Recording{};
}

// The p-th fraction point of the 4 x 4 block means of an image, in grey levels.
double block_percentile(const GrabbedImage& image, double p) {
    std::vector<double> means = level_samples(image, 0.35, 1.0 / 0.3);  // s = m - 0.35 + 1
    for (double& m : means) m = (m - 1.0 + 0.35) * 255.0;
    std::sort(means.begin(), means.end());
    return means[static_cast<std::size_t>(std::floor(p * static_cast<double>(means.size() - 1)))];
}

TEST(AutoLevels, TheTwoAndNinetyEightPerCentPointsLandOnTheGreyScale) {
    struct Case {
        const char* recording;
        Beam beam;
    };
    for (const Case& c : {Case{"sem_2kv_lamella", Beam::electron}, Case{"fib_52_trenches", Beam::ion},
                          Case{"grid2_200um", Beam::electron}}) {
        SCOPED_TRACE(c.recording);
        Gateway gw(State::create(monotonic_now()), testing::shipped_scenarios());
        const Recording recording = load(c.recording);
        ASSERT_FALSE(recording.ops.empty());
        ASSERT_TRUE(gw.restore(recording, recording.ops.size()));
        // The function's steps on a frame a quarter the trial frame's size (a traced frame over a
        // milled specimen is slow in a sanitizer build): the frame at brightness 0.5 and contrast
        // 0, its samples, the levels, then the same view at those levels (only the finish runs
        // again). The check frame has the same size as the one the levels came from: the signal
        // of some specimens changes with the pixel size (grid 2's film reads brighter in much
        // coarser frames), which no level rule can know.
        StateView view = gw.snapshot(gw.now());
        BeamState& column = view.beam(c.beam);
        column.brightness = 0.5;
        column.contrast = 0.0;
        const ImageRequest request{c.beam, 384, 256, 3e-6, 1u};
        const Levels levels =
            levels_from_samples(level_samples(gw.render(view, request, 0), 0.5, 0.1), Levels{0.5, 0.5});
        column.brightness = levels.brightness;
        column.contrast = levels.contrast;
        const std::uint64_t traced = gw.cpu_renderer().traces_run();
        const GrabbedImage image = gw.render(view, request, 0);
        EXPECT_EQ(gw.cpu_renderer().traces_run(), traced);
        const double p2 = block_percentile(image, 0.02);
        const double p98 = block_percentile(image, 0.98);
        std::printf("%s: brightness %.3f contrast %.3f, grey p2 %.1f p98 %.1f\n", c.recording,
                    levels.brightness, levels.contrast, p2, p98);
        // The image's grey histogram in ten bins, per cent of pixels.
        std::array<int, 10> bins{};
        for (const std::uint8_t v : image.pixels) ++bins[std::min<std::size_t>(v / 26u, 9u)];
        std::printf("  histogram:");
        for (const int n : bins) std::printf(" %.0f", 100.0 * n / static_cast<double>(image.pixels.size()));
        std::printf("\n");
        EXPECT_GE(p2, 0.05 * 255.0);
        EXPECT_LE(p98, 0.95 * 255.0);
        EXPECT_GE(levels.brightness, 0.0);
        EXPECT_LE(levels.brightness, 1.0);
        EXPECT_GE(levels.contrast, 0.0);
        EXPECT_LE(levels.contrast, 1.0);
    }
}

// Not a check: the frame times of the live views along the recordings (a fresh specimen, a
// milled lamella, trenches), for the README's speed statement. Run with
// --gtest_also_run_disabled_tests.
TEST(AutoLevels, DISABLED_FrameTimesAlongTheRecordings) {
    for (const char* name : {"grid2_200um", "sem_2kv_lamella", "fib_52_trenches"}) {
        Gateway gw(State::create(monotonic_now()), testing::shipped_scenarios());
        const Recording recording = load(name);
        ASSERT_TRUE(gw.restore(recording, recording.ops.size()));
        for (const Beam beam : {Beam::electron, Beam::ion}) {
            const StateView view = gw.snapshot(gw.now());
            // A cold frame (first), then a knob turn (brightness), then the same view again.
            double ms[3] = {0.0, 0.0, 0.0};
            for (int k = 0; k < 3; ++k) {
                StateView v = view;
                if (k == 1) v.beam(beam).brightness += 0.01;
                const Instant start = monotonic_now();
                (void)gw.render(v, ImageRequest{beam, 768, 512, 1e-7, 1u}, static_cast<std::uint64_t>(k));
                ms[k] = seconds_since(start, monotonic_now()) * 1000.0;
            }
            std::printf("%s %s: cold %.0f ms, knob %.0f ms, again %.0f ms\n", name,
                        beam == Beam::electron ? "SEM" : "FIB", ms[0], ms[1], ms[2]);
        }
    }
}

}  // namespace
}  // namespace autofunction_levels_test
}  // namespace korvel
