// The bare specimen at several points at once: 8 with AVX-512, 8 with AVX2 (a Wide value of two
// vectors, each step taken on both), 2 with NEON (SVE runs NEON's build). Each lane does the very
// operations `specimen_eval` does for one point, in the same order, so every lane's answer is bit
// for bit the scalar one.
//
// Written once with Highway and compiled for each target (this file includes itself through
// foreach_target.h), with the exact lane arithmetic of exact_lanes-inl.h. The tree is built with
// -ffp-contract=off; fused multiply-adds appear in two places only, the copy of the library's exp
// and the residuals that check a quotient, and only on targets where they are single
// instructions (elsewhere the division and the library stand in; AVX2 divides too). Minima and
// maxima take the library's choices on ties, signed zeros and NaN.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "core/scene/specimen/lanes.cpp"
#include "core/base/hwy_targets.hpp"  // before any Highway header

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/simd.hpp"
#include "core/scene/exact_lanes-inl.h"
#include "core/scene/specimen/grid.hpp"
#include "core/scene/specimen/lanes.hpp"

HWY_BEFORE_NAMESPACE();
namespace korvel::specimen_lanes::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if !KORVEL_LANE_TARGET
// Highway's portable baseline, which the build keeps only because it must have one, where the
// plain code stands in; and SVE, whose vectors have no size a struct could hold, where the entry
// points below run NEON's build instead (every SVE processor has NEON). Neither is ever called.
bool Vectorised() { return false; }
bool ExpVectorised() { return false; }
void EvalPoints(const SpecimenConfig&, const Vec3*, std::size_t, Sdf*) {}
void FreePaths(const SpecimenConfig&, const MarchingRays&, double, std::int64_t, SpecimenFinish, double*) {}
void March(const SpecimenConfig&, const TraceMarch&, double, double, std::int64_t, bool, SpecimenFinish,
           MarchStop*) {}
void ExpOctet(const double*, double*) {}
void QuotientOctet(const double*, double, double*) {}
void LaneQuotientOctet(const double*, const double*, double*) {}
#else

using namespace korvel::lanes::HWY_NAMESPACE;

// Every function of the vector code is inlined into its entry points.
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

// ---- The grid ----

struct Bars {
    double pitch;
    double half_width;
};

KV_FN D across(const Bars& b, D v) {
    return sub(vabs(sub(v, mul(rounded_quotient(v, b.pitch), b.pitch))), b.half_width);
}

KV_FN D bar_distance(D ax, D ay, D r) { return vmin(ax, ay, sub(RIM_INNER, r)); }

// bar_distance at grid-local (x, y) from its two axis terms. Within the rim by more than a
// pitch the rim term exceeds both axis terms (each at most half a pitch), so its root is left
// out; the result is the same number.
KV_FN D bar_distance_at(const Bars& bars, D ax, D ay, D x, D y) {
    const D square = add(mul(x, x), mul(y, y));
    const double inner = RIM_INNER - bars.pitch;
    if (inner > 0.0 && all(lt(square, inner * inner))) return vmin(ax, ay);
    return bar_distance(ax, ay, vsqrt(square));
}

// The counted cell of a lattice square, in every lane where `has` is set.
struct Cells {
    M has;
    D cx;
    D cy;
    D rx;
    D ry;
    D inverse_rx;  // 1 / rx and 1 / ry, for the quotients by them
    D inverse_ry;
    W h;
};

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

// Vector by vector. A whole-struct copy goes through memory in 16-byte pieces, which the next
// 32-byte loads of its vectors (AVX2) cannot take from the store buffer.
KV_FN void copy_into(const Cells& from, Cells& to) {
    KORVEL_HALVES({
        to.has.raw[h] = from.has.raw[h];
        to.cx.half[h] = from.cx.half[h];
        to.cy.half[h] = from.cy.half[h];
        to.rx.half[h] = from.rx.half[h];
        to.ry.half[h] = from.ry.half[h];
        to.inverse_rx.half[h] = from.inverse_rx.half[h];
        to.inverse_ry.half[h] = from.inverse_ry.half[h];
    });
#if HWY_TARGET == HWY_AVX2
    to.h.raw = from.h.raw;
#else
    KORVEL_HALVES(to.h.half[h] = from.h.half[h]);
#endif
}

KV_FN void work_out_cells(const Bars& bars, const Lattice& i, const Lattice& j, Cells& c);

// The cells of the lanes' cell squares (15 µm) among a mesh's bars: a kept square's (with the
// bars' pitch and width) where every lane lies in it. The cells are written where the caller
// keeps them: the struct holds eight vectors, too many to hand back by value without a copy
// through memory.
KV_FN void counted_cells(const Bars& bars, const Lattice& i, const Lattice& j, Cells& out) {
    static thread_local KeptCell<Cells, 4> kept;
    std::uint64_t i0 = 0;
    std::uint64_t j0 = 0;
    const bool one = uniform(i.index, i0) && uniform(j.index, j0);
    const std::array<std::uint64_t, 4> key{i0, j0, std::bit_cast<std::uint64_t>(bars.pitch),
                                           std::bit_cast<std::uint64_t>(bars.half_width)};
    if (kept.holds(one, key)) {
        copy_into(kept.value, out);
        return;
    }
    work_out_cells(bars, i, j, out);
    keep_cell(kept, one, key, out);
}

KV_FN void work_out_cells(const Bars& bars, const Lattice& i, const Lattice& j, Cells& c) {
    c.h = hash(i.index, j.index, 0xce11u);
    c.has = ngt(unit(c.h, 0), 0.35);
    c.rx = mul(add(splat(2.2), mul(0.8, unit(c.h, 3))), 1e-6);
    c.ry = mul(c.rx, add(splat(0.8), mul(0.2, unit(c.h, 4))));
    // (only the checked quotients take the inverses)
    c.inverse_rx = kCheckedQuotients ? div(splat(1.0), c.rx) : c.rx;
    c.inverse_ry = kCheckedQuotients ? div(splat(1.0), c.ry) : c.ry;
    c.cx = add(mul(add(i.floor, 0.5), CELL_LATTICE), mul(sub(unit(c.h, 1), 0.5), 6e-6));
    c.cy = add(mul(add(j.floor, 0.5), CELL_LATTICE), mul(sub(unit(c.h, 2), 0.5), 6e-6));
    // Only a cell whose centre is well clear of the bars counts.
    const D r = vsqrt(add(mul(c.cx, c.cx), mul(c.cy, c.cy)));
    c.has &= gt(bar_distance(across(bars, c.cx), across(bars, c.cy), r), 5e-6);
}

// b = m ? a : b, lane by lane.
KV_FN void pick(M m, const Cells& a, Cells& b) {
    b.has = (m & a.has) | (~m & b.has);
    b.cx = sel(m, a.cx, b.cx);
    b.cy = sel(m, a.cy, b.cy);
    b.rx = sel(m, a.rx, b.rx);
    b.ry = sel(m, a.ry, b.ry);
    b.inverse_rx = sel(m, a.inverse_rx, b.inverse_rx);
    b.inverse_ry = sel(m, a.inverse_ry, b.inverse_ry);
    b.h = sel(m, a.h, b.h);
}

// The cells at the lattice squares (i, j) where `same` is set and at (other, j) elsewhere:
// `here` itself when all lanes are the same, else the picked cells, worked out in `other_cells`.
KV_FN const Cells& neighbour_cells(const Bars& bars, M same, const Cells& here, const Lattice& i,
                                   const Lattice& j, Cells& other_cells) {
    if (all(same)) return here;
    counted_cells(bars, i, j, other_cells);
    pick(same, here, other_cells);
    return other_cells;
}

// One ripple lattice square's corners.
struct Square {
    D c00;
    D c10;
    D c01;
    D c11;
};

KV_FN void copy_into(const Square& from, Square& to) {
    KORVEL_HALVES({
        to.c00.half[h] = from.c00.half[h];
        to.c10.half[h] = from.c10.half[h];
        to.c01.half[h] = from.c01.half[h];
        to.c11.half[h] = from.c11.half[h];
    });
}

// The corners of the lanes' ripple squares (20 µm): a kept square's where every lane lies in it.
KV_FN void ripple_square(W i, W j, Square& out) {
    static thread_local KeptCell<Square, 2> kept;
    std::uint64_t i0 = 0;
    std::uint64_t j0 = 0;
    const bool one = uniform(i, i0) && uniform(j, j0);
    if (kept.holds(one, {i0, j0})) {
        copy_into(kept.value, out);
        return;
    }
    out.c00 = corner2(i, j, 31);
    out.c10 = corner2(wadd(i, 1u), j, 31);
    out.c01 = corner2(i, wadd(j, 1u), 31);
    out.c11 = corner2(wadd(i, 1u), wadd(j, 1u), 31);
    keep_cell(kept, one, {i0, j0}, out);
}

// The square at (i, j) where all lanes share `here`'s, else worked out in `other`.
KV_FN const Square& neighbour_square(bool same, const Square& here, W i, W j, Square& other) {
    if (same) return here;
    ripple_square(i, j, other);
    return other;
}

