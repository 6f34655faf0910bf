// Edits applied to a vector of points at once, as many as the chosen vector target holds
// doubles. Written once with Highway and compiled for each target (this file includes itself
// through foreach_target.h); no multiply and add are contracted (the build turns contraction
// off), and minima and maxima are compare-and-select, so each lane rounds and chooses as the
// scalar code does.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "core/scene/edit_lanes.cpp"
#include "core/base/hwy_targets.hpp"  // before any Highway header

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "core/base/simd.hpp"
#include "core/scene/edit_lanes.hpp"
#include "core/scene/specimen/lanes.hpp"

HWY_BEFORE_NAMESPACE();
namespace korvel::edit_lanes::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET == HWY_SCALAR || HWY_TARGET == HWY_EMU128 || \
    HWY_TARGET & (HWY_SVE | HWY_SVE2 | HWY_SVE_256 | HWY_SVE2_128)
// Highway's portable baseline, where the scene applies its edits one point at a time, and SVE,
// whose choice runs NEON's build (below), as the specimen's lanes do. Neither is ever called.
bool ApplyLanes(const EditIndex&, std::span<const std::uint32_t>, const Vec3*, std::size_t, Sdf*, double*,
                double*) {
    return false;
}
#else

using DD = hn::ScalableTag<double>;
using DI = hn::RebindToSigned<DD>;
using D = hn::Vec<DD>;
using W = hn::Vec<DI>;  // the materials, one a lane
using M = hn::Mask<DD>;

HWY_INLINE D splat(double v) { return hn::Set(DD(), v); }
HWY_INLINE D add(D a, D b) { return hn::Add(a, b); }
HWY_INLINE D sub(D a, D b) { return hn::Sub(a, b); }
HWY_INLINE D mul(D a, D b) { return hn::Mul(a, b); }
// std::min(a, b) is (b < a) ? b : a and std::max(a, b) is (a < b) ? b : a: written as those
// choices, they make the library's on ties, signed zeros and NaN.
HWY_INLINE D vmin(D a, D b) { return hn::IfThenElse(hn::Lt(b, a), b, a); }
HWY_INLINE D vmax(D a, D b) { return hn::IfThenElse(hn::Lt(a, b), b, a); }

// Vec3 dot(d, a): d.x * a.x + d.y * a.y + d.z * a.z, in that order.
HWY_INLINE D dot(D dx, D dy, D dz, Vec3 a) {
    return add(add(mul(dx, splat(a.x)), mul(dy, splat(a.y))), mul(dz, splat(a.z)));
}

// Edit::distance, lane by lane.
HWY_INLINE D distance(const Edit& e, D x, D y, D z) {
    const D zero = splat(0.0);
    const D dx = sub(x, splat(e.centre.x));
    const D dy = sub(y, splat(e.centre.y));
    const D dz = sub(z, splat(e.centre.z));
    const D q0 = dot(dx, dy, dz, e.axes[0]);
    const D q1 = dot(dx, dy, dz, e.axes[1]);
    const D q2 = hn::Abs(dot(dx, dy, dz, e.axes[2]));
    if (e.shape == EditShape::cylinder) {
        const D radial = sub(hn::Sqrt(add(mul(q0, q0), mul(q1, q1))), splat(e.half.x));
        const D axial = sub(q2, splat(e.half.z));
        const D ox = vmax(radial, zero);
        const D oz = vmax(axial, zero);
        return add(hn::Sqrt(add(mul(ox, ox), mul(oz, oz))), vmin(vmax(radial, axial), zero));
    }
    const D o0 = sub(hn::Abs(q0), splat(e.half.x));
    const D o1 = sub(hn::Abs(q1), splat(e.half.y));
    const D o2 = sub(q2, splat(e.half.z));
    const D m0 = vmax(o0, zero);
    const D m1 = vmax(o1, zero);
    const D m2 = vmax(o2, zero);
    return add(hn::Sqrt(add(add(mul(m0, m0), mul(m1, m1)), mul(m2, m2))), vmin(vmax(vmax(o0, o1), o2), zero));
}

// The removals pending cut at once (EditApplier's step before an addition or coat).
HWY_INLINE void cut(D& sd, D& removed, D inf) {
    sd = vmax(sd, hn::Neg(removed));
    removed = inf;
}

// The points a call takes (at most kSpecimenLanes) as this many vectors: one with AVX-512, two
// with AVX2. Each edit is applied to all of them before the next, so that the vectors' chains of
// operations overlap; every lane still takes its own operations in the list's order.
constexpr std::size_t kMaxLanes = HWY_MAX_BYTES / sizeof(double);
constexpr std::size_t kParts = kSpecimenLanes > kMaxLanes ? kSpecimenLanes / kMaxLanes : 1;
static_assert(kParts * kMaxLanes >= kSpecimenLanes);

// f(0), ..., f(Parts - 1), written out, so that the vectors of each part stay in registers.
template <std::size_t Parts, class F>
HWY_INLINE void each_part(const F& f) {
    [&]<std::size_t... H>(std::index_sequence<H...>) { (f(H), ...); }(std::make_index_sequence<Parts>());
}

