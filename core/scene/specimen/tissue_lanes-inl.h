// The tissue block in vector lanes (lanes-inl.h): its ellipsoid, its surface bumps (four octaves
// of value noise) and its materials, nuclei and lipid droplets of a 12 µm cell lattice in
// cytoplasm. The usual block only (layout 0): its centre, noise salts and lattice hash; other
// blocks go to the scalar code. A grid that carries the block takes these at every sample
// (grid_lanes-inl.h), inlined into the entry points of march_lanes.cpp.

// Per-target include guard, as Highway's own -inl.h headers toggle theirs.
#if defined(KORVEL_SCENE_SPECIMEN_TISSUE_LANES_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef KORVEL_SCENE_SPECIMEN_TISSUE_LANES_INL_H_
#undef KORVEL_SCENE_SPECIMEN_TISSUE_LANES_INL_H_
#else
#define KORVEL_SCENE_SPECIMEN_TISSUE_LANES_INL_H_
#endif

#include <hwy/highway.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/scene/specimen/lanes-inl.h"

HWY_BEFORE_NAMESPACE();
namespace korvel::specimen_lanes::HWY_NAMESPACE {

#if KORVEL_LANE_TARGET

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

#endif  // KORVEL_LANE_TARGET

}  // namespace korvel::specimen_lanes::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // per-target include guard
