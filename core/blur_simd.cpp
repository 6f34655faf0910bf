// The probe blur of one row, eight neighbouring pixels at a time with AVX2: each vector lane is
// one pixel and does exactly the float and double operations of `BlurRowTaps::pixel` in the same
// order, so the result is bit for bit that of the per-pixel code. A pixel's sum is a long serial
// chain of adds; running eight chains side by side is what makes this fast. This file is built
// with -ffp-contract=off, and only "avx2" is asked of the compiler (no fused multiply-add), so no
// product is ever folded into an add.

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

#include "core/blur_row.hpp"

namespace korvel::detail {

bool blur_row_simd_available() { return __builtin_cpu_supports("avx2"); }

namespace {

constexpr int kLanes = 8;
constexpr int kMaxRadius = GaussTable::kMaxRadius;

// The sum of the weighted taps -rmax..rmax for pixels i..i+7. Uniform: every lane takes weight
// w[k] (w points at the centre of one table). Otherwise lane j takes weights[k][j] where
// |k| <= radii[j] and leaves its sum untouched elsewhere, as the per-pixel code does not run
// those taps at all; `totals` then gets each lane's table sum, added up in the same order.
template <bool kUniform>
__attribute__((target("avx2"))) __m256 blur_lanes(const BlurRowTaps& taps, std::size_t i, int rmax,
                                                  const float* w, const float* weights, __m256i radii,
                                                  __m256* totals) {
    const std::size_t n = taps.width;
    const double x = static_cast<double>(i);
    const __m256d x_lo = _mm256_setr_pd(x, x + 1.0, x + 2.0, x + 3.0);
    const __m256d x_hi = _mm256_setr_pd(x + 4.0, x + 5.0, x + 6.0, x + 7.0);
    const __m256d lo = _mm256_setzero_pd();
    const __m256d hi = _mm256_set1_pd(static_cast<double>(n - 1));
    const __m256i iota = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i last = _mm256_set1_epi32(static_cast<int>(n - 1));
    const __m256i one_i = _mm256_set1_epi32(1);
    const __m256 one = _mm256_set1_ps(1.0f);
    // Eight neighbouring samples and the eight after them lie inside the row.
    const long long straight_max = static_cast<long long>(n) - 1 - kLanes;
    __m256 sum = _mm256_setzero_ps();
    __m256 total = _mm256_setzero_ps();
    for (int k = -rmax; k <= rmax; ++k) {
        const BlurRowTaps::Tap& t = taps.at(k);
        // SampleAxis per lane: clamp (std::clamp: v < lo gives lo, then hi < v gives hi, a NaN
        // passes), floor, the index and the fraction.
        const __m256d kdx = _mm256_set1_pd(t.kdx);
        const __m256d v_lo = _mm256_min_pd(hi, _mm256_max_pd(lo, _mm256_add_pd(x_lo, kdx)));
        const __m256d v_hi = _mm256_min_pd(hi, _mm256_max_pd(lo, _mm256_add_pd(x_hi, kdx)));
        const __m256d f0_lo = _mm256_floor_pd(v_lo);
        const __m256d f0_hi = _mm256_floor_pd(v_hi);
        const __m128i i_lo = _mm256_cvttpd_epi32(f0_lo);
        const __m128i i_hi = _mm256_cvttpd_epi32(f0_hi);
        const __m256 f = _mm256_set_m128(_mm256_cvtpd_ps(_mm256_sub_pd(v_hi, f0_hi)),
                                         _mm256_cvtpd_ps(_mm256_sub_pd(v_lo, f0_lo)));
        const __m256i i0 = _mm256_set_m128i(i_hi, i_lo);
        const int first = _mm_cvtsi128_si32(i_lo);

        __m256 a0, a1, b0, b1;
        const __m256i expect = _mm256_add_epi32(_mm256_set1_epi32(first), iota);
        if (first <= straight_max && _mm256_movemask_epi8(_mm256_cmpeq_epi32(i0, expect)) == -1) {
            // Consecutive indices with their right neighbours inside the row: plain loads.
            a0 = _mm256_loadu_ps(t.r0 + first);
            a1 = _mm256_loadu_ps(t.r0 + first + 1);
            b0 = _mm256_loadu_ps(t.r1 + first);
            b1 = _mm256_loadu_ps(t.r1 + first + 1);
        } else {
            const __m256i i1 = _mm256_min_epi32(_mm256_add_epi32(i0, one_i), last);
            a0 = _mm256_i32gather_ps(t.r0, i0, 4);
            a1 = _mm256_i32gather_ps(t.r0, i1, 4);
            b0 = _mm256_i32gather_ps(t.r1, i0, 4);
            b1 = _mm256_i32gather_ps(t.r1, i1, 4);
        }

        // blur_mix(a, b, t) = a * (1 - t) + b * t, twice across and once down.
        const __m256 g = _mm256_sub_ps(one, f);
        const __m256 top = _mm256_add_ps(_mm256_mul_ps(a0, g), _mm256_mul_ps(a1, f));
        const __m256 bottom = _mm256_add_ps(_mm256_mul_ps(b0, g), _mm256_mul_ps(b1, f));
        const __m256 fy = _mm256_set1_ps(t.fy);
        const __m256 m = _mm256_add_ps(_mm256_mul_ps(top, _mm256_sub_ps(one, fy)), _mm256_mul_ps(bottom, fy));
        if constexpr (kUniform) {
            sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_set1_ps(w[k]), m));
        } else {
            const __m256 wk = _mm256_load_ps(weights + static_cast<std::ptrdiff_t>(k + kMaxRadius) * kLanes);
            const __m256 next = _mm256_add_ps(sum, _mm256_mul_ps(wk, m));
            const __m256i in_reach = _mm256_cmpgt_epi32(radii, _mm256_set1_epi32(std::abs(k) - 1));
            sum = _mm256_blendv_ps(sum, next, _mm256_castsi256_ps(in_reach));
            total = _mm256_blendv_ps(total, _mm256_add_ps(total, wk), _mm256_castsi256_ps(in_reach));
        }
    }
    if constexpr (!kUniform) *totals = total;
    return sum;
}

}  // namespace

