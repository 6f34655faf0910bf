// Lift-out and place-down, and the piece on the needle: how it follows the tip, bends about
// its weld or breaks off when it meets the specimen, and how it is set down.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "core/instrument/liftout.hpp"
#include "core/instrument/mechanics.hpp"
#include "core/instrument/patterning.hpp"
#include "core/state/view.hpp"
#include "tests/liftout/support.hpp"

namespace korvel {
namespace liftout_liftout_test {
namespace {

using namespace testing;

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// A cut-free block with the needle resting 0.1 um above it, welded by a platinum pad.
State welded_block() {
    State s = flat_state();
    cut_block(s);
    const Vec3 tip = tip_over_block(s, 0.1e-6);
    place_needle(s, tip);
    s.scene_mut().edits.push_back(weld_pad(s, tip));
    return s;
}

// The bottom cut of the block, leaving a 0.8 x 0.8 um pillar at (x, y) = (3, 1.5) um from its
// middle.
void cut_block_on_pillar(State& s) {
    cut_block(s, true, false);
    std::vector<Edit>& e = s.scene_mut().edits;
    const double z = kSurface - 9e-6;
    const double x0 = kBx + 3e-6;
    const double y0 = kBy + 1.5e-6;
    const double w = 0.4e-6;
    // Everything left of the pillar, right of it, and in front of and behind it.
    e.push_back(box(EditKind::remove, Material::Void, {(kBx - 7e-6 + x0 - w) / 2, kBy, z},
                    {(x0 - w - (kBx - 7e-6)) / 2, 5e-6, 1e-6}));
    e.push_back(box(EditKind::remove, Material::Void, {(kBx + 7e-6 + x0 + w) / 2, kBy, z},
                    {(kBx + 7e-6 - (x0 + w)) / 2, 5e-6, 1e-6}));
    e.push_back(box(EditKind::remove, Material::Void, {x0, (kBy - 5e-6 + y0 - w) / 2, z},
                    {w, (y0 - w - (kBy - 5e-6)) / 2, 1e-6}));
    e.push_back(box(EditKind::remove, Material::Void, {x0, (kBy + 5e-6 + y0 + w) / 2, z},
                    {w, (kBy + 5e-6 - (y0 + w)) / 2, 1e-6}));
}

TEST(LiftOut, RefusalsBeforeAnythingChanges) {
    State s = flat_state();
    cut_block(s);
    const char* unready = "针要已插入、停稳且没带东西，才能提起";
    EXPECT_EQ(text_of(run(s, op::LiftOut{}, at(0.0))), unready);

    // Still travelling, although welded.
    State moving = welded_block();
    moving.needle.from = moving.needle.to + Vec3{0.0, 0.0, 1e-5};
    moving.needle.duration = 1.0;
    EXPECT_EQ(text_of(run(moving, op::LiftOut{}, at(0.5))), unready);

    // No weld.
    const Vec3 tip = tip_over_block(s, 0.1e-6);
    place_needle(s, tip);
    const std::size_t edits = s.scene->edits.size();
    EXPECT_EQ(
        text_of(run(s, op::LiftOut{}, at(0.0))),
        "针和块之间没焊上：在交界旁边（针尖或铜块的边缘，连着下面的块）画矩形铣一下，溅出来的材料反沉积到缝里把它们焊"
        "上（缝要小于约 2.5 µm；冷冻下 GIS 只能整片喷，不能用 Pt 局部焊）");
    EXPECT_EQ(s.scene->edits.size(), edits);

    // Welded, but nothing cut under the tip.
    State uncut = flat_state();
    place_needle(uncut, tip);
    uncut.scene_mut().edits.push_back(weld_pad(uncut, tip));
    EXPECT_EQ(text_of(run(uncut, op::LiftOut{}, at(0.0))), "块四周和底部都还没切：先切出要提的块");
    EXPECT_FALSE(uncut.needle.carried);
}

TEST(LiftOut, ACutFreeBlockComesAwayExactlyWhereItWasCut) {
    State s = welded_block();
    s.needle.event = "old";
    const std::size_t edits = s.scene->edits.size();
    ASSERT_EQ(text_of(run(s, op::LiftOut{}, at(0.0))), "ok");
    EXPECT_FALSE(s.needle.event);  // cut free: no neck to pull apart
    ASSERT_TRUE(s.needle.carried);
    const Scene& scene = *s.scene;
    ASSERT_EQ(scene.bodies.size(), 1u);
    ASSERT_EQ(scene.edits.size(), edits + 2);
    EXPECT_EQ(scene.edits[edits].kind, EditKind::remove);
    EXPECT_EQ(scene.edits[edits + 1].kind, EditKind::piece);
    EXPECT_EQ(scene.edits[edits + 1].value, 0u);
    EXPECT_EQ(scene.bodies[0].prefix, edits);
    // The pad is what holds it: platinum strength, area of the pad.
    EXPECT_EQ(s.needle.carried->weld_strength, 1.5e8);
    EXPECT_DOUBLE_EQ(s.needle.carried->weld_area, 9e-12);

    const StateView v = s.view(at(0.0));
    ASSERT_TRUE(v.manipulator.carrying);
    ASSERT_TRUE(v.manipulator.load);
    const Edit& region = scene.bodies[0].region;
    EXPECT_DOUBLE_EQ(v.manipulator.load->mass, 8.0 * region.half.x * region.half.y * region.half.z * 2330.0);
    EXPECT_DOUBLE_EQ(v.manipulator.load->weight, 9.81 * v.manipulator.load->mass);
    EXPECT_EQ(v.manipulator.load->force, 0.0);
    // Identity pose: the piece is where it was cut.
    const Body& shown = v.scene->bodies[0];
    for (int i = 0; i < 3; ++i) expect_near(shown.rotation[i], kIdentityAxes[i], 1e-12);
    expect_near(shown.translation, {}, 1e-12);
    // The block is solid again where it was, and the needle refuses to turn.
    EXPECT_LT(v.scene->eval_specimen(kBlockCentre).d, 0.0);
    EXPECT_EQ(text_of(run(s, op::NeedleRotate{0.1}, at(0.0))), "带着块不能转针，要在提起前转");
    EXPECT_EQ(text_of(run(s, op::NeedleAdaptor{true}, at(0.0))), "针上带着块，先放下再装卸铜块");
    EXPECT_EQ(text_of(run(s, op::LiftOut{}, at(0.0))), "针要已插入、停稳且没带东西，才能提起");

    // Lifted 20 um, it follows the tip; retracted, it stays on the needle.
    const Vec3 up = s.needle.to + Vec3{0.0, 0.0, 2e-5};
    ASSERT_EQ(text_of(run(s, op::NeedleMove{up.x, up.y, up.z, false}, at(0.0))), "ok");
    const Body lifted = s.view(at(1.0)).scene->bodies[0];
    expect_near(lifted.translation, to_holder(s, up) - to_holder(s, tip_over_block(s, 0.1e-6)), 1e-12);
    EXPECT_GT(s.view(at(1.0)).scene->eval_specimen(kBlockCentre).d, 0.0);
    ASSERT_EQ(text_of(run(s, op::NeedleRetract{}, at(1.0))), "ok");
    const StateView out = s.view(at(60.0));
    EXPECT_FALSE(out.scene->needle);
    EXPECT_GT(out.scene->eval_specimen(kBlockCentre).d, 0.0);  // not back in its trench
    EXPECT_TRUE(out.manipulator.carrying);
}

// A 2 x 2 um platinum pad laid over the tip by the ion beam, which meets the flat block at the
// column angle, so the planner lays it as one slab per row at its own height: a thin pad and
// one thick enough to wrap the tip. The slabs rest on the surface (no gap under them along the
// electron column's vertical rays), and weld as one pad: the thick one with its whole area.
TEST(LiftOut, APadLaidAtAnAngleRestsOnTheBlockAndWeldsWithItsWholeArea) {
    struct Case {
        PatternShape shape;
        double depth;
    };
    for (const auto& [shape, depth] :
         {Case{PatternShape::rectangle, 1e-6}, Case{PatternShape::rectangle, 8e-6},
          Case{PatternShape::circle, 8e-6}}) {
        const bool circle = shape == PatternShape::circle;
        SCOPED_TRACE(::testing::Message() << (circle ? "circle " : "rectangle ") << depth);
        State s = flat_state();
        cut_block(s);
        const Vec3 tip = tip_over_block(s, 0.1e-6);
        place_needle(s, tip);
        const StateView view = s.view(kT0);
        const BeamFrame frame = scan_frame(view, Beam::ion);
        ASSERT_LT(std::abs(frame.dir.z), 0.9);  // inclined to the surface
        const Vec3 c = to_holder(s, tip);
        Pattern pad;
        pad.shape = shape;
        pad.centre = {dot(c - frame.origin, frame.u), dot(c - frame.origin, frame.v)};
        // A disc of about the square's 4 um^2.
        pad.size = circle ? Vec2{2.26e-6, 0.0} : Vec2{2e-6, 2e-6};
        pad.depth = depth;
        pad.application = AppFile::pt_dep;
        const Result<PatterningJob> job = plan_patterns(
            {pad}, 1.0, *view.scene, frame, BeamSnapshot{1e-10, 1e-7, IonSpecies::xe}, nullptr, kT0, kT0);
        ASSERT_TRUE(job) << job.error().text();
        const std::vector<Edit> laid = job.value().edits_at(at(1e9));
        ASSERT_GT(laid.size(), 4u);
        for (const Edit& e : laid) {
            ASSERT_EQ(e.kind, EditKind::add);
            s.scene_mut().edits.push_back(e);
        }

        // Down every vertical ray through the pad's middle: platinum, then solid into the block.
        const Scene& scene = *s.scene;
        int rays = 0;
        int gaps = 0;  // rays with empty space between the pad's top and the block
        for (int i = -2; i <= 2; ++i) {
            for (int j = -12; j <= 12; ++j) {
                const double x = c.x + i * 0.3e-6;
                const double y = c.y + j * 0.05e-6;
                const Trace hit = scene.trace_without_needle({x, y, kSurface + 4e-6}, {0.0, 0.0, -1.0}, 1e-10,
                                                             kSurface + 5e-6);
                ASSERT_TRUE(hit.hit()) << i << " " << j;
                EXPECT_TRUE(is_platinum(static_cast<Material>(hit.m))) << i << " " << j;
                ++rays;
                for (double z = hit.p.z - 5e-9; z > kSurface - 10e-9; z -= 5e-9) {
                    if (scene.eval_specimen({x, y, z}).d > 0.0) {
                        ++gaps;
                        break;
                    }
                }
            }
        }
        EXPECT_EQ(gaps, 0) << "of " << rays << " rays";

        ASSERT_EQ(text_of(run(s, op::LiftOut{}, at(0.0))), "ok");
        ASSERT_TRUE(s.needle.carried);
        if (depth > 5e-6) {
            // About the pad's 4 um^2 (its slabs overlap a little); a disc laid as strips welds
            // as the one pad it is.
            EXPECT_GT(s.needle.carried->weld_area, 3.8e-12);
            EXPECT_LT(s.needle.carried->weld_area, 4.6e-12);
        } else {
            // The thin pad holds the tip with the part of the whole pad near it, well more than
            // the one slab (about 0.55 um^2) that the tip sits in.
            EXPECT_GT(s.needle.carried->weld_area, 0.8e-12);
        }
    }
}

TEST(LiftOut, TheNeckTearsWhenTheWeldIsStronger) {
    State s = flat_state();
    cut_block_on_pillar(s);
    const Vec3 tip = tip_over_block(s, 0.1e-6);
    place_needle(s, tip);
    s.scene_mut().edits.push_back(weld_pad(s, tip));
    const Result<LiftOutPiece> piece =
        find_lift_out_piece(*s.scene, to_holder(s, tip), Vec3{1.0, 0.0, 0.0}, Vec3{0.0, 1.0, 0.0});
    ASSERT_TRUE(piece);
    const double neck = piece.value().neck_area;
    ASSERT_GT(neck, 0.0);
    ASSERT_LT(neck, 2.25e-12);  // the pad holds 0.5 * 9 um^2 * 0.5

    ASSERT_EQ(text_of(run(s, op::LiftOut{}, at(0.0))), "ok");
    ASSERT_TRUE(s.needle.event);
    EXPECT_EQ(*s.needle.event, "提起时把剩下约 " + fixed(neck * 1e12, 1) + " µm² 的连接拉断了");
    // A caller in English reads the same event in English, from the message kept beside it.
    ASSERT_TRUE(s.needle.event_message);
    EXPECT_EQ(s.needle.event_message->render(Locale::en),
              "The lift tore the remaining connection of about " + fixed(neck * 1e12, 1) + " µm²");
}

TEST(LiftOut, AWeakWeldBreaksAndItsDepositIsCutAway) {
    State s = flat_state();
    cut_block(s, true, false);
    const Vec3 tip = tip_over_block(s, 0.1e-6);
    place_needle(s, tip);
    // A silicon deposit round the tip: not platinum, so only itself holds.
    Edit weld = weld_pad(s, tip, 0.7e-6);
    weld.material = Material::Silicon;
    s.scene_mut().edits.push_back(weld);
    Scene with_needle = *s.scene;
    with_needle.needle = s.view(at(0.0)).scene->needle;
    const std::vector<Weld> welds = needle_welds(with_needle);
    ASSERT_EQ(welds.size(), 1u);
    const double area = welds[0].area;
    const double neck =
        find_lift_out_piece(*s.scene, to_holder(s, tip), {1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}).value().neck_area;
    ASSERT_LT(area, 2e-12);
    ASSERT_LT(neck, 5e-10);

    const std::size_t edits = s.scene->edits.size();
    EXPECT_EQ(
        text_of(run(s, op::LiftOut{}, at(0.0))),
        "焊点断了：块还有约 " + fixed(neck * 1e12, 0) + " µm² 连着没切开，焊点只有约 " +
            fixed(area * 1e12, 1) +
            " µm²，提不动（裸针尖和块的接触面太小，反沉积焊不牢：冷冻 lift-out 一般先在针尖装铜块，用铜块的平面贴着块"
            "焊）。把四周和底部切干净后重新焊再提");
    // The weld is gone although the lift-out was refused.
    ASSERT_EQ(s.scene->edits.size(), edits + 1);
    Edit removed = weld;
    removed.kind = EditKind::remove;
    EXPECT_EQ(s.scene->edits.back(), removed);
    EXPECT_FALSE(s.needle.carried);
}

TEST(LiftOut, AWideConnectionGetsTheMatrixHint) {
    // The needle over uncut ground beside a one-sided cut: the "block" is the matrix itself.
    State s = flat_state();
    s.scene_mut().edits.push_back(
        box(EditKind::remove, Material::Void, {kBx + 6e-6, kBy, kSurface - 4.5e-6}, {1e-6, 5e-6, 5.5e-6}));
    const Vec3 tip = tip_over_block(s, 0.1e-6);
    place_needle(s, tip);
    s.scene_mut().edits.push_back(weld_pad(s, tip, 2.5e-6));
    const std::string text = text_of(run(s, op::LiftOut{}, at(0.0)));
    EXPECT_EQ(text.rfind("焊点断了：块还有约 ", 0), 0u) << text;
    EXPECT_NE(
        text.find(
            "（连着的面积远大于一个切出来的块的侧面，焊点下面多半不是切出来的块，而是旁边的基体：把针/铜块最低角对准块再焊）"),
        std::string::npos)
        << text;
    // Platinum pads near the tip all go with the broken weld.
    EXPECT_EQ(s.scene->edits.back().kind, EditKind::remove);
    EXPECT_EQ(s.scene->edits.back().material, Material::PlatinumGis);
}

// A lifted block carried 40 um along x over the flat surface, its bottom 7 um above it.
State carried_over_flat() {
    State s = welded_block();
    EXPECT_EQ(text_of(run(s, op::LiftOut{}, at(0.0))), "ok");
    const Vec3 away = s.needle.to + Vec3{0.0, 0.0, 1.5e-5};
    EXPECT_EQ(text_of(run(s, op::NeedleMove{away.x, away.y, away.z, false}, at(0.0))), "ok");
    const Vec3 over = away + Vec3{4e-5, 0.0, 0.0};
    EXPECT_EQ(text_of(run(s, op::NeedleMove{over.x, over.y, over.z, false}, at(10.0))), "ok");
    return s;
}

double block_bottom(const State& s, Instant t) {
    const Body b = s.view(t).scene->bodies[0];
    double lowest = 1.0;
    for (const Vec3& v : block_vertices(b)) lowest = std::min(lowest, v.z);
    return lowest - kSurface;
}

TEST(CarriedBlock, AContactWithoutPenetrationHoldsAndStopsTheNeedle) {
    State s = carried_over_flat();
    const double bottom = block_bottom(s, at(20.0));
    ASSERT_NEAR(bottom, 7e-6, 1e-7);
    // Down so that the block first reaches 0.1 um into the surface at the last of the 64 steps:
    // the contact is at the target, nothing is driven below it, and the weld holds.
    const Vec3 down = s.needle.to - Vec3{0.0, 0.0, (bottom + 0.1e-6) * 64.0 / 63.5};
    ASSERT_EQ(text_of(run(s, op::NeedleMove{down.x, down.y, down.z, false}, at(20.0))), "ok");
    ASSERT_TRUE(s.needle.carried);
    EXPECT_EQ(s.needle.carried->swung, 0.0);
    EXPECT_EQ(s.needle.carried->force, 1.5e-6);
    EXPECT_GT(s.needle.carried->moment, 0.0);
    EXPECT_TRUE(s.needle.touch);
    EXPECT_GE(block_bottom(s, at(60.0)), -1e-7);
    EXPECT_EQ(s.view(at(60.0)).manipulator.load->force, 1.5e-6);
}

TEST(CarriedBlock, DrivenIntoTheSurfaceAWeakMomentBendsThenBreaks) {
    State s = carried_over_flat();
    // A weld that carries the contact force but hardly any moment.
    s.needle.carried->weld_area = 2e-14;
    const Vec3 down = s.needle.to - Vec3{0.0, 0.0, 7.5e-6};
    ASSERT_EQ(text_of(run(s, op::NeedleMove{down.x, down.y, down.z, false}, at(20.0))), "ok");
    ASSERT_TRUE(s.needle.carried);
    const double swung = s.needle.carried->swung;
    EXPECT_GT(swung, 0.0);
    EXPECT_LT(swung, 0.5);
    ASSERT_TRUE(s.needle.event);
    const std::string bend =
        "块碰到下面，绕焊点转了 " + fixed(swung * 180.0 / std::numbers::pi, 1) + "°（焊点受弯 ";
    EXPECT_EQ(s.needle.event->rfind(bend, 0), 0u) << *s.needle.event;
    // The bend does not stop the needle.
    EXPECT_FALSE(s.needle.touch);
    EXPECT_EQ(s.needle.to, down);
    // Capacities fall with the swing.
    const WeldLoad load = s.view(at(60.0)).manipulator.load.value();
    const double derate = 1.0 - 2.0 * swung;
    EXPECT_DOUBLE_EQ(load.force_capacity, 1.5e8 * 2e-14 * derate);
    EXPECT_DOUBLE_EQ(load.swung, swung);

    // Driven well past the surface: a bend that would reach 0.5 rad breaks the weld instead.
    const Vec3 deeper = down - Vec3{0.0, 0.0, 5e-6};
    ASSERT_EQ(text_of(run(s, op::NeedleMove{deeper.x, deeper.y, deeper.z, false}, at(60.0))), "ok");
    EXPECT_FALSE(s.needle.carried);
    ASSERT_EQ(s.loose_pieces, std::vector<std::uint64_t>{0});
    // The fallen piece lay in the tip's way, which pushed it on: that event is the last one.
    EXPECT_EQ(*s.needle.event, "针推着块在表面上滑了过去");
    const StateView v = s.view(at(200.0));
    EXPECT_FALSE(v.manipulator.load);
    EXPECT_FALSE(v.manipulator.carrying);
}

TEST(CarriedBlock, AWeldWeakerThanTheContactForceBreaksAtOnceAndThePieceSettles) {
    State s = carried_over_flat();
    s.needle.carried->weld_area = 1e-15;  // 0.15 uN capacity
    // Hung 30 um to the side of the tip, so that the tip's path misses the fallen piece.
    s.needle.carried->origin += Vec3{3e-5, 0.0, 0.0};
    const Vec3 down = s.needle.to - Vec3{0.0, 0.0, 7.5e-6};
    ASSERT_EQ(text_of(run(s, op::NeedleMove{down.x, down.y, down.z, false}, at(20.0))), "ok");
    EXPECT_FALSE(s.needle.carried);
    ASSERT_TRUE(s.needle.event);
    EXPECT_EQ(s.needle.event->rfind("焊点受力 1.5e-06 N、受弯 ", 0), 0u) << *s.needle.event;
    EXPECT_NE(s.needle.event->find(" N·m，裂开了，块掉了"), std::string::npos);
    EXPECT_EQ(s.loose_pieces, std::vector<std::uint64_t>{0});
    // It lies on the surface, and the needle, with nothing on it, went down all the way.
    double lowest = 1.0;
    for (const Vec3& v : block_vertices(s.scene->bodies[0])) lowest = std::min(lowest, v.z);
    EXPECT_NEAR(lowest, kSurface, 6e-8);
    // The rest of the move still probes where the piece hung, and stops there.
    EXPECT_TRUE(s.needle.touch);

    // The bare tip now pushes the loose piece along the surface.
    const Vec3 tip = s.needle.tip_at(at(300.0)) + Vec3{3e-5, 0.0, 0.0};
    const Vec3 start = tip + Vec3{-1e-5, 0.0, -3e-6};
    place_needle(s, start);
    const Vec3 through = start + Vec3{2e-5, 0.0, 0.0};
    const double before_x = s.scene->bodies[0].translation.x;
    ASSERT_EQ(text_of(run(s, op::NeedleMove{through.x, through.y, through.z, false}, at(300.0))), "ok");
    ASSERT_TRUE(s.needle.event);
    EXPECT_EQ(*s.needle.event, "针推着块在表面上滑了过去");
    EXPECT_GT(s.scene->bodies[0].translation.x, before_x + 1e-6);
}

TEST(PlaceDown, OnlyWhereADepositWeldsThePieceBelow) {
    State s = carried_over_flat();
    EXPECT_EQ(text_of(run(s, op::PlaceDown{}, at(20.0))), "先用 Pt 沉积把块焊到载网上，再放下");
    EXPECT_TRUE(s.needle.carried);

    // Down onto the surface, then platinum across the block's foot and the surface.
    const Vec3 down = s.needle.to - Vec3{0.0, 0.0, (block_bottom(s, at(20.0)) + 0.1e-6) * 64.0 / 63.5};
    ASSERT_EQ(text_of(run(s, op::NeedleMove{down.x, down.y, down.z, false}, at(20.0))), "ok");
    const Body hanging = s.view(at(300.0)).scene->bodies[0];
    const Vec3 foot = hanging.translation + kBlockCentre + Vec3{5.5e-6, 0.0, -3.5e-6};
    s.scene_mut().edits.push_back(box(EditKind::add, Material::PlatinumGis, foot, {1e-6, 1e-6, 0.6e-6}));
    ASSERT_EQ(text_of(run(s, op::PlaceDown{}, at(300.0))), "ok");
    EXPECT_FALSE(s.needle.carried);
    EXPECT_TRUE(s.loose_pieces.empty());
    EXPECT_EQ(s.scene->bodies[0], hanging);
    EXPECT_EQ(text_of(run(s, op::PlaceDown{}, at(300.0))), "针上没有带着块");
    // The needle leaves; the piece stays.
    const Vec3 up = down + Vec3{0.0, 0.0, 2e-5};
    ASSERT_EQ(text_of(run(s, op::NeedleMove{up.x, up.y, up.z, false}, at(300.0))), "ok");
    EXPECT_EQ(s.view(at(900.0)).scene->bodies[0], hanging);
}

}  // namespace
}  // namespace liftout_liftout_test
}  // namespace korvel
