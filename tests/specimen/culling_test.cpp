// Culling through an edit index never changes a sample: at random points near and far from the
// edits, coats and pieces of scenes built to provoke it, and of the kept recordings of a trainee's
// work, every query through the index gives the bits (distance and material) of the same query
// over the whole list.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/imaging/render_scene.hpp"
#include "core/scene/edit_index.hpp"
#include "core/scene/scene.hpp"
#include "support/builders.hpp"
#include "support/recordings.hpp"

namespace korvel {
namespace specimen_culling_test {
namespace {

using testing::box;

double unit_of(std::mt19937_64& rng) { return std::uniform_real_distribution<double>(0.0, 1.0)(rng); }

std::string bits(const Sdf& s) {
    char text[64];
    std::snprintf(text, sizeof text, "%a (%016llx) m%d", s.d,
                  static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(s.d)), static_cast<int>(s.m));
    return text;
}

bool same(const Sdf& a, const Sdf& b) {
    return std::bit_cast<std::uint64_t>(a.d) == std::bit_cast<std::uint64_t>(b.d) && a.m == b.m;
}

std::string where(Vec3 p) {
    char text[96];
    std::snprintf(text, sizeof text, "(%a, %a, %a)", p.x, p.y, p.z);
    return text;
}

// A turn by `angle` about a unit axis, as three orthonormal rows.
std::array<Vec3, 3> turned(Vec3 axis, double angle) {
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    const double t = 1.0 - c;
    const Vec3 a = axis / length(axis);
    return {Vec3{t * a.x * a.x + c, t * a.x * a.y - s * a.z, t * a.x * a.z + s * a.y},
            Vec3{t * a.x * a.y + s * a.z, t * a.y * a.y + c, t * a.y * a.z - s * a.x},
            Vec3{t * a.x * a.z - s * a.y, t * a.y * a.z + s * a.x, t * a.z * a.z + c}};
}

// A piece cut out as `region` after the first `prefix` edits, lifted and set down away from its
// site, turned a quarter (exactly, so that its as-cut coordinates are exact) or at a random slant.
Body lifted_from(const Edit& region, std::size_t prefix, bool quarter_turn, std::mt19937_64& rng) {
    const double g = std::ldexp(1.0, -20);
    Body piece;
    piece.region = region;
    piece.prefix = prefix;
    if (quarter_turn) {
        piece.rotation = {Vec3{0.0, 1.0, 0.0}, Vec3{-1.0, 0.0, 0.0}, Vec3{0.0, 0.0, 1.0}};
        piece.translation = {40 * g, 20 * g, 6 * g};
    } else {
        piece.rotation = turned({unit_of(rng) - 0.5, unit_of(rng) - 0.5, 1.0}, 2.0 * unit_of(rng));
        piece.translation = {45e-6 * unit_of(rng), 25e-6, 6e-6};
    }
    return piece;
}

// A scene crowded with what culling must get right: runs of milled strips sharing faces on a
// binary grid (so that points on their faces give exact zeros of either sign), turned boxes and
// cylinders, additions over cavities, coats between them, edits without a usable box, a lifted
// piece joined twice with its own edits and coats after it, a piece edit without a piece, and the
// needle with its adaptor and a cut.
Scene crowded(std::mt19937_64& rng) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    auto around = [&](double spread) { return (unit(rng) - 0.5) * spread; };
    Scene s;
    const Vec3 site{20e-6, -10e-6, 2e-6};
    // Strips of one milling pass, on a grid of 2^-20 m, the beam straight down.
    const double step = std::ldexp(1.0, -20);
    for (int k = 0; k < 12; ++k) {
        s.edits.push_back(
            box(EditKind::remove, {step * (20 + 2 * k), step * -10, step * 8}, {step, 6 * step, 6 * step}));
    }
    for (int k = 0; k < 40; ++k) {
        Edit e = box(k % 7 == 0 ? EditKind::add : EditKind::remove,
                     site + Vec3{around(60e-6), around(60e-6), around(8e-6)},
                     {0.2e-6 + 4e-6 * unit(rng), 0.2e-6 + 3e-6 * unit(rng), 0.5e-6 + 20e-6 * unit(rng)},
                     k % 3 == 0 ? Material::PlatinumGis : Material::Tungsten);
        if (k % 2 == 1) e.axes = turned({unit(rng) - 0.5, unit(rng) - 0.5, unit(rng)}, 3.0 * unit(rng));
        if (k % 5 == 2) e.shape = EditShape::cylinder;
        s.edits.push_back(e);
        if (k % 9 == 4) s.edits.push_back(Edit::coat_of(Material::Ice, 1e-9 + 30e-9 * unit(rng)));
    }
    // Edits whose box cannot be bounded: evaluated everywhere.
    Edit unbounded = box(EditKind::remove, site, {std::nan(""), 1e-6, 1e-6});
    s.edits.push_back(unbounded);
    Edit skewed = box(EditKind::add, site + Vec3{5e-6, 0, 0}, {1e-6, 1e-6, 1e-6}, Material::Copper);
    skewed.axes[0] = {1.0, 0.1, 0.0};
    s.edits.push_back(skewed);

    // A block of the milled site lifted and carried beside it, turned; coats before and after it
    // joins, and its own edits.
    Body piece;
    piece.region = box(EditKind::remove, site + Vec3{0, 0, -2e-6}, {6e-6, 3e-6, 4e-6});
    piece.prefix = s.edits.size() - 5;
    piece.rotation = turned({0.3, 1.0, 0.2}, 0.7);
    piece.translation = {35e-6, 25e-6, 6e-6};
    s.bodies.push_back(piece);
    s.body_edits.push_back(BodyEdit{0, box(EditKind::remove, site + Vec3{2e-6, 0, 0}, {1e-6, 4e-6, 1e-6})});
    s.body_edits.push_back(BodyEdit{0, Edit::coat_of(Material::Carbon, 5e-9)});
    s.edits.push_back(Edit::coat_of(Material::PlatinumSputter, 12e-9));
    s.edits.push_back(Edit::piece_of(0));
    s.edits.push_back(Edit::piece_of(7));  // no such piece
    s.edits.push_back(Edit::coat_of(Material::PtPrecursor, 40e-9));
    s.edits.push_back(box(EditKind::remove, site + Vec3{30e-6, 20e-6, 0}, {3e-6, 3e-6, 10e-6}));
    s.edits.push_back(Edit::piece_of(0));
    s.edits.push_back(
        box(EditKind::add, site + Vec3{33e-6, 22e-6, 3e-6}, {2e-6, 2e-6, 2e-6}, Material::Gold));

