#include "core/instrument/liftout.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <numbers>
#include <span>

namespace korvel {

namespace {

constexpr double kUm = 1e-6;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr Vec3 kDown{0.0, 0.0, -1.0};

// Platinum pads: how near the tip they count.
constexpr double kPadReach = 2e-6;

std::size_t at(Material m) { return static_cast<std::size_t>(m); }

bool solid(const Scene& scene, Vec3 p) { return scene.apply(p).d < 0.0; }

Vec3 normalised(Vec3 v) { return v / length(v); }

Scene without_needle(const Scene& scene) {
    Scene copy = scene;
    copy.needle.reset();
    return copy;
}

}  // namespace

bool is_platinum(Material m) { return m == Material::PlatinumSputter || m == Material::PlatinumGis; }

double weld_factor(Material material) { return material_properties(material).weld_factor; }

bool solid_below(const Scene& scene, Vec3 p) {
    return solid(scene, p) && solid(scene, p + 0.5 * kUm * kDown);
}

std::pair<bool, double> support_run(const Scene& scene, Vec3 origin, Vec3 dir, double limit, int& counter) {
    for (;;) {
        const double s = counter * 0.2 * kUm;
        ++counter;
        if (s > limit) return {false, s};
        bool clear = true;
        for (int i = 0; i < 4 && clear; ++i) clear = !solid(scene, origin + (s + i * 0.2 * kUm) * dir);
        if (clear) return {true, s};
    }
}

std::array<Vec3, 75> deposit_sample_points(const Edit& edit) {
    constexpr std::array<double, 5> f5{-1.0, -0.5, 0.0, 0.5, 1.0};
    constexpr std::array<double, 3> f3{-1.0, 0.0, 1.0};
    std::array<Vec3, 75> out{};
    std::size_t n = 0;
    for (double f0 : f5) {
        for (double f1 : f5) {
            for (double f2 : f3) {
                out[n++] = edit.centre + (f0 * edit.half.x) * edit.axes[0] +
                           (f1 * edit.half.y) * edit.axes[1] + (f2 * edit.half.z) * edit.axes[2];
            }
        }
    }
    return out;
}

// ---- The block under the needle ----

namespace {

// The surface search under p0: steps down after p0 itself.
constexpr int kSurfaceSteps = 25;
// Length of one surface-search step (um; 26 points reach 5 um down).
constexpr double kSurfaceStep_um = 0.2;
// A surface point needs material this far below it as well (m).
constexpr double kSurfaceSolid_m = kUm;
// How far under the surface the contact point lies (m).
constexpr double kContactDepth_m = 2.0 * kUm;
// Where the material straight under the surface is thin, the contact point is searched on
// rings this far apart (um) along the image axes...
constexpr double kContactRing_um = 0.5;
// ...this many rings out.
constexpr int kContactRings = 3;
// How far sideways from the contact point a cut is looked for (m).
constexpr double kSideReach_m = 150.0 * kUm;
// How far underneath the contact point a cut is looked for (m).
constexpr double kDownReach_m = 60.0 * kUm;
// How far a side counts when neither it nor the opposite side has a cut, and the bottom
// when it has none (m).
constexpr double kUncutExtent_m = 10.0 * kUm;
// The neck grid reaches this far beyond the block sideways and underneath (m); the neck is the
// narrowest level within it.
constexpr double kGridMargin_m = 12.0 * kUm;
// The neck grid reaches this far above the contact point (m).
constexpr double kGridAbove_m = 4.0 * kUm;
// About this many cells in the neck grid.
constexpr double kGridCells = 300000.0;
// No cell of the neck grid is finer than this (m).
constexpr double kSmallestCell_m = 0.3 * kUm;
// Levels below this bound always count for the neck however coarse the grid: level 1 does.
constexpr int kLeastNeckBound = 2;
// The lifted block reaches this far above the contact point (m).
constexpr double kBlockAbove_m = 16.0 * kUm;

// The refusals: nothing thick enough under p0, and a block with no cut round it.
constexpr const char* kNoBlock = "sim.liftout_no_block";
constexpr const char* kUncut = "sim.liftout_uncut";

// The image's right and up axes laid flat: u along the right axis, v across it.
struct FlatAxes {
    Vec3 u;
    Vec3 v;
};

FlatAxes flat_axes(Vec3 a, Vec3 b) {
    const Vec3 u = normalised({a.x, a.y, 0.0});
    Vec3 v = b - dot(b, u) * u;
    v = normalised({v.x, v.y, 0.0});
    return {u, v};
}

// The first point down from p0 that is solid, with solid material 1 um further down.
std::optional<Vec3> surface_under(const Scene& scene, Vec3 p0) {
    for (int i = 0; i <= kSurfaceSteps; ++i) {
        const Vec3 q = p0 + (i * kSurfaceStep_um * kUm) * kDown;
        if (solid(scene, q) && solid(scene, q + kSurfaceSolid_m * kDown)) return q;
    }
    return std::nullopt;
}

// A point 2 um into the block under the surface point, searched outwards along the axes when
// the material straight below is thin.
std::optional<Vec3> contact_in_block(const Scene& scene, Vec3 surface, const FlatAxes& axes) {
    const std::array<Vec3, 5> dirs{Vec3{}, axes.u, -axes.u, axes.v, -axes.v};
    for (int k = 0; k <= kContactRings; ++k) {
        for (const Vec3& d : dirs) {
            const Vec3 x = surface + kContactDepth_m * kDown + (k * kContactRing_um * kUm) * d;
            if (solid_below(scene, x)) return x;
        }
    }
    return std::nullopt;
}

// How far the cuts lie from the contact point (m): along -u, +u, -v, +v and underneath.
struct CutExtents {
    double minus_u = 0.0;
    double plus_u = 0.0;
    double minus_v = 0.0;
    double plus_v = 0.0;
    double down = 0.0;
};

// The cuts round the contact point c; none when no side and not the bottom is cut at all. A
// side without a cut takes the opposite side's distance.
std::optional<CutExtents> cut_extents(const Scene& scene, Vec3 c, const FlatAxes& axes) {
    const std::array<Vec3, 5> run_dirs{-axes.u, axes.u, -axes.v, axes.v, kDown};
    std::array<std::pair<bool, double>, 5> runs{};
    for (std::size_t i = 0; i < 5; ++i) {
        int counter = 1;
        runs[i] = support_run(scene, c, run_dirs[i], i < 4 ? kSideReach_m : kDownReach_m, counter);
    }
    if (std::none_of(runs.begin(), runs.end(), [](const auto& r) { return r.first; })) return std::nullopt;
    auto side = [&](std::size_t i, std::size_t opposite) {
        if (runs[i].first) return runs[i].second;
        if (runs[opposite].first) return runs[opposite].second;
        return kUncutExtent_m;
    };
    CutExtents e;
    e.minus_u = side(0, 1);
    e.plus_u = side(1, 0);
    e.minus_v = side(2, 3);
    e.plus_v = side(3, 2);
    e.down = runs[4].first ? runs[4].second : kUncutExtent_m;
    return e;
}

// The area (m^2) of what still joins the block round c to the outside: a voxel grid round the
// block is flooded from the contact point; 0 when the block is cut free.
double neck_area(const Scene& scene, Vec3 c, const FlatAxes& axes, const CutExtents& e) {
    const Vec3 u = axes.u;
    const Vec3 v = axes.v;

    // A voxel grid around the block reaching 12 um beyond it.
    const double margin = kGridMargin_m;
    const double lu = e.minus_u + e.plus_u + 2.0 * margin;
    const double lv = e.minus_v + e.plus_v + 2.0 * margin;
    const double lz = kGridAbove_m + e.down + margin;
    const double h = std::max(std::cbrt(lu * lv * lz / kGridCells), kSmallestCell_m);
    const int nu = static_cast<int>(std::ceil(lu / h));
    const int nv = static_cast<int>(std::ceil(lv / h));
    const int nz = static_cast<int>(std::ceil(lz / h));
    auto offset_u = [&](int iu) { return -(e.minus_u + margin) + (iu + 0.5) * h; };
    auto offset_v = [&](int iv) { return -(e.minus_v + margin) + (iv + 0.5) * h; };
    auto offset_z = [&](int iz) { return -kGridAbove_m + (iz + 0.5) * h; };
    auto centre_of = [&](int iu, int iv, int iz) {
        return c + offset_u(iu) * u + offset_v(iv) * v + offset_z(iz) * kDown;
    };
    // The block box.
    auto in_block = [&](int iu, int iv, int iz) {
        const double au = offset_u(iu);
        const double av = offset_v(iv);
        return -e.minus_u <= au && au <= e.plus_u && -e.minus_v <= av && av <= e.plus_v &&
               offset_z(iz) <= e.down;
    };

    // The cell of the contact point; nothing joins a block that is not solid there.
    const int su = static_cast<int>((e.minus_u + margin) / h);
    const int sv = static_cast<int>((e.minus_v + margin) / h);
    const int sz = static_cast<int>(kGridAbove_m / h);
    if (!(su < nu && sv < nv && sz < nz && solid(scene, centre_of(su, sv, sz)))) return 0.0;

    // Flood out from the block; a step out of the block box costs one level, so the level
    // counts give the cross-sections of whatever joins the block to the outside.
    std::vector<std::int32_t> label(static_cast<std::size_t>(nu) * nv * nz, -1);
    auto index = [&](int iu, int iv, int iz) { return (static_cast<std::size_t>(iz) * nv + iv) * nu + iu; };
    struct Cell {
        int iu, iv, iz;
        std::int32_t level;
    };
    std::deque<Cell> queue;
    std::vector<std::uint64_t> count;
    bool outside = false;
    std::int32_t highest = 0;
    label[index(su, sv, sz)] = 0;
    queue.push_back({su, sv, sz, 0});
    constexpr std::array<std::array<int, 3>, 6> steps{
        {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}}};
    while (!queue.empty()) {
        const Cell cell = queue.front();
        queue.pop_front();
        highest = std::max(highest, cell.level);
        if (cell.level > 0) {
            if (count.size() <= static_cast<std::size_t>(cell.level)) count.resize(cell.level + 1, 0);
            count[static_cast<std::size_t>(cell.level)] += 1;
        }
        if (cell.iu == 0 || cell.iv == 0 || cell.iu == nu - 1 || cell.iv == nv - 1 || cell.iz == nz - 1) {
            outside = true;
        }
        for (const auto& s : steps) {
            const int iu = cell.iu + s[0];
            const int iv = cell.iv + s[1];
            const int iz = cell.iz + s[2];
            if (iu < 0 || iv < 0 || iz < 0 || iu >= nu || iv >= nv || iz >= nz) continue;
            std::int32_t& l = label[index(iu, iv, iz)];
            if (l != -1 || !solid(scene, centre_of(iu, iv, iz))) continue;
            if (in_block(iu, iv, iz)) {
                l = 0;
                queue.push_front({iu, iv, iz, 0});
            } else {
                l = cell.level + 1;
                queue.push_back({iu, iv, iz, cell.level + 1});
            }
        }
    }
    // Nothing reached the grid's edge: the block is cut free.
    if (!outside) return 0.0;

