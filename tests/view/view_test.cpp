// The state view: stage and beam records, the scene a view shows, layers under the image
// centre, coats, the precursor cure reading and the job progress.

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "core/instrument/column.hpp"
#include "core/instrument/gis.hpp"
#include "core/state/state.hpp"
#include "support.hpp"

namespace korvel {
namespace view_view_test {
namespace {

using testing::at;
using testing::kEucentricHeight;
using testing::kT0;
using testing::place_stage;
using testing::run;
using testing::slab;
using testing::text_of;

constexpr double kPi = std::numbers::pi;
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- A fresh instrument ----

TEST(View, FreshState) {
    const State s = State::create(kT0);
    const StateView v = s.view(at(1.0));

    EXPECT_FALSE(v.moving);
    EXPECT_EQ(v.link, LinkState::disabled);
    EXPECT_FALSE(v.touch);
    EXPECT_FALSE(v.patterning);
    EXPECT_EQ(v.stage, kInitialStagePose);
    EXPECT_EQ(v.stage_target, kInitialStagePose);
    EXPECT_NEAR(v.specimen.z, -1.5e-4, 1e-17);
    EXPECT_TRUE(v.coatings.empty());
    EXPECT_EQ(v.precursor_cured, 0.0);
    EXPECT_FALSE(v.manipulator.clearance);
    EXPECT_EQ(v.samples, SpecimenConfig{});

    for (const BeamState* b : {&v.electron, &v.ion}) {
        SCOPED_TRACE(static_cast<int>(b->beam));
        EXPECT_FALSE(b->switching);
        EXPECT_TRUE(b->active);
        // The probe figures are those of the column's settings.
        const BeamOptics o = beam_optics(b->beam, s.column(b->beam));
        EXPECT_EQ(b->probe_diameter, o.probe_diameter);
        EXPECT_EQ(b->convergence, o.convergence);
        EXPECT_EQ(b->astigmatism, o.astigmatism);
        EXPECT_EQ(b->astigmatism_angle, o.astigmatism_angle);
        EXPECT_EQ(b->image_offset, o.image_offset);
        EXPECT_EQ(b->yield_factor, o.yield_factor);
        EXPECT_EQ(b->counts_per_pixel, o.counts_per_pixel);
        EXPECT_GT(b->probe_diameter, 0.0);
        // Both axes meet the grid below the eucentric point.
        EXPECT_TRUE(std::isfinite(b->sample_distance));
        EXPECT_GT(b->sample_distance, b->beam == Beam::electron ? 0.004 : 0.0165);
    }
    // Something solid lies under the image centre, and a milling preset suits it.
    EXPECT_FALSE(v.centre_layers.empty());
    ASSERT_TRUE(v.suggested_application);
    EXPECT_LE(static_cast<int>(*v.suggested_application), static_cast<int>(AppFile::ice));

    // Nothing to add: the view shares the state's scene.
    EXPECT_EQ(v.scene.get(), s.scene.get());
}

TEST(View, StageDuringAndAfterAMove) {
    State s = State::create(kT0);
    StageMove m;
    m.x = 0.01;  // 2 s at 5 mm/s
    ASSERT_EQ(text_of(run(s, op::MoveStage{m}, kT0)), "ok");

    const StateView half = s.view(at(1.0));
    EXPECT_TRUE(half.moving);
    EXPECT_DOUBLE_EQ(half.stage.x, 0.005);
    EXPECT_EQ(half.stage_target.x, 0.01);
    EXPECT_DOUBLE_EQ(half.specimen.x, 0.005);

    const StateView done = s.view(at(2.0));
    EXPECT_FALSE(done.moving);
    EXPECT_EQ(done.stage, done.stage_target);
}

// ---- When a beam is active ----

TEST(View, ActiveNeedsPowerVacuumWakeAndNoBlanking) {
    struct Case {
        const char* name;
        void (*setup)(State&);
        double when;  // seconds after kT0
        bool electron;
        bool ion;
    };
    const std::vector<Case> cases = {
        {"fresh", [](State&) {}, 1.0, true, true},
        {"electron blanked", [](State& s) { s.electron.blanked = true; }, 1.0, false, true},
        // Without a running job a blanked ion beam does not reach the specimen either.
        {"ion blanked", [](State& s) { s.ion.blanked = true; }, 1.0, true, false},
        {"electron off", [](State& s) { s.electron.on = false; }, 1.0, false, true},
        {"ion off", [](State& s) { s.ion.on = false; }, 1.0, true, false},
        {"asleep", [](State& s) { ASSERT_EQ(text_of(run(s, op::Sleep{}, kT0)), "ok"); }, 1.0, false, false},
        {"vented",
         [](State& s) {
             // Venting waits for a warm stage.
             CryoUpdate warm;
             warm.heat_exchanger_in = false;
             ASSERT_EQ(text_of(run(s, op::SetCryo{warm}, kT0)), "ok");
             ASSERT_EQ(text_of(run(s, op::Vent{}, at(20000.0))), "ok");
         },
         20600.0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        State s = State::create(kT0);
        c.setup(s);
        const StateView v = s.view(at(c.when));
        EXPECT_EQ(v.electron.active, c.electron);
        EXPECT_EQ(v.ion.active, c.ion);
    }
}

TEST(View, SpeciesChangeSwitchesTheIonBeamForTwentySeconds) {
    State s = State::create(kT0);
    ColumnUpdate u;
    u.species = IonSpecies::ar;
    ASSERT_EQ(text_of(run(s, op::SetBeam{Beam::ion, u}, kT0)), "ok");

    const StateView during = s.view(at(5.0));
    EXPECT_TRUE(during.ion.switching);
    EXPECT_FALSE(during.ion.active);
    EXPECT_FALSE(during.electron.switching);
    EXPECT_TRUE(during.electron.active);

    const StateView after = s.view(at(20.0));
    EXPECT_FALSE(after.ion.switching);
    EXPECT_TRUE(after.ion.active);
    EXPECT_EQ(after.ion.species, IonSpecies::ar);
}

TEST(View, RunningJobDrivesABlankedIonBeamAndReportsProgress) {
    State s = State::create(kT0);
    s.ion.blanked = true;
    s.electron.blanked = true;
    PatterningJob job;
    job.start = kT0;
    job.speed = 2.0;
    for (double seconds : {10.0, 30.0}) {
        PatternPlan plan;
        plan.estimate.seconds = seconds;
        job.plans.push_back(plan);
    }
    s.patterning = job;

    struct Case {
        double when;
        std::uint32_t current;
        double current_progress;
        double progress;
        double elapsed;
    };
    // Job time runs at twice the clock: 4 s in, the job is 8 s into its first 10 s pattern.
    for (const Case& c : std::vector<Case>{{4.0, 0, 0.8, 0.2, 8.0},
                                           {10.0, 1, 1.0 / 3.0, 0.5, 20.0},
                                           {25.0, 1, 1.0, 1.0, 40.0}}) {
        SCOPED_TRACE(c.when);
        const StateView v = s.view(at(c.when));
        EXPECT_TRUE(v.ion.active);
        EXPECT_FALSE(v.electron.active);
        ASSERT_TRUE(v.patterning);
        EXPECT_EQ(v.patterning->count, 2u);
        EXPECT_EQ(v.patterning->current, c.current);
        EXPECT_NEAR(v.patterning->current_progress, c.current_progress, 1e-12);
        EXPECT_NEAR(v.patterning->progress, c.progress, 1e-12);
        EXPECT_NEAR(v.patterning->elapsed, c.elapsed, 1e-12);
        EXPECT_EQ(v.patterning->total, 40.0);
    }
}

// ---- Where the beam axes meet the specimen ----

TEST(View, SampleDistanceIsTheLensToSurfaceDistance) {
    const double cos_alpha = std::cos(default_machine().column_angle);
    struct Case {
        const char* name;
        double top;  // holder height of a flat silicon top
    };
    for (const Case& c : std::vector<Case>{{"below the eucentric point", 5e-5},
                                           {"just above the grid", 3e-5},
                                           // The slab search starts above the eucentric point.
                                           {"above the eucentric point", 2e-4}}) {
        SCOPED_TRACE(c.name);
        State s = State::create(kT0);
        s.scene_mut().edits.push_back(slab(Material::Silicon, c.top, 4e-5));
        const StateView v = s.view(at(1.0));
        const double drop = kEucentricHeight - c.top;
        EXPECT_NEAR(v.electron.sample_distance, 0.004 + drop, 3e-9);
        EXPECT_NEAR(v.ion.sample_distance, 0.0165 + drop / cos_alpha, 3e-9);
    }
}

TEST(View, SampleDistanceEqualsWorkingDistanceWhenFocusedOnTheSurface) {
    State s = State::create(kT0);
    s.scene_mut().edits.push_back(slab(Material::Silicon, 5e-5, 4e-5));
    s.electron.working_distance = 0.004 + (kEucentricHeight - 5e-5);
    // The distance is measured from the lens, wherever the column is focused.
    s.ion.working_distance = 0.02;
    const StateView v = s.view(at(1.0));
    EXPECT_NEAR(v.electron.sample_distance, v.electron.working_distance, 3e-9);
    EXPECT_NEAR(v.ion.sample_distance, 0.0165 + (kEucentricHeight - 5e-5) / std::cos(s.machine.column_angle),
                3e-9);
}

TEST(View, SampleDistanceWithoutASurfaceFallsBackToTheHolderPlane) {
    State s = State::create(kT0);
    // Far beyond the holder plate nothing is hit: the distance runs to the plane z = 0.
    place_stage(s, {0.03, 0.0, kInitialStagePose.z, 0.0, 0.0});
    StateView v = s.view(at(1.0));
    EXPECT_NEAR(v.electron.sample_distance, 0.004 + kEucentricHeight, 1e-15);
    EXPECT_TRUE(v.centre_layers.empty());
    EXPECT_FALSE(v.suggested_application);

    // Tilted edge-on to the electron beam: the beam never reaches the holder plane.
    place_stage(s, {0.0, 0.0, kInitialStagePose.z, kPi / 2.0, 0.0});
    v = s.view(at(1.0));
    EXPECT_EQ(v.electron.sample_distance, kInf);
    EXPECT_TRUE(std::isfinite(v.ion.sample_distance));
}

TEST(View, SurfaceAngleIsRightWhereTheBeamMeetsTheHolderHeadOn) {
    State s = State::create(kT0);
    const double alpha = s.machine.column_angle;
    StateView v = s.view(at(1.0));
    EXPECT_EQ(v.electron.surface_angle, kPi / 2.0);
    EXPECT_NEAR(v.ion.surface_angle, kPi / 2.0 - alpha, 1e-12);

    place_stage(s, {0.0, 0.0, kInitialStagePose.z, alpha, 0.0});
    v = s.view(at(1.0));
    // asin near 1 magnifies the last bit of the cosine.
    EXPECT_NEAR(v.ion.surface_angle, kPi / 2.0, 1e-7);
    EXPECT_NEAR(v.electron.surface_angle, kPi / 2.0 - alpha, 1e-12);
}

// ---- Layers under the electron image centre ----

TEST(View, CentreLayersAreRunsOfSolidAlongTheAxis) {
    struct Case {
        const char* name;
        std::vector<Edit> edits;
        std::vector<Layer> expected;
        double tolerance;  // on each thickness
        std::optional<AppFile> suggested;
    };
    // Flat tops well above the grid, so nothing of the specimen lies within 20 um below.
    const std::vector<Case> cases = {
        {"a deposit on deep silicon is one run, named from 10 um down",
         {slab(Material::Silicon, 1e-4, 4e-5), slab(Material::PlatinumGis, 1.001e-4, 1e-7)},
         {{Material::Silicon, 2e-5}},
         1e-8,
         AppFile::si},
        {"a free-standing slab",
         {slab(Material::Gold, 1e-4, 2e-7)},
         {{Material::Gold, 2e-7}},
         5e-9,
         AppFile::au},
        {"a cavity between two runs is skipped",
         {slab(Material::Silicon, 1e-4, 4e-5), slab(Material::Gold, 1.022e-4, 2e-7)},
         {{Material::Gold, 2e-7}, {Material::Silicon, 2e-5 - 2.2e-6}},
         1e-8,
         AppFile::si},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        State s = State::create(kT0);
        for (const Edit& e : c.edits) s.scene_mut().edits.push_back(e);
        const StateView v = s.view(at(1.0));
        ASSERT_EQ(v.centre_layers.size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(v.centre_layers[i].material, c.expected[i].material) << i;
            EXPECT_NEAR(v.centre_layers[i].thickness, c.expected[i].thickness, c.tolerance) << i;
        }
        EXPECT_EQ(v.suggested_application, c.suggested);
    }
}

TEST(View, CentreLayersStopAfterSix) {
    State s = State::create(kT0);
    // Eight 100 nm gold films 1 um apart, all within 20 um.
    for (int i = 0; i < 8; ++i) s.scene_mut().edits.push_back(slab(Material::Gold, 1e-4 - i * 1e-6, 1e-7));
    const StateView v = s.view(at(1.0));
    ASSERT_EQ(v.centre_layers.size(), 6u);
    for (const Layer& l : v.centre_layers) {
        EXPECT_EQ(l.material, Material::Gold);
        EXPECT_NEAR(l.thickness, 1e-7, 5e-9);
    }
}

TEST(View, SlabThinnerThanANanometreIsNotListed) {
    for (const double top : {1e-4, 1.00003e-4, 1.00007e-4}) {
        SCOPED_TRACE(top);
        State s = State::create(kT0);
        s.scene_mut().edits.push_back(slab(Material::Silicon, 9e-5, 4e-5));
        s.scene_mut().edits.push_back(slab(Material::Gold, top, 8e-10));
        const StateView v = s.view(at(1.0));
        ASSERT_FALSE(v.centre_layers.empty());
        for (const Layer& l : v.centre_layers) EXPECT_NE(l.material, Material::Gold);
        EXPECT_EQ(v.centre_layers.front().material, Material::Silicon);
    }
}

TEST(View, CentreFollowsTheImageOffset) {
    State s = State::create(kT0);
    // Gold under the holder's axis only; silicon 20 um beside it.
    Edit gold = slab(Material::Gold, 1e-4, 4e-5);
    gold.half = {1e-5, 1e-5, 2e-5};
    Edit silicon = gold;
    silicon.material = Material::Silicon;
    silicon.centre.x = 2e-5;
    s.scene_mut().edits.push_back(gold);
    s.scene_mut().edits.push_back(silicon);
    ASSERT_EQ(s.view(at(1.0)).centre_layers.front().material, Material::Gold);

    // A beam shift of 20 um along y, turned by a scan rotation of -90 degrees, lands on +x.
    s.electron.beam_shift = {0.0, 2e-5};
    s.electron.scan_rotation = -kPi / 2.0;
    const StateView v = s.view(at(1.0));
    ASSERT_FALSE(v.centre_layers.empty());
    EXPECT_EQ(v.centre_layers.front().material, Material::Silicon);
}

// ---- The scene a view shows ----

TEST(View, CoatingsSumPerMaterialInOrderOfFirstCoat) {
    State s = State::create(kT0);
    s.scene_mut().edits.push_back(Edit::coat_of(Material::PlatinumSputter, 1e-8));
    s.scene_mut().edits.push_back(slab(Material::Silicon, 1e-4, 1e-5));
    s.scene_mut().edits.push_back(Edit::coat_of(Material::Ice, 5e-9));
    s.scene_mut().edits.push_back(Edit::coat_of(Material::PlatinumSputter, 2e-8));
    const StateView v = s.view(at(1.0));
    ASSERT_EQ(v.coatings.size(), 2u);
    EXPECT_EQ(v.coatings[0].material, Material::PlatinumSputter);
    EXPECT_NEAR(v.coatings[0].thickness, 3e-8, 1e-22);
    EXPECT_EQ(v.coatings[1], (Layer{Material::Ice, 5e-9}));
}

TEST(View, FrostShowsAsIceOnceThickerThanTheLayerMinimum) {
    // 3 nm per hour with the shield in: 2e-10 m takes 240 s.
    const State s = State::create(kT0);
    const StateView early = s.view(at(239.0));
    EXPECT_TRUE(early.coatings.empty());
    EXPECT_EQ(early.scene.get(), s.scene.get());

    const StateView late = s.view(at(241.0));
    ASSERT_EQ(late.coatings.size(), 1u);
    EXPECT_EQ(late.coatings[0].material, Material::Ice);
    EXPECT_NEAR(late.coatings[0].thickness, 241.0 * 3e-9 / 3600.0, 1e-22);
    // The frost is shown on a copy; the state's own scene is untouched.
    EXPECT_NE(late.scene.get(), s.scene.get());
    EXPECT_TRUE(s.scene->edits.empty());
    ASSERT_EQ(late.scene->edits.size(), 1u);
    EXPECT_EQ(late.scene->edits[0].kind, EditKind::coat);
}

TEST(View, OpenValveShowsItsFlashLayerUntilItShuts) {
    State s = State::create(kT0);
    // No ion imaging, so that nothing but the gas changes the edit list.
    s.ion.blanked = true;
    GasUpdate heat;
    heat.heat = true;
    GasUpdate in;
    in.insert = true;
    GasUpdate open;
    open.open = true;
    GasUpdate shut;
    shut.open = false;
    ASSERT_EQ(text_of(run(s, op::SetGas{Gas::pt_dep, heat}, kT0)), "ok");
    ASSERT_EQ(text_of(run(s, op::SetGas{Gas::pt_dep, in}, at(2000.0))), "ok");
    ASSERT_EQ(text_of(run(s, op::SetGas{Gas::pt_dep, open}, at(2000.0))), "ok");
    // Opening flushed the frost grown so far into the scene.
    ASSERT_EQ(s.scene->edits.size(), 1u);
    const std::size_t committed = s.scene->edits.size();

    const double q = *s.gis_ports[0].open_dose(at(2010.0));
    const StateView open_view = s.view(at(2010.0));
    ASSERT_EQ(open_view.coatings.size(), 2u);
    EXPECT_EQ(open_view.coatings[0].material, Material::Ice);
    EXPECT_EQ(open_view.coatings[1], (Layer{Material::PtPrecursor, 1e-7 * q}));
    EXPECT_EQ(s.scene->edits.size(), committed);

    // Shutting commits the same layer; the view then shows it from the state's scene.
    ASSERT_EQ(text_of(run(s, op::SetGas{Gas::pt_dep, shut}, at(2010.0))), "ok");
    const StateView shut_view = s.view(at(2010.0));
    EXPECT_EQ(shut_view.coatings, open_view.coatings);
    EXPECT_EQ(shut_view.scene.get(), s.scene.get());
}

TEST(View, OpenEtchValveAddsNothing) {
    State s = State::create(kT0);
    GasUpdate all;
    all.heat = true;
    ASSERT_EQ(text_of(run(s, op::SetGas{Gas::enh_etch, all}, kT0)), "ok");
    all.insert = true;
    all.open = true;
    ASSERT_EQ(text_of(run(s, op::SetGas{Gas::enh_etch, all}, at(100.0))), "ok");
    ASSERT_TRUE(s.gis_ports[4].open_since);
    const StateView v = s.view(at(110.0));
    EXPECT_EQ(v.scene.get(), s.scene.get());
}

// ---- Precursor cure ----

TEST(View, PrecursorCuredUnderTheExposedCentreOnly) {
    State s = State::create(kT0);
    s.advance(kT0);  // both beams now expose their fields
    const StateView exposed = s.view(at(1000.0));
    EXPECT_FALSE(exposed.cure_fields.empty());
    EXPECT_GT(exposed.precursor_cured, 0.999);
    EXPECT_LE(exposed.precursor_cured, 1.0);
    // The view integrates the exposure without settling it into the state.
    EXPECT_TRUE(s.cure_fields.empty());

    // Settle, stop exposing, and look 1 mm away.
    s.advance(at(1000.0));
    s.electron.blanked = true;
    s.ion.blanked = true;
    s.advance(at(1000.0));
    place_stage(s, {0.001, 0.0, kInitialStagePose.z, 0.0, 0.0});
    const StateView away = s.view(at(1001.0));
    EXPECT_EQ(away.cure_fields.size(), exposed.cure_fields.size());
    EXPECT_EQ(away.precursor_cured, 0.0);
}

}  // namespace
}  // namespace view_view_test
}  // namespace korvel
