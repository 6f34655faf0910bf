#pragma once
// The probe blur of one image row, shared by the plain per-pixel code and the vector code that
// blurs several neighbouring pixels at once. Both do, per pixel, the very same float and double
// operations in the same order, so they give the same bits; the vector form runs on the target
// `simd_target()` chose (never on `SimdTarget::scalar`).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <span>

#include "core/imaging/blur.hpp"
#include "core/imaging/scan_setup.hpp"

namespace korvel::detail {

inline constexpr double kBlurSigmaSkip = 0.33;  // pixels: narrower probes leave the pixel as it is
// The most floats a vector of any target holds (SVE at its widest, 2048 bits).
inline constexpr int kBlurMaxLanes = 64;

// `blur_sigma` where it blurs the pixel; where it is below kBlurSigmaSkip (the pixel kept), 0 or
// that sigma. Bounds decide most pixels without the root: the library's hypot lies within an ulp
// of sqrt(a² + b²), so a sum of squares a millionth below the skip's square gives a probe
// narrower than the skip, and |b| a millionth past the cap gives a hypot past it, which fmin
// turns into the cap exactly.
inline double row_sigma(const ScanSetup& setup, float defocus, double sign) {
    const double d = static_cast<double>(defocus) + sign * setup.half_separation;
    const double b = d * setup.convergence / setup.pixel_size;
    const double a = setup.probe_sigma;
    if (a * a + b * b < kBlurSigmaSkip * kBlurSigmaSkip * (1.0 - 1e-6)) return 0.0;
    if (std::abs(b) > kSigmaCap * (1.0 + 1e-6)) return kSigmaCap;
    return std::fmin(std::hypot(a, b), kSigmaCap);
}

// The bilinear mix of two samples.
inline float blur_mix(float a, float b, float t) { return a * (1.0f - t) + b * t; }

// One axis of a bilinear sample at coordinate v in [0, n - 1] after clamping: the two
// neighbouring indices and the weight of the second.
struct SampleAxis {
    std::size_t i0 = 0;
    std::size_t i1 = 0;
    float f = 0.0f;

    SampleAxis() = default;
    SampleAxis(double v, std::size_t n) {
        v = std::clamp(v, 0.0, static_cast<double>(n - 1));
        const double f0 = std::floor(v);
        i0 = static_cast<std::size_t>(f0);
        i1 = std::min(i0 + 1, n - 1);
        f = static_cast<float>(v - f0);
    }
};

// Gaussian weights of one sigma and radius, w(k) = exp(-k² / 2s²) for k = -radius..radius,
// with their sum in that order (added up where it is needed: the vector blur adds up a vector's
// worth of tables side by side). w(-k) is the very same number as w(k), so half the exponentials suffice.
struct GaussTable {
    static constexpr int kMaxRadius = 180;  // sigma lies in [0.33, 60]
    std::array<float, 2 * kMaxRadius + 1> w;
    float sigma = -1.0f;
    int radius = -1;
    float sum = 0.0f;
    bool summed = false;  // whether `sum` holds the sum yet

    // The weights alone; `add_up` gives the sum. `exps(two_s2, r, half)` fills half[k] with
    // exp(-k² / two_s2) for k = 0..r, exactly as `std::exp` does (`StdExp`).
    template <class Exps>
    void make(float s, int r, const Exps& exps) {
        const float two_s2 = 2.0f * s * s;
        std::array<float, kMaxRadius + 1 + kBlurMaxLanes> half;  // room for the vector form's last stride
        exps(two_s2, r, half.data());
        for (int k = 0; k <= r; ++k) {
            const float v = half[static_cast<std::size_t>(k)];
            w[static_cast<std::size_t>(r + k)] = v;
            w[static_cast<std::size_t>(r - k)] = v;
        }
        sigma = s;
        radius = r;
        summed = false;
    }

    void add_up() {
        if (summed) return;
        float total = 0.0f;
        for (int k = -radius; k <= radius; ++k) total += w[static_cast<std::size_t>(k + radius)];
        sum = total;
        summed = true;
    }

