// The application presets, the pattern planner with its refusals, and the dose model.

#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "patterning/support.hpp"

namespace korvel {
namespace patterning_planner_test {
namespace {

using namespace testing;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string error_text(const Result<PatternPlan>& r) { return r ? std::string("ok") : r.error().text(); }

TEST(ApplicationFiles, RecordsOfMillingEtchAndDepositionPresets) {
    const ApplicationFile si = application_file(AppFile::si, IonSpecies::ar);
    EXPECT_EQ(si.name, "Si");
    EXPECT_FALSE(si.gas);
    EXPECT_EQ(si.volume_per_dose, 0.2);
    EXPECT_EQ(si.dwell_time, 1e-6);
    EXPECT_EQ(si.overlap, 0.5);
    EXPECT_FALSE(si.current_density);

    const ApplicationFile etch = application_file(AppFile::si_enh_etch, IonSpecies::ga);
    EXPECT_EQ(etch.name, "Si + 增强刻蚀");
    EXPECT_EQ(etch.gas, Gas::enh_etch);
    EXPECT_EQ(etch.volume_per_dose, 3.0 * 0.27);
    EXPECT_EQ(etch.dwell_time, 1e-6);
    EXPECT_EQ(etch.overlap, 0.5);
    EXPECT_FALSE(etch.current_density);

    for (IonSpecies s : {IonSpecies::xe, IonSpecies::o2}) {
        const ApplicationFile pt = application_file(AppFile::pt_dep, s);
        EXPECT_EQ(pt.name, "Pt dep");
        EXPECT_EQ(pt.gas, Gas::pt_dep);
        EXPECT_EQ(pt.volume_per_dose, 0.25);
        EXPECT_EQ(pt.dwell_time, 2e-7);
        EXPECT_EQ(pt.overlap, -0.5);
        EXPECT_EQ(pt.current_density, (std::array<double, 2>{2.0, 10.0}));
    }
    // Labels and rates of the other presets: the milling ones use their material's rate.
    EXPECT_EQ(application_file(AppFile::pt, IonSpecies::xe).volume_per_dose, 0.4);  // sputtered platinum
    EXPECT_EQ(application_file(AppFile::w, IonSpecies::xe).volume_per_dose, 0.16);  // tungsten
    EXPECT_EQ(application_file(AppFile::ice, IonSpecies::n2).volume_per_dose, 11.7);
    EXPECT_EQ(application_file(AppFile::ice, IonSpecies::xe).name, "Ice（冷冻）");
    EXPECT_EQ(application_file(AppFile::ins_dep, IonSpecies::xe).name, "Ins dep (SiOx)");
    EXPECT_EQ(application_file(AppFile::w_dep, IonSpecies::xe).volume_per_dose, 0.1);

    const std::vector<ApplicationFile> all = application_files(IonSpecies::xe);
    ASSERT_EQ(all.size(), 14u);
    for (int i = 0; i < 14; ++i) EXPECT_EQ(all[static_cast<std::size_t>(i)].id, static_cast<AppFile>(i));
    EXPECT_EQ(all.front().id, AppFile::si);
    EXPECT_EQ(all.back().id, AppFile::ins_dep);
}

TEST(Planner, RefusalsInTheirOrder) {
    const Scene scene = silicon_block();
    const BeamSnapshot beam = beam_of(1e-9);
    auto text = [&](const std::vector<Pattern>& list, double speed) {
        Result<PatterningJob> r = plan_patterns(list, speed, scene, straight_down(), beam, nullptr, kT0, kT0);
        return r ? std::string("ok") : r.error().text();
    };
    const Pattern good = pattern(PatternShape::rectangle, 1e-5, 1e-5, 1e-6, AppFile::si);

    // An empty list before the speed; the speed before any pattern.
    EXPECT_EQ(text({}, 0.5), "还没有画图形");
    EXPECT_EQ(text({good}, 0.5), "speed = 0.5 超出允许范围 [1, 10000]（SI 单位）");
    EXPECT_EQ(text({good}, kNaN), "speed = NaN 超出允许范围 [1, 10000]（SI 单位）");
    EXPECT_EQ(text({good}, 10000.0), "ok");

    struct Case {
        const char* what;
        Pattern p;
        std::string expected;
    };
    auto with = [&](auto change) {
        Pattern p = good;
        change(p);
        return p;
    };
    const std::vector<Case> cases = {
        {"depth 0", with([](Pattern& p) { p.depth = 0.0; }), "depth = 0 超出允许范围 [0, 0.0002]（SI 单位）"},
        {"depth above", with([](Pattern& p) { p.depth = 2.0001e-4; }),
         "depth = 0.00020001 超出允许范围 [0, 0.0002]（SI 单位）"},
        {"depth 2e-4", with([](Pattern& p) { p.depth = 2e-4; }), "ok"},
        // The depth is looked at before the size.
        {"depth before size", with([](Pattern& p) {
             p.depth = kNaN;
             p.size.x = -1.0;
         }),
         "depth = NaN 超出允许范围 [0, 0.0002]（SI 单位）"},
        {"size.x 0", with([](Pattern& p) { p.size.x = 0.0; }), "size = 0 超出允许范围 [0, 0.005]（SI 单位）"},
        {"size.x inf", with([](Pattern& p) { p.size.x = kInf; }),
         "size = inf 超出允许范围 [0, 0.005]（SI 单位）"},
        {"size.x before size.y", with([](Pattern& p) {
             p.size.x = 0.006;
             p.size.y = -1.0;
         }),
         "size = 0.006 超出允许范围 [0, 0.005]（SI 单位）"},
        {"size.y NaN", with([](Pattern& p) { p.size.y = kNaN; }),
         "size = NaN 超出允许范围 [0, 0.005]（SI 单位）"},
        {"line ignores size.y", with([](Pattern& p) {
             p.shape = PatternShape::line;
             p.size.y = 0.0;
         }),
         "ok"},
        {"circle ignores size.y", with([](Pattern& p) {
             p.shape = PatternShape::circle;
             p.size.y = 1.0;
         }),
         "ok"},
        {"an unread size.y must still be a number", with([](Pattern& p) {
             p.shape = PatternShape::circle;
             p.size.y = kNaN;
         }),
         "size = NaN 超出允许范围 [0, 0.005]（SI 单位）"},
        {"size too small to give an area", with([](Pattern& p) { p.size.x = 1e-13; }),
         "size = 0.0000000000001 超出允许范围 [0, 0.005]（SI 单位）"},
        {"depth too small to take time", with([](Pattern& p) { p.depth = 1e-13; }),
         "depth = 0.0000000000001 超出允许范围 [0, 0.0002]（SI 单位）"},
        {"cross-section reads size.y", with([](Pattern& p) {
             p.shape = PatternShape::cleaning_cross_section;
             p.size.y = 0.0;
         }),
         "size = 0 超出允许范围 [0, 0.005]（SI 单位）"},
        // Then the dwell time, then the overlap.
        {"size before dwell", with([](Pattern& p) {
             p.size.y = 0.0;
             p.dwell_time = -1.0;
         }),
         "size = 0 超出允许范围 [0, 0.005]（SI 单位）"},
        {"dwell 0", with([](Pattern& p) { p.dwell_time = 0.0; }),
         "dwell_time = 0 超出允许范围 [0, 1]（SI 单位）"},
        {"dwell above 1", with([](Pattern& p) { p.dwell_time = 1.5; }),
         "dwell_time = 1.5 超出允许范围 [0, 1]（SI 单位）"},
        {"dwell before overlap", with([](Pattern& p) {
             p.dwell_time = kNaN;
             p.overlap = kNaN;
         }),
         "dwell_time = NaN 超出允许范围 [0, 1]（SI 单位）"},
        {"refresh NaN", with([](Pattern& p) { p.refresh_time = kNaN; }),
         "refresh_time = NaN 超出允许范围 [0, 1000000000]（SI 单位）"},
        {"refresh inf", with([](Pattern& p) { p.refresh_time = kInf; }),
         "refresh_time = inf 超出允许范围 [0, 1000000000]（SI 单位）"},
        {"refresh -inf", with([](Pattern& p) { p.refresh_time = -kInf; }),
         "refresh_time = -inf 超出允许范围 [0, 1000000000]（SI 单位）"},
        {"overlap NaN", with([](Pattern& p) { p.overlap = kNaN; }),
         "overlap = NaN 超出允许范围 [-3, 0.95]（SI 单位）"},
        {"overlap -inf", with([](Pattern& p) { p.overlap = -kInf; }),
         "overlap = -inf 超出允许范围 [-3, 0.95]（SI 单位）"},
        {"finite overlap outside is clamped", with([](Pattern& p) { p.overlap = 5.0; }), "ok"},
        // Checks of the fields before the footprint search; a pattern off the specimen after.
        {"beside the specimen", with([](Pattern& p) { p.centre = {0.05, 0.0}; }),
         "有图形不在样品上（束打不到样品）"},
        {"bad size wins over no hit", with([](Pattern& p) {
             p.centre = {0.05, 0.0};
             p.size.x = 0.0;
         }),
         "size = 0 超出允许范围 [0, 0.005]（SI 单位）"},
        // Numbers the footprint search could not use are refused before it.
        {"NaN centre", with([](Pattern& p) { p.centre.x = kNaN; }),
         "centre = NaN 超出允许范围 [-1, 1]（SI 单位）"},
        {"infinite centre", with([](Pattern& p) { p.centre.y = kInf; }),
         "centre = inf 超出允许范围 [-1, 1]（SI 单位）"},
        {"NaN rotation", with([](Pattern& p) { p.rotation = kNaN; }),
         "rotation = NaN 超出允许范围 [-3.141592653589793, 3.141592653589793]（SI 单位）"},
        {"rotation too large to wrap", with([](Pattern& p) { p.rotation = 2e6; }),
         "rotation = 2000000 超出允许范围 [-3.141592653589793, 3.141592653589793]（SI 单位）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(text({c.p}, 1.0), c.expected);
    }
    // A later bad pattern fails the whole list.
    EXPECT_EQ(text({good, with([](Pattern& p) { p.depth = 0.0; })}, 1.0),
              "depth = 0 超出允许范围 [0, 0.0002]（SI 单位）");
}

TEST(Planner, RectangleOnFlatSiliconAtNormalIncidence) {
    const Scene scene = silicon_block();
    const Result<PatternPlan> r =
        plan_one(pattern(PatternShape::rectangle, 1e-5, 1e-5, 1e-6, AppFile::si), scene, beam_of(1e-9));
    ASSERT_TRUE(r) << error_text(r);
    const PatternPlan& plan = r.value();
    EXPECT_NEAR(plan.estimate.seconds, 1e-16 / (3.5e-10 * 1e-9), 1e-9);
    EXPECT_NEAR(plan.estimate.seconds, 285.714, 1e-3);
    EXPECT_NEAR(plan.estimate.result_depth, 1e-6, 1e-12);
    EXPECT_FALSE(plan.estimate.deposition_efficiency);
    EXPECT_EQ(plan.material, static_cast<std::int32_t>(Material::Silicon));
    EXPECT_EQ(plan.deposit_material, -1);
    EXPECT_NEAR(plan.surface.z, kBlockTop, 1e-9);
    for (double off : plan.row_offsets) EXPECT_NEAR(off, 0.0, 1e-9);
    EXPECT_EQ(plan.platinum_volume, 0.0);
    // Probe 100 nm at overlap 0.5: pitch 50 nm, 40000 positions of 1 us.
    EXPECT_NEAR(plan.estimate.loop_time, 0.04, 1e-12);
    EXPECT_NEAR(plan.estimate.passes, plan.estimate.seconds / 0.04, 1e-9);
    EXPECT_NEAR(plan.estimate.current_density, 1e-9 / 1e-10, 1e-9);

    // A regular cross-section of the same size takes half the time.
    const Result<PatternPlan> rcs = plan_one(
        pattern(PatternShape::regular_cross_section, 1e-5, 1e-5, 1e-6, AppFile::si), scene, beam_of(1e-9));
    ASSERT_TRUE(rcs);
    EXPECT_NEAR(rcs.value().estimate.seconds, plan.estimate.seconds / 2.0, 1e-9);

    // Plain milling walks the depth asked and charges the time for what it finds.
    const Result<PatternPlan> plain =
        plan_one(pattern(PatternShape::rectangle, 1e-5, 1e-5, 1e-6), scene, beam_of(1e-9));
    ASSERT_TRUE(plain);
    EXPECT_NEAR(plain.value().estimate.seconds, plan.estimate.seconds, 1e-6);
    EXPECT_EQ(plain.value().estimate.result_depth, 1e-6);

    // An application wins over the pattern's gas: au mills at the gold rate.
    Pattern gold = pattern(PatternShape::rectangle, 1e-5, 1e-5, 1e-6, AppFile::au);
    gold.gas = Gas::pt_dep;
    const Result<PatternPlan> au = plan_one(gold, scene, beam_of(1e-9));
    ASSERT_TRUE(au);
    EXPECT_NEAR(au.value().estimate.seconds, 1e-16 / (2.0e-9 * 1e-9), 1e-9);
    EXPECT_EQ(au.value().deposit_material, -1);
    // The time of gold spent in the slower silicon reaches only 0.35 / 2 of the depth.
    EXPECT_NEAR(au.value().estimate.result_depth, 1e-6 * 0.35 / 2.0, 1e-12);
}

TEST(Planner, BeamFiguresAreaAndOverlap) {
    const Scene scene = silicon_block();
    struct Case {
        const char* what;
        Pattern p;
        double probe;
        double loop_time;
        double area;
    };
    auto with_overlap = [](double ov) {
        Pattern p = pattern(PatternShape::rectangle, 1e-5, 1e-5, 1e-6, AppFile::si);
        p.overlap = ov;
        return p;
    };
    Pattern tiny = pattern(PatternShape::rectangle, 1e-8, 1e-8, 1e-6, AppFile::si);
    const std::vector<Case> cases = {
        {"overlap 0.99 used as 0.95", with_overlap(0.99), 1e-7, 1e-10 / (5e-9 * 5e-9) * 1e-6, 1e-10},
        {"overlap -5 used as -3", with_overlap(-5.0), 1e-7, 1e-10 / (4e-7 * 4e-7) * 1e-6, 1e-10},
        {"smaller than one pitch", tiny, 1e-7, 1e-6, 1e-16},
        {"line uses the probe as width", pattern(PatternShape::line, 1e-5, 0.0, 1e-6, AppFile::si), 1e-7,
         1e-12 / (5e-8 * 5e-8) * 1e-6, 1e-12},
        {"circle's area is the full disc", pattern(PatternShape::circle, 1e-5, 0.0, 1e-6, AppFile::si), 1e-7,
         M_PI * 25e-12 / (5e-8 * 5e-8) * 1e-6, M_PI * 25e-12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result<PatternPlan> r = plan_one(c.p, scene, beam_of(1e-9, c.probe));
        ASSERT_TRUE(r) << error_text(r);
        EXPECT_NEAR(r.value().estimate.loop_time / c.loop_time, 1.0, 1e-12);
        EXPECT_NEAR(r.value().estimate.current_density * c.area / 1e-9, 1.0, 1e-12);
    }
    // A circle is sampled on its inscribed square; a line across the probe diameter.
    const Result<PatternPlan> circle =
        plan_one(pattern(PatternShape::circle, 1e-5, 0.0, 1e-6), scene, beam_of(1e-9));
    ASSERT_TRUE(circle);
    EXPECT_EQ(circle.value().half_length, 5e-6 * 0.7071067811865476);
    EXPECT_EQ(circle.value().half_width, circle.value().half_length);
    const Result<PatternPlan> line =
        plan_one(pattern(PatternShape::line, 1e-5, 0.0, 1e-6), scene, beam_of(1e-9));
    ASSERT_TRUE(line);
    EXPECT_EQ(line.value().half_width, 5e-8);
    // Passes need not be whole.
    EXPECT_NEAR(line.value().estimate.passes, line.value().estimate.seconds / line.value().estimate.loop_time,
                1e-12);
}

TEST(Planner, DepositionEfficiencyFollowsTheCurrentDensity) {
    const Scene scene = silicon_block();
    // 10 x 10 um: J = I / 1e-10 m^2. Defaults dwell 2e-7 and overlap -0.5 give X = J / 2.
    struct Case {
        double density;
        double efficiency;
    };
    for (const Case& c :
         std::vector<Case>{{0.0 + 1e-12, 1.4}, {6.0, 0.8}, {42.0, 0.0}, {60.0, 1.8 / 6.0 - 0.4}}) {
        SCOPED_TRACE(c.density);
        const Result<PatternPlan> r =
            plan_one(pattern(PatternShape::rectangle, 1e-5, 1e-5, 1e-6, AppFile::pt_dep), scene,
                     beam_of(c.density * 1e-10));
        ASSERT_TRUE(r) << error_text(r);
        const PatternPlan& plan = r.value();
        ASSERT_TRUE(plan.estimate.deposition_efficiency);
        EXPECT_NEAR(*plan.estimate.deposition_efficiency, c.efficiency, 1e-9);
        EXPECT_NEAR(plan.estimate.result_depth, 1e-6 * c.efficiency, 1e-15);
        EXPECT_NEAR(plan.estimate.seconds, 1e-10 * 1e-6 / (2.5e-10 * c.density * 1e-10),
                    1e-6 * plan.estimate.seconds);
        EXPECT_EQ(plan.deposit_material, static_cast<std::int32_t>(Material::PlatinumGis));
        EXPECT_EQ(plan.platinum_volume, 0.0);
    }
    // w_dep lays sputtered platinum, not tungsten; a gas without an application decides too.
    Pattern w = pattern(PatternShape::rectangle, 1e-5, 1e-5, 1e-6);
    w.gas = Gas::w_dep;
    const Result<PatternPlan> wr = plan_one(w, scene, beam_of(1e-10));
    ASSERT_TRUE(wr);
    EXPECT_EQ(wr.value().deposit_material, static_cast<std::int32_t>(Material::PlatinumSputter));
}

TEST(Planner, RefreshTimeShareOfTheDeposition) {
    const Scene scene = silicon_block();
    // J = 6 A/m^2: X = (1 - r) * 3, so the efficiency shows r.
    auto efficiency = [&](double refresh) {
        Pattern p = pattern(PatternShape::rectangle, 1e-5, 1e-5, 1e-6, AppFile::pt_dep);
        p.refresh_time = refresh;
        const Result<PatternPlan> r = plan_one(p, scene, beam_of(6e-10));
        EXPECT_TRUE(r);
        return r ? *r.value().estimate.deposition_efficiency : kNaN;
    };
    auto with_share = [](double r) { return 1.8 / (1.0 + (1.0 - r) * 3.0 / 6.0) - 0.4; };
    EXPECT_NEAR(efficiency(0.0), 0.8, 1e-12);
    EXPECT_NEAR(efficiency(-1.0), 0.8, 1e-12);
    EXPECT_NEAR(efficiency(-1e308), 0.8, 1e-12);  // any finite time not above 0: no refresh
    EXPECT_NEAR(efficiency(1e9), with_share(0.8), 1e-9);
    // A refresh as long as one loop gives r = 0.4. Loop: 1e-10 / (1.5e-7)^2 * 2e-7 s.
    const double loop = 1e-10 / (1.5e-7 * 1.5e-7) * 2e-7;
    EXPECT_NEAR(efficiency(loop), with_share(0.4), 1e-12);
}

TEST(Planner, FluxFactorFromTheFirstPortOfTheGas) {
    const Scene scene = silicon_block();
    GisPorts ports = gis::initial_ports(kT0);
    Pattern p = pattern(PatternShape::rectangle, 1e-5, 1e-5, 1e-6, AppFile::pt_dep);
    auto efficiency = [&](const GisPorts* with) {
        Result<PatterningJob> r =
            plan_patterns({p}, 1.0, scene, straight_down(), beam_of(6e-10), with, kT0, kT0);
        EXPECT_TRUE(r);
        return *r.value().plans[0].estimate.deposition_efficiency;
    };
    EXPECT_NEAR(efficiency(nullptr), 0.8, 1e-12);
    // A cold crucible (22 degrees against 40): F = 2^-1.8, the beam outruns the gas.
    const double f = std::pow(2.0, (22.0 - 40.0) / 10.0);
    EXPECT_NEAR(efficiency(&ports), 1.8 / (1.0 + 3.0 / f / 6.0) - 0.4, 1e-12);
    // Half the flow halves F again.
    ports[0].flow = 50.0;
    EXPECT_NEAR(efficiency(&ports), 1.8 / (1.0 + 3.0 / (f / 2.0) / 6.0) - 0.4, 1e-12);
}

TEST(Planner, DepthWalkThroughLayersAndPlatinum) {
    // 2 um of sputtered platinum on the silicon block.
    Scene scene = silicon_block();
    scene.edits.push_back(slab(Material::PlatinumSputter, kBlockTop + 2e-6, 2e-6));
    // Plan to mill 3 um of silicon's worth with the si preset: the platinum (0.4 vs 0.35)
    // goes a little faster, so the walk ends a little deeper than 3 um.
    const Result<PatternPlan> r =
        plan_one(pattern(PatternShape::rectangle, 1e-5, 1e-5, 3e-6, AppFile::si), scene, beam_of(1e-9));
    ASSERT_TRUE(r) << error_text(r);
    const PatternPlan& plan = r.value();
    EXPECT_EQ(plan.material, static_cast<std::int32_t>(Material::PlatinumSputter));
    EXPECT_NEAR(plan.surface.z, kBlockTop + 2e-6, 1e-9);
    // Time for 3 um of silicon; 2 um of platinum take 2 * 0.35 / 0.4 of that silicon time.
    const double silicon_left = 3e-6 - 2e-6 * 0.35 / 0.4;
    EXPECT_NEAR(plan.estimate.result_depth, 2e-6 + silicon_left, 1e-12);
    // The platinum walked through: four slabs of 0.5 um over the area.
    EXPECT_NEAR(plan.platinum_volume, 2e-6 * 1e-10, 1e-22);

    // Time not used up by 200 um of walk (the tungsten preset is slower than anything met):
    // the full 200 um.
    const Result<PatternPlan> deep =
        plan_one(pattern(PatternShape::rectangle, 1e-5, 1e-5, 2e-4, AppFile::w), scene, beam_of(1e-9));
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep.value().estimate.result_depth, 2e-4);
}

TEST(Planner, DepthWalkFindsLayersThinnerThanASlab) {
    // A free-standing 20 nm carbon film (a holey film over a grid square), and 10 um under it
    // either nothing (down to the holder) or silicon. A shallow mill with the carbon preset stops inside the film;
    // one that needs more than the film goes through it.
    constexpr double kFilm = 2e-8;
    struct Case {
        const char* name;
        double depth;
        bool silicon_below;
        double expected;  // result depth
    };
    const double silicon_after_film = (3e-8 - kFilm) * volume_per_dose(Material::Silicon, IonSpecies::xe) /
                                      volume_per_dose(Material::Carbon, IonSpecies::xe);
    const std::array<Case, 3> cases{{
        {"15 nm on the bare film", 1.5e-8, false, 1.5e-8},
        {"15 nm over silicon", 1.5e-8, true, 1.5e-8},
        {"30 nm over silicon", 3e-8, true, 1e-5 + silicon_after_film},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.edits.push_back(slab(Material::Carbon, kBlockTop, kFilm));
        if (c.silicon_below) scene.edits.push_back(slab(Material::Silicon, kBlockTop - 1e-5, 4e-5));
        const Result<PatternPlan> r = plan_one(
            pattern(PatternShape::rectangle, 1e-5, 1e-5, c.depth, AppFile::c), scene, beam_of(1e-10));
        ASSERT_TRUE(r) << error_text(r);
        EXPECT_NEAR(r.value().estimate.result_depth, c.expected, 2e-9);
    }

    // A thin coat on thick material is found by the slabs' centres as before: 100 nm of sputtered
    // platinum on the silicon block is walked as silicon, to the byte of a bare block.
    Scene coated = silicon_block();
    coated.edits.push_back(slab(Material::PlatinumSputter, kBlockTop + 1e-7, 1e-7));
    const Result<PatternPlan> r =
        plan_one(pattern(PatternShape::rectangle, 1e-5, 1e-5, 3e-6, AppFile::si), coated, beam_of(1e-9));
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value().estimate.result_depth, 3e-6);
    EXPECT_EQ(r.value().platinum_volume, 0.0);

    // 50 nm of sputtered platinum alone: the fine walk counts the platinum it mills through.
    Scene platinum;
    platinum.edits.push_back(slab(Material::PlatinumSputter, kBlockTop, 5e-8));
    const Result<PatternPlan> pt =
        plan_one(pattern(PatternShape::rectangle, 1e-5, 1e-5, 1e-6, AppFile::pt), platinum, beam_of(1e-9));
    ASSERT_TRUE(pt);
    EXPECT_GT(pt.value().estimate.result_depth, 1e-6);
    EXPECT_NEAR(pt.value().platinum_volume, 5e-8 * 1e-10, 2e-9 * 1e-10);
}

TEST(Planner, FootprintRowsOverAStep) {
    // The +y half of the footprint stands 1 um higher than the -y half.
    Scene scene = silicon_block();
    Edit step = slab(Material::Silicon, kBlockTop + 1e-6, 1e-6);
    step.centre.y = 4e-4;
    scene.edits.push_back(step);
    const Result<PatternPlan> r =
        plan_one(pattern(PatternShape::rectangle, 1e-5, 1e-5, 1e-6, AppFile::si), scene, beam_of(1e-9));
    ASSERT_TRUE(r) << error_text(r);
    const PatternPlan& plan = r.value();
    // The surface is the highest hit; lower rows lie deeper by the step. Row 3 ends on the
    // line y = 0 where the step begins, so its highest hit is the step.
    EXPECT_NEAR(plan.surface.z, kBlockTop + 1e-6, 1e-9);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(plan.row_offsets[static_cast<std::size_t>(i)], 1e-6, 1e-9) << i;
    for (int i = 3; i < 8; ++i) EXPECT_NEAR(plan.row_offsets[static_cast<std::size_t>(i)], 0.0, 1e-9) << i;

    // Rows beyond the block's edge see the specimen far below.
    Scene edge;
    Edit half = slab(Material::Silicon, kBlockTop, 4e-5);
    half.centre.y = -4e-4;  // the block ends at y = 0
    edge.edits.push_back(half);
    Pattern p = pattern(PatternShape::rectangle, 1e-5, 1e-5, 1e-6, AppFile::si);
    p.centre = {0.0, 4.9e-6};  // rows 0 and 1 over the block, the rest beyond
    const Result<PatternPlan> e = plan_one(p, edge, beam_of(1e-9));
    ASSERT_TRUE(e) << error_text(e);
    EXPECT_NEAR(e.value().surface.z, kBlockTop, 1e-9);
    EXPECT_NEAR(e.value().row_offsets[0], 0.0, 1e-9);
    for (int i = 1; i < 8; ++i) EXPECT_GT(e.value().row_offsets[static_cast<std::size_t>(i)], 4e-5) << i;
}

TEST(Planner, DepositionLooksThroughTheNeedleAndMillingDoesNot) {
    Scene scene = silicon_block();
    Needle needle;
    needle.tip = {0.0, 0.0, kBlockTop + 3e-5};
    needle.axis = {1.0, 0.0, 0.0};
    scene.needle = needle;
    const Result<PatternPlan> mill =
        plan_one(pattern(PatternShape::rectangle, 2e-6, 2e-6, 1e-6, AppFile::si), scene, beam_of(1e-9));
    ASSERT_TRUE(mill) << error_text(mill);
    EXPECT_EQ(mill.value().material, static_cast<std::int32_t>(Material::Tungsten));
    EXPECT_GT(mill.value().surface.z, kBlockTop + 2e-5);

    const Result<PatternPlan> dep =
        plan_one(pattern(PatternShape::rectangle, 2e-6, 2e-6, 1e-6, AppFile::pt_dep), scene, beam_of(1e-10));
    ASSERT_TRUE(dep) << error_text(dep);
    EXPECT_EQ(dep.value().material, static_cast<std::int32_t>(Material::Silicon));
    EXPECT_NEAR(dep.value().surface.z, kBlockTop, 1e-9);
}

// Platinum laid by an ion beam 52 degrees off the vertical onto level silicon, as a line down
// the slope the beam sees, a line across it and a circle: along each vertical (electron column)
// ray through the deposit, platinum first and then solid down into the block, no gap under it.
TEST(Planner, LinesAndCirclesDepositedAtAnAngleRestOnTheSurface) {
    const double a = 52.0 * std::numbers::pi / 180.0;
    const Vec3 dir{0.0, std::sin(a), -std::cos(a)};
    const Vec3 up{0.0, std::cos(a), std::sin(a)};
    const BeamFrame frame{Vec3{0.0, 0.0, kBlockTop} - 1e-4 * dir, {1.0, 0.0, 0.0}, up, dir};
    const Scene block = silicon_block();
    struct Case {
        const char* name;
        PatternShape shape;
        double rotation;
        // Vertical rays at these points of the holder's (x, y) plane.
        std::vector<std::array<double, 2>> rays;
    };
    // The beam's image-plane lengths stretch by 1 / cos(a) along y on the level surface.
    const double stretch = 1.0 / std::cos(a);
    std::vector<Case> cases = {{"line down", PatternShape::line, std::numbers::pi / 2.0, {}},
                               {"line across", PatternShape::line, 0.0, {}},
                               {"circle", PatternShape::circle, 0.0, {}}};
    for (int i = -8; i <= 8; ++i) {
        const double f = i / 10.0;  // within the outline
        cases[0].rays.push_back({0.0, f * 2e-6 * stretch});
        cases[1].rays.push_back({f * 2e-6, 0.0});
        for (int j = -8; j <= 8; j += 4) {
            const double g = j / 10.0;
            if (f * f + g * g < 0.64) cases[2].rays.push_back({g * 1.5e-6, f * 1.5e-6 * stretch});
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pattern p =
            pattern(c.shape, c.shape == PatternShape::circle ? 3e-6 : 4e-6, 0.0, 0.5e-6, AppFile::pt_dep);
        p.rotation = c.rotation;
        const Result<PatterningJob> job =
            plan_patterns({p}, 1.0, block, frame, beam_of(2e-12), nullptr, kT0, kT0);
        ASSERT_TRUE(job) << job.error().text();
        Scene scene = block;
        for (const Edit& e : job.value().edits_at(at(1e9))) {
            ASSERT_EQ(e.kind, EditKind::add);
            scene.edits.push_back(e);
        }
        for (const auto& [x, y] : c.rays) {
            const Trace hit =
                scene.trace({x, y, kBlockTop + 5e-6}, {0.0, 0.0, -1.0}, 1e-10, kBlockTop + 6e-6);
            ASSERT_TRUE(hit.hit()) << x << " " << y;
            EXPECT_EQ(static_cast<Material>(hit.m), Material::PlatinumGis) << x << " " << y;
            EXPECT_GT(hit.p.z, kBlockTop) << x << " " << y;
            for (double z = hit.p.z - 5e-9; z > kBlockTop - 10e-9; z -= 5e-9) {
                if (scene.eval_specimen({x, y, z}).d > 0.0) {
                    ADD_FAILURE() << "gap under the deposit at " << x << " " << y << " " << z;
                    break;
                }
            }
        }
    }
}

}  // namespace
}  // namespace patterning_planner_test
}  // namespace korvel
