// The scene's point queries: edit distances, the edit list, lifted pieces, the needle and
// the tie rules between them.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "core/scene/scene.hpp"
#include "support/builders.hpp"

namespace korvel {
namespace specimen_scene_test {
namespace {

// A plain stretch of the plate top, far from chip, grids and target.
constexpr Vec3 kSite{0.0, -5e-3, PLATE_TOP};

using testing::box;

Edit cube(EditKind kind, Vec3 centre, double half, Material m = Material::Silicon) {
    return box(kind, centre, {half, half, half}, m);
}

Scene with_edits(std::vector<Edit> edits) {
    Scene s;
    s.edits = std::move(edits);
    return s;
}

TEST(Scene, NewSceneIsTheBareSpecimen) {
    const Scene scene;
    EXPECT_FALSE(scene.needle.has_value());
    EXPECT_TRUE(scene.edits.empty());
    EXPECT_TRUE(scene.bodies.empty());
    EXPECT_TRUE(scene.body_edits.empty());
    EXPECT_EQ(scene.specimen, SpecimenConfig{});
    const Vec3 points[] = {kSite,
                           {-6e-3, 0.0, 0.2e-6},
                           {20e-6, 30e-6, 1e-6},
                           {0.0, 2.3e-3, -1e-4},
                           {6e-3, 1e-4, 0.0}};
    for (Vec3 p : points) {
        const Sdf bare = specimen_eval(scene.specimen, p);
        EXPECT_EQ(scene.eval_specimen(p, {}, true), bare);
        EXPECT_EQ(scene.eval_specimen(p), bare);
        EXPECT_EQ(scene.apply(p), bare);
    }
    // Unused needle slots are marked all ones.
    const Needle needle;
    for (const Edit& slot : needle.cuts) EXPECT_EQ(static_cast<std::uint32_t>(slot.kind), 0xFFFFFFFFu);
}

TEST(Edit, Distances) {
    const double r2 = std::sqrt(2.0);
    // A box rotated a quarter turn about z: its first axis is +y.
    Edit turned = box(EditKind::remove, {0, 0, 0}, {1, 2, 3});
    turned.axes = {Vec3{0, 1, 0}, Vec3{-1, 0, 0}, Vec3{0, 0, 1}};
    // A cylinder along x; half[1] is not read.
    Edit rod = box(EditKind::remove, {0, 0, 0}, {1, 100, 3});
    rod.shape = EditShape::cylinder;
    rod.axes = {Vec3{0, 1, 0}, Vec3{0, 0, 1}, Vec3{1, 0, 0}};
    Edit upright = rod;
    upright.axes = kIdentityAxes;

    struct Case {
        const char* what;
        Edit edit;
        Vec3 p;
        double d;
    };
    const Edit plain = box(EditKind::remove, {0, 0, 0}, {1, 2, 3});
    const Case cases[] = {
        {"box centre", plain, {0, 0, 0}, -1},
        {"box face", plain, {2, 0, 0}, 1},
        {"box edge", plain, {2, 3, 0}, r2},
        {"box top", plain, {0, 0, 5}, 2},
        {"box below", plain, {0, 0, -5}, 2},
        {"turned box along its first axis", turned, {0, 2, 0}, 1},
        {"turned box on its second face", turned, {2, 0, 0}, 0},
        {"cylinder axis", upright, {0, 0, 0}, -1},
        {"cylinder side", upright, {2, 0, 0}, 1},
        {"cylinder rim", upright, {0, 2, 4}, r2},
        {"cylinder cap", upright, {0, 0, -4}, 1},
        {"cylinder along x, cap", rod, {4, 0, 0}, 1},
        {"cylinder along x, side", rod, {0, 0, 3}, 2},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(c.edit.distance(c.p), c.d) << c.what;
}

TEST(EditList, RemovalsAndLaterAdds) {
    const Edit cavity = cube(EditKind::remove, kSite, 10e-6);
    const Edit fill = cube(EditKind::add, kSite, 12e-6, Material::Gold);
    const Vec3 p = kSite + Vec3{0, 0, -5e-6};  // 5 µm deep, inside the cavity

    struct Case {
        const char* what;
        std::vector<Edit> edits;
        double d;
        Material m;
    };
    const Case cases[] = {
        {"nothing", {}, -5e-6, Material::Aluminium},
        {"a cavity", {cavity}, 5e-6, Material::Aluminium},
        {"a later add fills the cavity", {cavity, fill}, -7e-6, Material::Gold},
        {"a later removal cuts the added material", {fill, cavity}, 5e-6, Material::Gold},
        {"a removal only cuts what exists before it", {fill, cavity, fill}, -7e-6, Material::Gold},
    };
    for (const Case& c : cases) {
        const Sdf s = with_edits(c.edits).eval_specimen(p);
        EXPECT_NEAR(s.d, c.d, 1e-15) << c.what;
        EXPECT_EQ(s.m, c.m) << c.what;
    }
}

TEST(EditList, PendingRemovalsAreCutTogetherAtTheNextAdd) {
    // Two cavities side by side, then an add inside the first one only.
    const Edit left = cube(EditKind::remove, kSite + Vec3{-10e-6, 0, 0}, 10e-6);
    const Edit right = cube(EditKind::remove, kSite + Vec3{10e-6, 0, 0}, 10e-6);
    const Edit plug = cube(EditKind::add, kSite + Vec3{-10e-6, 0, -5e-6}, 3e-6, Material::Oxide);
    const Scene scene = with_edits({left, right, plug});

    // The plug fills its part of the left cavity ...
    const Sdf in_plug = scene.eval_specimen(kSite + Vec3{-10e-6, 0, -5e-6});
    EXPECT_NEAR(in_plug.d, -3e-6, 1e-15);
    EXPECT_EQ(in_plug.m, Material::Oxide);
    // ... the rest of both cavities stays open, with no wall where they meet: the shared face
    // reads as distance 0 (a seam, which the trace steps through), open on both sides.
    EXPECT_GT(scene.eval_specimen(kSite + Vec3{10e-6, 0, -5e-6}).d, 0.0);
    EXPECT_GT(scene.eval_specimen(kSite + Vec3{-16e-6, 0, -5e-6}).d, 0.0);
    EXPECT_EQ(scene.eval_specimen(kSite + Vec3{0, 0, -5e-6}).d, 0.0);
    EXPECT_NEAR(scene.eval_specimen(kSite + Vec3{1e-6, 0, -5e-6}).d, 1e-6, 1e-15);
    EXPECT_NEAR(scene.eval_specimen(kSite + Vec3{-1e-6, 0, -5e-6}).d, 1e-6, 1e-15);
    // Removals still pending at the end of the list are cut too.
    EXPECT_GT(with_edits({plug, left, right}).eval_specimen(kSite + Vec3{-10e-6, 0, -5e-6}).d, 0.0);
}

TEST(EditList, CoatsLineCavitiesAndKeepWhatWasInside) {
    const Edit cavity = cube(EditKind::remove, kSite, 10e-6);
    const Scene scene = with_edits({cavity, Edit::coat_of(Material::PlatinumSputter, 1e-6)});
    struct Case {
        const char* what;
        Vec3 p;
        double d;
        Material m;
    };
    const Case cases[] = {
        {"0.5 µm above the cavity floor: inside the lining", kSite + Vec3{0, 0, -9.5e-6}, -0.5e-6,
         Material::PlatinumSputter},
        {"3 µm above the floor: narrowed by the coat", kSite + Vec3{0, 0, -7e-6}, 2e-6,
         Material::PlatinumSputter},
        {"deep in the plate: keeps its material", kSite + Vec3{0, 50e-6, -50e-6}, -51e-6,
         Material::Aluminium},
        {"above the open plate", kSite + Vec3{0, 50e-6, 5e-6}, 4e-6, Material::PlatinumSputter},
    };
    for (const Case& c : cases) {
        const Sdf s = scene.eval_specimen(c.p);
        EXPECT_NEAR(s.d, c.d, 1e-15) << c.what;
        EXPECT_EQ(s.m, c.m) << c.what;
    }
}

// A block cut from the plate at kSite and now hanging 0.5 mm higher and 1 mm to the side.
struct LiftedBlock {
    Edit region = box(EditKind::remove, kSite + Vec3{0, 0, 0}, {10e-6, 10e-6, 10e-6});
    Vec3 moved_by{0.0, 1e-3, 0.5e-3};

    Body body(std::uint64_t prefix) const {
        Body b;
        b.region = region;
        b.prefix = prefix;
        b.translation = moved_by;
        return b;
    }
    Vec3 now(Vec3 as_cut) const { return as_cut + moved_by; }
};

TEST(Pieces, JoinOnlyThroughAPieceEdit) {
    const LiftedBlock block;
    const Vec3 inside = block.now(kSite + Vec3{0, 0, -5e-6});  // 5 µm below the old plate top

    Scene scene = with_edits({block.region, Edit::piece_of(0)});
    scene.bodies.push_back(block.body(0));
    const Sdf s = scene.eval_specimen(inside);
    EXPECT_NEAR(s.d, -5e-6, 1e-12);
    EXPECT_EQ(s.m, Material::Aluminium);
    // Where it was cut there is a hole now.
    EXPECT_GT(scene.eval_specimen(kSite + Vec3{0, 0, -5e-6}).d, 0.0);

    // Not joined: without the piece edit, when joining is off, or with an index beyond the bodies.
    EXPECT_GT(scene.eval_specimen(inside, scene.edits, false).d, 0.4e-3);
    EXPECT_GT(scene.eval_specimen(inside, std::vector<Edit>{block.region}, true).d, 0.4e-3);
    Scene dangling = with_edits({block.region, Edit::piece_of(3)});
    dangling.bodies.push_back(block.body(0));
    EXPECT_GT(dangling.eval_specimen(inside).d, 0.4e-3);

    // A piece as it was cut: edits made after the cut do not reach it.
    Scene later = scene;
    later.edits.push_back(cube(EditKind::add, kSite, 30e-6, Material::Gold));
    EXPECT_EQ(later.eval_specimen(inside).m, Material::Aluminium);
    // ... edits within its prefix do.
    Scene earlier = with_edits({cube(EditKind::add, kSite + Vec3{0, 0, -5e-6}, 15e-6, Material::Gold),
                                block.region, Edit::piece_of(0)});
    earlier.bodies.push_back(block.body(1));
    EXPECT_EQ(earlier.eval_specimen(inside).m, Material::Gold);
}

TEST(Pieces, CoatsCoverAPieceOnlyAfterItJoins) {
    const LiftedBlock block;
    // 0.2 µm above the piece's top face (the old plate top).
    const Vec3 above = block.now(kSite + Vec3{0, 0, 0.2e-6});

    // The platinum coat comes after the cut but before the piece joins: not on the piece.
    // The carbon coat comes after it joined: on the piece.
    Scene scene = with_edits({block.region, Edit::coat_of(Material::PlatinumSputter, 1e-6), Edit::piece_of(0),
                              Edit::coat_of(Material::Carbon, 0.5e-6)});
    scene.bodies.push_back(block.body(0));
    Sdf s = scene.eval_specimen(above);
    EXPECT_NEAR(s.d, -0.3e-6, 1e-12);
    EXPECT_EQ(s.m, Material::Carbon);

    // A coat within the prefix is part of the piece as it was cut; the region clips it.
    Scene prefixed =
        with_edits({Edit::coat_of(Material::PlatinumSputter, 1e-6), block.region, Edit::piece_of(0)});
    prefixed.bodies.push_back(block.body(1));
    s = prefixed.eval_specimen(block.now(kSite + Vec3{0, 0, 0.5e-6}));
    EXPECT_NEAR(s.d, -0.5e-6, 1e-12);
    EXPECT_EQ(s.m, Material::PlatinumSputter);
    prefixed.bodies[0].prefix = 0;
    EXPECT_NEAR(prefixed.eval_specimen(block.now(kSite + Vec3{0, 0, 0.5e-6})).d, 0.5e-6, 1e-12);

    // A second piece edit of the same body does not restart the coat count.
    Scene twice = scene;
    twice.edits.push_back(Edit::piece_of(0));
    EXPECT_NEAR(twice.eval_specimen(above).d, -0.3e-6, 1e-12);
}

TEST(Pieces, OwnEditsAndPlacement) {
    const LiftedBlock block;
    Scene scene = with_edits({block.region, Edit::piece_of(0)});
    scene.bodies.push_back(block.body(0));
    // A notch milled into the piece after it was cut, in as-cut coordinates.
    scene.body_edits.push_back({0, cube(EditKind::remove, kSite + Vec3{0, 0, -5e-6}, 2e-6)});
    // An edit of another body has no effect here.
    scene.body_edits.push_back({1, cube(EditKind::remove, kSite + Vec3{0, 5e-6, -5e-6}, 2e-6)});
    EXPECT_NEAR(scene.eval_specimen(block.now(kSite + Vec3{0, 0, -5e-6})).d, 2e-6, 1e-12);
    EXPECT_LT(scene.eval_specimen(block.now(kSite + Vec3{0, 5e-6, -5e-6})).d, 0.0);
    // An add to the piece is clipped to its region.
    scene.body_edits.push_back({0, cube(EditKind::add, kSite + Vec3{0, 0, 9e-6}, 3e-6, Material::Gold)});
    const Sdf top = scene.eval_specimen(block.now(kSite + Vec3{0, 0, 9e-6}));
    EXPECT_EQ(top.m, Material::Gold);
    EXPECT_NEAR(top.d, -1e-6, 1e-12);
    EXPECT_GT(scene.eval_specimen(block.now(kSite + Vec3{0, 0, 11e-6})).d, 0.0);

    // Turned a quarter turn about z: rows of `rotation` map current directions to as-cut ones,
    // so a piece long along as-cut x now lies long along current y.
    Scene turned = scene;
    turned.body_edits.clear();
    turned.bodies[0].region.half = {10e-6, 3e-6, 10e-6};
    turned.bodies[0].rotation = {Vec3{0, 1, 0}, Vec3{-1, 0, 0}, Vec3{0, 0, 1}};
    turned.bodies[0].translation = Vec3{-5e-3, -5e-3, 0.5e-3};
    // Current point T + (-q.y, q.x, q.z) has as-cut coordinates q.
    auto now = [&](Vec3 q) { return turned.bodies[0].translation + Vec3{-q.y, q.x, q.z}; };
    const Vec3 along = kSite + Vec3{8e-6, 0, -5e-6};
    EXPECT_NEAR(turned.bodies[0].as_cut(now(along)).x, along.x, 1e-15);
    EXPECT_NEAR(turned.eval_specimen(now(along)).d, -2e-6, 1e-12);
    EXPECT_NEAR(now(along).y - now(kSite).y, 8e-6, 1e-15);
    // 8 µm along current x is across the piece: outside.
    EXPECT_GT(turned.eval_specimen(now(kSite + Vec3{0, 0, -5e-6}) + Vec3{8e-6, 0, 0}).d, 4e-6);
}

TEST(Pieces, SpecimenWinsATie) {
    // Everything dyadic, so the specimen and the piece compute bit-identical distances.
    const Vec3 centre{0.0, -std::ldexp(1.0, -8), std::ldexp(1.0, -10)};
    const double half = std::ldexp(1.0, -16);
    const Edit block = cube(EditKind::add, centre, half, Material::Copper);
    Scene scene = with_edits({block, Edit::piece_of(0)});
    Body piece;
    piece.region = block;
    piece.prefix = 1;
    scene.bodies.push_back(piece);
    // A zero-thickness coat on the piece alone gives it another material outside.
    scene.body_edits.push_back({0, Edit::coat_of(Material::Gold, 0.0)});

    const Vec3 p = centre + Vec3{0, 0, half + std::ldexp(1.0, -20)};
    ASSERT_EQ(scene.eval_body(0, scene.bodies[0], p).d, scene.eval_specimen(p, scene.edits, false).d);
    EXPECT_EQ(scene.eval_body(0, scene.bodies[0], p).m, Material::Gold);
    EXPECT_EQ(scene.eval_specimen(p).m, Material::Copper);
    // Moved a little closer, the piece wins.
    scene.bodies[0].translation = {0, 0, std::ldexp(1.0, -22)};
    EXPECT_EQ(scene.eval_specimen(p).m, Material::Gold);
}

Needle needle_at(Vec3 tip) {
    Needle n;
    n.tip = tip;
    n.axis = {0, 0, 1};
    return n;
}

TEST(NeedleShape, TipConeShaftAdaptorAndCuts) {
    const Vec3 tip = kSite + Vec3{0, 0, 0.1e-3};
    Scene scene;
    scene.needle = needle_at(tip);
    // Below the tip: the tip sphere.
    Sdf s = scene.eval_needle(tip - Vec3{0, 0, 1e-6});
    EXPECT_NEAR(s.d, 0.75e-6, 1e-18);
    EXPECT_EQ(s.m, Material::Tungsten);
    // On the cone's surface, inside it, and outside.
    const double h = 10e-6;
    const double r = 0.25e-6 + h * std::tan(0.21);
    EXPECT_NEAR(scene.eval_needle(tip + Vec3{r, 0, h}).d, 0.0, 1e-18);
    EXPECT_LT(scene.eval_needle(tip + Vec3{r - 1e-6, 0, h}).d, 0.0);
    EXPECT_NEAR(scene.eval_needle(tip + Vec3{r + 1e-6, 0, h}).d, 1e-6 * std::cos(0.21), 1e-15);
    // High up the shaft: 20 µm radius.
    EXPECT_NEAR(scene.eval_needle(tip + Vec3{25e-6, 0, 1e-3}).d, 5e-6, 1e-15);

    // The adaptor beside the cone, where it is nearer: copper.
    scene.needle->adaptor = AdaptorBox{tip + Vec3{30e-6, 0, 30e-6}, kIdentityAxes};
    s = scene.eval_needle(tip + Vec3{30e-6, 0, 30e-6});
    EXPECT_NEAR(s.d, -4e-6, 1e-18);
    EXPECT_EQ(s.m, Material::Copper);
    EXPECT_NEAR(scene.needle->adaptor_distance(tip + Vec3{45e-6, 0, 30e-6}), 5e-6, 1e-18);
    EXPECT_EQ(scene.eval_needle(tip).m, Material::Tungsten);

    // A cut in any slot removes needle and adaptor material.
    scene.needle->cuts[17] = cube(EditKind::remove, tip, 2e-6);
    EXPECT_NEAR(scene.eval_needle(tip).d, 2e-6, 1e-18);
    scene.needle->cuts[3] = cube(EditKind::remove, tip + Vec3{30e-6, 0, 30e-6}, 12e-6);
    EXPECT_GT(scene.eval_needle(tip + Vec3{30e-6, 0, 30e-6}).d, 0.0);

    // The full scene takes the needle only where it is nearer than the specimen.
    EXPECT_EQ(scene.apply(tip + Vec3{0, 0, 5e-6}).m, Material::Tungsten);
    EXPECT_EQ(scene.apply(kSite - Vec3{0, 0, 1e-6}).m, Material::Aluminium);
    Scene without = scene;
    without.needle.reset();
    EXPECT_EQ(without.apply(tip + Vec3{0, 0, 5e-6}).m, Material::Aluminium);
}

TEST(NeedleShape, SpecimenWinsATieWithTheNeedle) {
    // A specimen cylinder of the tip's radius around the tip's centre gives the same distance,
    // bit for bit, as the tip sphere at a point level with the tip centre.
    const Vec3 tip{0.0, -std::ldexp(1.0, -8), std::ldexp(1.0, -10)};
    Edit rod = box(EditKind::add, tip, {kNeedleTipRadius, 0.0, std::ldexp(1.0, -12)}, Material::Copper);
    rod.shape = EditShape::cylinder;
    Scene scene = with_edits({rod});
    scene.needle = needle_at(tip);
    const Vec3 p{std::ldexp(1.0, -20), tip.y, std::nextafter(tip.z, 0.0)};
    ASSERT_EQ(scene.eval_needle(p).d, scene.eval_specimen(p).d);
    EXPECT_EQ(scene.apply(p).m, Material::Copper);
    scene.needle->tip.x = std::ldexp(1.0, -30);
    EXPECT_EQ(scene.apply(p).m, Material::Tungsten);
}

TEST(NeedleShape, NeedleWinsATieWithItsAdaptor) {
    // Search a few ulps for a point and an adaptor place at exactly equal distances.
    Scene scene;
    scene.needle = needle_at({0, 0, 0});
    const double below = -std::ldexp(1.0, -80);
    std::optional<Vec3> tie;
    double v = 1.25e-6;
    for (int i = 0; i < 64 && !tie; ++i, v = std::nextafter(v, 1.0)) {
        const Vec3 p{v, 0.0, below};
        const double needle = scene.eval_needle(p).d;
        double a = v + 10e-6 + needle;
        for (int k = 0; k < 16; ++k) a = std::nextafter(a, 0.0);
        for (int k = 0; k < 32 && !tie; ++k, a = std::nextafter(a, 1.0)) {
            scene.needle->adaptor = AdaptorBox{{a, 0, 0}, kIdentityAxes};
            if (scene.needle->adaptor_distance(p) == needle) tie = p;
        }
        if (!tie) scene.needle->adaptor.reset();
    }
    ASSERT_TRUE(tie);
    EXPECT_EQ(scene.eval_needle(*tie).m, Material::Tungsten);
    scene.needle->adaptor->centre.x = std::nextafter(scene.needle->adaptor->centre.x, 0.0);
    scene.needle->adaptor->centre.x -= 1e-12;
    EXPECT_EQ(scene.eval_needle(*tie).m, Material::Copper);
}

}  // namespace
}  // namespace specimen_scene_test
}  // namespace korvel
