#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

#include <tbb/global_control.h>

#include "core/imaging/imaging.hpp"
#include "support/builders.hpp"

namespace korvel {
namespace imaging_render_test {
namespace {

// A fresh instrument's view with the electron column active and focused 150 µm below the
// eucentric point, where the holder lies.
StateView fresh_view() {
    StateView view = testing::fresh_view();
    view.electron.sample_distance = 0.00415;
    view.ion.sample_distance = 0.0165 + 1.5e-4 / std::cos(0.9075712110370514);
    return view;
}

const ImageRequest kSmall{Beam::electron, 64, 48, 1e-7, 1u};

// The level the noise model gives a pixel, written out from its definition.
std::uint8_t expected_level(std::uint64_t i, double s, std::uint64_t frame, double noise, bool active,
                            double black, double gain) {
    const std::uint64_t g = 0x9e3779b97f4a7c15ull;
    auto mix = [](std::uint64_t z) {
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    };
    const std::uint64_t h1 = mix((i ^ (frame * g)) + g);
    const std::uint64_t h2 = mix(h1 + g);
    const double u1 = (static_cast<double>(h1 >> 11) + 0.5) / 9007199254740992.0;
    const double u2 = static_cast<double>(h2 >> 11) / 9007199254740992.0;
    const double draw = std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    const double spread = active ? noise * std::sqrt(std::max(s, 0.05)) : noise;
    const double level = 255.0 * (black + gain * 0.3 * (s + draw * spread - 1.0));
    return static_cast<std::uint8_t>(std::clamp(level, 0.0, 255.0));
}

TEST(CpuRenderer, InactiveColumnGivesAUniformNoisyImage) {
    StateView view = fresh_view();
    view.electron.active = false;
    view.electron.brightness = 0.6;
    view.electron.contrast = 0.6;
    const std::vector<float> signal = render_signal_cpu(view, kSmall);
    ASSERT_EQ(signal.size(), 64u * 48u);
    EXPECT_TRUE(std::all_of(signal.begin(), signal.end(), [](float s) { return s == 0.0f; }));

    const GrabbedImage image = finish_image_cpu(view, kSmall, signal, 7);
    const double black = (0.6 - 0.35) * 2.0 + 0.35;
    const double gain = std::pow(10.0, (0.6 - 0.5) * 2.0);
    for (std::uint64_t i = 0; i < image.pixels.size(); ++i) {
        ASSERT_EQ(image.pixels[i], expected_level(i, 0.0, 7, 0.02, false, black, gain)) << "pixel " << i;
    }
    // Uniform in the mean, but noisy.
    const auto [lo, hi] = std::minmax_element(image.pixels.begin(), image.pixels.end());
    EXPECT_LT(*lo, *hi);
    EXPECT_EQ(image.width, 64u);
    EXPECT_EQ(image.height, 48u);
    EXPECT_EQ(image.pixel_size, 2e-4 / 64.0);
    EXPECT_EQ(image.beam, Beam::electron);
    EXPECT_EQ(image.state.electron.brightness, 0.6);
}

TEST(CpuRenderer, FinishPixelLevels) {
    ScanSetup s;
    s.active = true;
    s.noise = 0.0;  // a zero noise draw
    s.brightness_level = 0.35;
    s.contrast_gain = 1.0;
    // Signal 1 sits on the black level: 255 · 0.35 = 89.25, stored as 89.
    EXPECT_EQ(finish_pixel(12345, 1.0f, s, 3), 89);
    // Clamping at both ends, and truncation toward zero below 255.
    EXPECT_EQ(finish_pixel(0, 100.0f, s, 0), 255);
    EXPECT_EQ(finish_pixel(0, -100.0f, s, 0), 0);
    s.brightness_level = 0.0;
    s.contrast_gain = 1.0 / 0.3;
    EXPECT_EQ(finish_pixel(0, static_cast<float>(1.0 + 254.9 / 255.0), s, 0), 254);

    // With noise the pixel follows the model, active spreads scaling with the signal.
    s.noise = 0.3;
    s.brightness_level = 0.35;
    s.contrast_gain = 2.0;
    for (std::uint64_t i : {0ull, 1ull, 99ull, 1ull << 40}) {
        for (float sig : {0.0f, 0.5f, 1.3f}) {
            EXPECT_EQ(finish_pixel(i, sig, s, 5), expected_level(i, sig, 5, 0.3, true, 0.35, 2.0));
        }
    }
}

TEST(CpuRenderer, NarrowProbeLeavesThePixelAsItIs) {
    ScanSetup s;
    s.width = 16;
    s.height = 16;
    s.pixel_size = 1e-8;
    s.probe_sigma = 0.2;
    s.convergence = 0.01;
    s.half_separation = 0.0;
    s.astigmatism_angle = 0.3;
    std::vector<float> source(256);
    for (std::size_t k = 0; k < source.size(); ++k) source[k] = static_cast<float>((k * 37) % 11);
    // Pixel (5, 7) in focus (sigma 0.2); everything else 4 µm out of focus (sigma about 4).
    std::vector<float> defocus(256, 4e-6f);
    defocus[7 * 16 + 5] = 0.0f;
    EXPECT_LT(blur_sigma(s, 0.0f, 1.0), 0.33);
    EXPECT_NEAR(blur_sigma(s, 4e-6f, 1.0), std::hypot(0.2, 4.0), 1e-5);

    std::vector<float> row(16);
    blur_rows_a(s, source, defocus, 7, row);
    EXPECT_EQ(row[5], source[7 * 16 + 5]);
    EXPECT_NE(row[4], source[7 * 16 + 4]);
    blur_rows_b(s, source, defocus, 7, row);
    EXPECT_EQ(row[5], source[7 * 16 + 5]);

    // A uniform map stays uniform however wide the probe, also at the borders.
    const std::vector<float> flat(256, 0.75f);
    const std::vector<float> far(256, 1.0f);  // sigma at its cap of 60
    EXPECT_EQ(blur_sigma(s, 1.0f, -1.0), 60.0);
    for (std::size_t r : {0u, 8u, 15u}) {
        blur_rows_b(s, flat, far, r, row);
        for (float x : row) EXPECT_NEAR(x, 0.75f, 1e-6f);
    }
}

TEST(CpuRenderer, SameFrameSameBytesOtherFrameOtherNoise) {
    const StateView view = fresh_view();
    const std::vector<float> signal = render_signal_cpu(view, kSmall);
    const GrabbedImage a = finish_image_cpu(view, kSmall, signal, 42);

    // The whole render again, on one worker this time.
    std::vector<float> again;
    {
        tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
        again = render_signal_cpu(view, kSmall);
    }
    EXPECT_EQ(again, signal);
    EXPECT_EQ(finish_image_cpu(view, kSmall, again, 42).pixels, a.pixels);

    const GrabbedImage b = finish_image_cpu(view, kSmall, signal, 43);
    const GrabbedImage high = finish_image_cpu(view, kSmall, signal, 42 + (1ull << 40));
    auto differing = [&](const GrabbedImage& x) {
        std::size_t n = 0;
        for (std::size_t i = 0; i < a.pixels.size(); ++i) n += x.pixels[i] != a.pixels[i];
        return n;
    };
    EXPECT_GT(differing(b), a.pixels.size() / 4);
    EXPECT_GT(differing(high), a.pixels.size() / 4);
    // The signal underneath is the same: the mean level hardly moves.
    auto mean = [](const GrabbedImage& x) {
        return std::accumulate(x.pixels.begin(), x.pixels.end(), 0.0) / static_cast<double>(x.pixels.size());
    };
    EXPECT_NEAR(mean(b), mean(a), 2.0);
}

TEST(CpuRenderer, SignalOfTheFreshGridIsStructured) {
    const StateView view = fresh_view();
    const std::vector<float> signal = render_signal_cpu(view, kSmall);
    const auto [lo, hi] = std::minmax_element(signal.begin(), signal.end());
    EXPECT_GT(*lo, 0.0f);  // every ray lands on the grid
    EXPECT_GT(*hi, *lo * 1.2f);
    for (float s : signal) ASSERT_TRUE(std::isfinite(s));
}

TEST(CpuRenderer, RaysThatMissEverythingLeaveNoSignal) {
    // The beam looks past the holder's edge: nothing under it, infinite sample distance.
    StateView view = fresh_view();
    view.specimen.x = 0.02;
    view.electron.sample_distance = std::numeric_limits<double>::infinity();
    const std::vector<float> signal = render_signal_cpu(view, kSmall);
    EXPECT_TRUE(std::all_of(signal.begin(), signal.end(), [](float s) { return s == 0.0f; }));
}

TEST(RenderScene, EditSelection) {
    Scene scene;
    auto box = [](EditKind kind, Vec3 centre, double half) {
        Edit e;
        e.kind = kind;
        e.centre = centre;
        e.half = {half, half, half};
        return e;
    };
    const double r = std::sqrt(3.0);  // bounding radius of a box with half extents 1
    // Footprint 10 x 6 around the origin: inside while |x| < 5 + r and |y| < 3 + r.
    scene.edits = {
        box(EditKind::remove, {0.0, 0.0, 0.0}, 1.0),
        box(EditKind::remove, {5.0 + r + 0.5, 0.0, 0.0}, 1.0),
        box(EditKind::add, {0.0, 3.0 + r - 0.25, 0.0}, 1.0),
        box(EditKind::add, {0.0, -4.0 - r, 0.0}, 1.0),
        Edit::coat_of(Material::Ice, 1e-9),
        box(EditKind::remove, {0.0, 0.0, 500.0}, 1.0),  // depth is not tested
        Edit::piece_of(0),
    };
    const std::vector<Edit> kept = select_edits(scene, {0.0, 0.0, 0.0}, {10.0, 0.0, 0.0}, {0.0, 6.0, 0.0});
    const std::vector<Edit> want{scene.edits[0], scene.edits[2], scene.edits[4], scene.edits[5],
                                 scene.edits[6]};
    EXPECT_EQ(kept, want);

    // Equality drops the edit.
    const Edit edge = box(EditKind::remove, {6.0, 0.0, 0.0}, 0.0);
    EXPECT_FALSE(edit_in_view(edge, {0.0, 0.0, 0.0}, {1.0, 0.0, 0.0}, 12.0, {0.0, 1.0, 0.0}, 6.0));
    EXPECT_TRUE(edit_in_view(edge, {0.0, 0.0, 0.0}, {1.0, 0.0, 0.0}, 12.001, {0.0, 1.0, 0.0}, 6.0));

    // Any lifted-out piece switches selection off.
    scene.bodies.push_back(Body{});
    EXPECT_EQ(select_edits(scene, {0.0, 0.0, 0.0}, {10.0, 0.0, 0.0}, {0.0, 6.0, 0.0}), scene.edits);
}

TEST(RenderScene, CoatMargins) {
    auto box = [](EditKind kind, Vec3 centre, double half, EditShape shape = EditShape::box) {
        Edit e;
        e.kind = kind;
        e.centre = centre;
        e.half = {half, half, half};
        e.shape = shape;
        return e;
    };
    const std::vector<Edit> edits{
        box(EditKind::remove, {0.0, 0.0, 0.0}, 1.0),                       // 0: coats 2 and 5 nm
        Edit::coat_of(Material::Ice, 2e-9),                                // 1
        box(EditKind::remove, {10.0, 0.0, 0.0}, 1.0),                      // 2: overlapped by 4
        box(EditKind::remove, {0.0, 0.0, 0.0}, 1.0, EditShape::cylinder),  // 3: not a box
        box(EditKind::add, {11.0, 0.0, 0.0}, 0.5),                         // 4
        Edit::coat_of(Material::Carbon, 5e-9),                             // 5
        Edit::piece_of(0),                                                 // 6
        box(EditKind::remove, {20.0, 0.0, 0.0}, 1.0),                      // 7: nothing after it
    };
    const std::vector<double> m = coat_margins(edits);
    ASSERT_EQ(m.size(), edits.size());
    EXPECT_EQ(m[0], 2e-9 + 5e-9);
    EXPECT_EQ(m[1], -1.0);
    EXPECT_EQ(m[2], -1.0);
    EXPECT_EQ(m[3], -1.0);
    EXPECT_EQ(m[4], -1.0);
    EXPECT_EQ(m[6], -1.0);
    EXPECT_EQ(m[7], 0.0);
    // An addition that only touches (sum of radii equal to the distance) does not count.
    const double r = std::sqrt(3.0);
    const std::vector<Edit> touching{box(EditKind::remove, {0.0, 0.0, 0.0}, 1.0),
                                     box(EditKind::add, {2.0 * r, 0.0, 0.0}, 1.0)};
    EXPECT_EQ(coat_margins(touching)[0], 0.0);
    // Later coats are summed in list order, as a ray meets them: (0.1 + 0.2) + 0.3, not
    // 0.1 + (0.2 + 0.3); cavities between the same coats get the same margin.
    const std::vector<Edit> layered{box(EditKind::remove, {0.0, 0.0, 0.0}, 1.0),
                                    box(EditKind::remove, {5.0, 0.0, 0.0}, 1.0),
                                    Edit::coat_of(Material::Ice, 0.1),
                                    Edit::coat_of(Material::Ice, 0.2),
                                    box(EditKind::remove, {10.0, 0.0, 0.0}, 1.0),
                                    Edit::coat_of(Material::Ice, 0.3)};
    const std::vector<double> lm = coat_margins(layered);
    EXPECT_EQ(lm[0], (0.1 + 0.2) + 0.3);
    EXPECT_NE(lm[0], 0.1 + (0.2 + 0.3));
    EXPECT_EQ(lm[1], lm[0]);
    EXPECT_EQ(lm[4], 0.3);
}

TEST(CpuRenderer, PrecursorFadesTowardGisPlatinumUnderTheCureMap) {
    // A thick precursor flash over everything; a cure field covering the whole image.
    StateView view = fresh_view();
    auto scene = std::make_shared<Scene>(*view.scene);
    scene->edits.push_back(Edit::coat_of(Material::PtPrecursor, 1e-7));
    view.scene = scene;
    const ImageRequest req{Beam::electron, 16, 16, 1e-7, 1u};
    const std::vector<float> plain = render_signal_cpu(view, req);

    // Precursor gives 2.6, GIS platinum 1.4: a dose of 2 takes it 63 % of the way.
    CureField f;
    f.half_width = 1.0;
    f.half_height = 1.0;
    f.right = {1.0, 0.0, 0.0};
    f.up = {0.0, 1.0, 0.0};
    f.dose = 2.0;
    view.cure_fields = {f};
    const std::vector<float> cured = render_signal_cpu(view, req);
    const double k = 1.0 - std::exp(-1.0);
    const double ratio = (2.6 + k * (1.4 - 2.6)) / 2.6;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        ASSERT_GT(plain[i], 0.0f);
        EXPECT_NEAR(cured[i] / plain[i], ratio, 2e-3) << i;
    }
}

}  // namespace
}  // namespace imaging_render_test
}  // namespace korvel

