// The probe blur of one row, as many neighbouring pixels at a time as the chosen vector target
// holds floats (16 with AVX-512, 8 with AVX2, 4 with NEON, the hardware's width with SVE). Each
// lane is one pixel and does exactly the float and double operations of `BlurRowTaps::pixel` in
// the same order, so the result is bit for bit that of the per-pixel code. A pixel's sum is a
// long serial chain of adds; running its neighbours' chains side by side is what makes this fast.
//
// Written once with Highway and compiled for each target (this file includes itself through
// foreach_target.h). The tree is built with -ffp-contract=off and the code below never asks for
// a fused multiply-add except in the weights' exponentials, where the C library's own expf has
// them, and only on targets where it is a single instruction. Clamps are written as
// compare-and-select, since a vector min/max treats NaN and -0 unlike `std::clamp`.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "core/imaging/blur_simd.cpp"
#include "core/base/hwy_targets.hpp"  // before any Highway header

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "core/imaging/blur_row.hpp"

HWY_BEFORE_NAMESPACE();
namespace korvel::detail::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET == HWY_SCALAR
// Highway's one-lane fallback, which this build keeps only because it must have a baseline: the
// plain code stands in (the program never chooses it; `SimdTarget::scalar` runs the plain code).
void BlurRowLanes(const ScanSetup& setup, std::span<const float> source, std::span<const float> defocus,
                  std::size_t row, std::span<float> out_row, double dx, double dy, double sign) {
    blur_row_scalar(setup, source, defocus, row, out_row, dx, dy, sign);
}

void ExpLanes(const float* x, std::size_t n, float* out) {
    for (std::size_t j = 0; j < n; ++j) out[j] = std::exp(x[j]);
}

bool ExpVectorised() { return false; }
#else
using DF = hn::ScalableTag<float>;      // one lane per pixel
using DI = hn::RebindToSigned<DF>;      // the pixels' sample indices
using DD = hn::Repartition<double, DF>; // half the pixels' coordinates
using DH = hn::Half<DF>;                // half the pixels' floats
using DHI = hn::Half<DI>;
using DU64 = hn::RebindToUnsigned<DD>;

constexpr int kMaxRadius = GaussTable::kMaxRadius;
// The most floats any target's vector holds; arrays of a group are this long.
constexpr std::size_t kMaxLanes = HWY_MAX_BYTES / sizeof(float);
static_assert(kMaxLanes <= static_cast<std::size_t>(kBlurMaxLanes));

// ---- The table's exponentials, a vector at a time ----
//
// The C library's expf on processors with fused multiply-add: x·32/ln 2 is split into an integer k
// and a remainder r, 2^(k/32) comes from a table of 32 entries and a cubic in r, all in double,
// and the product is rounded to float once. The constants and the order of the operations, fused
// where the library fuses them, are the library's, so the results are its results bit for bit;
// `VectorExpExact` checks that against the library before the blur relies on it.
#if HWY_NATIVE_FMA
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

// The table's entries at the low five bits of each lane of ki. With AVX-512 the 32 entries fit in
// four registers, and two two-register permutes and a blend on bit 4 pick them far sooner than a
// gather from memory does; other targets gather.
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3
HWY_INLINE hn::Vec<DU64> Exp2Entry(hn::Vec<DU64> ki) {
    static_assert(sizeof(hn::Vec<DU64>) == 64, "eight entries a vector");
    const __m512i t0 = _mm512_load_si512(kExp2Table);
    const __m512i t1 = _mm512_load_si512(kExp2Table + 8);
    const __m512i t2 = _mm512_load_si512(kExp2Table + 16);
    const __m512i t3 = _mm512_load_si512(kExp2Table + 24);
    // Each permute reads bits 0-3 of an index: bit 3 chooses its register, bits 0-2 the entry.
    const __m512i low = _mm512_permutex2var_epi64(t0, ki.raw, t1);
    const __m512i high = _mm512_permutex2var_epi64(t2, ki.raw, t3);
    const __mmask8 upper = _mm512_test_epi64_mask(ki.raw, _mm512_set1_epi64(16));
    return hn::Vec<DU64>{_mm512_mask_blend_epi64(upper, low, high)};
}
#else
HWY_INLINE hn::Vec<DU64> Exp2Entry(hn::Vec<DU64> ki) {
    const DU64 du;
    const hn::RebindToSigned<DD> di64;
    return hn::GatherIndex(du, kExp2Table, hn::BitCast(di64, hn::And(ki, hn::Set(du, 31))));
}
#endif