__attribute__((target("avx2"))) void blur_row_simd(const ScanSetup& setup, std::span<const float> source,
                                                   std::span<const float> defocus, std::size_t row,
                                                   std::span<float> out_row, double dx, double dy,
                                                   double sign) {
    const std::size_t width = static_cast<std::size_t>(setup.width);
    const std::size_t height = static_cast<std::size_t>(setup.height);
    const std::size_t base = row * width;
    BlurRowTaps taps(width, height, row, dx, dy, source.data());
    // A table is copied into `weights` as soon as it is found, so eight lanes' worth of distinct
    // tables can come and go within one group.
    GaussCache<8> tables;
    alignas(32) std::array<float, (2 * kMaxRadius + 1) * kLanes> weights;

    std::size_t i = 0;
    for (; i + kLanes <= width; i += kLanes) {
        std::array<float, kLanes> s{};
        alignas(32) std::array<int, kLanes> radius{};
        int skipped = 0;  // bit j: lane j keeps its source value
        int rmax = -1;
        bool uniform = true;
        int first = -1;
        for (int j = 0; j < kLanes; ++j) {
            const double sigma = blur_sigma(setup, defocus[base + i + static_cast<std::size_t>(j)], sign);
            if (sigma < kBlurSigmaSkip) {
                skipped |= 1 << j;
                radius[static_cast<std::size_t>(j)] = -1;
                continue;
            }
            const std::size_t lane = static_cast<std::size_t>(j);
            s[lane] = static_cast<float>(sigma);
            radius[lane] = static_cast<int>(std::ceil(3.0 * sigma));
            rmax = std::max(rmax, radius[lane]);
            if (first < 0) {
                first = j;
            } else if (s[lane] != s[static_cast<std::size_t>(first)] ||
                       radius[lane] != radius[static_cast<std::size_t>(first)]) {
                uniform = false;
            }
        }
        const __m256 held = _mm256_loadu_ps(source.data() + base + i);
        if (skipped == (1 << kLanes) - 1) {
            _mm256_storeu_ps(out_row.data() + i, held);
            continue;
        }
        taps.reach(rmax);

        __m256 sum;
        __m256 total;
        if (uniform) {
            const GaussTable& table =
                tables.get(s[static_cast<std::size_t>(first)], radius[static_cast<std::size_t>(first)]);
            sum = blur_lanes<true>(taps, i, rmax, table.w.data() + table.radius, nullptr,
                                   _mm256_setzero_si256(), nullptr);
            total = _mm256_set1_ps(table.sum);
        } else {
            std::fill(weights.begin() + (kMaxRadius - rmax) * kLanes,
                      weights.begin() + (kMaxRadius + rmax + 1) * kLanes, 0.0f);
            for (std::size_t j = 0; j < kLanes; ++j) {
                if (radius[j] < 0) continue;
                const GaussTable& table = tables.weights(s[j], radius[j]);
                for (int k = -table.radius; k <= table.radius; ++k) {
                    weights[static_cast<std::size_t>(k + kMaxRadius) * kLanes + j] = table.at(k);
                }
            }
            // A skipped lane's total stays 0; its quotient is dropped below.
            sum =
                blur_lanes<false>(taps, i, rmax, nullptr, weights.data(),
                                  _mm256_load_si256(reinterpret_cast<const __m256i*>(radius.data())), &total);
        }
        const __m256 blurred = _mm256_div_ps(sum, total);
        const __m256i lane_bits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
        const __m256i keep =
            _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(skipped), lane_bits), lane_bits);
        _mm256_storeu_ps(out_row.data() + i, _mm256_blendv_ps(blurred, held, _mm256_castsi256_ps(keep)));
    }

    // The last few pixels one by one.
    for (; i < width; ++i) {
        const double sigma = blur_sigma(setup, defocus[base + i], sign);
        if (sigma < kBlurSigmaSkip) {
            out_row[i] = source[base + i];
            continue;
        }
        const int r = static_cast<int>(std::ceil(3.0 * sigma));
        const GaussTable& table = tables.get(static_cast<float>(sigma), r);
        taps.reach(r);
        out_row[i] = taps.pixel(table, i);
    }
}

}  // namespace korvel::detail
