// The finish of a run of pixels (shot noise, the detector's levels), as many pixels at a time as
// the chosen vector target holds doubles. The noise's two SplitMix64 draws are integer work and
// come out bit for bit; its logarithm and cosine are Highway's, a few units in the last place from
// the C library's. A pixel's level before truncation is therefore within a hair of the plain
// code's (well under 1e-6 of a grey step for the set-ups the guard below lets through), so the
// truncation gives the very same byte unless the level lies within 1e-6 of a step, is not a
// finite number, or its terms are large: those pixels are finished again by `finish_pixel`
// itself. The bytes are the plain code's, always.
//
// Written once with Highway and compiled for each target (this file includes itself through
// foreach_target.h); the tree is built with -ffp-contract=off.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "core/imaging/finish_simd.cpp"
#include "core/base/hwy_targets.hpp"  // before any Highway header

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

// After highway.h, which it needs for each target.
#include <hwy/contrib/math/math-inl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/imaging/finish.hpp"

HWY_BEFORE_NAMESPACE();
namespace korvel::detail::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET == HWY_SCALAR
// Highway's one-lane baseline, never chosen by the program: the plain code stands in.
void FinishLanes(std::uint64_t first, const float* in, std::size_t count, std::uint8_t* out,
                 const ScanSetup& setup, std::uint64_t frame) {
    for (std::size_t k = 0; k < count; ++k) out[k] = finish_pixel(first + k, in[k], setup, frame);
}
#else
using DD = hn::ScalableTag<double>;
using DU = hn::RebindToUnsigned<DD>;
using DU32 = hn::Repartition<std::uint32_t, DU>;
using DF = hn::Rebind<float, DD>;
using DI = hn::Rebind<std::int32_t, DD>;

constexpr std::size_t kMaxLanes = HWY_MAX_BYTES / sizeof(double);
constexpr std::uint64_t kGamma = 0x9e3779b97f4a7c15ull;
constexpr double kTwo53 = 9007199254740992.0;
// How far from a grey step a level must lie for the vector's level to truncate as the plain one.
constexpr double kStepMargin = 1e-6;
// The guard's bounds: with |signal|, |black level|, gain and noise within these, a level's terms
// stay below 1e8 and a few units in the last place of the noise move it by less than 1e-7.
constexpr double kTermBound = 100.0;

// a · c mod 2^64 for a constant c, from 32 x 32 -> 64 bit products (no target before AVX-512
// multiplies 64-bit lanes).
HWY_INLINE hn::Vec<DU> MulConst(hn::Vec<DU> a, std::uint64_t c) {
    const DU du;
#if HWY_TARGET <= HWY_AVX3
    return hn::Mul(a, hn::Set(du, c));
#else
    const DU32 d32;
    const auto c_lo = hn::BitCast(d32, hn::Set(du, c & 0xffffffffull));
    const auto c_hi = hn::BitCast(d32, hn::Set(du, c >> 32));
    const auto lo_lo = hn::MulEven(hn::BitCast(d32, a), c_lo);
    const auto hi_lo = hn::MulEven(hn::BitCast(d32, hn::ShiftRight<32>(a)), c_lo);
    const auto lo_hi = hn::MulEven(hn::BitCast(d32, a), c_hi);
    return hn::Add(lo_lo, hn::ShiftLeft<32>(hn::Add(hi_lo, lo_hi)));
#endif
}

// The SplitMix64 finaliser, lane by lane.
HWY_INLINE hn::Vec<DU> Mix(hn::Vec<DU> z) {
    z = hn::Xor(z, hn::ShiftRight<30>(z));
    z = MulConst(z, 0xbf58476d1ce4e5b9ull);
    z = hn::Xor(z, hn::ShiftRight<27>(z));
    z = MulConst(z, 0x94d049bb133111ebull);
    return hn::Xor(z, hn::ShiftRight<31>(z));
}

