// The vector probe blur against the per-pixel one, bit for bit, on every vector target this
// processor has: per-pixel sigmas with several tables and radii inside one group of lanes, skipped pixels among blurred ones, the 60-pixel
// cap, clamping at every edge, exact and general stigmator angles and widths that leave a tail.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <numbers>
#include <random>
#include <span>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include "core/base/simd.hpp"
#include "core/imaging/blur_row.hpp"

namespace korvel {
namespace imaging_blur_simd_test {
namespace {

// 1 px of sigma per µm of defocus; pass A sees defocus + 0.2 µm, pass B defocus - 0.2 µm.
ScanSetup blur_setup(std::uint64_t width, std::uint64_t height) {
    ScanSetup s;
    s.width = width;
    s.height = height;
    s.pixel_size = 1e-8;
    s.probe_sigma = 0.2;
    s.convergence = 0.01;
    s.half_separation = 2e-7;
    return s;
}

enum class Focus { capped, mixed, runs, sloped, sharp };

// Defocus maps (m). mixed: each pixel its own kind, from in focus (skipped in both passes or in
// one) through a few pixels to far past the cap; runs: runs of equal defocus, so that groups
// share a table or straddle two, with in-focus runs between; sloped: a tilted surface, each
// pixel a little further out of focus than the one before, from 2 pixels of sigma on.
std::vector<float> defocus_map(Focus focus, std::size_t n, std::mt19937& rng) {
    std::vector<float> d(n);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const float kinds[] = {0.0f, 2e-7f, -2e-7f, 1e-6f, 3e-6f, 2e-5f, 1e-3f};
    std::size_t run_left = 0;
    float run_value = 0.0f;
    for (float& x : d) {
        switch (focus) {
            case Focus::capped: x = 1e-3f; break;
            case Focus::sharp: x = 0.0f; break;
            case Focus::mixed: {
                const std::size_t kind = static_cast<std::size_t>(u(rng) * 9.0);
                if (kind < 7) {
                    x = kinds[kind];
                } else {
                    x = static_cast<float>((u(rng) - 0.5) * (kind == 7 ? 1e-5 : 1.4e-4));
                }
                break;
            }
            case Focus::sloped:
                x = static_cast<float>(2e-6 + 4e-8 * static_cast<double>(&x - d.data()));
                break;
            case Focus::runs:
                if (run_left == 0) {
                    run_left = 1 + static_cast<std::size_t>(u(rng) * 12.0);
                    run_value = kinds[static_cast<std::size_t>(u(rng) * 7.0)];
                }
                --run_left;
                x = run_value;
                break;
        }
    }
    return d;
}

// Values of every sign and size, exact zeros of both signs and steps between neighbours.
std::vector<float> source_map(std::size_t n, std::mt19937& rng) {
    std::vector<float> s(n);
    std::uniform_real_distribution<float> u(-1.0f, 3.0f);
    for (std::size_t k = 0; k < n; ++k) {
        switch (k % 7) {
            case 0: s[k] = 0.0f; break;
            case 3: s[k] = -0.0f; break;
            case 5: s[k] = 1e6f * u(rng); break;
            default: s[k] = u(rng);
        }
    }
    return s;
}

// The vector targets this processor has; the kernel runs on the one chosen last.
std::vector<SimdTarget> vector_targets() {
    std::vector<SimdTarget> targets;
    for (SimdTarget t : simd_targets_supported()) {
        if (t != SimdTarget::scalar) targets.push_back(t);
    }
    return targets;
}

// Chooses each target in turn and puts the choice back when done.
class EachTarget {
public:
    EachTarget() : before_(simd_target()) {}
    ~EachTarget() { set_simd_target(before_); }
    EachTarget(const EachTarget&) = delete;
    EachTarget& operator=(const EachTarget&) = delete;

private:
    SimdTarget before_;
};

TEST(BlurSimd, SameBitsAsThePerPixelBlur) {
    const std::vector<SimdTarget> targets = vector_targets();
    if (targets.empty()) GTEST_SKIP() << "no vector unit on this processor";
    const EachTarget restore;
    const double pi = std::numbers::pi;
    // 0, 90° and 180° put every tap on whole pixels along one axis; the others fall between.
    const double angles[] = {0.0, pi / 2.0, pi, -pi / 2.0, 0.3, 1.1, -2.5, pi / 3.0};
#if defined(KORVEL_EMULATED_TESTS)
    // Under an emulator (the cross-built check for 64-bit Arm) every other angle, on whole pixels
    // and between them, so that the run stays short; every width and every focus still run.
    constexpr std::size_t kAngleStep = 2;
#else
    constexpr std::size_t kAngleStep = 1;
#endif
    struct Size {
        std::uint64_t width;
        std::uint64_t height;
    };
    std::vector<Size> sizes;
    for (std::uint64_t w = 16; w <= 37; ++w) sizes.push_back({w, 1 + w % 4});
    for (std::uint64_t w : {8u, 9u, 15u}) sizes.push_back({w, 3});
    for (std::uint64_t w : {47u, 48u, 53u}) sizes.push_back({w, 2});
    sizes.push_back({203, 2});  // wide enough for unclamped runs of the widest probe
    std::mt19937 rng(7);
    int compared = 0;
    for (const Size& size : sizes) {
        const ScanSetup setup = blur_setup(size.width, size.height);
        const std::size_t n = static_cast<std::size_t>(size.width * size.height);
        const std::vector<float> source = source_map(n, rng);
        for (Focus focus : {Focus::capped, Focus::mixed, Focus::runs, Focus::sloped, Focus::sharp}) {
            const std::vector<float> defocus = defocus_map(focus, n, rng);
            for (std::size_t a = 0; a < std::size(angles); a += kAngleStep) {
                const double theta = angles[a];
                for (double sign : {1.0, -1.0}) {
                    const double dx = sign > 0.0 ? std::cos(theta) : std::sin(theta);
                    const double dy = sign > 0.0 ? -std::sin(theta) : std::cos(theta);
                    for (std::size_t row = 0; row < size.height; ++row) {
                        std::vector<float> plain(size.width, -1.0f);
                        detail::blur_row_scalar(setup, source, defocus, row, plain, dx, dy, sign);
                        for (SimdTarget target : targets) {
                            set_simd_target(target);
                            std::vector<float> vector(size.width, -2.0f);
                            detail::blur_row_simd(setup, source, defocus, row, vector, dx, dy, sign);
                            for (std::size_t i = 0; i < size.width; ++i) {
                                ASSERT_EQ(std::bit_cast<std::uint32_t>(vector[i]),
                                          std::bit_cast<std::uint32_t>(plain[i]))
                                    << simd_target_name(target) << " width " << size.width << " height "
                                    << size.height << " focus " << static_cast<int>(focus) << " theta "
                                    << theta << " sign " << sign << " row " << row << " pixel " << i << ": "
                                    << vector[i] << " vs " << plain[i];
                            }
                            ++compared;
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(compared, 0);
}

// The maps above reach every path: a group all skipped, groups sharing one table with skipped
// lanes, groups of several radii, and pixels that keep their source value among blurred ones.
TEST(BlurSimd, MixedGroupKeepsSkippedPixelsAndBlursTheRest) {
    const std::vector<SimdTarget> targets = vector_targets();
    if (targets.empty()) GTEST_SKIP() << "no vector unit on this processor";
    const EachTarget restore;
    constexpr std::size_t kWidth = 40;
    const ScanSetup setup = blur_setup(kWidth, 3);
    std::mt19937 rng(11);
    const std::vector<float> source = source_map(3 * kWidth, rng);
    std::vector<float> defocus(3 * kWidth, 3e-6f);
    for (std::size_t i = 0; i < kWidth; i += 3) defocus[kWidth + i] = -2e-7f;  // sigma 0.2 in pass A: kept
    for (std::size_t i = 1; i < kWidth; i += 3) defocus[kWidth + i] = 4e-5f;  // capped
    std::vector<float> plain(kWidth);
    detail::blur_row_scalar(setup, source, defocus, 1, plain, 1.0, 0.0, 1.0);
    for (SimdTarget target : targets) {
        SCOPED_TRACE(simd_target_name(target));
        set_simd_target(target);
        std::vector<float> vector(kWidth);
        detail::blur_row_simd(setup, source, defocus, 1, vector, 1.0, 0.0, 1.0);
        for (std::size_t i = 0; i < kWidth; ++i) {
            EXPECT_EQ(std::bit_cast<std::uint32_t>(vector[i]), std::bit_cast<std::uint32_t>(plain[i])) << i;
            if (i % 3 == 0) {
                EXPECT_EQ(std::bit_cast<std::uint32_t>(vector[i]),
                          std::bit_cast<std::uint32_t>(source[kWidth + i]))
                    << i;
            } else {
                EXPECT_NE(vector[i], source[kWidth + i]) << i;
            }
        }
    }
}

// A tap's sample column i + k·dx rounds on a grid that coarsens at each power of two. Steps whose
// fraction sits a little past a float's halfway point round to it on the coarser grids, so in a
// row of 1100 pixels the same tap gives columns of pixels below 256, 512 and 1024 one fraction
// and those above another: every lane must keep its own, as the per-pixel blur does.
TEST(BlurSimd, SameBitsWhereColumnsRoundDifferentlyAcrossPowersOfTwo) {
    const std::vector<SimdTarget> targets = vector_targets();
    if (targets.empty()) GTEST_SKIP() << "no vector unit on this processor";
    const EachTarget restore;
    constexpr std::uint64_t kWidth = 1100;
    const ScanSetup setup = blur_setup(kWidth, 3);
    std::mt19937 rng(5);
    const std::vector<float> source = source_map(3 * kWidth, rng);
    const double tie = 0.5 + 0x1p-26;  // halfway between two floats
    const double steps[] = {tie + 0x1p-45, -(tie + 0x1p-45), tie + 0x1p-44, 1.0 + 0x1p-25 + 0x1p-44,
                            std::cos(0x1p-20)};
    for (Focus focus : {Focus::sloped, Focus::mixed}) {
        const std::vector<float> defocus = defocus_map(focus, 3 * kWidth, rng);
        for (const double dx : steps) {
            std::vector<float> plain(kWidth);
            detail::blur_row_scalar(setup, source, defocus, 1, plain, dx, 0.3, 1.0);
            for (SimdTarget target : targets) {
                set_simd_target(target);
                std::vector<float> vector(kWidth);
                detail::blur_row_simd(setup, source, defocus, 1, vector, dx, 0.3, 1.0);
                for (std::size_t i = 0; i < kWidth; ++i) {
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(vector[i]), std::bit_cast<std::uint32_t>(plain[i]))
                        << simd_target_name(target) << " step " << dx << " focus " << static_cast<int>(focus)
                        << " pixel " << i;
                }
            }
        }
    }
}

// The rows' sigma leaves the root out where a bound decides. It must keep and blur the very
// pixels `blur_sigma` does, with its very sigma: at defocus a few thousand floats either side of
// the skip and of the cap (the bounds' margins lie well inside), with probes narrow, none and
// wide, and over a sweep of defocus.
TEST(BlurSimd, RowSigmaKeepsAndBlursAsTheProbeSigma) {
    ScanSetup setup = blur_setup(8, 1);  // 1 px of sigma per µm of defocus
    int compared = 0;
    auto check = [&](float defocus, double sign) {
        const double sigma = blur_sigma(setup, defocus, sign);
        const double row = detail::row_sigma(setup, defocus, sign);
        ASSERT_EQ(row < detail::kBlurSigmaSkip, sigma < detail::kBlurSigmaSkip)
            << "probe " << setup.probe_sigma << " defocus " << defocus << " sign " << sign;
        if (!(sigma < detail::kBlurSigmaSkip)) {
            ASSERT_EQ(std::bit_cast<std::uint64_t>(row), std::bit_cast<std::uint64_t>(sigma))
                << "probe " << setup.probe_sigma << " defocus " << defocus << " sign " << sign;
        }
        ++compared;
    };
    const double per_pixel = setup.convergence / setup.pixel_size;  // sigma per metre of defocus
    for (const double probe : {0.2, 0.0, 0.3299, 0.5}) {
        setup.probe_sigma = probe;
        std::vector<double> edges{kSigmaCap};  // where the defocus term alone reaches the cap
        if (probe < detail::kBlurSigmaSkip) {
            edges.push_back(std::sqrt(detail::kBlurSigmaSkip * detail::kBlurSigmaSkip - probe * probe));
        }
        for (const double edge : edges) {
            for (const double side : {1.0, -1.0}) {
                for (const double sign : {1.0, -1.0}) {
                    const float centre =
                        static_cast<float>(side * edge / per_pixel - sign * setup.half_separation);
                    float up = centre;
                    float down = centre;
                    for (int k = 0; k < 3000; ++k) {
                        check(up, sign);
                        check(down, sign);
                        up = std::nextafter(up, std::numeric_limits<float>::infinity());
                        down = std::nextafter(down, -std::numeric_limits<float>::infinity());
                    }
                }
            }
        }
        for (int k = -4000; k <= 4000; ++k) {
            const float defocus = static_cast<float>(std::copysign(1e-9 * std::pow(1.005, std::abs(k)), k));
            for (const double sign : {1.0, -1.0}) check(defocus, sign);
        }
        for (const float odd :
             {0.0f, -0.0f, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
              std::numeric_limits<float>::quiet_NaN()}) {
            for (const double sign : {1.0, -1.0}) check(odd, sign);
        }
    }
    EXPECT_GT(compared, 100000);
}

// The tables' exponentials come a vector at a time from the library's own algorithm: every 29th
// float from -0 down to -20 (each table's arguments lie within -18) gives the library's bits. On
// x86-64 every vector target has a fused multiply-add, so the copy must be the one in use there.
// (With a stride of 1 it holds as well; that takes a minute here.)
TEST(BlurSimd, VectorExponentialIsTheLibrarys) {
    const std::vector<SimdTarget> targets = vector_targets();
    if (targets.empty()) GTEST_SKIP() << "no vector unit on this processor";
    const EachTarget restore;
    constexpr std::uint32_t kFrom = 0x80000000u;  // -0
    constexpr std::uint32_t kTo = 0xc1a00000u;  // -20
    constexpr std::uint64_t kStride = 29;
    constexpr std::uint64_t kBlock = 4096;
    const std::uint64_t count = (kTo - kFrom) / kStride / kBlock + 1;  // blocks
    for (SimdTarget target : targets) {
        SCOPED_TRACE(simd_target_name(target));
        set_simd_target(target);
#if defined(__x86_64__)
        EXPECT_TRUE(detail::blur_exp_vectorised());
#endif
        const std::uint64_t wrong = tbb::parallel_reduce(
            tbb::blocked_range<std::uint64_t>(0, count, 4), std::uint64_t{0},
            [&](const tbb::blocked_range<std::uint64_t>& blocks, std::uint64_t found) {
                std::vector<float> x(kBlock);
                std::vector<float> y(kBlock);
                for (std::uint64_t b = blocks.begin(); b != blocks.end(); ++b) {
                    for (std::uint64_t j = 0; j < kBlock; ++j) {
                        x[j] = std::bit_cast<float>(static_cast<std::uint32_t>(
                            std::min<std::uint64_t>(kTo, kFrom + (b * kBlock + j) * kStride)));
                    }
                    detail::blur_exp_lanes(x.data(), kBlock, y.data());
                    for (std::uint64_t j = 0; j < kBlock; ++j) {
                        if (std::bit_cast<std::uint32_t>(y[j]) !=
                            std::bit_cast<std::uint32_t>(std::exp(x[j])))
                            ++found;
                    }
                }
                return found;
            },
            [](std::uint64_t a, std::uint64_t b) { return a + b; });
        EXPECT_EQ(wrong, 0u);
    }
}

}  // namespace
}  // namespace imaging_blur_simd_test
}  // namespace korvel
