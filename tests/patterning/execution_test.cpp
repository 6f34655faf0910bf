// A planned job in time: its progress, the edits it has made by an instant, and the charge
// its milling patterns have spent.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "patterning/support.hpp"

namespace korvel {
namespace patterning_execution_test {
namespace {

using namespace testing;

constexpr double kInf = std::numeric_limits<double>::infinity();

// A plan over flat ground straight down the holder's z axis with its surface at z = 0.
PatternPlan flat_plan(PatternShape shape, double seconds, double result_depth, double sx = 1e-5,
                      double sy = 8e-6) {
    PatternPlan plan;
    plan.pattern = pattern(shape, sx, sy, std::fabs(result_depth));
    plan.estimate.seconds = seconds;
    plan.estimate.result_depth = result_depth;
    plan.axis_x = {1.0, 0.0, 0.0};
    plan.axis_y = {0.0, 1.0, 0.0};
    plan.dir = {0.0, 0.0, -1.0};
    plan.probe_diameter = 1e-7;
    plan.material = static_cast<std::int32_t>(Material::Silicon);
    plan.half_length = sx / 2.0;
    plan.half_width = sy / 2.0;
    return plan;
}

PatterningJob job_of(std::vector<PatternPlan> plans, double speed = 1.0) {
    PatterningJob job;
    job.plans = std::move(plans);
    job.start = kT0;
    job.speed = speed;
    job.current = 2e-9;
    job.species = IonSpecies::ga;
    return job;
}

// Depth of a removal box below the surface (its bottom; the box reaches 50 um above).
double bottom_of(const Edit& e) { return -(e.centre.z - e.half.z); }

TEST(JobProgress, ThroughTheTimeline) {
    const PatterningJob job = job_of(
        {flat_plan(PatternShape::rectangle, 10.0, 1e-6), flat_plan(PatternShape::rectangle, 30.0, 1e-6)});
    struct Case {
        double when;
        std::uint32_t current;
        double current_progress;
        double progress;
        double elapsed;
    };
    for (const Case& c : std::vector<Case>{{0.0, 0, 0.0, 0.0, 0.0},
                                           {-5.0, 0, 0.0, 0.0, 0.0},  // before the start
                                           {5.0, 0, 0.5, 0.125, 5.0},
                                           {10.0, 1, 0.0, 0.25, 10.0},  // a boundary starts the next
                                           {25.0, 1, 0.5, 0.625, 25.0},
                                           {1000.0, 1, 1.0, 1.0, 40.0}}) {
        SCOPED_TRACE(c.when);
        const Instant t = c.when < 0 ? kT0 - nanos_from_seconds(-c.when) : at(c.when);
        const PatterningProgress p = job.progress(t);
        EXPECT_EQ(p.count, 2u);
        EXPECT_EQ(p.current, c.current);
        EXPECT_DOUBLE_EQ(p.current_progress, c.current_progress);
        EXPECT_DOUBLE_EQ(p.progress, c.progress);
        EXPECT_DOUBLE_EQ(p.elapsed, c.elapsed);
        EXPECT_EQ(p.total, 40.0);
    }
    EXPECT_TRUE(job.edits_at(kT0).empty());
    EXPECT_TRUE(job.mill_exposures(kT0).empty());
    // At the boundary pattern 0 is complete and pattern 1 has not begun.
    const std::vector<Edit> at_boundary = job.edits_at(at(10.0));
    ASSERT_EQ(at_boundary.size(), 1u);
    EXPECT_NEAR(bottom_of(at_boundary[0]), 1e-6, 1e-15);
    EXPECT_FALSE(job.complete_at(at(39.9)));
    EXPECT_TRUE(job.complete_at(at(40.0)));

    // At speed 100 one second is 100 s of beam time.
    const PatterningJob fast = job_of({flat_plan(PatternShape::rectangle, 400.0, 1e-6)}, 100.0);
    EXPECT_DOUBLE_EQ(fast.progress(at(1.0)).progress, 0.25);

    // A job without positive time is complete from its start, never NaN.
    const PatterningJob empty = job_of({flat_plan(PatternShape::rectangle, 0.0, 1e-6)});
    EXPECT_TRUE(empty.complete_at(kT0));
    EXPECT_EQ(empty.progress(kT0).progress, 1.0);
}

TEST(JobEdits, RectangleRowRuns) {
    PatternPlan plan = flat_plan(PatternShape::rectangle, 10.0, 2e-6);
    // Flat ground at g = 0.5: one box, half the depth.
    std::vector<Edit> edits = job_of({plan}).edits_at(at(5.0));
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(edits[0].kind, EditKind::remove);
    EXPECT_NEAR(bottom_of(edits[0]), 1e-6, 1e-15);
    EXPECT_NEAR(edits[0].centre.z + edits[0].half.z, 5e-5, 1e-15);  // the box reaches 50 um up
    EXPECT_NEAR(edits[0].half.x, 5e-6, 1e-18);
    EXPECT_NEAR(edits[0].half.y, 4e-6, 1e-18);

    // A step: rows 0-3 lie 1 um lower than rows 4-7. Two boxes: the deeper one over its own
    // rows; the shallower one over its own rows and on over the deeper ones, whose floor lies
    // lower anyway.
    for (int i = 0; i < 4; ++i) plan.row_offsets[static_cast<std::size_t>(i)] = 1e-6;
    edits = job_of({plan}).edits_at(at(10.0));
    ASSERT_EQ(edits.size(), 2u);
    EXPECT_NEAR(edits[0].centre.y - edits[0].half.y, -4e-6, 1e-15);
    EXPECT_NEAR(edits[0].centre.y + edits[0].half.y, 0.0, 1e-15);
    EXPECT_NEAR(bottom_of(edits[0]), 3e-6, 1e-15);
    EXPECT_NEAR(edits[1].centre.y - edits[1].half.y, -4e-6, 1e-15);
    EXPECT_NEAR(edits[1].centre.y + edits[1].half.y, 4e-6, 1e-15);
    EXPECT_NEAR(bottom_of(edits[1]), 2e-6, 1e-15);

    // Rows within 1 nm of the run's first row merge even as they drift; an empty row leaves a
    // gap that no box reaches over, and a box before it reaches 0.1 row into it.
    plan.row_offsets = {0.0, 0.6e-9, 1.2e-9, 1.4e-9, kInf, 0.0, 0.0, 0.0};
    edits = job_of({plan}).edits_at(at(10.0));
    ASSERT_EQ(edits.size(), 3u);  // rows 0-1 (on over rows 2-3), rows 2-3, (row 4 none), rows 5-7
    EXPECT_NEAR(edits[0].centre.y + edits[0].half.y, -4e-6 + 4e-6 + 0.1e-6, 1e-15);
    EXPECT_NEAR(edits[1].centre.y - edits[1].half.y, -4e-6 + 2e-6, 1e-15);
    EXPECT_NEAR(edits[1].centre.y + edits[1].half.y, -4e-6 + 4e-6 + 0.1e-6, 1e-15);
    EXPECT_NEAR(edits[2].centre.y - edits[2].half.y, 1e-6, 1e-15);
}

// The first height along a vertical ray at y (from `top` down) within c of the ideal cavity's
// walls, measured as the largest of the distances along y and z: that is how a coat lines a
// cavity made of boxes when one box holds every free point's square, so corners on the floor's
// risers stay square and no seam between boxes shows. `floors` are the depths below kBlockTop
// of the eight 1 um rows of an 8 um pattern centred on y = 0.
double coat_top(double y, double c, double top, const std::array<double, kFootprintRows>& floors) {
    // The block either side of the pattern, and under each row.
    const auto gap = [](double v, double lo, double hi) { return std::max({lo - v, v - hi, 0.0}); };
    double hit = -kInf;
    const auto piece = [&](double y0, double y1, double height) {
        if (gap(y, y0, y1) <= c) hit = std::max(hit, height + c);
    };
    piece(-kInf, -4e-6, kBlockTop);
    piece(4e-6, kInf, kBlockTop);
    for (int i = 0; i < kFootprintRows; ++i) {
        piece(-4e-6 + i * 1e-6, -3e-6 + i * 1e-6, kBlockTop - floors[static_cast<std::size_t>(i)]);
    }
    return std::min(hit, top);
}

// A coat over a rectangle, a cleaning cross-section or a regular cross-section milled on ground
// inclined to the beam (one box per row, or per step) lines the floors and the risers between
// rows and nothing else: vertical rays across the pattern and either side of each join meet the
// coat where it lines the cavity, never a wall across it. The coats reach from 5 nm to 1.8 um
// (a long sputter coat) on 1 um rows: boxes overlapping by half a row would grow walls from
// 300 nm on.
TEST(JobEdits, ACoatOverRowBoxesOnASlopeLeavesNoWallsAtTheirJoins) {
    const double r = 2e-6;
    for (const PatternShape shape : {PatternShape::rectangle, PatternShape::cleaning_cross_section,
                                     PatternShape::regular_cross_section}) {
        PatternPlan plan = flat_plan(shape, 10.0, r);
        plan.surface = {0.0, 0.0, kBlockTop};
        // Flat ground, ground falling away towards +y, towards -y, and a ridge in the middle.
        const std::vector<std::array<double, kFootprintRows>> grounds = {
            {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
            {0.0, 0.3e-6, 0.6e-6, 0.9e-6, 1.2e-6, 1.5e-6, 1.8e-6, 2.1e-6},
            {2.1e-6, 1.8e-6, 1.5e-6, 1.2e-6, 0.9e-6, 0.6e-6, 0.3e-6, 0.0},
            {0.9e-6, 0.6e-6, 0.3e-6, 0.0, 0.0, 0.3e-6, 0.6e-6, 0.9e-6},
        };
        for (std::size_t ground = 0; ground < grounds.size(); ++ground) {
            plan.row_offsets = grounds[ground];
            // Each row's floor: the whole depth below its ground, a regular cross-section's step
            // the less the later it comes.
            std::array<double, kFootprintRows> floors{};
            for (int i = 0; i < kFootprintRows; ++i) {
                const double depth = shape == PatternShape::regular_cross_section ? (1.0 - i / 8.0) * r : r;
                floors[static_cast<std::size_t>(i)] = plan.row_offsets[static_cast<std::size_t>(i)] + depth;
            }
            for (const double c : {5e-9, 100e-9, 300e-9, 1.8e-6}) {
                SCOPED_TRACE(::testing::Message()
                             << "shape " << static_cast<int>(shape) << " ground " << ground << " coat " << c);
                Scene scene = silicon_block();
                // The milled boxes (a regular cross-section's face layer is left out).
                for (const Edit& e : job_of({plan}).edits_at(at(10.0))) {
                    if (e.kind == EditKind::remove) scene.edits.push_back(e);
                }
                scene.edits.push_back(Edit::coat_of(Material::Ice, c));
                // Rays every eighth of a row across the pattern, and a coat's half thickness either
                // side of each join.
                std::vector<double> ys;
                for (int j = 1; j < 8 * kFootprintRows; ++j) ys.push_back(-4e-6 + j * 0.125e-6);
                for (int k = 1; k < kFootprintRows; ++k) {
                    ys.push_back(-4e-6 + k * 1e-6 - 0.5 * c);
                    ys.push_back(-4e-6 + k * 1e-6 + 0.5 * c);
                }
                const double start = kBlockTop + 3e-6;
                for (const double y : ys) {
                    const Trace hit = scene.trace({0.0, y, start}, {0.0, 0.0, -1.0}, 1e-10, start + 1e-6);
                    ASSERT_TRUE(hit.hit()) << y;
                    EXPECT_NEAR(hit.p.z, coat_top(y, c, start, floors), 2e-9) << y;
                }
            }
        }
    }
}

TEST(JobEdits, CrossSections) {
    const double r = 8e-6;
    // Regular cross-section at g = 0.5: steps 4 to 7 milled to 0.5, 0.375, 0.25, 0.125 R.
    const PatternPlan rcs = flat_plan(PatternShape::regular_cross_section, 10.0, r);
    std::vector<Edit> edits = job_of({rcs}).edits_at(at(5.0));
    ASSERT_EQ(edits.size(), 4u);
    const double expected[] = {0.5, 0.375, 0.25, 0.125};
    for (int k = 0; k < 4; ++k) {
        const Edit& e = edits[static_cast<std::size_t>(k)];
        EXPECT_NEAR(bottom_of(e), expected[k] * r, 1e-15) << k;
        // Each shallower step also mills on over the deeper rows before it, up to step 3, which
        // is not begun.
        EXPECT_NEAR(e.centre.y - e.half.y, 0.0, 1e-15) << k;
        EXPECT_NEAR(e.centre.y + e.half.y, -4e-6 + (5 + k) * 1e-6, 1e-15) << k;
    }
    EXPECT_FALSE(rcs_step_edit(0, 0.5, rcs));
    ASSERT_TRUE(rcs_step_edit(7, 0.0625, rcs));  // step 7 half done
    EXPECT_NEAR(bottom_of(*rcs_step_edit(7, 0.0625, rcs)), r / 16.0, 1e-15);

    // At g = 1, R = 10 um: eight steps and a 60 nm face layer of the plan's material.
    struct Case {
        double r;
        std::size_t count;
        double face;
    };
    for (const Case& c : std::vector<Case>{{1e-5, 9, 60e-9}, {3e-5, 9, 150e-9}, {1.6e-7, 8, 0.0}}) {
        SCOPED_TRACE(c.r);
        edits = job_of({flat_plan(PatternShape::regular_cross_section, 10.0, c.r)}).edits_at(at(10.0));
        ASSERT_EQ(edits.size(), c.count);
        if (c.count == 9) {
            const Edit& face = edits.back();
            EXPECT_EQ(face.kind, EditKind::add);
            EXPECT_EQ(face.material, Material::Silicon);
            EXPECT_NEAR(2.0 * face.half.y, c.face, 1e-15);
            EXPECT_NEAR(face.centre.y - face.half.y, -4e-6, 1e-15);
            EXPECT_NEAR(bottom_of(face), c.r, 1e-15);
        }
    }

    // Cleaning cross-section at g = 0.25: only the band from h/4 to h/2, at full depth.
    edits = job_of({flat_plan(PatternShape::cleaning_cross_section, 10.0, r)}).edits_at(at(2.5));
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_NEAR(edits[0].centre.y - edits[0].half.y, 2e-6, 1e-15);
    EXPECT_NEAR(edits[0].centre.y + edits[0].half.y, 4e-6, 1e-15);
    EXPECT_NEAR(bottom_of(edits[0]), r, 1e-15);
}

// A coat over a finished regular cross-section lines its floors and risers and nothing else:
// vertical rays at the joins between steps, and a coat's thickness either side, reach the
// coated floor of the shallower step instead of stopping on a wall across the trench.
TEST(JobEdits, ACoatOverCrossSectionStepsLeavesNoWallsAtTheirJoins) {
    const double r = 4e-6;
    PatternPlan rcs = flat_plan(PatternShape::regular_cross_section, 10.0, r);
    rcs.surface = {0.0, 0.0, kBlockTop};
    // Flat ground, and rows lying deeper one after another (ground falling away towards +y),
    // so steeply that each later step's floor lies deeper than the one before.
    for (const double slope : {0.0, 0.8e-6}) {
        for (int i = 0; i < kFootprintRows; ++i) rcs.row_offsets[static_cast<std::size_t>(i)] = slope * i;
        for (const double c : {5e-9, 100e-9}) {
            SCOPED_TRACE(::testing::Message() << "slope " << slope << " coat " << c);
            Scene scene = silicon_block();
            for (const Edit& e : job_of({rcs}).edits_at(at(10.0))) {
                if (e.kind == EditKind::remove) scene.edits.push_back(e);
            }
            scene.edits.push_back(Edit::coat_of(Material::Ice, c));
            for (int k = 1; k < kFootprintRows; ++k) {
                // The shallower floor of the two steps that meet at this join.
                const double a = (1.0 - k / 8.0) * r + slope * k;
                const double b = (1.0 - (k - 1) / 8.0) * r + slope * (k - 1);
                const double floor = kBlockTop - std::min(a, b);
                const double join = -4e-6 + k * 1e-6;
                for (const double dy : {-0.5 * c, 0.0, 0.5 * c}) {
                    const Trace hit = scene.trace({0.0, join + dy, kBlockTop + 1e-6}, {0.0, 0.0, -1.0}, 1e-10,
                                                  kBlockTop + 2e-6);
                    ASSERT_TRUE(hit.hit()) << k << " " << dy;
                    EXPECT_GT(hit.p.z, floor - 1e-9) << k << " " << dy;
                    EXPECT_LT(hit.p.z, floor + c + 1e-9) << k << " " << dy;
                }
            }
        }
    }
}

TEST(JobEdits, DepositionsLinesAndCircles) {
    // A deposit rises g R above the surface and reaches 20 nm into it.
    PatternPlan dep = flat_plan(PatternShape::rectangle, 10.0, 1e-6);
    dep.deposit_material = static_cast<std::int32_t>(Material::PlatinumGis);
    std::vector<Edit> edits = job_of({dep}).edits_at(at(5.0));
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(edits[0].kind, EditKind::add);
    EXPECT_EQ(edits[0].material, Material::PlatinumGis);
    EXPECT_NEAR(edits[0].centre.z + edits[0].half.z, 0.5e-6, 1e-15);
    EXPECT_NEAR(edits[0].centre.z - edits[0].half.z, -20e-9, 1e-15);

    // On ground falling away under the rows, each slab still rises g R above its row's highest
    // hit and reaches 20 nm below its lowest, but no more than 4 rows' height (1 um rows here)
    // below its highest: row 3 overhangs a deep trench.
    PatternPlan slope = dep;
    for (int i = 0; i < kFootprintRows; ++i) {
        slope.row_offsets[static_cast<std::size_t>(i)] = 0.5e-6 * i;
        slope.row_floors[static_cast<std::size_t>(i)] = 0.5e-6 * (i + 1);
    }
    slope.row_floors[3] = 20e-6;
    edits = job_of({slope}).edits_at(at(5.0));
    ASSERT_EQ(edits.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        const double off = 0.5e-6 * static_cast<double>(i);
        const double floor = i == 3 ? off + 4e-6 : off + 0.5e-6;
        EXPECT_NEAR(edits[i].centre.z + edits[i].half.z, 0.5e-6 - off, 1e-15) << i;
        EXPECT_NEAR(edits[i].centre.z - edits[i].half.z, -floor - 20e-9, 1e-15) << i;
    }

    // A deposition that mills (negative result) removes and gives no exposure.
    PatternPlan milling_dep = dep;
    milling_dep.estimate.result_depth = -0.2e-6;
    PatterningJob job = job_of({milling_dep});
    edits = job.edits_at(at(5.0));
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(edits[0].kind, EditKind::remove);
    EXPECT_NEAR(bottom_of(edits[0]), 0.1e-6, 1e-15);
    EXPECT_TRUE(job.mill_exposures(at(5.0)).empty());

    // A line deposits a box as wide as the probe; a circle a cylinder of radius size.x / 2.
    PatternPlan line = flat_plan(PatternShape::line, 10.0, 1e-6);
    line.deposit_material = dep.deposit_material;
    edits = job_of({line}).edits_at(at(10.0));
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(edits[0].half.y, 5e-8);
    EXPECT_EQ(edits[0].shape, EditShape::box);
    PatternPlan circle = flat_plan(PatternShape::circle, 10.0, 1e-6);
    circle.deposit_material = dep.deposit_material;
    edits = job_of({circle}).edits_at(at(10.0));
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(edits[0].shape, EditShape::cylinder);
    EXPECT_EQ(edits[0].half.x, 5e-6);
    EXPECT_NEAR(edits[0].centre.z + edits[0].half.z, 1e-6, 1e-15);
    EXPECT_NEAR(edits[0].centre.z - edits[0].half.z, -20e-9, 1e-15);

    // On ground that falls away along the line, one box per run of columns, each g R above its
    // column's highest hit and 20 nm below its lowest; rows only 12.5 nm apart across the line
    // do not split it.
    PatternPlan down = line;
    for (int i = 0; i < kFootprintRows; ++i) {
        down.column_offsets[static_cast<std::size_t>(i)] = 0.5e-6 * i;
        down.column_floors[static_cast<std::size_t>(i)] = 0.5e-6 * (i + 1);
    }
    down.row_offsets = {0.0, 1e-9, 2e-9, 3e-9, 4e-9, 5e-9, 6e-9, 7e-9};
    edits = job_of({down}).edits_at(at(10.0));
    ASSERT_EQ(edits.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        const double off = 0.5e-6 * static_cast<double>(i);
        EXPECT_NEAR(edits[i].centre.z + edits[i].half.z, 1e-6 - off, 1e-15) << i;
        EXPECT_NEAR(edits[i].centre.z - edits[i].half.z, -off - 0.5e-6 - 20e-9, 1e-15) << i;
        EXPECT_NEAR(edits[i].centre.x - edits[i].half.x, -5e-6 + 1.25e-6 * static_cast<double>(i), 1e-15)
            << i;
        EXPECT_EQ(edits[i].half.y, 5e-8);
    }

    // A circle on ground falling away across it: strips a sixteenth of the diameter wide, as
    // long as the disc's chord through their middles, each resting on its row's ground.
    PatternPlan tilted = circle;
    for (int i = 0; i < kFootprintRows; ++i) {
        tilted.row_offsets[static_cast<std::size_t>(i)] = 0.5e-6 * i;
        tilted.row_floors[static_cast<std::size_t>(i)] = 0.5e-6 * (i + 1);
    }
    edits = job_of({tilted}).edits_at(at(10.0));
    ASSERT_GE(edits.size(), 16u);
    double area = 0.0;
    for (const Edit& e : edits) {
        EXPECT_EQ(e.shape, EditShape::box);
        const double y = e.centre.y;
        EXPECT_NEAR(e.half.x, std::sqrt(25e-12 - y * y), 1e-15);
        const auto row = static_cast<int>(std::floor((y + 5e-6) / 1.25e-6));
        EXPECT_NEAR(e.centre.z + e.half.z, 1e-6 - 0.5e-6 * row, 1e-15) << y;
        area += 4.0 * e.half.x * e.half.y;
    }
    // About the disc's area (the strips overlap a little at the row joins).
    EXPECT_NEAR(area, std::numbers::pi * 25e-12, 0.12 * std::numbers::pi * 25e-12);
    // A milled circle at the lower middle row; a NaN side is ignored.
    PatternPlan hole = flat_plan(PatternShape::circle, 10.0, 1e-6);
    hole.row_offsets[3] = std::numeric_limits<double>::quiet_NaN();
    hole.row_offsets[4] = 3e-7;
    edits = job_of({hole}).edits_at(at(10.0));
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_NEAR(bottom_of(edits[0]), 1.3e-6, 1e-15);
}

TEST(JobExposures, MillingPlansThatHaveStarted) {
    PatternPlan dep = flat_plan(PatternShape::rectangle, 10.0, 1e-6);
    dep.deposit_material = static_cast<std::int32_t>(Material::Carbon);
    PatternPlan mill = flat_plan(PatternShape::rectangle, 10.0, 1e-6);
    mill.ray_start = {1.0, 2.0, 3.0};
    const PatterningJob job = job_of({dep, mill, flat_plan(PatternShape::line, 10.0, 1e-6)});
    EXPECT_TRUE(job.mill_exposures(at(10.0)).empty());
    const std::vector<MillExposure> ex = job.mill_exposures(at(14.0));
    ASSERT_EQ(ex.size(), 1u);
    EXPECT_DOUBLE_EQ(ex[0].charge, 4.0 * 2e-9);
    EXPECT_EQ(ex[0].origin, (Vec3{1.0, 2.0, 3.0}));
    EXPECT_EQ(ex[0].species, IonSpecies::ga);
    EXPECT_EQ(ex[0].half_width, 4e-6);
    const std::vector<MillExposure> all = job.mill_exposures(at(100.0));
    ASSERT_EQ(all.size(), 2u);
    EXPECT_DOUBLE_EQ(all[0].charge, 10.0 * 2e-9);
}

}  // namespace
}  // namespace patterning_execution_test
}  // namespace korvel
