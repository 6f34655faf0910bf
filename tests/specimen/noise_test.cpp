// Hashing and value noise: the check values are compared bit for bit, since the GPU twin,
// saved images and every procedural detail depend on them.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/scene/specimen/noise.hpp"

namespace korvel {
namespace specimen_noise_test {
namespace {

using namespace specimen_detail;

TEST(Noise, HashCheckValues) {
    EXPECT_EQ(mix32(0), 0u);
    EXPECT_EQ(mix32(1), 0x688990c0u);
    EXPECT_EQ(hash(0, 0, 1), 0x6d8754e2u);
    EXPECT_EQ(hash(low32(-1), 2, 0xce11), 0xa5abd83du);
    // unit(h, 0) is mix32(h) / 2^32.
    EXPECT_EQ(unit(12345, 0), static_cast<double>(mix32(12345)) / 4294967296.0);
    // hash3 folds the third index into the salt.
    EXPECT_EQ(hash3(3, 4, 5, 7), hash(3, 4, 7u ^ (5u * 0x2c1b3c6du)));
}

TEST(Noise, ValueNoiseCheckValues) {
    // At a lattice corner the noise is the corner value itself.
    EXPECT_EQ(value_noise(0.0, 0.0, 1), 0.5558834192343056);
    EXPECT_EQ(value_noise(0.0, 0.0, 1), 2.0 * unit(hash(0, 0, 1), 0) - 1.0);
    EXPECT_EQ(value_noise(0.5, 0.5, 1), 0.33360837248619646);
}

TEST(Noise, LatticeIndexSaturates) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    struct Case {
        double v;
        std::int64_t expected;
    };
    const Case cases[] = {
        {0.0, 0},
        {-0.0, 0},
        {0.999, 0},
        {-0.5, -1},
        {-1.0, -1},
        {12345.7, 12345},
        {9223372036854775808.0, kMax},   // 2^63, one past the range
        {-9223372036854775808.0, kMin},  // -2^63 is in range
        {1e300, kMax},
        {-1e300, kMin},
        {std::numeric_limits<double>::infinity(), kMax},
        {-std::numeric_limits<double>::infinity(), kMin},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(lattice_index(c.v), c.expected) << "v = " << c.v;
    // The hash takes the low 32 bits.
    EXPECT_EQ(low32(-1), 0xffffffffu);
    EXPECT_EQ(low32(kMax), 0xffffffffu);
    EXPECT_EQ(low32(std::int64_t{1} << 32), 0u);
}

TEST(Noise, ValueNoiseStaysInRangeAndIsContinuousAcrossLatticeLines) {
    for (int i = -40; i <= 40; ++i) {
        for (int j = -40; j <= 40; ++j) {
            const double x = i * 0.173;
            const double y = j * 0.291;
            const double v = value_noise(x, y, 7);
            const double w = value_noise3(x, y, 0.37 * i - 0.11 * j, 9);
            EXPECT_GE(v, -1.0);
            EXPECT_LT(v, 1.0);
            EXPECT_GE(w, -1.0);
            EXPECT_LT(w, 1.0);
        }
    }
    // Smoothstep weights make the noise continuous where the lattice square changes.
    for (double line : {-3.0, 0.0, 1.0, 17.0}) {
        const double below = value_noise(std::nextafter(line, -1e9), 0.4, 3);
        const double at = value_noise(line, 0.4, 3);
        EXPECT_NEAR(below, at, 1e-12);
        const double below3 = value_noise3(0.2, 0.7, std::nextafter(line, -1e9), 3);
        EXPECT_NEAR(below3, value_noise3(0.2, 0.7, line, 3), 1e-12);
    }
}

TEST(Noise, RoundingHalvesAwayFromZero) {
    const double inf = std::numeric_limits<double>::infinity();
    const double cases[] = {0.0,
                            -0.0,
                            0.5,
                            -0.5,
                            1.5,
                            -1.5,
                            2.5,
                            -2.5,
                            0.49999999999999994,
                            -0.49999999999999994,
                            4503599627370495.5,
                            -4503599627370495.5,
                            4503599627370497.0,
                            1e300,
                            -1e300,
                            inf,
                            -inf,
                            std::nextafter(0.5, 1.0),
                            std::nextafter(2.5, 0.0),
                            1e-310,
                            -7.3};
    for (double v : cases) {
        EXPECT_EQ(std::signbit(round_half_away(v)), std::signbit(std::round(v))) << v;
        EXPECT_EQ(round_half_away(v), std::round(v)) << v;
    }
    EXPECT_EQ(round_half_away(2.5), 3.0);
    EXPECT_EQ(round_half_away(-2.5), -3.0);
    EXPECT_TRUE(std::isnan(round_half_away(std::numeric_limits<double>::quiet_NaN())));
    // A sweep across many magnitudes.
    for (int e = -30; e <= 60; ++e) {
        for (int k = 0; k < 97; ++k) {
            const double v = std::ldexp(1.0 + k / 97.0, e) * (k % 2 ? -1.0 : 1.0);
            EXPECT_EQ(round_half_away(v), std::round(v)) << v;
        }
    }
}

TEST(Noise, HugeCoordinatesAreDefined) {
    // Far beyond the 64-bit lattice the indices saturate instead of overflowing.
    for (double x : {1e30, -1e30, 1e300, -1e300}) {
        EXPECT_TRUE(std::isfinite(value_noise(x, 0.25, 1)));
        EXPECT_TRUE(std::isfinite(value_noise3(x, -x, 0.5, 1)));
    }
}

}  // namespace
}  // namespace specimen_noise_test
}  // namespace korvel