    Needle n;
    n.tip = site + Vec3{10e-6, 10e-6, 15e-6};
    n.axis = Vec3{0.0, 0.6, 0.8};
    n.adaptor = AdaptorBox{site + Vec3{10e-6, 40e-6, 55e-6}, kIdentityAxes};
    n.cuts[5] = box(EditKind::remove, n.tip + Vec3{0, 3e-6, 4e-6}, {2e-6, 2e-6, 2e-6});
    s.needle = n;
    return s;
}

// Points around every edit (inside, on its faces and corners, just outside, well outside), around
// every piece where it lies now, around and below the needle's tip, far from everything and high
// above.
std::vector<Vec3> probes(const Scene& scene, std::mt19937_64& rng, int per_edit) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Vec3> out;
    auto around_box = [&](Vec3 centre, const std::array<Vec3, 3>& axes, Vec3 half) {
        for (int k = 0; k < per_edit; ++k) {
            Vec3 p = centre;
            for (int a = 0; a < 3; ++a) {
                // On a face (exactly 1), a corner, inside, or out by up to three times the extent.
                const double pick = unit(rng);
                const double f = pick < 0.3 ? (unit(rng) < 0.5 ? -1.0 : 1.0) : (pick - 0.3) * 6.0 - 2.1;
                p = p + (f * half[a]) * axes[a];
            }
            out.push_back(p);
        }
    };
    for (const Edit& e : scene.edits) {
        if (e.kind == EditKind::remove || e.kind == EditKind::add) {
            const Vec3 half = e.shape == EditShape::cylinder ? Vec3{e.half.x, e.half.x, e.half.z} : e.half;
            if (std::isfinite(half.x)) around_box(e.centre, e.axes, half);
        }
    }
    for (const Body& b : scene.bodies) {
        // The region's centre and axes where the piece lies now.
        auto now = [&](Vec3 q) { return q.x * b.rotation[0] + q.y * b.rotation[1] + q.z * b.rotation[2]; };
        const std::array<Vec3, 3> axes{now(b.region.axes[0]), now(b.region.axes[1]), now(b.region.axes[2])};
        around_box(now(b.region.centre) + b.translation, axes, b.region.half * 1.2);
    }
    if (scene.needle) {
        around_box(scene.needle->tip, kIdentityAxes, {3e-6, 3e-6, 3e-6});
        // Down from the tip every 10 nm: somewhere on the way needle and specimen are as near.
        for (int k = 0; k < 3000; ++k) out.push_back(scene.needle->tip - Vec3{0.0, 0.0, 1e-8 * k});
    }
    for (int k = 0; k < 40; ++k) {
        out.push_back({(unit(rng) - 0.5) * 8e-3, (unit(rng) - 0.5) * 4e-3, (unit(rng) - 0.3) * 1e-3});
    }
    out.push_back({0.0, 0.0, 3e-3});
    out.push_back({6e-3, 0.0, -1.5e-3});
    return out;
}

// The full scene at p as written out: the specimen over the whole list, then the needle where it
// is strictly nearer.
Sdf whole(const Scene& scene, const std::vector<Edit>& list, Vec3 p) {
    Sdf s = scene.eval_specimen(p, list, true);
    if (scene.needle) {
        const Sdf n = scene.eval_needle(p);
        if (n.d < s.d) s = n;
    }
    return s;
}

// The cavities a row of rays picks for a jump from p on the ray origin + t·dir, as the renderer
// picks them: those the row's plane meets, then those the ray's line may be inside at p's t.
std::vector<std::uint32_t> picked(const std::vector<Edit>& list, const std::vector<double>& margins,
                                  Vec3 origin, Vec3 dir, Vec3 p) {
    const Vec3 side = std::abs(dir.x) < 0.9 ? Vec3{1.0, 0.0, 0.0} : Vec3{0.0, 1.0, 0.0};
    const Vec3 across = cross(cross(dir, side), dir);
    const double t = dot(p - origin, dir) / dot(dir, dir);
    std::vector<std::uint32_t> boxes;
    for (std::size_t i = 0; i < std::min(list.size(), margins.size()); ++i) {
        if (!(margins[i] >= 0.0) || !box_may_meet_plane(list[i], origin, across)) continue;
        const LineSpan span = box_line_span(list[i], origin, dir);
        if (t >= span.lo && t <= span.hi) boxes.push_back(static_cast<std::uint32_t>(i));
    }
    return boxes;
}

// Every query the renderer asks through the index, against the same over the whole list.
void expect_culling_exact(const std::string& name, const Scene& scene, const std::vector<Edit>& list,
                          const std::vector<Vec3>& points) {
    const EditIndex index(scene, list);
    const EditList culled(list, index);
    int failures = 0;
    auto check = [&](const char* query, Vec3 p, const Sdf& got, const Sdf& want) {
        if (same(got, want) || ++failures > 10) return;
        ADD_FAILURE() << name << ": " << query << " at " << where(p) << " gives " << bits(got)
                      << ", the whole list " << bits(want);
    };
    for (const Vec3& p : points) {
        check("eval_specimen", p, scene.eval_specimen(p, culled, true), scene.eval_specimen(p, list, true));
        check("eval_specimen without pieces", p, scene.eval_specimen(p, culled, false),
              scene.eval_specimen(p, list, false));
        check("apply", p, scene.apply(p, culled), whole(scene, list, p));
    }
    // Eight at a time, as the vector marches ask: neighbours, and points far apart.
    for (std::size_t stride : {std::size_t{1}, points.size() / 8 + 1}) {
        for (std::size_t from = 0; from < points.size(); from += 8 * stride) {
            std::vector<Vec3> batch;
            for (std::size_t k = from; k < points.size() && batch.size() < 8; k += stride)
                batch.push_back(points[k]);
            std::vector<Sdf> got(batch.size());
            scene.apply_many(batch.data(), batch.size(), culled, got.data());
            for (std::size_t k = 0; k < batch.size(); ++k) {
                check("apply_many", batch[k], got[k], whole(scene, list, batch[k]));
            }
        }
    }
    const std::vector<double> margins = coat_margins(list);
    // Eight rays walked together from points far apart, a step at a time, with a jump through
    // cavities from each point on the way: each point is served by searches kept from earlier
    // points of its own ray and of the others, as the openness rays and the marches ask.
    const std::size_t starts = std::min<std::size_t>(points.size() / 8, 24);
    for (std::size_t set = 0; set < starts; ++set) {
        Vec3 at[8];
        Vec3 dir[8];
        for (std::size_t k = 0; k < 8; ++k) {
            at[k] = points[(set * 8 + k) * (points.size() / (8 * starts))];
            const double turn = 0.8 * static_cast<double>(k);
            dir[k] = Vec3{std::cos(turn) * 0.6, std::sin(turn) * 0.6, k % 2 == 0 ? -0.8 : 0.8};
        }
        for (int step = 0; step < 16; ++step) {
            Sdf got[8];
            scene.apply_many(at, 8, culled, got);
            for (std::size_t k = 0; k < 8; ++k) {
                check("apply_many along rays", at[k], got[k], whole(scene, list, at[k]));
                const double run = cavity_run(scene, culled, margins, at[k], dir[k]);
                const double want = cavity_run(scene, list, margins, at[k], dir[k]);
                if (std::bit_cast<std::uint64_t>(run) != std::bit_cast<std::uint64_t>(want) &&
                    ++failures <= 10) {
                    ADD_FAILURE() << name << ": cavity_run along a ray at " << where(at[k]) << " gives "
                                  << run << ", the whole list " << want;
                }
                // Steps of a few nanometres to a few hundred, as the marches take near and far.
                at[k] = at[k] + (std::abs(want) + 2e-9 * static_cast<double>(1 + step % 5) +
                                 std::abs(got[k].d) * 0.5) *
                                    dir[k];
            }
        }
    }
    // Jumps through cavities.
    const Vec3 dirs[] = {{0.0, 0.0, -1.0}, {0.0, 0.788, -0.6157}, {0.48, -0.64, -0.6}};
    for (std::size_t k = 0; k < points.size(); ++k) {
        const Vec3 d = dirs[k % 3] / length(dirs[k % 3]);
        const double got = cavity_run(scene, culled, margins, points[k], d);
        const double want = cavity_run(scene, list, margins, points[k], d);
        if (std::bit_cast<std::uint64_t>(got) != std::bit_cast<std::uint64_t>(want) && ++failures <= 10) {
            ADD_FAILURE() << name << ": cavity_run at " << where(points[k]) << " gives " << got
                          << ", the whole list " << want;
        }
        // The same jump among the boxes a renderer's row picks for a ray through the point, from
        // near and from far up its line.
        for (const double back : {3e-7, 1e-4}) {
            const Vec3 origin = points[k] - back * d;
            const double among = cavity_run_among(scene, culled, margins,
                                                  picked(list, margins, origin, d, points[k]), points[k], d);
            if (std::bit_cast<std::uint64_t>(among) != std::bit_cast<std::uint64_t>(want) &&
                ++failures <= 10) {
                ADD_FAILURE() << name << ": cavity_run_among at " << where(points[k]) << " from " << back
                              << " m up its line gives " << among << ", the whole list " << want;
            }
        }
    }
}

