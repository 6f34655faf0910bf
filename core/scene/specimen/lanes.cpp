#include "core/scene/specimen/lanes.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "core/base/simd.hpp"
#include "core/scene/specimen/exp_table.hpp"
#include "core/scene/specimen/grid.hpp"

#if defined(__x86_64__)
#define KORVEL_SPECIMEN_LANES 1
// GCC 12's 512-bit intrinsics start some results from an undefined vector, which its own
// optimiser then reports as read uninitialised, at the intrinsic's line in the header.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

namespace korvel {

namespace {

#if KORVEL_SPECIMEN_LANES

// Every function of the vector code is compiled for the wide units and inlined into its entry
// points; nothing here contracts a multiply and an add into one rounding (the build turns
// contraction off), so each lane rounds exactly as the scalar code does. Fused operations appear
// in two places only: the library's exp, written out below as the library computes it, and the
// residuals that check a quotient by a constant (see div).
#define KV_FN inline __attribute__((always_inline, target("avx2,avx512f,avx512dq,avx512vl,fma")))

using D = __m512d;   // eight doubles
using M = __mmask8;  // one bit per lane
using U = __m256i;   // eight 32-bit words

// ---- Lane arithmetic with the scalar library's exact semantics ----

KV_FN D splat(double v) { return _mm512_set1_pd(v); }
KV_FN D add(D a, D b) { return _mm512_add_pd(a, b); }
KV_FN D sub(D a, D b) { return _mm512_sub_pd(a, b); }
KV_FN D mul(D a, D b) { return _mm512_mul_pd(a, b); }
KV_FN D div(D a, D b) { return _mm512_div_pd(a, b); }
KV_FN D add(D a, double b) { return add(a, splat(b)); }
KV_FN D sub(D a, double b) { return sub(a, splat(b)); }
KV_FN D sub(double a, D b) { return sub(splat(a), b); }
KV_FN D mul(double a, D b) { return mul(splat(a), b); }
KV_FN D mul(D a, double b) { return mul(a, splat(b)); }
KV_FN D vsqrt(D a) { return _mm512_sqrt_pd(a); }
KV_FN D vabs(D a) { return _mm512_abs_pd(a); }
KV_FN D neg(D a) { return _mm512_xor_pd(a, splat(-0.0)); }

// a / b for divisors b in [2^-100, 2^100], rounded as the division rounds it, from `inverse`,
// an approximation of 1 / b. The product by the rounded reciprocal, refined by one residual
// step, is within an ulp of the quotient, and then the residual a - b * q is exact: q is the
// rounded quotient exactly when that residual is below half an ulp of q times b (a quotient of
// two doubles never falls on a tie). Whatever the inverse, a wrong q fails that test: its exact
// residual is at least that bound, and rounding cannot take it below. Where q is a power of two
// (the ulp below it is half as wide), is tiny or is not a number, a lane is not sure, and the
// batch takes the division.
KV_FN D div(D a, D b, D inverse) {
    const D q0 = mul(a, inverse);
    const D q = _mm512_fmadd_pd(_mm512_fnmadd_pd(q0, b, a), inverse, q0);
    const D residual = _mm512_fnmadd_pd(q, b, a);
    const D binade = _mm512_and_pd(q, _mm512_castsi512_pd(_mm512_set1_epi64(0x7ff0000000000000ll)));
    const M sure = _mm512_cmp_pd_mask(vabs(residual), mul(binade, mul(b, 0x1p-53)), _CMP_LT_OQ) &
                   _mm512_cmp_pd_mask(binade, splat(0x1p-800), _CMP_GE_OQ) &
                   _mm512_test_epi64_mask(_mm512_castpd_si512(q), _mm512_set1_epi64(0x000fffffffffffffll));
    if (sure == 0xff) return q;
    return div(a, b);
}

// a / b for a constant b > 0 in that range.
KV_FN D div(D a, double b) { return div(a, splat(b), splat(1.0 / b)); }

KV_FN D vfloor(D a) { return _mm512_roundscale_pd(a, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
KV_FN D vtrunc(D a) { return _mm512_roundscale_pd(a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }

KV_FN M lt(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
KV_FN M lt(D a, double b) { return lt(a, splat(b)); }
KV_FN M gt(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
KV_FN M gt(D a, double b) { return gt(a, splat(b)); }
KV_FN M ge(D a, double b) { return _mm512_cmp_pd_mask(a, splat(b), _CMP_GE_OQ); }
KV_FN M eq(D a, double b) { return _mm512_cmp_pd_mask(a, splat(b), _CMP_EQ_OQ); }

// m ? yes : no, lane by lane.
KV_FN D sel(M m, D yes, D no) { return _mm512_mask_blend_pd(m, no, yes); }
KV_FN U sel(M m, U yes, U no) { return _mm256_mask_blend_epi32(m, no, yes); }

// std::min(a, b) is (b < a) ? b : a and std::max(a, b) is (a < b) ? b : a; the initialiser
// list forms fold the same comparisons from the left. The vector min(x, y) is x < y ? x : y and
// max(x, y) is x > y ? x : y, so with the operands the other way round one instruction makes
// the library's choice on ties, signed zeros and NaN.
KV_FN D vmin(D a, D b) { return _mm512_min_pd(b, a); }
KV_FN D vmax(D a, D b) { return _mm512_max_pd(b, a); }
KV_FN D vmin(D a, D b, D c) { return vmin(vmin(a, b), c); }
KV_FN D vmax(D a, D b, D c, D d) { return vmax(vmax(vmax(a, b), c), d); }
KV_FN D vmax(D a, D b, D c) { return vmax(vmax(a, b), c); }
// std::clamp(v, 0, 1): v < 0 ? 0 : (1 < v ? 1 : v), which is max(0, min(1, v)) in the vector
// forms' order.
KV_FN D clamp01(D v) { return _mm512_max_pd(splat(0.0), _mm512_min_pd(splat(1.0), v)); }

// ---- Words ----

KV_FN U word(std::uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); }
KV_FN U wxor(U a, U b) { return _mm256_xor_si256(a, b); }
KV_FN U wmul(U a, std::uint32_t b) { return _mm256_mullo_epi32(a, word(b)); }
KV_FN U wadd(U a, std::uint32_t b) { return _mm256_add_epi32(a, word(b)); }
template <int S>
KV_FN U wshr(U a) {
    return _mm256_srli_epi32(a, S);
}
// The low 32 bits of a whole number held in a double (in the range of a 32-bit integer).
KV_FN U low_word(D whole) { return _mm512_cvttpd_epi32(whole); }
KV_FN D as_double(U w) { return _mm512_cvtepu32_pd(w); }
KV_FN M same_words(U a, U b) { return _mm256_cmpeq_epi32_mask(a, b); }

KV_FN U mix32(U x) {
    x = wxor(x, wshr<16>(x));
    x = wmul(x, 0x7feb352du);
    x = wxor(x, wshr<15>(x));
    x = wmul(x, 0x846ca68bu);
    return wxor(x, wshr<16>(x));
}

KV_FN U hash(U i, U j, std::uint32_t salt) {
    return mix32(wxor(wxor(wmul(i, 0x8da6b343u), wmul(j, 0xd8163841u)), word(salt * 0xcb1ab31fu)));
}

// Dividing a whole number below 2^32 by 2^32 only moves its exponent: multiplying by 2^-32 is
// the same operation, without the cost of a division.
KV_FN D unit(U h, std::uint32_t k) { return mul(as_double(mix32(wxor(h, word(k * 0x9e3779b9u)))), 0x1p-32); }

KV_FN D corner2(U a, U b, std::uint32_t salt) { return sub(mul(2.0, unit(hash(a, b, salt), 0)), 1.0); }

// hash3(i, j, k, salt): hash with the salt worked into k.
KV_FN U hash3(U i, U j, U k, std::uint32_t salt) {
    const U salted = wxor(word(salt), wmul(k, 0x2c1b3c6du));
    return mix32(wxor(wxor(wmul(i, 0x8da6b343u), wmul(j, 0xd8163841u)), wmul(salted, 0xcb1ab31fu)));
}

KV_FN D corner3(U a, U b, U c, std::uint32_t salt) {
    return sub(mul(2.0, unit(hash3(a, b, c, salt), 0)), 1.0);
}

// ---- Shaping ----

KV_FN D round_half_away(D v) {
    const D a = vabs(v);
    D f = vtrunc(a);  // the truncation of a non-negative number is its floor
    f = sel(ge(sub(a, f), 0.5), add(f, 1.0), f);
    // copysign(f, v): f has a clear sign bit.
    return _mm512_or_pd(f, _mm512_and_pd(v, splat(-0.0)));
}

KV_FN D smoothstep_weight(D t) { return mul(mul(t, t), sub(3.0, mul(2.0, t))); }

KV_FN D smooth_max(D a, D b, double k) {
    const D w = clamp01(add(splat(0.5), div(mul(0.5, sub(a, b)), k)));
    return add(add(b, mul(sub(a, b), w)), mul(mul(k, w), sub(1.0, w)));
}

// A lattice coordinate: the floor's low word and the fraction v - floor(v).
struct Lattice {
    D floor;
    U index;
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
    const M doubtful = static_cast<M>(_mm512_cmp_pd_mask(half, splat(kNearChange), _CMP_NGT_UQ) |
                                      _mm512_cmp_pd_mask(a, splat(kQuotientBound), _CMP_NLT_UQ));
    return round_half_away(doubtful == 0 ? q : div(v, b));
}

// The floor of v / b and its low word (the fraction is left out: zero).
KV_FN Lattice floored_quotient(D v, double b) {
    D q = mul(v, splat(1.0 / b));
    D f = vfloor(q);
    const D part = sub(q, f);
    const M doubtful = static_cast<M>(_mm512_cmp_pd_mask(part, splat(kNearChange), _CMP_NGT_UQ) |
                                      _mm512_cmp_pd_mask(part, splat(1.0 - kNearChange), _CMP_NLT_UQ) |
                                      _mm512_cmp_pd_mask(vabs(q), splat(kQuotientBound), _CMP_NLT_UQ));
    if (doubtful != 0) f = vfloor(div(v, b));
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
    if (inner > 0.0 && lt(square, inner * inner) == 0xff) return vmin(ax, ay);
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
    U h;
};

// Whether all eight words are the same, and the first of them.
KV_FN bool uniform(U w, std::int32_t& first) {
    first = _mm_cvtsi128_si32(_mm256_castsi256_si128(w));
    return same_words(w, _mm256_set1_epi32(first)) == 0xff;
}

// A batch's points mostly lie in one cell square (15 µm) and one ripple square (20 µm), often the
// previous batch's: each thread keeps the last square whose values all eight lanes shared. The
// values depend on nothing but the square (and the mesh), so a kept one is the very same.
struct CellMemo {
    bool valid = false;
    std::int32_t i = 0;
    std::int32_t j = 0;
    double pitch = 0.0;
    double half_width = 0.0;
    Cells cells;
};

KV_FN Cells work_out_cells(const Bars& bars, const Lattice& i, const Lattice& j);

KV_FN Cells counted_cells(const Bars& bars, const Lattice& i, const Lattice& j) {
    static thread_local CellMemo memo;
    std::int32_t i0 = 0;
    std::int32_t j0 = 0;
    const bool one_square = uniform(i.index, i0) && uniform(j.index, j0);
    if (one_square && memo.valid && memo.i == i0 && memo.j == j0 && memo.pitch == bars.pitch &&
        memo.half_width == bars.half_width) {
        return memo.cells;
    }
    const Cells c = work_out_cells(bars, i, j);
    if (one_square) memo = {true, i0, j0, bars.pitch, bars.half_width, c};
    return c;
}

KV_FN Cells work_out_cells(const Bars& bars, const Lattice& i, const Lattice& j) {
    Cells c;
    c.h = hash(i.index, j.index, 0xce11u);
    c.has = _mm512_cmp_pd_mask(unit(c.h, 0), splat(0.35), _CMP_NGT_UQ);
    c.rx = mul(add(splat(2.2), mul(0.8, unit(c.h, 3))), 1e-6);
    c.ry = mul(c.rx, add(splat(0.8), mul(0.2, unit(c.h, 4))));
    c.inverse_rx = div(splat(1.0), c.rx);
    c.inverse_ry = div(splat(1.0), c.ry);
    c.cx = add(mul(add(i.floor, 0.5), CELL_LATTICE), mul(sub(unit(c.h, 1), 0.5), 6e-6));
    c.cy = add(mul(add(j.floor, 0.5), CELL_LATTICE), mul(sub(unit(c.h, 2), 0.5), 6e-6));
    // Only a cell whose centre is well clear of the bars counts.
    const D r = vsqrt(add(mul(c.cx, c.cx), mul(c.cy, c.cy)));
    c.has &= gt(bar_distance(across(bars, c.cx), across(bars, c.cy), r), 5e-6);
    return c;
}

KV_FN Cells pick(M m, const Cells& a, const Cells& b) {
    return {static_cast<M>((m & a.has) | (~m & b.has)),
            sel(m, a.cx, b.cx),
            sel(m, a.cy, b.cy),
            sel(m, a.rx, b.rx),
            sel(m, a.ry, b.ry),
            sel(m, a.inverse_rx, b.inverse_rx),
            sel(m, a.inverse_ry, b.inverse_ry),
            sel(m, a.h, b.h)};
}

// One ripple lattice square's corners.
struct Square {
    D c00;
    D c10;
    D c01;
    D c11;
};

struct SquareMemo {
    bool valid = false;
    std::int32_t i = 0;
    std::int32_t j = 0;
    Square square;
};

KV_FN Square ripple_square(U i, U j) {
    static thread_local SquareMemo memo;
    std::int32_t i0 = 0;
    std::int32_t j0 = 0;
    const bool one_square = uniform(i, i0) && uniform(j, j0);
    if (one_square && memo.valid && memo.i == i0 && memo.j == j0) return memo.square;
    const Square square{corner2(i, j, 31), corner2(wadd(i, 1u), j, 31), corner2(i, wadd(j, 1u), 31),
                        corner2(wadd(i, 1u), wadd(j, 1u), 31)};
    if (one_square) memo = {true, i0, j0, square};
    return square;
}

KV_FN D ripple_at(const Square& s, D sx, D sy) {
    const D top = add(s.c00, mul(sub(s.c10, s.c00), sx));
    const D bottom = add(s.c01, mul(sub(s.c11, s.c01), sx));
    return add(top, mul(sub(bottom, top), sy));
}

// ---- The library's exp, eight at a time ----
//
// The C library's exp on processors with FMA: x·128/ln 2 is split into an integer k and a
// remainder r, 2^(k/128) comes from a table of 128 entries (each with a correction term) and a
// quintic in r, and the parts are joined with one fused multiply-add. The constants, the table
// (`kExpTable`, exp_table.hpp) and the order of the operations, fused where the library fuses
// them, are the library's, so the results are its results bit for bit for arguments from 2^-54
// to 512 in magnitude (the library treats the others apart; so do the callers here).
// `vector_exp_is_librarys` checks that against the library before the specimen relies on it.
constexpr double kExpInvLn2N = 0x1.71547652b82fep+7;  // 128 / ln 2
constexpr double kExpShift = 0x1.8p+52;               // rounds to an integer when added
constexpr double kExpNegLn2HiN = -0x1.62e42fefa0000p-8;
constexpr double kExpNegLn2LoN = -0x1.cf79abc9e3b3ap-47;
constexpr double kExpC2 = 0x1.ffffffffffdbdp-2;
constexpr double kExpC3 = 0x1.555555555543cp-3;
constexpr double kExpC4 = 0x1.55555cf172b91p-5;
constexpr double kExpC5 = 0x1.1111167a4d017p-7;

KV_FN D exp_lanes(D x) {
    D kd = _mm512_fmadd_pd(splat(kExpInvLn2N), x, splat(kExpShift));
    const __m512i ki = _mm512_castpd_si512(kd);
    kd = _mm512_sub_pd(kd, splat(kExpShift));
    D r = _mm512_fmadd_pd(kd, splat(kExpNegLn2HiN), x);
    r = _mm512_fmadd_pd(kd, splat(kExpNegLn2LoN), r);
    const __m512i index = _mm512_slli_epi64(_mm512_and_si512(ki, _mm512_set1_epi64(127)), 1);
    const D tail = _mm512_castsi512_pd(_mm512_i64gather_epi64(index, kExpTable, 8));
    const __m512i sbits =
        _mm512_add_epi64(_mm512_i64gather_epi64(index, kExpTable + 1, 8), _mm512_slli_epi64(ki, 45));
    const D r2 = _mm512_mul_pd(r, r);
    const D low =
        _mm512_fmadd_pd(r2, _mm512_fmadd_pd(r, splat(kExpC3), splat(kExpC2)), _mm512_add_pd(tail, r));
    const D tmp =
        _mm512_fmadd_pd(_mm512_mul_pd(r2, r2), _mm512_fmadd_pd(r, splat(kExpC5), splat(kExpC4)), low);
    const D scale = _mm512_castsi512_pd(sbits);
    return _mm512_fmadd_pd(scale, tmp, scale);
}

__attribute__((target("avx2,avx512f,avx512dq,avx512vl,fma"))) void quotient_octet(const double* a, double b,
                                                                                  double* out) {
    _mm512_storeu_pd(out, div(_mm512_loadu_pd(a), b));
}

__attribute__((target("avx2,avx512f,avx512dq,avx512vl,fma"))) void lane_quotient_octet(const double* a,
                                                                                       const double* b,
                                                                                       double* out) {
    const D divisor = _mm512_loadu_pd(b);
    _mm512_storeu_pd(out, div(_mm512_loadu_pd(a), divisor, div(splat(1.0), divisor)));
}

__attribute__((target("avx2,avx512f,avx512dq,avx512vl,fma"))) void exp_octet(const double* x, double* out) {
    _mm512_storeu_pd(out, exp_lanes(_mm512_loadu_pd(x)));
}

// Whether the vector exp gives the library's bits: 2^17 arguments spread over the range the
// meniscus takes (-200 to 0; its bar terms stay below 1.6 mm) and its ends.
bool vector_exp_is_librarys() {
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    alignas(64) double x[8];
    alignas(64) double y[8];
    for (int round = 0; round < (1 << 14); ++round) {
        for (double& v : x) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            v = -200.0 * static_cast<double>(state >> 11) * 0x1p-53;
        }
        if (round == 0) {
            x[0] = -0x1p-53;
            x[1] = -199.99999999999997;
        }
        exp_octet(x, y);
        for (int k = 0; k < 8; ++k) {
            if (std::bit_cast<std::uint64_t>(y[k]) != std::bit_cast<std::uint64_t>(std::exp(x[k])))
                return false;
        }
    }
    return true;
}

bool vector_exp() {
    static const bool ok = vector_exp_is_librarys();
    return ok;
}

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
    const M in_range = _mm512_cmp_pd_mask(a, splat(0x1p-54), _CMP_GE_OQ) & lt(a, 512.0);
    D e = splat(1.0);
    if (vector_exp() && static_cast<M>(in_range | flat) == 0xff) {
        e = exp_lanes(q);
    } else {
        alignas(64) double qs[8];
        alignas(64) double out[8];
        _mm512_store_pd(qs, q);
        for (int k = 0; k < 8; ++k) out[k] = std::exp(qs[k]);
        e = _mm512_load_pd(out);
    }
    return sel(flat, splat(1.0), e);
}

KV_FN bool same_lanes(D a, D b) {
    return _mm512_cmpeq_epi64_mask(_mm512_castpd_si512(a), _mm512_castpd_si512(b)) == 0xff;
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
    if (c.has == 0) return top;
    const D ux = div(sub(x, c.cx), c.rx, c.inverse_rx);
    const D uy = div(sub(y, c.cy), c.ry, c.inverse_ry);
    const D u = add(mul(ux, ux), mul(uy, uy));
    const M bulge = c.has & lt(u, 1.6);
    if (bulge == 0) return top;
    const D cell_top = add(add(splat(2e-6), mul(2e-6, vsqrt(vmax(sub(1.0, u), splat(0.0))))), 0.3e-6);
    const D b = sub(cell_top, mul(0.6e-6, vmax(sub(u, 1.0), splat(0.0))));
    return sel(bulge, smooth_max(top, b, 0.5e-6), top);
}

struct Ice {
    D top;
    D slope;
    Cells here;
};

KV_FN Ice work_out_ice(const Bars& bars, D x, D y, D ax, D ay, D bar) {
    constexpr double step = 0.1e-6;
    const D xs = add(x, step);
    const D ys = add(y, step);
    const Lattice i = floored_quotient(x, CELL_LATTICE);
    const Lattice j = floored_quotient(y, CELL_LATTICE);
    const Lattice is = floored_quotient(xs, CELL_LATTICE);
    const Lattice js = floored_quotient(ys, CELL_LATTICE);
    const Cells here = counted_cells(bars, i, j);
    const M same_i = same_words(is.index, i.index);
    const M same_j = same_words(js.index, j.index);
    const Cells cells_x = same_i == 0xff ? here : pick(same_i, here, counted_cells(bars, is, j));
    const Cells cells_y = same_j == 0xff ? here : pick(same_j, here, counted_cells(bars, i, js));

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
    const Square square = ripple_square(u.index, v.index);
    const D ripple = ripple_at(square, uw, vw);
    const Square square_x = same_words(us.index, u.index) == 0xff ? square : ripple_square(us.index, v.index);
    const Square square_y = same_words(vs.index, v.index) == 0xff ? square : ripple_square(u.index, vs.index);
    const D ripple_x = ripple_at(square_x, usw, vw);
    const D ripple_y = ripple_at(square_y, uw, vsw);

    const Falloffs falloff = meniscus(bar, bar_x, bar_y);
    const D top = ice_top_from(x, y, ripple, falloff.here, here);
    const D top_x = ice_top_from(xs, y, ripple_x, falloff.x, cells_x);
    const D top_y = ice_top_from(x, ys, ripple_y, falloff.y, cells_y);
    const D gx = div(sub(top_x, top), step);
    const D gy = div(sub(top_y, top), step);
    return {top, vsqrt(add(add(splat(1.0), mul(gx, gx)), mul(gy, gy))), here};
}

KV_FN D length3(D x, D y, D z) { return vsqrt(add(add(mul(x, x), mul(y, y)), mul(z, z))); }

// ---- The tissue ----

// The usual block only (layout 0): its centre, noise salts and lattice hash; other blocks go to
// the scalar code.

// One lattice plane of value_noise3 at its corners' (i, j) and plane k.
KV_FN D noise_plane(U i, U j, U k, std::uint32_t salt, D sx, D sy) {
    const D c00 = corner3(i, j, k, salt);
    const D c10 = corner3(wadd(i, 1u), j, k, salt);
    const D c01 = corner3(i, wadd(j, 1u), k, salt);
    const D c11 = corner3(wadd(i, 1u), wadd(j, 1u), k, salt);
    const D top = add(c00, mul(sub(c10, c00), sx));
    const D bottom = add(c01, mul(sub(c11, c01), sx));
    return add(top, mul(sub(bottom, top), sy));
}

// value_noise3 (noise.hpp), lane by lane, for coordinates below 2^31 in magnitude.
KV_FN D value_noise3(D x, D y, D z, std::uint32_t salt) {
    const Lattice cx = lattice(x);
    const Lattice cy = lattice(y);
    const Lattice cz = lattice(z);
    const D sx = smoothstep_weight(cx.fraction);
    const D sy = smoothstep_weight(cy.fraction);
    const D sz = smoothstep_weight(cz.fraction);
    const D lower = noise_plane(cx.index, cy.index, cz.index, salt, sx, sy);
    const D upper = noise_plane(cx.index, cy.index, wadd(cz.index, 1u), salt, sx, sy);
    return add(lower, mul(sub(upper, lower), sz));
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

// specimen_detail::tissue_material: a nucleus or a lipid droplet of the 12 µm cell lattice, or
// cytoplasm.
KV_FN U tissue_material(D x, D y, D z) {
    constexpr double cell = 12e-6;
    const Lattice i = floored_quotient(x, cell);
    const Lattice j = floored_quotient(y, cell);
    const Lattice k = floored_quotient(z, cell);
    const U h = hash3(i.index, j.index, k.index, 0x7155u);
    const D cx = mul(add(add(i.floor, 0.3), mul(0.4, unit(h, 1))), cell);
    const D cy = mul(add(add(j.floor, 0.3), mul(0.4, unit(h, 2))), cell);
    const D cz = mul(add(add(k.floor, 0.3), mul(0.4, unit(h, 3))), cell);
    const D px = sub(x, cx);
    const D py = sub(y, cy);
    const D pz = sub(z, cz);
    const M nucleus = lt(length3(px, py, pz), 2.8e-6);
    const M lipid =
        static_cast<M>(~nucleus & lt(unit(h, 4), 0.3) & lt(length3(sub(px, 4e-6), py, pz), 0.8e-6));
    U m = word(static_cast<std::uint32_t>(Material::Cytoplasm));
    m = sel(lipid, word(static_cast<std::uint32_t>(Material::Lipid)), m);
    return sel(nucleus, word(static_cast<std::uint32_t>(Material::Nucleus)), m);
}

// The material inside the counted cell at each point: Void outside it.
KV_FN U cell_material(D x, D y, D z, const Cells& c) {
    const U void_word = word(static_cast<std::uint32_t>(Material::Void));
    if (c.has == 0) return void_word;
    const D dx = sub(x, c.cx);
    const D dy = sub(y, c.cy);
    const D dz = sub(z, 2e-6);
    const D ex = div(dx, c.rx, c.inverse_rx);
    const D ey = div(dy, c.ry, c.inverse_ry);
    const D ez = div(dz, 2e-6);
    const M inside = c.has & ~gt(add(add(mul(ex, ex), mul(ey, ey)), mul(ez, ez)), 1.0);
    if (inside == 0) return void_word;

    const D nx = mul(mul(0.4, c.rx), sub(unit(c.h, 1), 0.5));
    const D ny = mul(mul(0.4, c.ry), sub(unit(c.h, 2), 0.5));
    const M nucleus = lt(length3(sub(dx, nx), sub(dy, ny), sub(dz, 0.1e-6)), 0.9e-6);
    M lipid = 0;
    M open = static_cast<M>(~nucleus);
    for (std::uint32_t k = 0; k < 2; ++k) {
        const D lx = mul(mul(1.2, c.rx), sub(unit(c.h, 10 + k), 0.5));
        const D ly = mul(mul(1.2, c.ry), sub(unit(c.h, 20 + k), 0.5));
        const M here = open & lt(length3(sub(dx, lx), sub(dy, ly), sub(dz, -0.5e-6)), 0.3e-6);
        lipid |= here;
        open &= static_cast<M>(~here);
    }
    U m = word(static_cast<std::uint32_t>(Material::Cytoplasm));
    m = sel(lipid, word(static_cast<std::uint32_t>(Material::Lipid)), m);
    m = sel(nucleus, word(static_cast<std::uint32_t>(Material::Nucleus)), m);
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

// What the specimen's distance takes from eight points' (x, y) alone. Rays often ask for
// batches one after another whose lanes keep their (x, y): rays straight down the holder, the
// samples below their hits, the vertical pairs of their normals. Each thread keeps the last
// batch's columns, keyed on the bits of every x and y and on the grids, and reuses them; every
// value is computed by the same expressions either way. Thread storage starts zeroed: invalid.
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

thread_local LaneColumns t_columns;

KV_FN void work_out_r2(LaneColumns& c) {
    c.r[1] = vsqrt(add(mul(c.gx[1], c.gx[1]), mul(c.gy[1], c.gy[1])));
    c.pocket[1] = sub(c.r[1], CLIP_OUTER);
    c.have_r2 = true;
}

KV_FN LaneColumns& columns_at(const SpecimenConfig& config, D x, D y) {
    LaneColumns& c = t_columns;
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
    c.far = static_cast<M>(~(lt(vabs(x), 1.0) & lt(vabs(y), 1.0)));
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
    Best best{vmin(clip, bars_d), word(static_cast<std::uint32_t>(Material::Copper))};

    // Ice, where it may beat the copper.
    const D ice_bound = vmax(neg(z), sub(r, CLIP_INNER));
    const bool cells = grid.load == Load::cells;
    const M with_ice = cells ? lt(ice_bound, best.d) : M{0};
    D ice = splat(0.0);
    if (with_ice) {
        if (!col.have_ice) {
            col.ice = work_out_ice(bars, x, y, col.ax, col.ay, col.bar);
            col.have_ice = true;
        }
        ice = vmax(div(sub(z, col.ice.top), col.ice.slope), neg(z), sub(r, CLIP_INNER));
    }

    // Support film.
    if (grid.film != Film::none) {
        D f = sub(vabs(sub(z, 10e-9)), 10e-9);
        const U carbon = word(static_cast<std::uint32_t>(Material::Carbon));
        if (grid.film == Film::holey) {
            const M beaten_by_ice = with_ice & gt(vmax(f, sub(r, GRID_RADIUS)), ice);
            const M film = static_cast<M>(~beaten_by_ice);
            if (film) {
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
            best.d = sel(nearer, f, best.d);
            best.m = sel(nearer, carbon, best.m);
        }
    }

    // The ice, and the cell inside it. (Where it is nearer, the ice was worked out above: the
    // copper distance only falls after that.)
    if (cells) {
        const M nearer = lt(ice_bound, best.d) & lt(ice, best.d);
        if (nearer) {
            const U m = cell_material(x, y, z, col.ice.here);
            const M is_void = same_words(m, word(static_cast<std::uint32_t>(Material::Void)));
            best.d = sel(nearer, ice, best.d);
            best.m = sel(nearer, sel(is_void, word(static_cast<std::uint32_t>(Material::Ice)), m), best.m);
        }
    } else if (grid.load == Load::tissue) {
        // The tissue block, where its bumps may bring it nearer.
        const D ellipsoid = tissue_ellipsoid(x, y, z);
        const M maybe = lt(sub(ellipsoid, specimen_detail::kTissueBumpBound), best.d);
        if (maybe) {
            const D t = tissue_distance(x, y, z, ellipsoid);
            const M nearer = maybe & lt(t, best.d);
            if (nearer) {
                best.d = sel(nearer, t, best.d);
                best.m = sel(nearer, tissue_material(x, y, z), best.m);
            }
        }
    }
    return best;
}

// The specimen at eight points; lanes set in `scalar` are left to the scalar code.
KV_FN Best specimen_kernel(const SpecimenConfig& config, D x, D y, D z, M& scalar) {
    LaneColumns& c = columns_at(config, x, y);
    // Points beyond a metre of the holder (or not numbers) are left to the scalar code, which
    // keeps every lattice index of the vector code within 32 bits.
    scalar = static_cast<M>(c.far | static_cast<M>(~lt(vabs(z), 1.0)));

    // Plate and platinum target.
    const D pocket1 = vmax(c.pocket[0], sub(POCKET_BOTTOM, z));
    const D upper = vmax(sub(z, PLATE_TOP), neg(pocket1));
    // Pocket 2's term, from grid site 2's radius floor, is below the terms before it in every
    // lane far from that site: it cannot change the maximum.
    if (!c.have_r2 && lt(neg(vmax(sub(c.r2_floor, CLIP_OUTER), sub(POCKET_BOTTOM, z))), upper) != 0xff) {
        work_out_r2(c);
    }
    const D plate =
        c.have_r2 ? vmax(upper, neg(vmax(c.pocket[1], sub(POCKET_BOTTOM, z))), c.rim) : vmax(upper, c.rim);
    Best best{plate, word(static_cast<std::uint32_t>(Material::Aluminium))};
    const D pt = vmax(c.pt_x, c.pt_y, z, sub(PLATE_TOP, z));
    const M on_pt = lt(pt, best.d);
    best.d = sel(on_pt, pt, best.d);
    best.m = sel(on_pt, word(static_cast<std::uint32_t>(Material::PlatinumSputter)), best.m);

    // The chip is left to the scalar code wherever it could be nearer.
    const M chip_near = static_cast<M>(~_mm512_cmp_pd_mask(c.chip_x, best.d, _CMP_GE_OQ));
    if (chip_near) {
        if (!c.have_chip) {
            const D chip_dy = sub(y, CHIP_POSITION.y);
            c.chip_r = sub(vsqrt(add(mul(c.chip_dx, c.chip_dx), mul(chip_dy, chip_dy))), SLOT_BOUND);
            c.have_chip = true;
        }
        scalar = static_cast<M>(scalar | (chip_near & lt(c.chip_r, best.d)));
    }

    // The grids, each where it could be nearer; grids turned in their pocket or carrying other
    // cells or another tissue block than the usual ones go to the scalar code.
    const GridConfig* grids[2] = {&config.grid1, &config.grid2};
    for (int g = 0; g < 2; ++g) {
        if (g == 1 && !c.have_r2) {
            if ((lt(sub(c.r2_floor, SLOT_BOUND), best.d) & ~scalar) == 0) continue;
            work_out_r2(c);
        }
        const M near = static_cast<M>(lt(sub(c.r[g], SLOT_BOUND), best.d) & ~scalar);
        if (near == 0) continue;
        if (!grid_as_built(*grids[g])) {
            scalar = static_cast<M>(scalar | near);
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

// Eight points' x, y and z from the 24 doubles they take as Vec3s (idle lanes read as zero).
struct Points {
    D x;
    D y;
    D z;
};

// The k-th eight of the first `doubles` doubles at v, zero past them.
KV_FN D load_part(const double* v, unsigned doubles, unsigned k) {
    const unsigned left = doubles > 8 * k ? doubles - 8 * k : 0;
    if (left >= 8) return _mm512_loadu_pd(v + 8 * k);
    return _mm512_maskz_loadu_pd(static_cast<M>((1u << left) - 1u), v + 8 * k);
}

// Lanes 0-4 from (a, b) at i0-i4, lanes 5-7 from c at c0-c2.
KV_FN D gather_three(D a, D b, D c, __m512i ab_index, __m512i c_index) {
    return _mm512_permutex2var_pd(_mm512_permutex2var_pd(a, ab_index, b), c_index, c);
}

KV_FN Points load_points(const Vec3* p, std::size_t count) {
    const double* v = &p->x;
    const unsigned doubles = static_cast<unsigned>(3 * count);
    const D a = load_part(v, doubles, 0);  // x0 y0 z0 x1 y1 z1 x2 y2
    const D b = load_part(v, doubles, 1);  // z2 x3 y3 z3 x4 y4 z4 x5
    const D c = load_part(v, doubles, 2);  // y5 z5 x6 y6 z6 x7 y7 z7
    // x sits at 0, 3, ..., 21 of the 24, y one later and z two later: the first five of each
    // come from a and b, the last three from c.
    return {gather_three(a, b, c, _mm512_setr_epi64(0, 3, 6, 9, 12, 15, 0, 0),
                         _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 8 + 2, 8 + 5)),
            gather_three(a, b, c, _mm512_setr_epi64(1, 4, 7, 10, 13, 0, 0, 0),
                         _mm512_setr_epi64(0, 1, 2, 3, 4, 8 + 0, 8 + 3, 8 + 6)),
            gather_three(a, b, c, _mm512_setr_epi64(2, 5, 8, 11, 14, 0, 0, 0),
                         _mm512_setr_epi64(0, 1, 2, 3, 4, 8 + 1, 8 + 4, 8 + 7))};
}

// Stores eight answers as Sdfs (a double, then the material in the next word).
KV_FN void store_sdfs(Sdf* out, std::size_t count, const Best& best) {
    const __m512i d = _mm512_castpd_si512(best.d);
    const __m512i m = _mm512_cvtepu32_epi64(best.m);
    const __m512i low = _mm512_permutex2var_epi64(d, _mm512_setr_epi64(0, 8, 1, 9, 2, 10, 3, 11), m);
    const __m512i high = _mm512_permutex2var_epi64(d, _mm512_setr_epi64(4, 12, 5, 13, 6, 14, 7, 15), m);
    auto* words = reinterpret_cast<long long*>(out);
    if (count == 8) {
        _mm512_storeu_si512(words, low);
        _mm512_storeu_si512(words + 8, high);
        return;
    }
    const unsigned lanes = static_cast<unsigned>(2 * count);
    _mm512_mask_storeu_epi64(words, static_cast<M>(lanes >= 8 ? 0xffu : (1u << lanes) - 1u), low);
    if (lanes > 8) _mm512_mask_storeu_epi64(words + 8, static_cast<M>((1u << (lanes - 8)) - 1u), high);
}

__attribute__((target("avx2,avx512f,avx512dq,avx512vl,fma"))) void vector_points(const SpecimenConfig& config,
                                                                                 const Vec3* p, std::size_t n,
                                                                                 Sdf* out) {
    for (std::size_t from = 0; from < n; from += kSpecimenLanes) {
        const std::size_t count = std::min(kSpecimenLanes, n - from);
        const Points q = load_points(p + from, count);
        M scalar = 0;
        const Best best = specimen_kernel(config, q.x, q.y, q.z, scalar);
        store_sdfs(out + from, count, best);
        for (unsigned left = scalar & ((1u << count) - 1u); left != 0; left &= left - 1) {
            const std::size_t k = from + static_cast<std::size_t>(std::countr_zero(left));
            out[k] = specimen_eval(config, p[k]);
        }
    }
}

// Eight samples' distances and materials, with the scalar code in `scalar` lanes and the scene
// added by `finish`; `count` lanes are in use.
KV_FN Best sample_lanes(const SpecimenConfig& config, D x, D y, D z, unsigned count, SpecimenFinish finish) {
    const M lanes = static_cast<M>((1u << count) - 1u);
    M scalar = 0;
    Best best = specimen_kernel(config, x, y, z, scalar);
    scalar &= lanes;
    if (scalar == 0 && finish.apply == nullptr) return best;
    alignas(64) double xs[8];
    alignas(64) double ys[8];
    alignas(64) double zs[8];
    _mm512_store_pd(xs, x);
    _mm512_store_pd(ys, y);
    _mm512_store_pd(zs, z);
    Vec3 p[8];
    Sdf s[8];
    for (unsigned k = 0; k < count; ++k) p[k] = {xs[k], ys[k], zs[k]};
    store_sdfs(s, count, best);
    for (unsigned left = scalar; left != 0; left &= left - 1) {
        const int k = std::countr_zero(left);
        s[k] = specimen_eval(config, p[k]);
    }
    if (finish.apply != nullptr) finish.apply(finish.context, p, count, s);
    alignas(64) double ds[8] = {};
    alignas(32) std::uint32_t ms[8] = {};
    for (unsigned k = 0; k < count; ++k) {
        ds[k] = s[k].d;
        ms[k] = static_cast<std::uint32_t>(s[k].m);
    }
    return {_mm512_load_pd(ds), _mm256_load_si256(reinterpret_cast<const __m256i*>(ms))};
}

// The rays of one round of a march, one array per field.
struct RoundRays {
    std::vector<double> ox, oy, oz, dx, dy, dz, t;
    std::vector<std::int64_t> steps, id;

    void reserve(std::size_t n) {
        for (auto* v : {&ox, &oy, &oz, &dx, &dy, &dz, &t}) v->resize(n);
        steps.resize(n);
        id.resize(n);
    }
};

__attribute__((target("avx2,avx512f,avx512dq,avx512vl,fma"))) void vector_free_paths(
    const SpecimenConfig& config, const MarchingRays& rays, double reach, std::int64_t max_steps,
    SpecimenFinish finish, double* paths) {
    // Rounds: every open ray takes one step, eight neighbouring rays at a time, and the rays
    // still open move on, in order, to the next round. Neighbouring rays lie close together,
    // which the specimen's memories of cell and ripple squares rely on.
    thread_local RoundRays buffers[2];
    const D near = splat(0.005 * reach);
    const D far = splat(reach);
    const __m512i last_step = _mm512_set1_epi64(max_steps);
    MarchingRays from = rays;
    for (int round = 0; from.count != 0; ++round) {
        RoundRays& to = buffers[round % 2];
        to.reserve(from.count);
        std::size_t kept = 0;
        for (std::size_t at = 0; at < from.count; at += kSpecimenLanes) {
            const unsigned count = static_cast<unsigned>(std::min(kSpecimenLanes, from.count - at));
            const M lanes = static_cast<M>((1u << count) - 1u);
            const D ox = _mm512_maskz_loadu_pd(lanes, from.ox + at);
            const D oy = _mm512_maskz_loadu_pd(lanes, from.oy + at);
            const D oz = _mm512_maskz_loadu_pd(lanes, from.oz + at);
            const D dx = _mm512_maskz_loadu_pd(lanes, from.dx + at);
            const D dy = _mm512_maskz_loadu_pd(lanes, from.dy + at);
            const D dz = _mm512_maskz_loadu_pd(lanes, from.dz + at);
            D t = _mm512_maskz_loadu_pd(lanes, from.t + at);
            __m512i steps = _mm512_maskz_loadu_epi64(lanes, from.steps + at);
            const __m512i id = _mm512_maskz_loadu_epi64(lanes, from.id + at);

            // origin + t * dir, as the scalar march rounds it.
            const D x = add(ox, mul(t, dx));
            const D y = add(oy, mul(t, dy));
            const D z = add(oz, mul(t, dz));
            const Best best = sample_lanes(config, x, y, z, count, finish);

            // One step of each ray.
            const D d = best.d;
            const M close = lanes & lt(d, near);
            const M going = static_cast<M>(lanes & ~close);
            t = sel(going, add(t, mul(0.8, d)), t);
            const M out = going & _mm512_cmp_pd_mask(t, far, _CMP_GE_OQ);
            steps = _mm512_add_epi64(steps, _mm512_set1_epi64(1));
            const M open = static_cast<M>(going & ~out);
            const M spent = open & _mm512_cmpeq_epi64_mask(steps, last_step);
            _mm512_mask_i64scatter_pd(paths, static_cast<M>(close | out), id, sel(close, t, far), 8);
            const M next = static_cast<M>(open & ~spent);
            if (next == 0) continue;
            _mm512_mask_compressstoreu_pd(to.ox.data() + kept, next, ox);
            _mm512_mask_compressstoreu_pd(to.oy.data() + kept, next, oy);
            _mm512_mask_compressstoreu_pd(to.oz.data() + kept, next, oz);
            _mm512_mask_compressstoreu_pd(to.dx.data() + kept, next, dx);
            _mm512_mask_compressstoreu_pd(to.dy.data() + kept, next, dy);
            _mm512_mask_compressstoreu_pd(to.dz.data() + kept, next, dz);
            _mm512_mask_compressstoreu_pd(to.t.data() + kept, next, t);
            _mm512_mask_compressstoreu_epi64(to.steps.data() + kept, next, steps);
            _mm512_mask_compressstoreu_epi64(to.id.data() + kept, next, id);
            kept += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(next)));
        }
        from = {kept,         to.ox.data(), to.oy.data(), to.oz.data(),    to.dx.data(),
                to.dy.data(), to.dz.data(), to.t.data(),  to.steps.data(), to.id.data()};
    }
}

KV_FN D load(const double* v, M lanes) { return _mm512_maskz_loadu_pd(lanes, v); }

// Eight rays of a march, one a lane.
struct MarchLanes {
    D ox, oy, oz, dx, dy, dz, t, end;
    __m512i id;
    __m512i iterations;
    M have_last;
    D last_t, last_d;
    __m512i last_m;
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
            _mm512_maskz_loadu_epi64(lanes, rays.id + at),
            _mm512_setzero_si512(),
            0,
            splat(0.0),
            splat(0.0),
            _mm512_setzero_si512()};
}

// Where rays of a march go from one round to the next.
struct MarchRound {
    std::vector<double> ox, oy, oz, dx, dy, dz, t, end, last_t, last_d;
    std::vector<std::int64_t> id, iterations, last_m;

    void reserve(std::size_t n) {
        for (auto* v : {&ox, &oy, &oz, &dx, &dy, &dz, &t, &end, &last_t, &last_d}) v->resize(n);
        for (auto* v : {&id, &iterations, &last_m}) v->resize(n);
    }
};

// One sample of each lane in `live`: stops the rays that stop (into `stops`) and moves the others
// on; returns the lanes still going.
KV_FN M march_step(const SpecimenConfig& config, MarchLanes& l, M live, unsigned count, double epsilon,
                   double short_step, std::int64_t max_iterations, SpecimenFinish finish, MarchStop* stops) {
    const D x = add(l.ox, mul(l.t, l.dx));
    const D y = add(l.oy, mul(l.t, l.dy));
    const D z = add(l.oz, mul(l.t, l.dz));
    const Best s = sample_lanes(config, x, y, z, count, finish);
    const D step = vmax(mul(0.6, s.d), splat(0.5 * epsilon));
    const D t = add(l.t, step);
    const __m512i iterations = _mm512_add_epi64(l.iterations, _mm512_set1_epi64(1));
    const M go = static_cast<M>(live & _mm512_cmp_pd_mask(s.d, splat(epsilon), _CMP_GE_OQ) &
                                _mm512_cmp_pd_mask(step, splat(short_step), _CMP_GE_OQ) &
                                _mm512_cmp_pd_mask(t, l.end, _CMP_NGT_UQ) &
                                _mm512_cmpneq_epi64_mask(iterations, _mm512_set1_epi64(max_iterations)));
    const M stop = static_cast<M>(live & ~go);
    if (stop != 0) {
        alignas(64) double ts[8], ds[8], last_ts[8], last_ds[8];
        alignas(64) std::int64_t ids[8], its[8], last_ms[8];
        alignas(32) std::uint32_t ms[8];
        _mm512_store_pd(ts, l.t);
        _mm512_store_pd(ds, s.d);
        _mm512_store_pd(last_ts, l.last_t);
        _mm512_store_pd(last_ds, l.last_d);
        _mm512_store_si512(ids, l.id);
        _mm512_store_si512(its, l.iterations);
        _mm512_store_si512(last_ms, l.last_m);
        _mm256_store_si256(reinterpret_cast<__m256i*>(ms), s.m);
        for (unsigned left = stop; left != 0; left &= left - 1) {
            const int k = std::countr_zero(left);
            MarchStop& r = stops[ids[k]];
            r.t = ts[k];
            r.sample = {ds[k], static_cast<Material>(ms[k])};
            r.iterations = its[k];
            r.have_last = (l.have_last >> k) & 1u;
            r.last_t = last_ts[k];
            r.last = {last_ds[k], static_cast<Material>(last_ms[k])};
        }
    }
    l.last_t = sel(go, l.t, l.last_t);
    l.last_d = sel(go, s.d, l.last_d);
    l.last_m = _mm512_mask_blend_epi64(go, l.last_m, _mm512_cvtepu32_epi64(s.m));
    l.have_last = static_cast<M>(l.have_last | go);
    l.t = sel(go, t, l.t);
    l.iterations = _mm512_mask_blend_epi64(go, l.iterations, iterations);
    return go;
}

__attribute__((target("avx2,avx512f,avx512dq,avx512vl,fma"))) void vector_march(
    const SpecimenConfig& config, const TraceMarch& rays, double epsilon, double short_step,
    std::int64_t max_iterations, bool keep_lanes, SpecimenFinish finish, MarchStop* stops) {
    thread_local MarchRound buffers[2];
    if (keep_lanes) {
        for (std::size_t at = 0; at < rays.count; at += kSpecimenLanes) {
            const unsigned count = static_cast<unsigned>(std::min(kSpecimenLanes, rays.count - at));
            const M lanes = static_cast<M>((1u << count) - 1u);
            MarchLanes l = starting_lanes(rays, at, lanes);
            for (M live = lanes; live != 0;) {
                live = march_step(config, l, live, count, epsilon, short_step, max_iterations, finish, stops);
            }
        }
        return;
    }
    // Rounds, as in vector_free_paths: rays still going move on, in order, to the next round.
    MarchRound* from = nullptr;
    std::size_t n = rays.count;
    for (int round = 0; n != 0; ++round) {
        MarchRound& to = buffers[round % 2];
        to.reserve(n);
        std::size_t kept = 0;
        for (std::size_t at = 0; at < n; at += kSpecimenLanes) {
            const unsigned count = static_cast<unsigned>(std::min(kSpecimenLanes, n - at));
            const M lanes = static_cast<M>((1u << count) - 1u);
            MarchLanes l;
            if (from == nullptr) {
                l = starting_lanes(rays, at, lanes);
            } else {
                // A ray in a later round has taken a step: it has a last sample.
                l = {load(from->ox.data() + at, lanes),
                     load(from->oy.data() + at, lanes),
                     load(from->oz.data() + at, lanes),
                     load(from->dx.data() + at, lanes),
                     load(from->dy.data() + at, lanes),
                     load(from->dz.data() + at, lanes),
                     load(from->t.data() + at, lanes),
                     load(from->end.data() + at, lanes),
                     _mm512_maskz_loadu_epi64(lanes, from->id.data() + at),
                     _mm512_maskz_loadu_epi64(lanes, from->iterations.data() + at),
                     lanes,
                     load(from->last_t.data() + at, lanes),
                     load(from->last_d.data() + at, lanes),
                     _mm512_maskz_loadu_epi64(lanes, from->last_m.data() + at)};
            }
            const M go =
                march_step(config, l, lanes, count, epsilon, short_step, max_iterations, finish, stops);
            if (go == 0) continue;
            _mm512_mask_compressstoreu_pd(to.ox.data() + kept, go, l.ox);
            _mm512_mask_compressstoreu_pd(to.oy.data() + kept, go, l.oy);
            _mm512_mask_compressstoreu_pd(to.oz.data() + kept, go, l.oz);
            _mm512_mask_compressstoreu_pd(to.dx.data() + kept, go, l.dx);
            _mm512_mask_compressstoreu_pd(to.dy.data() + kept, go, l.dy);
            _mm512_mask_compressstoreu_pd(to.dz.data() + kept, go, l.dz);
            _mm512_mask_compressstoreu_pd(to.t.data() + kept, go, l.t);
            _mm512_mask_compressstoreu_pd(to.end.data() + kept, go, l.end);
            _mm512_mask_compressstoreu_pd(to.last_t.data() + kept, go, l.last_t);
            _mm512_mask_compressstoreu_pd(to.last_d.data() + kept, go, l.last_d);
            _mm512_mask_compressstoreu_epi64(to.id.data() + kept, go, l.id);
            _mm512_mask_compressstoreu_epi64(to.iterations.data() + kept, go, l.iterations);
            _mm512_mask_compressstoreu_epi64(to.last_m.data() + kept, go, l.last_m);
            kept += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(go)));
        }
        from = &to;
        n = kept;
    }
}

bool detect_vector_units() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
           __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512vl");
}

#endif

}  // namespace

bool specimen_exp_vectorised() {
#if KORVEL_SPECIMEN_LANES
    return specimen_lanes_vectorised() && vector_exp();
#else
    return false;
#endif
}

void specimen_exp_lanes(const double* x, double* out) {
#if KORVEL_SPECIMEN_LANES
    if (specimen_exp_vectorised()) {
        exp_octet(x, out);
        return;
    }
#endif
    for (std::size_t k = 0; k < kSpecimenLanes; ++k) out[k] = std::exp(x[k]);
}

void specimen_quotient_lanes(const double* a, double b, double* out) {
#if KORVEL_SPECIMEN_LANES
    if (specimen_lanes_vectorised()) {
        quotient_octet(a, b, out);
        return;
    }
#endif
    for (std::size_t k = 0; k < kSpecimenLanes; ++k) out[k] = a[k] / b;
}

void specimen_quotient_lanes(const double* a, const double* b, double* out) {
#if KORVEL_SPECIMEN_LANES
    if (specimen_lanes_vectorised()) {
        lane_quotient_octet(a, b, out);
        return;
    }
#endif
    for (std::size_t k = 0; k < kSpecimenLanes; ++k) out[k] = a[k] / b[k];
}

namespace {
std::atomic<bool> g_lanes_allowed{true};
}  // namespace

bool specimen_lanes_vectorised() {
#if KORVEL_SPECIMEN_LANES
    // The eight-lane code needs 512-bit vectors: it runs where the chosen target has them.
    static const bool vectorised = detect_vector_units();
    return vectorised && simd_target() == SimdTarget::avx512 &&
           g_lanes_allowed.load(std::memory_order_relaxed);
#else
    return false;
#endif
}

void allow_specimen_lanes(bool allow) { g_lanes_allowed.store(allow, std::memory_order_relaxed); }

void specimen_free_paths(const SpecimenConfig& config, const MarchingRays& rays, double reach,
                         std::int64_t max_steps, SpecimenFinish finish, double* paths) {
#if KORVEL_SPECIMEN_LANES
    if (specimen_lanes_vectorised()) {
        vector_free_paths(config, rays, reach, max_steps, finish, paths);
        return;
    }
#endif
    (void)config, (void)rays, (void)reach, (void)max_steps, (void)finish, (void)paths;
}

void specimen_march(const SpecimenConfig& config, const TraceMarch& rays, double epsilon, double short_step,
                    std::int64_t max_iterations, bool keep_lanes, SpecimenFinish finish, MarchStop* stops) {
#if KORVEL_SPECIMEN_LANES
    if (specimen_lanes_vectorised()) {
        vector_march(config, rays, epsilon, short_step, max_iterations, keep_lanes, finish, stops);
        return;
    }
#endif
    (void)config, (void)rays, (void)epsilon, (void)short_step, (void)max_iterations, (void)keep_lanes,
        (void)finish, (void)stops;
}

void specimen_eval_points(const SpecimenConfig& config, const Vec3* p, std::size_t n, Sdf* out) {
#if KORVEL_SPECIMEN_LANES
    if (n > 1 && specimen_lanes_vectorised()) {
        vector_points(config, p, n, out);
        return;
    }
#endif
    for (std::size_t k = 0; k < n; ++k) out[k] = specimen_eval(config, p[k]);
}

}  // namespace korvel