// Half a vector of floats; |x| below 88 (the library treats larger ones apart).
HWY_INLINE hn::Vec<DH> ExpHalf(hn::Vec<DH> x) {
    const DD dd;
    const DU64 du;
    const hn::Vec<DD> xd = hn::PromoteTo(dd, x);
    const hn::Vec<DD> inv_ln2_n = hn::Set(dd, kInvLn2N);
    const hn::Vec<DD> shift = hn::Set(dd, kShift);
    hn::Vec<DD> kd = hn::MulAdd(inv_ln2_n, xd, shift);
    const hn::Vec<DU64> ki = hn::BitCast(du, kd);
    kd = hn::Sub(kd, shift);
    const hn::Vec<DD> r = hn::MulSub(inv_ln2_n, xd, kd);
    const hn::Vec<DU64> entry = Exp2Entry(ki);
    const hn::Vec<DU64> t = hn::Add(entry, hn::ShiftLeft<47>(ki));
    const hn::Vec<DD> z = hn::MulAdd(hn::Set(dd, kC0), r, hn::Set(dd, kC1));
    const hn::Vec<DD> r2 = hn::Mul(r, r);
    hn::Vec<DD> y = hn::MulAdd(r, hn::Set(dd, kC2), hn::Set(dd, 1.0));
    y = hn::MulAdd(z, r2, y);
    y = hn::Mul(y, hn::BitCast(dd, t));
    return hn::DemoteTo(DH(), y);
}

HWY_INLINE hn::Vec<DF> ExpVector(hn::Vec<DF> x) {
    const DF df;
    const DH dh;
    return hn::Combine(df, ExpHalf(hn::UpperHalf(dh, x)), ExpHalf(hn::LowerHalf(dh, x)));
}

// Whether the vector exponential gives the library's bits: every 4099th float from -0 down to
// -20, which covers every table's arguments (-18 at most).
bool ExpSameAsLibrary() {
    const DF df;
    const std::size_t lanes = hn::Lanes(df);
    constexpr std::uint32_t kFrom = 0x80000000u;  // -0
    constexpr std::uint32_t kTo = 0xc1a00000u;    // -20
    constexpr std::uint32_t kStride = 4099;
    HWY_ALIGN float x[kMaxLanes];
    HWY_ALIGN float y[kMaxLanes];
    std::uint32_t bits = kFrom;
    while (bits <= kTo) {
        for (std::size_t j = 0; j < lanes; ++j) {
            x[j] = std::bit_cast<float>(std::min(bits, kTo));
            bits += kStride;
        }
        hn::Store(ExpVector(hn::Load(df, x)), df, y);
        for (std::size_t j = 0; j < lanes; ++j) {
            if (std::bit_cast<std::uint32_t>(y[j]) != std::bit_cast<std::uint32_t>(std::exp(x[j])))
                return false;
        }
    }
    return true;
}

bool VectorExpExact() {
    static const bool exact = ExpSameAsLibrary();
    return exact;
}
#else
// Without a fused multiply-add the copy cannot match the library: the tables take its expf.
bool VectorExpExact() { return false; }
HWY_INLINE hn::Vec<DF> ExpVector(hn::Vec<DF> x) { return x; }  // never called
#endif

// half[k] = exp(-k² / two_s2) for k = 0..r, and a few more up to the next whole vector.
void ExpTable(float two_s2, int r, float* half) {
    const DF df;
    const DI di;
    const int lanes = static_cast<int>(hn::Lanes(df));
    const hn::Vec<DF> divisor = hn::Set(df, two_s2);
    for (int k = 0; k <= r; k += lanes) {
        const hn::Vec<DI> kk = hn::Iota(di, k);
        const hn::Vec<DF> square = hn::ConvertTo(df, hn::Mul(kk, kk));
        hn::StoreU(ExpVector(hn::Div(hn::Neg(square), divisor)), df, half + k);
    }
}

// The library's exponentials, a vector at a time where that gives its very bits.
struct VectorExp {
    void operator()(float two_s2, int r, float* half) const {
        if (VectorExpExact()) {
            ExpTable(two_s2, r, half);
        } else {
            StdExp{}(two_s2, r, half);
        }
    }
};