KV_FN D ripple_at(const Square& s, D sx, D sy) {
    const D top = add(s.c00, mul(sub(s.c10, s.c00), sx));
    const D bottom = add(s.c01, mul(sub(s.c11, s.c01), sx));
    return add(top, mul(sub(bottom, top), sy));
}

// ---- The library's exp, and quotients, eight values at a time ----

// The entry points for eight values take them a vector at a time (every target here holds a
// whole number of vectors in eight doubles).
void QuotientOctet(const double* a, double b, double* out) {
    for (std::size_t k = 0; k < kSpecimenLanes; k += lane_count()) {
        storeu(div(loadu(a + k), b), out + k);
    }
}

void LaneQuotientOctet(const double* a, const double* b, double* out) {
    for (std::size_t k = 0; k < kSpecimenLanes; k += lane_count()) {
        const D divisor = loadu(b + k);
        storeu(div(loadu(a + k), divisor, div(splat(1.0), divisor)), out + k);
    }
}

void ExpOctet(const double* x, double* out) {
    for (std::size_t k = 0; k < kSpecimenLanes; k += lane_count()) {
        storeu(exp_lanes(loadu(x + k)), out + k);
    }
}

// Whether the vector exp gives the library's bits: 2^17 arguments spread over the range the
// meniscus takes (-200 to 0; its bar terms stay below 1.6 mm) and its ends.
bool ExpIsLibrarys() {
    if (!HWY_NATIVE_FMA) return false;
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    double x[kSpecimenLanes];
    double y[kSpecimenLanes];
    for (int round = 0; round < (1 << 14); ++round) {
        for (double& v : x) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            v = -200.0 * static_cast<double>(state >> 11) * 0x1p-53;
        }
        if (round == 0) {
            x[0] = -0x1p-53;
            x[1] = -199.99999999999997;
        }
        ExpOctet(x, y);
        for (std::size_t k = 0; k < kSpecimenLanes; ++k) {
            if (std::bit_cast<std::uint64_t>(y[k]) != std::bit_cast<std::uint64_t>(std::exp(x[k])))
                return false;
        }
    }
    return true;
}

bool vector_exp() {
    static const bool ok = ExpIsLibrarys();
    return ok;
}

bool ExpVectorised() { return vector_exp(); }

// exp(-max(bar, 0) / 8 µm) of the three ice samples, exactly the library's: the vector exp
// where it gives the library's bits, one lane at a time otherwise.
struct Falloffs {
    D here;
    D x;
    D y;
};

KV_FN D falloff(D bar) {
    const D m = vmax(bar, splat(0.0));
    const D q = div(neg(m), 8e-6);
    const M flat = eq(m, 0.0);  // exp(±0) is exactly 1
    const D a = vabs(q);
    const M in_range = ge(a, 0x1p-54) & lt(a, 512.0);
    D e = splat(1.0);
    if (vector_exp() && all(in_range | flat)) {
        e = exp_lanes(q);
    } else {
        HWY_ALIGN double qs[kMaxLanes];
        store(q, qs);
        for (std::size_t k = 0; k < lane_count(); ++k) qs[k] = std::exp(qs[k]);
        e = load(qs);
    }
    return sel(flat, splat(1.0), e);
}

// One axis term of the bar distance usually decides all three, and then the falloffs are the
// same numbers.
KV_FN Falloffs meniscus(D bar, D bar_x, D bar_y) {
    const D here = falloff(bar);
    const D x = same_lanes(bar_x, bar) ? here : falloff(bar_x);
    const D y = same_lanes(bar_y, bar) ? here : (same_lanes(bar_y, bar_x) ? x : falloff(bar_y));
    return {here, x, y};
}

KV_FN D ice_top_from(D x, D y, D ripple, D falloff, const Cells& c) {
    D top = add(add(splat(FILM + 0.15e-6), mul(0.08e-6, ripple)), mul(4e-6, falloff));
    if (!any(c.has)) return top;
    const D ux = div(sub(x, c.cx), c.rx, c.inverse_rx);
    const D uy = div(sub(y, c.cy), c.ry, c.inverse_ry);
    const D u = add(mul(ux, ux), mul(uy, uy));
    const M bulge = c.has & lt(u, 1.6);
    if (!any(bulge)) return top;
    const D cell_top = add(add(splat(2e-6), mul(2e-6, vsqrt(vmax(sub(1.0, u), splat(0.0))))), 0.3e-6);
    const D b = sub(cell_top, mul(0.6e-6, vmax(sub(u, 1.0), splat(0.0))));
    return sel(bulge, smooth_max(top, b, 0.5e-6), top);
}

struct Ice {
    D top;
    D slope;
    Cells here;
};

KV_FN void work_out_ice(const Bars& bars, D x, D y, D ax, D ay, D bar, Ice& ice) {
    constexpr double step = 0.1e-6;
    const D xs = add(x, step);
    const D ys = add(y, step);
    const Lattice i = floored_quotient(x, CELL_LATTICE);
    const Lattice j = floored_quotient(y, CELL_LATTICE);
    const Lattice is = floored_quotient(xs, CELL_LATTICE);
    const Lattice js = floored_quotient(ys, CELL_LATTICE);
    Cells& here = ice.here;
    counted_cells(bars, i, j, here);
    const M same_i = same_words(is.index, i.index);
    const M same_j = same_words(js.index, j.index);
    Cells other_x;
    Cells other_y;
    const Cells& cells_x = neighbour_cells(bars, same_i, here, is, j, other_x);
    const Cells& cells_y = neighbour_cells(bars, same_j, here, i, js, other_y);

    const D bar_x = bar_distance_at(bars, across(bars, xs), ay, xs, y);
    const D bar_y = bar_distance_at(bars, ax, across(bars, ys), x, ys);

    const Lattice u = lattice(div(x, 20e-6));
    const Lattice v = lattice(div(y, 20e-6));
    const Lattice us = lattice(div(xs, 20e-6));
    const Lattice vs = lattice(div(ys, 20e-6));
    const D uw = smoothstep_weight(u.fraction);
    const D vw = smoothstep_weight(v.fraction);
    const D usw = smoothstep_weight(us.fraction);
    const D vsw = smoothstep_weight(vs.fraction);
    Square square;
    ripple_square(u.index, v.index, square);
    const D ripple = ripple_at(square, uw, vw);
    Square square_at_x;
    Square square_at_y;
    const Square& square_x =
        neighbour_square(all(same_words(us.index, u.index)), square, us.index, v.index, square_at_x);
    const Square& square_y =
        neighbour_square(all(same_words(vs.index, v.index)), square, u.index, vs.index, square_at_y);
    const D ripple_x = ripple_at(square_x, usw, vw);
    const D ripple_y = ripple_at(square_y, uw, vsw);

    const Falloffs falloff = meniscus(bar, bar_x, bar_y);
    const D top = ice_top_from(x, y, ripple, falloff.here, here);
    const D top_x = ice_top_from(xs, y, ripple_x, falloff.x, cells_x);
    const D top_y = ice_top_from(x, ys, ripple_y, falloff.y, cells_y);
    const D gx = div(sub(top_x, top), step);
    const D gy = div(sub(top_y, top), step);
    ice.top = top;
    ice.slope = vsqrt(add(add(splat(1.0), mul(gx, gx)), mul(gy, gy)));
}

KV_FN D length3(D x, D y, D z) { return vsqrt(add(add(mul(x, x), mul(y, y)), mul(z, z))); }

// ---- The tissue ----

// The usual block only (layout 0): its centre, noise salts and lattice hash; other blocks go to
// the scalar code.

// The eight corners of one lattice cell of value_noise3 (noise.hpp): corner n at
// (i + bit 0, j + bit 1, k + bit 2) of n.
struct Corners {
    D c[8];
};

KV_FN void work_out_corners(W i, W j, W k, std::uint32_t salt, Corners& out) {
#if HWY_TARGET == HWY_AVX2
    // The eight corners' hashes a step at a time, each step taken for all eight before the next
    // (eight registers of packed words). Each hash is a chain of six dependent multiplies, some
    // 70 cycles; written corner after corner, the processor overlaps only the few corners its
    // window reaches. Each corner's words take hash3's and unit's operations in their order.
    const W ia[2] = {wmul(i, 0x8da6b343u), wmul(wadd(i, 1u), 0x8da6b343u)};
    const W jb[2] = {wmul(j, 0xd8163841u), wmul(wadd(j, 1u), 0xd8163841u)};
    const W kc[2] = {wmul(wxor(hword(salt), wmul(k, 0x2c1b3c6du)), 0xcb1ab31fu),
                     wmul(wxor(hword(salt), wmul(wadd(k, 1u), 0x2c1b3c6du)), 0xcb1ab31fu)};
    W w[8];
#pragma GCC unroll 8
    for (std::size_t n = 0; n < 8; ++n) w[n] = wxor(wxor(ia[n & 1], jb[(n >> 1) & 1]), kc[n >> 2]);
    mix32_each(w);
#pragma GCC unroll 8
    for (std::size_t n = 0; n < 8; ++n) w[n] = wxor(w[n], hword(0u * 0x9e3779b9u));
    mix32_each(w);
#pragma GCC unroll 8
    for (std::size_t n = 0; n < 8; ++n) out.c[n] = sub(mul(2.0, mul(as_double(w[n]), 0x1p-32)), 1.0);
#else
    const W i1 = wadd(i, 1u);
    const W j1 = wadd(j, 1u);
    const W k1 = wadd(k, 1u);
    out.c[0] = corner3(i, j, k, salt);
    out.c[1] = corner3(i1, j, k, salt);
    out.c[2] = corner3(i, j1, k, salt);
    out.c[3] = corner3(i1, j1, k, salt);
    out.c[4] = corner3(i, j, k1, salt);
    out.c[5] = corner3(i1, j, k1, salt);
    out.c[6] = corner3(i, j1, k1, salt);
    out.c[7] = corner3(i1, j1, k1, salt);
#endif
}

