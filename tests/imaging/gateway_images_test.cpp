#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <numeric>

#include "core/gateway.hpp"

namespace korvel {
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
    EXPECT_GT(mean(*gw.cached_signal(Beam::electron)), 0.0);

    ColumnUpdate off;
    off.on = false;
    ASSERT_TRUE(gw.operate(op::SetBeam{Beam::electron, off}).ok());
    ASSERT_TRUE(gw.grab_image(kSmall).ok());
    EXPECT_EQ(mean(*gw.cached_signal(Beam::electron)), 0.0);
}

TEST(GatewayImages, FrameCacheHitsReplacesPerBeamAndMissesAfterTheSceneChanged) {
    Gateway gw(State::create(monotonic_now()));
    // An imaging ion beam wears the field away from one call to the next; blanked, it still
    // gives preview images but leaves the scene alone.
    ColumnUpdate blank;
    blank.blanked = true;
    ASSERT_TRUE(gw.operate(op::SetBeam{Beam::ion, blank}).ok());
    EXPECT_EQ(gw.cached_signal(Beam::electron), nullptr);

    // Two grabs with nothing changed: the same signal map, new noise.
    auto first = gw.grab_image(kSmall);
    ASSERT_TRUE(first.ok());
    const auto map = gw.cached_signal(Beam::electron);
    ASSERT_NE(map, nullptr);
    auto second = gw.grab_image(kSmall);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(gw.cached_signal(Beam::electron), map);
    EXPECT_NE(second.value().pixels, first.value().pixels);

    // The other beam adds its own entry.
    const ImageRequest ion{Beam::ion, 64, 48, std::nullopt, std::nullopt};
    ASSERT_TRUE(gw.grab_image(ion).ok());
    const auto ion_map = gw.cached_signal(Beam::ion);
    ASSERT_NE(ion_map, nullptr);
    EXPECT_EQ(gw.cached_signal(Beam::electron), map);

    // Another size, or any change to the column, replaces that beam's entry only.
    ASSERT_TRUE(gw.grab_image(ImageRequest{Beam::electron, 48, 32, std::nullopt, std::nullopt}).ok());
    EXPECT_NE(gw.cached_signal(Beam::electron), map);
    ASSERT_TRUE(gw.grab_image(kSmall).ok());
    const auto back = gw.cached_signal(Beam::electron);
    EXPECT_NE(back, map);
    EXPECT_EQ(*back, *map);  // the same view rendered again gives the same map
    ColumnUpdate brighter;
    brighter.brightness = 0.5;
    ASSERT_TRUE(gw.operate(op::SetBeam{Beam::electron, brighter}).ok());
    ASSERT_TRUE(gw.grab_image(kSmall).ok());
    const auto rebrightened = gw.cached_signal(Beam::electron);
    EXPECT_NE(rebrightened, back);
    EXPECT_EQ(gw.cached_signal(Beam::ion), ion_map);

    // A sputter coat leaves the pose and both columns as they were; only the scene changed,
    // and the very next frame must show it (platinum gives more secondary electrons than ice).
    ASSERT_TRUE(gw.operate(op::SputterCoat{60.0, 10.0}).ok());
    ASSERT_TRUE(gw.grab_image(kSmall).ok());
    const auto coated = gw.cached_signal(Beam::electron);
    EXPECT_NE(coated, rebrightened);
    EXPECT_GT(mean(*coated), 1.3 * mean(*rebrightened));
    ASSERT_TRUE(gw.grab_image(ion).ok());
    EXPECT_NE(gw.cached_signal(Beam::ion), ion_map);
}

// The cache compares the whole column record: a change to any one setting renders afresh.
TEST(GatewayImages, AChangeToAnyColumnSettingRendersAfresh) {
    Gateway gw(State::create(monotonic_now()));
    const ColumnPresets presets = column_presets(Beam::electron, IonSource::plasma);
    auto change = [](auto field, auto value) {
        ColumnUpdate u;
        u.*field = value;
        return u;
    };
    const struct {
        const char* name;
        ColumnUpdate update;
    } cases[] = {
        {"voltage", change(&ColumnUpdate::voltage, presets.voltages.back())},
        {"current", change(&ColumnUpdate::current, presets.currents.back())},
        {"working_distance", change(&ColumnUpdate::working_distance, 0.006)},
        {"horizontal_field_width", change(&ColumnUpdate::horizontal_field_width, 1e-4)},
        {"stigmator", change(&ColumnUpdate::stigmator, std::array<double, 2>{0.1, 0.0})},
        {"beam_shift", change(&ColumnUpdate::beam_shift, std::array<double, 2>{1e-6, 0.0})},
        {"scan_rotation", change(&ColumnUpdate::scan_rotation, 0.3)},
        {"blanked", change(&ColumnUpdate::blanked, true)},
        {"dwell_time", change(&ColumnUpdate::dwell_time, 2e-7)},
        {"line_integration", change(&ColumnUpdate::line_integration, 2u)},
        {"resolution", change(&ColumnUpdate::resolution, std::array<std::uint32_t, 2>{768, 512})},
        {"brightness", change(&ColumnUpdate::brightness, 0.6)},
        {"contrast", change(&ColumnUpdate::contrast, 0.7)},
        {"mode", change(&ColumnUpdate::mode, DetectorSignal::bse)},
        {"on", change(&ColumnUpdate::on, false)},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(gw.grab_image(kSmall).ok()) << c.name;
        const auto before = gw.cached_signal(Beam::electron);
        const Result<Outcome> set = gw.operate(op::SetBeam{Beam::electron, c.update});
        ASSERT_TRUE(set.ok()) << c.name << ": " << set.error().text();
        ASSERT_TRUE(gw.grab_image(kSmall).ok()) << c.name;
        EXPECT_NE(gw.cached_signal(Beam::electron), before) << c.name;
    }
}

TEST(GatewayImages, RestoreEmptiesTheFrameCache) {
    Gateway gw(State::create(monotonic_now()));
    ASSERT_TRUE(gw.grab_image(kSmall).ok());
    ASSERT_NE(gw.cached_signal(Beam::electron), nullptr);
    gw.restore(gw.recording_current(), 0);
    EXPECT_EQ(gw.cached_signal(Beam::electron), nullptr);
}

}  // namespace
}  // namespace korvel
