/*
 * Tests for turning an image request into a checked, fully filled request and then into a scan
 * setup, and for the detector tables that setup reads. resolve_image_request fills unset fields
 * from the beam's column in the view and rejects out-of-range fields one at a time, reporting an
 * OutOfRange error whose text names the field, its value and the allowed range. scan_setup then
 * derives the beam geometry, pixel steps, noise, brightness and contrast levels, and probe widths
 * from the view and the resolved request. detector_effect and detector_signals give each
 * detector's direction, shading and gain and each material's signal pair, which scan_setup copies
 * into the setup.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "core/imaging/detector.hpp"
#include "core/imaging/imaging.hpp"
#include "support/builders.hpp"

namespace korvel {
namespace imaging_request_test {
namespace {

using testing::fresh_view;

// Dwell and frames left as nullopt are what resolve_image_request fills from the column; the beam
// defaults to electron so most cases need only a size.
ImageRequest request(std::uint32_t w, std::uint32_t h, std::optional<double> dwell = std::nullopt,
                     std::optional<std::uint32_t> frames = std::nullopt, Beam beam = Beam::electron) {
    return ImageRequest{beam, w, h, dwell, frames};
}

// The ion column is given a resolution and dwell distinct from the electron defaults, so the
// resolved values can only have come from the ion column.
TEST(ResolveImageRequest, ZeroSideTakesTheColumnsResolutionAndDefaultsFillTheRest) {
    StateView view = fresh_view();
    view.ion.resolution = {768, 512};
    view.ion.dwell_time = 3e-7;
    // A zero in either side replaces both sides: the (0, 500) case resolves to 768 x 512, not 768
    // x 500.
    for (const auto& [w, h] : {std::pair{0u, 500u}, std::pair{500u, 0u}, std::pair{0u, 0u}}) {
        auto r = resolve_image_request(request(w, h, std::nullopt, std::nullopt, Beam::ion), view);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value().width, 768u);
        EXPECT_EQ(r.value().height, 512u);
        EXPECT_EQ(r.value().dwell_time, 3e-7);
        // No frame count in the request and none taken from the column: frames default to 1.
        EXPECT_EQ(r.value().frames, 1u);
        EXPECT_EQ(r.value().beam, Beam::ion);
    }
    // A request with every field given passes through unchanged.
    auto given = resolve_image_request(request(500, 300, 1e-6, 4), view);
    ASSERT_TRUE(given.ok());
    EXPECT_EQ(given.value(), (ImageRequest{Beam::electron, 500, 300, 1e-6, 4u}));
}

// Widths and heights must lie in [16, 8192], dwell in [1e-8, 1e-3] s and frames in [1, 64]. The
// first three cases sit on the inclusive ends and are accepted.
TEST(ResolveImageRequest, BoundsAndTheOrderOfTheChecks) {
    const StateView view = fresh_view();
    // NaN fails every comparison with the bounds, so it must be rejected too, and its text reads
    // NaN.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        ImageRequest req;
        const char* text;  // nullptr: accepted
    };
    const Case cases[] = {
        {request(16, 16), nullptr},
        {request(8192, 8192, 1e-8, 64), nullptr},
        {request(64, 48, 0.001, 1), nullptr},
        {request(8, 48), "width = 8 超出允许范围 [16, 8192]（SI 单位）"},
        {request(15, 48), "width = 15 超出允许范围 [16, 8192]（SI 单位）"},
        {request(8193, 48), "width = 8193 超出允许范围 [16, 8192]（SI 单位）"},
        {request(64, 15), "height = 15 超出允许范围 [16, 8192]（SI 单位）"},
        {request(64, 8193), "height = 8193 超出允许范围 [16, 8192]（SI 单位）"},
        {request(64, 48, 9e-9), "dwell_time = 0.000000009 超出允许范围 [0.00000001, 0.001]（SI 单位）"},
        {request(64, 48, 0.0011), "dwell_time = 0.0011 超出允许范围 [0.00000001, 0.001]（SI 单位）"},
        {request(64, 48, nan), "dwell_time = NaN 超出允许范围 [0.00000001, 0.001]（SI 单位）"},
        {request(64, 48, 1e-6, 0), "frames = 0 超出允许范围 [1, 64]（SI 单位）"},
        {request(64, 48, 1e-6, 65), "frames = 65 超出允许范围 [1, 64]（SI 单位）"},
        // The first failing test decides: width before height before dwell before frames.
        {request(8, 9, 1.0, 0), "width = 8 超出允许范围 [16, 8192]（SI 单位）"},
        {request(64, 9, 1.0, 0), "height = 9 超出允许范围 [16, 8192]（SI 单位）"},
        {request(64, 48, 1.0, 0), "dwell_time = 1 超出允许范围 [0.00000001, 0.001]（SI 单位）"},
    };
    // SCOPED_TRACE tags each failure with the case's size, because the case list carries no index.
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.req.width << " x " << c.req.height);
        auto r = resolve_image_request(c.req, view);
        if (c.text == nullptr) {
            EXPECT_TRUE(r.ok());
        } else {
            ASSERT_FALSE(r.ok());
            // Every rejection here is of kind OutOfRange, whichever field fails.
            EXPECT_EQ(r.error().kind(), CoreError::Kind::OutOfRange);
            // The value is printed in plain decimal with no exponent: 9e-9 appears as 0.000000009.
            EXPECT_EQ(r.error().text(), c.text);
        }
    }
}

// A region is a centre x, y and a width, all in metres within the view's 200 µm field. The centre
// must lie within ±100 µm. The width must be above zero, since zero is rejected although the
// message prints 0 as the lower end, and at most the field width.
TEST(ResolveImageRequest, ARegionLiesWithinTheField) {
    const StateView view = fresh_view();  // a 200 µm field
    struct Case {
        ScanRegion region;
        const char* text;  // nullptr: accepted
    };
    const Case cases[] = {
        {{0.0, 0.0, 2e-4}, nullptr},
        {{1e-4, -1e-4, 1e-6}, nullptr},
        {{0.0, 0.0, 0.0}, "region.width = 0 超出允许范围 [0, 0.0002]（SI 单位）"},
        {{0.0, 0.0, 2.1e-4}, "region.width = 0.00021 超出允许范围 [0, 0.0002]（SI 单位）"},
        {{1.1e-4, 0.0, 1e-5}, "region.x = 0.00011 超出允许范围 [-0.0001, 0.0001]（SI 单位）"},
        {{0.0, -1.1e-4, 1e-5}, "region.y = -0.00011 超出允许范围 [-0.0001, 0.0001]（SI 单位）"},
    };
    for (const Case& c : cases) {
        ImageRequest req = request(64, 48, 1e-6, 1);
        req.region = c.region;
        auto r = resolve_image_request(req, view);
        if (c.text == nullptr) {
            ASSERT_TRUE(r.ok()) << c.region.width;
            // An accepted region is carried into the resolved request unchanged.
            EXPECT_EQ(r.value().region, c.region);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().text(), c.text);
        }
    }
}

// The whole field over 800 pixels gives 2e-4 / 800 = 2.5e-7 m per pixel. The region's 5e-5 m over
// 200 pixels gives the same size, so only the origin may differ.
TEST(ScanSetup, ARegionKeepsTheFieldsFramesAndMovesTheCentre) {
    const StateView view = fresh_view();
    const ScanSetup whole = scan_setup(view, request(800, 600, 1e-7, 1, Beam::ion));
    // A quarter of the field across, right of and above the centre, at the whole frame's
    // pixel size.
    ImageRequest part = request(200, 150, 1e-7, 1, Beam::ion);
    part.region = ScanRegion{5e-5, 2e-5, 5e-5};
    const ScanSetup s = scan_setup(view, part);
    EXPECT_DOUBLE_EQ(s.pixel_size, whole.pixel_size);
    EXPECT_EQ(s.u, whole.u);
    EXPECT_EQ(s.v, whole.v);
    EXPECT_EQ(s.dir, whole.dir);
    const Vec3 moved = s.origin - whole.origin;
    // u has length pixel_size, so dividing the dot product by pixel_size gives the origin's shift
    // along u in metres, which equals the region's x.
    EXPECT_NEAR(dot(moved, whole.u) / whole.pixel_size, 5e-5, 1e-15);
    EXPECT_NEAR(dot(moved, whole.v) / whole.pixel_size, 2e-5, 1e-15);
    // The probe and noise per pixel are those of the whole frame at the same pixel size.
    EXPECT_DOUBLE_EQ(s.sigma_along, whole.sigma_along);
    EXPECT_DOUBLE_EQ(s.noise, whole.noise);

    // The trace of the region is the matching crop of the whole frame's.
    ImageRequest small_whole = request(64, 48, 1e-7, 1, Beam::ion);
    ImageRequest small_part = request(16, 16, 1e-7, 1, Beam::ion);
    // The whole frame is 64 x 48, at 2e-4 / 64 = 3.125e-6 m per pixel.
    const double pixel = 2e-4 / 64.0;
    // Columns 40..55 and rows 8..23 of the whole frame: centre offsets in pixels from the middle.
    small_part.region = ScanRegion{(48.0 - 32.0) * pixel, (24.0 - 16.0) * pixel, 16.0 * pixel};
    const TraceMap full = trace_signal_cpu(view, small_whole);
    const TraceMap crop = trace_signal_cpu(view, small_part);
    // Shading runs on each trace with its own setup, so the comparison also covers shading on a
    // cropped trace.
    const std::vector<double> full_signal =
        shade_signal_cpu(scan_setup(view, small_whole), view.cure_fields, full);
    const std::vector<double> crop_signal =
        shade_signal_cpu(scan_setup(view, small_part), view.cure_fields, crop);
    ASSERT_EQ(crop.width, 16u);
    int compared = 0;
    for (std::uint64_t j = 0; j < 16; ++j) {
        for (std::uint64_t i = 0; i < 16; ++i) {
            // Crop pixel (i, j) is whole-frame column i + 40 and row j + 8, with a row stride of
            // 64.
            const std::uint64_t a = (j + 8) * 64 + (i + 40);
            const std::uint64_t b = j * 16 + i;
            ASSERT_EQ(full.hit[a], crop.hit[b]) << i << ", " << j;
            // A missed ray carries no distance, material or shading worth comparing; only the hit
            // flags must agree.
            if (!full.hit[a]) continue;
            EXPECT_NEAR(full.t[a], crop.t[b], 1e-9) << i << ", " << j;
            EXPECT_EQ(full.material[a], crop.material[b]) << i << ", " << j;
            EXPECT_NEAR(full.fraction[a], crop.fraction[b], 1e-6) << i << ", " << j;
            EXPECT_NEAR(full.facing[a], crop.facing[b], 1e-6) << i << ", " << j;
            EXPECT_NEAR(full.lit[a], crop.lit[b], 1e-6) << i << ", " << j;
            EXPECT_NEAR(full_signal[a], crop_signal[b], 1e-6) << i << ", " << j;
            ++compared;
        }
    }
    // At least one hit must have been compared, or the loop would pass without checking anything.
    EXPECT_GT(compared, 0);
}

TEST(ScanSetup, ElectronBeamLooksStraightDownWithPixelSteps) {
    const StateView view = fresh_view();
    const ScanSetup s = scan_setup(view, request(800, 600, 1e-7, 1));
    EXPECT_EQ(s.width, 800u);
    EXPECT_EQ(s.height, 600u);
    // 2e-4 / 800 = 2.5e-7 m, the field width spread over the requested width.
    EXPECT_EQ(s.pixel_size, 2e-4 / 800.0);
    // The electron column looks straight down, and toward points back up the beam. u and v are one
    // pixel step along x and y.
    EXPECT_EQ(s.dir, (Vec3{0.0, 0.0, -1.0}));
    EXPECT_EQ(s.toward, (Vec3{0.0, 0.0, 1.0}));
    EXPECT_EQ(s.u, (Vec3{s.pixel_size, 0.0, 0.0}));
    EXPECT_EQ(s.v, (Vec3{0.0, s.pixel_size, 0.0}));
    // The image centre (no beam shift) is the eucentric point, 150 µm above the holder's origin.
    EXPECT_NEAR(s.origin.z, 1.5e-4, 1e-12);
    EXPECT_EQ(s.focus_t, 0.0);
    EXPECT_NEAR(s.electron_range, 1.014e-6, 1e-9);
    EXPECT_EQ(s.brightness_level, 0.35);
    EXPECT_EQ(s.contrast_gain, 1.0);
    // This is the electron ETD direction, the same vector as the first row of the detector table
    // below.
    EXPECT_EQ(s.detector, (Vec3{0.8081220356417685, 0.3030457633656632, 0.5050762722761053}));
}

// The ion beam is tilted 52° from vertical: sin 52° ≈ 0.788 along y and cos 52° ≈ 0.616 down, with
// toward the exact reverse.
TEST(ScanSetup, IonBeamAtFiftyTwoDegrees) {
    const StateView view = fresh_view();
    const ScanSetup s = scan_setup(view, request(64, 48, 1e-7, 1, Beam::ion));
    EXPECT_NEAR(s.dir.x, 0.0, 1e-15);
    EXPECT_NEAR(s.dir.y, 0.788, 5e-4);
    EXPECT_NEAR(s.dir.z, -0.616, 5e-4);
    EXPECT_NEAR(s.toward.y, -0.788, 5e-4);
    EXPECT_NEAR(s.toward.z, 0.616, 5e-4);
    // The ion setup carries no electron range; only the electron beam has one.
    EXPECT_EQ(s.electron_range, 0.0);
    EXPECT_EQ(s.focus_t, 0.0);
    // The ion detector of a new instrument is the ICE in SE mode.
    EXPECT_EQ(s.shading, 0.15);
    EXPECT_EQ(s.signals[0], (MaterialSignal{1.0, 0.0}));
}

// Noise goes as one over the square root of the counts, so four frames or a four-times dwell both
// halve it.
TEST(ScanSetup, NoiseFollowsCountsFramesAndActivity) {
    StateView view = fresh_view();
    const ScanSetup one = scan_setup(view, request(64, 48, 1e-6, 1));
    const ScanSetup four = scan_setup(view, request(64, 48, 1e-6, 4));
    const ScanSetup longer = scan_setup(view, request(64, 48, 4e-6, 1));
    EXPECT_NEAR(four.noise, one.noise / 2.0, 1e-15);
    EXPECT_NEAR(longer.noise, one.noise / 2.0, 1e-15);
    // Counts per pixel: 5e-11 A · 1 µs / e · 0.3, times the detector gain 1.
    const double n = 5e-11 * 1e-6 / 1.602176634e-19 * 0.3;
    EXPECT_NEAR(one.noise, 1.0 / std::sqrt(n), 1e-12);
    EXPECT_EQ(one.signal_scale, 1.0);  // gain 1 and yield factor (5/5)^0.6

    // With the column inactive the noise is a fixed 0.02 and the signal is scaled to zero; the 64
    // frames make no difference.
    view.electron.active = false;
    const ScanSetup off = scan_setup(view, request(64, 48, 1e-6, 64));
    EXPECT_EQ(off.noise, 0.02);
    EXPECT_EQ(off.signal_scale, 0.0);
    EXPECT_FALSE(off.active);

    // The state code's 1 x 1 request spans the whole field and has no frame factor.
    const ScanSetup placement = scan_setup(fresh_view(), request(1, 1));
    EXPECT_EQ(placement.pixel_size, 2e-4);
    EXPECT_EQ(placement.u, (Vec3{2e-4, 0.0, 0.0}));
    // The noise equals that of the one-frame 1 µs setup, so the 1 x 1 request adds no frame
    // factor.
    EXPECT_NEAR(placement.noise, one.noise, 1e-15);  // a 1 µs dwell, like `one`
}

TEST(ScanSetup, LevelsAndProbe) {
    StateView view = fresh_view();
    view.electron.brightness = 0.6;
    view.electron.contrast = 1.0;
    ScanSetup s = scan_setup(view, request(64, 48, 1e-7, 1));
    // A brightness of 0.6 gives (0.6 − 0.35) × 2 + 0.35 = 0.85, the same black level the render
    // tests write out.
    EXPECT_NEAR(s.brightness_level, 0.85, 1e-15);
    // The contrast gain is 10^((c − 0.5) × 2): a contrast of 1 gives 10 and a contrast of 0 gives
    // 0.1.
    EXPECT_EQ(s.contrast_gain, 10.0);
    view.electron.contrast = 0.0;
    EXPECT_NEAR(scan_setup(view, request(64, 48, 1e-7, 1)).contrast_gain, 0.1, 1e-16);

    // Nothing under the beam: the defocus is infinite and both sigmas sit at their cap.
    view.electron.sample_distance = std::numeric_limits<double>::infinity();
    s = scan_setup(view, request(64, 48, 1e-7, 1));
    // An infinite defocus would give an infinite blur width, so both sigmas are clamped at 60.
    EXPECT_EQ(s.sigma_along, 60.0);
    EXPECT_EQ(s.sigma_across, 60.0);
    // In focus the probe sigma alone remains.
    view.electron.sample_distance = view.electron.working_distance;
    // The stigmator values cancel the column's astigmatism, so the probe is round and neither axis
    // adds defocus blur.
    view.electron.stigmator = {0.0057, -0.0031};  // the column's own astigmatism cancelled
    s = scan_setup(view, request(64, 48, 1e-7, 1));
    EXPECT_EQ(s.half_separation, 0.0);
    EXPECT_EQ(s.sigma_along, s.probe_sigma);
    EXPECT_EQ(s.sigma_across, s.probe_sigma);
}

// Each row fixes the direction, shading and gain for one beam, detector, signal mode and working
// distance.
TEST(Detector, EffectsTable) {
    struct Case {
        Beam beam;
        Detector detector;
        DetectorSignal mode;
        double wd;
        Vec3 direction;
        double shading;
        double gain;
    };
    const Vec3 etd_e{0.8081220356417685, 0.3030457633656632, 0.5050762722761053};
    const Vec3 etd_i{-0.6092076990801715, -0.5076730825668095, 0.6092076990801715};
    const Vec3 up{0.0, 0.0, 1.0};
    const Case cases[] = {
        {Beam::electron, Detector::etd, DetectorSignal::se, 0.004, etd_e, 0.4, 1.0},
        {Beam::electron, Detector::etd, DetectorSignal::bse, 0.004, etd_e, 0.25, 0.4},
        {Beam::ion, Detector::etd, DetectorSignal::se, 0.0165, etd_i, 0.4, 1.0},
        {Beam::ion, Detector::etd, DetectorSignal::si, 0.0165, etd_i, 0.25, 0.4},
        {Beam::electron, Detector::tld, DetectorSignal::se, 0.004, up, 0.05, 1.6},
        {Beam::electron, Detector::tld, DetectorSignal::se, 0.002, up, 0.05, 1.5 * 1.6},
        {Beam::electron, Detector::tld, DetectorSignal::bse, 0.008, up, 0.05, 0.25 * 0.8},
        {Beam::ion, Detector::ice, DetectorSignal::si, 0.0165, up, 0.1, 0.5},
        {Beam::ion, Detector::ice, DetectorSignal::se, 0.0165, up, 0.15, 1.2},
        {Beam::ion, Detector::ice, DetectorSignal::bse, 0.0165, up, 0.15, 1.2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << int(c.beam) << " " << int(c.detector) << " " << int(c.mode) << " " << c.wd);
        const DetectorEffect e = detector_effect(c.beam, c.detector, c.mode, c.wd);
        EXPECT_EQ(e.direction, c.direction);
        EXPECT_EQ(e.shading, c.shading);
        EXPECT_DOUBLE_EQ(e.gain, c.gain);
    }
    // The side detectors' directions are the normalised vectors they are written from.
    const Vec3 a{0.8, 0.3, 0.5};
    const Vec3 b{-0.6, -0.5, 0.6};
    EXPECT_NEAR(length(etd_e - a / length(a)), 0.0, 1e-15);
    EXPECT_NEAR(length(etd_i - b / length(b)), 0.0, 1e-15);
}

// Each MaterialSignal is a pair of numbers per material.
TEST(Detector, SignalsPerBeamAndMode) {
    const auto si = static_cast<std::size_t>(Material::Silicon);
    const auto au = static_cast<std::size_t>(Material::Gold);
    const auto oxide = static_cast<std::size_t>(Material::Oxide);
    const auto prec = static_cast<std::size_t>(Material::PtPrecursor);

    const MaterialSignals e_se = detector_signals(Beam::electron, DetectorSignal::se);
    EXPECT_EQ(e_se[au], (MaterialSignal{1.8, 0.0}));
    EXPECT_EQ(e_se[prec], (MaterialSignal{2.6, 0.0}));
    // In electron BSE each material's pair is its value relative to silicon's 0.17, split 0.3 /
    // 0.7: silicon gives {0.3, 0.7} and gold gives 0.5 / 0.17 times that.
    const MaterialSignals e_bse = detector_signals(Beam::electron, DetectorSignal::bse);
    EXPECT_EQ(e_bse[si], (MaterialSignal{0.3 * 0.17 / 0.17, 0.7 * 0.17 / 0.17}));
    EXPECT_EQ(e_bse[au], (MaterialSignal{0.3 * 0.5 / 0.17, 0.7 * 0.5 / 0.17}));
    // Electron SI falls back to the electron BSE table.
    EXPECT_EQ(detector_signals(Beam::electron, DetectorSignal::si)[au], e_bse[au]);
    const MaterialSignals i_si = detector_signals(Beam::ion, DetectorSignal::si);
    EXPECT_EQ(i_si[oxide], (MaterialSignal{0.3 * 3.0, 0.7 * 3.0}));
    const MaterialSignals i_se = detector_signals(Beam::ion, DetectorSignal::se);
    EXPECT_EQ(i_se[prec], (MaterialSignal{1.8, 0.0}));
    // Ion BSE gives the same signals as ion SE.
    EXPECT_EQ(detector_signals(Beam::ion, DetectorSignal::bse)[prec], i_se[prec]);

    // Void gives nothing in any row.
    const auto v = static_cast<std::size_t>(Material::Void);
    // Void has a zero signal pair for every beam and every mode.
    for (Beam beam : {Beam::electron, Beam::ion}) {
        for (DetectorSignal mode : {DetectorSignal::se, DetectorSignal::bse, DetectorSignal::si}) {
            EXPECT_EQ(detector_signals(beam, mode)[v], (MaterialSignal{0.0, 0.0}));
        }
    }
}

}  // namespace
}  // namespace imaging_request_test
}  // namespace korvel
