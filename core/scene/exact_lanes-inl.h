// Lane arithmetic with the scalar library's exact semantics, and a copy of the C library's exp, a
// vector at a time: each lane rounds and chooses as the scalar code does one value at a time, so
// that a kernel written with these gives the plain code's bits. No product and sum are contracted
// (the build turns contraction off); fused multiply-adds appear only where asked for by name.
//
// Two layouts of a value share the helpers:
//   - one vector per value (hn::Vec), for kernels that lay out their own vectors;
//   - a Wide value of kHalves vectors: with AVX2 eight doubles are two vectors of four, and each
//     operation works on both before the next one starts, so that the two halves' long chains of
//     dependent operations (the exp, the checked quotients, the noise) overlap in the processor
//     as AVX-512's single vector of eight does. Every other target holds a Wide value in one
//     vector.
// Each lane still takes its own operations in their order.
//
// A Highway per-target header: include it after hwy/foreach_target.h (or hwy/highway.h) in every
// file compiled for the vector targets; it defines korvel::lanes::HWY_NAMESPACE once per target.
// Its helpers exist where KORVEL_LANE_TARGET is 1: not on Highway's portable baseline, where the
// plain code stands in, nor on SVE, whose vectors have no size a struct could hold (every SVE
// processor has NEON, whose build the SVE choice runs).

// Per-target include guard, as Highway's own -inl.h headers toggle theirs.
#if defined(KORVEL_SCENE_EXACT_LANES_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef KORVEL_SCENE_EXACT_LANES_INL_H_
#undef KORVEL_SCENE_EXACT_LANES_INL_H_
#else
#define KORVEL_SCENE_EXACT_LANES_INL_H_
#endif

#include <hwy/highway.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/scene/specimen/exp_table.hpp"

#undef KORVEL_LANE_TARGET
#if HWY_TARGET == HWY_SCALAR || HWY_TARGET == HWY_EMU128 || \
    HWY_TARGET & (HWY_SVE | HWY_SVE2 | HWY_SVE_256 | HWY_SVE2_128)
#define KORVEL_LANE_TARGET 0
#else
#define KORVEL_LANE_TARGET 1
#endif

HWY_BEFORE_NAMESPACE();
namespace korvel::lanes::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if KORVEL_LANE_TARGET

using DD = hn::ScalableTag<double>;   // one lane per point
using DU = hn::RebindToUnsigned<DD>;  // the points' words
using DI = hn::RebindToSigned<DD>;    // counts and ids
using DU32 = hn::Repartition<std::uint32_t, DD>;  // 32-bit words, two a lane

// ---- Layouts ----

// The vectors a Wide value spans, and `KORVEL_HALVES(statement)`: the statement for each half h
// of a Wide value, h a constant.
#if HWY_TARGET == HWY_AVX2
constexpr std::size_t kHalves = 2;
#undef KORVEL_HALVES
#define KORVEL_HALVES(...)           \
    {                                \
        constexpr std::size_t h = 0; \
        __VA_ARGS__;                 \
    }                                \
    {                                \
        constexpr std::size_t h = 1; \
        __VA_ARGS__;                 \
    }
#else
constexpr std::size_t kHalves = 1;
#undef KORVEL_HALVES
#define KORVEL_HALVES(...)           \
    {                                \
        constexpr std::size_t h = 0; \
        __VA_ARGS__;                 \
    }
#endif

// One value per lane, over kHalves vectors: half h holds lanes h * Lanes(DD()) on.
template <class V>
struct Wide {
    V half[kHalves];
};
using D = Wide<hn::Vec<DD>>;
// A 32-bit word, one a lane, held in the low half of a 64-bit lane (the high half stays zero), so
// that words and doubles share lanes and masks on every target.
using U = Wide<hn::Vec<DU>>;
using I = Wide<hn::Vec<DI>>;

// One bit per lane of a Wide value (of doubles, words or counts alike).
struct M {
    hn::Mask<DD> raw[kHalves];
};

// How a value of type T is laid out: in one vector (hn::Vec) or a Wide value's halves. Its
// Vector is the type of each vector, Mask the type of its comparisons' results: the doubles'
// masks in both layouts, which a choice among words or counts takes too.
template <class T>
struct Layout {
    using Vector = T;
    using Mask = hn::Mask<hn::Rebind<double, hn::DFromV<T>>>;
};
template <class V>
struct Layout<Wide<V>> {
    using Vector = V;
    using Mask = M;
};
template <class T>
using TagOf = hn::DFromV<typename Layout<T>::Vector>;
template <class T>
using MaskOf = typename Layout<T>::Mask;

