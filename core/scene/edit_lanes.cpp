#include "core/scene/edit_lanes.hpp"

#include <cstdint>
#include <limits>

#include "core/scene/specimen/lanes.hpp"

#if defined(__x86_64__)
#define KORVEL_EDIT_LANES 1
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

#if KORVEL_EDIT_LANES

// Compiled for the wide units and inlined into the one entry point; no multiply and add are
// contracted (the build turns contraction off), so each lane rounds as the scalar code does.
#define EL_FN inline __attribute__((always_inline, target("avx2,avx512f,avx512dq,avx512vl,fma")))

using D = __m512d;   // eight doubles
using M = __mmask8;  // one bit per lane
using W = __m512i;   // eight 64-bit words

EL_FN D splat(double v) { return _mm512_set1_pd(v); }
EL_FN D add(D a, D b) { return _mm512_add_pd(a, b); }
EL_FN D sub(D a, D b) { return _mm512_sub_pd(a, b); }
EL_FN D mul(D a, D b) { return _mm512_mul_pd(a, b); }
EL_FN D vsqrt(D a) { return _mm512_sqrt_pd(a); }
EL_FN D vabs(D a) { return _mm512_abs_pd(a); }
EL_FN D neg(D a) { return _mm512_xor_pd(a, splat(-0.0)); }
// std::min(a, b) is (b < a) ? b : a and std::max(a, b) is (a < b) ? b : a; the vector min(x, y)
// is x < y ? x : y and max(x, y) is x > y ? x : y, so with the operands the other way round one
// instruction makes the library's choice on ties, signed zeros and NaN.
EL_FN D vmin(D a, D b) { return _mm512_min_pd(b, a); }
EL_FN D vmax(D a, D b) { return _mm512_max_pd(b, a); }

// Vec3 dot(d, a): d.x * a.x + d.y * a.y + d.z * a.z, in that order.
EL_FN D dot(D dx, D dy, D dz, Vec3 a) {
    return add(add(mul(dx, splat(a.x)), mul(dy, splat(a.y))), mul(dz, splat(a.z)));
}

// Edit::distance, lane by lane.
EL_FN D distance(const Edit& e, D x, D y, D z) {
    const D zero = splat(0.0);
    const D dx = sub(x, splat(e.centre.x));
    const D dy = sub(y, splat(e.centre.y));
    const D dz = sub(z, splat(e.centre.z));
    const D q0 = dot(dx, dy, dz, e.axes[0]);
    const D q1 = dot(dx, dy, dz, e.axes[1]);
    const D q2 = vabs(dot(dx, dy, dz, e.axes[2]));
    if (e.shape == EditShape::cylinder) {
        const D radial = sub(vsqrt(add(mul(q0, q0), mul(q1, q1))), splat(e.half.x));
        const D axial = sub(q2, splat(e.half.z));
        const D ox = vmax(radial, zero);
        const D oz = vmax(axial, zero);
        return add(vsqrt(add(mul(ox, ox), mul(oz, oz))), vmin(vmax(radial, axial), zero));
    }
    const D o0 = sub(vabs(q0), splat(e.half.x));
    const D o1 = sub(vabs(q1), splat(e.half.y));
    const D o2 = sub(q2, splat(e.half.z));
    const D m0 = vmax(o0, zero);
    const D m1 = vmax(o1, zero);
    const D m2 = vmax(o2, zero);
    return add(vsqrt(add(add(mul(m0, m0), mul(m1, m1)), mul(m2, m2))), vmin(vmax(vmax(o0, o1), o2), zero));
}

// The removals pending cut at once (EditApplier's step before an addition or coat).
EL_FN void cut(D& sd, D& removed, D inf) {
    sd = vmax(sd, neg(removed));
    removed = inf;
}

__attribute__((target("avx2,avx512f,avx512dq,avx512vl,fma"))) void apply_lanes(
    const EditIndex& index, std::span<const std::uint32_t> order, const Vec3* p, std::size_t n, Sdf* out,
    double* below_out, double* above_out) {
    // The points and their answers so far, one a lane; idle lanes work on zeros.
    alignas(64) double xs[8] = {};
    alignas(64) double ys[8] = {};
    alignas(64) double zs[8] = {};
    alignas(64) double ds[8] = {};
    alignas(64) long long ms[8] = {};
    for (std::size_t k = 0; k < n; ++k) {
        xs[k] = p[k].x;
        ys[k] = p[k].y;
        zs[k] = p[k].z;
        ds[k] = out[k].d;
        ms[k] = static_cast<long long>(out[k].m);
    }
    const D x = _mm512_load_pd(xs);
    const D y = _mm512_load_pd(ys);
    const D z = _mm512_load_pd(zs);
    D sd = _mm512_load_pd(ds);
    W m = _mm512_load_si512(ms);
    const D inf = splat(std::numeric_limits<double>::infinity());
    D removed = inf;
    D below = neg(sd);
    D above = sd;

    // The edits in order, as EditApplier::step takes them.
    const std::span<const Edit> list = index.list();
    std::size_t next = 0;  // the place after the last edit applied
    for (const std::uint32_t i : order) {
        const Edit& e = list[i];
        // An addition left out since the last edit applied ends the removals pending (where
        // none is pending the cut changes nothing).
        if (index.adds_before(i) != index.adds_before(next)) cut(sd, removed, inf);
        switch (e.kind) {
            case EditKind::remove: removed = vmin(removed, distance(e, x, y, z)); break;
            case EditKind::add: {
                cut(sd, removed, inf);
                const D d = distance(e, x, y, z);
                const M nearer = _mm512_cmp_pd_mask(d, sd, _CMP_LT_OQ);
                sd = _mm512_mask_blend_pd(nearer, sd, d);
                m = _mm512_mask_blend_epi64(nearer, m, _mm512_set1_epi64(static_cast<long long>(e.material)));
                break;
            }
            case EditKind::coat: {
                cut(sd, removed, inf);
                const M outside = _mm512_cmp_pd_mask(sd, splat(0.0), _CMP_GT_OQ);
                m = _mm512_mask_blend_epi64(outside, m,
                                            _mm512_set1_epi64(static_cast<long long>(e.material)));
                sd = sub(sd, splat(e.thickness()));
                break;
            }
            case EditKind::piece:
            default: break;
        }
        below = vmax(below, neg(sd));
        above = vmax(above, sd);
        next = i + 1;
    }
    cut(sd, removed, inf);
    below = vmax(below, neg(sd));
    above = vmax(above, sd);

    alignas(64) double belows[8];
    alignas(64) double aboves[8];
    _mm512_store_pd(ds, sd);
    _mm512_store_si512(ms, m);
    _mm512_store_pd(belows, below);
    _mm512_store_pd(aboves, above);
    for (std::size_t k = 0; k < n; ++k) {
        out[k] = {ds[k], static_cast<Material>(ms[k])};
        below_out[k] = belows[k];
        above_out[k] = aboves[k];
    }
}

#endif

}  // namespace

bool apply_edits_lanes(const EditIndex& index, std::span<const std::uint32_t> order, const Vec3* p,
                       std::size_t n, Sdf* out, double* below, double* above) {
#if KORVEL_EDIT_LANES
    if (specimen_lanes_vectorised()) {
        apply_lanes(index, order, p, n, out, below, above);
        return true;
    }
#endif
    (void)index, (void)order, (void)p, (void)n, (void)out, (void)below, (void)above;
    return false;
}

}  // namespace korvel
