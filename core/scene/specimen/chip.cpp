#include "core/scene/specimen/chip.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "core/scene/specimen/noise.hpp"

namespace korvel {

namespace {

using namespace specimen_detail;

// The surface becomes (h, m) where h stands above both the surface and z = 0.
inline void raise(ChipSurface& s, double h, Material m) {
    if (h > std::max(s.h, 0.0)) s = {h, m};
}

// One feature per 25 µm square: bump, pyramid, oxide cap, trench, gold ring or nothing.
inline void lattice_feature(ChipSurface& s, double x, double y) {
    constexpr double cell = 25e-6;
    const std::int64_t i = lattice_index(x / cell);
    const std::int64_t j = lattice_index(y / cell);
    const std::uint32_t h = hash(low32(i), low32(j), 0x5eedu);
    const double cx = (static_cast<double>(i) + 0.5) * cell + (unit(h, 1) - 0.5) * 8e-6;
    const double cy = (static_cast<double>(j) + 0.5) * cell + (unit(h, 2) - 0.5) * 8e-6;
    // Keep the gold cross clear.
    if ((std::abs(cx) < 72e-6 && std::abs(cy) < 16e-6) || (std::abs(cy) < 72e-6 && std::abs(cx) < 16e-6))
        return;

    const double dx = x - cx;
    const double dy = y - cy;
    const double d = std::sqrt(dx * dx + dy * dy);
    const double size = unit(h, 3);
    switch (h % 8u) {
        case 0:
        case 1: {  // bump
            const double r = (2.0 + 3.0 * size) * 1e-6;
            const double top = (1.0 + 2.0 * unit(h, 4)) * 1e-6;
            raise(s, top * edge(r - d, 0.3e-6), Material::Silicon);
            break;
        }
        case 2: {  // pyramid
            const double a = (3.0 + 3.0 * size) * 1e-6;
            raise(s, 0.7 * std::max(a - std::max(std::abs(dx), std::abs(dy)), 0.0), Material::Silicon);
            break;
        }
        case 3: {  // oxide cap
            const double r = (3.0 + 3.0 * size) * 1e-6;
            raise(s, std::sqrt(std::max(r * r - d * d, 0.0)) - 0.3 * r, Material::Oxide);
            break;
        }
        case 4: {  // trench: the only feature that lowers the surface
            double along = dx;
            double across = dy;
            if (h & 0x100u) std::swap(along, across);
            const double inside = std::min(7e-6 - std::abs(along), 1.5e-6 - std::abs(across));
            if (inside > -0.3e-6) {
                const double depth = -2e-6 * edge(inside, 0.3e-6);
                if (depth < 0.0) s.h = std::min(s.h, depth);
            }
            break;
        }
        case 5: {  // gold ring
            const double r = (3.0 + 3.0 * size) * 1e-6;
            raise(s, 0.8e-6 * edge(0.5e-6 - std::abs(d - r), 0.2e-6), Material::Gold);
            break;
        }
        default: break;
    }
}

// Gold particles on a 3 µm lattice, about one square in eight.
inline void particle(ChipSurface& s, double x, double y) {
    constexpr double cell = 3e-6;
    const std::int64_t i = lattice_index(x / cell);
    const std::int64_t j = lattice_index(y / cell);
    const std::uint32_t h = hash(low32(i), low32(j), 0xa11u);
    if (unit(h, 0) > 0.12) return;
    const double cx = (static_cast<double>(i) + 0.25 + 0.5 * unit(h, 1)) * cell;
    const double cy = (static_cast<double>(j) + 0.25 + 0.5 * unit(h, 2)) * cell;
    const double r = (0.05 + 0.25 * unit(h, 3)) * 1e-6;
    const double dx = x - cx;
    const double dy = y - cy;
    const double d2 = dx * dx + dy * dy;
    if (d2 < r * r) {
        const double top = std::max(s.h, 0.0) + std::sqrt(r * r - d2);
        if (top > s.h) s = {top, Material::Gold};
    }
}

}  // namespace

ChipSurface chip_surface(double x, double y) {
    // Roughness.
    ChipSurface s{6e-9 * value_noise(x / 0.3e-6, y / 0.3e-6, 1) + 2e-9 * value_noise(x / 80e-9, y / 80e-9, 2),
                  Material::Silicon};

    // Gold cross: arms 60 µm long on each side, 6 µm wide.
    const double ax = std::abs(x);
    const double ay = std::abs(y);
    if ((ax < 60e-6 && ay < 3e-6) || (ay < 60e-6 && ax < 3e-6)) raise(s, 0.5e-6, Material::Gold);

    // Oxide ridges on a 250 µm lattice, away from the centre.
    constexpr double ridge_pitch = 250e-6;
    const double gx = x - round_half_away(x / ridge_pitch) * ridge_pitch;
    const double gy = y - round_half_away(y / ridge_pitch) * ridge_pitch;
    const double ridge = std::min(std::abs(gx), std::abs(gy));
    if (ridge < 5e-6 && std::sqrt(x * x + y * y) > 120e-6) {
        raise(s, 1e-6 * edge(5e-6 - ridge, 0.6e-6), Material::Oxide);
    }

    lattice_feature(s, x, y);
    particle(s, x, y);
    return s;
}

namespace {

// The surface is a function of (x, y) alone, and rays often visit several points with the same
// (x, y) (a vertical ray, the samples below a hit, the vertical pair of a normal): each thread
// keeps the last surface it worked out and reuses it while x and y are the same bits.
struct SurfaceMemo {
    bool valid = false;
    std::uint64_t x_bits = 0;
    std::uint64_t y_bits = 0;
    ChipSurface surface;
};

constinit thread_local SurfaceMemo t_surface;

inline ChipSurface chip_surface_memo(double x, double y) {
    SurfaceMemo& memo = t_surface;
    const std::uint64_t xb = std::bit_cast<std::uint64_t>(x);
    const std::uint64_t yb = std::bit_cast<std::uint64_t>(y);
    if (!(memo.valid && memo.x_bits == xb && memo.y_bits == yb)) {
        memo.surface = chip_surface(x, y);
        memo.x_bits = xb;
        memo.y_bits = yb;
        memo.valid = true;
    }
    return memo.surface;
}

}  // namespace

namespace specimen_detail {

Sdf chip_eval(double x, double y, double z) {
    const double footprint = std::max(std::abs(x) - CHIP_HALF, std::abs(y) - CHIP_HALF);
    const double body = std::max(footprint, PLATE_TOP - z);
    // Outside its square the chip is the plain block; the surface detail is never evaluated.
    if (footprint > 0.0) return {std::max(body, z), Material::Silicon};

    const ChipSurface s = chip_surface_memo(x, y);
    const double d = std::max(body, z - s.h);
    // Surface materials reach 5 nm below the surface (or below z = 0 where it was raised).
    const Material m = z > std::min(s.h, 0.0) - 5e-9 ? s.m : Material::Silicon;
    return {d, m};
}

}  // namespace specimen_detail

}  // namespace korvel
