// What the specimen's lane files share: the bare specimen at several points at once, 8 with
// AVX-512, 8 with AVX2 (a Wide value of two vectors), 2 with NEON (SVE runs NEON's build). Each
// lane does the very operations `specimen_eval` does for one point, in the same order, so every
// lane's answer is bit for bit the scalar one.
//
// The lane code is written once with Highway and compiled for each target in two files, each of
// which includes itself through foreach_target.h, then the lane headers:
//   - march_lanes.cpp: the specimen at a vector's points (its kept columns, the plate, the
//     platinum target and the grids) and the entry points that sample it: at points, along rays
//     marching out through it (their free paths) and along sphere-trace marches, with the
//     scene's finish;
//   - lanes.cpp: the choice of build, and the entry points for tests (the exp and the quotients).
// The headers: this one, what they share (lattice words and hashes, rounding, kept cells);
// grid_lanes-inl.h, a grid in its pocket with its ice and cells; tissue_lanes-inl.h, the tissue
// block. Every sample takes a grid, and a column's ice or the tissue's noise is worked out millions
// of times a frame: they are inlined into the entry points, where a call into another file (its
// values copied through memory, the caller's vectors saved around it) would cost a few per cent
// of a frame.
//
// The tree is built with -ffp-contract=off; fused multiply-adds appear in two places only, the
// copy of the library's exp and the residuals that check a quotient, and only on targets where
// they are single instructions (elsewhere the division and the library stand in; AVX2 divides
// too). Minima and maxima take the library's choices on ties, signed zeros and NaN
// (exact_lanes-inl.h).

// Per-target include guard, as Highway's own -inl.h headers toggle theirs.
#if defined(KORVEL_SCENE_SPECIMEN_LANES_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef KORVEL_SCENE_SPECIMEN_LANES_INL_H_
#undef KORVEL_SCENE_SPECIMEN_LANES_INL_H_
#else
#define KORVEL_SCENE_SPECIMEN_LANES_INL_H_
#endif

#include <hwy/highway.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/scene/exact_lanes-inl.h"
#include "core/scene/specimen/grid.hpp"
#include "core/scene/specimen/lanes.hpp"

HWY_BEFORE_NAMESPACE();
namespace korvel::specimen_lanes::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// The entry points of every build, which lanes.cpp exports (march_lanes.cpp; where
// KORVEL_LANE_TARGET is 0, stubs never called).
void EvalPoints(const SpecimenConfig& config, const Vec3* p, std::size_t n, Sdf* out);
void FreePaths(const SpecimenConfig& config, const MarchingRays& rays, double reach, std::int64_t max_steps,
               SpecimenFinish finish, double* paths);
void March(const SpecimenConfig& config, const TraceMarch& rays, double epsilon, double short_step,
           std::int64_t max_iterations, bool keep_lanes, SpecimenFinish finish, MarchStop* stops);

#if KORVEL_LANE_TARGET

using namespace korvel::lanes::HWY_NAMESPACE;

// Every function of the vector code within a file is inlined into its entry points.
#undef KV_FN
#define KV_FN HWY_INLINE

// ---- Words ----

KV_FN U low32(U a) { KORVEL_EACH_HALF(U, hn::And(a.half[h], hn::Set(DU(), 0xffffffffull))); }

// The lattice hashes' 32-bit words, one a lane (W). Every target but AVX2 keeps them as U does,
// in the low halves of 64-bit lanes. AVX2 packs a value's eight words into one vector of 32-bit
// lanes: its hashing then takes one instruction for the eight words where the two halves took
// two (and, for the products, two more to clear the high halves), which in the tissue's noise is
// most of the kernel's integer work. Its products are the low words of 32-bit multiplies, the
// low words of the 64-bit products of the other targets: every word is the same number.
#if HWY_TARGET == HWY_AVX2
// Lane order: half 0's lanes 0 and 1, half 1's lanes 0 and 1, then the same of lanes 2 and 3 in
// the upper 128 bits, so that unpacking each 128-bit block's low (high) two words gives half 0
// (half 1) in its order.
struct W {
    __m256i raw;
};