namespace korvel {
namespace imaging_render_test {
namespace {

TEST(RenderScene, FingerprintFollowsWhatTheRendererReadsAndListsSlowGrowthApart) {
    const Instant t0{1'000'000'000};
    const StateView base = State::create(t0).view(t0);
    auto fingerprint = [](const StateView& v) { return render_content(v).fingerprint; };
    const RenderFingerprint original = fingerprint(base);

    auto with_scene = [&](auto change) {
        StateView v = base;
        auto scene = std::make_shared<Scene>(*base.scene);
        change(*scene);
        v.scene = scene;
        return v;
    };
    // An equal copy of the scene gives the same fingerprint.
    EXPECT_EQ(fingerprint(with_scene([](Scene&) {})), original);

    CureField field;
    field.half_width = 1e-4;
    field.half_height = 1e-4;
    field.dose = 0.5;
    // The cure map sets the signal of flash precursor, not the surface: never part of it.
    StateView cured = base;
    cured.cure_fields = {field};
    EXPECT_EQ(fingerprint(cured), original);

    const RenderFingerprint changed[] = {
        fingerprint(with_scene([](Scene& s) { s.edits.push_back(Edit::coat_of(Material::Ice, 3e-10)); })),
        fingerprint(with_scene([](Scene& s) { s.edits.push_back(Edit::coat_of(Material::Carbon, 3e-10)); })),
        fingerprint(with_scene([](Scene& s) { s.specimen.grid1.load = Load::tissue; })),
        fingerprint(with_scene([](Scene& s) { s.bodies.push_back(Body{}); })),
        fingerprint(with_scene([](Scene& s) { s.body_edits.push_back(BodyEdit{}); })),
        fingerprint(with_scene([](Scene& s) { s.needle = Needle{}; })),
        fingerprint(with_scene([](Scene& s) {
            s.needle = Needle{};
            s.needle->tip.x = 1e-9;
        })),
        [&] {
            StateView v = base;
            v.machine.column_angle += 1e-12;
            return fingerprint(v);
        }(),
    };
    for (std::size_t i = 0; i < std::size(changed); ++i) {
        EXPECT_NE(changed[i], original) << i;
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(changed[i], changed[j]) << i << " " << j;
    }

    // A coat's thickness is growth: listed in order, out of the fingerprint.
    const RenderContent thin = render_content(with_scene([](Scene& s) {
        s.edits.push_back(Edit::coat_of(Material::Ice, 3e-10));
        s.body_edits.push_back(BodyEdit{0, Edit::coat_of(Material::Carbon, 2e-9)});
    }));
    const RenderContent thick = render_content(with_scene([](Scene& s) {
        s.edits.push_back(Edit::coat_of(Material::Ice, 4e-10));
        s.body_edits.push_back(BodyEdit{0, Edit::coat_of(Material::Carbon, 2e-9)});
    }));
    EXPECT_EQ(thin.fingerprint, thick.fingerprint);
    EXPECT_EQ(thin.coats, (std::vector<double>{3e-10, 2e-9}));
    EXPECT_EQ(thick.coats, (std::vector<double>{4e-10, 2e-9}));

    // Nor with flash precursor in the scene.
    StateView flash =
        with_scene([](Scene& s) { s.edits.push_back(Edit::coat_of(Material::PtPrecursor, 1e-8)); });
    const RenderFingerprint uncured = fingerprint(flash);
    flash.cure_fields = {field};
    EXPECT_EQ(fingerprint(flash), uncured);
}

TEST(RenderScene, ImagingErosionCountsAsTheExposureItBelongsToWithItsDepthAsGrowth) {
    const Instant t0{1'000'000'000};
    const StateView base = State::create(t0).view(t0);
    Edit cut;
    cut.centre = {1e-5, 0.0, 0.0};
    cut.half = {1e-6, 1e-6, 1e-6};
    // The erosion stands after the state's own edits and before the view's frost.
    auto eroded = [&](int pieces, double depth, Instant since, double cut_x) {
        StateView v = base;
        auto scene = std::make_shared<Scene>(*base.scene);
        Edit own = cut;
        own.centre.x = cut_x;
        scene->edits.push_back(own);
        for (int k = 0; k < pieces; ++k) {
            Edit worn = cut;
            worn.centre.z = -depth * (k + 1) / pieces;
            scene->edits.push_back(worn);
        }
        scene->edits.push_back(Edit::coat_of(Material::Ice, 3e-10));
        v.scene = scene;
        v.erosion = ErosionInView{1, static_cast<std::uint64_t>(pieces), depth, since};
        return render_content(v);
    };
    const Instant since = t0 + 5;
    const RenderContent shallow = eroded(2, 5e-10, since, 1e-5);
    const RenderContent deeper = eroded(3, 1.2e-9, since, 1e-5);
    EXPECT_EQ(shallow.fingerprint, deeper.fingerprint);
    EXPECT_EQ(shallow.erosion_depth, 5e-10);
    EXPECT_EQ(deeper.coats, std::vector<double>{3e-10});
    EXPECT_TRUE(within_slow_growth(shallow, deeper, 1e-7));       // 0.7 nm deeper
    EXPECT_TRUE(within_slow_growth(shallow, eroded(4, 4.4e-9, since, 1e-5), 1e-7));  // 3.9 nm
    EXPECT_FALSE(within_slow_growth(shallow, eroded(4, 4.6e-9, since, 1e-5), 1e-7));
    EXPECT_FALSE(within_slow_growth(shallow, deeper, 5e-9));      // past a tenth of 5 nm pixels
    // Another exposure, another own edit, or no erosion at all: another scene.
    EXPECT_NE(eroded(2, 5e-10, since + 1, 1e-5).fingerprint, shallow.fingerprint);
    EXPECT_NE(eroded(2, 5e-10, since, 2e-5).fingerprint, shallow.fingerprint);
    StateView plain = base;
    auto scene = std::make_shared<Scene>(*base.scene);
    scene->edits = {cut, cut, cut, Edit::coat_of(Material::Ice, 3e-10)};
    plain.scene = scene;
    EXPECT_NE(render_content(plain).fingerprint, shallow.fingerprint);
}

TEST(RenderScene, SlowGrowthStaysUnshownBelowItsLimits) {
    RenderContent traced;
    traced.coats = {2e-9, 5e-10};
    traced.erosion_depth = 1e-9;
    EXPECT_EQ(stale_thickness(1e-7), 1e-9);    // 100 nm pixels: 1 nm
    EXPECT_EQ(stale_thickness(4e-9), 4e-10);   // 4 nm pixels: a tenth of a pixel
    EXPECT_EQ(stale_erosion(1e-7), 4e-9);      // the erosion: 4 nm
    EXPECT_EQ(stale_erosion(2e-8), 2e-9);      // 20 nm pixels: a tenth of a pixel

    struct Case {
        std::vector<double> coats;
        double erosion_depth;
        double pixel_size;
        bool holds;
    };
    const Case cases[] = {
        {{2e-9, 5e-10}, 1e-9, 1e-7, true},
        {{2e-9, 1.4e-9}, 1e-9, 1e-7, true},       // 0.9 nm of frost
        {{2.5e-9, 1.1e-9}, 1e-9, 1e-7, false},    // 0.5 + 0.6 nm on two coats
        {{2e-9, 7e-10}, 1e-9, 1e-7, true},
        {{2e-9, 7e-10}, 1e-9, 1e-9, false},       // past a tenth of a 1 nm pixel
        {{2e-9, 5e-10}, 4.9e-9, 1e-7, true},      // 3.9 nm deeper
        {{2e-9, 5e-10}, 5.2e-9, 1e-7, false},     // 4.2 nm deeper
        {{2e-9, 5e-10}, 2.4e-9, 1e-8, false},     // 1.4 nm deeper, past a tenth of 10 nm pixels
        {{2e-9, 9e-10}, 2.4e-9, 1e-7, true},      // 0.4 of the coats' limit, 0.35 of the erosion's
        {{2e-9, 1.1e-9}, 3.6e-9, 1e-7, false},    // 0.6 and 0.65: together past one limit
        {{2e-9, 5e-10, 1e-10}, 1e-9, 1e-7, false},  // a new coat
        {{2e-9, std::nan("")}, 1e-9, 1e-7, false},
        {{2e-9, 5e-10}, std::nan(""), 1e-7, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        RenderContent now = traced;
        now.coats = cases[i].coats;
        now.erosion_depth = cases[i].erosion_depth;
        EXPECT_EQ(within_slow_growth(traced, now, cases[i].pixel_size), cases[i].holds) << i;
    }
    RenderContent other = traced;
    other.fingerprint.lo ^= 1;
    EXPECT_FALSE(within_slow_growth(traced, other, 1e-7));
}

}  // namespace
}  // namespace imaging_render_test
}  // namespace korvel
