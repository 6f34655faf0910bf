// Edits applied to a vector of points at once, as many as the chosen vector target holds
// doubles. Written once with Highway and compiled for each target (this file includes itself
// through foreach_target.h), one vector per value, with the exact lane arithmetic of
// exact_lanes-inl.h, so each lane rounds and chooses as the scalar code does.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "core/scene/edit_lanes.cpp"
#include "core/base/hwy_targets.hpp"  // before any Highway header

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "core/base/simd.hpp"
#include "core/scene/edit_lanes.hpp"
#include "core/scene/exact_lanes-inl.h"
#include "core/scene/specimen/lanes.hpp"

HWY_BEFORE_NAMESPACE();
namespace korvel::edit_lanes::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if !KORVEL_LANE_TARGET
// Highway's portable baseline, where the scene applies its edits one point at a time, and SVE,
// whose choice runs NEON's build (below), as the specimen's lanes do. Neither is ever called.
bool ApplyLanes(const EditIndex&, std::span<const std::uint32_t>, const Vec3*, std::size_t, Sdf*, double*,
                double*) {
    return false;
}
#else

using namespace korvel::lanes::HWY_NAMESPACE;

using D = hn::Vec<DD>;  // one vector per value
using W = hn::Vec<DI>;  // the materials, one a lane
using M = MaskOf<D>;

// Vec3 dot(d, a): d.x * a.x + d.y * a.y + d.z * a.z, in that order.
HWY_INLINE D dot(D dx, D dy, D dz, Vec3 a) { return add(add(mul(dx, a.x), mul(dy, a.y)), mul(dz, a.z)); }

// The offset of the points from e's centre along its axes: q0 and q1 up to their signs, and
// the magnitude of q2. Where the edit's axes pick out coordinates (`picks`, see
// EditIndex::axis_picks, at points that allow it) these are the offsets' coordinates
// themselves: the dot product of an offset with such an axis adds products by zero, which are
// zeros, to a product by one or minus one, which is exact, so it is that coordinate or its
// opposite, up to the sign of a zero; only magnitudes and squares of these are taken below.
HWY_INLINE void offsets(const Edit& e, std::uint8_t picks, D x, D y, D z, D& q0, D& q1, D& q2) {
    const D dx = sub(x, e.centre.x);
    const D dy = sub(y, e.centre.y);
    const D dz = sub(z, e.centre.z);
    if (picks == EditIndex::kAxesTurned) {
        q0 = dot(dx, dy, dz, e.axes[0]);
        q1 = dot(dx, dy, dz, e.axes[1]);
        q2 = vabs(dot(dx, dy, dz, e.axes[2]));
        return;
    }
    const D offset[3] = {dx, dy, dz};
    const std::array<std::uint8_t, 3>& pick = EditIndex::kAxisPicks[picks];
    q0 = offset[pick[0]];
    q1 = offset[pick[1]];
    q2 = vabs(offset[pick[2]]);
}

// Edit::distance, lane by lane, in two parts: `squares`, the sum of the squared distances
// outside the box or cylinder along its axes (the root of which is the distance from outside),
// and `most`, the largest of those axes' signed distances. The distance is
// root(squares) + min(most, 0).
HWY_INLINE void distance_parts(const Edit& e, std::uint8_t picks, D x, D y, D z, D& squares, D& most) {
    const D zero = splat<D>(0.0);
    D q0, q1, q2;
    offsets(e, picks, x, y, z, q0, q1, q2);
    if (e.shape == EditShape::cylinder) {
        const D radial = sub(vsqrt(add(mul(q0, q0), mul(q1, q1))), e.half.x);
        const D axial = sub(q2, e.half.z);
        const D ox = vmax(radial, zero);
        const D oz = vmax(axial, zero);
        squares = add(mul(ox, ox), mul(oz, oz));
        most = vmax(radial, axial);
        return;
    }
    const D o0 = sub(vabs(q0), e.half.x);
    const D o1 = sub(vabs(q1), e.half.y);
    const D o2 = sub(q2, e.half.z);
    const D m0 = vmax(o0, zero);
    const D m1 = vmax(o1, zero);
    const D m2 = vmax(o2, zero);
    squares = add(add(mul(m0, m0), mul(m1, m1)), mul(m2, m2));
    most = vmax(vmax(o0, o1), o2);
}

HWY_INLINE D distance(const Edit& e, std::uint8_t picks, D x, D y, D z) {
    D squares, most;
    distance_parts(e, picks, x, y, z, squares, most);
    return add(vsqrt(squares), vmin(most, splat<D>(0.0)));
}