TEST(Culling, NeverChangesASampleOfACrowdedScene) {
    std::mt19937_64 rng(0x5eed2901);
    for (int round = 0; round < 3; ++round) {
        const Scene scene = crowded(rng);
        const std::vector<Vec3> points = probes(scene, rng, 24);
        expect_culling_exact("crowded " + std::to_string(round), scene, scene.edits, points);
        // A selection, as an image of a scene without pieces passes: every other edit.
        std::vector<Edit> some;
        for (std::size_t k = 0; k < scene.edits.size(); k += 2) some.push_back(scene.edits[k]);
        expect_culling_exact("crowded selection " + std::to_string(round), scene, some, points);
    }
}

// What a long pattern list leaves: hundreds of small boxes on a grid, each milled as a stack of
// thin strips sharing their faces, so that every point has a few hundred cavities within a
// micrometre, most of them in one long run of removals; a deposit and a coat part the runs.
Scene many_small_cavities(std::mt19937_64& rng) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Scene s;
    const double pitch = 4e-7;
    const double strip = 2.5e-8;
    for (int i = 0; i < 20; ++i) {
        for (int j = 0; j < 20; ++j) {
            const Vec3 centre{(i - 9.5) * pitch, (j - 9.5) * pitch, 0.0};
            const double depth = 1e-8 + 2e-8 * unit(rng);
            for (int r = 0; r < 8; ++r) {
                s.edits.push_back(box(EditKind::remove, centre + Vec3{0.0, (r - 3.5) * strip, -depth / 2.0},
                                      {1e-7, strip / 2.0, depth / 2.0 + 1e-9}));
            }
        }
        if (i == 12)
            s.edits.push_back(box(EditKind::add, {0.0, 0.0, 0.0}, {8e-7, 8e-7, 3e-8}, Material::PlatinumGis));
        if (i == 15) s.edits.push_back(Edit::coat_of(Material::PlatinumSputter, 2e-9));
    }
    return s;
}

// `columns` vertical runs of `steps` points each, `drop` apart, from height `top` down, at random
// places in a square `width` wide around the axis: the samples of rays going down into a field.
void add_columns_down(std::vector<Vec3>& points, std::mt19937_64& rng, int columns, double width, double top,
                      int steps, double drop) {
    for (int k = 0; k < columns; ++k) {
        const Vec3 start{(unit_of(rng) - 0.5) * width, (unit_of(rng) - 0.5) * width, top};
        for (int step = 0; step < steps; ++step) points.push_back(start - Vec3{0.0, 0.0, drop * step});
    }
}

TEST(Culling, NeverChangesASampleAmongManySmallCavities) {
    std::mt19937_64 rng(0x32c0ffee);
    const Scene scene = many_small_cavities(rng);
    std::vector<Vec3> points = probes(scene, rng, 1);
    // Down through the field from high above, as a ray samples it.
    add_columns_down(points, rng, 400, 9e-6, 2e-6, 24, 2.1e-6 / 20.0);
    expect_culling_exact("many small cavities", scene, scene.edits, points);
}

// The same field milled with the specimen tilted under the ion beam: every strip a long slab
// along the beam, so that its box along the scene's axes holds hundreds of its neighbours, while
// the index's frame, the beam's, fits it. A few edits on other axes, one on the scene's and one
// turned, cut across them.
Scene tilted_cavities(std::mt19937_64& rng) {
    Scene s;
    const std::array<Vec3, 3> beam = turned({1.0, 0.0, 0.0}, 0.9076);  // axes[2] up the beam
    const double pitch = 4e-7;
    const double strip = 2.5e-8;
    const double along = 2.6e-5;  // half length of a slab
    for (int i = 0; i < 16; ++i) {
        for (int j = 0; j < 16; ++j) {
            const Vec3 top{(i - 7.5) * pitch, (j - 7.5) * pitch, 0.0};
            const double depth = 1e-8 + 2e-8 * unit_of(rng);
            for (int r = 0; r < 8; ++r) {
                Edit e =
                    box(EditKind::remove, top + ((r - 3.5) * strip) * beam[1] + (along - depth) * beam[2],
                        {1e-7, strip / 2.0, along});
                e.axes = beam;
                s.edits.push_back(e);
            }
        }
        if (i == 5) s.edits.push_back(box(EditKind::remove, {0.0, 1e-6, -2e-8}, {6e-7, 4e-7, 3e-8}));
        if (i == 9) {
            Edit e = box(EditKind::add, {1e-6, 0.0, 0.0}, {5e-7, 5e-7, 4e-8}, Material::PlatinumGis);
            e.axes = turned({0.2, 0.3, 1.0}, 0.6);
            s.edits.push_back(e);
        }
        if (i == 12) s.edits.push_back(Edit::coat_of(Material::PlatinumSputter, 2e-9));
    }
    return s;
}

TEST(Culling, NeverChangesASampleAmongCavitiesCutAlongATiltedBeam) {
    std::mt19937_64 rng(0x32e7);
    const Scene scene = tilted_cavities(rng);
    std::vector<Vec3> points = probes(scene, rng, 1);
    // Down through the field from high above, and far off, where turning a point into the beam's
    // frame rounds by more than the nearest edits lie apart.
    add_columns_down(points, rng, 300, 7e-6, 1e-6, 16, 1.05e-6 / 15.0);
    for (const double far : {1e-3, 1.0, 1e6}) points.push_back({far, -far, 0.5 * far});
    expect_culling_exact("cavities cut along a tilted beam", scene, scene.edits, points);

    // Every edit a search leaves out lies at least the clearance away; where a point has no place
    // in the frame (not a number, or turned beyond the largest double), nothing is left out.
    const EditIndex index(scene, scene.edits);
    for (const Vec3& p : points) {
        const double radius = 3e-8 + 5e-7 * unit_of(rng);
        std::vector<EditIndex::Near> found;
        const EditIndex::Clearance clear = index.find_near(p, radius, radius, scene.edits.size(), found);
        std::vector<bool> in(scene.edits.size(), false);
        for (const EditIndex::Near& n : found) in[n.at] = true;
        for (std::size_t i = 0; i < scene.edits.size(); ++i) {
            const Edit& e = scene.edits[i];
            if (in[i] || (e.kind != EditKind::remove && e.kind != EditKind::add)) continue;
            EXPECT_GE(e.distance(p), e.kind == EditKind::remove ? clear.removals : clear.additions)
                << "edit " << i << " at " << where(p);
        }
    }
    constexpr double kInf = std::numeric_limits<double>::infinity();
    for (const Vec3& p : {Vec3{kInf, 0.0, 0.0}, Vec3{0.0, std::nan(""), 0.0}, Vec3{0.0, 1.7e308, -1.7e308}}) {
        std::vector<EditIndex::Near> found;
        index.find_near(p, 1e-7, 1e-7, scene.edits.size(), found);
        EXPECT_EQ(found.size(), scene.edits.size() - 1) << where(p);  // all but the coat
    }
}