KV_FN void copy_into(const Corners& from, Corners& to) {
#pragma GCC unroll 8
    for (std::size_t n = 0; n < 8; ++n) {
        KORVEL_HALVES(to.c[n].half[h] = from.c[n].half[h]);
    }
}

// The corners of the lanes' cells: a kept cell's where every lane lies in it. A batch's points
// often lie in one cell of the coarser octaves (the tissue's 60 µm, 15 µm and 1 µm ones): a cell
// is kept for each of four salts.
KV_FN const Corners& cell_corners(W i, W j, W k, std::uint32_t salt, Corners& out) {
    static thread_local KeptCell<Corners, 4> kept_of[4];
    KeptCell<Corners, 4>& kept = kept_of[salt & 3u];
    std::uint64_t i0 = 0;
    std::uint64_t j0 = 0;
    std::uint64_t k0 = 0;
    const bool one = uniform(i, i0) && uniform(j, j0) && uniform(k, k0);
    if (kept.holds(one, {salt, i0, j0, k0})) return kept.value;
    work_out_corners(i, j, k, salt, out);
    keep_cell(kept, one, {salt, i0, j0, k0}, out);
    return out;
}

// value_noise3 (noise.hpp), lane by lane, for coordinates below 2^31 in magnitude.
KV_FN D value_noise3(D x, D y, D z, std::uint32_t salt) {
    const Lattice cx = lattice(x);
    const Lattice cy = lattice(y);
    const Lattice cz = lattice(z);
    const D sx = smoothstep_weight(cx.fraction);
    const D sy = smoothstep_weight(cy.fraction);
    const D sz = smoothstep_weight(cz.fraction);
    Corners scratch;
    const Corners& c = cell_corners(cx.index, cy.index, cz.index, salt, scratch);
    D plane[2];
#pragma GCC unroll 2
    for (std::size_t k = 0; k < 2; ++k) {
        const D* q = c.c + 4 * k;
        const D top = add(q[0], mul(sub(q[1], q[0]), sx));
        const D bottom = add(q[2], mul(sub(q[3], q[2]), sx));
        plane[k] = add(top, mul(sub(bottom, top), sy));
    }
    return add(plane[0], mul(sub(plane[1], plane[0]), sz));
}

// specimen_detail::tissue_ellipsoid, grid-local.
KV_FN D tissue_ellipsoid(D x, D y, D z) {
    const D qx = sub(x, TISSUE_CENTRE.x);
    const D qy = sub(y, TISSUE_CENTRE.y);
    const D qz = sub(z, TISSUE_CENTRE.z);
    const D k = length3(div(qx, TISSUE_RADII.x), div(qy, TISSUE_RADII.y), div(qz, TISSUE_RADII.z));
    return mul(sub(k, 1.0), 70e-6);
}

// specimen_detail::tissue_distance, from its ellipsoid term.
KV_FN D tissue_distance(D x, D y, D z, D ellipsoid) {
    const D qx = sub(x, TISSUE_CENTRE.x);
    const D qy = sub(y, TISSUE_CENTRE.y);
    const D qz = sub(z, TISSUE_CENTRE.z);
    const D coarse = value_noise3(div(qx, 60e-6), div(qy, 60e-6), div(qz, 60e-6), 41);
    const D medium =
        value_noise3(div(mul(4.0, qx), 60e-6), div(mul(4.0, qy), 60e-6), div(mul(4.0, qz), 60e-6), 42);
    const D fine = value_noise3(div(qx, 1e-6), div(qy, 1e-6), div(qz, 1e-6), 43);
    const D finest = value_noise3(div(qx, 0.25e-6), div(qy, 0.25e-6), div(qz, 0.25e-6), 44);
    const D bumps =
        add(add(add(mul(12e-6, coarse), mul(2.5e-6, medium)), mul(0.15e-6, fine)), mul(0.05e-6, finest));
    return add(ellipsoid, bumps);
}

// The centre of a cell of the 12 µm lattice and its lipid droplet's draw, from its hash.
struct TissueCell {
    D cx;
    D cy;
    D cz;
    D lipid_draw;
};

KV_FN void work_out_tissue_cell(const Lattice& i, const Lattice& j, const Lattice& k, double cell,
                                TissueCell& out) {
    const W h = hash3(i.index, j.index, k.index, 0x7155u);
    out.cx = mul(add(add(i.floor, 0.3), mul(0.4, unit(h, 1))), cell);
    out.cy = mul(add(add(j.floor, 0.3), mul(0.4, unit(h, 2))), cell);
    out.cz = mul(add(add(k.floor, 0.3), mul(0.4, unit(h, 3))), cell);
    out.lipid_draw = unit(h, 4);
}

KV_FN void copy_into(const TissueCell& from, TissueCell& to) {
    KORVEL_HALVES({
        to.cx.half[h] = from.cx.half[h];
        to.cy.half[h] = from.cy.half[h];
        to.cz.half[h] = from.cz.half[h];
        to.lipid_draw.half[h] = from.lipid_draw.half[h];
    });
}

// The lanes' cells of the 12 µm lattice: a kept cell's where every lane lies in it (the whole
// numbers are below 2^31 in magnitude here, so their words are the numbers).
KV_FN const TissueCell& tissue_cell(const Lattice& i, const Lattice& j, const Lattice& k, double cell,
                                    TissueCell& out) {
    static thread_local KeptCell<TissueCell, 3> kept;
    std::uint64_t i0 = 0;
    std::uint64_t j0 = 0;
    std::uint64_t k0 = 0;
    const bool one = uniform(i.index, i0) && uniform(j.index, j0) && uniform(k.index, k0);
    if (kept.holds(one, {i0, j0, k0})) return kept.value;
    work_out_tissue_cell(i, j, k, cell, out);
    keep_cell(kept, one, {i0, j0, k0}, out);
    return out;
}

// specimen_detail::tissue_material: a nucleus or a lipid droplet of the 12 µm cell lattice, or
// cytoplasm.
KV_FN U tissue_material(D x, D y, D z) {
    constexpr double cell = 12e-6;
    TissueCell scratch;
    const TissueCell& c = tissue_cell(floored_quotient(x, cell), floored_quotient(y, cell),
                                      floored_quotient(z, cell), cell, scratch);
    const D px = sub(x, c.cx);
    const D py = sub(y, c.cy);
    const D pz = sub(z, c.cz);
    const M nucleus = lt(length3(px, py, pz), 2.8e-6);
    const M lipid = ~nucleus & lt(c.lipid_draw, 0.3) & lt(length3(sub(px, 4e-6), py, pz), 0.8e-6);
    U m = splat<U>(static_cast<std::uint32_t>(Material::Cytoplasm));
    m = sel(lipid, splat<U>(static_cast<std::uint32_t>(Material::Lipid)), m);
    return sel(nucleus, splat<U>(static_cast<std::uint32_t>(Material::Nucleus)), m);
}

// The material inside the counted cell at each point: Void outside it.
KV_FN U cell_material(D x, D y, D z, const Cells& c) {
    const U void_word = splat<U>(static_cast<std::uint32_t>(Material::Void));
    if (!any(c.has)) return void_word;
    const D dx = sub(x, c.cx);
    const D dy = sub(y, c.cy);
    const D dz = sub(z, 2e-6);
    const D ex = div(dx, c.rx, c.inverse_rx);
    const D ey = div(dy, c.ry, c.inverse_ry);
    const D ez = div(dz, 2e-6);
    const M inside = c.has & ngt(add(add(mul(ex, ex), mul(ey, ey)), mul(ez, ez)), 1.0);
    if (!any(inside)) return void_word;

    const D nx = mul(mul(0.4, c.rx), sub(unit(c.h, 1), 0.5));
    const D ny = mul(mul(0.4, c.ry), sub(unit(c.h, 2), 0.5));
    const M nucleus = lt(length3(sub(dx, nx), sub(dy, ny), sub(dz, 0.1e-6)), 0.9e-6);
    M lipid = none();
    M open = ~nucleus;
    for (std::uint32_t k = 0; k < 2; ++k) {
        const D lx = mul(mul(1.2, c.rx), sub(unit(c.h, 10 + k), 0.5));
        const D ly = mul(mul(1.2, c.ry), sub(unit(c.h, 20 + k), 0.5));
        const M here = open & lt(length3(sub(dx, lx), sub(dy, ly), sub(dz, -0.5e-6)), 0.3e-6);
        lipid |= here;
        open &= ~here;
    }
    U m = splat<U>(static_cast<std::uint32_t>(Material::Cytoplasm));
    m = sel(lipid, splat<U>(static_cast<std::uint32_t>(Material::Lipid)), m);
    m = sel(nucleus, splat<U>(static_cast<std::uint32_t>(Material::Nucleus)), m);
    return sel(inside, m, void_word);
}

