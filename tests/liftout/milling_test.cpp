// Milling beside the needle: redeposition, cuts into the needle, and what the milling step does
// to a piece on the needle.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <vector>

#include "core/imaging/imaging.hpp"
#include "core/instrument/liftout.hpp"
#include "core/instrument/mechanics.hpp"
#include "core/instrument/patterning.hpp"
#include "tests/liftout/support.hpp"

namespace korvel {
namespace liftout_milling_test {
namespace {

using namespace testing;

// A 4 x 4 um footprint straight down onto the flat surface at (x, y), 5 um above it.
MillExposure straight_down_at(double x, double y, double charge) {
    MillExposure e;
    e.origin = {x, y, kSurface + 5e-6};
    e.axis_x = {1.0, 0.0, 0.0};
    e.axis_y = {0.0, 1.0, 0.0};
    e.dir = {0.0, 0.0, -1.0};
    e.half_length = 2e-6;
    e.half_width = 2e-6;
    e.charge = charge;
    e.species = IonSpecies::ga;
    return e;
}

// A needle hanging with its tip `gap` above a surface at height `top`, 3.5 um along +x from
// (x, y).
Needle hanging_needle(double x, double y, double gap, double top = kSurface) {
    Needle n;
    n.tip = {x + 3.5e-6, y, top + kNeedleTipRadius + gap};
    n.axis = kNeedleAxis;
    return n;
}

struct Redeposit {
    Scene milled;
    Scene receiver;
    std::function<double(Vec3)> target;
};

Redeposit beside(const Scene& flat, const Needle& n) {
    Redeposit r{flat, flat, {}};
    r.milled.needle = n;
    r.target = [n](Vec3 p) {
        Scene alone;
        alone.needle = n;
        return alone.eval_needle(p).d;
    };
    return r;
}

TEST(Redeposition, EnoughMillingBridgesTheGapToTheNeedle) {
    const Scene flat = *flat_state().scene;
    const Redeposit r = beside(flat, hanging_needle(kBx, kBy, 1e-6));
    // 100 nC of gallium mills tens of cubic microns of silicon: the gap fills up.
    const std::optional<Edit> big =
        redeposit_from_exposure(r.milled, r.receiver, r.target, straight_down_at(kBx, kBy, 1e-7));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->kind, EditKind::add);
    EXPECT_EQ(big->material, Material::Silicon);
    // It reaches 0.2 um into the specimen and, the gap filled, 0.2 um past the lowest point of
    // the needle (1 um up, within a sampling cell).
    EXPECT_NEAR(big->centre.z - big->half.z, kSurface - 0.2e-6, 1e-9);
    EXPECT_GT(big->centre.z + big->half.z, kSurface + 1.1e-6);
    const Vec3 lowest = r.milled.needle->tip - Vec3{0.0, 0.0, kNeedleTipRadius};
    EXPECT_LT(big->distance(lowest), 0.0);