    // The weight of tap k, |k| <= radius.
    float at(int k) const { return w[static_cast<std::size_t>(radius + k)]; }
};

// The exponentials of a table, one by one from the C library.
struct StdExp {
    void operator()(float two_s2, int r, float* half) const {
        for (int k = 0; k <= r; ++k) half[k] = std::exp(-static_cast<float>(k * k) / two_s2);
    }
};

// The tables of the last few sigmas of a row. A table depends on nothing but its sigma and
// radius, so which ones are kept changes no result. A reference stays good until the next
// `get` or `weights` that misses.
template <std::size_t N, class Exps = StdExp>
class GaussCache {
public:
    // The table with its sum.
    const GaussTable& get(float s, int r) {
        GaussTable& t = weights(s, r);
        t.add_up();
        return t;
    }

    // The table, its sum perhaps not yet added up.
    GaussTable& weights(float s, int r) {
        for (GaussTable& t : tables_) {
            if (t.sigma == s && t.radius == r) return t;
        }
        GaussTable& t = tables_[next_];
        next_ = (next_ + 1) % N;
        t.make(s, r, Exps{});
        return t;
    }

private:
    std::array<GaussTable, N> tables_;
    std::size_t next_ = 0;
};

// One pass of the blur over one row: tap k samples at (i + k·dx, row + k·dy). Its row part is
// the same for every pixel of the row, so it is worked out once per tap as far out as the
// widest probe so far reaches.
struct BlurRowTaps {
    static constexpr int kMaxRadius = GaussTable::kMaxRadius;
    struct Tap {
        double kdx;
        const float* r0;  // the upper of the two rows sampled
        const float* r1;
        float fy;         // the weight of r1
    };

    std::size_t width = 0;
    std::size_t height = 0;
    double y = 0.0;
    double dx = 0.0;
    double dy = 0.0;
    const float* src = nullptr;
    std::array<Tap, 2 * kMaxRadius + 1> taps;
    int ready = -1;

    BlurRowTaps(std::size_t w, std::size_t h, std::size_t row, double step_x, double step_y,
                const float* source)
        : width(w), height(h), y(static_cast<double>(row)), dx(step_x), dy(step_y), src(source) {}

    // Makes the taps out to `radius` ready.
    void reach(int radius) {
        for (int k = ready + 1; k <= radius; ++k) {
            for (int kk : {k, -k}) {
                const double kd = static_cast<double>(kk);
                const SampleAxis ya(y + kd * dy, height);
                taps[static_cast<std::size_t>(kk + kMaxRadius)] =
                    Tap{kd * dx, src + ya.i0 * width, src + ya.i1 * width, ya.f};
            }
            ready = k;
        }
    }

    const Tap& at(int k) const { return taps[static_cast<std::size_t>(k + kMaxRadius)]; }

    // Pixel i blurred with `table` (the taps must reach its radius): the weighted taps summed in
    // order from -radius, over the table's sum.
    float pixel(const GaussTable& table, std::size_t i) const {
        const double x = static_cast<double>(i);
        float sum = 0.0f;
        for (int k = -table.radius; k <= table.radius; ++k) {
            const Tap& t = at(k);
            const SampleAxis xa(x + t.kdx, width);
            const float top = blur_mix(t.r0[xa.i0], t.r0[xa.i1], xa.f);
            const float bottom = blur_mix(t.r1[xa.i0], t.r1[xa.i1], xa.f);
            sum += table.at(k) * blur_mix(top, bottom, t.fy);
        }
        return sum / table.sum;
    }
};

// One pass of the probe blur over row `row` of `source` into `out_row`, along (dx, dy) with the
// sigma each pixel's defocus gives with `sign` (see `blur_sigma`). The plain form runs
// everywhere; the vector form runs on the target `simd_target()` names, which must not be
// `SimdTarget::scalar`, and gives the same bits.
void blur_row_scalar(const ScanSetup& setup, std::span<const float> source, std::span<const float> defocus,
                     std::size_t row, std::span<float> out_row, double dx, double dy, double sign);
void blur_row_simd(const ScanSetup& setup, std::span<const float> source, std::span<const float> defocus,
                   std::size_t row, std::span<float> out_row, double dx, double dy, double sign);

// out[j] = exp(x[j]) for j < n, x[j] in (-88, 0], as the vector blur makes its weights on the
// chosen target: by the C library's own algorithm where `blur_exp_vectorised()` (a target with
// a fused multiply-add, and a library whose expf gives the very same bits from -20 to 0, checked
// once; a table's arguments lie above -18), else by the library itself.
void blur_exp_lanes(const float* x, std::size_t n, float* out);
bool blur_exp_vectorised();

}  // namespace korvel::detail
