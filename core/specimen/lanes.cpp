#include "core/specimen/lanes.hpp"

#include <cmath>
#include <cstdint>

#include "core/specimen/grid.hpp"

#if defined(__x86_64__)
#define KORVEL_SPECIMEN_LANES 1
#include <immintrin.h>
// GCC 12's 512-bit intrinsics start some results from an undefined vector, which it then
// reports as read uninitialised.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace korvel {

namespace {

void scalar_lanes(const SpecimenConfig& config, const double* x, const double* y, const double* z,
                  std::size_t n, Sdf* out) {
    for (std::size_t k = 0; k < n; ++k) out[k] = specimen_eval(config, {x[k], y[k], z[k]});
}

#if KORVEL_SPECIMEN_LANES

// Every function of the vector code is compiled for the wide units and inlined into the one
// entry point; nothing here contracts a multiply and an add into one rounding (the build turns
// contraction off), so each lane rounds exactly as the scalar code does.
#define KV_FN inline __attribute__((always_inline, target("avx2,avx512f,avx512dq,avx512vl")))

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
KV_FN D div(D a, double b) { return div(a, splat(b)); }
KV_FN D vsqrt(D a) { return _mm512_sqrt_pd(a); }
KV_FN D vabs(D a) { return _mm512_abs_pd(a); }
KV_FN D neg(D a) { return _mm512_xor_pd(a, splat(-0.0)); }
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
// list forms fold the same comparisons from the left.
KV_FN D vmin(D a, D b) { return sel(lt(b, a), b, a); }
KV_FN D vmax(D a, D b) { return sel(lt(a, b), b, a); }
KV_FN D vmin(D a, D b, D c) { return vmin(vmin(a, b), c); }
KV_FN D vmax(D a, D b, D c, D d) { return vmax(vmax(vmax(a, b), c), d); }
KV_FN D vmax(D a, D b, D c) { return vmax(vmax(a, b), c); }
// std::clamp(v, 0, 1).
KV_FN D clamp01(D v) { return sel(lt(v, 0.0), splat(0.0), sel(lt(splat(1.0), v), splat(1.0), v)); }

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

// ---- The grid ----

struct Bars {
    double pitch;
    double half_width;
};

KV_FN D across(const Bars& b, D v) {
    return sub(vabs(sub(v, mul(round_half_away(div(v, b.pitch)), b.pitch))), b.half_width);
}

KV_FN D bar_distance(D ax, D ay, D r) { return vmin(ax, ay, sub(RIM_INNER, r)); }

// The counted cell of a lattice square, in every lane where `has` is set.
struct Cells {
    M has;
    D cx;
    D cy;
    D rx;
    D ry;
    U h;
};

KV_FN Cells counted_cells(const Bars& bars, const Lattice& i, const Lattice& j) {
    Cells c;
    c.h = hash(i.index, j.index, 0xce11u);
    c.has = _mm512_cmp_pd_mask(unit(c.h, 0), splat(0.35), _CMP_NGT_UQ);
    c.rx = mul(add(splat(2.2), mul(0.8, unit(c.h, 3))), 1e-6);
    c.ry = mul(c.rx, add(splat(0.8), mul(0.2, unit(c.h, 4))));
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
            sel(m, a.h, b.h)};
}

// One ripple lattice square's corners.
struct Square {
    D c00;
    D c10;
    D c01;
    D c11;
};

KV_FN Square ripple_square(U i, U j) {
    return {corner2(i, j, 31), corner2(wadd(i, 1u), j, 31), corner2(i, wadd(j, 1u), 31),
            corner2(wadd(i, 1u), wadd(j, 1u), 31)};
}

KV_FN D ripple_at(const Square& s, D sx, D sy) {
    const D top = add(s.c00, mul(sub(s.c10, s.c00), sx));
    const D bottom = add(s.c01, mul(sub(s.c11, s.c01), sx));
    return add(top, mul(sub(bottom, top), sy));
}