    // A tiny charge leaves a thin layer on the surface that does not reach the needle.
    const std::optional<Edit> thin =
        redeposit_from_exposure(r.milled, r.receiver, r.target, straight_down_at(kBx, kBy, 1e-15));
    ASSERT_TRUE(thin);
    EXPECT_LT(thin->centre.z + thin->half.z, kSurface + 0.5e-6);
    EXPECT_GT(thin->distance(lowest), 0.0);
}

TEST(Redeposition, NothingWithoutANearbyTargetOrWithoutMaterial) {
    const Scene flat = *flat_state().scene;
    // The needle 3 um above the surface: every gap is 2.5 um or more.
    Redeposit r = beside(flat, hanging_needle(kBx, kBy, 3e-6));
    EXPECT_FALSE(redeposit_from_exposure(r.milled, r.receiver, r.target, straight_down_at(kBx, kBy, 1e-9)));
    // A footprint over empty space (beyond the slab) sputters nothing.
    r = beside(flat, hanging_needle(6e-4, 0.0, 1e-6));
    EXPECT_FALSE(redeposit_from_exposure(r.milled, r.receiver, r.target, straight_down_at(6e-4, 0.0, 1e-9)));
}

TEST(Redeposition, MilledTissueComesBackAsIce) {
    Scene tissue = *flat_state().scene;
    // 10 um of cytoplasm on the silicon, its top 1 um above the silicon's.
    tissue.edits.push_back(
        box(EditKind::add, Material::Cytoplasm, {0.0, 0.0, kSurface - 4e-6}, {1e-4, 1e-4, 5e-6}));
    const Redeposit r = beside(tissue, hanging_needle(kBx, kBy, 1e-6, kSurface + 1e-6));
    const std::optional<Edit> e =
        redeposit_from_exposure(r.milled, r.receiver, r.target, straight_down_at(kBx, kBy, 1e-11));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->material, Material::Ice);
}

// The flat state tilted so that the ion beam meets the surface head-on: a milled rectangle is a
// box straight down into the surface.
State facing_flat_state() {
    State s = flat_state();
    StagePose pose = s.stage.pose_at(kT0);
    pose.tilt = s.machine.column_angle;
    s.stage.from = pose;
    s.stage.to = pose;
    s.stage.duration = 0.0;
    return s;
}

// A rectangle pattern on the ion image with its centre over holder point h.
Pattern rectangle_over(const State& s, Vec3 h, double sx, double sy, double depth) {
    const StateView v = s.view(kT0);
    ImageRequest one;
    one.beam = Beam::ion;
    one.width = 1;
    one.height = 1;
    const ScanSetup setup = scan_setup(v, one);
    // Image coordinates of the point: along the image's right and up directions, measured from
    // the centre ray.
    const Vec3 d = h - setup.origin;
    Pattern p;
    p.shape = PatternShape::rectangle;
    p.centre.x = dot(d, setup.u) / length(setup.u);
    p.centre.y = dot(d, setup.v) / length(setup.v);
    p.size = {sx, sy};
    p.depth = depth;
    p.application = AppFile::si;
    return p;
}

void run_job(State& s, const std::vector<Pattern>& patterns, Instant t) {
    ASSERT_EQ(text_of(run(s, op::StartPatterning{patterns, 1000.0}, t)), "ok");
    const std::optional<std::int64_t> span = s.fast_forward_span({Pending::patterning}, t);
    ASSERT_TRUE(span);
    s.advance(t + *span);
    ASSERT_FALSE(s.patterning);
}

TEST(MillingStep, MillingBesideTheTipWeldsItAndCutsNothingOfTheNeedle) {
    State s = facing_flat_state();
    const Vec3 tip_h{kBx, kBy, kSurface + kNeedleTipRadius + 0.5e-6};
    place_needle(s, to_chamber(s, tip_h));
    const std::size_t edits = s.scene->edits.size();
    // 3 x 3 um, 1 um deep, its edge 0.5 um from the tip.
    run_job(s, {rectangle_over(s, {kBx - 2e-6, kBy, kSurface}, 3e-6, 3e-6, 1e-6)}, kT0);
    ASSERT_GE(s.scene->edits.size(), edits + 2);  // the cavity and the redeposit
    const Edit& redeposit = s.scene->edits[edits + 1];
    EXPECT_EQ(redeposit.kind, EditKind::add);
    EXPECT_EQ(redeposit.material, Material::Silicon);
    EXPECT_TRUE(s.needle.cuts.empty());
    Scene with_needle = *s.scene;
    with_needle.needle = s.view(at(10000.0)).scene->needle;
    EXPECT_FALSE(needle_welds(with_needle).empty());
}

TEST(MillingStep, CutsIntoTheNeedleStayWithIt) {
    State s = facing_flat_state();
    const Vec3 tip_h{kBx, kBy, kSurface + 2e-5};
    place_needle(s, to_chamber(s, tip_h));
    // A rectangle straight through the needle's tip, deep enough to reach the surface below.
    run_job(s, {rectangle_over(s, tip_h, 2e-6, 2e-6, 2.5e-5)}, kT0);
    ASSERT_GE(s.needle.cuts.size(), 1u);
    ASSERT_LE(s.needle.cuts.size(), 32u);
    const StateView v = s.view(at(10000.0));
    ASSERT_TRUE(v.scene->needle);
    const Vec3 shaft = chamber_dir_to_holder(s.specimen_pose(kT0), kNeedleAxis);
    EXPECT_GT(v.scene->eval_needle(tip_h + 0.5e-6 * shaft).d, 0.0);
    // The needle takes the cut along when it moves.
    const Vec3 moved = s.needle.to + Vec3{1e-5, 0.0, 1e-5};
    ASSERT_EQ(text_of(run(s, op::NeedleMove{moved.x, moved.y, moved.z, false}, at(10000.0))), "ok");
    const StateView later = s.view(at(20000.0));
    const Vec3 moved_h = to_holder(s, moved);
    EXPECT_GT(later.scene->eval_needle(moved_h + 0.5e-6 * shaft).d, 0.0);
    EXPECT_LT(later.scene->eval_needle(moved_h + 3e-5 * shaft).d, 0.0);
}

// A block lifted 20 um on the needle of the facing state, held by a platinum pad.
State lifted_block() {
    State s = facing_flat_state();
    cut_block(s);
    const Vec3 tip = tip_over_block(s, 0.1e-6);
    place_needle(s, tip);
    s.scene_mut().edits.push_back(weld_pad(s, tip));
    EXPECT_EQ(text_of(run(s, op::LiftOut{}, kT0)), "ok");
    const Vec3 up = tip + Vec3{0.0, 0.0, 2e-5};
    EXPECT_EQ(text_of(run(s, op::NeedleMove{up.x, up.y, up.z, false}, kT0)), "ok");
    return s;
}

// Runs the milling step for a job that has done nothing (stopped where it started): only the
// carried-piece checks have anything to do.
void empty_job(State& s, Instant t) {
    const Pattern far_away = rectangle_over(s, {-1e-4, -1e-4, kSurface}, 1e-6, 1e-6, 1e-7);
    ASSERT_EQ(text_of(run(s, op::StartPatterning{{far_away}, 1.0}, t)), "ok");
    ASSERT_EQ(text_of(run(s, op::StopPatterning{}, t)), "ok");
}

// A block lifted 20 um on the needle of the flat state and hung 2 um lower than where it was
// cut, so that nothing of it comes near the needle: only the weld, 2 x 2 x 1.5 um from just
// above the tip to 0.2 um into the block, joins the two.
State hung_on_its_weld() {
    State s = flat_state();
    s.ion.blanked = true;
    cut_block(s);
    const Vec3 tip = tip_over_block(s, 0.1e-6);
    place_needle(s, tip);
    s.scene_mut().edits.push_back(weld_pad(s, tip));
    EXPECT_EQ(text_of(run(s, op::LiftOut{}, kT0)), "ok");
    const Vec3 up = tip + Vec3{0.0, 0.0, 2e-5};
    EXPECT_EQ(text_of(run(s, op::NeedleMove{up.x, up.y, up.z, false}, kT0)), "ok");
    CarriedBlock& block = *s.needle.carried;
    block.origin += Vec3{0.0, 0.0, -2e-6};
    Edit weld = box(EditKind::add, Material::PlatinumGis, {0.0, 0.0, -0.55e-6}, {1e-6, 1e-6, 0.75e-6});
    weld.axes = kIdentityAxes;
    block.weld = weld;
    return s;
}

// A cut in the needle's frame: a slab across the shaft below the tip, `top` and `bottom` below it.
Edit slab_below_tip(double top, double bottom, double half) {
    return box(EditKind::remove, Material::Void, {0.0, 0.0, -(top + bottom) / 2.0},
               {half, half, (bottom - top) / 2.0});
}

TEST(MillingStep, OnlyMillingBetweenNeedleAndPieceOrThroughTheWeldFreesIt) {
    // Nothing of the piece lies within reach of the needle itself.
    {
        const State s = hung_on_its_weld();
        const StateView v = s.view(at(50.0));
        const Body& b = v.scene->bodies.at(0);
        const Vec3 tip = to_holder(s, s.needle.tip_at(at(50.0)), at(50.0));
        for (int k = 0; k <= 20; ++k) {
            const Vec3 p = tip - Vec3{0.0, 0.0, 0.4e-6 + k * 0.05e-6};
            if (v.scene->eval_needle(p).d < 0.4e-6) {
                EXPECT_GT(v.scene->eval_body(0, b, p).d, 0.0) << k;
            }
        }
    }
    struct Case {
        const char* what;
        std::optional<Edit> cut;  // into the needle, in its frame
        bool grid_weld;           // a mill on the surface 8 um beside the tip, 20 um below
        bool freed;
    };
    const std::vector<Case> cases{
        {"a job far away", std::nullopt, false, false},
        {"a mill on the surface 8 um from the tip", std::nullopt, true, false},
        {"the weld cut between needle and piece", slab_below_tip(0.45e-6, 0.95e-6, 5e-6), false, true},
        {"the weld milled away", slab_below_tip(-0.3e-6, 1.4e-6, 1.2e-6), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        State s = hung_on_its_weld();
        if (c.cut) s.needle.cuts.push_back(*c.cut);
        if (c.grid_weld) {
            const Vec3 tip = to_holder(s, s.needle.tip_at(at(100.0)), at(100.0));
            run_job(s, {rectangle_over(s, {tip.x - 8e-6, tip.y, kSurface}, 2e-6, 2e-6, 5e-7)}, at(100.0));
        } else {
            empty_job(s, at(100.0));
        }
        EXPECT_EQ(!s.needle.carried, c.freed);
        if (c.freed) {
            ASSERT_TRUE(s.needle.event);
            EXPECT_EQ(s.needle.event->rfind("针和块之间的连接被切断了", 0), 0u) << *s.needle.event;
        }
    }
}

TEST(MillingStep, AJobOverTheJunctionFreesThePiece) {
    // A job over the junction, 4 um square and down into the piece's top: it takes the weld,
    // and the piece comes off the needle.
    State s = hung_on_its_weld();
    const Vec3 tip = to_holder(s, s.needle.tip_at(at(100.0)), at(100.0));
    const std::size_t cuts = s.needle.cuts.size();
    run_job(s, {rectangle_over(s, tip - Vec3{0.0, 0.0, 0.8e-6}, 4e-6, 4e-6, 2e-7)}, at(100.0));
    EXPECT_GT(s.needle.cuts.size(), cuts);
    EXPECT_FALSE(s.needle.carried);
}

TEST(MillingStep, ANeedleCutOffAboveThePieceLetsItFall) {
    State s = lifted_block();
    const Instant t = at(100.0);
    // Everything of the needle within 12 um of the tip cut away.
    Edit cut;
    cut.kind = EditKind::remove;
    cut.centre = 4e-6 * kNeedleAxis;
    cut.axes = {Vec3{0.0, 0.0, 1.0}, Vec3{1.0, 0.0, 0.0}, Vec3{0.0, 1.0, 0.0}};
    cut.half = {8e-6, 8e-6, 8e-6};
    s.needle.cuts.push_back(cut);
    empty_job(s, t);
    EXPECT_FALSE(s.needle.carried);
    EXPECT_EQ(s.loose_pieces, std::vector<std::uint64_t>{0});
    ASSERT_TRUE(s.needle.event);
    EXPECT_EQ(*s.needle.event,
              "针和块之间的连接被切断了，块没焊住（Pt 要同时盖到块的边和下面的网格上），粘在它碰到的地方");
    // It fell back into its trench and rests there.
    double lowest = 1.0;
    for (const Vec3& v : block_vertices(s.scene->bodies[0])) lowest = std::min(lowest, v.z);
    EXPECT_LT(lowest, kSurface);
}

TEST(MillingStep, APieceCutInTwoLeavesTheFarPartBehind) {
    State s = lifted_block();
    // A slot milled through the piece 2 um from its -x end (as the piece's own edit); the
    // needle's shaft runs off towards +x.
    const Body& b = s.scene->bodies[0];
    Edit slot;
    slot.kind = EditKind::remove;
    slot.centre = b.region.centre - Vec3{2.75e-6, 0.0, 0.0};
    slot.half = {0.25e-6, 5e-6, 2e-5};
    s.scene_mut().body_edits.push_back({0, slot});
    const std::size_t edits = s.scene->edits.size();
    empty_job(s, at(100.0));
    ASSERT_TRUE(s.needle.carried);
    ASSERT_EQ(s.scene->bodies.size(), 2u);
    EXPECT_EQ(s.loose_pieces, std::vector<std::uint64_t>{1});
    EXPECT_EQ(*s.needle.event, "块被切成两截：离针那一截留在了原处");
    // The far part has its own piece edit and the body edits of the whole piece.
    ASSERT_EQ(s.scene->edits.size(), edits + 1);
    EXPECT_EQ(s.scene->edits.back().kind, EditKind::piece);
    EXPECT_EQ(s.scene->edits.back().value, 1u);
    ASSERT_EQ(s.scene->body_edits.size(), 2u);
    EXPECT_EQ(s.scene->body_edits[1].body, 1u);
    // The kept box lies on the +x side of the slot, the far one on its -x side.
    const Edit& kept = s.scene->bodies[0].region;
    const Edit& off = s.scene->bodies[1].region;
    EXPECT_GT(kept.centre.x - kept.half.x, slot.centre.x - 0.5e-6);
    EXPECT_LT(off.centre.x + off.half.x, slot.centre.x + 0.5e-6);
}

}  // namespace
}  // namespace liftout_milling_test
}  // namespace korvel

