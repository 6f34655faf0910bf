// The entry points that sample the specimen in vector lanes (lanes-inl.h): at points, along rays
// marching out through it (their free paths) and along sphere-trace marches, each with the
// scene's finish added to the bare specimen.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "core/scene/specimen/march_lanes.cpp"
#include "core/base/hwy_targets.hpp"  // before any Highway header

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/scene/specimen/grid_lanes-inl.h"
#include "core/scene/specimen/lanes-inl.h"
#include "core/scene/specimen/tissue_lanes-inl.h"

HWY_BEFORE_NAMESPACE();
namespace korvel::specimen_lanes::HWY_NAMESPACE {

#if !KORVEL_LANE_TARGET
// Highway's portable baseline and SVE, where the plain code stands in (exact_lanes-inl.h): never
// called.
void EvalPoints(const SpecimenConfig&, const Vec3*, std::size_t, Sdf*) {}
void FreePaths(const SpecimenConfig&, const MarchingRays&, double, std::int64_t, SpecimenFinish, double*) {}
void March(const SpecimenConfig&, const TraceMarch&, double, double, std::int64_t, bool, SpecimenFinish,
           MarchStop*) {}
#else

// ---- The specimen at a vector's points ----

// What the specimen's distance takes from a vector's points' (x, y) alone. Rays often ask for
// batches one after another whose lanes keep their (x, y): rays straight down the holder, the
// samples below their hits, the vertical pairs of their normals. Each thread keeps the last
// columns of each value of a batch (a batch of kSpecimenLanes points is one value on AVX-512 and
// AVX2, four with NEON), keyed on the bits of every x and y and on the grids, and reuses them;
// every value is computed by the same expressions either way. Thread storage starts zeroed:
// invalid.
struct LaneColumns {
    bool valid;
    bool have_chip;
    bool have_r2;  // r[1] and pocket[1] worked out
    std::uint32_t mesh[2];
    Film film[2];
    Load load[2];
    D x;
    D y;
    M far;  // points beyond a metre of the holder (or not numbers), left to the scalar code
    D gx[2];  // grid-local coordinates and radii
    D gy[2];
    D r[2];
    D pocket[2];  // r - CLIP_OUTER
    D r2_floor;   // |gx[1]|, never above r[1]
    D rim;        // r1 - PLATE_RADIUS
    D pt_x;       // the platinum target's two axis terms
    D pt_y;
    D chip_dx;
    D chip_x;  // |chip_dx| - SLOT_BOUND
    D chip_r;  // the chip's planar distance - SLOT_BOUND
    GridColumns grid[2];
};

// One kept set of columns per value of a batch.
constexpr std::size_t kColumnSlots = kSpecimenLanes;
thread_local LaneColumns t_columns[kColumnSlots];

// The slot of the vector at `at` (in points from the start of the batch or ray list).
KV_FN std::size_t column_slot(std::size_t at) {
    const std::size_t per_batch = std::max<std::size_t>(1, kSpecimenLanes / lane_count());
    return (at / lane_count()) % per_batch;
}

KV_FN void work_out_r2(LaneColumns& c) {
    c.r[1] = vsqrt(add(mul(c.gx[1], c.gx[1]), mul(c.gy[1], c.gy[1])));
    c.pocket[1] = sub(c.r[1], CLIP_OUTER);
    c.have_r2 = true;
}

KV_FN LaneColumns& columns_at(const SpecimenConfig& config, D x, D y, std::size_t slot) {
    LaneColumns& c = t_columns[slot];
    const GridConfig* grids[2] = {&config.grid1, &config.grid2};
    bool same = c.valid && same_lanes(x, c.x) && same_lanes(y, c.y);
    for (int g = 0; g < 2 && same; ++g) {
        same = c.mesh[g] == grids[g]->mesh && c.film[g] == grids[g]->film && c.load[g] == grids[g]->load;
    }
    if (same) return c;
    c.valid = true;
    c.have_chip = false;
    c.x = x;
    c.y = y;
    c.far = ~(lt(vabs(x), 1.0) & lt(vabs(y), 1.0));
    static_assert(GRID1_POSITION.x == 0.0 && GRID1_POSITION.y == 0.0, "grid site 1 is the holder centre");
    const Vec2 sites[2] = {GRID1_POSITION, GRID2_POSITION};
    for (int g = 0; g < 2; ++g) {
        c.mesh[g] = grids[g]->mesh;
        c.film[g] = grids[g]->film;
        c.load[g] = grids[g]->load;
        c.gx[g] = sub(x, sites[g].x);
        c.gy[g] = sub(y, sites[g].y);
        c.grid[g].have_bars = false;
        c.grid[g].have_ice = false;
        c.grid[g].have_holes = false;
    }
    c.r[0] = vsqrt(add(mul(c.gx[0], c.gx[0]), mul(c.gy[0], c.gy[0])));
    c.pocket[0] = sub(c.r[0], CLIP_OUTER);
    c.rim = sub(c.r[0], PLATE_RADIUS);
    // Grid site 2's radius waits until a point may need it. Its floor: the rounded root of a
    // sum of rounded squares is never below the root of one rounded square, which is |gx|
    // exactly (gx is 0 or far above the range where its square underflows).
    c.have_r2 = false;
    c.r2_floor = vabs(c.gx[1]);
    c.pt_x = sub(vabs(sub(x, PT_TARGET_POSITION.x)), PT_TARGET_HALF.x);
    c.pt_y = sub(vabs(sub(y, PT_TARGET_POSITION.y)), PT_TARGET_HALF.y);
    c.chip_dx = sub(x, CHIP_POSITION.x);
    c.chip_x = sub(vabs(c.chip_dx), SLOT_BOUND);
    return c;
}

// The specimen at a vector's points; lanes set in `scalar` are left to the scalar code.
KV_FN Best specimen_kernel(const SpecimenConfig& config, D x, D y, D z, std::size_t slot, M& scalar) {
    LaneColumns& c = columns_at(config, x, y, slot);
    // Points beyond a metre of the holder (or not numbers) are left to the scalar code, which
    // keeps every lattice index of the vector code within 32 bits.
    scalar = c.far | nlt(vabs(z), 1.0);

    // Plate and platinum target.
    const D pocket1 = vmax(c.pocket[0], sub(POCKET_BOTTOM, z));
    const D upper = vmax(sub(z, PLATE_TOP), neg(pocket1));
    // Pocket 2's term, from grid site 2's radius floor, is below the terms before it in every
    // lane far from that site: it cannot change the maximum.
    if (!c.have_r2 && !all(lt(neg(vmax(sub(c.r2_floor, CLIP_OUTER), sub(POCKET_BOTTOM, z))), upper))) {
        work_out_r2(c);
    }
    const D plate =
        c.have_r2 ? vmax(upper, neg(vmax(c.pocket[1], sub(POCKET_BOTTOM, z))), c.rim) : vmax(upper, c.rim);
    Best best{plate, splat<U>(static_cast<std::uint32_t>(Material::Aluminium))};
    const D pt = vmax(c.pt_x, c.pt_y, z, sub(PLATE_TOP, z));
    const M on_pt = lt(pt, best.d);
    best.d = lesser(on_pt, pt, best.d);
    best.m = sel(on_pt, splat<U>(static_cast<std::uint32_t>(Material::PlatinumSputter)), best.m);

    // The chip is left to the scalar code wherever it could be nearer.
    const M chip_near = nge(c.chip_x, best.d);
    if (any(chip_near)) {
        if (!c.have_chip) {
            const D chip_dy = sub(y, CHIP_POSITION.y);
            c.chip_r = sub(vsqrt(add(mul(c.chip_dx, c.chip_dx), mul(chip_dy, chip_dy))), SLOT_BOUND);
            c.have_chip = true;
        }
        scalar = scalar | (chip_near & lt(c.chip_r, best.d));
    }

    // The grids, each where it could be nearer; grids turned in their pocket or carrying other
    // cells or another tissue block than the usual ones go to the scalar code.
    const GridConfig* grids[2] = {&config.grid1, &config.grid2};
    for (int g = 0; g < 2; ++g) {
        if (g == 1 && !c.have_r2) {
            if (!any(lt(sub(c.r2_floor, SLOT_BOUND), best.d) & ~scalar)) continue;
            work_out_r2(c);
        }
        const M near = lt(sub(c.r[g], SLOT_BOUND), best.d) & ~scalar;
        if (!any(near)) continue;
        if (!grid_as_built(*grids[g])) {
            scalar = scalar | near;
            continue;
        }
        const Best s = grid_lanes(*grids[g], c.grid[g], c.gx[g], c.gy[g], z, c.r[g]);
        const M nearer = near & lt(s.d, best.d);
        best.d = sel(nearer, s.d, best.d);
        best.m = sel(nearer, s.m, best.m);
    }

    return best;
}

// ---- Points ----

static_assert(sizeof(Vec3) == 3 * sizeof(double) && std::is_standard_layout_v<Vec3>);
static_assert(sizeof(Sdf) == 16 && offsetof(Sdf, d) == 0 && offsetof(Sdf, m) == 8);

// A vector's points' x, y and z (idle lanes read as zero).
struct Points {
    D x;
    D y;
    D z;
};

KV_FN Points load_points(const Vec3* p, std::size_t count) {
    Points q;
    if (count == lane_count()) {
        KORVEL_HALVES(
            hn::LoadInterleaved3(DD(), &p[h * half_count()].x, q.x.half[h], q.y.half[h], q.z.half[h]));
        return q;
    }
    HWY_ALIGN double xs[kMaxLanes] = {};
    HWY_ALIGN double ys[kMaxLanes] = {};
    HWY_ALIGN double zs[kMaxLanes] = {};
    for (std::size_t k = 0; k < count; ++k) {
        xs[k] = p[k].x;
        ys[k] = p[k].y;
        zs[k] = p[k].z;
    }
    return {load(xs), load(ys), load(zs)};
}

// Stores a vector's answers as Sdfs (a double, then the material in the next 64-bit word).
KV_FN void store_sdfs(Sdf* out, std::size_t count, const Best& best) {
    if (count == lane_count()) {
        KORVEL_HALVES(hn::StoreInterleaved2(hn::BitCast(DU(), best.d.half[h]), best.m.half[h], DU(),
                                            reinterpret_cast<std::uint64_t*>(out + h * half_count())));
        return;
    }
    HWY_ALIGN double ds[kMaxLanes];
    HWY_ALIGN std::uint64_t ms[kMaxLanes];
    store(best.d, ds);
    store(best.m, ms);
    for (std::size_t k = 0; k < count; ++k) out[k] = {ds[k], static_cast<Material>(ms[k])};
}

KV_FN Best load_sdfs(const Sdf* s, std::size_t count) {
    HWY_ALIGN double ds[kMaxLanes] = {};
    HWY_ALIGN std::uint64_t ms[kMaxLanes] = {};
    for (std::size_t k = 0; k < count; ++k) {
        ds[k] = s[k].d;
        ms[k] = static_cast<std::uint32_t>(s[k].m);
    }
    return {load(ds), load(ms)};
}

void EvalPoints(const SpecimenConfig& config, const Vec3* p, std::size_t n, Sdf* out) {
    const std::size_t lanes = lane_count();
    for (std::size_t from = 0; from < n; from += lanes) {
        const std::size_t count = std::min(lanes, n - from);
        const Points q = load_points(p + from, count);
        M scalar = none();
        const Best best = specimen_kernel(config, q.x, q.y, q.z, column_slot(from), scalar);
        store_sdfs(out + from, count, best);
        for (std::uint64_t left = bits_of(scalar & first(count)); left != 0; left &= left - 1) {
            const std::size_t k = from + static_cast<std::size_t>(std::countr_zero(left));
            out[k] = specimen_eval(config, p[k]);
        }
    }
}

// ---- The scene's finish ----

// Whether a ball was made for what the finish adds.
KV_FN bool made_for(const BallLanes* ball, const SpecimenFinish& finish) {
    return ball != nullptr && ball->index != 0 && ball->index == finish.index &&
           ball->scene == finish.scene && ball->bodies == finish.bodies;
}

// The squares of the points' distances from a ball's centre.
KV_FN D squared_from(const BallLanes& ball, D x, D y, D z) {
    const D dx = sub(x, ball.centre.x);
    const D dy = sub(y, ball.centre.y);
    const D dz = sub(z, ball.centre.z);
    return add(add(mul(dx, dx), mul(dy, dy)), mul(dz, dz));
}

// Where finish's ball serves the `parts` vectors of a batch of `count` points (all but the last
// vector full) holding `best`: the coats added to them as the scene's list adds them with no
// removal pending, and true. The test is the scene's own (its ball_room): each point lies inside
// the ball by more than the coats' reach and -s from the removals, s from the rest, widened far
// beyond their rounding (and a root's).
KV_FN bool coats_ball_takes(const SpecimenFinish& finish, const D* x, const D* y, const D* z,
                            std::size_t parts, std::size_t count, Best* best) {
    CoatsBall* const ball = finish.ball;
    if (!made_for(ball, finish)) return false;
    const std::size_t width = lane_count();
    for (std::size_t h = 0; h < parts; ++h) {
        const D s = best[h].d;
        const D widen = add(mul(add(vabs(s), ball->reach), 1e-9), 1e-12);
        const D room = vmin(sub(splat(ball->removals), add(sub(splat(ball->reach), s), widen)),
                            sub(splat(ball->others), add(add(s, ball->reach), widen)));
        const D squared = squared_from(*ball, x[h], y[h], z[h]);
        const M inside = gt(room, 0.0) & ge(mul(room, room), mul(squared, 1.0 + 4e-9));
        if (!all(inside | ~first(std::min(width, count - h * width)))) return false;
    }
    for (std::size_t h = 0; h < parts; ++h) {
        for (std::size_t c = 0; c < ball->thickness.size(); ++c) {
            best[h].m = sel(gt(best[h].d, 0.0), splat<U>(ball->material[c]), best[h].m);
            best[h].d = sub(best[h].d, ball->thickness[c]);
        }
    }
    ball->served = true;
    return true;
}

// The values of a batch of kSpecimenLanes points: one with AVX-512 and AVX2, four with NEON.
constexpr std::size_t kParts = kSpecimenLanes > kMaxLanes ? kSpecimenLanes / kMaxLanes : 1;

// The needle's distance and material (without cuts) at a vector of points, as the scene works
// them out; false where a lane's shape or adaptor distance is not a number (NaN may take another
// path through the scene's minima and maxima).
KV_FN bool needle_lanes(const NeedleLanes& n, D x, D y, D z, M lanes, Best& out) {
    const D vx = sub(x, n.tip.x);
    const D vy = sub(y, n.tip.y);
    const D vz = sub(z, n.tip.z);
    const D h = add(add(mul(vx, n.axis.x), mul(vy, n.axis.y)), mul(vz, n.axis.z));
    // Behind the tip, the tip sphere; else the cone and the shaft.
    const D sphere = sub(vsqrt(add(add(mul(vx, vx), mul(vy, vy)), mul(vz, vz))), n.tip_radius);
    const D rx = sub(vx, mul(h, n.axis.x));
    const D ry = sub(vy, mul(h, n.axis.y));
    const D rz = sub(vz, mul(h, n.axis.z));
    const D radial = vsqrt(add(add(mul(rx, rx), mul(ry, ry)), mul(rz, rz)));
    const D cone = mul(sub(sub(radial, n.tip_radius), mul(h, n.cone_tan)), n.cone_cos);
    const D shaft = sub(radial, n.shaft_radius);
    const D shape = sel(lt(h, 0.0), sphere, vmax(cone, shaft));
    M numbers = number(sphere) & number(cone) & number(shaft);
    out.d = shape;
    out.m = splat<U>(n.needle_material);
    if (n.adaptor) {
        const D dx = sub(x, n.adaptor_centre.x);
        const D dy = sub(y, n.adaptor_centre.y);
        const D dz = sub(z, n.adaptor_centre.z);
        D q[3];
        for (int i = 0; i < 3; ++i) {
            const Vec3 a = n.adaptor_axes[i];
            q[i] = sub(vabs(add(add(mul(dx, a.x), mul(dy, a.y)), mul(dz, a.z))), n.adaptor_half[i]);
        }
        const D m0 = vmax(q[0], splat(0.0));
        const D m1 = vmax(q[1], splat(0.0));
        const D m2 = vmax(q[2], splat(0.0));
        const D adaptor = add(vsqrt(add(add(mul(m0, m0), mul(m1, m1)), mul(m2, m2))),
                              vmin(vmax(q[0], q[1], q[2]), splat(0.0)));
        numbers = numbers & number(q[0]) & number(q[1]) & number(q[2]) & number(adaptor);
        // At equal distance the needle wins over its adaptor.
        const M nearer = lt(adaptor, shape);
        out.d = sel(nearer, adaptor, shape);
        out.m = sel(nearer, splat<U>(n.adaptor_material), out.m);
    }
    return all(numbers | ~lanes);
}

// Where finish's needle ball serves the `parts` vectors of a batch of `count` points (all but the
// last vector full) holding `best`: the needle in their place, and true. The test is the scene's
// own: at each point the needle, raised by the coats' reach and widened far beyond its rounding,
// lies below what the point holds, and the point lies inside the ball by more than that.
KV_FN bool needle_ball_takes(const SpecimenFinish& finish, const D* x, const D* y, const D* z,
                             std::size_t parts, std::size_t count, Best* best) {
    NeedleBallLanes* const ball = finish.needle_ball;
    if (finish.needle == nullptr || !made_for(ball, finish)) return false;
    const std::size_t width = lane_count();
    Best needle[kParts];
    for (std::size_t h = 0; h < parts; ++h) {
        const M lanes = first(std::min(width, count - h * width));
        if (!needle_lanes(*finish.needle, x[h], y[h], z[h], lanes, needle[h])) return false;
        const D d = needle[h].d;
        const D raised = add(add(d, ball->reach), add(mul(add(vabs(d), ball->reach), 1e-9), 1e-12));
        const D room = sub(splat(ball->others), raised);
        const D squared = squared_from(*ball, x[h], y[h], z[h]);
        const M inside =
            lt(raised, best[h].d) & gt(room, 0.0) & lt(mul(squared, 1.0 + 4e-9), mul(room, room));
        if (!all(inside | ~lanes)) return false;
    }
    std::copy(needle, needle + parts, best);
    ball->served = true;
    return true;
}

// A vector of samples' distances and materials, with the scalar code in `scalar` lanes and the
// scene added by `finish`; `count` lanes are in use.
KV_FN Best sample_lanes(const SpecimenConfig& config, D x, D y, D z, std::size_t count, std::size_t slot,
                        SpecimenFinish finish) {
    M scalar = none();
    Best best = specimen_kernel(config, x, y, z, slot, scalar);
    scalar &= first(count);
    if (!any(scalar) && finish.apply == nullptr) return best;
    if (!any(scalar) && (coats_ball_takes(finish, &x, &y, &z, 1, count, &best) ||
                         needle_ball_takes(finish, &x, &y, &z, 1, count, &best))) {
        return best;
    }
    HWY_ALIGN double xs[kMaxLanes];
    HWY_ALIGN double ys[kMaxLanes];
    HWY_ALIGN double zs[kMaxLanes];
    store(x, xs);
    store(y, ys);
    store(z, zs);
    Vec3 p[kMaxLanes];
    Sdf s[kMaxLanes];
    for (std::size_t k = 0; k < count; ++k) p[k] = {xs[k], ys[k], zs[k]};
    store_sdfs(s, count, best);
    for (std::uint64_t left = bits_of(scalar); left != 0; left &= left - 1) {
        const int k = std::countr_zero(left);
        s[k] = specimen_eval(config, p[k]);
    }
    if (finish.apply != nullptr) finish.apply(finish.context, p, count, s);
    return load_sdfs(s, count);
}

// sample_lanes for the `parts` vectors of a batch of `count` points (all but the last vector
// full) that starts `at` points into its list, with the scene added by `finish` once for the
// whole batch: its search for the edits near the points is made once, not once a vector.
KV_FN void sample_batch(const SpecimenConfig& config, const D* x, const D* y, const D* z, std::size_t parts,
                        std::size_t count, std::size_t at, SpecimenFinish finish, Best* best) {
    const std::size_t width = lane_count();
    M scalar[kParts];
    bool vector = true;  // no lane takes the scalar code
    for (std::size_t h = 0; h < parts; ++h) {
        scalar[h] = none();
        best[h] = specimen_kernel(config, x[h], y[h], z[h], column_slot(at + h * width), scalar[h]);
        scalar[h] &= first(std::min(width, count - h * width));
        vector = vector && !any(scalar[h]);
    }
    if (vector && (finish.apply == nullptr || coats_ball_takes(finish, x, y, z, parts, count, best) ||
                   needle_ball_takes(finish, x, y, z, parts, count, best))) {
        return;
    }
    HWY_ALIGN double xs[kParts * kMaxLanes];
    HWY_ALIGN double ys[kParts * kMaxLanes];
    HWY_ALIGN double zs[kParts * kMaxLanes];
    for (std::size_t h = 0; h < parts; ++h) {
        store(x[h], xs + h * width);
        store(y[h], ys + h * width);
        store(z[h], zs + h * width);
    }
    Vec3 p[kParts * kMaxLanes];
    Sdf s[kParts * kMaxLanes];
    for (std::size_t k = 0; k < count; ++k) p[k] = {xs[k], ys[k], zs[k]};
    for (std::size_t h = 0; h < parts; ++h) {
        const std::size_t from = h * width;
        store_sdfs(s + from, std::min(width, count - from), best[h]);
        for (std::uint64_t left = bits_of(scalar[h]); left != 0; left &= left - 1) {
            const std::size_t k = from + static_cast<std::size_t>(std::countr_zero(left));
            s[k] = specimen_eval(config, p[k]);
        }
    }
    if (finish.apply != nullptr) finish.apply(finish.context, p, count, s);
    for (std::size_t h = 0; h < parts; ++h) {
        const std::size_t from = h * width;
        best[h] = load_sdfs(s + from, std::min(width, count - from));
    }
}

// ---- Free paths ----

// The rays of one round of a march, one array per field.
struct RoundRays {
    std::vector<double> ox, oy, oz, dx, dy, dz, t;
    std::vector<std::int64_t> steps, id;