struct Best {
    D d;
    U m;
};

// What one grid's distance takes from the points' (x, y) alone, each part worked out when a
// point first needs it.
struct GridColumns {
    bool have_bars;
    bool have_ice;
    bool have_holes;
    D ax;   // across(x) and across(y)
    D ay;
    D bar;  // bar_distance
    Ice ice;
    D holes;  // distance term of the film holes
};

// What the specimen's distance takes from a vector's points' (x, y) alone. Rays often ask for
// batches one after another whose lanes keep their (x, y): rays straight down the holder, the
// samples below their hits, the vertical pairs of their normals. Each thread keeps the last
// columns of each value of a batch (a batch of kSpecimenLanes points is one value on AVX-512 and
// AVX2, four with NEON), keyed on the bits of every x and y and on the grids, and reuses them;
// every value is computed by the same expressions either way. Thread storage starts zeroed:
// invalid.
struct LaneColumns {
    bool valid;
    bool have_chip;
    bool have_r2;  // r[1] and pocket[1] worked out
    std::uint32_t mesh[2];
    Film film[2];
    Load load[2];
    D x;
    D y;
    M far;  // points beyond a metre of the holder (or not numbers), left to the scalar code
    D gx[2];  // grid-local coordinates and radii
    D gy[2];
    D r[2];
    D pocket[2];  // r - CLIP_OUTER
    D r2_floor;   // |gx[1]|, never above r[1]
    D rim;        // r1 - PLATE_RADIUS
    D pt_x;       // the platinum target's two axis terms
    D pt_y;
    D chip_dx;
    D chip_x;  // |chip_dx| - SLOT_BOUND
    D chip_r;  // the chip's planar distance - SLOT_BOUND
    GridColumns grid[2];
};

// One kept set of columns per value of a batch.
constexpr std::size_t kColumnSlots = kSpecimenLanes;
thread_local LaneColumns t_columns[kColumnSlots];

// The slot of the vector at `at` (in points from the start of the batch or ray list).
KV_FN std::size_t column_slot(std::size_t at) {
    const std::size_t per_batch = std::max<std::size_t>(1, kSpecimenLanes / lane_count());
    return (at / lane_count()) % per_batch;
}

KV_FN void work_out_r2(LaneColumns& c) {
    c.r[1] = vsqrt(add(mul(c.gx[1], c.gx[1]), mul(c.gy[1], c.gy[1])));
    c.pocket[1] = sub(c.r[1], CLIP_OUTER);
    c.have_r2 = true;
}

KV_FN LaneColumns& columns_at(const SpecimenConfig& config, D x, D y, std::size_t slot) {
    LaneColumns& c = t_columns[slot];
    const GridConfig* grids[2] = {&config.grid1, &config.grid2};
    bool same = c.valid && same_lanes(x, c.x) && same_lanes(y, c.y);
    for (int g = 0; g < 2 && same; ++g) {
        same = c.mesh[g] == grids[g]->mesh && c.film[g] == grids[g]->film && c.load[g] == grids[g]->load;
    }
    if (same) return c;
    c.valid = true;
    c.have_chip = false;
    c.x = x;
    c.y = y;
    c.far = ~(lt(vabs(x), 1.0) & lt(vabs(y), 1.0));
    static_assert(GRID1_POSITION.x == 0.0 && GRID1_POSITION.y == 0.0, "grid site 1 is the holder centre");
    const Vec2 sites[2] = {GRID1_POSITION, GRID2_POSITION};
    for (int g = 0; g < 2; ++g) {
        c.mesh[g] = grids[g]->mesh;
        c.film[g] = grids[g]->film;
        c.load[g] = grids[g]->load;
        c.gx[g] = sub(x, sites[g].x);
        c.gy[g] = sub(y, sites[g].y);
        c.grid[g].have_bars = false;
        c.grid[g].have_ice = false;
        c.grid[g].have_holes = false;
    }
    c.r[0] = vsqrt(add(mul(c.gx[0], c.gx[0]), mul(c.gy[0], c.gy[0])));
    c.pocket[0] = sub(c.r[0], CLIP_OUTER);
    c.rim = sub(c.r[0], PLATE_RADIUS);
    // Grid site 2's radius waits until a point may need it. Its floor: the rounded root of a
    // sum of rounded squares is never below the root of one rounded square, which is |gx|
    // exactly (gx is 0 or far above the range where its square underflows).
    c.have_r2 = false;
    c.r2_floor = vabs(c.gx[1]);
    c.pt_x = sub(vabs(sub(x, PT_TARGET_POSITION.x)), PT_TARGET_HALF.x);
    c.pt_y = sub(vabs(sub(y, PT_TARGET_POSITION.y)), PT_TARGET_HALF.y);
    c.chip_dx = sub(x, CHIP_POSITION.x);
    c.chip_x = sub(vabs(c.chip_dx), SLOT_BOUND);
    return c;
}

// One grid, grid-local, with each point's radius and columns.
KV_FN Best grid_lanes(const GridConfig& grid, GridColumns& col, D x, D y, D z, D r) {
    const Bars bars{25.4e-3 / static_cast<double>(grid.mesh), specimen_detail::bar_width(grid.mesh) / 2.0};
    if (!col.have_bars) {
        col.ax = across(bars, x);
        col.ay = across(bars, y);
        col.bar = bar_distance(col.ax, col.ay, r);
        col.have_bars = true;
    }

    // Clip ring and bars.
    const D clip = vmax(sub(CLIP_INNER, r), sub(r, CLIP_OUTER), sub(-30e-6, z), sub(z, CLIP_TOP));
    const D bars_d = vmax(col.bar, z, sub(-BAR_THICKNESS, z), sub(r, GRID_RADIUS));
    Best best{vmin(clip, bars_d), splat<U>(static_cast<std::uint32_t>(Material::Copper))};

    // Ice, where it may beat the copper.
    const D ice_bound = vmax(neg(z), sub(r, CLIP_INNER));
    const bool cells = grid.load == Load::cells;
    const M with_ice = cells ? lt(ice_bound, best.d) : none();
    D ice = splat(0.0);
    if (any(with_ice)) {
        if (!col.have_ice) {
            work_out_ice(bars, x, y, col.ax, col.ay, col.bar, col.ice);
            col.have_ice = true;
        }
        ice = vmax(div(sub(z, col.ice.top), col.ice.slope), neg(z), sub(r, CLIP_INNER));
    }

    // Support film.
    if (grid.film != Film::none) {
        D f = sub(vabs(sub(z, 10e-9)), 10e-9);
        const U carbon = splat<U>(static_cast<std::uint32_t>(Material::Carbon));
        if (grid.film == Film::holey) {
            const M beaten_by_ice = with_ice & gt(vmax(f, sub(r, GRID_RADIUS)), ice);
            const M film = ~beaten_by_ice;
            if (any(film)) {
                if (!col.have_holes) {
                    const D wx = sub(x, mul(rounded_quotient(x, HOLE_PITCH), HOLE_PITCH));
                    const D wy = sub(y, mul(rounded_quotient(y, HOLE_PITCH), HOLE_PITCH));
                    col.holes = sub(HOLE_RADIUS, vsqrt(add(mul(wx, wx), mul(wy, wy))));
                    col.have_holes = true;
                }
                f = vmax(f, col.holes);
                f = vmax(f, sub(r, GRID_RADIUS));
                const M nearer = film & lt(f, best.d);
                best.d = sel(nearer, f, best.d);
                best.m = sel(nearer, carbon, best.m);
            }
        } else {
            f = vmax(f, sub(r, GRID_RADIUS));
            const M nearer = lt(f, best.d);
            best.d = lesser(nearer, f, best.d);
            best.m = sel(nearer, carbon, best.m);
        }
    }

    // The ice, and the cell inside it. (Where it is nearer, the ice was worked out above: the
    // copper distance only falls after that.)
    if (cells) {
        const M nearer = lt(ice_bound, best.d) & lt(ice, best.d);
        if (any(nearer)) {
            const U m = cell_material(x, y, z, col.ice.here);
            const M is_void = same_words(m, splat<U>(static_cast<std::uint32_t>(Material::Void)));
            best.d = sel(nearer, ice, best.d);
            best.m =
                sel(nearer, sel(is_void, splat<U>(static_cast<std::uint32_t>(Material::Ice)), m), best.m);
        }
    } else if (grid.load == Load::tissue) {
        // The tissue block, where its bumps may bring it nearer.
        const D ellipsoid = tissue_ellipsoid(x, y, z);
        const M maybe = lt(sub(ellipsoid, specimen_detail::kTissueBumpBound), best.d);
        if (any(maybe)) {
            const D t = tissue_distance(x, y, z, ellipsoid);
            const M nearer = maybe & lt(t, best.d);
            if (any(nearer)) {
                best.d = sel(nearer, t, best.d);
                best.m = sel(nearer, tissue_material(x, y, z), best.m);
            }
        }
    }
    return best;
}