// A removal taken into the least of the removals pending, each as its distance without the root:
// squares + min(most, 0). In a lane where `most` is above zero the point lies outside, min(most, 0)
// is +0 and that is `squares`, at least +0, whose root is the distance; elsewhere `squares` is +0
// (each term a square of a zero), so it is `most`, at most zero, which is the distance itself. So
// where the least of them is above zero no removal holds the point and the least distance is its
// root, the root being monotone; else it is the least distance as it is, every distance from
// outside being at least +0 (the root of +0 is +0, so a tie at zero gives the same bits). A
// distance that is not a number (`squares` then is not either, nor what is taken) is never less
// than what the lane holds, so it is not taken, as the minimum one removal at a time does not
// take it; and no distance is -0. So at the cut this gives the least of the run's distances, bit
// for bit, whatever their order.
HWY_INLINE void take_removal(D squares, D most, D& removed) {
    removed = vmin(removed, add(squares, vmin(most, splat<D>(0.0))));
}

// The removals pending cut at once (EditApplier's step before an addition or coat): the least
// distance, from the least taken (see take_removal).
HWY_INLINE void cut(D& sd, D& removed, D inf) {
    const D least = sel(le(removed, splat<D>(0.0)), removed, vsqrt(removed));
    sd = vmax(sd, neg(least));
    removed = inf;
}

// The points a call takes (at most kSpecimenLanes) as this many vectors: one with AVX-512, two
// with AVX2. Each edit is applied to all of them before the next, so that the vectors' chains of
// operations overlap; every lane still takes its own operations in the list's order. (The most
// doubles one vector holds on any target: kVectorLanes.)
constexpr std::size_t kVectorLanes = HWY_MAX_BYTES / sizeof(double);
constexpr std::size_t kParts = kSpecimenLanes > kVectorLanes ? kSpecimenLanes / kVectorLanes : 1;
static_assert(kParts * kVectorLanes >= kSpecimenLanes);

// f(0), ..., f(Parts - 1), written out, so that the vectors of each part stay in registers.
template <std::size_t Parts, class F>
HWY_INLINE void each_part(const F& f) {
    [&]<std::size_t... H>(std::index_sequence<H...>) { (f(H), ...); }(std::make_index_sequence<Parts>());
}

static_assert(sizeof(Vec3) == 3 * sizeof(double) && std::is_standard_layout_v<Vec3>);
static_assert(sizeof(Sdf) == 16 && offsetof(Sdf, d) == 0 && offsetof(Sdf, m) == 8 && sizeof(Material) == 1 &&
              std::endian::native == std::endian::little);