// The weights of a group whose lanes have tables of their own, laid out as the kernels read them:
// weights[k][j] = exp(-k² / two_s2[j]) for k = -rmax..rmax (k = 0 at row kMaxRadius), every
// lane at once. Past a lane's own radius the numbers are of no use (the kernels skip them).
void LaneWeights(const float* two_s2, int rmax, float* weights) {
    const DF df;
    const std::size_t lanes = hn::Lanes(df);
    const hn::Vec<DF> divisor = hn::LoadU(df, two_s2);
    for (int k = 0; k <= rmax; ++k) {
        const hn::Vec<DF> y = ExpVector(hn::Div(hn::Neg(hn::Set(df, static_cast<float>(k * k))), divisor));
        hn::StoreU(y, df, weights + static_cast<std::size_t>(kMaxRadius + k) * lanes);
        hn::StoreU(y, df, weights + static_cast<std::size_t>(kMaxRadius - k) * lanes);
    }
}

// std::clamp(v, lo, hi): v < lo gives lo, then hi < v gives hi; a NaN passes.
HWY_INLINE hn::Vec<DD> ClampLikeStd(hn::Vec<DD> v, hn::Vec<DD> lo, hn::Vec<DD> hi) {
    v = hn::IfThenElse(hn::Lt(v, lo), lo, v);
    return hn::IfThenElse(hn::Lt(hi, v), hi, v);
}

// One tap of a group: the lanes' samples mixed across with fraction f, then down, weighted and
// added to the sums (and the weights to the totals where each lane has its own).
template <bool kUniform>
HWY_INLINE void Accumulate(const BlurRowTaps::Tap& t, int k, hn::Vec<DF> f, hn::Vec<DF> a0, hn::Vec<DF> a1,
                           hn::Vec<DF> b0, hn::Vec<DF> b1, const float* w, const float* weights,
                           hn::Vec<DI> reach, hn::Vec<DF>& sum, hn::Vec<DF>& total) {
    const DF df;
    const DI di;
    const hn::Vec<DF> one = hn::Set(df, 1.0f);
    const hn::Vec<DF> g = hn::Sub(one, f);
    const hn::Vec<DF> top = hn::Add(hn::Mul(a0, g), hn::Mul(a1, f));
    const hn::Vec<DF> bottom = hn::Add(hn::Mul(b0, g), hn::Mul(b1, f));
    const hn::Vec<DF> fy = hn::Set(df, t.fy);
    const hn::Vec<DF> m = hn::Add(hn::Mul(top, hn::Sub(one, fy)), hn::Mul(bottom, fy));
    if constexpr (kUniform) {
        sum = hn::Add(sum, hn::Mul(hn::Set(df, w[k]), m));
    } else {
        const std::ptrdiff_t lanes = static_cast<std::ptrdiff_t>(hn::Lanes(df));
        const hn::Vec<DF> wk = hn::LoadU(df, weights + static_cast<std::ptrdiff_t>(k + kMaxRadius) * lanes);
        // Lanes out of reach keep their sums as they are.
        const hn::Mask<DF> in_reach = hn::RebindMask(df, hn::Gt(reach, hn::Set(di, std::abs(k) - 1)));
        sum = hn::IfThenElse(in_reach, hn::Add(sum, hn::Mul(wk, m)), sum);
        total = hn::IfThenElse(in_reach, hn::Add(total, wk), total);
    }
}