void FinishLanes(std::uint64_t first, const float* in, std::size_t count, std::uint8_t* out,
                 const ScanSetup& setup, std::uint64_t frame) {
    const bool guarded = std::fabs(setup.brightness_level) <= kTermBound &&
                         std::fabs(setup.contrast_gain) <= kTermBound && std::fabs(setup.noise) <= kTermBound;
    if (!guarded) {
        for (std::size_t k = 0; k < count; ++k) out[k] = finish_pixel(first + k, in[k], setup, frame);
        return;
    }
    const DD dd;
    const DU du;
    const DF df;
    const std::size_t lanes = hn::Lanes(dd);
    const auto seed = hn::Set(du, frame * kGamma);
    const auto gamma = hn::Set(du, kGamma);
    const auto half = hn::Set(dd, 0.5);
    const auto two53 = hn::Set(dd, kTwo53);
    const auto minus_two = hn::Set(dd, -2.0);
    const auto two_pi = hn::Set(dd, 6.283185307179586);
    const auto floor_signal = hn::Set(dd, 0.05);
    const auto noise = hn::Set(dd, setup.noise);
    const auto one = hn::Set(dd, 1.0);
    const auto gain = hn::Set(dd, setup.contrast_gain * 0.3);
    const auto black = hn::Set(dd, setup.brightness_level);
    const auto full = hn::Set(dd, 255.0);
    const DI di;
    const auto zero = hn::Zero(dd);
    const auto margin = hn::Set(dd, kStepMargin);
    const auto one_less_margin = hn::Set(dd, 1.0 - kStepMargin);
    const auto low_end = hn::Set(dd, -kStepMargin);
    const auto high_end = hn::Set(dd, 255.0 + kStepMargin);
    const auto bound = hn::Set(dd, kTermBound);
    HWY_ALIGN std::int32_t byte[kMaxLanes];
    HWY_ALIGN std::uint64_t sure_lanes[kMaxLanes];
    HWY_ALIGN float signal[kMaxLanes];

    for (std::size_t k = 0; k < count; k += lanes) {
        const std::size_t m = std::min(lanes, count - k);
        std::fill(signal, signal + lanes, 0.0f);
        std::copy_n(in + k, m, signal);
        const auto index = hn::Iota(du, first + k);
        const auto h1 = Mix(hn::Add(hn::Xor(index, seed), gamma));
        const auto h2 = Mix(hn::Add(h1, gamma));
        const auto u1 = hn::Div(hn::Add(hn::ConvertTo(dd, hn::ShiftRight<11>(h1)), half), two53);
        const auto u2 = hn::Div(hn::ConvertTo(dd, hn::ShiftRight<11>(h2)), two53);
        const auto g =
            hn::Mul(hn::Sqrt(hn::Mul(minus_two, hn::Log(dd, u1))), hn::Cos(dd, hn::Mul(two_pi, u2)));

        const auto s = hn::PromoteTo(dd, hn::Load(df, signal));
        auto spread = noise;
        if (setup.active) {
            // std::max(s, 0.05): s unless s < 0.05, so a NaN stays.
            spread = hn::Mul(noise, hn::Sqrt(hn::IfThenElse(hn::Lt(s, floor_signal), floor_signal, s)));
        }
        const auto inner = hn::Sub(hn::Add(s, hn::Mul(g, spread)), one);
        const auto v = hn::Mul(full, hn::Add(black, hn::Mul(gain, inner)));

        // A level clear of every step truncates as the plain code's does; one at or beyond an end
        // clamps there. Comparisons with a NaN are false, so a NaN never counts as clear.
        const auto rest = hn::Sub(v, hn::Floor(v));
        const auto clear = hn::And(hn::Ge(rest, margin), hn::Le(rest, one_less_margin));
        const auto beyond = hn::Or(hn::Le(v, low_end), hn::Ge(v, high_end));
        const auto sure = hn::And(hn::Le(hn::Abs(s), bound), hn::Or(clear, beyond));
        const auto clamped = hn::Min(hn::Max(v, zero), full);
        hn::Store(hn::DemoteTo(di, hn::IfThenElseZero(sure, clamped)), di, byte);
        std::uint8_t* to = out + k;
        for (std::size_t j = 0; j < m; ++j) to[j] = static_cast<std::uint8_t>(byte[j]);
        if (!hn::AllTrue(dd, sure)) {
            hn::Store(hn::VecFromMask(du, hn::RebindMask(du, sure)), du, sure_lanes);
            for (std::size_t j = 0; j < m; ++j) {
                if (sure_lanes[j] == 0) to[j] = finish_pixel(first + k + j, signal[j], setup, frame);
            }
        }
    }
}
#endif  // HWY_TARGET == HWY_SCALAR

}  // namespace korvel::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace korvel::detail {

HWY_EXPORT(FinishLanes);

void finish_run_simd(std::uint64_t first, std::span<const float> in, std::span<std::uint8_t> out,
                     const ScanSetup& setup, std::uint64_t frame) {
    HWY_DYNAMIC_DISPATCH(FinishLanes)(first, in.data(), std::min(in.size(), out.size()), out.data(), setup,
                                      frame);
}

}  // namespace korvel::detail
#endif