    // Room for n rays and a vector past them (keep() may store whole vectors).
    void reserve(std::size_t n) {
        for (auto* v : {&ox, &oy, &oz, &dx, &dy, &dz, &t}) v->resize(n + kMaxLanes);
        steps.resize(n + kMaxLanes);
        id.resize(n + kMaxLanes);
    }
};

// Which lanes of a vector of rays go on to the next round: each field's lanes of `next` are
// written from `at` on, in order, by keep(), which returns how many.
#if HWY_TARGET == HWY_AVX2
// AVX2 has no compress instruction. Highway's stands in with a table of word orders that it
// builds on the stack at every call (512 bytes); here the table is built once, and the order for
// each vector's mask is looked up once for all its rays' fields. Lane k is the 32-bit words 2k and
// 2k + 1; the kept lanes come first, in order.
struct PackOrders {
    std::uint32_t words[16][8];
};

constexpr PackOrders pack_orders() {
    PackOrders t{};
    for (unsigned bits = 0; bits < 16; ++bits) {
        unsigned to = 0;
        for (unsigned k = 0; k < 4; ++k) {
            if (((bits >> k) & 1u) == 0) continue;
            t.words[bits][2 * to] = 2 * k;
            t.words[bits][2 * to + 1] = 2 * k + 1;
            ++to;
        }
    }
    return t;
}

alignas(32) constexpr PackOrders kPackOrders = pack_orders();
static_assert(HWY_MAX_BYTES == 32);

// Each half's order and how many lanes it keeps: a value's kept lanes are half 0's, then half
// 1's. Each half is stored whole (a masked store costs several times as much): the lanes past
// its kept ones land where the next kept lanes, or the room past the rays, will take them.
struct Packing {
    hn::Vec<DU32> order[kHalves];
    std::size_t count[kHalves];
};

KV_FN Packing packing(M next) {
    Packing p;
    KORVEL_HALVES({
        std::uint8_t bytes[8] = {};
        hn::StoreMaskBits(DD(), next.raw[h], bytes);
        const unsigned bits = bytes[0] & 15u;
        p.count[h] = static_cast<std::size_t>(std::popcount(bits));
        p.order[h] = hn::Load(DU32(), kPackOrders.words[bits]);
    });
    return p;
}

// The kept lanes of a value of either kind (`Tag` its lanes' type), moved to the front and stored.
template <class Tag, class V, typename T>
KV_FN std::size_t keep_lanes(V v, const Packing& p, T* at) {
    std::size_t n = 0;
    KORVEL_HALVES({
        const auto packed =
            hn::TableLookupLanes(hn::BitCast(DU32(), v.half[h]), hn::IndicesFromVec(DU32(), p.order[h]));
        hn::StoreU(hn::BitCast(Tag(), packed), Tag(), at + n);
        n += p.count[h];
    });
    return n;
}
KV_FN std::size_t keep(D v, const Packing& p, double* at) { return keep_lanes<DD>(v, p, at); }
KV_FN std::size_t keep(I v, const Packing& p, std::int64_t* at) { return keep_lanes<DI>(v, p, at); }
#else
// The other targets compress in registers (AVX-512) or have few lanes (NEON).
struct Packing {
    M next;
};

KV_FN Packing packing(M next) { return {next}; }

KV_FN std::size_t keep(D v, const Packing& p, double* at) {
    std::size_t n = 0;
    KORVEL_HALVES(n += hn::CompressBlendedStore(v.half[h], p.next.raw[h], DD(), at + n));
    return n;
}
KV_FN std::size_t keep(I v, const Packing& p, std::int64_t* at) {
    std::size_t n = 0;
    KORVEL_HALVES(n += hn::CompressBlendedStore(v.half[h], counts(p.next, h), DI(), at + n));
    return n;
}
#endif

void FreePaths(const SpecimenConfig& config, const MarchingRays& rays, double reach, std::int64_t max_steps,
               SpecimenFinish finish, double* paths) {
    // Rounds: every open ray takes one step, a vector of neighbouring rays at a time, and the rays
    // still open move on, in order, to the next round. Neighbouring rays lie close together,
    // which the specimen's memories of cell and ripple squares rely on.
    thread_local RoundRays buffers[2];
    const std::size_t width = lane_count();
    const std::size_t batch = kParts * width;
    const D near = splat(0.005 * reach);
    const D far = splat(reach);
    const I last_step = splat<I>(max_steps);
    MarchingRays from = rays;
    for (int round = 0; from.count != 0; ++round) {
        RoundRays& to = buffers[round % 2];
        to.reserve(from.count);
        std::size_t kept = 0;
        for (std::size_t at = 0; at < from.count; at += batch) {
            const std::size_t in_batch = std::min(batch, from.count - at);
            const std::size_t parts = (in_batch + width - 1) / width;
            M lanes[kParts];
            D ox[kParts], oy[kParts], oz[kParts], dx[kParts], dy[kParts], dz[kParts], t[kParts];
            I steps[kParts], id[kParts];
            D x[kParts], y[kParts], z[kParts];
            for (std::size_t h = 0; h < parts; ++h) {
                const std::size_t v = at + h * width;
                lanes[h] = first(std::min(width, from.count - v));
                ox[h] = load(from.ox + v, lanes[h]);
                oy[h] = load(from.oy + v, lanes[h]);
                oz[h] = load(from.oz + v, lanes[h]);
                dx[h] = load(from.dx + v, lanes[h]);
                dy[h] = load(from.dy + v, lanes[h]);
                dz[h] = load(from.dz + v, lanes[h]);
                t[h] = load(from.t + v, lanes[h]);
                steps[h] = load(from.steps + v, lanes[h]);
                id[h] = load(from.id + v, lanes[h]);
                // origin + t * dir, as the scalar march rounds it.
                x[h] = add(ox[h], mul(t[h], dx[h]));
                y[h] = add(oy[h], mul(t[h], dy[h]));
                z[h] = add(oz[h], mul(t[h], dz[h]));
            }
            Best best[kParts];
            sample_batch(config, x, y, z, parts, in_batch, at, finish, best);

            // One step of each ray.
            for (std::size_t h = 0; h < parts; ++h) {
                const D d = best[h].d;
                const M close = lanes[h] & lt(d, near);
                const M going = lanes[h] & ~close;
                t[h] = sel(going, add(t[h], mul(0.8, d)), t[h]);
                const M out = going & ge(t[h], far);
                steps[h] = add(steps[h], splat<I>(1));
                const M open = going & ~out;
                const M spent = open & same_counts(steps[h], last_step);
                const std::uint64_t ended = bits_of(close | out);
                if (ended != 0) {
                    HWY_ALIGN double path[kMaxLanes];
                    HWY_ALIGN std::int64_t ids[kMaxLanes];
                    store(sel(close, t[h], far), path);
                    store(id[h], ids);
                    for (std::uint64_t left = ended; left != 0; left &= left - 1) {
                        const int k = std::countr_zero(left);
                        paths[ids[k]] = path[k];
                    }
                }
                const M next = open & ~spent;
                if (!any(next)) continue;
                const Packing pack = packing(next);
                keep(ox[h], pack, to.ox.data() + kept);
                keep(oy[h], pack, to.oy.data() + kept);
                keep(oz[h], pack, to.oz.data() + kept);
                keep(dx[h], pack, to.dx.data() + kept);
                keep(dy[h], pack, to.dy.data() + kept);
                keep(dz[h], pack, to.dz.data() + kept);
                keep(t[h], pack, to.t.data() + kept);
                keep(steps[h], pack, to.steps.data() + kept);
                kept += keep(id[h], pack, to.id.data() + kept);
            }
        }
        from = {kept,         to.ox.data(), to.oy.data(), to.oz.data(),    to.dx.data(),
                to.dy.data(), to.dz.data(), to.t.data(),  to.steps.data(), to.id.data()};
    }
}

// ---- Sphere-trace marches ----

// A vector of rays of a march, one a lane.
struct MarchLanes {
    D ox, oy, oz, dx, dy, dz, t, end;
    I id;
    I iterations;
    M have_last;
    D last_t, last_d;
    I last_m;
};

// The rays at `at` as they start: no iterations, no last sample.
KV_FN MarchLanes starting_lanes(const TraceMarch& rays, std::size_t at, M lanes) {
    return {load(rays.ox + at, lanes),
            load(rays.oy + at, lanes),
            load(rays.oz + at, lanes),
            load(rays.dx + at, lanes),
            load(rays.dy + at, lanes),
            load(rays.dz + at, lanes),
            load(rays.t + at, lanes),
            load(rays.end + at, lanes),
            load(rays.id + at, lanes),
            splat<I>(0),
            none(),
            splat(0.0),
            splat(0.0),
            splat<I>(0)};
}

// Where rays of a march go from one round to the next.
struct MarchRound {
    std::vector<double> ox, oy, oz, dx, dy, dz, t, end, last_t, last_d;
    std::vector<std::int64_t> id, iterations, last_m;