// Parts vectors of points, n of their lanes in use (idle lanes work on zeros).
template <std::size_t Parts>
HWY_INLINE void apply_vectors(const EditIndex& index, std::span<const std::uint32_t> order, const Vec3* p,
                              std::size_t n, Sdf* out, double* below_out, double* above_out) {
    const DD dd;
    const DI di;
    const std::size_t lanes = hn::Lanes(dd);
    // Every lane in use: the points and answers come straight into vectors; else through arrays
    // (idle lanes zero).
    const bool whole = n == Parts * lanes;
    HWY_ALIGN double xs[Parts * kVectorLanes] = {};
    HWY_ALIGN double ys[Parts * kVectorLanes] = {};
    HWY_ALIGN double zs[Parts * kVectorLanes] = {};
    HWY_ALIGN double ds[Parts * kVectorLanes] = {};
    HWY_ALIGN std::int64_t ms[Parts * kVectorLanes] = {};
    if (!whole) {
        for (std::size_t k = 0; k < n; ++k) {
            xs[k] = p[k].x;
            ys[k] = p[k].y;
            zs[k] = p[k].z;
            ds[k] = out[k].d;
            ms[k] = static_cast<std::int64_t>(out[k].m);
        }
    }
    D x[Parts], y[Parts], z[Parts], sd[Parts], removed[Parts], below[Parts], above[Parts];
    W m[Parts];
    const D inf = splat<D>(std::numeric_limits<double>::infinity());
    each_part<Parts>([&](std::size_t h) {
        if (whole) {
            hn::LoadInterleaved3(dd, &p[h * lanes].x, x[h], y[h], z[h]);
            // An Sdf is its distance's bits, then a word whose low byte is the material.
            W bits;
            hn::LoadInterleaved2(di, reinterpret_cast<const std::int64_t*>(out + h * lanes), bits, m[h]);
            sd[h] = hn::BitCast(dd, bits);
            m[h] = hn::And(m[h], hn::Set(di, 0xFF));
        } else {
            x[h] = hn::Load(dd, xs + h * lanes);
            y[h] = hn::Load(dd, ys + h * lanes);
            z[h] = hn::Load(dd, zs + h * lanes);
            sd[h] = hn::Load(dd, ds + h * lanes);
            m[h] = hn::Load(di, ms + h * lanes);
        }
        removed[h] = inf;
        below[h] = neg(sd[h]);
        above[h] = sd[h];
    });
    // Whether every point lies within EditIndex::kPickedCentre of the origin in each coordinate
    // (the idle lanes hold zeros), so that the edits' own axis picks may be taken.
    bool picked = true;
    each_part<Parts>([&](std::size_t h) {
        const D most = splat<D>(EditIndex::kPickedCentre);
        picked = picked && hn::AllTrue(dd, le(vabs(x[h]), most)) && hn::AllTrue(dd, le(vabs(y[h]), most)) &&
                 hn::AllTrue(dd, le(vabs(z[h]), most));
    });

    // The edits in order, as EditApplier::step takes them. Where no removal is pending a cut
    // changes nothing and is left out; and only a cut, an addition or a coat changes s.d, so the
    // most -s.d and s.d reached are looked at again only after those (taking the same values
    // in again changes nothing).
    const std::span<const Edit> list = index.list();
    std::size_t next = 0;  // the place after the last edit applied
    bool pending = false;  // a removal taken since the last cut
    auto cut_pending = [&] {
        if (!pending) return;
        each_part<Parts>([&](std::size_t h) { cut(sd[h], removed[h], inf); });
        pending = false;
    };
    for (const std::uint32_t i : order) {
        const Edit& e = list[i];
        const std::uint8_t picks = picked ? index.axis_picks(i) : EditIndex::kAxesTurned;
        const bool was_pending = pending;
        // An addition left out since the last edit applied ends the removals pending.
        if (index.adds_before(i) != index.adds_before(next)) cut_pending();
        bool changed = was_pending && !pending;
        switch (e.kind) {
            case EditKind::remove:
                each_part<Parts>([&](std::size_t h) {
                    D squares, most;
                    distance_parts(e, picks, x[h], y[h], z[h], squares, most);
                    take_removal(squares, most, removed[h]);
                });
                pending = true;
                break;
            case EditKind::add: {
                cut_pending();
                const W material = splat<W>(static_cast<std::int64_t>(e.material));
                each_part<Parts>([&](std::size_t h) {
                    const D d = distance(e, picks, x[h], y[h], z[h]);
                    const M nearer = lt(d, sd[h]);
                    sd[h] = sel(nearer, d, sd[h]);
                    m[h] = sel(nearer, material, m[h]);
                });
                changed = true;
                break;
            }
            case EditKind::coat: {
                cut_pending();
                const W material = splat<W>(static_cast<std::int64_t>(e.material));
                const D thickness = splat<D>(e.thickness());
                each_part<Parts>([&](std::size_t h) {
                    const M lies_outside = gt(sd[h], 0.0);
                    m[h] = sel(lies_outside, material, m[h]);
                    sd[h] = sub(sd[h], thickness);
                });
                changed = true;
                break;
            }
            case EditKind::piece:
            default: break;
        }
        if (changed) {
            each_part<Parts>([&](std::size_t h) {
                below[h] = vmax(below[h], neg(sd[h]));
                above[h] = vmax(above[h], sd[h]);
            });
        }
        next = i + 1;
    }
    cut_pending();

    HWY_ALIGN double belows[Parts * kVectorLanes];
    HWY_ALIGN double aboves[Parts * kVectorLanes];
    each_part<Parts>([&](std::size_t h) {
        below[h] = vmax(below[h], neg(sd[h]));
        above[h] = vmax(above[h], sd[h]);
        if (whole) {
            hn::StoreInterleaved2(hn::BitCast(di, sd[h]), m[h], di,
                                  reinterpret_cast<std::int64_t*>(out + h * lanes));
            hn::StoreU(below[h], dd, below_out + h * lanes);
            hn::StoreU(above[h], dd, above_out + h * lanes);
            return;
        }
        hn::Store(sd[h], dd, ds + h * lanes);
        hn::Store(m[h], di, ms + h * lanes);
        hn::Store(below[h], dd, belows + h * lanes);
        hn::Store(above[h], dd, aboves + h * lanes);
    });
    if (whole) return;
    for (std::size_t k = 0; k < n; ++k) {
        out[k] = {ds[k], static_cast<Material>(ms[k])};
        below_out[k] = belows[k];
        above_out[k] = aboves[k];
    }
}

bool ApplyLanes(const EditIndex& index, std::span<const std::uint32_t> order, const Vec3* p, std::size_t n,
                Sdf* out, double* below, double* above) {
    if (order.empty()) {
        // No edit: each answer stays, and s.d has been where it is and nowhere else.
        for (std::size_t k = 0; k < n; ++k) {
            below[k] = -out[k].d;
            above[k] = out[k].d;
        }
        return true;
    }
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