// A search that leaves out the removals another of their run outdoes leaves out only those: each
// lies more than twice the slack beyond the `hi` of one found in its run, and everything else is
// found as without the slack.
TEST(Culling, ASearchLeavesOutOnlyRemovalsAnotherOfTheirRunOutdoes) {
    std::mt19937_64 rng(0x29d0);
    Scene scene = many_small_cavities(rng);
    // A last run of large boxes overlapping each other and the strips: points inside several.
    for (int k = 0; k < 60; ++k) {
        const Vec3 centre{(unit_of(rng) - 0.5) * 8e-6, (unit_of(rng) - 0.5) * 8e-6, -unit_of(rng) * 1e-6};
        const Vec3 half{1e-7 + unit_of(rng) * 8e-7, 1e-7 + unit_of(rng) * 8e-7, 1e-7 + unit_of(rng) * 8e-7};
        scene.edits.push_back(box(EditKind::remove, centre, half));
    }
    const EditIndex index(scene, scene.edits);
    // How many additions and coats come before each edit: removals with the same count cut together.
    std::vector<int> run(scene.edits.size());
    int parted = 0;
    for (std::size_t i = 0; i < scene.edits.size(); ++i) {
        run[i] = parted;
        if (scene.edits[i].kind == EditKind::add || scene.edits[i].kind == EditKind::coat) ++parted;
    }
    int left_out = 0;
    for (int k = 0; k < 300; ++k) {
        const Vec3 p{(unit_of(rng) - 0.5) * 9e-6, (unit_of(rng) - 0.5) * 9e-6, (unit_of(rng) - 0.8) * 2e-6};
        const double radius = 3e-7 + unit_of(rng) * 1.5e-6;
        for (double slack : {0.0, 1e-8, 1e-7}) {
            std::vector<EditIndex::Near> all;
            std::vector<EditIndex::Near> some;
            const EditIndex::Clearance plain = index.find_near(p, radius, 0.0, scene.edits.size(), all);
            const EditIndex::Clearance pruned =
                index.find_near(p, radius, 0.0, scene.edits.size(), some, slack);
            // What it passes over beyond the radius in boxes so outdone does not count.
            EXPECT_GE(pruned.removals, plain.removals);
            EXPECT_EQ(plain.additions, pruned.additions);
            std::vector<const EditIndex::Near*> by_edit(scene.edits.size(), nullptr);
            for (const EditIndex::Near& n : some) by_edit[n.at] = &n;
            for (const EditIndex::Near& n : all) {
                if (by_edit[n.at] != nullptr) continue;
                ++left_out;
                ASSERT_EQ(scene.edits[n.at].kind, EditKind::remove) << "at " << where(p);
                bool outdone = false;
                for (const EditIndex::Near& m : some) {
                    outdone = outdone || (run[m.at] == run[n.at] && n.lo - m.hi > 2.0 * slack);
                }
                EXPECT_TRUE(outdone) << "edit " << n.at << " left out at " << where(p);
            }
            EXPECT_LE(some.size(), all.size());
        }
    }
    EXPECT_GT(left_out, 1000);  // the field is dense enough that the case arises often
}

TEST(Culling, NeverChangesASampleOfATraineesWork) {
    std::mt19937_64 rng(0x7a1e29);
    for (std::string_view name : testing::kTraineeRecordings) {
        Result<testing::RestoredWork, std::string> work = testing::restore_work(name, testing::kT0);
        ASSERT_TRUE(work.ok()) << work.error();
        const Scene& scene = *work->view.scene;
        expect_culling_exact(std::string(name), scene, scene.edits, probes(scene, rng, 6));
    }
}

// A row of neighbouring rays marched in rounds, as the vector marches take them: each round the
// rays still open step on, eight neighbours at a time, so that each batch may be served by the
// edits an earlier batch chose (its neighbours', or its own last step's). Every sample against
// the whole list.
void expect_rounds_exact(const std::string& name, const Scene& scene, const std::vector<Edit>& list,
                         Vec3 centre, double pitch, Vec3 dir) {
    const EditIndex index(scene, list);
    const EditList culled(list, index);
    constexpr std::size_t kRays = 64;
    const Vec3 across = cross(dir, Vec3{0.0, 1.0, 0.0}) / length(cross(dir, Vec3{0.0, 1.0, 0.0}));
    std::vector<Vec3> at(kRays);
    for (std::size_t k = 0; k < kRays; ++k) {
        at[k] = centre - 2.5e-7 * dir + ((static_cast<double>(k) - 31.5) * pitch) * across;
    }
    std::vector<std::size_t> open(kRays);
    for (std::size_t k = 0; k < kRays; ++k) open[k] = k;
    int failures = 0;
    for (int round = 0; round < 48 && !open.empty(); ++round) {
        std::vector<std::size_t> next;
        for (std::size_t from = 0; from < open.size(); from += 8) {
            const std::size_t count = std::min<std::size_t>(8, open.size() - from);
            Vec3 batch[8];
            for (std::size_t j = 0; j < count; ++j) batch[j] = at[open[from + j]];
            Sdf got[8];
            scene.apply_many(batch, count, culled, got);
            for (std::size_t j = 0; j < count; ++j) {
                const Sdf want = whole(scene, list, batch[j]);
                if (!same(got[j], want) && ++failures <= 10) {
                    ADD_FAILURE() << name << ": round " << round << " at " << where(batch[j]) << " gives "
                                  << bits(got[j]) << ", the whole list " << bits(want);
                }
                // Steps as a march takes them, and on through the surface.
                const std::size_t ray = open[from + j];
                at[ray] = at[ray] + std::max(0.8 * std::abs(want.d), 2e-9) * dir;
                next.push_back(ray);
            }
        }
        open = next;
    }
}

// Batches of neighbouring points served by the edits the batch before chose, one of them not a
// number or at infinity in each place of the batch: how far the batch lies from the search's
// centre must not pass over that point, and every point gets its answer alone.
TEST(Culling, ABatchWithAPointNotANumberOrAtInfinityGivesEachPointItsOwnAnswer) {
    std::mt19937_64 rng(0x30a1);
    const Scene scene = many_small_cavities(rng);
    const EditIndex index(scene, scene.edits);
    const EditList culled(scene.edits, index);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    int failures = 0;
    for (const Vec3 odd :
         {Vec3{nan, 0.0, 0.0}, Vec3{0.0, 0.0, nan}, Vec3{inf, 0.0, 0.0}, Vec3{0.0, -inf, 1e-8}}) {
        for (std::size_t place = 0; place < 8; ++place) {
            const Vec3 start{(unit_of(rng) - 0.5) * 4e-6, (unit_of(rng) - 0.5) * 4e-6, 2e-8};
            // Two plain batches first, so that the next ones may take the choice kept.
            for (int step = 0; step < 4; ++step) {
                Vec3 batch[8];
                for (std::size_t k = 0; k < 8; ++k) {
                    batch[k] = start + Vec3{2e-9 * static_cast<double>(k), 0.0, -1e-8 * step};
                }
                if (step >= 2) batch[place] = odd;
                Sdf got[8];
                scene.apply_many(batch, 8, culled, got);
                for (std::size_t k = 0; k < 8; ++k) {
                    const Sdf want = whole(scene, scene.edits, batch[k]);
                    if (!same(got[k], want) && ++failures <= 10) {
                        ADD_FAILURE()
                            << "at " << where(batch[k]) << " (odd point " << where(odd) << " in place "
                            << place << ") gives " << bits(got[k]) << ", alone " << bits(want);
                    }
                }
            }
        }
    }
    EXPECT_EQ(failures, 0);
}

