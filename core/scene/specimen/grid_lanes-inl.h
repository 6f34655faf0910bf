// A grid in its pocket in vector lanes (lanes-inl.h): the clip ring, the bars, the support film
// and the load, with what a grid's ice works out once for a column of points (the counted cells,
// the ripple, the meniscus) and the material of the cells inside it. Every sample of the specimen
// takes these: march_lanes.cpp includes this header after lanes-inl.h, and they are inlined into
// its entry points.

// Per-target include guard, as Highway's own -inl.h headers toggle theirs.
#if defined(KORVEL_SCENE_SPECIMEN_GRID_LANES_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef KORVEL_SCENE_SPECIMEN_GRID_LANES_INL_H_
#undef KORVEL_SCENE_SPECIMEN_GRID_LANES_INL_H_
#else
#define KORVEL_SCENE_SPECIMEN_GRID_LANES_INL_H_
#endif

#include <hwy/highway.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/scene/specimen/grid.hpp"
#include "core/scene/specimen/lanes-inl.h"
#include "core/scene/specimen/tissue_lanes-inl.h"

HWY_BEFORE_NAMESPACE();
namespace korvel::specimen_lanes::HWY_NAMESPACE {

#if KORVEL_LANE_TARGET

// ---- Bars ----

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

// ---- The counted cells ----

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

// ---- The ripple ----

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

// ---- The meniscus ----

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

// ---- The ice ----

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

// ---- One grid ----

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

#endif  // KORVEL_LANE_TARGET

}  // namespace korvel::specimen_lanes::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // per-target include guard