    // Room for n rays and a vector past them (keep() may store whole vectors).
    void reserve(std::size_t n) {
        for (auto* v : {&ox, &oy, &oz, &dx, &dy, &dz, &t, &end, &last_t, &last_d}) v->resize(n + kMaxLanes);
        for (auto* v : {&id, &iterations, &last_m}) v->resize(n + kMaxLanes);
    }
};

// What a ray carries from one round to the next: each field of its lanes and where a round keeps
// it. (`have_last` is not kept: a ray in a later round has taken a step.)
constexpr std::pair<D MarchLanes::*, std::vector<double> MarchRound::*> kRoundReals[] = {
    {&MarchLanes::ox, &MarchRound::ox},         {&MarchLanes::oy, &MarchRound::oy},
    {&MarchLanes::oz, &MarchRound::oz},         {&MarchLanes::dx, &MarchRound::dx},
    {&MarchLanes::dy, &MarchRound::dy},         {&MarchLanes::dz, &MarchRound::dz},
    {&MarchLanes::t, &MarchRound::t},           {&MarchLanes::end, &MarchRound::end},
    {&MarchLanes::last_t, &MarchRound::last_t}, {&MarchLanes::last_d, &MarchRound::last_d}};
constexpr std::pair<I MarchLanes::*, std::vector<std::int64_t> MarchRound::*> kRoundCounts[] = {
    {&MarchLanes::id, &MarchRound::id},
    {&MarchLanes::iterations, &MarchRound::iterations},
    {&MarchLanes::last_m, &MarchRound::last_m}};

// The rays at `at` of a later round, all of which have a last sample.
KV_FN MarchLanes round_lanes(const MarchRound& from, std::size_t at, M lanes) {
    MarchLanes l;
    for (const auto& [field, kept] : kRoundReals) l.*field = load((from.*kept).data() + at, lanes);
    for (const auto& [field, kept] : kRoundCounts) l.*field = load((from.*kept).data() + at, lanes);
    l.have_last = lanes;
    return l;
}

// Stores the rays of `l` in `go` at `kept` in `to`; returns how many.
KV_FN std::size_t keep_rays(const MarchLanes& l, M go, MarchRound& to, std::size_t kept) {
    const Packing pack = packing(go);
    for (const auto& [field, round] : kRoundReals) keep(l.*field, pack, (to.*round).data() + kept);
    std::size_t stored = 0;
    for (const auto& [field, round] : kRoundCounts) stored = keep(l.*field, pack, (to.*round).data() + kept);
    return stored;
}

// One sample of each lane in `live`: stops the rays that stop (into `stops`) and moves the others
// on; returns the lanes still going.
KV_FN M march_step(const SpecimenConfig& config, MarchLanes& l, M live, std::size_t count, std::size_t slot,
                   double epsilon, double short_step, std::int64_t max_iterations, SpecimenFinish finish,
                   MarchStop* stops) {
    const D x = add(l.ox, mul(l.t, l.dx));
    const D y = add(l.oy, mul(l.t, l.dy));
    const D z = add(l.oz, mul(l.t, l.dz));
    const Best s = sample_lanes(config, x, y, z, count, slot, finish);
    const D step = vmax(mul(0.6, s.d), splat(0.5 * epsilon));
    const D t = add(l.t, step);
    const I iterations = add(l.iterations, splat<I>(1));
    const M go = live & ge(s.d, epsilon) & ge(step, short_step) & ngt(t, l.end) &
                 ~same_counts(iterations, splat<I>(max_iterations));
    const M stop = live & ~go;
    if (any(stop)) {
        HWY_ALIGN double ts[kMaxLanes], ds[kMaxLanes], last_ts[kMaxLanes], last_ds[kMaxLanes];
        HWY_ALIGN std::int64_t ids[kMaxLanes], its[kMaxLanes], last_ms[kMaxLanes];
        HWY_ALIGN std::uint64_t ms[kMaxLanes];
        store(l.t, ts);
        store(s.d, ds);
        store(l.last_t, last_ts);
        store(l.last_d, last_ds);
        store(l.id, ids);
        store(l.iterations, its);
        store(l.last_m, last_ms);
        store(s.m, ms);
        const std::uint64_t had_last = bits_of(l.have_last);
        for (std::uint64_t left = bits_of(stop); left != 0; left &= left - 1) {
            const int k = std::countr_zero(left);
            MarchStop& r = stops[ids[k]];
            r.t = ts[k];
            r.sample = {ds[k], static_cast<Material>(ms[k])};
            r.iterations = its[k];
            r.have_last = (had_last >> k) & 1u;
            r.last_t = last_ts[k];
            r.last = {last_ds[k], static_cast<Material>(last_ms[k])};
        }
    }
    l.last_t = sel(go, l.t, l.last_t);
    l.last_d = sel(go, s.d, l.last_d);
    l.last_m = sel(go, as_counts(s.m), l.last_m);
    l.have_last = l.have_last | go;
    l.t = sel(go, t, l.t);
    l.iterations = sel(go, iterations, l.iterations);
    return go;
}

// Where a vector of rays that keep their lanes has at most this many still going (three in four),
// they move on to rounds with the rays of other vectors in the same case: a ray creeping past a
// wall would otherwise keep the whole vector stepping for it alone.
KV_FN std::size_t kept_lanes_least() { return lane_count() * 3 / 4; }

void March(const SpecimenConfig& config, const TraceMarch& rays, double epsilon, double short_step,
           std::int64_t max_iterations, bool keep_lanes, SpecimenFinish finish, MarchStop* stops) {
    thread_local MarchRound buffers[2];
    const std::size_t width = lane_count();
    // Rays still going move on, in order, to the next round: all of them from the first round, or
    // those of kept lanes that have thinned out (see kept_lanes_least).
    MarchRound* from = nullptr;
    std::size_t n = rays.count;
    int round = 0;
    if (keep_lanes) {
        MarchRound& to = buffers[0];
        to.reserve(rays.count);
        std::size_t kept = 0;
        for (std::size_t at = 0; at < rays.count; at += width) {
            const std::size_t count = std::min(width, rays.count - at);
            const M lanes = first(count);
            MarchLanes l = starting_lanes(rays, at, lanes);
            for (M live = lanes; any(live);) {
                live = march_step(config, l, live, count, column_slot(at), epsilon, short_step,
                                  max_iterations, finish, stops);
                if (any(live) &&
                    static_cast<std::size_t>(std::popcount(bits_of(live))) <= kept_lanes_least()) {
                    kept += keep_rays(l, live, to, kept);
                    break;
                }
            }
        }
        from = &to;
        n = kept;
        round = 1;
    }
    for (; n != 0; ++round) {
        MarchRound& to = buffers[round % 2];
        to.reserve(n);
        std::size_t kept = 0;
        for (std::size_t at = 0; at < n; at += width) {
            const std::size_t count = std::min(width, n - at);
            const M lanes = first(count);
            MarchLanes l = from == nullptr ? starting_lanes(rays, at, lanes) : round_lanes(*from, at, lanes);
            const M go = march_step(config, l, lanes, count, column_slot(at), epsilon, short_step,
                                    max_iterations, finish, stops);
            if (!any(go)) continue;
            kept += keep_rays(l, go, to, kept);
        }
        from = &to;
        n = kept;
    }
}

#endif  // KORVEL_LANE_TARGET

}  // namespace korvel::specimen_lanes::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();
