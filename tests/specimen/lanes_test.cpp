// The specimen and scene worked out at several points at once give, bit for bit, what one point
// at a time gives: every renderer image rests on it.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/base/simd.hpp"
#include "core/scene/edit_index.hpp"
#include "core/scene/edit_lanes.hpp"
#include "core/scene/scene.hpp"
#include "core/scene/specimen/lanes.hpp"
#include "support/builders.hpp"

namespace korvel {
namespace specimen_lanes_test {
namespace {

bool same(const Sdf& a, const Sdf& b) {
    return std::bit_cast<std::uint64_t>(a.d) == std::bit_cast<std::uint64_t>(b.d) && a.m == b.m;
}

// Points spread over one region: a centre and the half extents of a box around it.
struct Region {
    const char* name;
    Vec3 centre;
    Vec3 half;
};

const Region kRegions[] = {
    {"cells and ice on grid 1", {100e-6, 40e-6, 2e-6}, {70e-6, 70e-6, 5e-6}},
    {"film and bars on grid 1", {-300e-6, 500e-6, 0.0}, {80e-6, 80e-6, 30e-6}},
    {"grid rim and clip", {1.4e-3, 0.0, 0.0}, {0.4e-3, 0.2e-3, 0.3e-3}},
    {"grid 2", {6e-3 + 50e-6, -20e-6, 1e-6}, {200e-6, 200e-6, 40e-6}},
    {"chip", {-6e-3, 0.2e-3, 1e-6}, {1.9e-3, 1.9e-3, 5e-6}},
    {"platinum target", {0.0, 2.3e-3, -0.2e-3}, {0.4e-3, 0.3e-3, 0.3e-3}},
    {"plate and pockets", {3e-3, -2e-3, -1e-3}, {6e-3, 6e-3, 0.7e-3}},
    {"above everything", {0.0, 0.0, 2e-3}, {9e-3, 9e-3, 1e-3}},
    {"tissue block", {0.0, 0.0, 60e-6}, {250e-6, 200e-6, 100e-6}},
};

// Points where the vector code must step aside or round exactly as the scalar code does.
std::vector<Vec3> awkward_points() {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double half_pitch = 25.4e-3 / 200.0 / 2.0;
    return {{0.0, 0.0, 0.0},
            {-0.0, -0.0, -0.0},
            {nan, 0.0, 0.0},
            {0.0, inf, 0.0},
            {0.0, 0.0, -inf},
            {2.0, 0.0, 0.0},
            {0.0, -0.999, 0.0},
            {1e300, 1e300, 1e300},
            {half_pitch, half_pitch, 0.0},
            {-half_pitch, 3 * half_pitch, 1e-9},
            {15e-6, 30e-6, 2e-6},
            {1.5e-6, -1.5e-6, 10e-9},
            {5e-324, -5e-324, 5e-324},
            {20e-6, 40e-6, 0.1e-6}};
}

double round_half_away(double v) {
    const double a = std::abs(v);
    const double f = std::trunc(a);
    return std::copysign(a - f >= 0.5 ? f + 1.0 : f, v);
}

// Coordinates a few units in the last place from where a whole number taken from their quotient
// by a spacing changes (a cell square's edge, half a bar or hole pitch), at which the product by
// the reciprocal gives another whole number than the quotient.
std::vector<double> quotient_edges(double spacing, double offset, int from, int to) {
    std::vector<double> found;
    const bool floored = offset == 0.0;
    auto whole = [floored](double q) { return floored ? std::floor(q) : round_half_away(q); };
    for (int k = from; k < to; ++k) {
        double v = (k + offset) * spacing;
        for (int s = 0; s < 6; ++s) v = std::nextafter(v, -1.0);
        for (int s = 0; s < 12; ++s, v = std::nextafter(v, 1.0)) {
            if (whole(v * (1.0 / spacing)) != whole(v / spacing)) found.push_back(v);
        }
    }
    return found;
}

// Points on such coordinates of grid 1 where the whole number shows in the distance: cell
// square edges across the squares' cells and their ice bulges; bar half pitches of every mesh
// at once in x and y, where the bar term is the nearest (in the bars, and under the film); hole
// half pitches.
std::vector<Vec3> lattice_edge_points() {
    std::vector<Vec3> points;
    for (const double v : quotient_edges(CELL_LATTICE, 0.0, -70, 70)) {
        for (int k = 0; k < 15; ++k) {
            points.push_back({v, 1e-6 * k, 2e-6});
            points.push_back({1e-6 * k, v, 2.5e-6});
        }
    }
    for (const std::uint32_t mesh : {50u, 100u, 200u, 300u, 400u}) {
        for (const double v : quotient_edges(25.4e-3 / mesh, 0.5, -9, 9)) {
            for (const double z : {-5e-6, 2e-6}) points.push_back({v, v, z});
        }
    }
    for (const double v : quotient_edges(HOLE_PITCH, 0.5, -300, 300)) points.push_back({v, 40e-6, 10e-9});
    return points;
}

std::vector<Vec3> sample_points(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<Vec3> points;
    for (const Region& r : kRegions) {
        for (int k = 0; k < 2000; ++k) {
            points.push_back(r.centre + Vec3{u(rng) * r.half.x, u(rng) * r.half.y, u(rng) * r.half.z});
        }
        // Rays' neighbouring samples: tiny steps, as a march or a normal takes them.
        Vec3 p = r.centre;
        for (int k = 0; k < 200; ++k) {
            points.push_back(p);
            p = p + Vec3{1e-9, -0.7e-9, 0.3e-9};
        }
    }
    for (const Vec3& p : awkward_points()) points.push_back(p);
    for (const Vec3& p : lattice_edge_points()) points.push_back(p);
    return points;
}

// Batches of every size from 1 to 8, in turn, over the points.
void expect_lanes_match(const SpecimenConfig& config, const std::vector<Vec3>& points,
                        const std::string& what) {
    std::size_t mismatches = 0;
    // Batch sizes: every partial batch, a full one, and runs of several batches.
    constexpr std::size_t kSizes[] = {1, 2, 3, 4, 5, 6, 7, 8, 13, 29};
    const Sdf untouched{-7.0, Material::Void};
    std::size_t i = 0;
    std::size_t size = 0;
    while (i < points.size()) {
        const std::size_t count = std::min(kSizes[size++ % std::size(kSizes)], points.size() - i);
        Sdf out[32];
        std::fill(std::begin(out), std::end(out), untouched);
        specimen_eval_points(config, &points[i], count, out);
        for (std::size_t k = count; k < std::size(out); ++k) {
            if (!same(out[k], untouched) && ++mismatches <= 5) {
                ADD_FAILURE() << what << ": a batch of " << count << " wrote answer " << k;
            }
        }
        for (std::size_t k = 0; k < count; ++k) {
            const Sdf want = specimen_eval(config, points[i + k]);
            if (!same(out[k], want) && !(std::isnan(want.d) && std::isnan(out[k].d) && want.m == out[k].m)) {
                if (++mismatches <= 5) {
                    ADD_FAILURE() << what << ": point (" << points[i + k].x << ", " << points[i + k].y << ", "
                                  << points[i + k].z << ") gives " << out[k].d << " / "
                                  << static_cast<int>(out[k].m) << ", one at a time " << want.d << " / "
                                  << static_cast<int>(want.m);
                }
            }
        }
        i += count;
    }
    EXPECT_EQ(mismatches, 0u) << what;
}

// Every test of the lanes runs on each vector target this processor has, switched in process.
class SpecimenLanes : public ::testing::TestWithParam<SimdTarget> {
protected:
    void SetUp() override { set_simd_target(GetParam()); }
    void TearDown() override { set_simd_target(before_); }

private:
    SimdTarget before_ = simd_target();
};

std::vector<SimdTarget> vector_targets() {
    std::vector<SimdTarget> targets;
    for (SimdTarget t : simd_targets_supported()) {
        if (t != SimdTarget::scalar) targets.push_back(t);
    }
    return targets;
}

INSTANTIATE_TEST_SUITE_P(EveryTarget, SpecimenLanes, ::testing::ValuesIn(vector_targets()),
                         [](const ::testing::TestParamInfo<SimdTarget>& target_info) {
                             return std::string(simd_target_name(target_info.param));
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SpecimenLanes);

// Every vector target runs the vector code, the specimen's and the edits' (SVE through NEON's
// build): one that fell back to the one-at-a-time code would leave the comparisons here
// comparing that code with itself.
TEST_P(SpecimenLanes, EveryVectorTargetRunsTheVectorCode) {
    EXPECT_TRUE(specimen_lanes_vectorised());

    using testing::box;
    Scene scene;
    const Vec3 site{100e-6, 40e-6, 3e-6};
    scene.edits = {box(EditKind::remove, site, {5e-6, 2e-6, 3e-6}),
                   box(EditKind::add, site, {2e-6, 1e-6, 1e-6}, Material::PlatinumGis)};
    const EditIndex index(scene, scene.edits);
    const std::uint32_t order[] = {0, 1};
    Vec3 p[kSpecimenLanes];
    Sdf out[kSpecimenLanes];
    for (std::size_t k = 0; k < kSpecimenLanes; ++k) {
        p[k] = site + Vec3{0.9e-6 * static_cast<double>(k) - 3e-6, 0.0, 0.0};
        out[k] = specimen_eval(scene.specimen, p[k]);
    }
    double below[kSpecimenLanes];
    double above[kSpecimenLanes];
    ASSERT_TRUE(apply_edits_lanes(index, order, p, kSpecimenLanes, out, below, above));
    for (std::size_t k = 0; k < kSpecimenLanes; ++k) {
        EXPECT_TRUE(same(out[k], scene.apply(p[k]))) << "point " << k;
    }
}

TEST_P(SpecimenLanes, EveryLaneIsTheOneAtATimeAnswer) {
    ASSERT_TRUE(specimen_lanes_vectorised());
    const std::vector<Vec3> points = sample_points(7);
    expect_lanes_match(SpecimenConfig{}, points, "default grids");
    for (const std::uint32_t mesh : {50u, 100u, 300u, 400u}) {
        for (const Film film : {Film::none, Film::continuous, Film::holey}) {
            for (const Load load : {Load::empty, Load::cells, Load::tissue}) {
                SpecimenConfig config;
                config.grid1 = {mesh, film, load};
                config.grid2 = {mesh + 100, film, load == Load::cells ? Load::tissue : Load::cells};
                expect_lanes_match(config, points,
                                   "mesh " + std::to_string(mesh) + " film " +
                                       std::to_string(static_cast<int>(film)) + " load " +
                                       std::to_string(static_cast<int>(load)));
            }
        }
    }
}

// Grids turned in their pocket, or carrying other cells or another tissue block than the usual
// ones, are drawn by the scalar code: every lane must still give its answer, and the vector
// tissue code must not draw the usual block in place of another one.
TEST_P(SpecimenLanes, GridsOtherThanAsBuiltGiveTheOneAtATimeAnswer) {
    ASSERT_TRUE(specimen_lanes_vectorised());
    const std::vector<Vec3> points = sample_points(11);
    struct Case {
        const char* name;
        double rotation;
        std::uint32_t layout;
    };
    for (const Case& c :
         {Case{"another layout", 0.0, 3}, Case{"turned", 0.4, 0}, Case{"turned, another layout", -1.1, 5}}) {
        for (const Load load : {Load::cells, Load::tissue}) {
            SpecimenConfig config;
            config.grid1 = {200, Film::holey, load};
            config.grid1.rotation = c.rotation;
            config.grid1.layout = c.layout;
            config.grid2 = {300, Film::continuous, load == Load::cells ? Load::tissue : Load::cells};
            config.grid2.layout = c.layout;
            expect_lanes_match(config, points,
                               std::string(c.name) + " load " + std::to_string(static_cast<int>(load)));
        }
    }
}

// Batch after batch with the same eight (x, y) and new heights, as rays straight down the holder
// and the samples below their hits ask: the kept columns must give every lane's answer, and must
// not outlive a change of the grids, of one lane's column, or of the sign of a zero.
TEST_P(SpecimenLanes, BatchesThatKeepTheirColumns) {
    ASSERT_TRUE(specimen_lanes_vectorised());
    SpecimenConfig other;
    other.grid1 = {400, Film::continuous, Load::cells};
    other.grid2 = {100, Film::holey, Load::cells};
    SpecimenConfig tissue = other;
    tissue.grid1.load = Load::tissue;
    const SpecimenConfig configs[] = {SpecimenConfig{}, other, tissue};

    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::size_t mismatches = 0;
    auto check = [&](const SpecimenConfig& config, const double* x, const double* y, const double* z) {
        Vec3 p[kSpecimenLanes];
        for (std::size_t k = 0; k < kSpecimenLanes; ++k) p[k] = {x[k], y[k], z[k]};
        Sdf out[kSpecimenLanes];
        specimen_eval_points(config, p, kSpecimenLanes, out);
        for (std::size_t k = 0; k < kSpecimenLanes; ++k) {
            const Sdf want = specimen_eval(config, p[k]);
            if (!same(out[k], want) && ++mismatches <= 5) {
                ADD_FAILURE() << "column (" << x[k] << ", " << y[k] << ") at z " << z[k] << " gives "
                              << out[k].d << ", one at a time " << want.d;
            }
        }
    };
    for (const Region& r : kRegions) {
        for (int round = 0; round < 20; ++round) {
            double x[kSpecimenLanes];
            double y[kSpecimenLanes];
            for (std::size_t k = 0; k < kSpecimenLanes; ++k) {
                x[k] = r.centre.x + u(rng) * r.half.x;
                y[k] = r.centre.y + u(rng) * r.half.y;
            }
            if (round == 1) {
                x[0] = 0.0;
                x[1] = -0.0;
                y[2] = -0.0;
            }
            // Down through everything: the heights of a march, then of samples below a hit.
            for (int step = 0; step < 48; ++step) {
                double z[kSpecimenLanes];
                for (std::size_t k = 0; k < kSpecimenLanes; ++k) {
                    z[k] = r.centre.z + r.half.z * (1.0 - step / 24.0) + 1e-7 * static_cast<double>(k);
                }
                // The grids change under the same columns, and back.
                check(configs[(step / 7) % 3], x, y, z);
                if (step == 30) {
                    // One lane moves to a new column, or to the other zero: in x, then in y.
                    x[3] = x[3] + 0.2e-6;
                    x[1] = -x[1];
                }
                if (step == 40) {
                    y[5] = y[5] + 0.2e-6;
                    y[2] = -y[2];
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

// Batches of points close together inside the tissue block, each checked lane by lane: a batch
// inside one cell (of an octave of the bumps, or of the lattice of nuclei and droplets) takes the
// values kept from the last batch that shared one, which must never outlive a move to another
// cell along any axis, nor a batch spread over many cells in between, nor one lane just across
// an edge. The walk crosses the cells of every octave of the bumps one axis at a time (the
// coarse, medium and fine cells' corners meet at its middle).
TEST_P(SpecimenLanes, BatchesWithinOneCellOfTheTissue) {
    ASSERT_TRUE(specimen_lanes_vectorised());
    SpecimenConfig config;
    config.grid1 = {200, Film::holey, Load::tissue};
    // Every octave's cells have an edge 60 µm from the block's centre on each axis.
    const Vec3 corner = TISSUE_CENTRE + Vec3{60e-6, 60e-6, 60e-6};
    const Vec3 axes[] = {{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}};
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::size_t mismatches = 0;
    auto check = [&](const Vec3(&p)[kSpecimenLanes], const char* what) {
        Sdf out[kSpecimenLanes];
        specimen_eval_points(config, p, kSpecimenLanes, out);
        for (std::size_t k = 0; k < kSpecimenLanes; ++k) {
            const Sdf want = specimen_eval(config, p[k]);
            if (!same(out[k], want) && ++mismatches <= 5) {
                ADD_FAILURE() << what << ": point (" << p[k].x << ", " << p[k].y << ", " << p[k].z
                              << ") gives " << out[k].d << ", one at a time " << want.d;
            }
        }
    };
    int step = 0;
    for (const Vec3& axis : axes) {
        for (double along = -2.6e-6; along < 2.6e-6; along += 0.13e-6, ++step) {
            const Vec3 centre = corner - Vec3{0.3e-6, 0.3e-6, 0.3e-6} + along * axis;
            Vec3 p[kSpecimenLanes];
            for (std::size_t k = 0; k < kSpecimenLanes; ++k) {
                p[k] = centre + Vec3{u(rng), u(rng), u(rng)} * 2e-9;
            }
            check(p, "a tight batch");
            if (step % 5 == 2) {
                // One lane just across the next finest cell's edge along the axis.
                const double edge = std::ceil((dot(centre - TISSUE_CENTRE, axis)) / 0.25e-6) * 0.25e-6;
                Vec3 q[kSpecimenLanes];
                std::copy(std::begin(p), std::end(p), std::begin(q));
                q[6] = q[6] + (edge - dot(q[6] - TISSUE_CENTRE, axis) + 1e-12) * axis;
                check(q, "a batch with one lane across an edge");
            }
            if (step % 7 == 3) {
                Vec3 wide[kSpecimenLanes];
                for (std::size_t k = 0; k < kSpecimenLanes; ++k) {
                    wide[k] = TISSUE_CENTRE + Vec3{u(rng) * 150e-6, u(rng) * 120e-6, u(rng) * 50e-6};
                }
                check(wide, "a batch spread over many cells");
            }
        }
    }
    // The cells of the 12 µm lattice that hold the nuclei and lipid droplets: a tight batch, then
    // one a cell over along each axis in turn (the same two whole numbers, another third).
    for (int round = 0; round < 300; ++round) {
        const Vec3 at = TISSUE_CENTRE + Vec3{u(rng) * 150e-6, u(rng) * 100e-6, u(rng) * 40e-6};
        for (const Vec3& axis : axes) {
            for (const double cells : {0.0, 1.0}) {
                Vec3 p[kSpecimenLanes];
                for (std::size_t k = 0; k < kSpecimenLanes; ++k) {
                    p[k] = at + cells * 12e-6 * axis + Vec3{u(rng), u(rng), u(rng)} * 2e-9;
                }
                check(p, "a tight batch in a cell of the lattice");
            }
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

// The copy of the library's exp gives its bits wherever the specimen uses it (the meniscus's
// arguments lie between -200 and 0), and well beyond.
TEST_P(SpecimenLanes, VectorExpIsTheLibrarys) {
    if (!specimen_exp_vectorised()) {
        GTEST_SKIP() << "this processor or library takes exp one value at a time";
    }
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> meniscus(-200.0, 0.0);
    std::uniform_real_distribution<double> wide(-511.0, 511.0);
    std::uniform_real_distribution<double> tiny_exponent(-54.0, 0.0);
    std::size_t mismatches = 0;
    for (int round = 0; round < 300000; ++round) {
        double x[kSpecimenLanes];
        for (std::size_t k = 0; k < kSpecimenLanes; ++k) {
            switch (k % 4) {
                case 0:
                case 1: x[k] = meniscus(rng); break;
                case 2: x[k] = wide(rng); break;
                default: x[k] = -std::exp2(tiny_exponent(rng)); break;
            }
        }
        double y[kSpecimenLanes];
        specimen_exp_lanes(x, y);
        for (std::size_t k = 0; k < kSpecimenLanes; ++k) {
            if (std::bit_cast<std::uint64_t>(y[k]) != std::bit_cast<std::uint64_t>(std::exp(x[k]))) {
                if (++mismatches <= 5) ADD_FAILURE() << "exp(" << x[k] << ") gives " << y[k];
            }
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

// Dividends a whose quotient by b lies as near as any can to halfway between two doubles:
// a - b m = ±2^k for a midpoint m, the least a nonzero difference can be. With b = B 2^e (B odd),
// a = A 2^s' and m = M 2^t (M odd, 54 bits), that is A 2^s - B M = ±1, so A is the inverse of
// ±2^s modulo B.
std::vector<double> nearest_to_ties(double b) {
    int e = 0;
    const double fraction = std::frexp(b, &e);  // b = fraction * 2^e, fraction in [0.5, 1)
    auto big = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    e -= 53;
    while (big % 2 == 0) {
        big /= 2;
        ++e;
    }
    using Wide = unsigned __int128;
    const Wide B = big;
    std::vector<double> found;
    if (B < (Wide{1} << 40)) return found;  // short significands leave wide gaps
    const Wide half = (B + 1) / 2;  // the inverse of 2 modulo B
    Wide inverse = 1;  // of 2^s
    for (int shift = 0; shift < 120; ++shift, inverse = inverse * half % B) {
        for (const int sign : {1, -1}) {
            Wide A = sign == 1 ? inverse : (B - inverse) % B;
            while (A < (Wide{1} << 52)) A += B;
            for (; A < (Wide{1} << 53); A += B) {
                const Wide scaled = A << shift;
                const Wide product = sign == 1 ? scaled - 1 : scaled + 1;  // B M
                if (product % B != 0) continue;
                const Wide M = product / B;
                if (M % 2 == 0 || M < (Wide{1} << 53) || M >= (Wide{1} << 54)) continue;
                // The midpoint M 2^-53 lies near 1: a = A 2^(shift + e - 53).
                found.push_back(
                    std::ldexp(static_cast<double>(static_cast<std::uint64_t>(A)), shift + e - 53));
            }
        }
    }
    return found;
}

// Quotients by the specimen's constants are the division's, also where the reciprocal's product
// lands on the wrong side of a tie: numbers a whose quotient lies a hair from halfway between two
// doubles, and zeros, tiny, huge and non-numbers.
TEST_P(SpecimenLanes, QuotientsByConstantsAreTheDivisions) {
    // The specimen's constants, cell radii, some others, and significands at the very top, which
    // take the division itself. Each is tried as a constant and as every lane's own divisor.
    const double divisors[] = {CELL_LATTICE,
                               2.2e-6,
                               2.6182913403e-6,
                               2.9999999e-6,
                               std::nextafter(2.4e-6 * 0.87, 1.0),
                               20e-6,
                               8e-6,
                               0.1e-6,
                               0.5e-6,
                               2e-6,
                               HOLE_PITCH,
                               25.4e-3 / 200.0,
                               25.4e-3 / 300.0,
                               3.0,
                               1.0,
                               0.75,
                               std::nextafter(2.0, 0.0),
                               std::nextafter(std::nextafter(1e-6, 0.0), 0.0)};
    const double inf = std::numeric_limits<double>::infinity();
    const double specials[] = {0.0,
                               -0.0,
                               5e-324,
                               -5e-324,
                               1e-310,
                               1e-300,
                               -1e-250,
                               1e300,
                               inf,
                               -inf,
                               std::numeric_limits<double>::quiet_NaN(),
                               1.0};
    std::mt19937_64 rng(23);
    std::uniform_real_distribution<double> unit(1.0, 2.0);
    std::uniform_int_distribution<int> exponent(-40, 10);
    std::size_t mismatches = 0;
    std::size_t hard = 0;
    for (const double b : divisors) {
        std::vector<double> as(std::begin(specials), std::end(specials));
        for (const double a : nearest_to_ties(b)) {
            for (const double scale : {1.0, -1.0, 0x1p-20, 0x1p30}) as.push_back(a * scale);
        }
        for (int k = 0; k < 20000; ++k) {
            const double q = std::ldexp(unit(rng), exponent(rng)) * (k % 2 == 0 ? 1.0 : -1.0);
            // Halfway between q and the next double, times b, and its neighbours.
            const double halfway = q + (std::nextafter(q, 2.0 * q) - q) / 2.0 * 1.0;
            double a = halfway * b;
            for (int s = 0; s < 2; ++s) a = std::nextafter(a, -inf);
            for (int s = 0; s < 5; ++s, a = std::nextafter(a, inf)) as.push_back(a);
            as.push_back(q * b);
        }
        const std::vector<double> bs(kSpecimenLanes, b);
        for (std::size_t i = 0; i + kSpecimenLanes <= as.size(); i += kSpecimenLanes) {
            double out[kSpecimenLanes];
            double lane_out[kSpecimenLanes];
            specimen_quotient_lanes(&as[i], b, out);
            specimen_quotient_lanes(&as[i], bs.data(), lane_out);
            for (std::size_t k = 0; k < kSpecimenLanes; ++k) {
                const double a = as[i + k];
                const double want = a / b;
                hard += (a * (1.0 / b)) != want;
                for (const double got : {out[k], lane_out[k]}) {
                    if (std::bit_cast<std::uint64_t>(got) != std::bit_cast<std::uint64_t>(want) &&
                        !(std::isnan(got) && std::isnan(want)) && ++mismatches <= 5) {
                        ADD_FAILURE() << a << " / " << b << " gives " << got << ", the division " << want;
                    }
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_GT(hard, 1000u) << "too few quotients where the reciprocal's product is wrong";
}

// The edit list, lifted pieces and the needle join the vector answer as apply() joins them.
// EditApplier's answer over the edits at `order` (ascending) with the most -s.d and s.d reached
// after each, as apply_edits_lanes reports them: an addition left out ends the removals pending
// before the next edit applied.
struct Applied {
    Sdf s;
    double below = 0.0;
    double above = 0.0;
};

Applied applied_one_at_a_time(std::span<const Edit> list, std::span<const std::uint32_t> order, Sdf s,
                              Vec3 p) {
    double removed = std::numeric_limits<double>::infinity();
    Applied a{s, -s.d, s.d};
    auto cut = [&] {
        a.s.d = std::max(a.s.d, -removed);
        removed = std::numeric_limits<double>::infinity();
    };
    std::size_t next = 0;
    for (const std::uint32_t i : order) {
        for (; next < i; ++next) {
            if (list[next].kind == EditKind::add) cut();
        }
        next = i + 1;
        const Edit& e = list[i];
        if (e.kind == EditKind::remove) {
            removed = std::min(removed, e.distance(p));
        } else if (e.kind == EditKind::add) {
            cut();
            const double d = e.distance(p);
            if (d < a.s.d) a.s = {d, e.material};
        } else if (e.kind == EditKind::coat) {
            cut();
            if (a.s.d > 0.0) a.s.m = e.material;
            a.s.d = a.s.d - e.thickness();
        }
        a.below = std::max(a.below, -a.s.d);
        a.above = std::max(a.above, a.s.d);
    }
    cut();
    a.below = std::max(a.below, -a.s.d);
    a.above = std::max(a.above, a.s.d);
    return a;
}

bool same_bits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// The edit lanes take a run of removals' least distance without a root per removal, and the
// offsets along axes that pick out coordinates without their dot products: every lane still
// gives EditApplier's bits and the most -s.d and s.d it reached, over points inside several
// boxes of a run at once, outside all of them, on their faces, and points that are not numbers,
// infinite or too far out for the axes to be picked (in batches of their own and among others).
TEST_P(SpecimenLanes, EditListsGiveTheOneAtATimeAnswerInEveryLane) {
    using testing::box;
    const Vec3 site{-52e-6, -40e-6, 3e-6};
    auto turned = [](Edit e, std::array<Vec3, 3> axes) {
        e.axes = axes;
        return e;
    };
    auto cylinder = [](Edit e) {
        e.shape = EditShape::cylinder;
        return e;
    };
    const std::array<Vec3, 3> down{Vec3{1.0, 0.0, 0.0}, Vec3{0.0, -1.0, 0.0}, Vec3{0.0, 0.0, -1.0}};
    const std::array<Vec3, 3> swapped{Vec3{0.0, -0.0, 1.0}, Vec3{-1.0, 0.0, -0.0}, Vec3{-0.0, 1.0, 0.0}};
    const std::array<Vec3, 3> tilted{Vec3{1.0, 0.0, 0.0}, Vec3{0.0, 0.616, 0.788}, Vec3{0.0, 0.788, -0.616}};
    // A staircase of nested boxes reaching far above the surface, as a lamella's trenches.
    std::vector<Edit> stairs;
    for (int k = 0; k < 6; ++k) {
        const double wide = 0.75e-6 * (k + 1);
        stairs.push_back(turned(
            box(EditKind::remove, site + Vec3{0.0, 0.5 * wide, 25e-6 - 0.4e-6 * k}, {6e-6, wide, 25e-6}),
            down));
    }
    std::vector<Edit> stairs_turned;
    for (const Edit& e : stairs) stairs_turned.push_back(turned(e, tilted));
    std::vector<Edit> stairs_swapped;
    for (const Edit& e : stairs) stairs_swapped.push_back(turned(e, swapped));
    const std::vector<Edit> cylinders = {
        cylinder(turned(box(EditKind::remove, site, {2e-6, 2e-6, 3e-6}), down)),
        cylinder(turned(box(EditKind::remove, site + Vec3{1e-6, 0.0, 0.0}, {1e-6, 1e-6, 5e-6}), swapped)),
        cylinder(turned(box(EditKind::remove, site - Vec3{0.0, 1e-6, 0.0}, {1.5e-6, 1.5e-6, 2e-6}), tilted)),
        cylinder(box(EditKind::add, site, {0.5e-6, 0.5e-6, 1e-6}, Material::PlatinumGis))};
    const std::vector<Edit> broken = {
        box(EditKind::remove, site, {3e-6, 2e-6, 3e-6}),
        turned(box(EditKind::remove, site + Vec3{1e-6, 0.0, 0.0}, {3e-6, 2e-6, 4e-6}), swapped),
        box(EditKind::add, site + Vec3{0.0, 1e-6, 0.0}, {1e-6, 1e-6, 1e-6}, Material::PlatinumGis),
        turned(box(EditKind::remove, site, {1e-6, 3e-6, 2e-6}), tilted),
        Edit::coat_of(Material::Ice, 20e-9),
        turned(box(EditKind::remove, site - Vec3{0.0, 0.0, 1e-6}, {2e-6, 2e-6, 2e-6}), down),
        Edit::piece_of(0),
        turned(box(EditKind::remove, site, {0.5e-6, 0.5e-6, 8e-6}), down),
        box(EditKind::add, site, {0.25e-6, 4e-6, 0.25e-6}, Material::Copper)};
    const std::vector<Edit> far_centre = {box(EditKind::remove, site, {3e-6, 2e-6, 3e-6}),
                                          box(EditKind::remove, {2e300, 0.0, 0.0}, {1e300, 1e300, 1e300}),
                                          box(EditKind::remove, site, {1e-6, 4e-6, 1e-6})};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Edit> not_numbers = {
        box(EditKind::remove, site, {3e-6, 2e-6, 3e-6}),
        turned(box(EditKind::remove, site, {2e-6, nan, 2e-6}), down),
        box(EditKind::remove, site + Vec3{0.0, 0.0, nan}, {1e-6, 1e-6, 1e-6}),
        turned(box(EditKind::remove, site, {1e-6, 3e-6, 1e-6}), down),
        box(EditKind::add, site, {nan, 1e-6, 1e-6}, Material::PlatinumGis),
        Edit::coat_of(Material::Ice, 20e-9),
        cylinder(box(EditKind::remove, site, {nan, 0.0, 2e-6})),
        box(EditKind::remove, site, {0.5e-6, 0.5e-6, 8e-6})};
    // Coats laid one on another, as every batch of a worked specimen carries them.
    const std::vector<Edit> coats = {
        Edit::coat_of(Material::Ice, 20e-9), box(EditKind::remove, site, {3e-6, 2e-6, 3e-6}),
        Edit::coat_of(Material::PlatinumGis, 1.5e-6), Edit::coat_of(Material::Ice, 7e-6)};
    struct Case {
        const char* name;
        const std::vector<Edit>& list;
    };
    const Case cases[] = {{"a staircase of removals", stairs},
                          {"the staircase turned", stairs_turned},
                          {"the staircase on swapped axes", stairs_swapped},
                          {"cylinders", cylinders},
                          {"runs broken by additions, coats and a piece", broken},
                          {"a removal centred too far out for its axes to be picked", far_centre},
                          {"edits whose sizes or places are not numbers", not_numbers},
                          {"coats on coats", coats}};

    std::mt19937_64 rng(29);
    std::uniform_real_distribution<double> u(-9e-6, 9e-6);
    std::vector<Vec3> nice;
    for (int k = 0; k < 2000; ++k) nice.push_back(site + Vec3{u(rng), u(rng), u(rng)});
    for (const Edit& e : stairs) {
        // On the faces and corners of the boxes.
        for (const double sx : {-1.0, 1.0}) {
            for (const double sy : {-1.0, 0.0, 1.0}) {
                nice.push_back(e.centre + Vec3{sx * e.half.x, sy * e.half.y, -e.half.z});
                nice.push_back(e.centre + Vec3{0.0, sy * e.half.y, sx * e.half.z});
            }
        }
    }
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Vec3> awkward = {{nan, site.y, site.z},  {site.x, inf, site.z},  {site.x, site.y, -inf},
                                       {2e300, 0.0, 0.0},      {0.0, -1.5e300, 1e300}, {-0.0, -0.0, -0.0},
                                       {5e-324, -5e-324, 0.0}, {1e300, 1e300, -1e300}};

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.edits = c.list;
        const EditIndex index(scene, scene.edits);
        // Every edit, every edit but the additions, the coats alone, and none.
        std::vector<std::uint32_t> every;
        std::vector<std::uint32_t> no_additions;
        std::vector<std::uint32_t> coats_alone;
        for (std::size_t i = 0; i < scene.edits.size(); ++i) {
            every.push_back(static_cast<std::uint32_t>(i));
            if (scene.edits[i].kind != EditKind::add) no_additions.push_back(static_cast<std::uint32_t>(i));
            if (scene.edits[i].kind == EditKind::coat) coats_alone.push_back(static_cast<std::uint32_t>(i));
        }
        std::size_t mismatches = 0;
        auto check_order = [&](std::span<const std::uint32_t> order, const Vec3* p, std::size_t n) {
            Sdf out[kSpecimenLanes];
            double below[kSpecimenLanes];
            double above[kSpecimenLanes];
            for (std::size_t k = 0; k < n; ++k) out[k] = specimen_eval(scene.specimen, p[k]);
            const Sdf* start = out;
            std::vector<Applied> want;
            for (std::size_t k = 0; k < n; ++k)
                want.push_back(applied_one_at_a_time(scene.edits, order, start[k], p[k]));
            ASSERT_TRUE(apply_edits_lanes(index, order, p, n, out, below, above));
            for (std::size_t k = 0; k < n; ++k) {
                if (same(out[k], want[k].s) && same_bits(below[k], want[k].below) &&
                    same_bits(above[k], want[k].above))
                    continue;
                if (++mismatches <= 5) {
                    ADD_FAILURE() << "point (" << p[k].x << ", " << p[k].y << ", " << p[k].z << ") gives "
                                  << out[k].d << " / " << static_cast<int>(out[k].m) << " (" << below[k]
                                  << ", " << above[k] << "), one at a time " << want[k].s.d << " / "
                                  << static_cast<int>(want[k].s.m) << " (" << want[k].below << ", "
                                  << want[k].above << ")";
                }
            }
        };
        auto check = [&](const Vec3* p, std::size_t n) {
            check_order(every, p, n);
            check_order(no_additions, p, n);
            if (!coats_alone.empty()) check_order(coats_alone, p, n);
            check_order({}, p, n);
        };
        for (std::size_t at = 0; at < nice.size(); at += kSpecimenLanes) {
            check(&nice[at], std::min(kSpecimenLanes, nice.size() - at));
        }
        for (std::size_t at = 0; at < awkward.size(); ++at) {
            // Alone, and in the middle of nice points.
            check(&awkward[at], 1);
            Vec3 mixed[kSpecimenLanes];
            std::copy(nice.begin(), nice.begin() + kSpecimenLanes, mixed);
            mixed[3] = awkward[at];
            check(mixed, kSpecimenLanes);
        }
        EXPECT_EQ(mismatches, 0u);
    }
}

TEST_P(SpecimenLanes, ManyPointsOfAnEditedSceneWithTheNeedle) {
    using testing::box;
    Scene scene;
    const Vec3 site{100e-6, 40e-6, 3e-6};
    scene.edits = {box(EditKind::remove, site, {5e-6, 2e-6, 3e-6}),
                   box(EditKind::add, site + Vec3{0.0, 3e-6, 0.0}, {2e-6, 1e-6, 1e-6}, Material::PlatinumGis),
                   Edit::coat_of(Material::Ice, 20e-9)};
    Needle needle;
    needle.tip = site + Vec3{0.0, 0.0, 4e-6};
    needle.axis = Vec3{0.0, 0.6, 0.8};
    scene.needle = needle;

    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-8e-6, 8e-6);
    std::vector<Vec3> points;
    for (int k = 0; k < 3001; ++k) points.push_back(site + Vec3{u(rng), u(rng), u(rng)});
    std::vector<Sdf> many(points.size());
    scene.apply_many(points.data(), points.size(), scene.edits, many.data());
    std::size_t mismatches = 0;
    for (std::size_t k = 0; k < points.size(); ++k) {
        if (!same(many[k], scene.apply(points[k], scene.edits))) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0u);
}

// Rays marched side by side end exactly where each alone ends: rays out of the ice and film in
// every direction, rays grazing the film that creep for all their steps, rays that begin in
// solid, and rays that have taken their first step already; bare and edited, with the needle.
TEST_P(SpecimenLanes, MarchesEndWhereEachRayAloneEnds) {
    using testing::box;
    Scene bare;
    Scene edited;
    const Vec3 site{100e-6, 40e-6, 3e-6};
    edited.edits = {box(EditKind::remove, site, {5e-6, 2e-6, 3e-6}), Edit::coat_of(Material::Ice, 20e-9)};
    Needle needle;
    needle.tip = site + Vec3{0.0, 0.0, 4e-6};
    needle.axis = Vec3{0.0, 0.6, 0.8};
    edited.needle = needle;
    const double reach = 3e-6;

    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<Vec3> starts;
    std::vector<Vec3> dirs;
    for (int k = 0; k < 1500; ++k) {
        starts.push_back(site + Vec3{8e-6 * u(rng), 8e-6 * u(rng), 6e-6 * u(rng)});
        const Vec3 d{u(rng), u(rng), u(rng)};
        dirs.push_back(d / length(d));
    }
    // Grazing the bare film of grid 2: level rays creep for all their steps, and rays sinking
    // slowly towards it end around their last step.
    for (int k = 0; k < 400; ++k) {
        starts.push_back({6e-3 + 30e-6 + 0.1e-6 * k, -20e-6, 20e-9 + 0.012 * reach});
        const Vec3 d{1.0, 0.0, -0.04 * (k % 100) / 100.0};
        dirs.push_back(d / length(d));
    }
    std::size_t creeping = 0;
    std::size_t last_step = 0;
    struct Pass {
        const Scene* scene;
        bool lanes;
    };
    // The passes with the vector code turned off march one ray at a time.
    for (const auto [scene, lanes] :
         {Pass{&bare, true}, Pass{&edited, true}, Pass{&bare, false}, Pass{&edited, false}}) {
        allow_specimen_lanes(lanes);
        std::vector<double> ox, oy, oz, dx, dy, dz, t;
        std::vector<std::int64_t> steps, id;
        std::vector<double> paths(starts.size(), reach);
        std::vector<double> want(starts.size());
        for (std::size_t k = 0; k < starts.size(); ++k) {
            want[k] = free_path(*scene, scene->edits, starts[k], dirs[k], reach);
            double at = 0.0;
            std::int64_t taken = 0;
            if (k % 3 == 0) {  // the first step taken already
                taken = 1;
                if (free_path_step(scene->apply(starts[k], scene->edits).d, reach, at, paths[k])) continue;
            }
            ox.push_back(starts[k].x);
            oy.push_back(starts[k].y);
            oz.push_back(starts[k].z);
            dx.push_back(dirs[k].x);
            dy.push_back(dirs[k].y);
            dz.push_back(dirs[k].z);
            t.push_back(at);
            steps.push_back(taken);
            id.push_back(static_cast<std::int64_t>(k));
        }
        const MarchingRays rays{ox.size(), ox.data(), oy.data(), oz.data(),    dx.data(),
                                dy.data(), dz.data(), t.data(),  steps.data(), id.data()};
        scene->free_paths(rays, scene->edits, reach, paths.data());
        std::size_t mismatches = 0;
        for (std::size_t k = 0; k < starts.size(); ++k) {
            double at = 0.0;
            double path = reach;
            int taken = 0;
            while (taken < 48 &&
                   !free_path_step(scene->apply(starts[k] + at * dirs[k], scene->edits).d, reach, at, path)) {
                ++taken;
            }
            creeping += taken == 48;
            last_step += taken == 47 && path < reach;
            if (std::bit_cast<std::uint64_t>(paths[k]) != std::bit_cast<std::uint64_t>(want[k]) &&
                ++mismatches <= 5) {
                ADD_FAILURE() << "ray " << k << " ends at " << paths[k] << ", alone at " << want[k];
            }
        }
        EXPECT_EQ(mismatches, 0u) << (lanes ? "side by side" : "one at a time");
    }
    allow_specimen_lanes(true);
    EXPECT_GT(creeping, 0u) << "no ray crept for all its steps";
    EXPECT_GT(last_step, 0u) << "no ray came near on its last step";
}

// Rays from `origins` along `dir`: each one's stepper as a march starts it, and the arrays the
// march takes.
struct MarchedRays {
    std::vector<TraceStepper> rays;
    std::vector<double> ox, oy, oz, dx, dy, dz, t, end;
    std::vector<std::int64_t> id;

    MarchedRays(const std::vector<Vec3>& origins, Vec3 dir, double epsilon) {
        for (std::size_t k = 0; k < origins.size(); ++k) {
            rays.emplace_back(origins[k], dir, epsilon, Z_MAX);
            ox.push_back(origins[k].x);
            oy.push_back(origins[k].y);
            oz.push_back(origins[k].z);
            dx.push_back(dir.x);
            dy.push_back(dir.y);
            dz.push_back(dir.z);
            t.push_back(rays.back().t());
            end.push_back(rays.back().end());
            id.push_back(static_cast<std::int64_t>(k));
        }
    }
    TraceMarch march() const {
        return {rays.size(), ox.data(), oy.data(), oz.data(),  dx.data(),
                dy.data(),   dz.data(), t.data(),  end.data(), id.data()};
    }
};

// Whether two traces end with the very same bits.
bool same_trace(const Trace& a, const Trace& b) {
    return std::bit_cast<std::uint64_t>(a.t) == std::bit_cast<std::uint64_t>(b.t) && same_bits(a.p, b.p) &&
           a.m == b.m;
}

// Traces marched side by side up to where each stops, then taken up by their steppers, end
// exactly where each traced alone ends: straight down with every ray keeping its lane, tilted
// with rays making room for others; over bare ice and over a milled, coated scene with the
// needle, with and without cavity jumps; with and without vector lanes.
TEST_P(SpecimenLanes, MarchedTracesEndWhereEachTraceAloneEnds) {
    using testing::box;
    Scene bare;
    Scene edited;
    const Vec3 site{100e-6, 40e-6, 2e-6};
    edited.edits = {box(EditKind::remove, site, {5e-6, 2e-6, 3e-6}),
                    Edit::coat_of(Material::PlatinumGis, 30e-9),
                    box(EditKind::remove, site + Vec3{-8e-6, 0.0, 0.0}, {2e-6, 4e-6, 6e-6})};
    Needle needle;
    needle.tip = site + Vec3{0.0, 0.0, 4e-6};
    needle.axis = Vec3{0.0, 0.6, 0.8};
    edited.needle = needle;
    const std::vector<double> margins = {0.0, -1.0, 0.0};  // both cuts may be jumped through
    const double epsilon = 2e-9;
    const double a = 0.9075712110370514;  // 52°
    const Vec3 tilted{0.0, std::sin(a), -std::cos(a)};

    std::mt19937_64 rng(29);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<Vec3> origins;
    for (int k = 0; k < 700; ++k) origins.push_back(site + Vec3{12e-6 * u(rng), 12e-6 * u(rng), 30e-6});

    std::size_t mismatches = 0;
    std::size_t stopped_short = 0;  // rays handed back before reaching a surface
    for (const bool lanes : {true, false}) {
        allow_specimen_lanes(lanes);
        for (const Scene* scene : {&bare, &edited}) {
            for (const bool jumps : {false, true}) {
                for (const Vec3 dir : {Vec3{0.0, 0.0, -1.0}, tilted}) {
                    const bool vertical = dir.x == 0.0 && dir.y == 0.0;
                    const std::span<const double> with =
                        jumps ? std::span<const double>(margins) : std::span<const double>();
                    auto distance = [&](Vec3 p) { return scene->apply(p, scene->edits); };
                    auto jump = [&](Vec3 p, Vec3 d) { return cavity_run(*scene, scene->edits, with, p, d); };
                    MarchedRays marched(origins, dir, epsilon);
                    std::vector<MarchStop> stops(origins.size());
                    scene->march(marched.march(), scene->edits, epsilon, jumps ? SKIP_BELOW : 0.0, vertical,
                                 stops.data());
                    for (std::size_t k = 0; k < origins.size(); ++k) {
                        const Trace want = sphere_trace(distance, jump, origins[k], dir, epsilon, Z_MAX);
                        TraceStepper& ray = marched.rays[k];
                        ray.resume(stops[k]);
                        stopped_short += stops[k].sample.d >= epsilon;
                        ray.feed(stops[k].sample, jump);
                        while (!ray.done()) ray.feed(distance(ray.point()), jump);
                        const Trace& got = ray.result();
                        if (!same_trace(got, want) && ++mismatches <= 5) {
                            ADD_FAILURE() << "ray " << k << (vertical ? " down" : " tilted")
                                          << (jumps ? " jumping" : "") << (lanes ? "" : " one at a time")
                                          << " ends at t " << got.t << ", alone at " << want.t;
                        }
                    }
                }
            }
        }
    }
    allow_specimen_lanes(true);
    EXPECT_EQ(mismatches, 0u);
    EXPECT_GT(stopped_short, 0u) << "no march stopped for a short step";
}

// Rays from `origins` along each of `dirs`, marched side by side through the scene's index, end
// exactly where each traced alone through the whole list ends.
void expect_marches_as_alone(const Scene& scene, const std::vector<Vec3>& origins,
                             std::initializer_list<Vec3> dirs, double epsilon) {
    const EditIndex index(scene, scene.edits);
    const EditList culled(scene.edits, index);
    std::size_t mismatches = 0;
    for (const Vec3 dir : dirs) {
        const bool vertical = dir.x == 0.0 && dir.y == 0.0;
        auto whole = [&](Vec3 p) { return scene.apply(p, scene.edits); };
        auto through_index = [&](Vec3 p) { return scene.apply(p, culled); };
        MarchedRays marched(origins, dir, epsilon);
        std::vector<MarchStop> stops(origins.size());
        scene.march(marched.march(), culled, epsilon, 0.0, vertical, stops.data());
        for (std::size_t k = 0; k < origins.size(); ++k) {
            const Trace want = sphere_trace(whole, NoJump{}, origins[k], dir, epsilon, Z_MAX);
            TraceStepper& ray = marched.rays[k];
            ray.resume(stops[k]);
            ray.feed(stops[k].sample, NoJump{});
            while (!ray.done()) ray.feed(through_index(ray.point()), NoJump{});
            const Trace& got = ray.result();
            if (!same_trace(got, want) && ++mismatches <= 5) {
                ADD_FAILURE() << "ray " << k << (vertical ? " down" : " tilted") << " ends at t " << got.t
                              << " on " << static_cast<int>(got.m) << ", alone at " << want.t << " on "
                              << static_cast<int>(want.m);
            }
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

// Free paths out of `starts` along `dirs`, marched side by side through the scene's index, end
// exactly where each marched alone through the whole list ends.
void expect_free_paths_as_alone(const Scene& scene, const std::vector<Vec3>& starts,
                                const std::vector<Vec3>& dirs, double reach) {
    const EditIndex index(scene, scene.edits);
    const EditList culled(scene.edits, index);
    std::vector<double> ox, oy, oz, dx, dy, dz, t(starts.size(), 0.0);
    std::vector<std::int64_t> steps(starts.size(), 0), id;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        ox.push_back(starts[k].x);
        oy.push_back(starts[k].y);
        oz.push_back(starts[k].z);
        dx.push_back(dirs[k].x);
        dy.push_back(dirs[k].y);
        dz.push_back(dirs[k].z);
        id.push_back(static_cast<std::int64_t>(k));
    }
    const MarchingRays rays{ox.size(), ox.data(), oy.data(), oz.data(),    dx.data(),
                            dy.data(), dz.data(), t.data(),  steps.data(), id.data()};
    std::vector<double> paths(starts.size(), reach);
    scene.free_paths(rays, culled, reach, paths.data());
    std::size_t paths_apart = 0;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const double want = free_path(scene, scene.edits, starts[k], dirs[k], reach);
        if (std::bit_cast<std::uint64_t>(paths[k]) != std::bit_cast<std::uint64_t>(want) &&
            ++paths_apart <= 5) {
            ADD_FAILURE() << "free path " << k << " ends at " << paths[k] << ", alone at " << want;
        }
    }
    EXPECT_EQ(paths_apart, 0u);
}

// Where the bare specimen's surface lies under (x, y).
Vec3 bare_surface_under(double x, double y) {
    const Scene bare;
    auto distance = [&](Vec3 p) { return bare.apply(p, bare.edits); };
    return sphere_trace(distance, NoJump{}, {x, y, 20e-6}, {0.0, 0.0, -1.0}, 1e-9, Z_MAX).p;
}

// Unit directions around (0, 0, 1.2), drawn from rng.
std::vector<Vec3> upward_directions(std::size_t n, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<Vec3> dirs;
    for (std::size_t k = 0; k < n; ++k) {
        const Vec3 d{u(rng), u(rng), 1.2 + u(rng)};
        dirs.push_back(d / length(d));
    }
    return dirs;
}

// Rays straight down that keep their lanes, most of them landing at once on a tall deposit's top
// while the rest creep down beside its wall at a few distances near the one below which a ray
// out of steps ends on its last point: the few left of each vector go on with those of others,
// and every ray ends, out of steps or not, where it ends traced alone.
TEST_P(SpecimenLanes, RaysLeftCreepingBesideAWallEndAsAlone) {
    using testing::box;
    Scene scene;
    const Vec3 base = bare_surface_under(0.0, 0.0);
    const double half = 2e-6;
    scene.edits.push_back(
        box(EditKind::add, base + Vec3{0.0, 0.0, 35e-6}, {half, half, 30e-6}, Material::PlatinumGis));
    const double epsilon = 2e-9;
    std::vector<Vec3> origins;
    for (int v = 0; v < 16; ++v) {
        for (int k = 0; k < 5; ++k) origins.push_back(base + Vec3{-1e-6 + 0.1e-6 * k, 0.1e-6 * v, 70e-6});
        for (const double beside : {40.0, 49.0, 60.0}) {
            origins.push_back(base + Vec3{half + beside * epsilon + 1e-10 * v, 0.1e-6 * v, 70e-6});
        }
    }
    expect_marches_as_alone(scene, origins, {Vec3{0.0, 0.0, -1.0}}, epsilon);
}

// Batches of a march inside the clear ball a thread keeps take the coats alone in the march
// itself. Thick coats over a cavity milled after them bring it within reach of points the bare
// distance alone would keep clear of it, and the needle hangs beside: rays straight down and
// tilted, and free paths out of the coated surface, end exactly where each marched alone through
// the whole list ends.
TEST_P(SpecimenLanes, MarchesInsideTheClearBallTakeTheCoatsAlone) {
    using testing::box;
    Scene scene;
    for (int k = 0; k < 4; ++k) scene.edits.push_back(Edit::coat_of(Material::Carbon, 100e-9));
    const Vec3 floor = bare_surface_under(2.5e-6, 0.0);
    scene.edits.push_back(box(EditKind::remove, floor + Vec3{0.0, 0.0, -0.3e-6}, {0.5e-6, 0.5e-6, 0.5e-6}));
    Needle needle;
    needle.tip = bare_surface_under(-1.5e-6, 0.0) + Vec3{0.0, 0.0, 0.6e-6};
    needle.axis = Vec3{0.0, 0.6, 0.8};
    scene.needle = needle;
    const double a = 0.9075712110370514;  // 52°
    std::vector<Vec3> origins;
    for (int j = 0; j < 16; ++j) {
        for (int i = 0; i < 64; ++i) origins.push_back({-3e-6 + 0.1e-6 * i, -0.8e-6 + 0.1e-6 * j, 12e-6});
    }
    expect_marches_as_alone(scene, origins, {Vec3{0.0, 0.0, -1.0}, Vec3{0.0, std::sin(a), -std::cos(a)}},
                            2e-9);
    // Free paths out of the coated surface between the cavity and the needle, side by side.
    std::mt19937_64 rng(31);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<Vec3> starts;
    for (int j = 0; j < 32; ++j) {
        for (int i = 0; i < 32; ++i) {
            const double x = 0.2e-6 + 0.01e-6 * i;
            const double y = -0.15e-6 + 0.01e-6 * j;
            starts.push_back(bare_surface_under(x, y) + Vec3{0.0, 0.0, 0.45e-6 + 0.1e-6 * (u(rng) + 1.0)});
        }
    }
    expect_free_paths_as_alone(scene, starts, upward_directions(starts.size(), rng), 3e-6);
}

// Batches of a march beside the needle take it in the march itself where it lies nearest, as the
// scene joins it: the tip sphere, the cone, the shaft and the adaptor box (which wins over the
// needle only where strictly nearer), over a coated specimen with a deposit beside. Rays straight
// down and tilted past the tip and the adaptor, and free paths out of the needle, end exactly
// where each marched alone through the whole list ends; so they do with the adaptor taken off.
TEST_P(SpecimenLanes, MarchesBesideTheNeedleTakeItAsTheSceneJoinsIt) {
    using testing::box;
    Scene scene;
    for (int k = 0; k < 2; ++k) scene.edits.push_back(Edit::coat_of(Material::PlatinumGis, 150e-9));
    const Vec3 under_tip = bare_surface_under(0.0, 0.0);
    scene.edits.push_back(box(EditKind::add, under_tip + Vec3{-0.9e-6, 0.0, 0.5e-6}, {0.3e-6, 0.3e-6, 0.3e-6},
                              Material::PlatinumGis));
    Needle needle;
    needle.tip = under_tip + Vec3{0.0, 0.0, 0.8e-6};
    needle.axis = Vec3{0.6, 0.0, 0.8};
    // The adaptor astride the shaft a little way up, turned about the vertical.
    const double turn = 0.3;
    needle.adaptor = AdaptorBox{needle.tip + 8e-6 * needle.axis,
                                {Vec3{std::cos(turn), std::sin(turn), 0.0},
                                 Vec3{-std::sin(turn), std::cos(turn), 0.0}, Vec3{0.0, 0.0, 1.0}}};
    const double a = 0.9075712110370514;  // 52°
    std::vector<Vec3> origins;
    for (int j = 0; j < 16; ++j) {
        for (int i = 0; i < 96; ++i) origins.push_back({-2e-6 + 0.05e-6 * i, -0.4e-6 + 0.05e-6 * j, 20e-6});
    }
    // Free paths out of the needle's surface: from points just outside the tip, cone and shaft.
    std::mt19937_64 rng(47);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<Vec3> starts;
    const Vec3 across = cross(Vec3{0.0, 1.0, 0.0}, needle.axis);  // a unit vector: the axis is across y
    for (int k = 0; k < 512; ++k) {
        const double h = 10e-6 * u(rng);
        const double turn_about = 6.283185307179586 * u(rng);
        const Vec3 side = std::cos(turn_about) * across + std::sin(turn_about) * Vec3{0.0, 1.0, 0.0};
        const double radius = kNeedleTipRadius + h * std::tan(kNeedleConeHalfAngle) + 20e-9;
        starts.push_back(needle.tip + h * needle.axis + radius * side);
    }
    const std::vector<Vec3> dirs = upward_directions(starts.size(), rng);
    for (const bool adaptor : {true, false}) {
        SCOPED_TRACE(adaptor ? "with the adaptor" : "without the adaptor");
        Scene s = scene;
        s.needle = needle;
        if (!adaptor) s.needle->adaptor.reset();
        expect_marches_as_alone(s, origins, {Vec3{0.0, 0.0, -1.0}, Vec3{0.0, std::sin(a), -std::cos(a)}},
                                2e-9);
        expect_free_paths_as_alone(s, starts, dirs, 3e-6);
    }
}

}  // namespace
}  // namespace specimen_lanes_test
}  // namespace korvel