// Whether T is a Wide value; a value in either layout.
template <class T>
constexpr bool kWide = false;
template <class V>
constexpr bool kWide<Wide<V>> = true;
template <class T>
concept LaneValue = kWide<T> || requires { typename hn::DFromV<T>; };

// Vector h of a value, and of a mask, in either layout. They take and give copies: a reference
// into a value would make the compiler keep it in memory, where the copies stay in registers.
template <class V>
HWY_INLINE V half(V v, std::size_t) {
    return v;
}
template <class V>
HWY_INLINE V half(Wide<V> v, std::size_t h) {
    return v.half[h];
}
template <class Mask>
HWY_INLINE Mask mask_half(Mask m, std::size_t) {
    return m;
}
HWY_INLINE hn::Mask<DD> mask_half(M m, std::size_t h) { return m.raw[h]; }

// The Wide value of type T whose half h is `expression` (h a constant).
#undef KORVEL_EACH_HALF
#define KORVEL_EACH_HALF(T, ...)            \
    T r;                                    \
    KORVEL_HALVES(r.half[h] = __VA_ARGS__); \
    return r
// The value of type T, in either layout, whose vector h is `expression`; the mask of such a
// value whose vector h is `expression`.
#undef KORVEL_EACH
#define KORVEL_EACH(T, ...)                           \
    if constexpr (kWide<T>) {                         \
        KORVEL_EACH_HALF(T, __VA_ARGS__);             \
    } else {                                          \
        [[maybe_unused]] constexpr std::size_t h = 0; \
        return __VA_ARGS__;                           \
    }
#undef KORVEL_EACH_MASK
#define KORVEL_EACH_MASK(T, ...)                      \
    if constexpr (kWide<T>) {                         \
        M r;                                          \
        KORVEL_HALVES(r.raw[h] = __VA_ARGS__);        \
        return r;                                     \
    } else {                                          \
        [[maybe_unused]] constexpr std::size_t h = 0; \
        return __VA_ARGS__;                           \
    }

// ---- Masks of Wide values ----

HWY_INLINE std::size_t half_count() { return hn::Lanes(DD()); }
HWY_INLINE std::size_t lane_count() { return kHalves * half_count(); }

// The most doubles a Wide value holds on any target: arrays of one value's lanes are this long.
constexpr std::size_t kMaxLanes = kHalves * HWY_MAX_BYTES / sizeof(double);

// The first n lanes of half h, of the first n lanes of the value.
HWY_INLINE std::size_t in_half(std::size_t n, std::size_t h) {
    const std::size_t from = h * half_count();
    return n > from ? n - from : 0;
}

HWY_INLINE M none() {
    M r;
    KORVEL_HALVES(r.raw[h] = hn::FirstN(DD(), 0));
    return r;
}
HWY_INLINE M first(std::size_t n) {
    M r;
    KORVEL_HALVES(r.raw[h] = hn::FirstN(DD(), in_half(n, h)));
    return r;
}
HWY_INLINE M operator&(M a, M b) {
    M r;
    KORVEL_HALVES(r.raw[h] = hn::And(a.raw[h], b.raw[h]));
    return r;
}
HWY_INLINE M operator|(M a, M b) {
    M r;
    KORVEL_HALVES(r.raw[h] = hn::Or(a.raw[h], b.raw[h]));
    return r;
}
HWY_INLINE M operator~(M a) {
    M r;
    KORVEL_HALVES(r.raw[h] = hn::Not(a.raw[h]));
    return r;
}
// ~a & b.
HWY_INLINE M and_not(M a, M b) {
    M r;
    KORVEL_HALVES(r.raw[h] = hn::AndNot(a.raw[h], b.raw[h]));
    return r;
}
HWY_INLINE M& operator&=(M& a, M b) { return a = a & b; }
HWY_INLINE M& operator|=(M& a, M b) { return a = a | b; }
HWY_INLINE bool all(M m) {
#if HWY_TARGET == HWY_AVX2
    return hn::AllTrue(DD(), hn::And(m.raw[0], m.raw[1]));
#else
    return hn::AllTrue(DD(), m.raw[0]);
#endif
}
HWY_INLINE bool any(M m) {
#if HWY_TARGET == HWY_AVX2
    return !hn::AllFalse(DD(), hn::Or(m.raw[0], m.raw[1]));
#else
    return !hn::AllFalse(DD(), m.raw[0]);
#endif
}
// The lanes set, as bits from lane 0 up.
HWY_INLINE std::uint64_t bits_of(M m) {
    std::uint64_t bits = 0;
    KORVEL_HALVES({
        std::uint8_t bytes[8] = {};
        hn::StoreMaskBits(DD(), m.raw[h], bytes);
        std::uint64_t half = 0;
        std::memcpy(&half, bytes, sizeof half);
        bits |= half << (h * half_count());
    });
    return bits;
}
HWY_INLINE hn::Mask<DU> words(M m, std::size_t h) { return hn::RebindMask(DU(), m.raw[h]); }
HWY_INLINE hn::Mask<DI> counts(M m, std::size_t h) { return hn::RebindMask(DI(), m.raw[h]); }

