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

#include "core/scene/edit_lanes.hpp"
#include "core/scene/specimen/lanes.hpp"

HWY_BEFORE_NAMESPACE();
namespace korvel::edit_lanes::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET == HWY_SCALAR || HWY_TARGET == HWY_EMU128 || \
    HWY_TARGET & (HWY_SVE | HWY_SVE2 | HWY_SVE_256 | HWY_SVE2_128)
// The targets without the specimen's vector code: the scene applies its edits one point at a time.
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

constexpr std::size_t kMaxLanes = HWY_MAX_BYTES / sizeof(double);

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

// One vector of points, `n` of its lanes in use.
HWY_INLINE void apply_vector(const EditIndex& index, std::span<const std::uint32_t> order, const Vec3* p,
                             std::size_t n, Sdf* out, double* below_out, double* above_out) {
    // The points and their answers so far, one a lane; idle lanes work on zeros.
    HWY_ALIGN double xs[kMaxLanes] = {};
    HWY_ALIGN double ys[kMaxLanes] = {};
    HWY_ALIGN double zs[kMaxLanes] = {};
    HWY_ALIGN double ds[kMaxLanes] = {};
    HWY_ALIGN std::int64_t ms[kMaxLanes] = {};
    for (std::size_t k = 0; k < n; ++k) {
        xs[k] = p[k].x;
        ys[k] = p[k].y;
        zs[k] = p[k].z;
        ds[k] = out[k].d;
        ms[k] = static_cast<std::int64_t>(out[k].m);
    }
    const DD dd;
    const DI di;
    const D x = hn::Load(dd, xs);
    const D y = hn::Load(dd, ys);
    const D z = hn::Load(dd, zs);
    D sd = hn::Load(dd, ds);
    W m = hn::Load(di, ms);
    const D inf = splat(std::numeric_limits<double>::infinity());
    D removed = inf;
    D below = hn::Neg(sd);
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
                const M nearer = hn::Lt(d, sd);
                sd = hn::IfThenElse(nearer, d, sd);
                m = hn::IfThenElse(hn::RebindMask(di, nearer),
                                   hn::Set(di, static_cast<std::int64_t>(e.material)), m);
                break;
            }
            case EditKind::coat: {
                cut(sd, removed, inf);
                const M outside = hn::Gt(sd, splat(0.0));
                m = hn::IfThenElse(hn::RebindMask(di, outside),
                                   hn::Set(di, static_cast<std::int64_t>(e.material)), m);
                sd = sub(sd, splat(e.thickness()));
                break;
            }
            case EditKind::piece:
            default: break;
        }
        below = vmax(below, hn::Neg(sd));
        above = vmax(above, sd);
        next = i + 1;
    }
    cut(sd, removed, inf);
    below = vmax(below, hn::Neg(sd));
    above = vmax(above, sd);

    HWY_ALIGN double belows[kMaxLanes];
    HWY_ALIGN double aboves[kMaxLanes];
    hn::Store(sd, dd, ds);
    hn::Store(m, di, ms);
    hn::Store(below, dd, belows);
    hn::Store(above, dd, aboves);
    for (std::size_t k = 0; k < n; ++k) {
        out[k] = {ds[k], static_cast<Material>(ms[k])};
        below_out[k] = belows[k];
        above_out[k] = aboves[k];
    }
}

bool ApplyLanes(const EditIndex& index, std::span<const std::uint32_t> order, const Vec3* p, std::size_t n,
                Sdf* out, double* below, double* above) {
    const std::size_t lanes = hn::Lanes(DD());
    for (std::size_t from = 0; from < n; from += lanes) {
        const std::size_t count = std::min(lanes, n - from);
        apply_vector(index, order, p + from, count, out + from, below + from, above + from);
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
    return HWY_DYNAMIC_DISPATCH(edit_lanes::ApplyLanes)(index, order, p, n, out, below, above);
}

}  // namespace korvel
#endif  // HWY_ONCE