namespace korvel {
namespace liftout_milling_test {
namespace {

using namespace testing;

TEST(MillingStep, MillingOverAPlacedPieceFollowsThePiece) {
    State s = facing_flat_state();
    // A piece cut out of the block and set down 30 um along +x, 8 um up, on the surface.
    cut_block(s);
    Scene& scene = s.scene_mut();
    const Edit region = box(EditKind::remove, Material::Void, kBlockCentre, kBlockHalf);
    scene.bodies.push_back(Body{region, scene.edits.size(), kIdentityAxes, Vec3{3e-5, 0.0, 8e-6}});
    scene.edits.push_back(region);
    Edit piece = region;
    piece.kind = EditKind::piece;
    piece.value = 0;
    scene.edits.push_back(piece);
    s.ion.blanked = true;
    // A rectangle milled into the piece's top.
    const Vec3 top{kBx + 3e-5, kBy, kSurface + 8e-6};
    const Pattern into_top = rectangle_over(s, top, 2e-6, 2e-6, 1e-6);
    ASSERT_EQ(text_of(run(s, op::StartPatterning{{into_top}, 1.0}, kT0)), "ok");
    const double seconds = s.patterning->total_seconds();
    // While it runs, the view shows the cut in the piece; the state's scene has none yet.
    const StateView mid = s.view(add_seconds(kT0, seconds / 2.0));
    ASSERT_FALSE(mid.scene->body_edits.empty());
    EXPECT_EQ(mid.scene->body_edits[0].body, 0u);
    EXPECT_TRUE(s.scene->body_edits.empty());
    EXPECT_GT(mid.scene->eval_specimen(top - Vec3{0.0, 0.0, 0.1e-6}).d, 0.0);
    // At its end the piece keeps the cut as its own edit, in its as-cut frame.
    s.advance(add_seconds(kT0, seconds + 1.0));
    ASSERT_FALSE(s.patterning);
    ASSERT_FALSE(s.scene->body_edits.empty());
    const Edit& own = s.scene->body_edits[0].edit;
    EXPECT_NEAR(own.centre.x, kBx, 1e-6);
    EXPECT_GT(s.scene->eval_specimen(top - Vec3{0.0, 0.0, 0.1e-6}).d, 0.0);
}

}  // namespace
}  // namespace liftout_milling_test
}  // namespace korvel