// ---- Arithmetic, in either layout ----

// Every lane v: a Wide value of doubles unless T names another value.
template <LaneValue T = D>
HWY_INLINE T splat(hn::TFromD<TagOf<T>> v) {
    KORVEL_EACH(T, hn::Set(TagOf<T>(), v));
}
template <LaneValue T>
HWY_INLINE T add(T a, T b) {
    KORVEL_EACH(T, hn::Add(half(a, h), half(b, h)));
}
template <LaneValue T>
HWY_INLINE T sub(T a, T b) {
    KORVEL_EACH(T, hn::Sub(half(a, h), half(b, h)));
}
template <LaneValue T>
HWY_INLINE T mul(T a, T b) {
    KORVEL_EACH(T, hn::Mul(half(a, h), half(b, h)));
}
template <LaneValue T>
HWY_INLINE T div(T a, T b) {
    KORVEL_EACH(T, hn::Div(half(a, h), half(b, h)));
}
template <LaneValue T>
HWY_INLINE T add(T a, double b) {
    return add(a, splat<T>(b));
}
template <LaneValue T>
HWY_INLINE T sub(T a, double b) {
    return sub(a, splat<T>(b));
}
template <LaneValue T>
HWY_INLINE T sub(double a, T b) {
    return sub(splat<T>(a), b);
}
template <LaneValue T>
HWY_INLINE T mul(double a, T b) {
    return mul(splat<T>(a), b);
}
template <LaneValue T>
HWY_INLINE T mul(T a, double b) {
    return mul(a, splat<T>(b));
}
template <LaneValue T>
HWY_INLINE T vsqrt(T a) {
    KORVEL_EACH(T, hn::Sqrt(half(a, h)));
}
template <LaneValue T>
HWY_INLINE T vabs(T a) {
    KORVEL_EACH(T, hn::Abs(half(a, h)));
}
template <LaneValue T>
HWY_INLINE T neg(T a) {
    KORVEL_EACH(T, hn::Neg(half(a, h)));
}
// a * b + c and c - a * b, each rounded once (only where the target fuses them).
template <LaneValue T>
HWY_INLINE T mul_add(T a, T b, T c) {
    KORVEL_EACH(T, hn::MulAdd(half(a, h), half(b, h), half(c, h)));
}
template <LaneValue T>
HWY_INLINE T neg_mul_add(T a, T b, T c) {
    KORVEL_EACH(T, hn::NegMulAdd(half(a, h), half(b, h), half(c, h)));
}
template <LaneValue T>
HWY_INLINE T vfloor(T a) {
    KORVEL_EACH(T, hn::Floor(half(a, h)));
}
template <LaneValue T>
HWY_INLINE T vtrunc(T a) {
    KORVEL_EACH(T, hn::Trunc(half(a, h)));
}

// ---- Comparisons and choices, in either layout ----