TEST(Culling, NeverChangesASampleOfNeighbouringRaysMarchedInRounds) {
    std::mt19937_64 rng(0x29f0);
    const Vec3 down = Vec3{0.2, 0.1, -1.0} / length(Vec3{0.2, 0.1, -1.0});
    // A few rows aimed at points about the edits, pieces and needle of a scene.
    auto some = [](const std::vector<Vec3>& points, std::size_t rows) {
        std::vector<Vec3> out;
        for (std::size_t k = 0; k < rows; ++k) out.push_back(points[k * points.size() / rows]);
        return out;
    };
    const Scene cavities = many_small_cavities(rng);
    // Rows a few nanometres apart to wider than a search reaches, over the field of cavities.
    for (const double pitch : {2e-9, 1.5e-8, 6e-8, 2.5e-7}) {
        expect_rounds_exact("many small cavities, pitch " + std::to_string(pitch), cavities, cavities.edits,
                            {(unit_of(rng) - 0.5) * 4e-6, (unit_of(rng) - 0.5) * 4e-6, 0.0}, pitch, down);
    }
    // Along the strips and across them just under the surface, in and out of the cavities.
    for (const Vec3 dir : {Vec3{0.0, 1.0, -0.01}, Vec3{1.0, 0.05, -0.01}}) {
        for (const double pitch : {3e-9, 2e-8}) {
            expect_rounds_exact("many small cavities, under the surface", cavities, cavities.edits,
                                {(unit_of(rng) - 0.5) * 4e-6, (unit_of(rng) - 0.5) * 4e-6, -6e-9}, pitch,
                                dir / length(dir));
        }
    }
    // A deposit standing clear of the bare specimen with trenches milled into it after it was
    // laid: inside the deposit a trench tens of nanometres off still cuts, though the points lie
    // outside the bare specimen (where the removals' radius is nought).
    Scene trenched;
    trenched.edits.push_back(box(EditKind::add, {0.0, 0.0, 7e-6}, {3e-6, 3e-6, 1e-6}, Material::PlatinumGis));
    for (int k = 0; k < 24; ++k) {
        trenched.edits.push_back(
            box(EditKind::remove, {-1.2e-6 + 1e-7 * k, 0.0, 7.5e-6}, {2e-8 + 1e-9 * (k % 5), 2e-6, 6e-7}));
    }
    for (const Vec3 dir : {Vec3{1.0, 0.02, 0.0}, Vec3{1.0, 0.3, -0.05}}) {
        for (const double pitch : {4e-9, 3e-8}) {
            expect_rounds_exact("trenched deposit", trenched, trenched.edits, {0.0, 0.0, 7.2e-6}, pitch,
                                dir / length(dir));
        }
    }
    // One trench milled into a thick deposit beside rows running along it at every depth just
    // under the deposit's top: where the trench lies farther than a choice keeps removals but
    // nearer than a point lies deep, it still cuts.
    for (const double beside : {1.0e-7, 1.6e-7, 2.2e-7}) {
        Scene one_trench;
        one_trench.edits.push_back(
            box(EditKind::add, {0.0, 0.0, 7e-6}, {3e-6, 3e-6, 1e-6}, Material::PlatinumGis));
        one_trench.edits.push_back(box(EditKind::remove, {beside + 1e-8, 0.0, 7.5e-6}, {1e-8, 2e-6, 6e-7}));
        const Vec3 along = Vec3{0.0, 1.0, 0.0} + Vec3{0.001, 0.0, 0.0};
        expect_rounds_exact("one trench " + std::to_string(std::lround(beside * 1e9)) + " nm beside",
                            one_trench, one_trench.edits, {0.0, -1e-6, 8e-6 - 1.3e-7}, 4e-9,
                            along / length(along));
    }
    const Scene busy = crowded(rng);
    for (const Vec3& p : some(probes(busy, rng, 1), 6)) {
        expect_rounds_exact("crowded", busy, busy.edits, p, 1e-8, down);
    }
    Result<testing::RestoredWork, std::string> work =
        testing::restore_work("trainee-liftout-85", testing::kT0);
    ASSERT_TRUE(work.ok()) << work.error();
    const Scene& worked = *work->view.scene;
    for (const Vec3& p : some(probes(worked, rng, 1), 6)) {
        expect_rounds_exact("trainee-liftout-85", worked, worked.edits, p, 2e-8, down);
    }
}

// The openness rays of surface points seen along slanted beams, as the renderer follows them: the
// five rays of each point one after another, every ray stepped in rounds through the index, eight at a time, against
// free_path over the whole list. The points lie along rows over `centre` and over `far_off`, in
// turn, so that the search a batch finds kept in memory was often made some way off, and the
// batches that spread widely (a point's five rays, the last rays of a round) choose among the
// same edits as their close neighbours.
void expect_openness_exact(const std::string& name, const Scene& scene, Vec3 centre, Vec3 far_off,
                           double width, std::mt19937_64& rng) {
    const std::vector<Edit>& list = scene.edits;
    const EditIndex index(scene, list);
    const EditList culled(list, index);
    const double reach = 2e-6;
    std::vector<double> ox, oy, oz, dx, dy, dz, t;
    std::vector<std::int64_t> steps, id;
    std::vector<OpennessRays> rays;
    for (int row = 0; row < 16; ++row) {
        const Vec3 at = row % 2 == 0 ? centre : far_off;
        const double y = at.y + (unit_of(rng) - 0.5) * width;
        for (int k = 0; k < 48; ++k) {
            const Vec3 top{at.x + (static_cast<double>(k) / 47.0 - 0.5) * width, y, at.z + 60e-6};
            // Slanted as the ion beam comes in, onto the walls across the rows.
            const double slant = (row / 2) % 2 == 0 ? 1.2 : -1.2;
            const Vec3 down = Vec3{0.3 * (unit_of(rng) - 0.5), slant + 0.3 * (unit_of(rng) - 0.5), -1.0};
            const Trace hit = scene.trace(top, down / length(down), 1e-9, Z_MAX, culled);
            if (!hit.hit()) continue;
            Vec3 normal = scene.normal(hit.p, 1e-9, culled);
            if (length(normal) == 0.0) normal = Vec3{0.0, 0.0, 1.0};
            rays.push_back(openness_rays(hit.p, normal, reach));
            for (std::size_t j = 0; j < 5; ++j) {
                const OpennessRays& r = rays.back();
                ox.push_back(r.start.x);
                oy.push_back(r.start.y);
                oz.push_back(r.start.z);
                dx.push_back(r.dirs[j].x);
                dy.push_back(r.dirs[j].y);
                dz.push_back(r.dirs[j].z);
                t.push_back(0.0);
                steps.push_back(0);
                id.push_back(static_cast<std::int64_t>(id.size()));
            }
        }
    }
    ASSERT_GT(rays.size(), 200u) << name;
    const MarchingRays marching{ox.size(), ox.data(), oy.data(), oz.data(),    dx.data(),
                                dy.data(), dz.data(), t.data(),  steps.data(), id.data()};
    std::vector<double> paths(ox.size(), reach);
    scene.free_paths(marching, culled, reach, paths.data());
    int failures = 0;
    int blocked = 0;
    for (std::size_t r = 0; r < ox.size(); ++r) {
        const double want = free_path(scene, list, rays[r / 5].start, rays[r / 5].dirs[r % 5], reach);
        blocked += want < reach;
        if (std::bit_cast<std::uint64_t>(paths[r]) != std::bit_cast<std::uint64_t>(want) &&
            ++failures <= 10) {
            ADD_FAILURE() << name << ": ray " << r << " from " << where(rays[r / 5].start) << " gives "
                          << paths[r] << ", the whole list " << want;
        }
    }
    EXPECT_GT(blocked, 0) << name;  // some rays end at a wall or the floor
}

TEST(Culling, NeverChangesTheOpennessOfRaysAboutATrench) {
    std::mt19937_64 rng(0x29e1);
    // A rough trench pair as a trainee mills it: staircases of deep boxes nested along y, each
    // step a box sharing its x faces with the others, the second cut through the grid's film.
    Scene trench;
    const double x = -52e-6;
    for (int k = 0; k < 6; ++k) {
        const double half_y = 0.75e-6 * (k + 1);
        const double bottom = -0.2e-6 + 0.7e-6 * k;
        trench.edits.push_back(
            box(EditKind::remove, {x, -46e-6 + half_y, bottom + 25.3e-6}, {6e-6, half_y, 25.3e-6}));
    }
    for (int k = 0; k < 6; ++k) {
        const double half_y = 0.5e-6 * (k + 1);
        trench.edits.push_back(
            box(EditKind::remove, {x, -34e-6 - half_y, -71e-6 - 0.5e-6 * k}, {5e-6, half_y, 125e-6}));
    }
    expect_openness_exact("staircase trench", trench, {x, -40e-6, 0.0}, {x + 25e-6, -40e-6, 0.0}, 24e-6, rng);
    for (std::string_view name : {"lamella-rough", "lamella-polished"}) {
        Result<testing::RestoredWork, std::string> work = testing::restore_work(name, testing::kT0);
        ASSERT_TRUE(work.ok()) << work.error();
        const Scene& worked = *work->view.scene;
        // Over the middle of its milled boxes, and as far again off to one side.
        Vec3 lo{1.0, 1.0, 1.0};
        Vec3 hi{-1.0, -1.0, -1.0};
        for (const Edit& e : worked.edits) {
            if (e.kind != EditKind::remove || !(std::abs(e.centre.z) < 1e-4)) continue;
            lo = {std::min(lo.x, e.centre.x), std::min(lo.y, e.centre.y), 0.0};
            hi = {std::max(hi.x, e.centre.x), std::max(hi.y, e.centre.y), 0.0};
        }
        ASSERT_LE(lo.x, hi.x) << name;
        const Vec3 middle = 0.5 * (lo + hi);
        expect_openness_exact(std::string(name), worked, middle, middle + Vec3{25e-6, 0.0, 0.0}, 24e-6, rng);
    }
}

