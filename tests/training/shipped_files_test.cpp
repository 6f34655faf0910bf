// The scenarios shipped as files beside the built-in ones, each played to done through the
// gateway with the operations a trainee sends.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/instrument/stage.hpp"
#include "tests/support/trainee.hpp"

namespace korvel {
namespace training_shipped_files_test {
namespace {

using testing::centre_ray_at;
using testing::GatewayTrainee;
using testing::surface_top;

// The electron stigmator setting that leaves no astigmatism.
constexpr std::array<double, 2> kElectronStigmatorBest{0.0057, -0.0031};
// The ion column's own offset of its image centre (scan axes at scan rotation 0).
constexpr std::array<double, 2> kIonOffset{6.5e-6, -4e-6};

TEST(ShippedScenarios, SemImaging) {
    GatewayTrainee s;
    s.start("sem_imaging");
    s.settle({Pending::stage});
    EXPECT_FALSE(s.evaluation().done);

    ASSERT_EQ(s.run(op::SetFieldWidth{Beam::electron, 2e-5}), "ok");
    ASSERT_EQ(s.run(op::SetFocus{Beam::electron, s.view().electron.sample_distance}), "ok");
    ColumnUpdate stigmate;
    stigmate.stigmator = kElectronStigmatorBest;
    ASSERT_EQ(s.run(op::SetBeam{Beam::electron, stigmate}), "ok");

    const Evaluation ev = s.evaluation();
    EXPECT_TRUE(ev.done) << s.failing();
    EXPECT_EQ(ev.score[0].points, 40.0) << ev.score[0].detail;
}

// At difficulty 2 the seed throws stigmator, beam shift, scan rotation and levels off; the
// column's own controls put each right.
TEST(ShippedScenarios, SemImagingWithItsFaultsCorrected) {
    GatewayTrainee s;
    s.start("sem_imaging", 11, 2);
    s.settle({Pending::stage});
    const StateView faulty = s.view();
    EXPECT_NE(faulty.electron.beam_shift, (std::array<double, 2>{0.0, 0.0}));
    EXPECT_NE(faulty.electron.scan_rotation, 0.0);

    ASSERT_EQ(s.run(op::SetFieldWidth{Beam::electron, 2e-5}), "ok");
    ColumnUpdate fix;
    fix.stigmator = kElectronStigmatorBest;
    fix.beam_shift = std::array<double, 2>{0.0, 0.0};
    fix.scan_rotation = 0.0;
    ASSERT_EQ(s.run(op::SetBeam{Beam::electron, fix}), "ok");
    ASSERT_EQ(s.run(op::SetFocus{Beam::electron, s.view().electron.sample_distance}), "ok");
    EXPECT_TRUE(s.evaluation().done) << s.failing();
}

TEST(ShippedScenarios, Coincidence) {
    GatewayTrainee s;
    s.start("coincidence", 5, 1);
    s.settle({Pending::stage});
    s.to_eucentric();
    s.tilt_to(s.view().machine.column_angle - s.view().holder.pretilt);
    EXPECT_FALSE(s.evaluation().checks[2].ok);  // the ion beam looks elsewhere

    // The ion beam shift takes out the column's own offset and the drawn misalignment.
    const Vec2 drawn = s.view().machine.condition.ion_misalignment;
    EXPECT_NE(drawn, Vec2{});
    ColumnUpdate shift;
    shift.beam_shift = std::array<double, 2>{-(kIonOffset[0] + drawn.x), -(kIonOffset[1] + drawn.y)};
    ASSERT_EQ(s.run(op::SetBeam{Beam::ion, shift}), "ok");

    const Evaluation ev = s.evaluation();
    EXPECT_TRUE(ev.done) << s.failing();
    EXPECT_GT(ev.score[0].points, 30.0) << ev.score[0].detail;
}

TEST(ShippedScenarios, PlatinumProtectionAtRoomTemperature) {
    GatewayTrainee s;
    s.start("pt_protect");
    s.settle({Pending::stage});
    // The ion beam blanked while it waits, or it wears its field away.
    ColumnUpdate blank;
    blank.blanked = true;
    ASSERT_EQ(s.run(op::SetBeam{Beam::ion, blank}), "ok");

    // Warm the stage up: no nitrogen.
    CryoUpdate warm;
    warm.n2_flow = 0.0;
    ASSERT_EQ(s.run(op::SetCryo{warm}), "ok");
    s.settle({Pending::cryo, Pending::gis_heating});
    EXPECT_TRUE(s.evaluation().checks[0].ok) << s.failing();

    // The gas in, a deposition pattern on the cross, the gas out.
    GasUpdate in;
    in.insert = true;
    ASSERT_EQ(s.run(op::SetGas{Gas::pt_dep, in}), "ok");
    s.settle();
    const StateView v = s.view();
    const Vec3 cross = centre_ray_at(v, Beam::electron, 0.0);
    const double top = surface_top(*v.scene, cross.x, cross.y);
    Pattern deposit = s.rectangle({cross.x, cross.y, top}, 4e-6, 4e-6, 5e-7);
    deposit.gas = Gas::pt_dep;
    deposit.application = AppFile::pt_dep;
    ASSERT_EQ(s.mill({deposit}), "ok");
    GasUpdate out;
    out.insert = false;
    ASSERT_EQ(s.run(op::SetGas{Gas::pt_dep, out}), "ok");
    s.settle();

    const Evaluation ev = s.evaluation();
    EXPECT_TRUE(ev.done) << s.failing();
    EXPECT_GT(ev.score[0].points, 20.0) << ev.score[0].detail;
}

TEST(ShippedScenarios, CryoCoat) {
    GatewayTrainee s;
    s.start("cryo_coat");
    ASSERT_EQ(s.run(op::SputterCoat{20.0, 10.0}), "ok");

    // The warm gas in, its valve open for as long as a stage turn takes, then out.
    s.settle({Pending::gis_heating});
    GasUpdate in;
    in.insert = true;
    ASSERT_EQ(s.run(op::SetGas{Gas::pt_dep, in}), "ok");
    s.settle();
    GasUpdate open;
    open.open = true;
    ASSERT_EQ(s.run(op::SetGas{Gas::pt_dep, open}), "ok");
    StageMove turn;
    turn.rotation = 1.5;
    turn.relative = true;
    ASSERT_EQ(s.run(op::MoveStage{turn}), "ok");
    s.settle({Pending::stage});
    GasUpdate shut;
    shut.open = false;
    shut.insert = false;
    ASSERT_EQ(s.run(op::SetGas{Gas::pt_dep, shut}), "ok");
    s.settle();

    const Evaluation ev = s.evaluation();
    EXPECT_TRUE(ev.done) << s.failing();
    EXPECT_EQ(ev.score[0].points, 40.0) << ev.score[0].detail;
}

// A cell of grid 1 cut open in front of its middle: the electron beam, tilted with the stage,
// looks into the cut at the face it left.
TEST(ShippedScenarios, CrossSection) {
    GatewayTrainee s;
    s.start("cross_section");
    s.tilt_to(s.view().machine.column_angle);
    ColumnUpdate blank;
    blank.blanked = true;
    ASSERT_EQ(s.run(op::SetBeam{Beam::ion, blank}), "ok");

    // A cell of grid 1 and the ice over it.
    const double cx = -5.2e-5;
    const double cy = -4e-5;
    const double top = surface_top(*s.view().scene, cx, cy);
    EXPECT_FALSE(s.evaluation().checks[1].ok);

    // Cut away everything in front of the cell's middle, on the side the electron beam comes from.
    ASSERT_EQ(s.mill({s.rectangle({cx, cy + 3e-6, top}, 6e-6, 6e-6, 6e-6)}), "ok");

    // The electron axis onto the face, halfway up the cell.
    for (int i = 0; i < 2; ++i) {
        const Vec3 at = centre_ray_at(s.view(), Beam::electron, 2e-6);
        s.shift_stage(at.x - cx, at.y - (cy + 1e-7));
    }

    const Evaluation ev = s.evaluation();
    EXPECT_TRUE(ev.done) << s.failing();
}

}  // namespace
}  // namespace training_shipped_files_test
}  // namespace korvel
