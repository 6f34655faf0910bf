// The searches with an injected metric: what they render, how many frames, how they break ties
// and what bounds they keep.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/imaging/autofunction.hpp"

namespace korvel {
namespace autofunction_search_test {
namespace {

// A metric that records every setting it scores.
struct Recorder {
    // Every setting the search scored, in call order; the tests index into it to check where each
    // pass puts its frames.
    std::vector<ColumnSettings> seen;
    // The test's metric; it must be set before the context is used, since calling an empty
    // std::function throws std::bad_function_call.
    std::function<double(const ColumnSettings&)> score;

    // The lambda captures this, so the Recorder must stay alive and in place for as long as the
    // returned context is used.
    AutoContext context(Beam beam) {
        return AutoContext{beam, [this](const ColumnSettings& s) {
                               seen.push_back(s);
                               return score(s);
                           }};
    }
};

// The tests rely on the electron column's initial working distance being 0.004 m, which the NaN
// case below returns unchanged.
ColumnSettings initial(Beam beam) { return Column::initial(beam).settings(); }

// Wherever the peak lies, the search takes 89 frames and never asks for a working distance outside
// the stage's range; a peak beyond either end gives exactly that end.
TEST(AutoFocusSearch, Finds89FramePeakAndRendersOnlyWithinTheRange) {
    struct Case {
        const char* name;
        double start;   // m
        double peak;    // m
        double expect;  // m
        double tolerance;
    };
    // A tolerance of 0.0 makes the out-of-range cases demand the bound itself, 0.0005 m or 0.05 m.
    const std::vector<Case> cases = {
        {"defocused by 2 mm", 0.004, 0.0061234, 0.0061234, 1e-6},
        {"peak below the range", 0.0005, 0.0001, 0.0005, 0.0},
        {"peak above the range", 0.0499, 0.06, 0.05, 0.0},
    };
    for (const Case& c : cases) {
        Recorder r;
        r.score = [&](const ColumnSettings& s) { return -std::fabs(s.working_distance - c.peak); };
        ColumnSettings settings = initial(Beam::electron);
        settings.working_distance = c.start;
        const double wd = auto_focus(r.context(Beam::electron), settings);
        EXPECT_EQ(r.seen.size(), 89u) << c.name;
        EXPECT_NEAR(wd, c.expect, c.tolerance) << c.name;
        for (const ColumnSettings& s : r.seen) {
            EXPECT_GE(s.working_distance, kWorkingDistanceMin_m) << c.name;
            EXPECT_LE(s.working_distance, kWorkingDistanceMax_m) << c.name;
        }
    }
}

TEST(AutoFocusSearch, ScanSteps) {
    // The three passes step 250 µm, then max(depth, 25 µm), then max(depth, 1 µm).
    Recorder r;
    r.score = [](const ColumnSettings& s) { return -std::fabs(s.working_distance - 0.005); };
    ColumnSettings settings = initial(Beam::electron);
    const double depth = depth_step(Beam::electron, settings);
    // The depth step is two trial pixels over 0.003: 2e-4 / 768 * 2 = 5.21e-7 m, / 0.003 = 174 µm.
    // That exceeds both floors, so the second and third passes both step 174 µm.
    EXPECT_DOUBLE_EQ(depth, (2e-4 / 768.0 * 2.0) / 0.003);
    (void)auto_focus(r.context(Beam::electron), settings);
    ASSERT_EQ(r.seen.size(), 89u);
    // The first pass is 25 frames, k = -12..12 around the start, so the first frame is 0.004 -
    // 0.003 = 0.001 m.
    EXPECT_DOUBLE_EQ(r.seen[0].working_distance, 0.004 - 12 * 250e-6);
    EXPECT_DOUBLE_EQ(r.seen[1].working_distance - r.seen[0].working_distance, 250e-6);
    EXPECT_NEAR(r.seen[26].working_distance - r.seen[25].working_distance, std::max(depth, 25e-6), 1e-15);
    EXPECT_NEAR(r.seen[51].working_distance - r.seen[50].working_distance, std::max(depth, 1e-6), 1e-15);
}

// Only a strictly better score replaces the best candidate, so on a tie the one scanned first (the
// lower working distance) is kept.
TEST(AutoFocusSearch, TheScanKeepsTheEarlierOfTwoEqualCandidates) {
    // Two equal peaks 3 steps below and 5 steps above the start: the lower one wins the first
    // pass, and the later passes refine around it.
    const double start = 0.01;
    // low = 0.00925 m, high = 0.01125 m; both score 0, the highest possible.
    const double low = start - 3 * 250e-6;
    const double high = start + 5 * 250e-6;
    Recorder r;
    r.score = [&](const ColumnSettings& s) {
        const double d = std::min(std::fabs(s.working_distance - low), std::fabs(s.working_distance - high));
        return -d;
    };
    ColumnSettings settings = initial(Beam::electron);
    settings.working_distance = start;
    EXPECT_NEAR(auto_focus(r.context(Beam::electron), settings), low, 1e-6);
}

// With nothing to prefer, the search stops after the 25 frames of the first pass and returns the
// start exactly, even at either end of the range.
TEST(AutoFocusSearch, EqualMetricsLeaveTheFocusWhereItIs) {
    // An inactive column or a featureless field: every frame alike.
    for (double wd : {0.0005, 0.004, 0.05}) {
        Recorder r;
        r.score = [](const ColumnSettings&) { return 7.0; };
        ColumnSettings settings = initial(Beam::ion);
        settings.working_distance = wd;
        EXPECT_EQ(auto_focus(r.context(Beam::ion), settings), wd);
        EXPECT_EQ(r.seen.size(), 25u);
    }
    // Not a number everywhere counts as alike too.
    Recorder r;
    // Every comparison with NaN is false, so no frame beats the start and the initial 0.004 m
    // comes back.
    r.score = [](const ColumnSettings&) { return std::numeric_limits<double>::quiet_NaN(); };
    EXPECT_EQ(auto_focus(r.context(Beam::electron), initial(Beam::electron)), 0.004);
}

// A constant metric takes 14 calls for 12 steps. Because ties raise the bracket, the answer ends
// near 1: 0.618^12 is about 0.003.
TEST(GoldenSection, TiesMoveTheBracketUpAndAGreaterLowerPointMovesItDown) {
    int calls = 0;
    const double up = golden_section(
        [&](double) {
            ++calls;
            return 1.0;
        },
        0.0, 1.0, 12);
    EXPECT_EQ(calls, 14);
    EXPECT_GT(up, 0.99);
    const double down = golden_section([](double x) { return -x; }, 0.0, 1.0, 12);
    EXPECT_LT(down, 0.01);
    // A peak inside is found to the bracket's final width.
    EXPECT_NEAR(golden_section([](double x) { return -(x - 0.3) * (x - 0.3); }, 0.0, 1.0, 30), 0.3, 1e-5);
}

// The search takes 758 frames in every case and stays within the column's stigmator limit. A peak
// beyond the limit gives exactly the limit on each axis: 1.0 for electrons and 3.0 for ions, by
// these cases.
TEST(AutoStigmatorSearch, Finds758FramePeakWithinTheBounds) {
    struct Case {
        const char* name;
        Beam beam;
        std::array<double, 2> start;
        std::array<double, 2> peak;
        std::array<double, 2> expect;
        double tolerance;
    };
    const std::vector<Case> cases = {
        {"electron", Beam::electron, {0.0, 0.0}, {0.0123, -0.0271}, {0.0123, -0.0271}, 1e-4},
        {"ion", Beam::ion, {0.5, 0.0}, {1.2, -0.9}, {1.2, -0.9}, 1e-3},
        {"electron past its bound", Beam::electron, {0.98, -0.97}, {1.4, -1.3}, {1.0, -1.0}, 0.0},
        {"ion past its bound", Beam::ion, {2.5, -2.6}, {4.0, -4.0}, {3.0, -3.0}, 0.0},
    };
    for (const Case& c : cases) {
        const double focus = 0.0042;
        Recorder r;
        r.score = [&](const ColumnSettings& s) {
            const double dx = s.stigmator[0] - c.peak[0];
            const double dy = s.stigmator[1] - c.peak[1];
            // The working-distance term puts the sharpest plane at 0.0042 m, so the search must
            // also return that focus to within 1e-6.
            return -(dx * dx + dy * dy) - 100.0 * std::fabs(s.working_distance - focus);
        };
        ColumnSettings settings = initial(c.beam);
        settings.stigmator = c.start;
        const StigmatorResult out = auto_stigmator(r.context(c.beam), settings);
        EXPECT_EQ(r.seen.size(), 758u) << c.name;
        EXPECT_NEAR(out.stigmator[0], c.expect[0], c.tolerance) << c.name;
        EXPECT_NEAR(out.stigmator[1], c.expect[1], c.tolerance) << c.name;
        EXPECT_NEAR(out.working_distance, focus, 1e-6) << c.name;
        const double bound = stigmator_limit(c.beam);
        for (const ColumnSettings& s : r.seen) {
            EXPECT_LE(std::fabs(s.stigmator[0]), bound) << c.name;
            EXPECT_LE(std::fabs(s.stigmator[1]), bound) << c.name;
        }
    }
}

// The first scan covers axis 0 in 17 candidates, k = -8..8 in steps of 0.05 / 8 around the start.
// Each candidate is scored at five working distances, two depth steps either side of the current
// one, which gives 85 frames before axis 1 moves.
TEST(AutoStigmatorSearch, FirstScanSpansTheColumnsRangeAroundFiveFocalPlanes) {
    Recorder r;
    r.score = [](const ColumnSettings& s) {
        return -std::fabs(s.stigmator[0]) - std::fabs(s.working_distance - 0.004);
    };
    ColumnSettings settings = initial(Beam::electron);
    settings.stigmator = {0.01, 0.02};
    (void)auto_stigmator(r.context(Beam::electron), settings);
    const double step = std::max(depth_step(Beam::electron, settings), 1e-6);
    // Candidate k = -8 at the five working distances, then k = -7.
    for (int i = 0; i < 5; ++i) {
        // k = -8 gives 0.01 - 0.05 = -0.04.
        EXPECT_DOUBLE_EQ(r.seen[static_cast<std::size_t>(i)].stigmator[0], 0.01 - 0.05);
        // i = 0..4 gives offsets of -2..+2 steps.
        EXPECT_DOUBLE_EQ(r.seen[static_cast<std::size_t>(i)].working_distance, 0.004 + (i - 2) * step);
        // Axis 1 stays at its start throughout the first scan.
        EXPECT_EQ(r.seen[static_cast<std::size_t>(i)].stigmator[1], 0.02);
    }
    // k = -7 gives 0.01 - 0.04375 = -0.03375.
    EXPECT_DOUBLE_EQ(r.seen[5].stigmator[0], 0.01 - 0.05 * 7 / 8);
    // Frame 80 is 16 candidates × 5 planes, the first plane of k = +8, at 0.06.
    EXPECT_DOUBLE_EQ(r.seen[80].stigmator[0], 0.01 + 0.05);
}

// When every frame of the first scan scores the same, the search ends after those 85 frames and
// keeps the stigmator and working distance exactly. This holds even near the ion bound, at 2.9.
TEST(AutoStigmatorSearch, EqualMetricsOfTheFirstScanKeepTheCurrentValues) {
    Recorder r;
    r.score = [](const ColumnSettings&) { return 0.0; };
    ColumnSettings settings = initial(Beam::ion);
    settings.stigmator = {2.9, -1.0};
    settings.working_distance = 0.0163;
    const StigmatorResult out = auto_stigmator(r.context(Beam::ion), settings);
    EXPECT_EQ(out.stigmator, settings.stigmator);
    EXPECT_EQ(out.working_distance, 0.0163);
    EXPECT_EQ(r.seen.size(), 17u * 5u);
}

// best_sharpness sets axis 1 to 0.3 and scores five working distances 1e-5 apart, centred on
// 0.004. The two below 0.004 give NaN and are passed over; the highest scorer, 0.004 + 2e-5, wins.
TEST(AutoStigmatorSearch, BestSharpnessPassesOverNotANumber) {
    Recorder r;
    r.score = [](const ColumnSettings& s) {
        return s.working_distance < 0.004 ? std::numeric_limits<double>::quiet_NaN() : s.working_distance;
    };
    const ColumnSettings settings = initial(Beam::electron);
    EXPECT_DOUBLE_EQ(best_sharpness(0.3, 1, settings, 1e-5, r.context(Beam::electron)), 0.004 + 2e-5);
    ASSERT_EQ(r.seen.size(), 5u);
    EXPECT_EQ(r.seen[0].stigmator[1], 0.3);
    EXPECT_EQ(r.seen[0].stigmator[0], settings.stigmator[0]);
}

// binned_pixels sums 2 × 2 blocks: 1+2+3+4 = 10 and 10+20+30+40 = 100. Their mean is 55, so the
// population variance is 45², and an empty input gives 0 rather than a division by zero.
TEST(FrameStatistics, BlockSumsAndPopulationVariance) {
    GrabbedImage image;
    image.width = 4;
    image.height = 2;
    image.pixels = {1, 2, 10, 20, 3, 4, 30, 40};
    EXPECT_EQ(binned_pixels(image), (std::vector<double>{10.0, 100.0}));
    EXPECT_DOUBLE_EQ(population_variance({10.0, 100.0}), 45.0 * 45.0);
    EXPECT_EQ(population_variance({}), 0.0);
}

// An 8 × 4 image yields two samples, one per 4 × 4 block.
TEST(FrameStatistics, LevelSamplesRunTheLevelRuleBackwards) {
    GrabbedImage image;
    image.width = 8;
    image.height = 4;
    image.pixels.assign(32, 0);
    // Left block at the black level of brightness 0.5 (0.65 of 255), right block at full scale.
    for (std::size_t y = 0; y < 4; ++y) {
        for (std::size_t x = 0; x < 8; ++x) image.pixels[y * 8 + x] = x < 4 ? 166 : 255;
    }
    const std::vector<double> s = level_samples(image, 0.5, 0.1);
    ASSERT_EQ(s.size(), 2u);
    // At brightness 0.5 the black level is 0.65 of full scale, and a sample of 1 sits on it. Here
    // the left block reads (0.651 - 0.65) / 0.03 + 1 ≈ 1.03 and the full-scale block ≈ 12.67.
    EXPECT_NEAR(s[0], (166.0 / 255.0 - 0.65) / 0.03 + 1.0, 1e-12);
    EXPECT_NEAR(s[1], (1.0 - 0.65) / 0.03 + 1.0, 1e-12);
}

TEST(Levels, FromSamples) {
    const Levels current{0.42, 0.61};
    // 100 samples: p2 is the 2nd smallest (index 1), p98 the 98th (index 97).
    const auto ramp = [](double lo, double hi) {
        std::vector<double> v(100);
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = lo + (hi - lo) * static_cast<double>(i) / 99.0;
        return v;
    };
    // with() puts exactly p2 at index 1 and p98 at index 97, with outliers beyond them that must
    // not count.
    const auto with = [](double p2, double p98) {
        std::vector<double> v(100, 0.5 * (p2 + p98));
        v[0] = p2 - 1.0;
        v[1] = p2;
        v[97] = p98;
        v[98] = v[99] = p98 + 1.0;
        return v;
    };
    // No usable signal (98 % point not positive), too little spread, no samples: unchanged.
    for (const std::vector<double>& unusable : {with(-2.0, 0.0), with(1.0, 1.049), std::vector<double>{}}) {
        // Each unusable input returns the current levels untouched: a p98 of 0, a spread of 0.049,
        // or no samples.
        const Levels l = levels_from_samples(unusable, current);
        EXPECT_EQ(l.brightness, 0.42);
        EXPECT_EQ(l.contrast, 0.61);
    }
    // A spread of exactly 0.05 is used.
    const Levels exact = levels_from_samples(with(0.0, 0.05), current);
    // For a spread of 0.05, 0.5 + 0.5 · log10(0.65 / 0.015) ≈ 1.32, which the top clamp brings to
    // 0.85.
    EXPECT_EQ(exact.contrast, 0.85);
    // A wide range: contrast and brightness from the formulas, in their bounds.
    const Levels wide = levels_from_samples(ramp(0.5, 3.5), current);
    const double p2 = 0.5 + 3.0 * 1.0 / 99.0;
    const double p98 = 0.5 + 3.0 * 97.0 / 99.0;
    // The contrast makes p98 - p2 span 0.65 of the grey scale. Worked: a spread of 2.909 gives
    // contrast ≈ 0.436 and g ≈ 0.745.
    const double contrast = std::clamp(0.5 + 0.5 * std::log10(0.65 / (0.3 * (p98 - p2))), 0.15, 0.85);
    const double g = std::pow(10.0, (contrast - 0.5) * 2.0);
    EXPECT_DOUBLE_EQ(wide.contrast, contrast);
    // The brightness puts p2 at 0.15 grey: (0.15 + 0.105 - 0.35) · 0.5 + 0.35 ≈ 0.30.
    EXPECT_DOUBLE_EQ(wide.brightness,
                     std::clamp((0.15 - 0.3 * g * (p2 - 1.0) - 0.35) * 0.5 + 0.35, 0.0, 1.0));
    // Extreme ranges stay within [0, 1] and [0, 1].
    for (const auto& [lo, hi] : {std::pair{0.0, 1000.0}, std::pair{-50.0, 0.5}, std::pair{40.0, 40.06}}) {
        const Levels l = levels_from_samples(ramp(lo, hi), current);
        EXPECT_GE(l.contrast, 0.0);
        EXPECT_LE(l.contrast, 1.0);
        EXPECT_GE(l.brightness, 0.0);
        EXPECT_LE(l.brightness, 1.0);
    }
}

TEST(Levels, WhereTheClampsLeaveAPointOffTheScaleTheContrastComesDown) {
    const Levels current{0.5, 0.5};
    // Two clusters with their 2 % and 98 % points where asked (100 samples).
    const auto with = [](double p2, double p98) {
        std::vector<double> v(100, 0.5 * (p2 + p98));
        // Two samples at p2 and three at p98 make p2 the second smallest and p98 the 98th.
        v[1] = v[0] = p2;
        v[97] = v[98] = v[99] = p98;
        return v;
    };
    struct Case {
        const char* what;
        double p2, p98;
        bool clamped;  // the clamped rule already fits: its levels are kept as they are
    };
    for (const Case& c : {
             Case{"a weak signal on a high level (the top contrast pins the brightness at 0)", 1.9, 2.05,
                  false},
             Case{"a range wider than the lowest contrast holds", 0.2, 14.0, false},
             Case{"a level too dark for the brightness at 1", -0.5, 0.05, false},
             Case{"an ordinary range", 0.8, 2.4, true},
         }) {
        SCOPED_TRACE(c.what);
        const Levels l = levels_from_samples(with(c.p2, c.p98), current);
        // The 1e-12 slack absorbs rounding in grey_of_sample.
        EXPECT_GE(grey_of_sample(c.p2, l), 0.05 - 1e-12);
        EXPECT_LE(grey_of_sample(c.p98, l), 0.95 + 1e-12);
        EXPECT_GE(l.brightness, 0.0);
        EXPECT_LE(l.brightness, 1.0);
        EXPECT_GE(l.contrast, 0.0);
        EXPECT_LE(l.contrast, 1.0);
        // For an ordinary range the unclamped rule already fits, so p2 lands at 0.15 grey and the
        // span is 0.65.
        if (c.clamped) {
            EXPECT_NEAR(grey_of_sample(c.p2, l), 0.15, 1e-9);
            EXPECT_NEAR(grey_of_sample(c.p98, l) - grey_of_sample(c.p2, l), 0.65, 1e-9);
        } else {
            // The largest contrast that fits: a touch more and one of the points leaves the
            // 5 %–95 % band whatever the brightness.
            const double more = std::pow(10.0, (l.contrast + 0.01 - 0.5) * 2.0) * 0.3;
            // The black level runs from -0.35 to 1.65 as brightness runs from 0 to 1 (brightness =
            // (black - 0.35) · 0.5 + 0.35). These are the lowest and highest black levels that
            // keep p2 at or above 5 % and p98 at or below 95 %.
            const double low = std::max(0.05 - more * (c.p2 - 1.0), -0.35);
            const double high = std::min(0.95 - more * (c.p98 - 1.0), 1.65);
            // high < low means no brightness fits at that slightly higher contrast, so the chosen
            // contrast is the largest that works.
            EXPECT_LT(high, low) << l.contrast;
        }
    }
}

}  // namespace
}  // namespace autofunction_search_test
}  // namespace korvel