// exp(-max(bar, 0) / 8 µm) of the three ice samples, one lane at a time: the library's exp is
// the reference. A sample whose bar term has the bits of the first sample's, or a lane whose
// bar term has the bits of the previous lane's, takes that value.
KV_FN M same_bits(D a, D b) {
    return _mm512_cmpeq_epi64_mask(_mm512_castpd_si512(a), _mm512_castpd_si512(b));
}

struct Falloffs {
    D here;
    D x;
    D y;
};

KV_FN Falloffs meniscus(D bar, D bar_x, D bar_y) {
    alignas(64) double m[3][8];
    alignas(64) double out[3][8];
    const D zero = splat(0.0);
    _mm512_store_pd(m[0], vmax(bar, zero));
    _mm512_store_pd(m[1], vmax(bar_x, zero));
    _mm512_store_pd(m[2], vmax(bar_y, zero));
    const unsigned x_same = same_bits(bar_x, bar);
    const unsigned y_same = same_bits(bar_y, bar);
    for (int k = 0; k < 8; ++k) {
        const double a = m[0][k];
        out[0][k] = k > 0 && a == m[0][k - 1] ? out[0][k - 1] : (a == 0.0 ? 1.0 : std::exp(-a / 8e-6));
        const double b = m[1][k];
        out[1][k] = (x_same >> k) & 1u ? out[0][k] : (b == 0.0 ? 1.0 : std::exp(-b / 8e-6));
        const double c = m[2][k];
        out[2][k] = (y_same >> k) & 1u ? out[0][k] : (c == 0.0 ? 1.0 : std::exp(-c / 8e-6));
    }
    return {_mm512_load_pd(out[0]), _mm512_load_pd(out[1]), _mm512_load_pd(out[2])};
}

