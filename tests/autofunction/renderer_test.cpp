// The auto functions on the real renderer, through the gateway.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <variant>

#include "core/base/time.hpp"
#include "core/gateway/gateway.hpp"
#include "core/imaging/autofunction.hpp"

namespace korvel {
namespace autofunction_renderer_test {
namespace {

Result<Outcome> set_beam(Gateway& gw, Beam beam, const ColumnUpdate& update) {
    return gw.operate(op::SetBeam{beam, update});
}

// The p-th fraction point of the 4 x 4 block means of an image, in grey levels.
double block_percentile(const GrabbedImage& image, double p) {
    std::vector<double> means = level_samples(image, 0.35, 1.0 / 0.3);  // s = m - 0.35 + 1
    for (double& m : means) m = (m - 1.0 + 0.35) * 255.0;
    std::sort(means.begin(), means.end());
    return means[static_cast<std::size_t>(std::floor(p * static_cast<double>(means.size() - 1)))];
}

TEST(AutoFunctionRender, AutoFocusFindsTheFocusFromADefocusedStart) {
    // The default 200 µm field: the depth of field (two trial pixels of blur) is 174 µm.
    for (const double defocus : {-1000e-6}) {
        Gateway gw(State::create(monotonic_now()));
        const StateView before = gw.snapshot(gw.now());
        const double focus = before.electron.sample_distance;
        ColumnUpdate away;
        away.working_distance = focus + defocus;
        ASSERT_TRUE(set_beam(gw, Beam::electron, away).ok());

        auto out = gw.operate(op::AutoFunction{Beam::electron, AutoFunctionKind::focus});
        ASSERT_TRUE(out.ok()) << out.error().text();
        // Cells and grid edges in view: the search is sure of its peak.
        EXPECT_EQ(out.value().notice(), "");
        const double found = out.value().state().electron.working_distance;
        const double depth = depth_step(Beam::electron, before.electron.settings());
        EXPECT_LT(std::fabs(found - focus), depth) << "from " << defocus << ": " << found << " vs " << focus;
    }
}

TEST(AutoFunctionRender, ContrastBrightnessPutsTheHistogramInRange) {
    Gateway gw(State::create(monotonic_now()));
    // Levels that clip most of the image white.
    ColumnUpdate washed;
    washed.brightness = 0.9;
    washed.contrast = 0.8;
    ASSERT_TRUE(set_beam(gw, Beam::electron, washed).ok());
    const ImageRequest request{Beam::electron, 768, 512, 3e-6, 1u};
    auto clipped = gw.grab_image(request);
    ASSERT_TRUE(clipped.ok());
    EXPECT_GT(block_percentile(clipped.value(), 0.02), 240.0);
    auto out = gw.operate(op::AutoFunction{Beam::electron, AutoFunctionKind::contrast_brightness});
    ASSERT_TRUE(out.ok()) << out.error().text();
    const BeamState& e = out.value().state().electron;
    EXPECT_NE(e.brightness, 0.9);
    EXPECT_GE(e.contrast, 0.15);
    EXPECT_LE(e.contrast, 0.85);

    // An image at the new levels spreads the 2 %–98 % block range over the grey scale without
    // clipping it: about 15 % to 80 % grey. The trial frame's coarse levels (one grey level is
    // 0.13 signal units at its gain) are truncated, so its samples read low by up to a level,
    // which lifts the whole range by a few per cent.
    auto image = gw.grab_image(request);
    ASSERT_TRUE(image.ok());
    const double p2 = block_percentile(image.value(), 0.02);
    const double p98 = block_percentile(image.value(), 0.98);
    EXPECT_GT(p2, 0.1 * 255.0);
    EXPECT_LT(p2, 0.35 * 255.0);
    EXPECT_GT(p98, 0.7 * 255.0);
    EXPECT_LT(p98, 0.95 * 255.0);
    std::printf("levels %g %g: p2 %g p98 %g\n", e.brightness, e.contrast, p2, p98);
}

TEST(AutoFunctionRender, TheGatewayRecordsTheSetBeamItProduced) {
    Gateway gw(State::create(monotonic_now()));
    ASSERT_TRUE(gw.operate(op::AutoFunction{Beam::ion, AutoFunctionKind::contrast_brightness}).ok());
    const Recording r = gw.recording_current();
    ASSERT_EQ(r.ops.size(), 1u);
    const auto* recorded = std::get_if<op::SetBeam>(&r.ops[0].op);
    ASSERT_NE(recorded, nullptr);
    EXPECT_FALSE(r.ops[0].error.has_value());
    EXPECT_EQ(recorded->beam, Beam::ion);
    ColumnUpdate only_levels;
    only_levels.brightness = recorded->update.brightness;
    only_levels.contrast = recorded->update.contrast;
    EXPECT_TRUE(only_levels.brightness && only_levels.contrast);
    EXPECT_EQ(recorded->update, only_levels);
    const StateView now = gw.snapshot(gw.now());
    EXPECT_EQ(now.ion.brightness, *only_levels.brightness);
    EXPECT_EQ(now.ion.contrast, *only_levels.contrast);
    // Trial frames take no frame numbers.
    EXPECT_EQ(gw.frames_rendered(), 0u);
}

TEST(AutoFunctionRender, AColumnWithoutSignalKeepsItsValues) {
    Gateway gw(State::create(monotonic_now()));
    ColumnUpdate blank;
    blank.blanked = true;
    blank.stigmator = std::array<double, 2>{0.9, -0.95};
    ASSERT_TRUE(set_beam(gw, Beam::electron, blank).ok());
    const StateView before = gw.snapshot(gw.now());
    for (AutoFunctionKind kind :
         {AutoFunctionKind::focus, AutoFunctionKind::stigmator, AutoFunctionKind::contrast_brightness}) {
        auto out = gw.operate(op::AutoFunction{Beam::electron, kind});
        ASSERT_TRUE(out.ok()) << out.error().text();
        const BeamState& e = out.value().state().electron;
        EXPECT_EQ(e.working_distance, before.electron.working_distance);
        EXPECT_EQ(e.stigmator, before.electron.stigmator);
        EXPECT_EQ(e.brightness, before.electron.brightness);
        EXPECT_EQ(e.contrast, before.electron.contrast);
    }
    const Recording r = gw.recording_current();
    ASSERT_EQ(r.ops.size(), 4u);
    for (const Recorded& entry : r.ops) {
        EXPECT_TRUE(std::holds_alternative<op::SetBeam>(entry.op));
        EXPECT_FALSE(entry.error.has_value());
    }
}

TEST(AutoFunctionRender, ATrialFrameEqualsAColdRenderOfTheSameSetting) {
    Gateway gw(State::create(monotonic_now()));
    const StateView view = gw.snapshot(gw.now());
    TrialFrames frames(view, gw.renderer(), Beam::electron);
    ColumnSettings s = frames.settings();
    const std::uint64_t traces = gw.cpu_renderer().traces_run();
    // Trial frames at other settings, with live renders of the same beam in between that
    // replace the shared stages.
    for (double wd : {0.0035, 0.0041, 0.0046}) {
        s.working_distance = wd;
        (void)frames.grab_trial_frame(s);
        (void)gw.render(view, ImageRequest{Beam::electron, 64, 48, 1e-7, 1u}, 1);
    }
    s.working_distance = 0.00412;
    s.stigmator = {0.2, -0.1};
    s.brightness = 0.3;
    s.contrast = 0.0;
    const GrabbedImage trial = frames.grab_trial_frame(s);
    // The search traced once, and the live view once for itself.
    EXPECT_EQ(gw.cpu_renderer().traces_run() - traces, 2u);

    StateView clone = view;
    clone.electron.settings() = s;
    Column optics_of = Column::initial(Beam::electron);
    optics_of.settings() = s;
    clone.electron.optics() = beam_optics(Beam::electron, optics_of);
    Gateway cold(State::create(monotonic_now()));
    const GrabbedImage expected = cold.render(clone, ImageRequest{Beam::electron, 768, 512, 3e-6, 1u}, 0);
    EXPECT_EQ(trial.pixels, expected.pixels);
    EXPECT_EQ(trial.width, 768u);
    EXPECT_EQ(trial.height, 512u);
    EXPECT_EQ(trial.pixel_size, view.electron.horizontal_field_width / 768.0);
}

}  // namespace
}  // namespace autofunction_renderer_test
}  // namespace korvel
