// The probe blur of one row, 8 neighbouring pixels at a time with AVX2 or 16 with AVX-512: each
// vector lane is one pixel and does exactly the float and double operations of
// `BlurRowTaps::pixel` in the same order, so the result is bit for bit that of the per-pixel code.
// A pixel's sum is a long serial chain of adds; running its neighbours' chains side by side is
// what makes this fast. The tree is built with -ffp-contract=off and the blur kernels ask the
// compiler for "avx2" or "avx512f" alone, so no product is ever folded into an add; only the
// weights' exponentials use fused multiply-adds, written out where the C library's own expf has
// them.

// GCC 12's AVX-512 header leaves the "undefined" vectors some intrinsics start from
// uninitialised on purpose, which its own optimiser then reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>

#include "core/imaging/blur_row.hpp"

namespace korvel::detail {

bool blur_row_simd_available() { return __builtin_cpu_supports("avx2"); }

bool blur_row_avx512_available() { return __builtin_cpu_supports("avx512f"); }

namespace {

constexpr int kExpLanes = 8;
constexpr int kMaxRadius = GaussTable::kMaxRadius;

// ---- The table's exponentials, eight at a time ----
//
// The C library's expf on processors with AVX2 and FMA: x·32/ln 2 is split into an integer k and
// a remainder r, 2^(k/32) comes from a table of 32 entries and a cubic in r, all in double, and
// the product is rounded to float once. The constants and the order of the operations, fused
// where the library fuses them, are the library's, so the results are its results bit for bit;
// `exp_lanes_available` checks that against the library before the blur relies on it.
alignas(64) constexpr std::uint64_t kExp2Table[32] = {
    0x3ff0000000000000ull, 0x3fefd9b0d3158574ull, 0x3fefb5586cf9890full, 0x3fef9301d0125b51ull,
    0x3fef72b83c7d517bull, 0x3fef54873168b9aaull, 0x3fef387a6e756238ull, 0x3fef1e9df51fdee1ull,
    0x3fef06fe0a31b715ull, 0x3feef1a7373aa9cbull, 0x3feedea64c123422ull, 0x3feece086061892dull,
    0x3feebfdad5362a27ull, 0x3feeb42b569d4f82ull, 0x3feeab07dd485429ull, 0x3feea47eb03a5585ull,
    0x3feea09e667f3bcdull, 0x3fee9f75e8ec5f74ull, 0x3feea11473eb0187ull, 0x3feea589994cce13ull,
    0x3feeace5422aa0dbull, 0x3feeb737b0cdc5e5ull, 0x3feec49182a3f090ull, 0x3feed503b23e255dull,
    0x3feee89f995ad3adull, 0x3feeff76f2fb5e47ull, 0x3fef199bdd85529cull, 0x3fef3720dcef9069ull,
    0x3fef5818dcfba487ull, 0x3fef7c97337b9b5full, 0x3fefa4afa2a490daull, 0x3fefd0765b6e4540ull,
};
constexpr double kInvLn2N = 0x1.71547652b82fep+5;  // 32 / ln 2
constexpr double kShift = 0x1.8p+52;                // rounds to an integer when added
constexpr double kC0 = 0x1.c6af84b912394p-20;
constexpr double kC1 = 0x1.ebfce50fac4f3p-13;
constexpr double kC2 = 0x1.62e42ff0c52d6p-6;

// Four lanes; |x| below 88 (the library treats larger ones apart).
__attribute__((target("avx2,fma"))) __m128 exp_quad(__m128 x) {
    const __m256d xd = _mm256_cvtps_pd(x);
    const __m256d inv_ln2_n = _mm256_set1_pd(kInvLn2N);
    const __m256d shift = _mm256_set1_pd(kShift);
    __m256d kd = _mm256_fmadd_pd(inv_ln2_n, xd, shift);
    const __m256i ki = _mm256_castpd_si256(kd);
    kd = _mm256_sub_pd(kd, shift);
    const __m256d r = _mm256_fmsub_pd(inv_ln2_n, xd, kd);
    const __m256i t =
        _mm256_add_epi64(_mm256_i64gather_epi64(reinterpret_cast<const long long*>(kExp2Table),
                                                _mm256_and_si256(ki, _mm256_set1_epi64x(31)), 8),
                         _mm256_slli_epi64(ki, 47));
    const __m256d z = _mm256_fmadd_pd(_mm256_set1_pd(kC0), r, _mm256_set1_pd(kC1));
    const __m256d r2 = _mm256_mul_pd(r, r);
    __m256d y = _mm256_fmadd_pd(r, _mm256_set1_pd(kC2), _mm256_set1_pd(1.0));
    y = _mm256_fmadd_pd(z, r2, y);
    y = _mm256_mul_pd(y, _mm256_castsi256_pd(t));
    return _mm256_cvtpd_ps(y);
}

__attribute__((target("avx2,fma"))) void exp_octet(const float* x, float* out) {
    _mm_storeu_ps(out, exp_quad(_mm_loadu_ps(x)));
    _mm_storeu_ps(out + 4, exp_quad(_mm_loadu_ps(x + 4)));
}

// half[k] = exp(-k² / two_s2) for k = 0..r, and a few more up to the next multiple of eight.
__attribute__((target("avx2,fma"))) void exp_table(float two_s2, int r, float* half) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 divisor = _mm256_set1_ps(two_s2);
    for (int k = 0; k <= r; k += kExpLanes) {
        const __m256i kk = _mm256_add_epi32(_mm256_set1_epi32(k), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        const __m256 square = _mm256_cvtepi32_ps(_mm256_mullo_epi32(kk, kk));
        const __m256 x = _mm256_div_ps(_mm256_xor_ps(square, sign), divisor);
        _mm_storeu_ps(half + k, exp_quad(_mm256_castps256_ps128(x)));
        _mm_storeu_ps(half + k + 4, exp_quad(_mm256_extractf128_ps(x, 1)));
    }
}

// The weights of a group whose lanes have tables of their own, laid out as the kernels read them:
// weights[k][j] = exp(-k² / two_s2[j]) for k = -rmax..rmax (k = 0 at row kMaxRadius), every
// lane at once. Past a lane's own radius the numbers are of no use (the kernels skip them).
__attribute__((target("avx2,fma"))) void lane_weights(const float* two_s2, std::size_t lanes, int rmax,
                                                      float* weights) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    for (int k = 0; k <= rmax; ++k) {
        const __m256 square = _mm256_set1_ps(static_cast<float>(k * k));
        float* plus = weights + static_cast<std::size_t>(kMaxRadius + k) * lanes;
        float* minus = weights + static_cast<std::size_t>(kMaxRadius - k) * lanes;
        for (std::size_t c = 0; c < lanes; c += kExpLanes) {
            const __m256 x = _mm256_div_ps(_mm256_xor_ps(square, sign), _mm256_loadu_ps(two_s2 + c));
            const __m256 y =
                _mm256_set_m128(exp_quad(_mm256_extractf128_ps(x, 1)), exp_quad(_mm256_castps256_ps128(x)));
            _mm256_storeu_ps(plus + c, y);
            _mm256_storeu_ps(minus + c, y);
        }
    }
}

// The same with AVX-512, eight doubles to a vector and the table in four registers.
__attribute__((target("avx512f"))) __m256 exp_oct512(__m256 x) {
    const __m512d xd = _mm512_cvtps_pd(x);
    const __m512d inv_ln2_n = _mm512_set1_pd(kInvLn2N);
    const __m512d shift = _mm512_set1_pd(kShift);
    __m512d kd = _mm512_fmadd_pd(inv_ln2_n, xd, shift);
    const __m512i ki = _mm512_castpd_si512(kd);
    kd = _mm512_sub_pd(kd, shift);
    const __m512d r = _mm512_fmsub_pd(inv_ln2_n, xd, kd);
    const __m512i index = _mm512_and_si512(ki, _mm512_set1_epi64(31));
    const __m512i low =
        _mm512_permutex2var_epi64(_mm512_load_si512(kExp2Table), index, _mm512_load_si512(kExp2Table + 8));
    const __m512i high = _mm512_permutex2var_epi64(_mm512_load_si512(kExp2Table + 16), index,
                                                   _mm512_load_si512(kExp2Table + 24));
    const __m512i entry =
        _mm512_mask_blend_epi64(_mm512_test_epi64_mask(index, _mm512_set1_epi64(16)), low, high);
    const __m512i t = _mm512_add_epi64(entry, _mm512_slli_epi64(ki, 47));
    const __m512d z = _mm512_fmadd_pd(_mm512_set1_pd(kC0), r, _mm512_set1_pd(kC1));
    const __m512d r2 = _mm512_mul_pd(r, r);
    __m512d y = _mm512_fmadd_pd(r, _mm512_set1_pd(kC2), _mm512_set1_pd(1.0));
    y = _mm512_fmadd_pd(z, r2, y);
    y = _mm512_mul_pd(y, _mm512_castsi512_pd(t));
    return _mm512_cvtpd_ps(y);
}

__attribute__((target("avx512f"))) void exp_octet512(const float* x, float* out) {
    _mm256_storeu_ps(out, exp_oct512(_mm256_loadu_ps(x)));
}

__attribute__((target("avx512f"))) void lane_weights512(const float* two_s2, std::size_t lanes, int rmax,
                                                        float* weights) {
    const __m512i sign = _mm512_set1_epi32(static_cast<int>(0x80000000u));
    for (int k = 0; k <= rmax; ++k) {
        const __m512i square = _mm512_castps_si512(_mm512_set1_ps(static_cast<float>(k * k)));
        float* plus = weights + static_cast<std::size_t>(kMaxRadius + k) * lanes;
        float* minus = weights + static_cast<std::size_t>(kMaxRadius - k) * lanes;
        for (std::size_t c = 0; c < lanes; c += 16) {
            const __m512 x = _mm512_div_ps(_mm512_castsi512_ps(_mm512_xor_si512(square, sign)),
                                           _mm512_loadu_ps(two_s2 + c));
            const __m256 y_lo = exp_oct512(_mm512_castps512_ps256(x));
            const __m256 y_hi = exp_oct512(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(x), 1)));
            const __m512 y = _mm512_castpd_ps(_mm512_insertf64x4(
                _mm512_castps_pd(_mm512_castps256_ps512(y_lo)), _mm256_castps_pd(y_hi), 1));
            _mm512_storeu_ps(plus + c, y);
            _mm512_storeu_ps(minus + c, y);
        }
    }
}

