// Ray, normal, openness and cavity-jump queries of the scene.

#include <gtest/gtest.h>

#include <cmath>

#include "core/scene/scene.hpp"
#include "support/builders.hpp"

namespace korvel {
namespace specimen_trace_test {
namespace {

constexpr Vec3 kSite{0.0, -5e-3, PLATE_TOP};  // plain plate top
constexpr Vec3 kDown{0.0, 0.0, -1.0};
constexpr Vec3 kUp{0.0, 0.0, 1.0};
constexpr double kEps = 1e-9;

using testing::box;

Scene with_edits(std::vector<Edit> edits) {
    Scene s;
    s.edits = std::move(edits);
    return s;
}

// ---- The tracer itself, on fields with known answers ----

TEST(SphereTrace, FallsBackToTheLastPointAfter600Iterations) {
    // A field that stays 10ε away: the march creeps 6ε per step and runs out of iterations.
    const auto near = [](Vec3) { return 10 * kEps; };
    const Trace hit = trace_field(near, {0, 0, 0}, kDown, kEps, Z_MAX);
    ASSERT_TRUE(hit.hit());
    EXPECT_EQ(hit.m, static_cast<std::int32_t>(Material::Void));
    double t = -Z_MAX;
    for (int i = 0; i < 599; ++i) t = t + 6 * kEps;
    EXPECT_EQ(hit.t, t);
    EXPECT_EQ(hit.p.z, 0.0 + t * -1.0);
    // 100ε away is too far for the fallback.
    const auto far = [](Vec3) { return 100 * kEps; };
    EXPECT_FALSE(trace_field(far, {0, 0, 0}, kDown, kEps, Z_MAX).hit());
}

TEST(SphereTrace, OvershootIsBisected) {
    // A field that overstates the distance threefold: the first step lands inside.
    const auto steep = [](Vec3 p) { return Sdf{3.0 * (p.z - 1e-4), Material::Gold}; };
    const Trace hit = sphere_trace(steep, NoJump{}, {0, 0, 0}, kDown, kEps, Z_MAX);
    ASSERT_TRUE(hit.hit());
    EXPECT_EQ(hit.m, static_cast<std::int32_t>(Material::Gold));
    EXPECT_LE(hit.p.z, 1e-4);
    EXPECT_GT(hit.p.z, 1e-4 - 3e-11);  // 24 halvings of the 0.36 mm overshoot
    EXPECT_EQ(hit.p, (Vec3{0, 0, 0} + hit.t * kDown));
}

TEST(SphereTrace, SeamSkipsCountAsIterations) {
    // Everywhere a "seam": the ray keeps stepping 2ε and ends without a hit.
    const auto seams = [](Vec3) { return Sdf{0.6 * kEps, Material::Oxide}; };
    EXPECT_FALSE(sphere_trace(seams, NoJump{}, {0, 0, 0}, kDown, kEps, Z_MAX).hit());
}

TEST(SphereTrace, EntryInsideSolidAndParallelRays) {
    const auto solid = [](Vec3) { return Sdf{-1.0, Material::Copper}; };
    const Trace entry = sphere_trace(solid, NoJump{}, {0, 0, 0}, kUp, kEps, Z_MAX);
    ASSERT_TRUE(entry.hit());
    EXPECT_EQ(entry.t, Z_MIN);  // the slab entry behind the origin
    EXPECT_EQ(entry.p.z, Z_MIN);
    // Rays parallel to the holder are never traced.
    EXPECT_FALSE(sphere_trace(solid, NoJump{}, {0, 0, 0}, Vec3{1, 0, 0.5e-9}, kEps, Z_MAX).hit());
    EXPECT_TRUE(sphere_trace(solid, NoJump{}, {0, 0, 0}, Vec3{1, 0, 2e-9}, kEps, Z_MAX).hit());
}

TEST(SphereTrace, JumpsOnlyOnShortSteps) {
    int calls = 0;
    const auto jump = [&calls](Vec3, Vec3) {
        ++calls;
        return 1e-5;
    };
    // Steps of 1.2 µm: never asked.
    const auto wide = [](Vec3) { return Sdf{2e-6, Material::Silicon}; };
    EXPECT_FALSE(sphere_trace(wide, jump, {0, 0, 0}, kDown, kEps, Z_MAX).hit());
    EXPECT_EQ(calls, 0);
    // Steps of 0.6 µm: asked at every step, and the jumps carry the ray out of the slab
    // (0.6 µm steps alone would not get there within 600 iterations).
    const auto narrow = [](Vec3) { return Sdf{1e-6, Material::Silicon}; };
    EXPECT_FALSE(sphere_trace(narrow, jump, {0, 0, 0}, kDown, kEps, Z_MAX).hit());
    EXPECT_GT(calls, 0);
    EXPECT_LT(calls, 600);
}

// ---- Traces through the scene ----

TEST(SceneTrace, HitsAndMisses) {
    const Scene scene;
    // Straight down onto the plate, starting at the slab top behind the origin.
    const Trace plate = scene.trace(kSite + Vec3{0, 0, 0.4e-3}, kDown, kEps, Z_MAX);
    ASSERT_TRUE(plate.hit());
    EXPECT_EQ(plate.m, static_cast<std::int32_t>(Material::Aluminium));
    EXPECT_NEAR(plate.p.z, PLATE_TOP, kEps);
    EXPECT_NEAR(plate.t, 0.4e-3, kEps);
    // Beside the plate the ray falls through the slab.
    EXPECT_FALSE(scene.trace({0, 12e-3, 0}, kDown, kEps, Z_MAX).hit());
    // Upwards from inside the plate (it has no bottom face): a hit at the slab entry.
    const Trace inside = scene.trace(kSite - Vec3{0, 0, 0.6e-3}, kUp, kEps, Z_MAX);
    ASSERT_TRUE(inside.hit());
    EXPECT_NEAR(inside.p.z, Z_MIN, 1e-15);
    EXPECT_NEAR(inside.t, -0.6e-3, 1e-15);
    // Parallel to the holder through solid: a miss.
    EXPECT_FALSE(scene.trace(kSite - Vec3{0, 0, 1e-4}, Vec3{1, 0, 0}, kEps, Z_MAX).hit());
}

TEST(SceneTrace, SeamBetweenTouchingCutsIsSteppedThrough) {
    // An upper removal from 10 µm below the plate top to 50 µm above, and a lower one under it
    // sharing its floor as a face.
    const Edit upper = box(EditKind::remove, kSite + Vec3{0, 0, 20e-6}, {10e-6, 10e-6, 30e-6});
    const Edit lower = box(EditKind::remove, kSite + Vec3{0, 0, -15e-6}, {10e-6, 10e-6, 5e-6});
    const Scene scene = with_edits({upper, lower});
    const Vec3 origin = kSite + Vec3{2e-6, 3e-6, 0.2e-3};
    const Trace hit = scene.trace(origin, kDown, kEps, Z_MAX);
    ASSERT_TRUE(hit.hit());
    EXPECT_NEAR(hit.p.z, PLATE_TOP - 20e-6, kEps);
    EXPECT_EQ(hit.m, static_cast<std::int32_t>(Material::Aluminium));
    // The upper cut alone ends at its own floor.
    EXPECT_NEAR(with_edits({upper}).trace(origin, kDown, kEps, Z_MAX).p.z, PLATE_TOP - 10e-6, kEps);
}

TEST(SceneTrace, ImageTraceJumpsThroughDeepCavities) {
    // A deep, narrow milled box; the ray runs 5 nm from its wall.
    const Edit hole = box(EditKind::remove, kSite + Vec3{0, 0, -20e-6}, {5e-6, 5e-6, 30e-6});
    const Scene scene = with_edits({hole});
    const Vec3 origin = kSite + Vec3{5e-6 - 5e-9, 0, 0.1e-3};

    // Creeping 3 nm per step, the plain trace runs out of iterations near the top of the
    // hole and reports its last point, within 50ε of the wall.
    const Trace crawl = scene.trace(origin, kDown, kEps, Z_MAX);
    ASSERT_TRUE(crawl.hit());
    EXPECT_LT(crawl.p.z, PLATE_TOP);
    EXPECT_GT(crawl.p.z, PLATE_TOP - 5e-6);
    // The image trace jumps to the floor.
    const std::vector<double> margins{0.0};
    const Trace image = scene.trace_image(origin, kDown, kEps, Z_MAX, scene.edits, margins);
    ASSERT_TRUE(image.hit());
    EXPECT_NEAR(image.p.z, PLATE_TOP - 50e-6, 2 * kEps);
    EXPECT_EQ(image.m, static_cast<std::int32_t>(Material::Aluminium));
    // A box that must not be jumped through (margin -1) is crawled like the plain trace.
    const std::vector<double> unskippable{-1.0};
    EXPECT_EQ(scene.trace_image(origin, kDown, kEps, Z_MAX, scene.edits, unskippable), crawl);
}

TEST(SceneTrace, NeedleIsTracedWhenAsked) {
    Scene scene;
    Needle needle;
    needle.tip = kSite + Vec3{0, 0, 0.1e-3};
    needle.axis = Vec3{1, 0, 1} / std::sqrt(2.0);
    scene.needle = needle;
    const Vec3 origin = needle.tip + Vec3{0, 0, 1e-3};
    const Trace with = scene.trace(origin, kDown, kEps, NEEDLE_Z_TOP);
    ASSERT_TRUE(with.hit());
    EXPECT_EQ(with.m, static_cast<std::int32_t>(Material::Tungsten));
    // Straight above the tip centre the ray meets the cone that starts at the tip's radius.
    const double above_tip = kNeedleTipRadius * std::sqrt(2.0) / (1.0 - std::tan(kNeedleConeHalfAngle));
    EXPECT_NEAR(with.p.z, needle.tip.z + above_tip, 2 * kEps);
    const Trace without = scene.trace_without_needle(origin, kDown, kEps, NEEDLE_Z_TOP);
    ASSERT_TRUE(without.hit());
    EXPECT_EQ(without.m, static_cast<std::int32_t>(Material::Aluminium));
    EXPECT_NEAR(without.p.z, PLATE_TOP, kEps);
}

// ---- Normals ----

TEST(SceneNormal, SurfacesNeedleAndDegenerateGradient) {
    Scene scene;
    const Vec3 up = scene.normal(kSite, 2e-9);
    EXPECT_NEAR(up.x, 0.0, 1e-9);
    EXPECT_NEAR(up.y, 0.0, 1e-9);
    EXPECT_NEAR(up.z, 1.0, 1e-9);

    // A side wall of a cavity passed as the edit list; the scene's own list is empty.
    const std::vector<Edit> list{box(EditKind::remove, kSite, {10e-6, 10e-6, 10e-6})};
    const Vec3 wall = scene.normal(kSite + Vec3{10e-6, 0, -5e-6}, 2e-9, list);
    EXPECT_NEAR(wall.x, -1.0, 1e-9);
    EXPECT_NEAR(wall.z, 0.0, 1e-9);

    // The needle counts: under its tip the normal points down.
    Needle needle;
    needle.tip = kSite + Vec3{0, 0, 0.1e-3};
    needle.axis = kUp;
    scene.needle = needle;
    const Vec3 below_tip = scene.normal(needle.tip - Vec3{0, 0, kNeedleTipRadius}, 5e-8);
    EXPECT_NEAR(below_tip.z, -1.0, 1e-9);
    scene.needle.reset();

    // At the centre of a cube cavity inside the plate every difference cancels exactly:
    // no usable gradient, reported as (0, 0, 0).
    const Vec3 centre{0.0, -3e-3, -0.5e-3};
    const Scene cavity = with_edits({box(EditKind::remove, centre, {10e-6, 10e-6, 10e-6})});
    EXPECT_EQ(cavity.normal(centre, 2e-9), (Vec3{0, 0, 0}));
}

// ---- Openness ----

TEST(Openness, OpenFlatAndEnclosed) {
    const Scene scene;
    const double reach = std::ldexp(1.0, -19);
    EXPECT_EQ(openness(scene, scene.edits, kSite, kUp, reach), 1.0);
    EXPECT_EQ(free_path(scene, scene.edits, kSite + Vec3{0, 0, 1e-7}, kUp, reach), reach);

    // At the floor of a narrow, deep hole: open upwards only.
    const Scene hole =
        with_edits({box(EditKind::remove, kSite + Vec3{0, 0, -10e-6}, {0.5e-6, 0.5e-6, 20e-6})});
    const double in_hole = openness(hole, hole.edits, kSite + Vec3{0, 0, -30e-6}, kUp, 2e-6);
    EXPECT_GE(in_hole, 0.15);
    EXPECT_LT(in_hole, 0.6);

    // In a tiny closed pocket: the floor of the range.
    const Vec3 pocket{0.0, -3e-3, -0.5e-3};
    const Scene closed = with_edits({box(EditKind::remove, pocket, {0.1e-6, 0.1e-6, 0.1e-6})});
    EXPECT_EQ(openness(closed, closed.edits, pocket - Vec3{0, 0, 0.1e-6}, kUp, 2e-6), 0.15);
}

// ---- Cavity jumps ----

TEST(CavityRun, DistanceToTheFarWall) {
    const Edit hole = box(EditKind::remove, kSite + Vec3{0, 0, -20e-6}, {5e-6, 5e-6, 30e-6});
    const Scene scene;
    const std::vector<Edit> list{hole};
    struct Case {
        const char* what;
        std::vector<double> margins;
        Vec3 p;
        Vec3 dir;
        double run;
    };
    const Vec3 slant = Vec3{0.6, 0.0, -0.8};
    const Case cases[] = {
        {"straight down to the floor", {0.0}, kSite, kDown, 50e-6},
        {"less the coat margin", {2e-6}, kSite, kDown, 48e-6},
        {"out through the side wall", {0.0}, kSite, slant, 5e-6 / 0.6},
        {"outside the box", {0.0}, kSite + Vec3{6e-6, 0, 0}, kDown, 0.0},
        {"on the box face (not strictly inside)", {0.0}, kSite + Vec3{5e-6, 0, 0}, kDown, 0.0},
        {"not skippable", {-1.0}, kSite, kDown, 0.0},
        {"no margin given", {}, kSite, kDown, 0.0},
        {"margin beyond the wall: never negative", {60e-6}, kSite, kDown, 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(cavity_run(scene, list, c.margins, c.p, c.dir), c.run, 1e-15) << c.what;
    }
}

TEST(CavityRun, StopsShortOfPiecesAndTheNeedle) {
    const Edit hole = box(EditKind::remove, kSite + Vec3{0, 0, -20e-6}, {5e-6, 5e-6, 30e-6});
    Scene scene;
    // A 4 µm piece sitting in the hole, 30 µm down.
    Body piece;
    piece.region = box(EditKind::remove, {0, 0, 0}, {2e-6, 2e-6, 2e-6});
    piece.translation = kSite + Vec3{0, 0, -30e-6};
    scene.bodies.push_back(piece);
    std::vector<Edit> list{hole, Edit::piece_of(0)};
    std::vector<double> margins{0.0, -1.0};
    EXPECT_NEAR(cavity_run(scene, list, margins, kSite, kDown), 28e-6, 1e-15);
    // Every coat in the list thickens the piece.
    list.push_back(Edit::coat_of(Material::PlatinumSputter, 1e-6));
    margins = {1e-6, -1.0, -1.0};
    EXPECT_NEAR(cavity_run(scene, list, margins, kSite, kDown), 27e-6, 1e-15);
    // A piece edit without a body limits nothing.
    list = {hole, Edit::piece_of(4)};
    margins = {0.0, -1.0};
    EXPECT_NEAR(cavity_run(scene, list, margins, kSite, kDown), 50e-6, 1e-15);

    // The needle beside the path, its cuts ignored.
    Needle needle;
    needle.tip = kSite + Vec3{3e-6, 0, -15e-6};
    needle.axis = Vec3{1, 0, 0};
    scene.needle = needle;
    const double to_tip = std::sqrt(9e-12 + 225e-12) - kNeedleTipRadius;
    EXPECT_NEAR(cavity_run(scene, list, margins, kSite, kDown), to_tip, 1e-15);
    scene.needle->cuts[0] = box(EditKind::remove, needle.tip, {1e-6, 1e-6, 1e-6});
    EXPECT_NEAR(cavity_run(scene, list, margins, kSite, kDown), to_tip, 1e-15);
}

}  // namespace
}  // namespace specimen_trace_test
}  // namespace korvel