// The kernel: the sums of the weighted taps -rmax..rmax for the pixels from i, into sum[j].
// Uniform: every lane takes weight w[k] (w points at the centre of one table). Otherwise lane j
// takes weights[k][j] where |k| <= radii[j] and keeps its sum as it is elsewhere, as the
// per-pixel code does not run those taps at all; total[j] then gets the lane's table sum,
// added up in the same order.
//
// Per lane and tap it does what `BlurRowTaps::pixel` does: SampleAxis (the clamp, floor, the
// index, the fraction), two bilinear mixes across and one down, blur_mix(a, b, t) =
// a * (1 - t) + b * t, and sum + w * mix. Where the lanes' indices run on one by one with their
// right neighbours inside the row the samples come from plain loads, else from gathers.
//
// Most taps need no per-lane coordinates at all. Lane j's column is v_j = fl((i + j) + kdx). Where
// every exact sum (i + j) + kdx lies in one binade [2^e, 2^(e+1)), e < 52, all of them round on
// the same grid of spacing u = 2^(e-52), of which each whole number i + j is an even multiple, so
// v_j = (i + j) + RN_u(kdx) (ties go to the same side for every lane): the columns are v_0 + j
// exactly, with v_0's fraction in every lane and the indices one after another. Rounding is
// monotone, so v_0 > 2^e and v_last < 2^(e+1), both of binade e, put every exact sum in that
// binade; with 0 <= v_0 and v_last <= n - 1 no clamp applies. Such a tap takes its fraction and
// first index from lane 0 alone. A tap whose lanes all lie past one end of the row (wide probes
// near its ends) takes that end's samples.
template <bool kUniform>
HWY_INLINE void RunGroup(const BlurRowTaps& taps, std::size_t i, int rmax, const float* w,
                         const float* weights, const std::int32_t* radii, float* sum_out, float* total_out) {
    const DF df;
    const DI di;
    const DD dd;
    const DH dh;
    const DHI dhi;
    const std::size_t lanes = hn::Lanes(df);
    const std::size_t n = taps.width;
    const double x = static_cast<double>(i);
    const hn::Vec<DD> x_lo = hn::Iota(dd, x);
    const hn::Vec<DD> x_hi = hn::Iota(dd, x + static_cast<double>(hn::Lanes(dd)));
    const hn::Vec<DD> lo = hn::Zero(dd);
    const hn::Vec<DD> hi = hn::Set(dd, static_cast<double>(n - 1));
    const hn::Vec<DI> iota = hn::Iota(di, 0);
    const hn::Vec<DI> last = hn::Set(di, static_cast<std::int32_t>(n - 1));
    const hn::Vec<DI> one_i = hn::Set(di, 1);
    const double hi_column = static_cast<double>(n - 1);
    constexpr std::uint64_t kMantissa = (std::uint64_t{1} << 52) - 1;
    constexpr std::uint64_t kBinadeLimit = 1023 + 52;  // binades below 2^52, with no sign bit
    const hn::Vec<DI> reach = hn::LoadU(di, radii);
    const long long straight_max = static_cast<long long>(n) - 1 - static_cast<long long>(lanes);
    hn::Vec<DF> sum = hn::Zero(df);
    hn::Vec<DF> total = hn::Zero(df);
    const double x_last = x + static_cast<double>(lanes - 1);
    for (int k = -rmax; k <= rmax; ++k) {
        const BlurRowTaps::Tap& t = taps.at(k);
        hn::Vec<DF> f, a0, a1, b0, b1;
        // Lane 0's and the last lane's columns, as they round in their lanes.
        const double v_first = x + t.kdx;
        const double v_last = x_last + t.kdx;
        if (v_last < 0.0 || v_first > hi_column) {
            // Every lane's column clamps to the same end of the row (rounding is monotone, so
            // all lie beyond it when the first or last does): that end's samples, fraction 0.
            const std::size_t c0 = v_last < 0.0 ? 0 : n - 1;
            const std::size_t c1 = std::min(c0 + 1, n - 1);
            a0 = hn::Set(df, t.r0[c0]);
            a1 = hn::Set(df, t.r0[c1]);
            b0 = hn::Set(df, t.r1[c0]);
            b1 = hn::Set(df, t.r1[c1]);
            Accumulate<kUniform>(t, k, hn::Zero(df), a0, a1, b0, b1, w, weights, reach, sum, total);
            continue;
        }
        const std::uint64_t first_bits = std::bit_cast<std::uint64_t>(v_first);
        if (v_first >= 0.0 && v_last <= hi_column &&
            (first_bits >> 52) == (std::bit_cast<std::uint64_t>(v_last) >> 52) &&
            (first_bits & kMantissa) != 0 && (std::bit_cast<std::uint64_t>(v_last) >> 52) < kBinadeLimit) {
            // One binade, no clamp: lane 0's fraction everywhere, the columns one after another.
            const double f0 = std::floor(v_first);
            const long long first = static_cast<long long>(f0);
            if (first <= straight_max) {
                f = hn::Set(df, static_cast<float>(v_first - f0));
                a0 = hn::LoadU(df, t.r0 + first);
                a1 = hn::LoadU(df, t.r0 + first + 1);
                b0 = hn::LoadU(df, t.r1 + first);
                b1 = hn::LoadU(df, t.r1 + first + 1);
                Accumulate<kUniform>(t, k, f, a0, a1, b0, b1, w, weights, reach, sum, total);
                continue;
            }
        }
        // Each lane's sample column: clamp, floor, the index and the fraction.
        const hn::Vec<DD> kdx = hn::Set(dd, t.kdx);
        const hn::Vec<DD> v_lo = ClampLikeStd(hn::Add(x_lo, kdx), lo, hi);
        const hn::Vec<DD> v_hi = ClampLikeStd(hn::Add(x_hi, kdx), lo, hi);
        const hn::Vec<DD> f0_lo = hn::Floor(v_lo);
        const hn::Vec<DD> f0_hi = hn::Floor(v_hi);
        const hn::Vec<DI> i0 = hn::Combine(di, hn::DemoteTo(dhi, f0_hi), hn::DemoteTo(dhi, f0_lo));
        f = hn::Combine(df, hn::DemoteTo(dh, hn::Sub(v_hi, f0_hi)), hn::DemoteTo(dh, hn::Sub(v_lo, f0_lo)));
        const std::int32_t first = hn::GetLane(i0);

        // The four samples of each lane.
        if (first <= straight_max && hn::AllTrue(di, hn::Eq(i0, hn::Add(hn::Set(di, first), iota)))) {
            a0 = hn::LoadU(df, t.r0 + first);
            a1 = hn::LoadU(df, t.r0 + first + 1);
            b0 = hn::LoadU(df, t.r1 + first);
            b1 = hn::LoadU(df, t.r1 + first + 1);
        } else {
            const hn::Vec<DI> i1 = hn::Min(hn::Add(i0, one_i), last);
            a0 = hn::GatherIndex(df, t.r0, i0);
            a1 = hn::GatherIndex(df, t.r0, i1);
            b0 = hn::GatherIndex(df, t.r1, i0);
            b1 = hn::GatherIndex(df, t.r1, i1);
        }
        Accumulate<kUniform>(t, k, f, a0, a1, b0, b1, w, weights, reach, sum, total);
    }
    hn::StoreU(sum, df, sum_out);
    if constexpr (!kUniform) hn::StoreU(total, df, total_out);
}