// The specimen at a vector's points; lanes set in `scalar` are left to the scalar code.
KV_FN Best specimen_kernel(const SpecimenConfig& config, D x, D y, D z, std::size_t slot, M& scalar) {
    LaneColumns& c = columns_at(config, x, y, slot);
    // Points beyond a metre of the holder (or not numbers) are left to the scalar code, which
    // keeps every lattice index of the vector code within 32 bits.
    scalar = c.far | nlt(vabs(z), 1.0);

    // Plate and platinum target.
    const D pocket1 = vmax(c.pocket[0], sub(POCKET_BOTTOM, z));
    const D upper = vmax(sub(z, PLATE_TOP), neg(pocket1));
    // Pocket 2's term, from grid site 2's radius floor, is below the terms before it in every
    // lane far from that site: it cannot change the maximum.
    if (!c.have_r2 && !all(lt(neg(vmax(sub(c.r2_floor, CLIP_OUTER), sub(POCKET_BOTTOM, z))), upper))) {
        work_out_r2(c);
    }
    const D plate =
        c.have_r2 ? vmax(upper, neg(vmax(c.pocket[1], sub(POCKET_BOTTOM, z))), c.rim) : vmax(upper, c.rim);
    Best best{plate, splat<U>(static_cast<std::uint32_t>(Material::Aluminium))};
    const D pt = vmax(c.pt_x, c.pt_y, z, sub(PLATE_TOP, z));
    const M on_pt = lt(pt, best.d);
    best.d = lesser(on_pt, pt, best.d);
    best.m = sel(on_pt, splat<U>(static_cast<std::uint32_t>(Material::PlatinumSputter)), best.m);

    // The chip is left to the scalar code wherever it could be nearer.
    const M chip_near = nge(c.chip_x, best.d);
    if (any(chip_near)) {
        if (!c.have_chip) {
            const D chip_dy = sub(y, CHIP_POSITION.y);
            c.chip_r = sub(vsqrt(add(mul(c.chip_dx, c.chip_dx), mul(chip_dy, chip_dy))), SLOT_BOUND);
            c.have_chip = true;
        }
        scalar = scalar | (chip_near & lt(c.chip_r, best.d));
    }

    // The grids, each where it could be nearer; grids turned in their pocket or carrying other
    // cells or another tissue block than the usual ones go to the scalar code.
    const GridConfig* grids[2] = {&config.grid1, &config.grid2};
    for (int g = 0; g < 2; ++g) {
        if (g == 1 && !c.have_r2) {
            if (!any(lt(sub(c.r2_floor, SLOT_BOUND), best.d) & ~scalar)) continue;
            work_out_r2(c);
        }
        const M near = lt(sub(c.r[g], SLOT_BOUND), best.d) & ~scalar;
        if (!any(near)) continue;
        if (!grid_as_built(*grids[g])) {
            scalar = scalar | near;
            continue;
        }
        const Best s = grid_lanes(*grids[g], c.grid[g], c.gx[g], c.gy[g], z, c.r[g]);
        const M nearer = near & lt(s.d, best.d);
        best.d = sel(nearer, s.d, best.d);
        best.m = sel(nearer, s.m, best.m);
    }

    return best;
}

static_assert(sizeof(Vec3) == 3 * sizeof(double) && std::is_standard_layout_v<Vec3>);
static_assert(sizeof(Sdf) == 16 && offsetof(Sdf, d) == 0 && offsetof(Sdf, m) == 8);

// A vector's points' x, y and z (idle lanes read as zero).
struct Points {
    D x;
    D y;
    D z;
};

KV_FN Points load_points(const Vec3* p, std::size_t count) {
    Points q;
    if (count == lane_count()) {
        KORVEL_HALVES(
            hn::LoadInterleaved3(DD(), &p[h * half_count()].x, q.x.half[h], q.y.half[h], q.z.half[h]));
        return q;
    }
    HWY_ALIGN double xs[kMaxLanes] = {};
    HWY_ALIGN double ys[kMaxLanes] = {};
    HWY_ALIGN double zs[kMaxLanes] = {};
    for (std::size_t k = 0; k < count; ++k) {
        xs[k] = p[k].x;
        ys[k] = p[k].y;
        zs[k] = p[k].z;
    }
    return {load(xs), load(ys), load(zs)};
}

// Stores a vector's answers as Sdfs (a double, then the material in the next 64-bit word).
KV_FN void store_sdfs(Sdf* out, std::size_t count, const Best& best) {
    if (count == lane_count()) {
        KORVEL_HALVES(hn::StoreInterleaved2(hn::BitCast(DU(), best.d.half[h]), best.m.half[h], DU(),
                                            reinterpret_cast<std::uint64_t*>(out + h * half_count())));
        return;
    }
    HWY_ALIGN double ds[kMaxLanes];
    HWY_ALIGN std::uint64_t ms[kMaxLanes];
    store(best.d, ds);
    store(best.m, ms);
    for (std::size_t k = 0; k < count; ++k) out[k] = {ds[k], static_cast<Material>(ms[k])};
}

KV_FN Best load_sdfs(const Sdf* s, std::size_t count) {
    HWY_ALIGN double ds[kMaxLanes] = {};
    HWY_ALIGN std::uint64_t ms[kMaxLanes] = {};
    for (std::size_t k = 0; k < count; ++k) {
        ds[k] = s[k].d;
        ms[k] = static_cast<std::uint32_t>(s[k].m);
    }
    return {load(ds), load(ms)};
}

void EvalPoints(const SpecimenConfig& config, const Vec3* p, std::size_t n, Sdf* out) {
    const std::size_t lanes = lane_count();
    for (std::size_t from = 0; from < n; from += lanes) {
        const std::size_t count = std::min(lanes, n - from);
        const Points q = load_points(p + from, count);
        M scalar = none();
        const Best best = specimen_kernel(config, q.x, q.y, q.z, column_slot(from), scalar);
        store_sdfs(out + from, count, best);
        for (std::uint64_t left = bits_of(scalar & first(count)); left != 0; left &= left - 1) {
            const std::size_t k = from + static_cast<std::size_t>(std::countr_zero(left));
            out[k] = specimen_eval(config, p[k]);
        }
    }
}

// Whether a ball was made for what the finish adds.
KV_FN bool made_for(const BallLanes* ball, const SpecimenFinish& finish) {
    return ball != nullptr && ball->index != 0 && ball->index == finish.index &&
           ball->scene == finish.scene && ball->bodies == finish.bodies;
}

// The squares of the points' distances from a ball's centre.
KV_FN D squared_from(const BallLanes& ball, D x, D y, D z) {
    const D dx = sub(x, ball.centre.x);
    const D dy = sub(y, ball.centre.y);
    const D dz = sub(z, ball.centre.z);
    return add(add(mul(dx, dx), mul(dy, dy)), mul(dz, dz));
}

// Where finish's ball serves the `parts` vectors of a batch of `count` points (all but the last
// vector full) holding `best`: the coats added to them as the scene's list adds them with no
// removal pending, and true. The test is the scene's own (its ball_room): each point lies inside
// the ball by more than the coats' reach and -s from the removals, s from the rest, widened far
// beyond their rounding (and a root's).
KV_FN bool coats_ball_takes(const SpecimenFinish& finish, const D* x, const D* y, const D* z,
                            std::size_t parts, std::size_t count, Best* best) {
    CoatsBall* const ball = finish.ball;
    if (!made_for(ball, finish)) return false;
    const std::size_t width = lane_count();
    for (std::size_t h = 0; h < parts; ++h) {
        const D s = best[h].d;
        const D widen = add(mul(add(vabs(s), ball->reach), 1e-9), 1e-12);
        const D room = vmin(sub(splat(ball->removals), add(sub(splat(ball->reach), s), widen)),
                            sub(splat(ball->others), add(add(s, ball->reach), widen)));
        const D squared = squared_from(*ball, x[h], y[h], z[h]);
        const M inside = gt(room, 0.0) & ge(mul(room, room), mul(squared, 1.0 + 4e-9));
        if (!all(inside | ~first(std::min(width, count - h * width)))) return false;
    }
    for (std::size_t h = 0; h < parts; ++h) {
        for (std::size_t c = 0; c < ball->thickness.size(); ++c) {
            best[h].m = sel(gt(best[h].d, 0.0), splat<U>(ball->material[c]), best[h].m);
            best[h].d = sub(best[h].d, ball->thickness[c]);
        }
    }
    ball->served = true;
    return true;
}

// The values of a batch of kSpecimenLanes points: one with AVX-512 and AVX2, four with NEON.
constexpr std::size_t kParts = kSpecimenLanes > kMaxLanes ? kSpecimenLanes / kMaxLanes : 1;

