// The geometric lift-out tests and the mechanics of loose pieces.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "core/instrument/liftout.hpp"
#include "core/instrument/mechanics.hpp"
#include "tests/liftout/support.hpp"

namespace korvel {
namespace liftout_pieces_test {
namespace {

using namespace testing;

constexpr Vec3 kX{1.0, 0.0, 0.0};
constexpr Vec3 kY{0.0, 1.0, 0.0};

// A scene holding only the flat silicon surface (and its cuts, when given).
Scene flat_scene() {
    State s = flat_state();
    return *s.scene;
}

Scene block_scene(bool sides, bool bottom) {
    State s = flat_state();
    cut_block(s, sides, bottom);
    return *s.scene;
}

const Vec3 kOverBlock{kBx, kBy, kSurface + 0.3e-6};

TEST(FindLiftOutPiece, ACutFreeBlockHasNoNeck) {
    const Result<LiftOutPiece> found = find_lift_out_piece(block_scene(true, true), kOverBlock, kX, kY);
    ASSERT_TRUE(found) << found.error().text();
    const LiftOutPiece& p = found.value();
    EXPECT_EQ(p.neck_area, 0.0);
    EXPECT_EQ(p.material, Material::Silicon);
    // The region reaches the trenches (within the 0.2 um step) and 16 um above the contact point.
    EXPECT_NEAR(p.region.half.x, 5e-6, 0.2e-6);
    EXPECT_NEAR(p.region.half.y, 3e-6, 0.2e-6);
    EXPECT_NEAR(p.region.centre.x, kBx, 0.2e-6);
    const double bottom = p.region.centre.z - p.region.half.z;
    EXPECT_NEAR(bottom, kSurface - 8e-6, 0.3e-6);
    EXPECT_EQ(p.region.axes[2], (Vec3{0.0, 0.0, -1.0}));
    EXPECT_EQ(p.region.kind, EditKind::remove);
}

TEST(FindLiftOutPiece, UncutOrUnderneathConnectedBlocks) {
    // No cut at all.
    Result<LiftOutPiece> r = find_lift_out_piece(flat_scene(), kOverBlock, kX, kY);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "块四周和底部都还没切：先切出要提的块");

    // A needle far above the surface.
    r = find_lift_out_piece(block_scene(true, true), kOverBlock + Vec3{0.0, 0.0, 6e-6}, kX, kY);
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().text(),
        "针尖（或铜块最低角）下面几 µm 内没有够厚的样品：块可能已经被切掉、只剩一层薄皮，或者针不在块上方");