// Whether `octet` gives the library's bits: every 4099th float from -0 down to -20, which
// covers every table's arguments (-18 at most).
bool same_as_library(void (*octet)(const float*, float*)) {
    constexpr std::uint32_t kFrom = 0x80000000u;  // -0
    constexpr std::uint32_t kTo = 0xc1a00000u;    // -20
    constexpr std::uint32_t kStride = 4099;
    std::array<float, kExpLanes> x;
    std::array<float, kExpLanes> y;
    std::uint32_t bits = kFrom;
    while (bits <= kTo) {
        for (float& v : x) {
            v = std::bit_cast<float>(std::min(bits, kTo));
            bits += kStride;
        }
        octet(x.data(), y.data());
        for (std::size_t j = 0; j < kExpLanes; ++j) {
            if (std::bit_cast<std::uint32_t>(y[j]) != std::bit_cast<std::uint32_t>(std::exp(x[j])))
                return false;
        }
    }
    return true;
}

// The library's exponentials, eight at a time where that gives its very bits.
struct VectorExp {
    void operator()(float two_s2, int r, float* half) const {
        static const bool vector = exp_lanes_available();
        if (vector) {
            exp_table(two_s2, r, half);
        } else {
            StdExp{}(two_s2, r, half);
        }
    }
};