// The needle's distance and material (without cuts) at a vector of points, as the scene works
// them out; false where a lane's shape or adaptor distance is not a number (NaN may take another
// path through the scene's minima and maxima).
KV_FN bool needle_lanes(const NeedleLanes& n, D x, D y, D z, M lanes, Best& out) {
    const D vx = sub(x, n.tip.x);
    const D vy = sub(y, n.tip.y);
    const D vz = sub(z, n.tip.z);
    const D h = add(add(mul(vx, n.axis.x), mul(vy, n.axis.y)), mul(vz, n.axis.z));
    // Behind the tip, the tip sphere; else the cone and the shaft.
    const D sphere = sub(vsqrt(add(add(mul(vx, vx), mul(vy, vy)), mul(vz, vz))), n.tip_radius);
    const D rx = sub(vx, mul(h, n.axis.x));
    const D ry = sub(vy, mul(h, n.axis.y));
    const D rz = sub(vz, mul(h, n.axis.z));
    const D radial = vsqrt(add(add(mul(rx, rx), mul(ry, ry)), mul(rz, rz)));
    const D cone = mul(sub(sub(radial, n.tip_radius), mul(h, n.cone_tan)), n.cone_cos);
    const D shaft = sub(radial, n.shaft_radius);
    const D shape = sel(lt(h, 0.0), sphere, vmax(cone, shaft));
    M numbers = number(sphere) & number(cone) & number(shaft);
    out.d = shape;
    out.m = splat<U>(n.needle_material);
    if (n.adaptor) {
        const D dx = sub(x, n.adaptor_centre.x);
        const D dy = sub(y, n.adaptor_centre.y);
        const D dz = sub(z, n.adaptor_centre.z);
        D q[3];
        for (int i = 0; i < 3; ++i) {
            const Vec3 a = n.adaptor_axes[i];
            q[i] = sub(vabs(add(add(mul(dx, a.x), mul(dy, a.y)), mul(dz, a.z))), n.adaptor_half[i]);
        }
        const D m0 = vmax(q[0], splat(0.0));
        const D m1 = vmax(q[1], splat(0.0));
        const D m2 = vmax(q[2], splat(0.0));
        const D adaptor = add(vsqrt(add(add(mul(m0, m0), mul(m1, m1)), mul(m2, m2))),
                              vmin(vmax(q[0], q[1], q[2]), splat(0.0)));
        numbers = numbers & number(q[0]) & number(q[1]) & number(q[2]) & number(adaptor);
        // At equal distance the needle wins over its adaptor.
        const M nearer = lt(adaptor, shape);
        out.d = sel(nearer, adaptor, shape);
        out.m = sel(nearer, splat<U>(n.adaptor_material), out.m);
    }
    return all(numbers | ~lanes);
}

// Where finish's needle ball serves the `parts` vectors of a batch of `count` points (all but the
// last vector full) holding `best`: the needle in their place, and true. The test is the scene's
// own: at each point the needle, raised by the coats' reach and widened far beyond its rounding,
// lies below what the point holds, and the point lies inside the ball by more than that.
KV_FN bool needle_ball_takes(const SpecimenFinish& finish, const D* x, const D* y, const D* z,
                             std::size_t parts, std::size_t count, Best* best) {
    NeedleBallLanes* const ball = finish.needle_ball;
    if (finish.needle == nullptr || !made_for(ball, finish)) return false;
    const std::size_t width = lane_count();
    Best needle[kParts];
    for (std::size_t h = 0; h < parts; ++h) {
        const M lanes = first(std::min(width, count - h * width));
        if (!needle_lanes(*finish.needle, x[h], y[h], z[h], lanes, needle[h])) return false;
        const D d = needle[h].d;
        const D raised = add(add(d, ball->reach), add(mul(add(vabs(d), ball->reach), 1e-9), 1e-12));
        const D room = sub(splat(ball->others), raised);
        const D squared = squared_from(*ball, x[h], y[h], z[h]);
        const M inside =
            lt(raised, best[h].d) & gt(room, 0.0) & lt(mul(squared, 1.0 + 4e-9), mul(room, room));
        if (!all(inside | ~lanes)) return false;
    }
    std::copy(needle, needle + parts, best);
    ball->served = true;
    return true;
}

// A vector of samples' distances and materials, with the scalar code in `scalar` lanes and the
// scene added by `finish`; `count` lanes are in use.
KV_FN Best sample_lanes(const SpecimenConfig& config, D x, D y, D z, std::size_t count, std::size_t slot,
                        SpecimenFinish finish) {
    M scalar = none();
    Best best = specimen_kernel(config, x, y, z, slot, scalar);
    scalar &= first(count);
    if (!any(scalar) && finish.apply == nullptr) return best;
    if (!any(scalar) && (coats_ball_takes(finish, &x, &y, &z, 1, count, &best) ||
                         needle_ball_takes(finish, &x, &y, &z, 1, count, &best))) {
        return best;
    }
    HWY_ALIGN double xs[kMaxLanes];
    HWY_ALIGN double ys[kMaxLanes];
    HWY_ALIGN double zs[kMaxLanes];
    store(x, xs);
    store(y, ys);
    store(z, zs);
    Vec3 p[kMaxLanes];
    Sdf s[kMaxLanes];
    for (std::size_t k = 0; k < count; ++k) p[k] = {xs[k], ys[k], zs[k]};
    store_sdfs(s, count, best);
    for (std::uint64_t left = bits_of(scalar); left != 0; left &= left - 1) {
        const int k = std::countr_zero(left);
        s[k] = specimen_eval(config, p[k]);
    }
    if (finish.apply != nullptr) finish.apply(finish.context, p, count, s);
    return load_sdfs(s, count);
}

// sample_lanes for the `parts` vectors of a batch of `count` points (all but the last vector
// full) that starts `at` points into its list, with the scene added by `finish` once for the
// whole batch: its search for the edits near the points is made once, not once a vector.
KV_FN void sample_batch(const SpecimenConfig& config, const D* x, const D* y, const D* z, std::size_t parts,
                        std::size_t count, std::size_t at, SpecimenFinish finish, Best* best) {
    const std::size_t width = lane_count();
    M scalar[kParts];
    bool vector = true;  // no lane takes the scalar code
    for (std::size_t h = 0; h < parts; ++h) {
        scalar[h] = none();
        best[h] = specimen_kernel(config, x[h], y[h], z[h], column_slot(at + h * width), scalar[h]);
        scalar[h] &= first(std::min(width, count - h * width));
        vector = vector && !any(scalar[h]);
    }
    if (vector && (finish.apply == nullptr || coats_ball_takes(finish, x, y, z, parts, count, best) ||
                   needle_ball_takes(finish, x, y, z, parts, count, best))) {
        return;
    }
    HWY_ALIGN double xs[kParts * kMaxLanes];
    HWY_ALIGN double ys[kParts * kMaxLanes];
    HWY_ALIGN double zs[kParts * kMaxLanes];
    for (std::size_t h = 0; h < parts; ++h) {
        store(x[h], xs + h * width);
        store(y[h], ys + h * width);
        store(z[h], zs + h * width);
    }
    Vec3 p[kParts * kMaxLanes];
    Sdf s[kParts * kMaxLanes];
    for (std::size_t k = 0; k < count; ++k) p[k] = {xs[k], ys[k], zs[k]};
    for (std::size_t h = 0; h < parts; ++h) {
        const std::size_t from = h * width;
        store_sdfs(s + from, std::min(width, count - from), best[h]);
        for (std::uint64_t left = bits_of(scalar[h]); left != 0; left &= left - 1) {
            const std::size_t k = from + static_cast<std::size_t>(std::countr_zero(left));
            s[k] = specimen_eval(config, p[k]);
        }
    }
    if (finish.apply != nullptr) finish.apply(finish.context, p, count, s);
    for (std::size_t h = 0; h < parts; ++h) {
        const std::size_t from = h * width;
        best[h] = load_sdfs(s + from, std::min(width, count - from));
    }
}

// The rays of one round of a march, one array per field.
struct RoundRays {
    std::vector<double> ox, oy, oz, dx, dy, dz, t;
    std::vector<std::int64_t> steps, id;

    // Room for n rays and a vector past them (keep() may store whole vectors).
    void reserve(std::size_t n) {
        for (auto* v : {&ox, &oy, &oz, &dx, &dy, &dz, &t}) v->resize(n + kMaxLanes);
        steps.resize(n + kMaxLanes);
        id.resize(n + kMaxLanes);
    }
};

// Which lanes of a vector of rays go on to the next round: each field's lanes of `next` are
// written from `at` on, in order, by keep(), which returns how many.
#if HWY_TARGET == HWY_AVX2
// AVX2 has no compress instruction. Highway's stands in with a table of word orders that it
// builds on the stack at every call (512 bytes); here the table is built once, and the order for
// each vector's mask is looked up once for all its rays' fields. Lane k is the 32-bit words 2k and
// 2k + 1; the kept lanes come first, in order.
struct PackOrders {
    std::uint32_t words[16][8];
};

constexpr PackOrders pack_orders() {
    PackOrders t{};
    for (unsigned bits = 0; bits < 16; ++bits) {
        unsigned to = 0;
        for (unsigned k = 0; k < 4; ++k) {
            if (((bits >> k) & 1u) == 0) continue;
            t.words[bits][2 * to] = 2 * k;
            t.words[bits][2 * to + 1] = 2 * k + 1;
            ++to;
        }
    }
    return t;
}

alignas(32) constexpr PackOrders kPackOrders = pack_orders();
static_assert(HWY_MAX_BYTES == 32);

// Each half's order and how many lanes it keeps: a value's kept lanes are half 0's, then half
// 1's. Each half is stored whole (a masked store costs several times as much): the lanes past
// its kept ones land where the next kept lanes, or the room past the rays, will take them.
struct Packing {
    hn::Vec<DU32> order[kHalves];
    std::size_t count[kHalves];
};