    // Cut on four sides but not underneath: still joined through its base (10 x 6 um, and the
    // bottom of the box reaches 2 um below the trenches).
    r = find_lift_out_piece(block_scene(true, false), kOverBlock, kX, kY);
    ASSERT_TRUE(r);
    EXPECT_GT(r.value().neck_area, 40e-12);
    EXPECT_LT(r.value().neck_area, 200e-12);
}

TEST(FindLiftOutPiece, ABlockCutOnOneSideMirrorsThatSide) {
    State s = flat_state();
    s.scene_mut().edits.push_back(
        box(EditKind::remove, Material::Void, {kBx + 6e-6, kBy, kSurface - 4.5e-6}, {1e-6, 5e-6, 5.5e-6}));
    const Result<LiftOutPiece> r = find_lift_out_piece(*s.scene, kOverBlock, kX, kY);
    ASSERT_TRUE(r);
    EXPECT_NEAR(r.value().region.half.x, 5e-6, 0.2e-6);  // mirrored
    EXPECT_NEAR(r.value().region.half.y, 10e-6, 1e-12);  // 10 um each way
    EXPECT_GT(r.value().neck_area, 0.0);
}

TEST(SupportRun, ReportsTheNearEdgeOfAGapAtLeastSixTenthsWide) {
    State s = flat_state();
    // A 0.5 um slot at 3 um is too narrow; a 1 um slot at 5 um is found.
    s.scene_mut().edits.push_back(
        box(EditKind::remove, Material::Void, {3.25e-6, 0.0, kSurface - 5e-6}, {0.25e-6, 5e-6, 5e-6}));
    s.scene_mut().edits.push_back(
        box(EditKind::remove, Material::Void, {5.5e-6, 0.0, kSurface - 5e-6}, {0.5e-6, 5e-6, 5e-6}));
    int counter = 1;
    const auto [found, distance] = support_run(*s.scene, {0.0, 0.0, kSurface - 2e-6}, kX, 150e-6, counter);
    EXPECT_TRUE(found);
    EXPECT_NEAR(distance, 5.2e-6, 1e-12);  // the first 0.2 um step whose four samples are all clear
    counter = 1;
    EXPECT_FALSE(support_run(*s.scene, {0.0, 0.0, kSurface - 2e-6}, -1.0 * kX, 2e-6, counter).first);
}

TEST(NeedleWelds, AreaGrowsWithThePointsNearTheNeedle) {
    Scene scene = block_scene(true, true);
    Needle n;
    n.tip = {kBx, kBy, kSurface + 0.3e-6};
    n.axis = {0.0, 0.0, 1.0};
    scene.needle = n;
    // A pad round the tip reaching the block: some of its points lie at the needle.
    const Edit pad =
        box(EditKind::add, Material::PlatinumGis, {kBx, kBy, kSurface + 0.5e-6}, {1.5e-6, 1.5e-6, 0.75e-6});
    scene.edits.push_back(pad);
    const std::vector<Weld> welds = needle_welds(scene);
    ASSERT_EQ(welds.size(), 1u);
    EXPECT_EQ(welds[0].edit, pad);
    EXPECT_EQ(welds[0].factor, 0.5);
    int near = 0;
    for (const Vec3& p : deposit_sample_points(pad)) near += scene.eval_needle(p).d < 3e-7 ? 1 : 0;
    EXPECT_GT(near, 0);
    EXPECT_DOUBLE_EQ(welds[0].area, std::min(near / 25.0, 1.0) * 9e-12);

    // Far from the needle: no weld. Touching the needle only (floating above everything): none.
    scene.edits.back() =
        box(EditKind::add, Material::PlatinumGis, {kBx + 3e-5, kBy, kSurface + 0.5e-6}, {1e-6, 1e-6, 1e-6});
    EXPECT_TRUE(needle_welds(scene).empty());
    scene.edits.back() =
        box(EditKind::add, Material::PlatinumGis, {kBx, kBy, kSurface + 5e-6}, {1e-6, 1e-6, 1e-6});
    scene.needle->tip = {kBx, kBy, kSurface + 5e-6};
    EXPECT_TRUE(needle_welds(scene).empty());
}

TEST(WeldFactor, ByDepositMaterial) {
    EXPECT_EQ(weld_factor(Material::Silicon), 0.35);
    EXPECT_EQ(weld_factor(Material::Void), 0.0);
    EXPECT_EQ(weld_factor(Material::Carbon), 0.35 * 0.3);
    EXPECT_EQ(weld_factor(Material::Lipid), 0.35 * 0.12);
    EXPECT_EQ(weld_factor(Material::PlatinumSputter), 0.5);
    EXPECT_EQ(weld_factor(Material::PtPrecursor), 0.35 * 0.1);
}

TEST(PlatinumNearTip, HalfOfTheUpwardDirectionsMustMeetPlatinum) {
    // Platinum above the tip on the +x side only covers the directions that lean towards +x.
    Scene scene = flat_scene();
    const Vec3 tip{0.0, 0.0, kSurface + 1e-6};
    EXPECT_FALSE(platinum_near_tip(scene, tip));
    // A platinum cap all round: every direction counts.
    scene.edits.push_back(
        box(EditKind::add, Material::PlatinumGis, {0.0, 0.0, kSurface + 1e-6}, {3e-6, 3e-6, 0.5e-6}));
    scene.edits.push_back(box(EditKind::remove, Material::Void, tip, {0.1e-6, 0.1e-6, 0.1e-6}));
    EXPECT_TRUE(platinum_near_tip(scene, tip));
    // Too far above anything.
    EXPECT_FALSE(platinum_near_tip(scene, tip + Vec3{0.0, 0.0, 3e-6}));
}

TEST(IsBodyWelded, NeedsADepositOnThePieceAndOnSomethingElse) {
    Scene scene = block_scene(true, true);
    const Edit region = box(EditKind::remove, Material::Void, kBlockCentre, kBlockHalf);
    scene.bodies.push_back(Body{region, scene.edits.size(), kIdentityAxes, Vec3{}});
    scene.edits.push_back(region);
    Edit piece = region;
    piece.kind = EditKind::piece;
    piece.value = 0;
    scene.edits.push_back(piece);
    // The piece moved 30 um along x and up onto the flat surface.
    scene.bodies[0].translation = {3e-5, 0.0, 8e-6};
    EXPECT_FALSE(is_body_welded(scene, 0));
    // A deposit on the piece's top only.
    scene.edits.push_back(box(EditKind::add, Material::PlatinumGis, {kBx + 3e-5, kBy, kSurface + 8.5e-6},
                              {1e-6, 1e-6, 0.5e-6}));
    EXPECT_FALSE(is_body_welded(scene, 0));
    // A deposit across its foot onto the surface.
    scene.edits.push_back(box(EditKind::add, Material::PlatinumGis, {kBx + 3.55e-5, kBy, kSurface + 0.5e-6},
                              {1e-6, 1e-6, 0.5e-6}));
    EXPECT_TRUE(is_body_welded(scene, 0));
    EXPECT_FALSE(is_body_welded(scene, 1));  // no such piece
}

// ---- Piece mechanics ----

Body cube_on_surface(double side, double lift) {
    Body b;
    b.region = box(EditKind::remove, Material::Void, {0.0, 0.0, 0.0}, {side / 2, side / 2, side / 2});
    b.translation = {0.0, 0.0, kSurface + side / 2 + lift};
    return b;
}

TEST(PushBlock, StraightDownDoesNothingLowSlidesHighTips) {
    const Scene scene = flat_scene();
    const Vec3 down{0.0, 0.0, -1.0};
    Body b = cube_on_surface(4e-6, 0.0);
    const Body before = b;
    EXPECT_FALSE(push_block(scene, b, b.translation, {0.0, 0.0, -1e-6}, down));
    EXPECT_EQ(b, before);

    // Pushed 1 um above its base: slides the full push.
    EXPECT_FALSE(push_block(scene, b, {-2e-6, 0.0, kSurface + 1e-6}, {3e-6, 0.0, -1e-6}, down));
    EXPECT_NEAR(b.translation.x, 3e-6, 1e-12);
    EXPECT_NEAR(b.translation.z, before.translation.z, 6e-8);

    // A tall narrow piece pushed near its top tips over its leading edge by push / lever.
    Body tall;
    tall.region = box(EditKind::remove, Material::Void, {0.0, 0.0, 0.0}, {1e-6, 1e-6, 5e-6});
    tall.translation = {0.0, 0.0, kSurface + 5e-6};
    EXPECT_TRUE(push_block(scene, tall, {-1e-6, 0.0, kSurface + 9e-6}, {3e-6, 0.0, 0.0}, down));
    // Turned forwards about its leading edge by push / lever = 3/9 rad: its as-cut z axis (the
    // row of `rotation`) now leans towards +x.
    EXPECT_NEAR(std::atan2(tall.rotation[2].x, tall.rotation[2].z), 3.0 / 9.0, 1e-9);
    // It still rests on the surface.
    double lowest = 1.0;
    for (const Vec3& v : block_vertices(tall)) lowest = std::min(lowest, v.z);
    EXPECT_NEAR(lowest, kSurface, 6e-8);

    // A push far longer than the lever turns it by exactly a right angle.
    Body tall2;
    tall2.region = tall.region;
    tall2.translation = {0.0, 0.0, kSurface + 5e-6};
    EXPECT_TRUE(push_block(scene, tall2, {-1e-6, 0.0, kSurface + 9e-6}, {5e-5, 0.0, 0.0}, down));
    EXPECT_NEAR(tall2.rotation[2].x, 1.0, 1e-12);
}

TEST(SettleBlock, RestsSinksOutOrDrops) {
    const Scene scene = flat_scene();
    // 30 nm inside: at rest.
    Body b = cube_on_surface(4e-6, -30e-9);
    const Body before = b;
    EXPECT_EQ(settle_block(scene, b), 0.0);
    EXPECT_EQ(b, before);
    // 80 nm inside: pushed out along the normal.
    b = cube_on_surface(4e-6, -80e-9);
    EXPECT_EQ(settle_block(scene, b), 0.0);
    EXPECT_NEAR(b.translation.z, kSurface + 2e-6, 1e-9);
    // 1 mm above a flat surface: down by that much.
    b = cube_on_surface(4e-6, 1e-3);
    EXPECT_NEAR(settle_block(scene, b), 1e-3, 1e-8);
    EXPECT_NEAR(b.translation.z, kSurface + 2e-6, 5e-8);
    // 3 mm above anything: stays.
    b = cube_on_surface(4e-6, 3e-3);
    EXPECT_EQ(settle_block(scene, b), 0.0);
}

TEST(BodyEdits, EditsTouchingAPieceFollowItIntoItsAsCutFrame) {
    Body b;
    b.region = box(EditKind::remove, Material::Void, {1e-5, 0.0, 0.0}, {2e-6, 2e-6, 2e-6});
    b.rotation = {Vec3{0.0, 1.0, 0.0}, Vec3{-1.0, 0.0, 0.0}, Vec3{0.0, 0.0, 1.0}};
    b.translation = {0.0, 5e-5, 0.0};
    // The region's centre now lies at translation + rotation^T centre = (0, 6e-5, 0).
    const Edit near = box(EditKind::remove, Material::Void, {0.0, 6.3e-5, 0.0}, {1e-6, 1e-6, 1e-6});
    const Edit far = box(EditKind::add, Material::Silicon, {0.0, 7e-5, 0.0}, {1e-6, 1e-6, 1e-6});
    const Edit coat = Edit::coat_of(Material::Ice, 1e-7);
    const std::vector<std::pair<std::uint64_t, Body>> pieces{{4, b}};
    const std::vector<BodyEdit> got = collect_body_edits(std::vector<Edit>{near, far, coat}, pieces);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, 4u);
    expect_near(got[0].edit.centre, {1.3e-5, 0.0, 0.0}, 1e-18);
    expect_near(got[0].edit.axes[0], {0.0, -1.0, 0.0}, 0.0);
}

}  // namespace
}  // namespace liftout_pieces_test
}  // namespace korvel