// Parts vectors of points, n of their lanes in use (idle lanes work on zeros).
template <std::size_t Parts>
HWY_INLINE void apply_vectors(const EditIndex& index, std::span<const std::uint32_t> order, const Vec3* p,
                              std::size_t n, Sdf* out, double* below_out, double* above_out) {
    const DD dd;
    const DI di;
    const std::size_t lanes = hn::Lanes(dd);
    HWY_ALIGN double xs[Parts * kMaxLanes] = {};
    HWY_ALIGN double ys[Parts * kMaxLanes] = {};
    HWY_ALIGN double zs[Parts * kMaxLanes] = {};
    HWY_ALIGN double ds[Parts * kMaxLanes] = {};
    HWY_ALIGN std::int64_t ms[Parts * kMaxLanes] = {};
    for (std::size_t k = 0; k < n; ++k) {
        xs[k] = p[k].x;
        ys[k] = p[k].y;
        zs[k] = p[k].z;
        ds[k] = out[k].d;
        ms[k] = static_cast<std::int64_t>(out[k].m);
    }
    D x[Parts], y[Parts], z[Parts], sd[Parts], removed[Parts], below[Parts], above[Parts];
    W m[Parts];
    const D inf = splat(std::numeric_limits<double>::infinity());
    each_part<Parts>([&](std::size_t h) {
        x[h] = hn::Load(dd, xs + h * lanes);
        y[h] = hn::Load(dd, ys + h * lanes);
        z[h] = hn::Load(dd, zs + h * lanes);
        sd[h] = hn::Load(dd, ds + h * lanes);
        m[h] = hn::Load(di, ms + h * lanes);
        removed[h] = inf;
        below[h] = hn::Neg(sd[h]);
        above[h] = sd[h];
    });

    // The edits in order, as EditApplier::step takes them.
    const std::span<const Edit> list = index.list();
    std::size_t next = 0;  // the place after the last edit applied
    for (const std::uint32_t i : order) {
        const Edit& e = list[i];
        // An addition left out since the last edit applied ends the removals pending (where
        // none is pending the cut changes nothing).
        if (index.adds_before(i) != index.adds_before(next)) {
            each_part<Parts>([&](std::size_t h) { cut(sd[h], removed[h], inf); });
        }
        switch (e.kind) {
            case EditKind::remove:
                each_part<Parts>(
                    [&](std::size_t h) { removed[h] = vmin(removed[h], distance(e, x[h], y[h], z[h])); });
                break;
            case EditKind::add: {
                const W material = hn::Set(di, static_cast<std::int64_t>(e.material));
                each_part<Parts>([&](std::size_t h) {
                    cut(sd[h], removed[h], inf);
                    const D d = distance(e, x[h], y[h], z[h]);
                    const M nearer = hn::Lt(d, sd[h]);
                    sd[h] = hn::IfThenElse(nearer, d, sd[h]);
                    m[h] = hn::IfThenElse(hn::RebindMask(di, nearer), material, m[h]);
                });
                break;
            }
            case EditKind::coat: {
                const W material = hn::Set(di, static_cast<std::int64_t>(e.material));
                const D thickness = splat(e.thickness());
                each_part<Parts>([&](std::size_t h) {
                    cut(sd[h], removed[h], inf);
                    const M outside = hn::Gt(sd[h], splat(0.0));
                    m[h] = hn::IfThenElse(hn::RebindMask(di, outside), material, m[h]);
                    sd[h] = sub(sd[h], thickness);
                });
                break;
            }
            case EditKind::piece:
            default: break;
        }
        each_part<Parts>([&](std::size_t h) {
            below[h] = vmax(below[h], hn::Neg(sd[h]));
            above[h] = vmax(above[h], sd[h]);
        });
        next = i + 1;
    }

    HWY_ALIGN double belows[Parts * kMaxLanes];
    HWY_ALIGN double aboves[Parts * kMaxLanes];
    each_part<Parts>([&](std::size_t h) {
        cut(sd[h], removed[h], inf);
        below[h] = vmax(below[h], hn::Neg(sd[h]));
        above[h] = vmax(above[h], sd[h]);
        hn::Store(sd[h], dd, ds + h * lanes);
        hn::Store(m[h], di, ms + h * lanes);
        hn::Store(below[h], dd, belows + h * lanes);
        hn::Store(above[h], dd, aboves + h * lanes);
    });
    for (std::size_t k = 0; k < n; ++k) {
        out[k] = {ds[k], static_cast<Material>(ms[k])};
        below_out[k] = belows[k];
        above_out[k] = aboves[k];
    }
}

bool ApplyLanes(const EditIndex& index, std::span<const std::uint32_t> order, const Vec3* p, std::size_t n,
                Sdf* out, double* below, double* above) {
    const std::size_t lanes = hn::Lanes(DD());
    const std::size_t points = kParts * lanes;
    for (std::size_t from = 0; from < n; from += points) {
        const std::size_t count = std::min(points, n - from);
        // A single vector's worth takes one vector.
        if (count <= lanes) {
            apply_vectors<1>(index, order, p + from, count, out + from, below + from, above + from);
        } else {
            apply_vectors<kParts>(index, order, p + from, count, out + from, below + from, above + from);
        }
    }
    return true;
}

#endif  // vector targets

}  // namespace korvel::edit_lanes::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace korvel {

namespace edit_lanes {
HWY_EXPORT(ApplyLanes);
}  // namespace edit_lanes

bool apply_edits_lanes(const EditIndex& index, std::span<const std::uint32_t> order, const Vec3* p,
                       std::size_t n, Sdf* out, double* below, double* above) {
    if (!specimen_lanes_vectorised()) return false;
#if HWY_TARGETS & HWY_NEON
    // With SVE chosen the specimen's lanes run NEON's build, and so do the edits.
    if (simd_target() == SimdTarget::sve)
        return edit_lanes::N_NEON::ApplyLanes(index, order, p, n, out, below, above);
#endif
    return HWY_DYNAMIC_DISPATCH(edit_lanes::ApplyLanes)(index, order, p, n, out, below, above);
}

}  // namespace korvel
#endif  // HWY_ONCE
