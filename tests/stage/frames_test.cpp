// The chamber-to-holder transform and the chamber parts that limit the stage.

#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "core/instrument/machine.hpp"
#include "core/instrument/stage.hpp"
#include "core/state/state.hpp"

namespace korvel {
namespace stage_frames_test {
namespace {

constexpr double kPi = std::numbers::pi;

void expect_near(Vec3 a, Vec3 b, double tol) {
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

// ---- Transform ----

TEST(StageFrames, EachTurnHasItsSense) {
    // Tilt turns the holder about chamber x, y towards z: the holder's normal leans to -y,
    // towards the ion column.
    SpecimenPose tilted{0.0, 0.0, 0.0, kPi / 2.0, 0.0, 0.0};
    expect_near(holder_dir_to_chamber(tilted, {0.0, 0.0, 1.0}), {0.0, -1.0, 0.0}, 1e-15);
    expect_near(chamber_dir_to_holder(tilted, {0.0, 0.0, 1.0}), {0.0, 1.0, 0.0}, 1e-15);
    // Rotation turns the holder about its normal, x towards y.
    SpecimenPose turned{0.0, 0.0, 0.0, 0.0, kPi / 2.0, 0.0};
    expect_near(holder_dir_to_chamber(turned, {1.0, 0.0, 0.0}), {0.0, 1.0, 0.0}, 1e-15);
    // Pretilt is applied in the holder, before the rotation: with the holder turned by 90
    // degrees the pretilted normal leans along chamber +x.
    SpecimenPose pretilted{0.0, 0.0, 0.0, 0.0, kPi / 2.0, kPi / 2.0};
    expect_near(holder_dir_to_chamber(pretilted, {0.0, 0.0, 1.0}), {1.0, 0.0, 0.0}, 1e-15);
    // The translation is taken before the tilt: the holder origin sits at Rx(tilt)(x, y, z).
    SpecimenPose moved{0.001, 0.002, -0.003, kPi / 2.0, 0.3, 0.2};
    expect_near(holder_to_chamber(moved, {0.0, 0.0, 0.0}), {0.001, 0.003, 0.002}, 1e-15);
    expect_near(chamber_to_holder(moved, {0.001, 0.003, 0.002}), {0.0, 0.0, 0.0}, 1e-15);
}

TEST(StageFrames, RoundTripsBothWays) {
    const std::vector<SpecimenPose> poses = {
        {0.0, 0.0, -1.5e-4, 0.0, 0.0, 0.0},
        {0.012, -0.004, 0.002, 0.9075712110370514, 0.7, 0.0},
        {-0.05, 0.03, -0.0002, -0.6632251157578452, -3.0, 0.6108652381980153},
        {0.001, 0.001, 0.001, 1.5760323145508794, kPi, -1.2217304763960306},
    };
    const std::vector<Vec3> points = {{0.0, 0.0, 0.0},
                                      {1e-3, -2e-3, 4e-3},
                                      {-0.01, 0.02, -0.005},
                                      {3e-6, 7e-6, -1e-6}};
    for (const SpecimenPose& pose : poses) {
        for (const Vec3& p : points) {
            expect_near(holder_to_chamber(pose, chamber_to_holder(pose, p)), p, 1e-16);
            expect_near(chamber_to_holder(pose, holder_to_chamber(pose, p)), p, 1e-16);
            expect_near(holder_dir_to_chamber(pose, chamber_dir_to_holder(pose, p)), p, 1e-16);
            // Directions turn like the difference of two points.
            const Vec3 a = chamber_to_holder(pose, p);
            const Vec3 b = chamber_to_holder(pose, {0.0, 0.0, 0.0});
            expect_near(chamber_dir_to_holder(pose, p), a - b, 1e-16);
        }
    }
}

TEST(StageFrames, InitialSpecimenSitsBelowTheEucentricPoint) {
    const State s = State::create(Instant{0});
    const SpecimenPose pose = s.specimen_pose(Instant{0});
    EXPECT_NEAR(pose.z, -1.5e-4, 1e-15);
    EXPECT_EQ(pose.z, 0.004 - (0.03183 - 0.02768));
    EXPECT_EQ(s.stage.holder.name, "Korvel holder");
}

// ---- Hazard points ----

TEST(StageHazards, ListOrderCountsAndPlaces) {
    const Machine m = default_machine();
    const std::vector<HazardPoint> bare = stage_hazards(m, false, std::nullopt);
    ASSERT_EQ(bare.size(), 50u);  // 1 + 3 x 12 pole piece, 1 + 12 ion lens
    for (std::size_t i = 0; i < 37; ++i) EXPECT_EQ(bare[i].part, TouchedPart::sem_pole_piece);
    for (std::size_t i = 37; i < 50; ++i) EXPECT_EQ(bare[i].part, TouchedPart::fib_lens);
    // Pole piece: the lens point, then rings starting along +y and turning towards -x.
    EXPECT_EQ(bare[0].point, (Vec3{0.0, 0.0, 0.004}));
    expect_near(bare[1].point, {0.0, 0.001, 0.004}, 1e-18);
    expect_near(bare[4].point, {-0.001, 0.0, 0.004}, 1e-18);
    expect_near(bare[13].point, {0.0, 0.002, 0.004}, 1e-18);
    expect_near(bare[25 + 9].point, {0.003, 0.0, 0.004}, 1e-18);
    for (std::size_t i = 1; i < 37; ++i) {
        EXPECT_EQ(bare[i].point.z, 0.004);
        const double r = std::hypot(bare[i].point.x, bare[i].point.y);
        EXPECT_NEAR(r, 0.001 * double((i - 1) / 12 + 1), 1e-15);
    }
    // Ion lens on its axis at the ion working distance; the ring lies across the beam.
    const double a = m.column_angle;
    const Vec3 lens{0.0, -0.0165 * std::sin(a), 0.0165 * std::cos(a)};
    EXPECT_EQ(bare[37].point, lens);
    const Vec3 beam{0.0, std::sin(a), -std::cos(a)};
    for (std::size_t i = 38; i < 50; ++i) {
        const Vec3 d = bare[i].point - lens;
        EXPECT_NEAR(length(d), 0.002, 1e-15);
        EXPECT_NEAR(dot(d, beam), 0.0, 1e-15);
    }
    expect_near(bare[38].point, lens + 0.002 * Vec3{0.0, -std::cos(a), -std::sin(a)}, 1e-18);

    // Gas nozzle, then the needle from its tip up the shaft.
    const Vec3 tip{1e-4, -2e-4, 3e-4};
    const std::vector<HazardPoint> all = stage_hazards(m, true, tip);
    ASSERT_EQ(all.size(), 62u);
    for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(all[i].point, bare[i].point);
    EXPECT_EQ(all[50].part, TouchedPart::gis_nozzle);
    EXPECT_EQ(all[50].point, (Vec3{-1.3823459521820322e-4, 1.3823459521820322e-4, 1.5582808915506544e-4}));
    expect_near(all[55].point, {-0.0015205805474002355, 0.0015205805474002355, 0.00171410898070572}, 1e-18);
    EXPECT_EQ(all[56].part, TouchedPart::easylift_needle);
    EXPECT_EQ(all[56].point, tip);
    expect_near(all[61].point, tip + 0.001 * kNeedleAxis, 1e-18);

    const std::vector<HazardPoint> needle_only = stage_hazards(m, false, tip);
    ASSERT_EQ(needle_only.size(), 56u);
    EXPECT_EQ(needle_only[50].part, TouchedPart::easylift_needle);
}

}  // namespace
}  // namespace stage_frames_test
}  // namespace korvel
