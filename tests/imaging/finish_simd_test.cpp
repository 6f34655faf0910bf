// The vector finish against the per-pixel one, byte for byte, on every vector target this
// processor has: ordinary set-ups, levels sitting exactly on a grey step (the plain code decides
// those), clamps at both ends, signals that are no number or infinite, set-ups outside the guard,
// runs that start anywhere and end inside a vector.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "core/base/simd.hpp"
#include "core/imaging/finish.hpp"

namespace korvel {
namespace imaging_finish_simd_test {
namespace {

class EachTarget {
public:
    EachTarget() : before_(simd_target()) {}
    ~EachTarget() { set_simd_target(before_); }
    EachTarget(const EachTarget&) = delete;
    EachTarget& operator=(const EachTarget&) = delete;

private:
    SimdTarget before_;
};

ScanSetup levels(bool active, double noise, double black, double gain) {
    ScanSetup s;
    s.active = active;
    s.noise = noise;
    s.brightness_level = black;
    s.contrast_gain = gain;
    return s;
}

TEST(FinishSimd, SameBytesAsThePerPixelFinish) {
    std::vector<SimdTarget> targets;
    for (SimdTarget t : simd_targets_supported()) {
        if (t != SimdTarget::scalar) targets.push_back(t);
    }
    if (targets.empty()) GTEST_SKIP() << "no vector unit on this processor";
    const EachTarget restore;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();

    struct Case {
        const char* name;
        ScanSetup setup;
        std::uint64_t first;
        std::uint64_t frame;
        std::vector<float> signal;  // empty: random signals
    };
    // Noise 0, black 0 and a gain that makes the level 256 (s - 1), up to a rounding or two: every
    // level within a hair of a step, where the plain code must decide.
    std::vector<float> on_steps;
    for (int k = -3; k <= 258; ++k) on_steps.push_back(static_cast<float>(1.0 + k / 256.0));
    const std::vector<Case> cases = {
        {"electron, active", levels(true, 0.08, 0.35, 1.0), 0, 7, {}},
        {"ion, inactive spread", levels(false, 0.02, 0.5, 3.0), 12345, 1, {}},
        {"high gain, far index", levels(true, 0.3, 0.1, 10.0), (1ull << 40) + 3, 99, {}},
        {"levels on the steps", levels(true, 0.0, 0.0, 256.0 / 255.0 / 0.3), 5, 2, on_steps},
        {"odd signals",
         levels(true, 0.2, 0.35, 2.0),
         1,
         3,
         {nan, inf, -inf, -1.0f, 0.0f, 0.04f, 0.05f, 1e30f, -1e30f, 150.0f, 1.0f}},
        {"noise outside the guard", levels(true, 400.0, 0.35, 1.0), 77, 4, {}},
    };
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> spread(-0.5f, 3.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> signal = c.signal;
        if (signal.empty()) {
            signal.resize(20000 + 3);  // ends inside a vector
            for (float& s : signal) s = spread(rng);
        }
        std::vector<std::uint8_t> plain(signal.size());
        for (std::size_t k = 0; k < signal.size(); ++k)
            plain[k] = finish_pixel(c.first + k, signal[k], c.setup, c.frame);
        for (SimdTarget target : targets) {
            SCOPED_TRACE(simd_target_name(target));
            set_simd_target(target);
            std::vector<std::uint8_t> vector(signal.size(), 0xab);
            finish_run(c.first, signal, vector, c.setup, c.frame);
            std::size_t wrong = 0;
            for (std::size_t k = 0; k < signal.size(); ++k) wrong += vector[k] != plain[k];
            EXPECT_EQ(wrong, 0u);
        }
    }
}

}  // namespace
}  // namespace imaging_finish_simd_test
}  // namespace korvel
