// Each scenario played through the gateway with the operations a trainee sends, until its
// evaluation is done.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "core/gateway/gateway.hpp"
#include "core/imaging/imaging.hpp"
#include "core/instrument/mechanics.hpp"
#include "core/instrument/stage.hpp"
#include "core/training/training.hpp"

#include "tests/support/driving.hpp"
#include "tests/support/trainee.hpp"

namespace korvel {
namespace training_played_test {
namespace {

using Trainee = testing::GatewayTrainee;

TEST(Played, EucentricHeight) {
    Trainee s;
    ASSERT_TRUE(s.gateway().training_start(ScenarioId::eucentric));
    s.settle({Pending::stage});
    EXPECT_FALSE(s.evaluation().done);

    // Up to the eucentric height, then tilted to the column angle.
    StageMove up;
    up.z = s.view().specimen.z;
    up.relative = true;
    ASSERT_EQ(s.run(op::MoveStage{up}), "ok");
    s.settle({Pending::stage});
    StageMove tilt;
    tilt.tilt = s.view().machine.column_angle - s.view().holder.pretilt;
    ASSERT_EQ(s.run(op::MoveStage{tilt}), "ok");
    s.settle({Pending::stage});
    // Focus on the chip and link Z.
    ASSERT_EQ(s.run(op::SetFocus{Beam::electron, s.view().electron.sample_distance}), "ok");
    ASSERT_EQ(s.run(op::LinkZ{}), "ok");

    const Evaluation ev = s.evaluation();
    EXPECT_TRUE(ev.done) << s.failing();
    EXPECT_EQ(ev.checks[0].detail, "Correct");
    EXPECT_EQ(ev.checks[1].detail, "偏离 0.0 µm");
    EXPECT_EQ(ev.checks[2].detail, "52.0°（目标 52.0°）");
    EXPECT_EQ(ev.checks[3].detail, "离焦 0.0 µm");
    EXPECT_EQ(ev.score[0].points, 40.0);
    EXPECT_EQ(ev.score[3].points, 20.0);

    // The score shown from the first moment every check passed, whoever reads the status next;
    // a step off the height afterwards leaves it shown beside the failing check.
    EXPECT_EQ(s.gateway().training_status()->latched, std::optional<Evaluation>(ev));
    StageMove off;
    off.z = 2e-5;
    off.relative = true;
    ASSERT_EQ(s.run(op::MoveStage{off}), "ok");
    s.settle({Pending::stage});
    const auto after = s.gateway().training_status();
    EXPECT_FALSE(after->evaluation.done);
    EXPECT_EQ(after->latched, std::optional<Evaluation>(ev));
    EXPECT_EQ(after->checks_met, std::optional<std::uint32_t>(2));  // the height and the focus lost
}

// The specimen's surface height (holder) under (x, y).
double surface_top(const Scene& scene, double x, double y) {
    double z = 1.6e-4;
    while (scene.eval_specimen({x, y, z}).d > 0.0 && z > 0.0) z -= 1e-8;
    return z;
}

// A lamella standing upright in a cell: the ice over the cell milled off with the ion beam
// square to the surface, a trench on either side of a 200 nm wall, and the wall under the
// electron column's cross from straight above.
TEST(Played, CellLamella) {
    Trainee s;
    ASSERT_TRUE(s.gateway().training_start(ScenarioId::lamella));
    ColumnUpdate blank;
    blank.blanked = true;
    ASSERT_EQ(s.run(op::SetBeam{Beam::ion, blank}), "ok");
    // A cell of grid 1 under the cross.
    const double cx = -5.2e-5;
    const double cy = -4e-5;
    ASSERT_EQ(s.centre_on(cx, cy), "ok");
    const double top = surface_top(*s.view().scene, cx, cy);

    StageMove facing;
    facing.tilt = s.view().machine.column_angle;
    ASSERT_EQ(s.run(op::MoveStage{facing}), "ok");
    s.settle({Pending::stage});
    ASSERT_EQ(s.mill({s.rectangle({cx, cy, top}, 12e-6, 12e-6, 6e-7)}), "ok");
    // The beam's tails take some 70 nm off each face.
    const double half = 1.7e-7;
    ASSERT_EQ(s.mill({s.rectangle({cx, cy + half + 2e-6, top}, 10e-6, 4e-6, 4e-6),
                      s.rectangle({cx, cy - half - 2e-6, top}, 10e-6, 4e-6, 4e-6)}),
              "ok");
    StageMove flat;
    flat.tilt = 0.0;
    ASSERT_EQ(s.run(op::MoveStage{flat}), "ok");
    s.settle({Pending::stage});

    const Evaluation ev = s.evaluation();
    EXPECT_TRUE(ev.done) << s.failing();
    // The thinnest chord runs across the wall, nearly level.
    const auto th = s.gateway().thinnest().value();
    ASSERT_TRUE(th);
    EXPECT_EQ(th->material, Material::Cytoplasm);
    EXPECT_GT(th->thickness, 1.8e-7);
    EXPECT_LT(th->thickness, 2.2e-7);
    EXPECT_GT(th->tilt_from_normal, 1.0);
    EXPECT_EQ(ev.checks[0].detail, "Cytoplasm");
    EXPECT_EQ(ev.score[0].points, 40.0) << ev.score[0].detail;
}

// The lamella milled as a trainee does it on the cold stage: two regular cross-sections at
// speed 1, then two cleaning cross-sections. The frost laid at the second start coats the
// trenches; it must not turn the joins between one cross-section's steps into walls across
// the trench, so the electron column still finds the 200 nm lamella under its cross.
TEST(Played, FrostAfterRoughMillingLeavesTheTrenchOpen) {
    for (const double speed : {1.0, 10.0}) {
        SCOPED_TRACE(speed);
        Trainee s;
        ASSERT_TRUE(s.gateway().training_start(ScenarioId::lamella));
        ColumnUpdate blank;
        blank.blanked = true;
        ASSERT_EQ(s.run(op::SetBeam{Beam::ion, blank}), "ok");
        StageMove there;
        there.x = -6.793e-05;
        there.y = -6.640e-05;
        ASSERT_EQ(s.run(op::MoveStage{there}), "ok");
        s.settle({Pending::stage});
        ASSERT_EQ(s.run(op::SetFocus{Beam::electron, 0.0041457}), "ok");
        ASSERT_EQ(s.run(op::LinkZ{}), "ok");
        StageMove down;
        down.z = 0.004;
        ASSERT_EQ(s.run(op::MoveStage{down}), "ok");
        s.settle({Pending::stage});
        ASSERT_EQ(s.run(op::SetFocus{Beam::electron, 0.004}), "ok");
        StageMove tilt;
        tilt.tilt = -0.40143;
        ASSERT_EQ(s.run(op::MoveStage{tilt}), "ok");
        s.settle({Pending::stage});

        auto cross_section = [](PatternShape shape, double x, double y, double sy, double rotation) {
            Pattern p;
            p.shape = shape;
            p.centre = {x, y};
            p.size = {8e-6, sy};
            p.depth = 2.8e-5;
            p.rotation = rotation;
            p.application = AppFile::ice;
            return p;
        };
        auto mill_at = [&](double current, std::vector<Pattern> patterns) {
            ColumnUpdate u;
            u.current = current;
            ASSERT_EQ(s.run(op::SetBeam{Beam::ion, u}), "ok");
            ASSERT_EQ(s.run(op::StartPatterning{std::move(patterns), speed}), "ok");
            s.settle({Pending::patterning});
        };
        const double pi = std::numbers::pi;
        const PatternShape rough = PatternShape::regular_cross_section;
        const PatternShape polish = PatternShape::cleaning_cross_section;
        mill_at(1e-9, {cross_section(rough, -6.5e-6, 5.0776e-6, 6e-6, 0.0),
                       cross_section(rough, -6.5e-6, -1.5224e-6, 6e-6, pi)});
        mill_at(3e-11, {cross_section(polish, -6.5e-6, 2.1276e-6, 0.5e-6, 0.0),
                        cross_section(polish, -6.5e-6, 1.4276e-6, 0.5e-6, pi)});
        StageMove level;
        level.tilt = 0.0;
        ASSERT_EQ(s.run(op::MoveStage{level}), "ok");
        s.settle({Pending::stage});

        const auto th = s.gateway().thinnest().value();
        ASSERT_TRUE(th);
        EXPECT_GT(th->thickness, 1.9e-7);
        EXPECT_LT(th->thickness, 2.2e-7);
    }
}

// A block cut free, welded to the needle by redeposition, lifted, carried to grid 2, welded to
// a grid bar by redeposition, set down, and the needle retracted.
TEST(Played, TissueLiftOut) {
    Trainee s;
    ASSERT_TRUE(s.gateway().training_start(ScenarioId::lift_out));
    ColumnUpdate blank;
    blank.blanked = true;
    ASSERT_EQ(s.run(op::SetBeam{Beam::ion, blank}), "ok");

    // Focus on the tissue and link Z, so that the needle may come in.
    const double top = surface_top(*s.view().scene, 0.0, 0.0);
    ASSERT_EQ(s.run(op::SetFocus{Beam::electron, s.view().electron.sample_distance}), "ok");
    ASSERT_EQ(s.run(op::LinkZ{}), "ok");

    // Trenches behind and beside the block facing the ion beam, and the undercut from the front.
    StageMove facing;
    facing.tilt = s.view().machine.column_angle;
    ASSERT_EQ(s.run(op::MoveStage{facing}), "ok");
    s.settle({Pending::stage});
    ASSERT_EQ(s.mill({s.rectangle({0.0, 4e-6, top}, 14e-6, 2e-6, 14e-6),
                      s.rectangle({-6e-6, -2e-6, top}, 2e-6, 14e-6, 14e-6)}),
              "ok");
    StageMove flat;
    flat.tilt = 0.0;
    ASSERT_EQ(s.run(op::MoveStage{flat}), "ok");
    s.settle({Pending::stage});
    ASSERT_EQ(s.mill({s.rectangle({0.0, -6.6e-6, top}, 14e-6, 2e-6, 14e-6)}), "ok");

    // The needle down onto the block, welded by milling beside its tip, the last side cut, lifted.
    ASSERT_EQ(s.run(op::NeedleInsert{}), "ok");
    s.settle({Pending::needle});
    ASSERT_EQ(s.needle_to({0.0, -1e-6, top + 3e-6}), "ok");
    ASSERT_EQ(s.needle_to({0.0, -1e-6, top - 2e-6}), "ok");
    const Vec3 tip = s.tip_h();
    ASSERT_EQ(s.mill({s.rectangle({tip.x - 2e-6, tip.y, top}, 2e-6, 2e-6, 1e-6)}), "ok");
    ASSERT_EQ(s.mill({s.rectangle({6e-6, -5e-6, top}, 2e-6, 10e-6, 12e-6)}), "ok");
    ASSERT_EQ(s.run(op::LiftOut{}), "ok");
    EXPECT_TRUE(s.evaluation().checks[0].ok);

    // Up, out, the stage across to grid 2, in again.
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
    EXPECT_FALSE(s.evaluation().checks[1].ok);  // still on the needle

    // Down onto the grid bar, welded by milling the bar in front of the piece's foot.
    auto lowest_corner = [&]() {
        const StateView w = s.view();
        double low = 1.0;
        for (const Vec3& p : block_vertices(w.scene->bodies.at(0))) low = std::min(low, p.z);
        return low;
    };
    Scene grids;
    grids.specimen = s.view().samples;
    const double bar = surface_top(grids, 6e-3, s.tip_h().y);
    ASSERT_EQ(s.needle_to(s.tip_h() - Vec3{0.0, 0.0, lowest_corner() - bar - 2e-6}), "ok");
    ASSERT_EQ(s.needle_to(s.tip_h() - Vec3{0.0, 0.0, lowest_corner() - bar}), "ok");
    StateView v = s.view();
    const Body hanging = v.scene->bodies.at(0);
    const Vec3 foot = testing::foot_of(*v.scene, 0, hanging);
    ASSERT_EQ(s.mill({s.rectangle({foot.x, foot.y - 2.5e-6, bar}, 3e-6, 2e-6, 5e-7)}), "ok");
    ASSERT_EQ(s.run(op::PlaceDown{}), "ok");

    // The needle up and out.
    ASSERT_EQ(s.needle_to(s.tip_h() + Vec3{0.0, 0.0, 3e-5}), "ok");
    EXPECT_FALSE(s.evaluation().checks[2].ok);  // still inserted
    ASSERT_EQ(s.run(op::NeedleRetract{}), "ok");
    s.settle({Pending::needle});

    const Evaluation ev = s.evaluation();
    EXPECT_TRUE(ev.done) << s.failing();
    EXPECT_EQ(ev.score[0].detail, "开阀共 0 s");
    EXPECT_EQ(ev.score[3].points, 30.0);
}

}  // namespace
}  // namespace training_played_test
}  // namespace korvel