// ---- Pieces ----

// A piece cut out of a site milled all round it: trenches and an undercut on a binary grid
// sharing the region's faces (so that a removal's distance there is exactly minus the region's),
// side cuts into the region, a deposited pad on top, coats before and between the cuts, removals
// far off; then lifted, turned a quarter (exactly) or at a slant, with its own removals, an
// addition and a coat, and coats over it after it joined.
Scene cut_site(std::mt19937_64& rng, bool quarter_turn) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double g = std::ldexp(1.0, -20);
    const Vec3 site{20 * g, -10 * g, 2 * g};
    const Vec3 half{6 * g, 2 * g, 4 * g};
    Scene s;
    s.edits.push_back(Edit::coat_of(Material::PlatinumSputter, 10e-9));
    s.edits.push_back(box(EditKind::add, site + Vec3{0, 0, 5 * g}, {7 * g, 3 * g, g}, Material::PlatinumGis));
    for (int k = 0; k < 30; ++k) {
        const Vec3 far{(unit(rng) - 0.5) * 60e-6, (unit(rng) - 0.5) * 60e-6, (unit(rng) - 0.5) * 8e-6};
        s.edits.push_back(box(EditKind::remove, site + far, {1e-6 + 3e-6 * unit(rng), 1e-6, 2e-6}));
    }
    s.edits.push_back(Edit::coat_of(Material::Ice, 20e-9));
    for (const double side : {-1.0, 1.0}) {
        for (int pass = 0; pass < 4; ++pass) {
            s.edits.push_back(
                box(EditKind::remove, site + Vec3{0, side * (4 + pass) * g, 0}, {6 * g, 2 * g, 4 * g}));
        }
    }
    s.edits.push_back(box(EditKind::remove, site + Vec3{0, 0, -5 * g}, {6 * g, 2 * g, g}));
    s.edits.push_back(box(EditKind::remove, site + Vec3{6 * g, 0, 0}, {g, 3 * g, 5 * g}));
    s.edits.push_back(box(EditKind::add, site + Vec3{-6 * g, 0, g}, {g, g, g}, Material::Tungsten));
    s.edits.push_back(Edit::coat_of(Material::Carbon, 3e-9));
    s.edits.push_back(box(EditKind::remove, site + Vec3{-6 * g, 0, 0}, {g, 3 * g, 5 * g}));

    s.bodies.push_back(lifted_from(box(EditKind::remove, site, half), s.edits.size(), quarter_turn, rng));
    for (int k = 0; k < 10; ++k) {
        s.body_edits.push_back(BodyEdit{
            0, box(EditKind::remove, site + Vec3{0, (k - 5) * 0.25 * g, 0}, {5 * g, 0.125 * g, 6 * g})});
    }
    s.body_edits.push_back(
        BodyEdit{0, box(EditKind::add, site + Vec3{0, 0, 4 * g}, {2 * g, g, g}, Material::Gold)});
    s.body_edits.push_back(BodyEdit{0, Edit::coat_of(Material::Carbon, 4e-9)});
    s.edits.push_back(Edit::piece_of(0));
    s.edits.push_back(Edit::coat_of(Material::PtPrecursor, 30e-9));
    s.edits.push_back(box(EditKind::remove, site, half));
    return s;
}

// Where the piece's as-cut point q lies now (Body::as_cut the other way round).
Vec3 placed(const Body& body, Vec3 q) {
    const std::array<Vec3, 3>& r = body.rotation;
    return body.translation + Vec3{r[0].x * q.x + r[1].x * q.y + r[2].x * q.z,
                                   r[0].y * q.x + r[1].y * q.y + r[2].y * q.z,
                                   r[0].z * q.x + r[1].z * q.y + r[2].z * q.z};
}

TEST(Culling, NeverChangesASampleOfAPieceCutFromAMilledSite) {
    std::mt19937_64 rng(0x9ec3);
    for (int round = 0; round < 4; ++round) {
        const Scene scene = cut_site(rng, round % 2 == 0);
        expect_culling_exact("cut site " + std::to_string(round), scene, scene.edits, probes(scene, rng, 24));
    }
}

// Rows of neighbouring rays marched in rounds through a piece whose as-cut history holds a long
// run of overlapping removals a few nanometres apart, each the nearest of the run somewhere: a
// batch served by the edits found around earlier points nearby leaves out a removal of the run
// only where another is surely nearer at all of its points, or where it lies beyond the reach of
// the clip to the region at all of them.
TEST(Culling, NeverChangesASampleOfAPieceWithARunOfNearCuts) {
    std::mt19937_64 rng(0x9ec4);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const Vec3 site{0.0, 0.0, 0.0};
    Scene s;
    s.edits.push_back(Edit::coat_of(Material::PlatinumSputter, 10e-9));
    // Slots across the region, each milled as passes that creep sideways a few nanometres.
    for (int slot = 0; slot < 6; ++slot) {
        for (int pass = 0; pass < 12; ++pass) {
            const double x = -1.5e-6 + 6e-7 * slot + 3e-9 * pass + 1e-9 * unit(rng);
            s.edits.push_back(box(EditKind::remove, site + Vec3{x, 0.0, 0.5e-6 + 2e-9 * pass},
                                  {4e-8 + 2e-9 * (pass % 3), 3e-6, 6e-7}));
        }
    }
    s.edits.push_back(
        box(EditKind::add, site + Vec3{0.0, 0.0, 1.2e-6}, {2e-6, 2e-6, 2e-7}, Material::PlatinumGis));
    Body piece;
    piece.region = box(EditKind::remove, site, {2e-6, 1e-6, 1e-6});
    piece.prefix = s.edits.size();
    piece.rotation = turned({0.3, -0.2, 1.0}, 0.7);
    piece.translation = {30e-6, 10e-6, 6e-6};
    s.bodies.push_back(piece);
    s.edits.push_back(Edit::piece_of(0));
    s.edits.push_back(box(EditKind::remove, site, {2e-6, 1e-6, 1e-6}));
    const Vec3 down = Vec3{0.2, 0.1, -1.0} / length(Vec3{0.2, 0.1, -1.0});
    for (const Vec3 q :
         {Vec3{0.0, 0.0, 1.5e-6}, Vec3{-1.2e-6, 0.3e-6, 1.3e-6}, Vec3{0.9e-6, -0.4e-6, 1.4e-6}}) {
        for (const double pitch : {3e-9, 2e-8, 1e-7}) {
            expect_rounds_exact("run of near cuts, pitch " + std::to_string(pitch * 1e9) + " nm", s, s.edits,
                                placed(piece, q), pitch, down);
        }
    }
}