KV_FN Packing packing(M next) {
    Packing p;
    KORVEL_HALVES({
        std::uint8_t bytes[8] = {};
        hn::StoreMaskBits(DD(), next.raw[h], bytes);
        const unsigned bits = bytes[0] & 15u;
        p.count[h] = static_cast<std::size_t>(std::popcount(bits));
        p.order[h] = hn::Load(DU32(), kPackOrders.words[bits]);
    });
    return p;
}

// The kept lanes of a value of either kind (`Tag` its lanes' type), moved to the front and stored.
template <class Tag, class V, typename T>
KV_FN std::size_t keep_lanes(V v, const Packing& p, T* at) {
    std::size_t n = 0;
    KORVEL_HALVES({
        const auto packed =
            hn::TableLookupLanes(hn::BitCast(DU32(), v.half[h]), hn::IndicesFromVec(DU32(), p.order[h]));
        hn::StoreU(hn::BitCast(Tag(), packed), Tag(), at + n);
        n += p.count[h];
    });
    return n;
}
KV_FN std::size_t keep(D v, const Packing& p, double* at) { return keep_lanes<DD>(v, p, at); }
KV_FN std::size_t keep(I v, const Packing& p, std::int64_t* at) { return keep_lanes<DI>(v, p, at); }
#else
// The other targets compress in registers (AVX-512) or have few lanes (NEON).
struct Packing {
    M next;
};

KV_FN Packing packing(M next) { return {next}; }

KV_FN std::size_t keep(D v, const Packing& p, double* at) {
    std::size_t n = 0;
    KORVEL_HALVES(n += hn::CompressBlendedStore(v.half[h], p.next.raw[h], DD(), at + n));
    return n;
}
KV_FN std::size_t keep(I v, const Packing& p, std::int64_t* at) {
    std::size_t n = 0;
    KORVEL_HALVES(n += hn::CompressBlendedStore(v.half[h], counts(p.next, h), DI(), at + n));
    return n;
}
#endif

void FreePaths(const SpecimenConfig& config, const MarchingRays& rays, double reach, std::int64_t max_steps,
               SpecimenFinish finish, double* paths) {
    // Rounds: every open ray takes one step, a vector of neighbouring rays at a time, and the rays
    // still open move on, in order, to the next round. Neighbouring rays lie close together,
    // which the specimen's memories of cell and ripple squares rely on.
    thread_local RoundRays buffers[2];
    const std::size_t width = lane_count();
    const std::size_t batch = kParts * width;
    const D near = splat(0.005 * reach);
    const D far = splat(reach);
    const I last_step = splat<I>(max_steps);
    MarchingRays from = rays;
    for (int round = 0; from.count != 0; ++round) {
        RoundRays& to = buffers[round % 2];
        to.reserve(from.count);
        std::size_t kept = 0;
        for (std::size_t at = 0; at < from.count; at += batch) {
            const std::size_t in_batch = std::min(batch, from.count - at);
            const std::size_t parts = (in_batch + width - 1) / width;
            M lanes[kParts];
            D ox[kParts], oy[kParts], oz[kParts], dx[kParts], dy[kParts], dz[kParts], t[kParts];
            I steps[kParts], id[kParts];
            D x[kParts], y[kParts], z[kParts];
            for (std::size_t h = 0; h < parts; ++h) {
                const std::size_t v = at + h * width;
                lanes[h] = first(std::min(width, from.count - v));
                ox[h] = load(from.ox + v, lanes[h]);
                oy[h] = load(from.oy + v, lanes[h]);
                oz[h] = load(from.oz + v, lanes[h]);
                dx[h] = load(from.dx + v, lanes[h]);
                dy[h] = load(from.dy + v, lanes[h]);
                dz[h] = load(from.dz + v, lanes[h]);
                t[h] = load(from.t + v, lanes[h]);
                steps[h] = load(from.steps + v, lanes[h]);
                id[h] = load(from.id + v, lanes[h]);
                // origin + t * dir, as the scalar march rounds it.
                x[h] = add(ox[h], mul(t[h], dx[h]));
                y[h] = add(oy[h], mul(t[h], dy[h]));
                z[h] = add(oz[h], mul(t[h], dz[h]));
            }
            Best best[kParts];
            sample_batch(config, x, y, z, parts, in_batch, at, finish, best);

            // One step of each ray.
            for (std::size_t h = 0; h < parts; ++h) {
                const D d = best[h].d;
                const M close = lanes[h] & lt(d, near);
                const M going = lanes[h] & ~close;
                t[h] = sel(going, add(t[h], mul(0.8, d)), t[h]);
                const M out = going & ge(t[h], far);
                steps[h] = add(steps[h], splat<I>(1));
                const M open = going & ~out;
                const M spent = open & same_counts(steps[h], last_step);
                const std::uint64_t ended = bits_of(close | out);
                if (ended != 0) {
                    HWY_ALIGN double path[kMaxLanes];
                    HWY_ALIGN std::int64_t ids[kMaxLanes];
                    store(sel(close, t[h], far), path);
                    store(id[h], ids);
                    for (std::uint64_t left = ended; left != 0; left &= left - 1) {
                        const int k = std::countr_zero(left);
                        paths[ids[k]] = path[k];
                    }
                }
                const M next = open & ~spent;
                if (!any(next)) continue;
                const Packing pack = packing(next);
                keep(ox[h], pack, to.ox.data() + kept);
                keep(oy[h], pack, to.oy.data() + kept);
                keep(oz[h], pack, to.oz.data() + kept);
                keep(dx[h], pack, to.dx.data() + kept);
                keep(dy[h], pack, to.dy.data() + kept);
                keep(dz[h], pack, to.dz.data() + kept);
                keep(t[h], pack, to.t.data() + kept);
                keep(steps[h], pack, to.steps.data() + kept);
                kept += keep(id[h], pack, to.id.data() + kept);
            }
        }
        from = {kept,         to.ox.data(), to.oy.data(), to.oz.data(),    to.dx.data(),
                to.dy.data(), to.dz.data(), to.t.data(),  to.steps.data(), to.id.data()};
    }
}

// A vector of rays of a march, one a lane.
struct MarchLanes {
    D ox, oy, oz, dx, dy, dz, t, end;
    I id;
    I iterations;
    M have_last;
    D last_t, last_d;
    I last_m;
};

// The rays at `at` as they start: no iterations, no last sample.
KV_FN MarchLanes starting_lanes(const TraceMarch& rays, std::size_t at, M lanes) {
    return {load(rays.ox + at, lanes),
            load(rays.oy + at, lanes),
            load(rays.oz + at, lanes),
            load(rays.dx + at, lanes),
            load(rays.dy + at, lanes),
            load(rays.dz + at, lanes),
            load(rays.t + at, lanes),
            load(rays.end + at, lanes),
            load(rays.id + at, lanes),
            splat<I>(0),
            none(),
            splat(0.0),
            splat(0.0),
            splat<I>(0)};
}

// Where rays of a march go from one round to the next.
struct MarchRound {
    std::vector<double> ox, oy, oz, dx, dy, dz, t, end, last_t, last_d;
    std::vector<std::int64_t> id, iterations, last_m;

    // Room for n rays and a vector past them (keep() may store whole vectors).
    void reserve(std::size_t n) {
        for (auto* v : {&ox, &oy, &oz, &dx, &dy, &dz, &t, &end, &last_t, &last_d}) v->resize(n + kMaxLanes);
        for (auto* v : {&id, &iterations, &last_m}) v->resize(n + kMaxLanes);
    }
};

// What a ray carries from one round to the next: each field of its lanes and where a round keeps
// it. (`have_last` is not kept: a ray in a later round has taken a step.)
constexpr std::pair<D MarchLanes::*, std::vector<double> MarchRound::*> kRoundReals[] = {
    {&MarchLanes::ox, &MarchRound::ox},         {&MarchLanes::oy, &MarchRound::oy},
    {&MarchLanes::oz, &MarchRound::oz},         {&MarchLanes::dx, &MarchRound::dx},
    {&MarchLanes::dy, &MarchRound::dy},         {&MarchLanes::dz, &MarchRound::dz},
    {&MarchLanes::t, &MarchRound::t},           {&MarchLanes::end, &MarchRound::end},
    {&MarchLanes::last_t, &MarchRound::last_t}, {&MarchLanes::last_d, &MarchRound::last_d}};
constexpr std::pair<I MarchLanes::*, std::vector<std::int64_t> MarchRound::*> kRoundCounts[] = {
    {&MarchLanes::id, &MarchRound::id},
    {&MarchLanes::iterations, &MarchRound::iterations},
    {&MarchLanes::last_m, &MarchRound::last_m}};

// The rays at `at` of a later round, all of which have a last sample.
KV_FN MarchLanes round_lanes(const MarchRound& from, std::size_t at, M lanes) {
    MarchLanes l;
    for (const auto& [field, kept] : kRoundReals) l.*field = load((from.*kept).data() + at, lanes);
    for (const auto& [field, kept] : kRoundCounts) l.*field = load((from.*kept).data() + at, lanes);
    l.have_last = lanes;
    return l;
}