KV_FN D ice_top_from(D x, D y, D ripple, D falloff, const Cells& c) {
    D top = add(add(splat(FILM + 0.15e-6), mul(0.08e-6, ripple)), mul(4e-6, falloff));
    if (c.has == 0) return top;
    const D ux = div(sub(x, c.cx), c.rx);
    const D uy = div(sub(y, c.cy), c.ry);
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
    const Lattice i = lattice(div(x, CELL_LATTICE));
    const Lattice j = lattice(div(y, CELL_LATTICE));
    const Lattice is = lattice(div(xs, CELL_LATTICE));
    const Lattice js = lattice(div(ys, CELL_LATTICE));
    const Cells here = counted_cells(bars, i, j);
    const M same_i = same_words(is.index, i.index);
    const M same_j = same_words(js.index, j.index);
    const Cells cells_x = same_i == 0xff ? here : pick(same_i, here, counted_cells(bars, is, j));
    const Cells cells_y = same_j == 0xff ? here : pick(same_j, here, counted_cells(bars, i, js));

    const D bar_x = bar_distance(across(bars, xs), ay, vsqrt(add(mul(xs, xs), mul(y, y))));
    const D bar_y = bar_distance(ax, across(bars, ys), vsqrt(add(mul(x, x), mul(ys, ys))));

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

// The material inside the counted cell at each point: Void outside it.
KV_FN U cell_material(D x, D y, D z, const Cells& c) {
    const U void_word = word(static_cast<std::uint32_t>(Material::Void));
    if (c.has == 0) return void_word;
    const D dx = sub(x, c.cx);
    const D dy = sub(y, c.cy);
    const D dz = sub(z, 2e-6);
    const D ex = div(dx, c.rx);
    const D ey = div(dy, c.ry);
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

// One grid without a tissue load, grid-local, with each point's radius.
KV_FN Best grid_lanes(const GridConfig& grid, D x, D y, D z, D r) {
    const Bars bars{25.4e-3 / static_cast<double>(grid.mesh), specimen_detail::bar_width(grid.mesh) / 2.0};
    const D ax = across(bars, x);
    const D ay = across(bars, y);
    const D bar = bar_distance(ax, ay, r);

    // Clip ring and bars.
    const D clip = vmax(sub(CLIP_INNER, r), sub(r, CLIP_OUTER), sub(-30e-6, z), sub(z, CLIP_TOP));
    const D bars_d = vmax(bar, z, sub(-BAR_THICKNESS, z), sub(r, GRID_RADIUS));
    Best best{vmin(clip, bars_d), word(static_cast<std::uint32_t>(Material::Copper))};

    // Ice, where it may beat the copper.
    const D ice_bound = vmax(neg(z), sub(r, CLIP_INNER));
    const bool cells = grid.load == Load::cells;
    const M with_ice = cells ? lt(ice_bound, best.d) : M{0};
    Ice ice_col{};
    D ice = splat(0.0);
    if (with_ice) {
        ice_col = work_out_ice(bars, x, y, ax, ay, bar);
        ice = vmax(div(sub(z, ice_col.top), ice_col.slope), neg(z), sub(r, CLIP_INNER));
    }

    // Support film.
    if (grid.film != Film::none) {
        D f = sub(vabs(sub(z, 10e-9)), 10e-9);
        const U carbon = word(static_cast<std::uint32_t>(Material::Carbon));
        if (grid.film == Film::holey) {
            const M beaten_by_ice = with_ice & gt(vmax(f, sub(r, GRID_RADIUS)), ice);
            const M film = static_cast<M>(~beaten_by_ice);
            if (film) {
                const D wx = sub(x, mul(round_half_away(div(x, HOLE_PITCH)), HOLE_PITCH));
                const D wy = sub(y, mul(round_half_away(div(y, HOLE_PITCH)), HOLE_PITCH));
                const D holes = sub(HOLE_RADIUS, vsqrt(add(mul(wx, wx), mul(wy, wy))));
                f = vmax(f, holes);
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

    // The ice, and the cell inside it.
    if (cells) {
        const M nearer = lt(ice_bound, best.d) & lt(ice, best.d);
        if (nearer) {
            const U m = cell_material(x, y, z, ice_col.here);
            const M is_void = same_words(m, word(static_cast<std::uint32_t>(Material::Void)));
            best.d = sel(nearer, ice, best.d);
            best.m = sel(nearer, sel(is_void, word(static_cast<std::uint32_t>(Material::Ice)), m), best.m);
        }
    }
    return best;
}

__attribute__((target("avx2,avx512f,avx512dq,avx512vl"))) void vector_lanes(const SpecimenConfig& config,
                                                                            const double* px,
                                                                            const double* py,
                                                                            const double* pz, Sdf* out) {
    const D x = _mm512_loadu_pd(px);
    const D y = _mm512_loadu_pd(py);
    const D z = _mm512_loadu_pd(pz);
    // Points beyond a metre of the holder (or not numbers) are left to the scalar code, which
    // keeps every lattice index of the vector code within 32 bits.
    M scalar = static_cast<M>(~(lt(vabs(x), 1.0) & lt(vabs(y), 1.0) & lt(vabs(z), 1.0)));

    const D gx1 = sub(x, GRID1_POSITION.x);
    const D gy1 = sub(y, GRID1_POSITION.y);
    const D gx2 = sub(x, GRID2_POSITION.x);
    const D gy2 = sub(y, GRID2_POSITION.y);
    const D r1 = vsqrt(add(mul(gx1, gx1), mul(gy1, gy1)));
    const D r2 = vsqrt(add(mul(gx2, gx2), mul(gy2, gy2)));

    // Plate and platinum target.
    const D pocket1 = vmax(sub(r1, CLIP_OUTER), sub(POCKET_BOTTOM, z));
    const D pocket2 = vmax(sub(r2, CLIP_OUTER), sub(POCKET_BOTTOM, z));
    static_assert(GRID1_POSITION.x == 0.0 && GRID1_POSITION.y == 0.0, "grid site 1 is the holder centre");
    const D plate = vmax(sub(z, PLATE_TOP), neg(pocket1), neg(pocket2), sub(r1, PLATE_RADIUS));
    Best best{plate, word(static_cast<std::uint32_t>(Material::Aluminium))};
    const D qx = sub(vabs(sub(x, PT_TARGET_POSITION.x)), PT_TARGET_HALF.x);
    const D qy = sub(vabs(sub(y, PT_TARGET_POSITION.y)), PT_TARGET_HALF.y);
    const D pt = vmax(qx, qy, z, sub(PLATE_TOP, z));
    const M on_pt = lt(pt, best.d);
    best.d = sel(on_pt, pt, best.d);
    best.m = sel(on_pt, word(static_cast<std::uint32_t>(Material::PlatinumSputter)), best.m);

    // The chip is left to the scalar code wherever it could be nearer.
    const D chip_dx = sub(x, CHIP_POSITION.x);
    const D chip_dy = sub(y, CHIP_POSITION.y);
    const M chip_near =
        static_cast<M>(~_mm512_cmp_pd_mask(sub(vabs(chip_dx), SLOT_BOUND), best.d, _CMP_GE_OQ));
    if (chip_near) {
        const D chip_r = vsqrt(add(mul(chip_dx, chip_dx), mul(chip_dy, chip_dy)));
        scalar = static_cast<M>(scalar | (chip_near & lt(sub(chip_r, SLOT_BOUND), best.d)));
    }

    // The grids, each where it could be nearer; tissue loads go to the scalar code.
    const GridConfig* grids[2] = {&config.grid1, &config.grid2};
    const D gxs[2] = {gx1, gx2};
    const D gys[2] = {gy1, gy2};
    const D rs[2] = {r1, r2};
    for (int g = 0; g < 2; ++g) {
        const M near = static_cast<M>(lt(sub(rs[g], SLOT_BOUND), best.d) & ~scalar);
        if (near == 0) continue;
        if (grids[g]->load == Load::tissue) {
            scalar = static_cast<M>(scalar | near);
            continue;
        }
        const Best s = grid_lanes(*grids[g], gxs[g], gys[g], z, rs[g]);
        const M nearer = near & lt(s.d, best.d);
        best.d = sel(nearer, s.d, best.d);
        best.m = sel(nearer, s.m, best.m);
    }

    alignas(64) double d[8];
    alignas(32) std::uint32_t m[8];
    _mm512_store_pd(d, best.d);
    _mm256_store_si256(reinterpret_cast<__m256i*>(m), best.m);
    for (int k = 0; k < 8; ++k) {
        if (scalar & (1u << k)) {
            out[k] = specimen_eval(config, {px[k], py[k], pz[k]});
        } else {
            out[k] = {d[k], static_cast<Material>(m[k])};
        }
    }
}

bool detect_vector_units() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
}

#endif

}  // namespace

bool specimen_lanes_vectorised() {
#if KORVEL_SPECIMEN_LANES
    static const bool vectorised = detect_vector_units();
    return vectorised;
#else
    return false;
#endif
}

void specimen_eval_lanes(const SpecimenConfig& config, const double* x, const double* y, const double* z,
                         std::size_t n, Sdf* out) {
#if KORVEL_SPECIMEN_LANES
    if (n > 1 && specimen_lanes_vectorised()) {
        // Idle lanes repeat the first point.
        alignas(64) double xs[8];
        alignas(64) double ys[8];
        alignas(64) double zs[8];
        Sdf all[8];
        for (std::size_t k = 0; k < kSpecimenLanes; ++k) {
            const std::size_t from = k < n ? k : 0;
            xs[k] = x[from];
            ys[k] = y[from];
            zs[k] = z[from];
        }
        vector_lanes(config, xs, ys, zs, all);
        for (std::size_t k = 0; k < n; ++k) out[k] = all[k];
        return;
    }
#endif
    scalar_lanes(config, x, y, z, n, out);
}

}  // namespace korvel