// Batches of eight points in the gap between a lifted piece and blocks laid beside one of its
// faces, along one of its edges and off one of its corners, at spreads from nothing to more than
// the gap: the piece is passed over for a batch only where it is no nearer at any of its points,
// and on both sides of where the piece and a block are as near, each point gets the bits the
// whole list gives. Beside an edge or a corner the piece lies farther than beyond any one face.
TEST(Culling, APieceIsLeftOutOfABatchOnlyWhereNoPointOfItFindsThePieceNearer) {
    std::mt19937_64 rng(0x9ec5);
    const double g = std::ldexp(1.0, -20);
    const double gap = 8e-8;  // between the region's faces and a block's
    const double block = g;  // a block's half width across the gap
    int failures = 0;
    int by_piece = 0;
    int by_block = 0;
    for (int round = 0; round < 4; ++round) {
        // A block deposited high above the specimen, cut out whole as the piece, carried off and
        // turned a quarter (exactly) or at a slant, and coated after it joined.
        Scene scene;
        const Vec3 site{20 * g, -10 * g, 100 * g};
        scene.edits.push_back(box(EditKind::add, site, {7 * g, 3 * g, 5 * g}, Material::Tungsten));
        scene.bodies.push_back(lifted_from(box(EditKind::remove, site, {6 * g, 2 * g, 4 * g}),
                                           scene.edits.size(), round % 2 == 0, rng));
        scene.edits.push_back(Edit::piece_of(0));
        scene.edits.push_back(Edit::coat_of(Material::PtPrecursor, 30e-9));
        const Body& piece = scene.bodies[0];
        const Edit& region = piece.region;
        auto now = [&](Vec3 a) {
            return a.x * piece.rotation[0] + a.y * piece.rotation[1] + a.z * piece.rotation[2];
        };
        const std::array<Vec3, 3> axes{now(region.axes[0]), now(region.axes[1]), now(region.axes[2])};
        // Beside the +x face, along the +x +y edge, off the +x +y -z corner (in as-cut axes).
        const std::array<Vec3, 3> sides{Vec3{1.0, 0.0, 0.0}, Vec3{1.0, 1.0, 0.0}, Vec3{1.0, 1.0, -1.0}};
        for (const Vec3 side : sides) {
            Vec3 offset;
            Vec3 half;
            for (int a = 0; a < 3; ++a) {
                offset[a] = side[a] * (region.half[a] + gap + block);
                half[a] = side[a] != 0.0 ? block : region.half[a];
            }
            const Vec3 at = region.centre + offset.x * region.axes[0] + offset.y * region.axes[1] +
                            offset.z * region.axes[2];
            Edit laid = box(EditKind::add, placed(piece, at), half, Material::Copper);
            laid.axes = axes;
            scene.edits.push_back(laid);
        }
        const EditIndex index(scene, scene.edits);
        const EditList culled(scene.edits, index);
        for (const Vec3 side : sides) {
            for (int k = 0; k < 60; ++k) {
                // Across the gap and a little beyond both sides of it, anywhere along the rest.
                Vec3 q = region.centre;
                for (int a = 0; a < 3; ++a) {
                    const double along = side[a] != 0.0
                                             ? side[a] * (region.half[a] + (unit_of(rng) * 1.4 - 0.2) * gap)
                                             : (unit_of(rng) - 0.5) * 2.0 * region.half[a];
                    q = q + along * region.axes[a];
                }
                const Vec3 first = placed(piece, q);
                for (const double spread : {0.0, 1e-9, 1e-8, 4e-8, 2e-7}) {
                    Vec3 batch[8];
                    batch[0] = first;
                    for (std::size_t j = 1; j < 8; ++j) {
                        const Vec3 dir{unit_of(rng) - 0.5, unit_of(rng) - 0.5, unit_of(rng) - 0.5};
                        batch[j] = first + (spread * unit_of(rng) / length(dir)) * dir;
                    }
                    Sdf got[8];
                    scene.apply_many(batch, 8, culled, got);
                    for (std::size_t j = 0; j < 8; ++j) {
                        const Sdf want = whole(scene, scene.edits, batch[j]);
                        const Sdf without = scene.eval_specimen(batch[j], scene.edits, false);
                        by_block += want.m == Material::Copper;
                        by_piece += !same(want, without);
                        if (!same(got[j], want) && ++failures <= 10) {
                            ADD_FAILURE()
                                << "round " << round << ", spread " << spread << ": at " << where(batch[j])
                                << " gives " << bits(got[j]) << ", the whole list " << bits(want);
                        }
                    }
                }
            }
        }
    }
    EXPECT_EQ(failures, 0);
    // Both sides of where the piece and a block are as near are sampled often.
    EXPECT_GT(by_piece, 1000);
    EXPECT_GT(by_block, 1000);
}

// ---- The needle's bound ----

// A needle at a random place and slant, with or without a turned adaptor and some cuts.
Needle random_needle(std::mt19937_64& rng, Vec3 near) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Needle n;
    n.tip = near + Vec3{(unit(rng) - 0.5) * 20e-6, (unit(rng) - 0.5) * 20e-6, unit(rng) * 4e-6 - 1e-6};
    const Vec3 axis{unit(rng) - 0.5, unit(rng) - 0.5, 0.2 + unit(rng)};
    n.axis = axis / length(axis);
    if (unit(rng) < 0.7) {
        n.adaptor = AdaptorBox{n.tip + (30e-6 + 40e-6 * unit(rng)) * n.axis,
                               turned({unit(rng) - 0.5, unit(rng) - 0.5, unit(rng)}, 3.0 * unit(rng))};
    }
    for (std::size_t k = 0; k < 4; ++k) {
        if (unit(rng) < 0.5) continue;
        n.cuts[3 * k + 1] = box(EditKind::remove, n.tip + (unit(rng) * 8e-6) * n.axis,
                                {1e-6 + 3e-6 * unit(rng), 1e-6 + 3e-6 * unit(rng), 1e-6 + 3e-6 * unit(rng)});
    }
    return n;
}

// Points around a needle: about its tip, on both sides of the plane through the tip across the
// axis, at the cone's and the shaft's radius, about the adaptor, and far off.
std::vector<Vec3> around_needle(const Needle& n, std::mt19937_64& rng, int count) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const Vec3 side =
        length(cross(n.axis, Vec3{1.0, 0.0, 0.0})) > 0.1 ? Vec3{1.0, 0.0, 0.0} : Vec3{0.0, 1.0, 0.0};
    const Vec3 u = cross(n.axis, side) / length(cross(n.axis, side));
    const Vec3 w = cross(n.axis, u);
    std::vector<Vec3> out;
    for (int k = 0; k < count; ++k) {
        const double pick = unit(rng);
        const double scale = std::pow(10.0, -8.0 + 5.0 * unit(rng));  // 10 nm to 1 mm
        const Vec3 jitter{(unit(rng) - 0.5) * scale, (unit(rng) - 0.5) * scale, (unit(rng) - 0.5) * scale};
        if (pick < 0.3) {
            out.push_back(n.tip + jitter);
        } else if (pick < 0.8) {
            // Height along the axis and distance from it, about the tip, cone and shaft radii.
            const double h = (unit(rng) - 0.3) * std::min(scale * 10.0, 2e-4);
            const double radii[] = {kNeedleTipRadius, kNeedleTipRadius + h * std::tan(kNeedleConeHalfAngle),
                                    kNeedleShaftRadius, scale};
            const double r = std::abs(radii[k % 4] + (unit(rng) - 0.5) * 1e-7);
            const double a = 6.283185307179586 * unit(rng);
            out.push_back(n.tip + h * n.axis + (r * std::cos(a)) * u + (r * std::sin(a)) * w);
        } else if (n.adaptor) {
            out.push_back(n.adaptor->centre + jitter * 2.0);
        } else {
            out.push_back(n.tip + jitter * 100.0);
        }
    }
    return out;
}

