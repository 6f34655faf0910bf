#pragma once
// Deterministic hashing and hashed value noise: every procedural detail of the specimen
// (roughness, chip features, particles, cells, tissue) is recomputed from these, so the same
// point gives the same answer on any thread and in any run.
//
// All integer arithmetic is on unsigned 32-bit words with wrap-around. Everything here is
// inline: the functions run many times for every step of every traced ray.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace korvel {

namespace specimen_detail {

// ---- Hashing ----

constexpr std::uint32_t mix32(std::uint32_t v) {
    std::uint32_t x = v;
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    return x ^ (x >> 16);
}

constexpr std::uint32_t hash(std::uint32_t i, std::uint32_t j, std::uint32_t salt) {
    return mix32((i * 0x8da6b343u) ^ (j * 0xd8163841u) ^ (salt * 0xcb1ab31fu));
}

// A value in [0, 1) drawn from hash h; k selects one of several independent draws.
constexpr double unit(std::uint32_t h, std::uint32_t k) {
    return static_cast<double>(mix32(h ^ (k * 0x9e3779b9u))) / 4294967296.0;
}

constexpr std::uint32_t hash3(std::uint32_t i, std::uint32_t j, std::uint32_t k, std::uint32_t salt) {
    return hash(i, j, salt ^ (k * 0x2c1b3c6du));
}

// ---- Lattice indices ----

// floor(v) as a signed 64-bit index, saturated at the ends of the range; NaN gives 0.
// (A plain conversion of an out-of-range double is undefined behaviour.)
inline std::int64_t saturate_index(double floored) {
    if (std::isnan(floored)) return 0;
    if (floored >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (floored < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(floored);
}

// Below 2^52 in magnitude truncation is exact and the index fits, so floor is truncation,
// one less for a negative fraction.
inline constexpr double kTwo52 = 4503599627370496.0;

inline std::int64_t lattice_index(double v) {
    if (std::abs(v) < kTwo52) {
        const std::int64_t i = static_cast<std::int64_t>(v);
        return static_cast<double>(i) > v ? i - 1 : i;
    }
    return saturate_index(std::floor(v));
}

// A lattice coordinate: index = lattice_index(v) and the fraction v - floor(v).
struct LatticeCoord {
    std::int64_t index;
    double fraction;

    explicit LatticeCoord(double v) {
        if (std::abs(v) < kTwo52) {
            std::int64_t i = static_cast<std::int64_t>(v);
            double f = static_cast<double>(i);
            if (f > v) {
                i = i - 1;
                f = f - 1.0;
            } else if (f == v) {
                f = v;  // an integer is its own floor, -0 included
            }
            index = i;
            fraction = v - f;
        } else {
            const double f = std::floor(v);
            index = saturate_index(f);
            fraction = v - f;
        }
    }
};

// The low 32 bits of an index, as the hashes take it.
constexpr std::uint32_t low32(std::int64_t i) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(i));
}

// Nearest integer, halves away from zero: the same value as std::round, without the call.
inline double round_half_away(double v) {
    const double a = std::fabs(v);
    // floor(a) of a non-negative a below 2^52 is its truncation (+0 for a < 1, as floor gives).
    double f = a < kTwo52 ? static_cast<double>(static_cast<std::int64_t>(a)) : std::floor(a);
    if (a - f >= 0.5) f += 1.0;
    return std::copysign(f, v);
}

// ---- Shaping functions ----

// Smooth 0..1 ramp over `width` of `inside`.
inline double edge(double inside, double width) {
    double t = std::clamp(inside / width, 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

inline double smooth_max(double a, double b, double k) {
    double w = std::clamp(0.5 + 0.5 * (a - b) / k, 0.0, 1.0);
    return b + (a - b) * w + k * w * (1.0 - w);
}

inline double smoothstep_weight(double t) { return t * t * (3.0 - 2.0 * t); }

inline double corner2(std::uint32_t a, std::uint32_t b, std::uint32_t salt) {
    return 2.0 * unit(hash(a, b, salt), 0) - 1.0;
}

inline double corner3(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t salt) {
    return 2.0 * unit(hash3(a, b, c, salt), 0) - 1.0;
}

}  // namespace specimen_detail

// ---- Value noise ----

// Hashed value noise on the unit square lattice, in [-1, 1).
inline double value_noise(double x, double y, std::uint32_t salt) {
    using namespace specimen_detail;
    const LatticeCoord cx(x);
    const LatticeCoord cy(y);
    const std::uint32_t i = low32(cx.index);
    const std::uint32_t j = low32(cy.index);
    const double sx = smoothstep_weight(cx.fraction);
    const double sy = smoothstep_weight(cy.fraction);
    const double c00 = corner2(i, j, salt);
    const double c10 = corner2(i + 1u, j, salt);
    const double c01 = corner2(i, j + 1u, salt);
    const double c11 = corner2(i + 1u, j + 1u, salt);
    const double top = c00 + (c10 - c00) * sx;
    const double bottom = c01 + (c11 - c01) * sx;
    return top + (bottom - top) * sy;
}

// Hashed value noise on the unit cube lattice, in [-1, 1).
inline double value_noise3(double x, double y, double z, std::uint32_t salt) {
    using namespace specimen_detail;
    const LatticeCoord cx(x);
    const LatticeCoord cy(y);
    const LatticeCoord cz(z);
    const std::uint32_t i = low32(cx.index);
    const std::uint32_t j = low32(cy.index);
    const std::uint32_t k = low32(cz.index);
    const double sx = smoothstep_weight(cx.fraction);
    const double sy = smoothstep_weight(cy.fraction);
    const double sz = smoothstep_weight(cz.fraction);
    auto plane = [&](std::uint32_t kk) {
        const double c00 = corner3(i, j, kk, salt);
        const double c10 = corner3(i + 1u, j, kk, salt);
        const double c01 = corner3(i, j + 1u, kk, salt);
        const double c11 = corner3(i + 1u, j + 1u, kk, salt);
        const double top = c00 + (c10 - c00) * sx;
        const double bottom = c01 + (c11 - c01) * sx;
        return top + (bottom - top) * sy;
    };
    const double lower = plane(k);
    const double upper = plane(k + 1u);
    return lower + (upper - lower) * sz;
}

}  // namespace korvel
