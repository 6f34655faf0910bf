// A whole cryo lift-out of tissue, through the gateway as the page and the remote service drive
// it: the needle in, the block cut and welded by redeposition, the neck test, the lift, the carry
// with a bend, and the set-down on grid 2; then the same recording replayed through restore.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/gateway/gateway.hpp"
#include "core/imaging/imaging.hpp"
#include "core/instrument/liftout.hpp"
#include "core/instrument/mechanics.hpp"
#include "imaging/png.hpp"
#include "json/recording.hpp"
#include "tests/liftout/support.hpp"

#include "tests/support/driving.hpp"

namespace korvel {
namespace liftout_story_test {
namespace {

using testing::kUm;

class Story : public testing::TraineeHands<Story> {
public:
    Story() : gw_(State::create(monotonic_now())) {}

    Gateway& gateway() { return gw_; }

    std::string run(const Operation& op) {
        Result<Outcome> r = gw_.operate(op);
        if (!r) return r.error().text();
        last_ = r.value().state();
        return "ok";
    }
    StateView view() {
        EXPECT_EQ(run(op::GetState{}), "ok");
        return last_;
    }
    void settle(std::vector<Pending> which = {}) { EXPECT_EQ(run(op::FastForward{std::move(which)}), "ok"); }

    StateView last_;

private:
    Gateway gw_;
};

std::filesystem::path output_folder() {
    if (const char* dir = std::getenv("KORVEL_TEST_OUTPUT")) return dir;
    return std::filesystem::path(__FILE__).parent_path().parent_path() / "output";
}

// Grabs an electron and an ion image of the needle and its piece, 60 um wide, writes them as
// PNG files and checks that they are not blank.
void grab_and_write(Gateway& gw, const std::string& name) {
    // Focused on the specimen under the centre, the ion beam unblanked for its image only.
    Result<Outcome> now = gw.operate(op::GetState{});
    ASSERT_TRUE(now);
    ASSERT_TRUE(gw.operate(op::SetFocus{Beam::electron, now.value().state().electron.sample_distance}));
    ColumnUpdate blanked;
    for (Beam beam : {Beam::electron, Beam::ion}) {
        ASSERT_TRUE(gw.operate(op::SetFieldWidth{beam, 6e-5}));
        if (beam == Beam::ion) {
            blanked.blanked = false;
            ASSERT_TRUE(gw.operate(op::SetBeam{Beam::ion, blanked}));
        }
        ImageRequest request;
        request.beam = beam;
        request.width = 144;
        request.height = 96;
        Result<GrabbedImage> image = gw.grab_image(request);
        ASSERT_TRUE(image) << image.error().text();
        const GrabbedImage& g = image.value();
        ASSERT_TRUE(g.state.scene->needle);
        std::filesystem::create_directories(output_folder());
        const std::string file = name + (beam == Beam::electron ? "_electron.png" : "_ion.png");
        ASSERT_TRUE(test_png::write_png_gray((output_folder() / file).string(), g.width, g.height, g.pixels));
        // More than noise: the column means differ where the needle and the piece are.
        std::vector<double> columns(g.width, 0.0);
        for (std::uint32_t y = 0; y < g.height; ++y) {
            for (std::uint32_t x = 0; x < g.width; ++x) columns[x] += g.pixels[y * g.width + x];
        }
        const auto [lo, hi] = std::minmax_element(columns.begin(), columns.end());
        EXPECT_GT((*hi - *lo) / g.height, 10.0) << file;
    }
    blanked.blanked = true;
    ASSERT_TRUE(gw.operate(op::SetBeam{Beam::ion, blanked}));
}

bool near(double a, double b) {
    return std::fabs(a - b) <= 1e-9 * std::max({std::fabs(a), std::fabs(b), 1e-6});
}

void expect_near(Vec3 a, Vec3 b, const char* what) {
    EXPECT_TRUE(near(a.x, b.x) && near(a.y, b.y) && near(a.z, b.z))
        << what << ": " << a.x << " " << a.y << " " << a.z << " vs " << b.x << " " << b.y << " " << b.z;
}

// The lift-out outcome of two views: the pieces where they lie, the scene's edits, and the needle.
void expect_same_outcome(const StateView& a, const StateView& b) {
    ASSERT_EQ(a.scene->bodies.size(), b.scene->bodies.size());
    for (std::size_t i = 0; i < a.scene->bodies.size(); ++i) {
        const Body& x = a.scene->bodies[i];
        const Body& y = b.scene->bodies[i];
        EXPECT_EQ(x.prefix, y.prefix);
        expect_near(x.region.centre, y.region.centre, "region centre");
        expect_near(x.region.half, y.region.half, "region half");
        for (std::size_t k = 0; k < 3; ++k) expect_near(x.rotation[k], y.rotation[k], "rotation");
        expect_near(x.translation, y.translation, "translation");
    }
    // Frost grows with the clock, which the two gateways read at different instants: its
    // uncommitted layer is left out of the comparison.
    auto committed = [](const StateView& v) {
        std::vector<Edit> out = v.scene->edits;
        if (!out.empty() && out.back().kind == EditKind::coat && out.back().material == Material::Ice) {
            out.pop_back();
        }
        return out;
    };
    const std::vector<Edit> ea = committed(a);
    const std::vector<Edit> eb = committed(b);
    ASSERT_EQ(ea.size(), eb.size());
    for (std::size_t i = 0; i < ea.size(); ++i) {
        const Edit& x = ea[i];
        const Edit& y = eb[i];
        EXPECT_EQ(x.kind, y.kind) << i;
        EXPECT_EQ(x.material, y.material) << i;
        expect_near(x.centre, y.centre, "edit centre");
        expect_near(x.half, y.half, "edit half");
        if (x.kind == EditKind::coat) {
            EXPECT_TRUE(near(x.thickness(), y.thickness())) << i;
        }
    }
    EXPECT_EQ(a.scene->body_edits.size(), b.scene->body_edits.size());
    const ManipulatorState& m = a.manipulator;
    const ManipulatorState& n = b.manipulator;
    EXPECT_EQ(m.status, n.status);
    expect_near(m.tip, n.tip, "tip");
    EXPECT_EQ(m.carrying, n.carrying);
    EXPECT_EQ(m.touch, n.touch);
    EXPECT_EQ(m.adaptor, n.adaptor);
    EXPECT_EQ(m.event, n.event);
    EXPECT_EQ(m.rotation, n.rotation);
    ASSERT_EQ(a.scene->needle.has_value(), b.scene->needle.has_value());
}

// The tissue's surface height (holder) under (x, y).
double tissue_top(const Scene& scene, double x, double y) {
    double z = 1.6e-4;
    while (scene.eval_specimen({x, y, z}).d > 0.0 && z > 0.0) z -= 1e-8;
    return z;
}

TEST(LiftOutStory, TissueFromGridOneToGridTwo) {
    Story s;
    SpecimenConfig samples;
    samples.grid1.load = Load::tissue;
    ASSERT_EQ(s.run(op::SetSamples{samples, false}), "ok");
    // The ion beam blanked between jobs, so that imaging does not wear the block away.
    ColumnUpdate blank;
    blank.blanked = true;
    ASSERT_EQ(s.run(op::SetBeam{Beam::ion, blank}), "ok");

    // ---- The block: 10 x 6 um, its top round (0, 0), cut at the column angle and at tilt 0 ----
    const Scene& bare = *s.view().scene;
    const double top = tissue_top(bare, 0.0, 0.0);
    // Without the Z link the needle stays out.
    EXPECT_EQ(
        s.run(op::NeedleInsert{}),
        "EasyLift 插不进去：Z 还没正确链接：先在样品上对好焦，再按 Link Z to FWD（状态要变成「粗略」或「正确」）");

    // Focus on the tissue and link Z.
    ASSERT_EQ(s.run(op::SetFocus{Beam::electron, s.view().electron.sample_distance}), "ok");
    ASSERT_EQ(s.run(op::LinkZ{}), "ok");
    EXPECT_EQ(s.view().link, LinkState::correct);

    // Facing the ion beam: the back wall and the -x end, straight down.
    StageMove facing;
    facing.tilt = s.view().machine.column_angle;
    ASSERT_EQ(s.run(op::MoveStage{facing}), "ok");
    s.settle({Pending::stage});
    ASSERT_EQ(s.mill({s.rectangle({0.0, 4e-6, top}, 14e-6, 2e-6, 14e-6),
                      s.rectangle({-6e-6, -2e-6, top}, 2e-6, 14e-6, 14e-6)}),
              "ok");
    // Back at tilt 0 the ion beam comes in at the column angle: a slot from the front passes
    // under the block and meets the back wall.
    StageMove flat;
    flat.tilt = 0.0;
    ASSERT_EQ(s.run(op::MoveStage{flat}), "ok");
    s.settle({Pending::stage});
    const Vec3 dir = scan_setup(s.view(), ImageRequest{Beam::ion, 1, 1, std::nullopt, std::nullopt}).dir;
    EXPECT_GT(dir.y, 0.7);  // towards +y, 52 degrees from the vertical
    ASSERT_EQ(s.mill({s.rectangle({0.0, -6.6e-6, top}, 14e-6, 2e-6, 14e-6)}), "ok");

    // ---- The needle ----
    ASSERT_EQ(s.run(op::NeedleInsert{}), "ok");
    EXPECT_EQ(s.run(op::NeedleMove{0.0, 0.0, 0.0, false}),
              "针还没插到位：等插入完成（或再按一次插入）再移动");
    s.settle({Pending::needle});
    // Above the block, then down onto it: the travel stops at the surface.
    ASSERT_EQ(s.needle_to({0.0, -1e-6, top + 3e-6}), "ok");
    ASSERT_EQ(s.needle_to({0.0, -1e-6, top - 2e-6}), "ok");
    StateView v = s.view();
    EXPECT_TRUE(v.manipulator.touch);
    ASSERT_TRUE(v.manipulator.clearance);
    EXPECT_LT(std::fabs(*v.manipulator.clearance), 0.2e-6);

    // Not welded yet.
    EXPECT_EQ(s.run(op::LiftOut{}).rfind("针和块之间没焊上", 0), 0u);

    // Weld by redeposition: mill beside the tip.
    const Vec3 tip = s.tip_h();
    ASSERT_EQ(s.mill({s.rectangle({tip.x - 2e-6, tip.y, top}, 2e-6, 2e-6, 1e-6)}), "ok");
    // The +x end still joins the block: the neck test breaks the weld.
    const std::size_t edits_before = s.view().scene->edits.size();
    const std::string first = s.run(op::LiftOut{});
    EXPECT_EQ(first.rfind("焊点断了：块还有约 ", 0), 0u) << first;
    EXPECT_NE(first.find("。把四周和底部切干净后重新焊再提"), std::string::npos);
    // The broken weld was cut away although the lift-out was refused.
    v = s.view();
    ASSERT_EQ(v.scene->edits.size(), edits_before + 1);
    EXPECT_EQ(v.scene->edits.back().kind, EditKind::remove);
    EXPECT_EQ(v.scene->edits.back().material, Material::Ice);
    EXPECT_FALSE(v.manipulator.carrying);

    // Weld again, and cut the +x end: a slot along the beam, from the front of the block.
    ASSERT_EQ(s.mill({s.rectangle({tip.x - 2e-6, tip.y, top}, 2e-6, 2e-6, 1e-6)}), "ok");
    ASSERT_EQ(s.mill({s.rectangle({6e-6, -5e-6, top}, 2e-6, 10e-6, 12e-6)}), "ok");
    ASSERT_EQ(s.run(op::LiftOut{}), "ok");
    v = s.view();
    EXPECT_FALSE(v.manipulator.event);  // cut free: nothing to tear
    ASSERT_TRUE(v.manipulator.load);
    EXPECT_GT(v.manipulator.load->mass, 0.0);
    EXPECT_GE(v.manipulator.load->force_capacity, kContactForce);
    ASSERT_EQ(v.scene->bodies.size(), 1u);

    // ---- The carry: up, across, and pressed onto the tissue beside the trench: it bends ----
    const Vec3 lifted = s.tip_h() + Vec3{0.0, 0.0, 2e-5};
    ASSERT_EQ(s.needle_to(lifted), "ok");
    grab_and_write(s.gateway(), "lift_out_carried");
    ASSERT_EQ(s.needle_to(lifted + Vec3{4e-5, 0.0, 0.0}), "ok");
    auto lowest_corner = [&]() {
        const StateView w = s.view();
        const Body& b = w.scene->bodies.at(0);
        double low = 1.0;
        for (const Vec3& p : block_vertices(b)) low = std::min(low, p.z);
        return low;
    };
    const double floor_x = tissue_top(*v.scene, lifted.x + 4e-5, lifted.y);
    const Vec3 over = s.tip_h();
    ASSERT_EQ(s.needle_to(over - Vec3{0.0, 0.0, lowest_corner() - floor_x + 1e-6}), "ok");
    v = s.view();
    // The redeposited ice cannot take the bending moment: the piece swings up about the weld and
    // the needle goes on.
    ASSERT_TRUE(v.manipulator.event);
    EXPECT_EQ(v.manipulator.event->rfind("块碰到下面，绕焊点转了 ", 0), 0u) << *v.manipulator.event;
    ASSERT_TRUE(v.manipulator.load);
    EXPECT_GT(v.manipulator.load->swung, 0.0);
    EXPECT_LT(v.manipulator.load->swung, 0.5);
    EXPECT_FALSE(v.manipulator.touch);

    // ---- To grid 2: up, out, the stage across, in again ----
    ASSERT_EQ(s.needle_to(s.tip_h() + Vec3{0.0, 0.0, 2e-5}), "ok");
    const double parked_x = s.tip_h().x;
    ASSERT_EQ(s.run(op::NeedleRetract{}), "ok");
    s.settle({Pending::needle});
    StageMove across;
    across.x = -(6e-3 - parked_x);
    across.relative = true;
    ASSERT_EQ(s.run(op::MoveStage{across}), "ok");
    s.settle({Pending::stage});

    ASSERT_EQ(s.run(op::NeedleInsert{}), "ok");
    s.settle({Pending::needle});
    v = s.view();
    ASSERT_TRUE(v.manipulator.carrying);
    EXPECT_NEAR(s.tip_h().x, 6e-3, 1e-9);  // back where it was parked, now over grid 2
    // The grid bar's top under the piece: its film, 20 nm of carbon.
    Scene grids;
    grids.specimen = samples;
    const double bar = tissue_top(grids, 6e-3, s.tip_h().y);
    ASSERT_EQ(s.needle_to(s.tip_h() - Vec3{0.0, 0.0, lowest_corner() - bar - 2e-6}), "ok");
    ASSERT_EQ(s.needle_to(s.tip_h() - Vec3{0.0, 0.0, lowest_corner() - bar}), "ok");
    EXPECT_NEAR(lowest_corner(), bar, 1e-9);
    v = s.view();
    // Where the piece's material comes nearest the bar.
    const Body hanging = v.scene->bodies.at(0);
    Vec3 foot{0.0, 0.0, 1.0};
    const Edit& r = hanging.region;
    for (int i = 0; i <= 40; ++i) {
        for (int j = 0; j <= 40; ++j) {
            for (int k = 0; k <= 40; ++k) {
                const Vec3 q = r.centre + ((i / 20.0 - 1.0) * r.half.x) * r.axes[0] +
                               ((j / 20.0 - 1.0) * r.half.y) * r.axes[1] +
                               ((k / 20.0 - 1.0) * r.half.z) * r.axes[2];
                const Vec3 p = q.x * hanging.rotation[0] + q.y * hanging.rotation[1] +
                               q.z * hanging.rotation[2] + hanging.translation;
                if (v.scene->eval_body(0, hanging, p).d < 0.0 && p.z < foot.z) foot = p;
            }
        }
    }
    ASSERT_LT(foot.z - bar, 1e-6);
    // Not welded to the grid yet.
    EXPECT_EQ(s.run(op::PlaceDown{}), "先用 Pt 沉积把块焊到载网上，再放下");
    // Weld by redeposition: mill the bar just in front of the piece's foot.
    ASSERT_EQ(s.mill({s.rectangle({foot.x, foot.y - 2.5e-6, bar}, 3e-6, 2e-6, 5e-7)}), "ok");
    v = s.view();
    EXPECT_EQ(v.manipulator.event.value_or(""), "块已焊到下面的网格上：可以用 FIB 切断针和块的连接了");
    const Body on_grid = v.scene->bodies.at(0);
    ASSERT_EQ(s.run(op::PlaceDown{}), "ok");
    v = s.view();
    EXPECT_FALSE(v.manipulator.carrying);
    EXPECT_FALSE(v.manipulator.load);
    EXPECT_EQ(v.scene->bodies.at(0), on_grid);
    // The needle leaves; the piece stays on the bar.
    ASSERT_EQ(s.needle_to(s.tip_h() + Vec3{0.0, 0.0, 1e-5}), "ok");
    v = s.view();
    EXPECT_EQ(v.scene->bodies.at(0), on_grid);

    // ---- The recording, saved and read back, replays to the same outcome ----
    const Recording recording = s.gateway().recording_current();
    const auto refused = std::count_if(recording.ops.begin(), recording.ops.end(),
                                       [](const Recorded& entry) { return entry.error.has_value(); });
    EXPECT_EQ(refused, 5);
    const std::string text = json::serialize_recording_pretty(recording);
    const Result<Recording, json::JsonError> file = json::deserialize_recording_text(text);
    ASSERT_TRUE(file.ok()) << file.error().text();
    Gateway replayed(State::create(monotonic_now()));
    ASSERT_TRUE(replayed.restore(*file, file->ops.size()));
    Result<Outcome> again = replayed.operate(op::GetState{});
    ASSERT_TRUE(again);
    const StateView back = again.value().state();
    const StateView o = s.view();
    expect_same_outcome(o, back);
}

}  // namespace
}  // namespace liftout_story_test
}  // namespace korvel