template <LaneValue T>
HWY_INLINE MaskOf<T> lt(T a, T b) {
    KORVEL_EACH_MASK(T, hn::Lt(half(a, h), half(b, h)));
}
template <LaneValue T>
HWY_INLINE MaskOf<T> lt(T a, double b) {
    return lt(a, splat<T>(b));
}
template <LaneValue T>
HWY_INLINE MaskOf<T> le(T a, T b) {
    KORVEL_EACH_MASK(T, hn::Le(half(a, h), half(b, h)));
}
template <LaneValue T>
HWY_INLINE MaskOf<T> gt(T a, T b) {
    KORVEL_EACH_MASK(T, hn::Gt(half(a, h), half(b, h)));
}
template <LaneValue T>
HWY_INLINE MaskOf<T> gt(T a, double b) {
    return gt(a, splat<T>(b));
}
template <LaneValue T>
HWY_INLINE MaskOf<T> ge(T a, T b) {
    KORVEL_EACH_MASK(T, hn::Ge(half(a, h), half(b, h)));
}
template <LaneValue T>
HWY_INLINE MaskOf<T> ge(T a, double b) {
    return ge(a, splat<T>(b));
}
// Where a lane is a number (NaN alone compares unequal to itself).
template <LaneValue T>
HWY_INLINE MaskOf<T> number(T a) {
    return ge(a, a);
}
template <LaneValue T>
HWY_INLINE MaskOf<T> eq(T a, double b) {
    KORVEL_EACH_MASK(T, hn::Eq(half(a, h), hn::Set(TagOf<T>(), b)));
}
// Not greater (or not a number), not less (or not a number).
#if HWY_TARGET == HWY_AVX2
// AVX2's masks are vectors: the negated comparisons are single comparisons, true where the
// operands are unordered.
HWY_INLINE M ngt(D a, D b) {
    M r;
    KORVEL_HALVES(r.raw[h] = hn::Mask<DD>{_mm256_cmp_pd(a.half[h].raw, b.half[h].raw, _CMP_NGT_UQ)});
    return r;
}
HWY_INLINE M nge(D a, D b) {
    M r;
    KORVEL_HALVES(r.raw[h] = hn::Mask<DD>{_mm256_cmp_pd(a.half[h].raw, b.half[h].raw, _CMP_NGE_UQ)});
    return r;
}
HWY_INLINE M nlt(D a, D b) {
    M r;
    KORVEL_HALVES(r.raw[h] = hn::Mask<DD>{_mm256_cmp_pd(a.half[h].raw, b.half[h].raw, _CMP_NLT_UQ)});
    return r;
}
#else
HWY_INLINE M ngt(D a, D b) { return ~gt(a, b); }
HWY_INLINE M nge(D a, D b) { return ~ge(a, b); }
HWY_INLINE M nlt(D a, D b) { return ~lt(a, b); }
#endif
HWY_INLINE M ngt(D a, double b) { return ngt(a, splat(b)); }
HWY_INLINE M nlt(D a, double b) { return nlt(a, splat(b)); }

// m ? yes : no, lane by lane; m is the doubles' mask in either layout.
template <LaneValue T>
HWY_INLINE T sel(MaskOf<T> m, T yes, T no) {
    KORVEL_EACH(T, hn::IfThenElse(hn::RebindMask(TagOf<T>(), mask_half(m, h)), half(yes, h), half(no, h)));
}

// std::min(a, b) is (b < a) ? b : a and std::max(a, b) is (a < b) ? b : a; the initialiser
// list forms fold the same comparisons from the left. Written as those choices, they make the
// library's on ties, signed zeros and NaN.
#if HWY_ARCH_X86
// x86's minimum (maximum) of two vectors is the first operand where it is strictly less
// (greater) than the second, else the second: given (b, a), that is std::min(a, b) and
// std::max(a, b), ties, signed zeros and NaN included, in one instruction where the choice would
// take a comparison and a blend.
template <LaneValue T>
HWY_INLINE T vmin(T a, T b) {
    KORVEL_EACH(T, hn::Min(half(b, h), half(a, h)));
}
template <LaneValue T>
HWY_INLINE T vmax(T a, T b) {
    KORVEL_EACH(T, hn::Max(half(b, h), half(a, h)));
}
#else
template <LaneValue T>
HWY_INLINE T vmin(T a, T b) {
    return sel(lt(b, a), b, a);
}
template <LaneValue T>
HWY_INLINE T vmax(T a, T b) {
    return sel(lt(a, b), b, a);
}
#endif
template <LaneValue T>
HWY_INLINE T vmin(T a, T b, T c) {
    return vmin(vmin(a, b), c);
}
template <LaneValue T>
HWY_INLINE T vmax(T a, T b, T c) {
    return vmax(vmax(a, b), c);
}
template <LaneValue T>
HWY_INLINE T vmax(T a, T b, T c, T d) {
    return vmax(vmax(vmax(a, b), c), d);
}
// sel(lt(a, b), a, b), the lesser of a and b where either may be the other's tie or NaN.
template <LaneValue T>
HWY_INLINE T lesser(MaskOf<T> a_less, T a, T b) {
#if HWY_TARGET == HWY_AVX2
    (void)a_less;
    return vmin(b, a);
#else
    return sel(a_less, a, b);
#endif
}
// std::clamp(v, 0, 1): v < 0 ? 0 : (1 < v ? 1 : v), which is max(min(v, 1), 0).
template <LaneValue T>
HWY_INLINE T clamp01(T v) {
    return vmax(vmin(v, splat<T>(1.0)), splat<T>(0.0));
}