TEST(NeedleCulling, ClearanceIsALowerBoundThatMovesNoFasterThanThePoint) {
    std::mt19937_64 rng(0x2e3d1e29);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int failures = 0;
    for (int round = 0; round < 40; ++round) {
        const Needle n = random_needle(rng, {0.0, 0.0, 0.0});
        Scene scene;
        scene.needle = n;
        for (const Vec3& p : around_needle(n, rng, 400)) {
            const double clear = n.clearance(p);
            ASSERT_FALSE(std::isnan(clear));
            // Points moved from p by 0 up to far beyond its clearance.
            for (int k = 0; k < 4; ++k) {
                const double reach = k == 0 ? 0.0 : std::abs(clear) * 2.0 * unit(rng) + 1e-9 * unit(rng);
                Vec3 dir{unit(rng) - 0.5, unit(rng) - 0.5, unit(rng) - 0.5};
                dir = dir / length(dir);
                const Vec3 q = p + reach * dir;
                const double moved = length(q - p);
                const Sdf cut = scene.eval_needle(q);
                if (clear - moved * (1.0 + 1e-9) <= std::min(n.uncut_distance(q), cut.d)) continue;
                if (++failures <= 10) {
                    ADD_FAILURE() << "clearance " << clear << " at " << where(p) << ", moved " << moved
                                  << ", the needle at " << where(q) << " is " << bits(cut);
                }
            }
            // Where the needle lies below a threshold, the bits of its distance; elsewhere a
            // number not below the threshold.
            const double want = scene.eval_needle(p).d;
            for (const double at_least : {0.0, want, std::nextafter(want, 1.0), 5e-7, 1e-5}) {
                const double got = scene.needle_distance_below(p, at_least);
                const bool ok = want < at_least
                                    ? std::bit_cast<std::uint64_t>(got) == std::bit_cast<std::uint64_t>(want)
                                    : got >= at_least;
                if (!ok && ++failures <= 10) {
                    ADD_FAILURE() << "needle_distance_below(" << at_least << ") at " << where(p) << " gives "
                                  << got << ", the needle is " << want;
                }
            }
        }
    }
}

TEST(NeedleCulling, NeverChangesASampleNearTheSpecimen) {
    // Needles with their tips over, on and in milled work, sampled eight points at a time as the
    // vector marches ask (neighbours and points spread across the needle) and one at a time.
    std::mt19937_64 rng(0x1eed1e29);
    for (int round = 0; round < 6; ++round) {
        Scene scene = crowded(rng);
        scene.needle = random_needle(rng, {20e-6, -10e-6, 2e-6});
        std::vector<Vec3> points = around_needle(*scene.needle, rng, 1200);
        // Down from the tip every 5 nm, through the surface below it.
        for (int k = 0; k < 800; ++k) points.push_back(scene.needle->tip - Vec3{0.0, 0.0, 5e-9 * k});
        expect_culling_exact("needle " + std::to_string(round), scene, scene.edits, points);
    }
}

// A point at (x, y) about `above` over the bare specimen's surface (a few steps along z).
Vec3 over_surface(const Scene& bare, double x, double y, double above) {
    Vec3 p{x, y, 5e-6};
    for (int k = 0; k < 6; ++k) p.z += above - bare.eval_specimen(p, bare.edits, true).d;
    return p;
}

TEST(Culling, AClearBallServesOnlyPointsThatNothingButTheCoatsReaches) {
    // A batch far from every edit takes the coats alone, and a ball around it clear of the
    // edits, pieces and needle serves the next batches that lie well inside it. Thick coats
    // bring a cavity milled after them within reach where the bare distance alone does not; a
    // needle lies within the reach of the ball's first batch. The batches just inside those
    // reaches must take their own answers.
    const Scene bare;
    Scene scene;
    for (int k = 0; k < 4; ++k) scene.edits.push_back(Edit::coat_of(Material::Carbon, 100e-9));
    scene.edits.push_back(box(EditKind::remove, {2.5e-6, 0.0, 4.15e-6}, {0.5e-6, 0.5e-6, 0.5e-6}));
    // The first batch, 50 nm over the bare surface, and the batch to follow it.
    auto batches = [&](const Scene& s, const std::vector<Vec3>& next) {
        std::vector<Vec3> points;
        for (int k = 0; k < 8; ++k) points.push_back(over_surface(bare, 10e-9 * k, 0.0, 50e-9));
        points.insert(points.end(), next.begin(), next.end());
        for (int k = 0; k < 8; ++k) points.push_back(points[k]);
        const EditIndex index(s, s.edits);
        const EditList culled(s.edits, index);
        std::vector<Sdf> got(points.size());
        s.apply_many(points.data(), points.size(), culled, got.data());
        std::vector<Sdf> wanted;
        for (std::size_t k = 0; k < points.size(); ++k) {
            const Sdf want = whole(s, s.edits, points[k]);
            EXPECT_TRUE(same(got[k], want)) << "point " << k << " at " << where(points[k]) << " gives "
                                            << bits(got[k]) << ", the whole list " << bits(want);
            wanted.push_back(want);
        }
        return std::vector<Sdf>(wanted.begin() + 8, wanted.begin() + 16);
    };
    // 200 nm from the cavity and 20 nm over the bare surface: under the coats, the cavity cuts.
    std::vector<Vec3> by_cavity;
    for (int k = 0; k < 8; ++k) by_cavity.push_back(over_surface(bare, 1.8e-6, 5e-9 * k, 20e-9));
    Scene coats_only = scene;
    coats_only.edits.pop_back();
    int cut = 0;
    const std::vector<Sdf> cavity = batches(scene, by_cavity);
    for (std::size_t k = 0; k < 8; ++k)
        cut += same(cavity[k], coats_only.eval_specimen(by_cavity[k])) ? 0 : 1;
    EXPECT_EQ(cut, 8);
    // In the needle's tip, 300 nm over the bare surface and 0.6 µm aside from the first batch.
    std::vector<Vec3> in_tip;
    const Vec3 tip_below = over_surface(bare, -0.6e-6, 0.0, 300e-9);
    for (int k = 0; k < 8; ++k) in_tip.push_back(tip_below + Vec3{5e-9 * k, 0.0, 0.0});
    Needle n;
    n.tip = tip_below + Vec3{0.0, 0.0, 100e-9};
    n.axis = {0.0, 0.0, 1.0};
    scene.needle = n;
    int needled = 0;
    for (const Sdf& s : batches(scene, in_tip)) needled += s.m == Material::Tungsten ? 1 : 0;
    EXPECT_EQ(needled, 8);
}

TEST(NeedleCulling, LeavesOutOnlyTheAdditionsThatCannotComeNearerThanTheNeedle) {
    // Where the needle is nearer than the bare specimen, the specimen's edits need working out
    // only as far as they can come nearer than the needle: an addition farther off than the
    // needle still counts where the coats over it bring it nearer. A field of small deposits
    // under thick coats (small enough that the searches reach little beyond what they are asked),
    // the needle's tip hovering over it, sampled on lines from the deposits up to the tip.
    Scene scene;
    constexpr double kTop = 6e-6;  // the deposits' centres, some 2 µm above the specimen's surface
    for (int i = -10; i < 10; ++i) {
        for (int j = -10; j < 10; ++j) {
            scene.edits.push_back(box(EditKind::add, {200e-9 * i, 200e-9 * j, kTop}, {25e-9, 25e-9, 25e-9},
                                      Material::PlatinumGis));
        }
    }
    const std::size_t deposits = scene.edits.size();
    for (int k = 0; k < 4; ++k) scene.edits.push_back(Edit::coat_of(Material::Carbon, 100e-9));
    Needle n;
    n.tip = {0.0, 0.0, kTop + 25e-9 + 400e-9 + kNeedleTipRadius};
    n.axis = {0.0, 0.0, 1.0};
    scene.needle = n;
    std::vector<Vec3> points;
    for (int i = -1; i <= 1; ++i) {
        for (int j = -1; j <= 1; ++j) {
            for (const double off : {0.0, 15e-9}) {
                for (double z = kTop + 25e-9; z < n.tip.z; z += 2e-9) {
                    points.push_back({200e-9 * i + off, 200e-9 * j, z});
                }
            }
        }
    }
    expect_culling_exact("deposits under the needle", scene, scene.edits, points);
    // Many points lie where the needle is nearer than the bare deposits but the coated ones are
    // nearer still.
    Scene bare = scene;
    bare.edits.resize(deposits);
    int coated_nearer = 0;
    for (const Vec3& p : points) {
        const double needle = scene.eval_needle(p).d;
        if (needle < bare.eval_specimen(p, bare.edits, true).d &&
            !(needle < whole(scene, scene.edits, p).d)) {
            ++coated_nearer;
        }
    }
    EXPECT_GT(coated_nearer, 500);
}

}  // namespace
}  // namespace specimen_culling_test
}  // namespace korvel