KV_FN W hword(std::uint32_t v) { return {_mm256_set1_epi32(static_cast<int>(v))}; }
KV_FN W wxor(W a, W b) { return {_mm256_xor_si256(a.raw, b.raw)}; }
// The low 32 bits of the product.
KV_FN W wmul(W a, std::uint32_t b) { return {_mm256_mullo_epi32(a.raw, hword(b).raw)}; }
KV_FN W wadd(W a, std::uint32_t b) { return {_mm256_add_epi32(a.raw, hword(b).raw)}; }
template <int S>
KV_FN W wshr(W a) {
    return {_mm256_srli_epi32(a.raw, S)};
}
// The low 32 bits of a whole number held in a double (in the range of a 32-bit integer): the
// other targets' conversion (the same words in every lane, those out of range too), its four words
// of each half interleaved by pairs.
KV_FN W low_word(D whole) {
    const hn::Rebind<std::int32_t, DD> di32;
    const __m128i a = hn::DemoteTo(di32, whole.half[0]).raw;
    const __m128i b = hn::DemoteTo(di32, whole.half[1]).raw;
    return {_mm256_permute4x64_epi64(_mm256_set_m128i(b, a), 0xd8)};
}
// A word as a double: 2^52 with the word as its low mantissa bits, less 2^52, both exact. The
// unpacking puts 2^52's high word beside each word.
KV_FN D as_double(W w) {
    const __m256i high = _mm256_set1_epi32(0x43300000);
    D r;
    r.half[0] = hn::Vec<DD>{_mm256_castsi256_pd(_mm256_unpacklo_epi32(w.raw, high))};
    r.half[1] = hn::Vec<DD>{_mm256_castsi256_pd(_mm256_unpackhi_epi32(w.raw, high))};
    return sub(r, 0x1p52);
}
// A value's lanes' masks as one mask a word, in the words' order.
KV_FN __m256 word_mask(M m) {
    return _mm256_shuffle_ps(_mm256_castpd_ps(m.raw[0].raw), _mm256_castpd_ps(m.raw[1].raw), 0x88);
}
KV_FN W sel(M m, W yes, W no) {
    return {_mm256_castps_si256(
        _mm256_blendv_ps(_mm256_castsi256_ps(no.raw), _mm256_castsi256_ps(yes.raw), word_mask(m)))};
}
KV_FN M same_words(W a, W b) {
    const __m256i eq = _mm256_cmpeq_epi32(a.raw, b.raw);
    M r;
    r.raw[0] = hn::Mask<DD>{_mm256_castsi256_pd(_mm256_unpacklo_epi32(eq, eq))};
    r.raw[1] = hn::Mask<DD>{_mm256_castsi256_pd(_mm256_unpackhi_epi32(eq, eq))};
    return r;
}
// Whether all the lanes' words are the same, and the first of them.
KV_FN bool uniform(W w, std::uint64_t& first) {
    const auto word0 = static_cast<std::uint32_t>(_mm256_cvtsi256_si32(w.raw));
    first = word0;
    return _mm256_movemask_epi8(_mm256_cmpeq_epi32(w.raw, hword(word0).raw)) == -1;
}
#else
using W = U;