    // The narrowest of the first 12 um of levels is the neck.
    const int k = static_cast<int>(std::floor(margin / h));
    const int m = std::min(std::max(k, kLeastNeckBound), highest + 1);
    std::optional<std::uint64_t> least;
    for (int level = 1; level <= m - 1; ++level) {
        const std::uint64_t n = static_cast<std::size_t>(level) < count.size() ? count[level] : 0;
        if (!least || n < *least) least = n;
    }
    return static_cast<double>(least.value_or(0)) * h * h;
}

// The block as a removal box: between the cuts, from 16 um above the contact point c down to
// the bottom cut.
Edit block_region(Vec3 c, const FlatAxes& axes, const CutExtents& e) {
    Edit region;
    region.kind = EditKind::remove;
    region.shape = EditShape::box;
    region.centre = c + ((e.plus_u - e.minus_u) / 2.0) * axes.u + ((e.plus_v - e.minus_v) / 2.0) * axes.v +
                    ((e.down - kBlockAbove_m) / 2.0) * kDown;
    region.axes = {axes.u, axes.v, kDown};
    region.half = {(e.plus_u + e.minus_u) / 2.0, (e.plus_v + e.minus_v) / 2.0,
                   (e.down + kBlockAbove_m) / 2.0};
    return region;
}

}  // namespace