// Stores the rays of `l` in `go` at `kept` in `to`; returns how many.
KV_FN std::size_t keep_rays(const MarchLanes& l, M go, MarchRound& to, std::size_t kept) {
    const Packing pack = packing(go);
    for (const auto& [field, round] : kRoundReals) keep(l.*field, pack, (to.*round).data() + kept);
    std::size_t stored = 0;
    for (const auto& [field, round] : kRoundCounts) stored = keep(l.*field, pack, (to.*round).data() + kept);
    return stored;
}

// One sample of each lane in `live`: stops the rays that stop (into `stops`) and moves the others
// on; returns the lanes still going.
KV_FN M march_step(const SpecimenConfig& config, MarchLanes& l, M live, std::size_t count, std::size_t slot,
                   double epsilon, double short_step, std::int64_t max_iterations, SpecimenFinish finish,
                   MarchStop* stops) {
    const D x = add(l.ox, mul(l.t, l.dx));
    const D y = add(l.oy, mul(l.t, l.dy));
    const D z = add(l.oz, mul(l.t, l.dz));
    const Best s = sample_lanes(config, x, y, z, count, slot, finish);
    const D step = vmax(mul(0.6, s.d), splat(0.5 * epsilon));
    const D t = add(l.t, step);
    const I iterations = add(l.iterations, splat<I>(1));
    const M go = live & ge(s.d, epsilon) & ge(step, short_step) & ngt(t, l.end) &
                 ~same_counts(iterations, splat<I>(max_iterations));
    const M stop = live & ~go;
    if (any(stop)) {
        HWY_ALIGN double ts[kMaxLanes], ds[kMaxLanes], last_ts[kMaxLanes], last_ds[kMaxLanes];
        HWY_ALIGN std::int64_t ids[kMaxLanes], its[kMaxLanes], last_ms[kMaxLanes];
        HWY_ALIGN std::uint64_t ms[kMaxLanes];
        store(l.t, ts);
        store(s.d, ds);
        store(l.last_t, last_ts);
        store(l.last_d, last_ds);
        store(l.id, ids);
        store(l.iterations, its);
        store(l.last_m, last_ms);
        store(s.m, ms);
        const std::uint64_t had_last = bits_of(l.have_last);
        for (std::uint64_t left = bits_of(stop); left != 0; left &= left - 1) {
            const int k = std::countr_zero(left);
            MarchStop& r = stops[ids[k]];
            r.t = ts[k];
            r.sample = {ds[k], static_cast<Material>(ms[k])};
            r.iterations = its[k];
            r.have_last = (had_last >> k) & 1u;
            r.last_t = last_ts[k];
            r.last = {last_ds[k], static_cast<Material>(last_ms[k])};
        }
    }
    l.last_t = sel(go, l.t, l.last_t);
    l.last_d = sel(go, s.d, l.last_d);
    l.last_m = sel(go, as_counts(s.m), l.last_m);
    l.have_last = l.have_last | go;
    l.t = sel(go, t, l.t);
    l.iterations = sel(go, iterations, l.iterations);
    return go;
}

// Where a vector of rays that keep their lanes has at most this many still going (three in four),
// they move on to rounds with the rays of other vectors in the same case: a ray creeping past a
// wall would otherwise keep the whole vector stepping for it alone.
KV_FN std::size_t kept_lanes_least() { return lane_count() * 3 / 4; }

void March(const SpecimenConfig& config, const TraceMarch& rays, double epsilon, double short_step,
           std::int64_t max_iterations, bool keep_lanes, SpecimenFinish finish, MarchStop* stops) {
    thread_local MarchRound buffers[2];
    const std::size_t width = lane_count();
    // Rays still going move on, in order, to the next round: all of them from the first round, or
    // those of kept lanes that have thinned out (see kept_lanes_least).
    MarchRound* from = nullptr;
    std::size_t n = rays.count;
    int round = 0;
    if (keep_lanes) {
        MarchRound& to = buffers[0];
        to.reserve(rays.count);
        std::size_t kept = 0;
        for (std::size_t at = 0; at < rays.count; at += width) {
            const std::size_t count = std::min(width, rays.count - at);
            const M lanes = first(count);
            MarchLanes l = starting_lanes(rays, at, lanes);
            for (M live = lanes; any(live);) {
                live = march_step(config, l, live, count, column_slot(at), epsilon, short_step,
                                  max_iterations, finish, stops);
                if (any(live) &&
                    static_cast<std::size_t>(std::popcount(bits_of(live))) <= kept_lanes_least()) {
                    kept += keep_rays(l, live, to, kept);
                    break;
                }
            }
        }
        from = &to;
        n = kept;
        round = 1;
    }
    for (; n != 0; ++round) {
        MarchRound& to = buffers[round % 2];
        to.reserve(n);
        std::size_t kept = 0;
        for (std::size_t at = 0; at < n; at += width) {
            const std::size_t count = std::min(width, n - at);
            const M lanes = first(count);
            MarchLanes l = from == nullptr ? starting_lanes(rays, at, lanes) : round_lanes(*from, at, lanes);
            const M go = march_step(config, l, lanes, count, column_slot(at), epsilon, short_step,
                                    max_iterations, finish, stops);
            if (!any(go)) continue;
            kept += keep_rays(l, go, to, kept);
        }
        from = &to;
        n = kept;
    }
}

bool Vectorised() { return true; }

#endif  // KORVEL_LANE_TARGET

}  // namespace korvel::specimen_lanes::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace korvel {

namespace specimen_lanes {
HWY_EXPORT(Vectorised);
HWY_EXPORT(ExpVectorised);
HWY_EXPORT(EvalPoints);
HWY_EXPORT(FreePaths);
HWY_EXPORT(March);
HWY_EXPORT(ExpOctet);
HWY_EXPORT(QuotientOctet);
HWY_EXPORT(LaneQuotientOctet);
}  // namespace specimen_lanes

namespace {
std::atomic<bool> g_lanes_allowed{true};
}  // namespace

// The build of the lanes' code the chosen target runs. SVE's vectors have no size, so the code,
// which keeps its memos in structs of vectors, is not built for SVE; every SVE processor has
// NEON, whose build the SVE choice runs (the same operations on two lanes at a time, so the
// same bits). Every other target runs its own build through Highway's dispatch, which
// simd_target() points at the chosen target first.
#if HWY_TARGETS & HWY_NEON
#define KORVEL_LANES(FN)                                            \
    (simd_target() == SimdTarget::sve ? &specimen_lanes::N_NEON::FN \
                                      : &HWY_DYNAMIC_DISPATCH(specimen_lanes::FN))
#else
#define KORVEL_LANES(FN) (&HWY_DYNAMIC_DISPATCH(specimen_lanes::FN))
#endif

bool specimen_lanes_vectorised() {
    // The chosen target decides; the scalar choice, and Highway's portable baseline, take the
    // scalar code.
    return simd_target() != SimdTarget::scalar && g_lanes_allowed.load(std::memory_order_relaxed) &&
           KORVEL_LANES(Vectorised)();
}

void allow_specimen_lanes(bool allow) { g_lanes_allowed.store(allow, std::memory_order_relaxed); }

bool specimen_exp_vectorised() { return specimen_lanes_vectorised() && KORVEL_LANES(ExpVectorised)(); }

void specimen_exp_lanes(const double* x, double* out) {
    if (specimen_exp_vectorised()) {
        KORVEL_LANES(ExpOctet)(x, out);
        return;
    }
    for (std::size_t k = 0; k < kSpecimenLanes; ++k) out[k] = std::exp(x[k]);
}

void specimen_quotient_lanes(const double* a, double b, double* out) {
    if (specimen_lanes_vectorised()) {
        KORVEL_LANES(QuotientOctet)(a, b, out);
        return;
    }
    for (std::size_t k = 0; k < kSpecimenLanes; ++k) out[k] = a[k] / b;
}

void specimen_quotient_lanes(const double* a, const double* b, double* out) {
    if (specimen_lanes_vectorised()) {
        KORVEL_LANES(LaneQuotientOctet)(a, b, out);
        return;
    }
    for (std::size_t k = 0; k < kSpecimenLanes; ++k) out[k] = a[k] / b[k];
}

void specimen_free_paths(const SpecimenConfig& config, const MarchingRays& rays, double reach,
                         std::int64_t max_steps, SpecimenFinish finish, double* paths) {
    if (specimen_lanes_vectorised()) {
        KORVEL_LANES(FreePaths)(config, rays, reach, max_steps, finish, paths);
    }
}

void specimen_march(const SpecimenConfig& config, const TraceMarch& rays, double epsilon, double short_step,
                    std::int64_t max_iterations, bool keep_lanes, SpecimenFinish finish, MarchStop* stops) {
    if (specimen_lanes_vectorised()) {
        KORVEL_LANES(March)(config, rays, epsilon, short_step, max_iterations, keep_lanes, finish, stops);
    }
}

void specimen_eval_points(const SpecimenConfig& config, const Vec3* p, std::size_t n, Sdf* out) {
    if (n > 1 && specimen_lanes_vectorised()) {
        KORVEL_LANES(EvalPoints)(config, p, n, out);
        return;
    }
    for (std::size_t k = 0; k < n; ++k) out[k] = specimen_eval(config, p[k]);
}

#undef KORVEL_LANES

}  // namespace korvel
#endif  // HWY_ONCE