KV_FN W hword(std::uint32_t v) { return splat<U>(v); }
KV_FN W wxor(W a, W b) { KORVEL_EACH_HALF(W, hn::Xor(a.half[h], b.half[h])); }
// The low 32 bits of the product: the even 32-bit halves hold the words.
KV_FN W wmul(W a, std::uint32_t b) {
    W r;
    KORVEL_HALVES(r.half[h] =
                      hn::MulEven(hn::BitCast(DU32(), a.half[h]), hn::BitCast(DU32(), hn::Set(DU(), b))));
    return low32(r);
}
KV_FN W wadd(W a, std::uint32_t b) {
    W r;
    KORVEL_HALVES(r.half[h] = hn::Add(a.half[h], hn::Set(DU(), b)));
    return low32(r);
}
template <int S>
KV_FN W wshr(W a) {
    KORVEL_EACH_HALF(W, hn::ShiftRight<S>(a.half[h]));
}
// The low 32 bits of a whole number held in a double (in the range of a 32-bit integer).
KV_FN W low_word(D whole) {
    const hn::Rebind<std::int32_t, DD> di32;
    const hn::Rebind<std::uint32_t, DD> du32;
    KORVEL_EACH_HALF(W, hn::PromoteTo(DU(), hn::BitCast(du32, hn::DemoteTo(di32, whole.half[h]))));
}
// A word as a double: 2^52 with the word as its low mantissa bits, less 2^52, both exact.
KV_FN D as_double(W w) {
    D r;
    KORVEL_HALVES(r.half[h] = hn::BitCast(DD(), hn::Or(w.half[h], hn::Set(DU(), 0x4330000000000000ull))));
    return sub(r, 0x1p52);
}
// Whether all the lanes' words are the same, and the first of them.
KV_FN bool uniform(W w, std::uint64_t& first) {
    first = hn::GetLane(w.half[0]);
    return all(same_words(w, splat<U>(first)));
}
#endif

KV_FN W mix32(W x) {
    x = wxor(x, wshr<16>(x));
    x = wmul(x, 0x7feb352du);
    x = wxor(x, wshr<15>(x));
    x = wmul(x, 0x846ca68bu);
    return wxor(x, wshr<16>(x));
}

// mix32 of each of N words, each step taken for all of them before the next.
template <std::size_t N>
KV_FN void mix32_each(W (&w)[N]) {
#pragma GCC unroll 8
    for (std::size_t n = 0; n < N; ++n) w[n] = wxor(w[n], wshr<16>(w[n]));
#pragma GCC unroll 8
    for (std::size_t n = 0; n < N; ++n) w[n] = wmul(w[n], 0x7feb352du);
#pragma GCC unroll 8
    for (std::size_t n = 0; n < N; ++n) w[n] = wxor(w[n], wshr<15>(w[n]));
#pragma GCC unroll 8
    for (std::size_t n = 0; n < N; ++n) w[n] = wmul(w[n], 0x846ca68bu);
#pragma GCC unroll 8
    for (std::size_t n = 0; n < N; ++n) w[n] = wxor(w[n], wshr<16>(w[n]));
}

KV_FN W hash(W i, W j, std::uint32_t salt) {
    return mix32(wxor(wxor(wmul(i, 0x8da6b343u), wmul(j, 0xd8163841u)), hword(salt * 0xcb1ab31fu)));
}

// Dividing a whole number below 2^32 by 2^32 only moves its exponent: multiplying by 2^-32 is
// the same operation, without the cost of a division.
KV_FN D unit(W h, std::uint32_t k) { return mul(as_double(mix32(wxor(h, hword(k * 0x9e3779b9u)))), 0x1p-32); }

KV_FN D corner2(W a, W b, std::uint32_t salt) { return sub(mul(2.0, unit(hash(a, b, salt), 0)), 1.0); }

// hash3(i, j, k, salt): hash with the salt worked into k.
KV_FN W hash3(W i, W j, W k, std::uint32_t salt) {
    const W salted = wxor(hword(salt), wmul(k, 0x2c1b3c6du));
    return mix32(wxor(wxor(wmul(i, 0x8da6b343u), wmul(j, 0xd8163841u)), wmul(salted, 0xcb1ab31fu)));
}

KV_FN D corner3(W a, W b, W c, std::uint32_t salt) {
    return sub(mul(2.0, unit(hash3(a, b, c, salt), 0)), 1.0);
}

// ---- Shaping ----

KV_FN D round_half_away(D v) {
    const D a = vabs(v);
    D f = vtrunc(a);  // the truncation of a non-negative number is its floor
#if HWY_TARGET == HWY_AVX2
    // f + 1 where a's fraction reaches a half, else f + 0, which is f (never negative): an
    // and and an add in place of AVX2's blend.
    const M up = ge(sub(a, f), 0.5);
    D step;
    KORVEL_HALVES(step.half[h] = hn::IfThenElseZero(up.raw[h], hn::Set(DD(), 1.0)));
    f = add(f, step);
#else
    f = sel(ge(sub(a, f), 0.5), add(f, 1.0), f);
#endif
    // copysign(f, v): f has a clear sign bit.
    return bit_or(f, bit_and(v, splat(-0.0)));
}