// The kernels: the sums of the weighted taps -rmax..rmax for the L pixels from i, into sum[j].
// Uniform: every lane takes weight w[k] (w points at the centre of one table). Otherwise lane j
// takes weights[k][j] where |k| <= radii[j] and leaves its sum untouched elsewhere, as the
// per-pixel code does not run those taps at all; total[j] then gets the lane's table sum,
// added up in the same order.
//
// Per lane and tap they do what `BlurRowTaps::pixel` does: SampleAxis (std::clamp: v < lo gives
// lo, then hi < v gives hi, a NaN passes; floor; the index; the fraction), two bilinear mixes
// across and one down, blur_mix(a, b, t) = a * (1 - t) + b * t, and sum + w * mix. Where the
// lanes' indices run on one by one with their right neighbours inside the row the samples come
// from plain loads, else from gathers.
struct Avx2 {
    static constexpr int kLanes = 8;

    static bool vector_exp() { return exp_lanes_available(); }
    static void weights(const float* two_s2, int rmax, float* out) {
        lane_weights(two_s2, kLanes, rmax, out);
    }

    template <bool kUniform>
    __attribute__((target("avx2"))) static void run(const BlurRowTaps& taps, std::size_t i, int rmax,
                                                    const float* w, const float* weights, const int* radii,
                                                    float* sum_out, float* total_out) {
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
        const __m256 minus_zero = _mm256_set1_ps(-0.0f);
        const __m256i reach = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(radii));
        const long long straight_max = static_cast<long long>(n) - 1 - kLanes;
        __m256 sum = _mm256_setzero_ps();
        __m256 total = _mm256_setzero_ps();
        for (int k = -rmax; k <= rmax; ++k) {
            const BlurRowTaps::Tap& t = taps.at(k);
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

            const __m256 g = _mm256_sub_ps(one, f);
            const __m256 top = _mm256_add_ps(_mm256_mul_ps(a0, g), _mm256_mul_ps(a1, f));
            const __m256 bottom = _mm256_add_ps(_mm256_mul_ps(b0, g), _mm256_mul_ps(b1, f));
            const __m256 fy = _mm256_set1_ps(t.fy);
            const __m256 m =
                _mm256_add_ps(_mm256_mul_ps(top, _mm256_sub_ps(one, fy)), _mm256_mul_ps(bottom, fy));
            if constexpr (kUniform) {
                sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_set1_ps(w[k]), m));
            } else {
                const __m256 wk =
                    _mm256_load_ps(weights + static_cast<std::ptrdiff_t>(k + kMaxRadius) * kLanes);
                // Out of a lane's reach it adds -0, which leaves every float as it is (+0 too),
                // so the blend stays off the chain of adds.
                const __m256 in_reach =
                    _mm256_castsi256_ps(_mm256_cmpgt_epi32(reach, _mm256_set1_epi32(std::abs(k) - 1)));
                sum = _mm256_add_ps(sum, _mm256_blendv_ps(minus_zero, _mm256_mul_ps(wk, m), in_reach));
                total = _mm256_add_ps(total, _mm256_blendv_ps(minus_zero, wk, in_reach));
            }
        }
        _mm256_storeu_ps(sum_out, sum);
        if constexpr (!kUniform) _mm256_storeu_ps(total_out, total);
    }
};

