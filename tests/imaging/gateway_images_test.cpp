#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <numeric>

#include "core/base/time.hpp"
#include "core/gateway/gateway.hpp"

namespace korvel {
namespace imaging_gateway_images_test {
namespace {

const ImageRequest kSmall{Beam::electron, 64, 48, std::nullopt, std::nullopt};

double mean(const std::vector<float>& v) {
    return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

TEST(GatewayImages, GrabImageIsNeverRecordedAndARangeErrorTakesNoFrameNumber) {
    Gateway gw(State::create(monotonic_now()));
    auto image = gw.operate(op::GrabImage{kSmall});
    ASSERT_TRUE(image.ok());
    ASSERT_TRUE(image.value().is_image());
    std::optional<GrabbedImage> grabbed = std::move(image.value()).into_image();
    EXPECT_EQ(grabbed->width, 64u);
    EXPECT_EQ(grabbed->height, 48u);
    EXPECT_EQ(grabbed->pixels.size(), 64u * 48u);
    EXPECT_EQ(gw.frames_rendered(), 1u);

    auto refused = gw.operate(op::GrabImage{ImageRequest{Beam::ion, 8, 48, std::nullopt, std::nullopt}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "width = 8 超出允许范围 [16, 8192]（SI 单位）");
    auto refused_preview = gw.grab_image(ImageRequest{Beam::electron, 64, 48, std::nullopt, 0u});
    ASSERT_FALSE(refused_preview.ok());
    EXPECT_EQ(refused_preview.error().text(), "frames = 0 超出允许范围 [1, 64]（SI 单位）");
    EXPECT_EQ(gw.frames_rendered(), 1u);

    ASSERT_TRUE(gw.grab_image(kSmall).ok());
    EXPECT_EQ(gw.frames_rendered(), 2u);
    EXPECT_TRUE(gw.recording_current().ops.empty());
}

TEST(GatewayImages, PreviewRendersABlankedBeamThatIsOn) {
    Gateway gw(State::create(monotonic_now()));
    ColumnUpdate blank;
    blank.blanked = true;
    ASSERT_TRUE(gw.operate(op::SetBeam{Beam::electron, blank}).ok());
    auto preview = gw.grab_image(kSmall);
    ASSERT_TRUE(preview.ok());
    EXPECT_TRUE(preview.value().state.electron.active);
    EXPECT_GT(mean(*gw.cpu_renderer().cached_signal(Beam::electron)), 0.0);

    ColumnUpdate off;
    off.on = false;
    ASSERT_TRUE(gw.operate(op::SetBeam{Beam::electron, off}).ok());
    ASSERT_TRUE(gw.grab_image(kSmall).ok());
    EXPECT_EQ(mean(*gw.cpu_renderer().cached_signal(Beam::electron)), 0.0);
}

TEST(GatewayImages, FrameCacheHitsReplacesPerBeamAndMissesAfterTheSceneChanged) {
    Gateway gw(State::create(monotonic_now()));
    // An imaging ion beam wears the field away from one call to the next; blanked, it still
    // gives preview images but leaves the scene alone.
    ColumnUpdate blank;
    blank.blanked = true;
    ASSERT_TRUE(gw.operate(op::SetBeam{Beam::ion, blank}).ok());
    EXPECT_EQ(gw.cpu_renderer().cached_signal(Beam::electron), nullptr);

    // Two grabs with nothing changed: the same signal map, new noise.
    auto first = gw.grab_image(kSmall);
    ASSERT_TRUE(first.ok());
    const auto map = gw.cpu_renderer().cached_signal(Beam::electron);
    ASSERT_NE(map, nullptr);
    auto second = gw.grab_image(kSmall);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(gw.cpu_renderer().cached_signal(Beam::electron), map);
    EXPECT_NE(second.value().pixels, first.value().pixels);

    // The other beam adds its own entry.
    const ImageRequest ion{Beam::ion, 64, 48, std::nullopt, std::nullopt};
    ASSERT_TRUE(gw.grab_image(ion).ok());
    const auto ion_map = gw.cpu_renderer().cached_signal(Beam::ion);
    ASSERT_NE(ion_map, nullptr);
    EXPECT_EQ(gw.cpu_renderer().cached_signal(Beam::electron), map);

    // Another size, or any change to the column, replaces that beam's entry only.
    ASSERT_TRUE(gw.grab_image(ImageRequest{Beam::electron, 48, 32, std::nullopt, std::nullopt}).ok());
    EXPECT_NE(gw.cpu_renderer().cached_signal(Beam::electron), map);
    ASSERT_TRUE(gw.grab_image(kSmall).ok());
    const auto back = gw.cpu_renderer().cached_signal(Beam::electron);
    EXPECT_NE(back, map);
    EXPECT_EQ(*back, *map);  // the same view rendered again gives the same map
    // A brightness change re-runs the finish alone.
    ColumnUpdate brighter;
    brighter.brightness = 0.5;
    ASSERT_TRUE(gw.operate(op::SetBeam{Beam::electron, brighter}).ok());
    ASSERT_TRUE(gw.grab_image(kSmall).ok());
    EXPECT_EQ(gw.cpu_renderer().cached_signal(Beam::electron), back);
    const auto rebrightened = gw.cpu_renderer().cached_signal(Beam::electron);
    EXPECT_EQ(gw.cpu_renderer().cached_signal(Beam::ion), ion_map);

    // A sputter coat leaves the pose and both columns as they were; only the scene changed,
    // and the very next frame must show it (platinum gives more secondary electrons than ice).
    ASSERT_TRUE(gw.operate(op::SputterCoat{60.0, 10.0}).ok());
    ASSERT_TRUE(gw.grab_image(kSmall).ok());
    const auto coated = gw.cpu_renderer().cached_signal(Beam::electron);
    EXPECT_NE(coated, rebrightened);
    EXPECT_GT(mean(*coated), 1.3 * mean(*rebrightened));
    ASSERT_TRUE(gw.grab_image(ion).ok());
    EXPECT_NE(gw.cpu_renderer().cached_signal(Beam::ion), ion_map);
}

// The bytes a render in one go gives for the view and request of a grabbed image.
std::vector<std::uint8_t> cold_pixels(const GrabbedImage& image, const ImageRequest& request,
                                      std::uint64_t frame) {
    const ImageRequest r = resolve_image_request(request, image.state).value();
    return finish_image_cpu(image.state, r, render_signal_cpu(image.state, r), frame).pixels;
}

TEST(GatewayImages, EachChangeReRunsTheStagesFromTheFirstItReachesWithTheBytesOfAColdRender) {
    Gateway gw(State::create(monotonic_now()));
    ColumnUpdate blank;  // no imaging erosion
    blank.blanked = true;
    ASSERT_TRUE(gw.operate(op::SetBeam{Beam::ion, blank}).ok());

    struct Step {
        const char* what;
        std::optional<Operation> op;
        std::uint64_t traces;
        std::uint64_t shades;
        std::uint64_t blurs;
    };
    ColumnUpdate levels;
    levels.brightness = 0.45;
    levels.contrast = 0.62;
    ColumnUpdate stigmate;
    stigmate.stigmator = std::array<double, 2>{0.3, -0.2};
    ColumnUpdate lens;
    lens.detector = Detector::tld;
    ColumnUpdate bse;
    bse.mode = DetectorSignal::bse;
    const Step steps[] = {
        {"first grab", std::nullopt, 1, 1, 1},
        {"nothing changed", std::nullopt, 1, 1, 1},
        {"brightness and contrast", Operation{op::SetBeam{Beam::electron, levels}}, 1, 1, 1},
        {"focus", Operation{op::SetFocus{Beam::electron, 0.00402}}, 1, 1, 2},
        {"stigmator", Operation{op::SetBeam{Beam::electron, stigmate}}, 1, 1, 3},
        {"lens detector", Operation{op::SetBeam{Beam::electron, lens}}, 2, 2, 4},
        // The lens detector's gain follows the working distance; the trace stays.
        {"focus with the lens detector", Operation{op::SetFocus{Beam::electron, 0.0045}}, 2, 2, 5},
        // Another signal of the same detector: the same surface, other material signals.
        {"signal mode", Operation{op::SetBeam{Beam::electron, bse}}, 2, 3, 6},
        {"field width", Operation{op::SetFieldWidth{Beam::electron, 1e-4}}, 3, 4, 7},
        {"sputter coat", Operation{op::SputterCoat{30.0, 10.0}}, 4, 5, 8},
        {"stage move", Operation{op::MoveStage{StageMove{2e-6, {}, {}, {}, {}, true}}}, 5, 6, 9},
    };
    for (const Step& step : steps) {
        if (step.op) {
            ASSERT_TRUE(gw.operate(*step.op).ok()) << step.what;
        }
        auto image = gw.grab_image(kSmall);
        ASSERT_TRUE(image.ok()) << step.what;
        EXPECT_EQ(gw.cpu_renderer().traces_run(), step.traces) << step.what;
        EXPECT_EQ(gw.cpu_renderer().shades_run(), step.shades) << step.what;
        EXPECT_EQ(gw.cpu_renderer().blurs_run(), step.blurs) << step.what;
        EXPECT_EQ(image.value().pixels, cold_pixels(image.value(), kSmall, gw.frames_rendered() - 1))
            << step.what;
    }
}

TEST(GatewayImages, FrostBelowTheStaleLimitMakesNoNewTrace) {
    // Views built at chosen instants: frost grows at 3 nm an hour on the cold stage and joins
    // the view scene past 0.2 nm (240 s); with 3 µm pixels the limit is 1 nm of growth.
    const Instant t0{1'000'000'000};
    State state = State::create(t0);
    state.ion.blanked = true;  // no imaging erosion: only the frost grows
    Gateway gw(State::create(t0));
    auto grab_at = [&](double seconds) {
        const Instant t = t0 + nanos_from_seconds(seconds);
        state.advance(t);
        StateView view = state.view(t);
        const ImageRequest r = resolve_image_request(kSmall, view).value();
        const double frost = view.coatings.empty() ? 0.0 : view.coatings.back().thickness;
        gw.render(view, r, 0);
        return frost;
    };
    EXPECT_EQ(grab_at(100.0), 0.0);
    EXPECT_EQ(gw.cpu_renderer().traces_run(), 1u);
    EXPECT_EQ(grab_at(200.0), 0.0);
    EXPECT_EQ(gw.cpu_renderer().traces_run(), 1u);
    const double first = grab_at(300.0);  // the frost coat appears: a new scene
    EXPECT_GT(first, 2e-10);
    EXPECT_EQ(gw.cpu_renderer().traces_run(), 2u);
    for (double s : {400.0, 900.0, 1400.0}) {
        EXPECT_LT(grab_at(s) - first, 1e-9) << s;
        EXPECT_EQ(gw.cpu_renderer().traces_run(), 2u) << s;
    }
    EXPECT_GT(grab_at(1560.0) - first, 1e-9);
    EXPECT_EQ(gw.cpu_renderer().traces_run(), 3u);
    EXPECT_EQ(grab_at(1600.0), grab_at(1600.0));
    EXPECT_EQ(gw.cpu_renderer().traces_run(), 3u);
}

// An idle trainee's page: both views scanning, a frame of each every quarter second, nothing
// else. The scanning ion beam erodes its field all the while; the frames come from the kept
// traces (new noise each) until the erosion has deepened past its limit, and then each view is
// traced once more, so the worn field does show.
TEST(GatewayImages, AnIdleViewServesKeptFramesUntilTheErosionShows) {
    const Instant t0{1'000'000'000};
    State state = State::create(t0);
    Gateway gw(State::create(t0));
    const ImageRequest ion_small{Beam::ion, 64, 48, std::nullopt, std::nullopt};
    std::uint64_t frame = 0;
    double pixel_size = 0.0;
    std::vector<std::uint8_t> last;
    auto both_at = [&](double seconds) {
        const Instant t = t0 + nanos_from_seconds(seconds);
        state.advance(t);
        const StateView view = state.view(t);
        for (const ImageRequest& request : {kSmall, ion_small}) {
            const ImageRequest r = resolve_image_request(request, view).value();
            GrabbedImage image = gw.render(view, r, ++frame);
            if (request.beam == Beam::ion) pixel_size = image.pixel_size;
            EXPECT_NE(image.pixels, last) << seconds;  // new noise every frame
            last = std::move(image.pixels);
        }
        return view.erosion ? view.erosion->depth : 0.0;
    };
    both_at(0.0);
    EXPECT_EQ(gw.cpu_renderer().traces_run(), 2u);
    double depth = 0.0;
    double seconds = 0.0;
    for (; seconds < 10.0; seconds += 0.25) depth = both_at(seconds);
    ASSERT_GT(depth, 0.0);  // the field is wearing away
    ASSERT_LT(depth, stale_erosion(pixel_size)) << depth;
    EXPECT_EQ(gw.cpu_renderer().traces_run(), 2u);
    EXPECT_EQ(gw.cpu_renderer().blurs_run(), 2u);
    // On until the erosion passes its limit: then each view is traced again, once.
    while (depth <= stale_erosion(pixel_size) && seconds < 600.0) depth = both_at(seconds += 2.0);
    ASSERT_GT(depth, stale_erosion(pixel_size));
    EXPECT_EQ(gw.cpu_renderer().traces_run(), 4u);
}

// Every column setting reaches the stages that read it and no others: the trace, the shading,
// the blur or the finish alone; the image is always the one a render in one go gives.
TEST(GatewayImages, AChangeToAnyColumnSettingReRunsTheStagesThatReadIt) {
    Gateway gw(State::create(monotonic_now()));
    ColumnUpdate blank;  // no imaging erosion
    blank.blanked = true;
    ASSERT_TRUE(gw.operate(op::SetBeam{Beam::ion, blank}).ok());
    const ColumnPresets presets = column_presets(Beam::electron, IonSource::plasma);
    auto change = [](auto field, auto value) {
        ColumnUpdate u;
        u.*field = value;
        return u;
    };
    enum Stage { finish, blur, shade, trace };
    const struct {
        const char* name;
        ColumnUpdate update;
        Stage from;
    } cases[] = {
        {"voltage", change(&ColumnUpdate::voltage, presets.voltages.back()), trace},
        {"current", change(&ColumnUpdate::current, presets.currents.back()), blur},
        {"working_distance", change(&ColumnUpdate::working_distance, 0.006), blur},
        {"horizontal_field_width", change(&ColumnUpdate::horizontal_field_width, 1e-4), trace},
        {"stigmator", change(&ColumnUpdate::stigmator, std::array<double, 2>{0.1, 0.0}), blur},
        {"beam_shift", change(&ColumnUpdate::beam_shift, std::array<double, 2>{1e-6, 0.0}), trace},
        {"scan_rotation", change(&ColumnUpdate::scan_rotation, 0.3), trace},
        {"blanked", change(&ColumnUpdate::blanked, true), finish},  // the preview renders it alike
        {"dwell_time", change(&ColumnUpdate::dwell_time, 2e-7), finish},
        {"line_integration", change(&ColumnUpdate::line_integration, 2u), finish},
        {"resolution", change(&ColumnUpdate::resolution, std::array<std::uint32_t, 2>{768, 512}), finish},
        {"brightness", change(&ColumnUpdate::brightness, 0.6), finish},
        {"contrast", change(&ColumnUpdate::contrast, 0.7), finish},
        {"mode", change(&ColumnUpdate::mode, DetectorSignal::bse), shade},
        {"on", change(&ColumnUpdate::on, false), trace},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(gw.grab_image(kSmall).ok()) << c.name;
        const std::uint64_t traces = gw.cpu_renderer().traces_run();
        const std::uint64_t shades = gw.cpu_renderer().shades_run();
        const std::uint64_t blurs = gw.cpu_renderer().blurs_run();
        const Result<Outcome> set = gw.operate(op::SetBeam{Beam::electron, c.update});
        ASSERT_TRUE(set.ok()) << c.name << ": " << set.error().text();
        auto image = gw.grab_image(kSmall);
        ASSERT_TRUE(image.ok()) << c.name;
        EXPECT_EQ(gw.cpu_renderer().traces_run() - traces, c.from == trace ? 1u : 0u) << c.name;
        EXPECT_EQ(gw.cpu_renderer().shades_run() - shades, c.from >= shade ? 1u : 0u) << c.name;
        EXPECT_EQ(gw.cpu_renderer().blurs_run() - blurs, c.from == finish ? 0u : 1u) << c.name;
        EXPECT_EQ(image.value().pixels, cold_pixels(image.value(), kSmall, gw.frames_rendered() - 1))
            << c.name;
    }
}

TEST(GatewayImages, RestoreEmptiesTheFrameCache) {
    Gateway gw(State::create(monotonic_now()));
    ASSERT_TRUE(gw.grab_image(kSmall).ok());
    ASSERT_NE(gw.cpu_renderer().cached_signal(Beam::electron), nullptr);
    ASSERT_TRUE(gw.restore(gw.recording_current(), 0));
    EXPECT_EQ(gw.cpu_renderer().cached_signal(Beam::electron), nullptr);
}

}  // namespace
}  // namespace imaging_gateway_images_test
}  // namespace korvel