Result<LiftOutPiece> find_lift_out_piece(const Scene& original, Vec3 p0, Vec3 a, Vec3 b) {
    // Without the needle, in a frame of the image's right and up laid flat.
    const Scene scene = without_needle(original);
    const FlatAxes axes = flat_axes(a, b);

    // The surface under p0, and a point 2 um into the block under it.
    const std::optional<Vec3> surface = surface_under(scene, p0);
    if (!surface) return CoreError::refused(kNoBlock);
    const std::optional<Vec3> contact = contact_in_block(scene, *surface, axes);
    if (!contact) return CoreError::refused(kNoBlock);
    const Vec3 c = *contact;

    // How far the cuts lie on each side and underneath.
    const std::optional<CutExtents> extents = cut_extents(scene, c, axes);
    if (!extents) return CoreError::refused(kUncut);

    // The block between the cuts, its material, and what still joins it to the specimen.
    LiftOutPiece piece;
    piece.region = block_region(c, axes, *extents);
    piece.neck_area = neck_area(scene, c, axes, *extents);
    piece.material = scene.eval_specimen(c).m;
    return piece;
}

namespace {

// Whether add edits a and b are neighbouring row slabs of one deposition: the same material,
// frame and length, side by side across the rows, overlapping or touching.
bool same_deposit(const Edit& a, const Edit& b) {
    if (a.kind != EditKind::add || b.kind != EditKind::add || a.material != b.material ||
        a.shape != EditShape::box || b.shape != EditShape::box || a.axes != b.axes || a.half.x != b.half.x) {
        return false;
    }
    const Vec3 d = b.centre - a.centre;
    const double slack = 1e-12;
    return std::abs(dot(d, a.axes[0])) <= slack && std::abs(dot(d, a.axes[1])) <= a.half.y + b.half.y + slack;
}

// The edits [first, last] that one deposition laid as row slabs around add edit `i` (just `i`
// for a deposit of one box).
std::pair<std::size_t, std::size_t> deposit_of(const std::vector<Edit>& edits, std::size_t i) {
    std::size_t first = i;
    std::size_t last = i;
    while (first > 0 && same_deposit(edits[first], edits[first - 1])) --first;
    while (last + 1 < edits.size() && same_deposit(edits[last], edits[last + 1])) ++last;
    return {first, last};
}

// The 75 points of deposit_sample_points over a deposition laid as row slabs [first, last]
// around edit e, taken as the one pad it is: 5 x 5 across the pad's length and its rows, each
// at the bottom, middle and top of the slab over it. Also the pad's footprint area.
std::array<Vec3, 75> pad_sample_points(const std::vector<Edit>& edits, std::size_t first, std::size_t last,
                                       const Edit& e, double& area) {
    // Where each slab lies across the rows, from e's centre.
    auto across = [&](std::size_t k) { return dot(edits[k].centre - e.centre, e.axes[1]); };
    double lo = across(first) - edits[first].half.y;
    double hi = across(first) + edits[first].half.y;
    for (std::size_t k = first + 1; k <= last; ++k) {
        lo = std::min(lo, across(k) - edits[k].half.y);
        hi = std::max(hi, across(k) + edits[k].half.y);
    }
    area = 2.0 * e.half.x * (hi - lo);
    constexpr std::array<double, 5> f5{-1.0, -0.5, 0.0, 0.5, 1.0};
    constexpr std::array<double, 3> f3{-1.0, 0.0, 1.0};
    std::array<Vec3, 75> out{};
    std::size_t n = 0;
    for (double f0 : f5) {
        for (double f1 : f5) {
            const double y = lo + (f1 + 1.0) / 2.0 * (hi - lo);
            // The first slab that covers y (the nearest one where none does).
            std::size_t over = first;
            double miss = kInf;
            for (std::size_t k = first; k <= last; ++k) {
                const double outside = std::abs(y - across(k)) - edits[k].half.y;
                if (outside < miss) {
                    miss = outside;
                    over = k;
                }
                if (outside <= 0.0) break;
            }
            const Edit& slab = edits[over];
            const Vec3 base = slab.centre + (f0 * e.half.x) * e.axes[0] + (y - across(over)) * e.axes[1];
            for (double f2 : f3) out[n++] = base + (f2 * slab.half.z) * e.axes[2];
        }
    }
    return out;
}

// One step of needle_welds: the weld made by add edit `i`, if any. A deposition laid as row
// slabs (on ground inclined to the beam) welds as the one pad it is, sampled over all its
// slabs, with the area of all of them.
std::optional<Weld> deposit_touches_needle(const Scene& scene, const Scene& bare, std::size_t i,
                                           const Edit& e) {
    if (e.kind != EditKind::add) return std::nullopt;
    const auto [first, last] = deposit_of(scene.edits, i);
    double footprint = 4.0 * e.half.x * e.half.y;
    const std::array<Vec3, 75> points =
        first == last ? deposit_sample_points(e) : pad_sample_points(scene.edits, first, last, e, footprint);
    int near_needle = 0;
    for (const Vec3& p : points) {
        if (scene.eval_needle(p).d < 3e-7) ++near_needle;
    }
    if (near_needle == 0) return std::nullopt;
    Scene rest = bare;
    rest.edits.erase(rest.edits.begin() + static_cast<std::ptrdiff_t>(first),
                     rest.edits.begin() + static_cast<std::ptrdiff_t>(last + 1));
    for (const Vec3& p : points) {
        if (rest.apply(p).d < 3e-7) {
            const double area = std::min(near_needle / 25.0, 1.0) * footprint;
            return Weld{e, area, weld_factor(e.material)};
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<Weld> needle_welds(const Scene& scene) {
    const Scene bare = without_needle(scene);
    std::vector<Weld> out;
    for (std::size_t i = 0; i < scene.edits.size(); ++i) {
        if (auto w = deposit_touches_needle(scene, bare, i, scene.edits[i])) out.push_back(*w);
    }
    return out;
}

bool platinum_near_tip(const Scene& original, Vec3 p) {
    const Scene scene = without_needle(original);
    const double d0 = scene.apply(p).d;
    int counted = 0;
    for (int az = 0; az < 8; ++az) {
        const double phi = az * std::numbers::pi / 4.0;
        for (int tilt = 1; tilt <= 3; ++tilt) {
            const double theta = tilt * std::numbers::pi / 8.0;
            const Vec3 dir{std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)};
            for (int r = 1; r <= 4; ++r) {
                const Sdf s = scene.apply(p + (r * 0.2 * kUm) * dir);
                if (s.d < 0.0 && is_platinum(s.m)) {
                    ++counted;
                    break;
                }
            }
        }
    }
    return d0 < 1.5 * kUm && counted >= 12;
}

bool is_body_welded(const Scene& scene, std::uint64_t index) {
    auto first = std::find_if(scene.edits.begin(), scene.edits.end(),
                              [&](const Edit& e) { return e.kind == EditKind::piece && e.value == index; });
    if (first == scene.edits.end() || index >= scene.bodies.size()) return false;
    const std::size_t j = static_cast<std::size_t>(first - scene.edits.begin());
    const Body& body = scene.bodies[index];
    const std::size_t before = static_cast<std::size_t>(std::min<std::uint64_t>(j, body.prefix));
    const std::span<const Edit> as_cut_list = std::span<const Edit>(scene.edits).first(before);
    for (std::size_t i = j + 1; i < scene.edits.size(); ++i) {
        const Edit& deposit = scene.edits[i];
        if (deposit.kind != EditKind::add) continue;
        const std::array<Vec3, 75> points = deposit_sample_points(deposit);
        // Near the piece as it was cut.
        const bool near_piece = std::any_of(points.begin(), points.end(), [&](Vec3 x) {
            const Vec3 q = body.as_cut(x);
            return std::max(scene.eval_specimen(q, as_cut_list, true).d, body.region.distance(q)) < 0.5 * kUm;
        });
        if (!near_piece) continue;
        // Near everything else.
        Scene rest = scene;
        rest.needle.reset();
        rest.edits.erase(rest.edits.begin() + static_cast<std::ptrdiff_t>(i));
        std::erase_if(rest.edits,
                      [&](const Edit& e) { return e.kind == EditKind::piece && e.value == index; });
        const bool near_rest =
            std::any_of(points.begin(), points.end(), [&](Vec3 x) { return rest.apply(x).d < 0.5 * kUm; });
        if (near_rest) return true;
    }
    return false;
}

std::vector<Edit> pt_edits_near(const std::vector<Edit>& edits, Vec3 point) {
    std::vector<Edit> out;
    for (const Edit& e : edits) {
        if (e.kind == EditKind::add && is_platinum(e.material) && e.distance(point) < kPadReach) {
            out.push_back(e);
        }
    }
    return out;
}

void append_removals(std::vector<Edit>& edits, const std::vector<Edit>& list) {
    for (const Edit& e : list) {
        Edit r = e;
        r.kind = EditKind::remove;
        edits.push_back(r);
    }
}

// ---- Redeposition ----

namespace {

constexpr int kRedepositCells = 24;
// The ring beside the footprint that can receive material, and the widest gap it bridges (m).
constexpr double kRedepositRing = 3e-6;
constexpr double kWidestGap = 2.5e-6;
// Depth step of a footprint ray and how many steps it takes (m).
constexpr double kSputterStep = 1e-7;
constexpr int kSputterSteps = 400;

struct RingSample {
    double u = 0.0;
    double w = 0.0;
    double depth = 0.0;  // the receiver's surface along the beam
    double gap = 0.0;    // the target's distance there
};

}  // namespace

std::optional<Edit> redeposit_from_exposure(const Scene& milled, const Scene& receiver,
                                            const std::function<double(Vec3)>& target,
                                            const MillExposure& x) {
    // A 24 x 24 grid over the footprint grown by 3 um on every side; the exposure's charge
    //       spread evenly over the footprint.
    const double hl = x.half_length + kRedepositRing;
    const double hw = x.half_width + kRedepositRing;
    const double cell = (2.0 * hl) * (2.0 * hw) / (kRedepositCells * kRedepositCells);
    const double charge = x.charge * cell / (2.0 * x.half_length * 2.0 * x.half_width);
    std::array<double, kMaterialCount> sputtered{};
    std::vector<RingSample> ring;
    for (int i = 0; i < kRedepositCells; ++i) {
        for (int j = 0; j < kRedepositCells; ++j) {
            const double u = ((i + 0.5) * 2.0 / kRedepositCells - 1.0) * hl;
            const double w = ((j + 0.5) * 2.0 / kRedepositCells - 1.0) * hw;
            const Vec3 p = x.origin + u * x.axis_x + w * x.axis_y;
            if (std::fabs(u) <= x.half_length && std::fabs(w) <= x.half_width) {
                // A footprint ray sputters what its charge removes, 100 nm at a time.
                const Trace hit = milled.trace(p, x.dir, 1e-9, NEEDLE_Z_TOP);
                if (!hit.hit()) continue;
                double remaining = charge;
                for (int k = 0; k < kSputterSteps && remaining > 0.0; ++k) {
                    const Sdf s = milled.apply(hit.p + (0.5 * kSputterStep + k * kSputterStep) * x.dir);
                    if (!(s.d < 0.0)) continue;
                    const double rate = volume_per_dose(s.m, x.species);
                    if (!(rate > 0.0)) continue;
                    const double volume = std::min(cell * kSputterStep, remaining * rate);
                    sputtered[at(s.m)] += volume;
                    remaining -= volume / rate;
                }
                continue;
            }
            // A ring ray that meets the target before the specimen, with a narrow gap below.
            const Trace onto = trace_field(target, p, x.dir, 1e-9, NEEDLE_Z_TOP);
            if (!onto.hit()) continue;
            const Trace below = receiver.trace(p, x.dir, 1e-9, NEEDLE_Z_TOP);
            if (!below.hit()) continue;
            const double up_to = dot(onto.p - p, x.dir);
            const double depth = dot(below.p - p, x.dir);
            const double gap = target(below.p);
            if (up_to < depth && gap < kWidestGap) ring.push_back({u, w, depth, gap});
        }
    }
    // The material: the largest weighted volume, a later one on a tie.
    std::size_t best = 0;
    double volume = 0.0;
    for (std::size_t m = 0; m < sputtered.size(); ++m) {
        volume += sputtered[m];
        if (sputtered[m] * kMaterials[m].redeposit_weight >=
            sputtered[best] * kMaterials[best].redeposit_weight)
            best = m;
    }
    if (!(sputtered[best] > 0.0) || ring.empty()) return std::nullopt;
    // 40 % of the sputtered volume spread over the gaps beside the footprint.
    double gaps = 0.0;
    for (const RingSample& r : ring) gaps += r.gap;
    const double fill = std::min(0.4 * volume / std::max(cell * gaps, 1e-24), 1.0);
    // Half a cell beyond the outermost samples; from the filled part of the gap down to 0.2 um
    // into the specimen; once filled, 0.2 um into the target as well.
    double u_lo = ring.front().u, u_hi = ring.front().u, w_lo = ring.front().w, w_hi = ring.front().w;
    double top = ring.front().depth - ring.front().gap * fill;
    double bottom = ring.front().depth;
    for (const RingSample& r : ring) {
        u_lo = std::min(u_lo, r.u);
        u_hi = std::max(u_hi, r.u);
        w_lo = std::min(w_lo, r.w);
        w_hi = std::max(w_hi, r.w);
        top = std::min(top, r.depth - r.gap * fill);
        bottom = std::max(bottom, r.depth);
    }
    u_lo -= hl / kRedepositCells;
    u_hi += hl / kRedepositCells;
    w_lo -= hw / kRedepositCells;
    w_hi += hw / kRedepositCells;
    if (fill >= 1.0) top -= 0.2 * kUm;
    bottom += 0.2 * kUm;
    // Tissue comes back as ice.
    Material m = static_cast<Material>(best);
    if (m == Material::Cytoplasm || m == Material::Nucleus || m == Material::Lipid) m = Material::Ice;
    Edit e;
    e.kind = EditKind::add;
    e.material = m;
    e.shape = EditShape::box;
    e.axes = {x.axis_x, x.axis_y, x.dir};
    e.centre = x.origin + ((u_lo + u_hi) / 2.0) * x.axis_x + ((w_lo + w_hi) / 2.0) * x.axis_y +
               ((top + bottom) / 2.0) * x.dir;
    e.half = {(u_hi - u_lo) / 2.0, (w_hi - w_lo) / 2.0, (bottom - top) / 2.0};
    return e;
}

// ---- The milling step's lift-out side ----

namespace {

// Needle samples of the cut test: 300 along the shaft, 0.2 um apart.
constexpr int kShaftSamples = 300;
constexpr double kShaftStep = 2e-7;

}  // namespace

std::vector<Edit> redeposit_all(const Scene& milled, const Scene& rest,
                                const std::function<double(Vec3)>& target,
                                const std::vector<MillExposure>& exposures) {
    std::vector<Edit> out;
    for (const MillExposure& x : exposures) {
        if (auto e = redeposit_from_exposure(milled, rest, target, x)) out.push_back(*e);
    }
    return out;
}

bool cuts_needle(const Edit& edit, const Needle& needle) {
    Scene alone;
    alone.needle = needle;
    auto cut_here = [&](Vec3 p) { return edit.distance(p) < 0.0 && alone.eval_needle(p).d < 0.0; };
    for (int i = 0; i < kShaftSamples; ++i) {
        if (cut_here(needle.tip + (i * kShaftStep) * needle.axis)) return true;
    }
    if (needle.adaptor) {
        constexpr std::array<double, 5> f{-1.0, -0.5, 0.0, 0.5, 1.0};
        const AdaptorBox& a = *needle.adaptor;
        for (double f2 : f) {
            for (double f1 : f) {
                for (double f0 : f) {
                    const Vec3 p = a.centre + (f0 * kAdaptorHalf.x) * a.axes[0] +
                                   (f1 * kAdaptorHalf.y) * a.axes[1] + (f2 * kAdaptorHalf.z) * a.axes[2];
                    if (cut_here(p)) return true;
                }
            }
        }
    }
    return false;
}

std::vector<std::pair<std::uint64_t, Body>> placed_pieces(const Scene& scene) {
    std::vector<std::pair<std::uint64_t, Body>> out;
    for (const Edit& e : scene.edits) {
        if (e.kind == EditKind::piece && e.value < scene.bodies.size()) {
            out.emplace_back(e.value, scene.bodies[e.value]);
        }
    }
    return out;
}

std::vector<BodyEdit> copy_body_edits(const Scene& scene, std::uint64_t from, std::uint64_t to) {
    std::vector<BodyEdit> out;
    for (const BodyEdit& be : scene.body_edits) {
        if (be.body == from) out.push_back({to, be.edit});
    }
    return out;
}

}  // namespace korvel