struct Avx512 {
    static constexpr int kLanes = 16;

    static bool vector_exp() { return exp_lanes_avx512_available(); }
    static void weights(const float* two_s2, int rmax, float* out) {
        lane_weights512(two_s2, kLanes, rmax, out);
    }

    template <bool kUniform>
    __attribute__((target("avx512f"))) static void run(const BlurRowTaps& taps, std::size_t i, int rmax,
                                                       const float* w, const float* weights, const int* radii,
                                                       float* sum_out, float* total_out) {
        const std::size_t n = taps.width;
        const double x = static_cast<double>(i);
        const __m512d x_lo = _mm512_set_pd(x + 7.0, x + 6.0, x + 5.0, x + 4.0, x + 3.0, x + 2.0, x + 1.0, x);
        const __m512d x_hi =
            _mm512_set_pd(x + 15.0, x + 14.0, x + 13.0, x + 12.0, x + 11.0, x + 10.0, x + 9.0, x + 8.0);
        const __m512d lo = _mm512_setzero_pd();
        const __m512d hi = _mm512_set1_pd(static_cast<double>(n - 1));
        const __m512i iota = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
        const __m512i last = _mm512_set1_epi32(static_cast<int>(n - 1));
        const __m512i one_i = _mm512_set1_epi32(1);
        const __m512 one = _mm512_set1_ps(1.0f);
        const __m512i reach = _mm512_loadu_si512(radii);
        const long long straight_max = static_cast<long long>(n) - 1 - kLanes;
        __m512 sum = _mm512_setzero_ps();
        __m512 total = _mm512_setzero_ps();
        for (int k = -rmax; k <= rmax; ++k) {
            const BlurRowTaps::Tap& t = taps.at(k);
            const __m512d kdx = _mm512_set1_pd(t.kdx);
            const __m512d v_lo = _mm512_min_pd(hi, _mm512_max_pd(lo, _mm512_add_pd(x_lo, kdx)));
            const __m512d v_hi = _mm512_min_pd(hi, _mm512_max_pd(lo, _mm512_add_pd(x_hi, kdx)));
            const __m512d f0_lo = _mm512_roundscale_pd(v_lo, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
            const __m512d f0_hi = _mm512_roundscale_pd(v_hi, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
            const __m256i i_lo = _mm512_cvttpd_epi32(f0_lo);
            const __m256i i_hi = _mm512_cvttpd_epi32(f0_hi);
            const __m256 f_lo = _mm512_cvtpd_ps(_mm512_sub_pd(v_lo, f0_lo));
            const __m256 f_hi = _mm512_cvtpd_ps(_mm512_sub_pd(v_hi, f0_hi));
            const __m512 f = _mm512_castpd_ps(_mm512_insertf64x4(
                _mm512_castps_pd(_mm512_castps256_ps512(f_lo)), _mm256_castps_pd(f_hi), 1));
            const __m512i i0 = _mm512_inserti64x4(_mm512_castsi256_si512(i_lo), i_hi, 1);
            const int first = _mm_cvtsi128_si32(_mm256_castsi256_si128(i_lo));

            __m512 a0, a1, b0, b1;
            const __m512i expect = _mm512_add_epi32(_mm512_set1_epi32(first), iota);
            if (first <= straight_max && _mm512_cmpeq_epi32_mask(i0, expect) == 0xffff) {
                a0 = _mm512_loadu_ps(t.r0 + first);
                a1 = _mm512_loadu_ps(t.r0 + first + 1);
                b0 = _mm512_loadu_ps(t.r1 + first);
                b1 = _mm512_loadu_ps(t.r1 + first + 1);
            } else {
                const __m512i i1 = _mm512_min_epi32(_mm512_add_epi32(i0, one_i), last);
                a0 = _mm512_i32gather_ps(i0, t.r0, 4);
                a1 = _mm512_i32gather_ps(i1, t.r0, 4);
                b0 = _mm512_i32gather_ps(i0, t.r1, 4);
                b1 = _mm512_i32gather_ps(i1, t.r1, 4);
            }

            const __m512 g = _mm512_sub_ps(one, f);
            const __m512 top = _mm512_add_ps(_mm512_mul_ps(a0, g), _mm512_mul_ps(a1, f));
            const __m512 bottom = _mm512_add_ps(_mm512_mul_ps(b0, g), _mm512_mul_ps(b1, f));
            const __m512 fy = _mm512_set1_ps(t.fy);
            const __m512 m =
                _mm512_add_ps(_mm512_mul_ps(top, _mm512_sub_ps(one, fy)), _mm512_mul_ps(bottom, fy));
            if constexpr (kUniform) {
                sum = _mm512_add_ps(sum, _mm512_mul_ps(_mm512_set1_ps(w[k]), m));
            } else {
                const __m512 wk =
                    _mm512_load_ps(weights + static_cast<std::ptrdiff_t>(k + kMaxRadius) * kLanes);
                // Lanes out of reach keep their sums as they are.
                const __mmask16 in_reach = _mm512_cmpgt_epi32_mask(reach, _mm512_set1_epi32(std::abs(k) - 1));
                sum = _mm512_mask_add_ps(sum, in_reach, sum, _mm512_mul_ps(wk, m));
                total = _mm512_mask_add_ps(total, in_reach, total, wk);
            }
        }
        _mm512_storeu_ps(sum_out, sum);
        if constexpr (!kUniform) _mm512_storeu_ps(total_out, total);
    }
};

// One row with kernel K, K::kLanes pixels at a time, the last few one by one.
template <class K>
void blur_row_lanes(const ScanSetup& setup, std::span<const float> source, std::span<const float> defocus,
                    std::size_t row, std::span<float> out_row, double dx, double dy, double sign) {
    constexpr int L = K::kLanes;
    constexpr std::size_t kL = static_cast<std::size_t>(L);
    const std::size_t width = static_cast<std::size_t>(setup.width);
    const std::size_t height = static_cast<std::size_t>(setup.height);
    const std::size_t base = row * width;
    BlurRowTaps taps(width, height, row, dx, dy, source.data());
    // A table is copied into `weights` as soon as it is found, so a group's worth of distinct
    // tables can come and go within one group.
    GaussCache<L, VectorExp> tables;
    alignas(64) std::array<float, (2 * kMaxRadius + 1) * kL> weights;
    static const bool vector_exp = K::vector_exp();

    std::size_t i = 0;
    for (; i + kL <= width; i += kL) {
        std::array<float, kL> s{};
        alignas(64) std::array<int, kL> radius{};
        std::array<bool, kL> skipped{};
        std::size_t blurred = 0;
        int rmax = -1;
        bool uniform = true;
        std::size_t first = kL;
        for (std::size_t j = 0; j < kL; ++j) {
            const double sigma = blur_sigma(setup, defocus[base + i + j], sign);
            if (sigma < kBlurSigmaSkip) {
                skipped[j] = true;
                radius[j] = -1;
                continue;
            }
            ++blurred;
            s[j] = static_cast<float>(sigma);
            radius[j] = static_cast<int>(std::ceil(3.0 * sigma));
            rmax = std::max(rmax, radius[j]);
            if (first == kL) {
                first = j;
            } else if (s[j] != s[first] || radius[j] != radius[first]) {
                uniform = false;
            }
        }
        if (blurred == 0) {
            std::copy_n(source.data() + base + i, kL, out_row.data() + i);
            continue;
        }
        taps.reach(rmax);

        alignas(64) std::array<float, kL> sum;
        alignas(64) std::array<float, kL> total;
        if (uniform) {
            const GaussTable& table = tables.get(s[first], radius[first]);
            K::template run<true>(taps, i, rmax, table.w.data() + table.radius, nullptr, radius.data(),
                                  sum.data(), nullptr);
            total.fill(table.sum);
        } else {
            // Lanes of like radii work out their weights side by side; where a few wide probes
            // stand among narrow ones, each lane's table (often kept from before) is cheaper.
            int reach = 0;
            for (std::size_t j = 0; j < kL; ++j) reach += radius[j] + 1;
            if (vector_exp && 2 * reach >= (rmax + 1) * L) {
                alignas(64) std::array<float, kL> two_s2;
                for (std::size_t j = 0; j < kL; ++j) two_s2[j] = skipped[j] ? 1.0f : 2.0f * s[j] * s[j];
                K::weights(two_s2.data(), rmax, weights.data());
            } else {
                std::fill(weights.begin() + (kMaxRadius - rmax) * L,
                          weights.begin() + (kMaxRadius + rmax + 1) * L, 0.0f);
                for (std::size_t j = 0; j < kL; ++j) {
                    if (skipped[j]) continue;
                    const GaussTable& table = tables.weights(s[j], radius[j]);
                    for (int k = -table.radius; k <= table.radius; ++k) {
                        weights[static_cast<std::size_t>(k + kMaxRadius) * kL + j] = table.at(k);
                    }
                }
            }
            K::template run<false>(taps, i, rmax, nullptr, weights.data(), radius.data(), sum.data(),
                                   total.data());
        }
        for (std::size_t j = 0; j < kL; ++j) {
            out_row[i + j] = skipped[j] ? source[base + i + j] : sum[j] / total[j];
        }
    }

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

}  // namespace

void exp_lanes(const float* x, float* out) { exp_octet(x, out); }

bool exp_lanes_available() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && same_as_library(&exp_octet);
}

void exp_lanes_avx512(const float* x, float* out) { exp_octet512(x, out); }

bool exp_lanes_avx512_available() {
    return __builtin_cpu_supports("avx512f") && same_as_library(&exp_octet512);
}

void blur_row_avx2(const ScanSetup& setup, std::span<const float> source, std::span<const float> defocus,
                   std::size_t row, std::span<float> out_row, double dx, double dy, double sign) {
    blur_row_lanes<Avx2>(setup, source, defocus, row, out_row, dx, dy, sign);
}

void blur_row_avx512(const ScanSetup& setup, std::span<const float> source, std::span<const float> defocus,
                     std::size_t row, std::span<float> out_row, double dx, double dy, double sign) {
    blur_row_lanes<Avx512>(setup, source, defocus, row, out_row, dx, dy, sign);
}

void blur_row_simd(const ScanSetup& setup, std::span<const float> source, std::span<const float> defocus,
                   std::size_t row, std::span<float> out_row, double dx, double dy, double sign) {
    static const bool wide = blur_row_avx512_available();
    if (wide) {
        blur_row_avx512(setup, source, defocus, row, out_row, dx, dy, sign);
    } else {
        blur_row_avx2(setup, source, defocus, row, out_row, dx, dy, sign);
    }
}

}  // namespace korvel::detail