KV_FN D smoothstep_weight(D t) { return mul(mul(t, t), sub(3.0, mul(2.0, t))); }

KV_FN D smooth_max(D a, D b, double k) {
    const D w = clamp01(add(splat(0.5), div(mul(0.5, sub(a, b)), k)));
    return add(add(b, mul(sub(a, b), w)), mul(mul(k, w), sub(1.0, w)));
}

// A lattice coordinate: the floor's low word and the fraction v - floor(v).
struct Lattice {
    D floor;
    W index;
    D fraction;
};

KV_FN Lattice lattice(D v) {
    const D f = vfloor(v);
    return {f, low_word(f), sub(v, f)};
}

// Where only a whole number is taken from a quotient by a constant b > 0 (its floor, or its
// rounding half away from zero), the product by the rounded reciprocal will do: it lies within
// two units in the last place of the rounded quotient, so both give the same whole number unless
// they lie that close to where the whole number changes (an integer for the floor, a half for
// the rounding). Quotients below 2^17 in magnitude have units below 2^-35; lanes within 2^-30 of
// a change, or larger or not numbers, take the division.
constexpr double kNearChange = 0x1p-30;
constexpr double kQuotientBound = 0x1p17;

// round_half_away(v / b).
KV_FN D rounded_quotient(D v, double b) {
    const D q = mul(v, splat(1.0 / b));
    const D a = vabs(q);
    const D half = vabs(sub(sub(a, vtrunc(a)), splat(0.5)));
    const M doubtful = ngt(half, kNearChange) | nlt(a, kQuotientBound);
    return round_half_away(any(doubtful) ? div(v, b) : q);
}

// The floor of v / b and its low word (the fraction is left out: zero).
KV_FN Lattice floored_quotient(D v, double b) {
    D q = mul(v, splat(1.0 / b));
    D f = vfloor(q);
    const D part = sub(q, f);
    const M doubtful = ngt(part, kNearChange) | nlt(part, 1.0 - kNearChange) | nlt(vabs(q), kQuotientBound);
    if (any(doubtful)) f = vfloor(div(v, b));
    return {f, low_word(f), splat(0.0)};
}

// ---- Kept cells ----

// What a thread keeps of the last lattice cell (or square) whose whole numbers all the lanes of a
// batch shared: a batch's points mostly lie in one cell, often the previous batch's. The values
// kept depend on nothing but the key (the cell's whole numbers, and what else the caller puts
// in), so a kept one is the very same.
template <typename Value, std::size_t N>
struct KeptCell {
    bool valid = false;
    std::array<std::uint64_t, N> key{};
    Value value;

    // Whether lanes that all lie in the cell `k` where `one` is set find it kept.
    bool holds(bool one, const std::array<std::uint64_t, N>& k) const { return one && valid && key == k; }
};

// Keeps `value` for the cell `k` where the lanes all lie in it (`one`).
template <typename Value, std::size_t N>
KV_FN void keep_cell(KeptCell<Value, N>& kept, bool one, const std::array<std::uint64_t, N>& k,
                     const Value& value) {
    if (!one) return;
    kept.valid = true;
    kept.key = k;
    copy_into(value, kept.value);
}

// ---- Values ----

// A vector's points' distances and materials.
struct Best {
    D d;
    U m;
};

KV_FN D length3(D x, D y, D z) { return vsqrt(add(add(mul(x, x), mul(y, y)), mul(z, z))); }

// ---- The exp ----

// Whether the vector exp gives the library's bits, checked once (lanes.cpp), and whether it does
// here.
bool ExpIsLibrarys();
KV_FN bool vector_exp() {
    static const bool ok = ExpIsLibrarys();
    return ok;
}

#endif  // KORVEL_LANE_TARGET

}  // namespace korvel::specimen_lanes::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // per-target include guard