// ---- Bits, words and counts of Wide values ----

// The bits of doubles, and doubles from bits.
HWY_INLINE D bit_and(D a, D b) { KORVEL_EACH_HALF(D, hn::And(a.half[h], b.half[h])); }
HWY_INLINE D bit_or(D a, D b) { KORVEL_EACH_HALF(D, hn::Or(a.half[h], b.half[h])); }
HWY_INLINE U bits(D a) { KORVEL_EACH_HALF(U, hn::BitCast(DU(), a.half[h])); }
HWY_INLINE D from_bits(U a) { KORVEL_EACH_HALF(D, hn::BitCast(DD(), a.half[h])); }
HWY_INLINE U wand(U a, U b) { KORVEL_EACH_HALF(U, hn::And(a.half[h], b.half[h])); }
HWY_INLINE M same_words(U a, U b) {
    M r;
    KORVEL_HALVES(r.raw[h] = hn::RebindMask(DD(), hn::Eq(a.half[h], b.half[h])));
    return r;
}
HWY_INLINE M same_counts(I a, I b) {
    M r;
    KORVEL_HALVES(r.raw[h] = hn::RebindMask(DD(), hn::Eq(a.half[h], b.half[h])));
    return r;
}
HWY_INLINE I as_counts(U a) { KORVEL_EACH_HALF(I, hn::BitCast(DI(), a.half[h])); }
// Whether every lane of a holds the bits of b's.
HWY_INLINE bool same_lanes(D a, D b) { return all(same_words(bits(a), bits(b))); }

// Loads and stores of a value's lanes from and to arrays of lane_count() (aligned: load and
// store; any: loadu and storeu), and of the lanes in `lanes` (the others read as zero).
HWY_INLINE D load(const double* v) { KORVEL_EACH_HALF(D, hn::Load(DD(), v + h * half_count())); }
HWY_INLINE U load(const std::uint64_t* v) { KORVEL_EACH_HALF(U, hn::Load(DU(), v + h * half_count())); }
HWY_INLINE D loadu(const double* v) { KORVEL_EACH_HALF(D, hn::LoadU(DD(), v + h * half_count())); }
HWY_INLINE void store(D a, double* v) { KORVEL_HALVES(hn::Store(a.half[h], DD(), v + h * half_count())); }
HWY_INLINE void store(U a, std::uint64_t* v) {
    KORVEL_HALVES(hn::Store(a.half[h], DU(), v + h * half_count()));
}
HWY_INLINE void store(I a, std::int64_t* v) {
    KORVEL_HALVES(hn::Store(a.half[h], DI(), v + h * half_count()));
}
HWY_INLINE void storeu(D a, double* v) { KORVEL_HALVES(hn::StoreU(a.half[h], DD(), v + h * half_count())); }
HWY_INLINE D load(const double* v, M lanes) {
    KORVEL_EACH_HALF(D, hn::MaskedLoad(lanes.raw[h], DD(), v + h * half_count()));
}
HWY_INLINE I load(const std::int64_t* v, M lanes) {
    KORVEL_EACH_HALF(I, hn::MaskedLoad(counts(lanes, h), DI(), v + h * half_count()));
}

// ---- Checked quotients ----

// a / b for divisors b in [2^-100, 2^100], rounded as the division rounds it, from `inverse`,
// an approximation of 1 / b. The product by the rounded reciprocal, refined by one residual
// step, is within an ulp of the quotient, and then the residual a - b * q is exact: q is the
// rounded quotient exactly when that residual is below half an ulp of q times b (a quotient of
// two doubles never falls on a tie). Whatever the inverse, a wrong q fails that test: its exact
// residual is at least that bound, and rounding cannot take it below. Where q is a power of two
// (the ulp below it is half as wide), is tiny or is not a number, a lane is not sure, and the
// value takes the division. The residuals need a fused multiply-add; without one, the division.
// AVX2 divides as well: its vectors of four keep the divider no busier per lane than AVX-512's
// of eight, while the check's dozen operations a vector would compete with the rest of the
// kernel for the other units (a tenth of the time on cold frames, measured).
#if HWY_NATIVE_FMA && HWY_TARGET != HWY_AVX2
constexpr bool kCheckedQuotients = true;
#else
constexpr bool kCheckedQuotients = false;
#endif