// One row, a vector's worth of pixels at a time, the last few one by one.
void BlurRowLanes(const ScanSetup& setup, std::span<const float> source, std::span<const float> defocus,
                  std::size_t row, std::span<float> out_row, double dx, double dy, double sign) {
    const DF df;
    const std::size_t lanes = hn::Lanes(df);
    const int lanes_i = static_cast<int>(lanes);
    const std::size_t width = static_cast<std::size_t>(setup.width);
    const std::size_t height = static_cast<std::size_t>(setup.height);
    const std::size_t base = row * width;
    BlurRowTaps taps(width, height, row, dx, dy, source.data());
    // A table is copied into `weights` as soon as it is found, so a group's worth of distinct
    // tables can come and go within one group.
    GaussCache<16, VectorExp> tables;
    HWY_ALIGN std::array<float, (2 * kMaxRadius + 1) * kMaxLanes> weights;
    const bool vector_exp = VectorExpExact();

    std::size_t i = 0;
    for (; i + lanes <= width; i += lanes) {
        // Each lane's sigma and radius; narrow probes keep their pixel.
        std::array<float, kMaxLanes> s{};
        HWY_ALIGN std::array<std::int32_t, kMaxLanes> radius{};
        std::array<bool, kMaxLanes> skipped{};
        std::size_t blurred = 0;
        int rmax = -1;
        bool uniform = true;
        std::size_t first = lanes;
        for (std::size_t j = 0; j < lanes; ++j) {
            const double sigma = row_sigma(setup, defocus[base + i + j], sign);
            if (sigma < kBlurSigmaSkip) {
                skipped[j] = true;
                radius[j] = -1;
                continue;
            }
            ++blurred;
            s[j] = static_cast<float>(sigma);
            radius[j] = static_cast<int>(std::ceil(3.0 * sigma));
            rmax = std::max(rmax, radius[j]);
            if (first == lanes) {
                first = j;
            } else if (s[j] != s[first] || radius[j] != radius[first]) {
                uniform = false;
            }
        }
        if (blurred == 0) {
            std::copy_n(source.data() + base + i, lanes, out_row.data() + i);
            continue;
        }
        taps.reach(rmax);

        // The sums, with one table for all lanes or one per lane.
        HWY_ALIGN std::array<float, kMaxLanes> sum;
        HWY_ALIGN std::array<float, kMaxLanes> total;
        if (uniform) {
            const GaussTable& table = tables.get(s[first], radius[first]);
            RunGroup<true>(taps, i, rmax, table.w.data() + table.radius, nullptr, radius.data(), sum.data(),
                           nullptr);
            total.fill(table.sum);
        } else {
            // Lanes of like radii work out their weights side by side; where a few wide probes
            // stand among narrow ones, each lane's table (often kept from before) is cheaper.
            int reach = 0;
            for (std::size_t j = 0; j < lanes; ++j) reach += radius[j] + 1;
            if (vector_exp && 2 * reach >= (rmax + 1) * lanes_i) {
                HWY_ALIGN std::array<float, kMaxLanes> two_s2;
                for (std::size_t j = 0; j < lanes; ++j) two_s2[j] = skipped[j] ? 1.0f : 2.0f * s[j] * s[j];
                LaneWeights(two_s2.data(), rmax, weights.data());
            } else {
                std::fill(weights.begin() + (kMaxRadius - rmax) * lanes_i,
                          weights.begin() + (kMaxRadius + rmax + 1) * lanes_i, 0.0f);
                for (std::size_t j = 0; j < lanes; ++j) {
                    if (skipped[j]) continue;
                    const GaussTable& table = tables.weights(s[j], radius[j]);
                    for (int k = -table.radius; k <= table.radius; ++k) {
                        weights[static_cast<std::size_t>(k + kMaxRadius) * lanes + j] = table.at(k);
                    }
                }
            }
            RunGroup<false>(taps, i, rmax, nullptr, weights.data(), radius.data(), sum.data(), total.data());
        }
        for (std::size_t j = 0; j < lanes; ++j) {
            out_row[i + j] = skipped[j] ? source[base + i + j] : sum[j] / total[j];
        }
    }

    // The tail, one pixel at a time as the per-pixel code does it.
    for (; i < width; ++i) {
        const double sigma = row_sigma(setup, defocus[base + i], sign);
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

// exp(x[j]) for j < n with the blur's exponential: the vector copy where it is exact, else the
// library's.
void ExpLanes(const float* x, std::size_t n, float* out) {
    const DF df;
    const std::size_t lanes = hn::Lanes(df);
    if (!VectorExpExact()) {
        for (std::size_t j = 0; j < n; ++j) out[j] = std::exp(x[j]);
        return;
    }
    HWY_ALIGN float in[kMaxLanes];
    HWY_ALIGN float res[kMaxLanes];
    for (std::size_t j = 0; j < n; j += lanes) {
        const std::size_t m = std::min(lanes, n - j);
        std::fill(in, in + lanes, -1.0f);
        std::copy_n(x + j, m, in);
        hn::Store(ExpVector(hn::Load(df, in)), df, res);
        std::copy_n(res, m, out + j);
    }
}

bool ExpVectorised() { return VectorExpExact(); }

#endif  // HWY_TARGET == HWY_SCALAR

}  // namespace korvel::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace korvel::detail {

HWY_EXPORT(BlurRowLanes);
HWY_EXPORT(ExpLanes);
HWY_EXPORT(ExpVectorised);

void blur_row_simd(const ScanSetup& setup, std::span<const float> source, std::span<const float> defocus,
                   std::size_t row, std::span<float> out_row, double dx, double dy, double sign) {
    HWY_DYNAMIC_DISPATCH(BlurRowLanes)(setup, source, defocus, row, out_row, dx, dy, sign);
}

void blur_exp_lanes(const float* x, std::size_t n, float* out) { HWY_DYNAMIC_DISPATCH(ExpLanes)(x, n, out); }

bool blur_exp_vectorised() { return HWY_DYNAMIC_DISPATCH(ExpVectorised)(); }

}  // namespace korvel::detail
#endif