HWY_INLINE D div(D a, D b, D inverse) {
#if HWY_NATIVE_FMA && HWY_TARGET != HWY_AVX2
    const D q0 = mul(a, inverse);
    const D q = mul_add(neg_mul_add(q0, b, a), inverse, q0);
    const D residual = neg_mul_add(q, b, a);
    const D binade = bit_and(q, from_bits(splat<U>(0x7ff0000000000000ull)));
    const M power_of_two = same_words(wand(bits(q), splat<U>(0x000fffffffffffffull)), splat<U>(0));
    const M sure =
        and_not(power_of_two, lt(vabs(residual), mul(binade, mul(b, 0x1p-53))) & ge(binade, 0x1p-800));
    if (all(sure)) return q;
#else
    (void)inverse;
#endif
    return div(a, b);
}

// a / b for a constant b > 0 in that range.
HWY_INLINE D div(D a, double b) { return div(a, splat(b), splat(1.0 / b)); }

// ---- The library's exp ----
//
// The C library's exp on processors with FMA: x·128/ln 2 is split into an integer k and a
// remainder r, 2^(k/128) comes from a table of 128 entries (each with a correction term) and a
// quintic in r, and the parts are joined with one fused multiply-add. The constants, the table
// (`kExpTable`, exp_table.hpp) and the order of the operations, fused where the library fuses
// them, are the library's, so the results are its results bit for bit for arguments from 2^-54
// to 512 in magnitude (the library treats the others apart; so do the callers). The specimen's
// lanes check that against the library before they rely on it.
constexpr double kExpInvLn2N = 0x1.71547652b82fep+7;  // 128 / ln 2
constexpr double kExpShift = 0x1.8p+52;               // rounds to an integer when added
constexpr double kExpNegLn2HiN = -0x1.62e42fefa0000p-8;
constexpr double kExpNegLn2LoN = -0x1.cf79abc9e3b3ap-47;
constexpr double kExpC2 = 0x1.ffffffffffdbdp-2;
constexpr double kExpC3 = 0x1.555555555543cp-3;
constexpr double kExpC4 = 0x1.55555cf172b91p-5;
constexpr double kExpC5 = 0x1.1111167a4d017p-7;

#if HWY_NATIVE_FMA
HWY_INLINE D exp_lanes(D x) {
    D kd = mul_add(splat(kExpInvLn2N), x, splat(kExpShift));
    const U ki = bits(kd);
    kd = sub(kd, splat(kExpShift));
    D r = mul_add(kd, splat(kExpNegLn2HiN), x);
    r = mul_add(kd, splat(kExpNegLn2LoN), r);
    I index;
    KORVEL_HALVES(index.half[h] =
                      hn::BitCast(DI(), hn::ShiftLeft<1>(hn::And(ki.half[h], hn::Set(DU(), 127)))));
    D tail;
    KORVEL_HALVES(tail.half[h] = hn::BitCast(DD(), hn::GatherIndex(DU(), kExpTable, index.half[h])));
    U sbits;
    KORVEL_HALVES(sbits.half[h] = hn::Add(hn::GatherIndex(DU(), kExpTable + 1, index.half[h]),
                                          hn::ShiftLeft<45>(ki.half[h])));
    const D r2 = mul(r, r);
    const D low = mul_add(r2, mul_add(r, splat(kExpC3), splat(kExpC2)), add(tail, r));
    const D tmp = mul_add(mul(r2, r2), mul_add(r, splat(kExpC5), splat(kExpC4)), low);
    const D scale = from_bits(sbits);
    return mul_add(scale, tmp, scale);
}
#else
// Without a fused multiply-add the copy would round differently: the library, lane by lane.
HWY_INLINE D exp_lanes(D x) {
    HWY_ALIGN double xs[kMaxLanes];
    store(x, xs);
    for (std::size_t k = 0; k < lane_count(); ++k) xs[k] = std::exp(xs[k]);
    return load(xs);
}
#endif

#endif  // KORVEL_LANE_TARGET

}  // namespace korvel::lanes::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // per-target include guard
