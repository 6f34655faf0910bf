// The patterning job inside the state: start and its refusals, the running job in the view,
// the milling step that ends it, the operations that end it first, and the erosion of the
// field the ion beam images.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/imaging/imaging.hpp"
#include "patterning/support.hpp"

namespace korvel {
namespace patterning_job_test {
namespace {

using namespace testing;

// A fresh state with a silicon block whose top is the eucentric point, under both beams.
State block_state() {
    State s = State::create(kT0);
    s.scene_mut().edits.push_back(slab(Material::Silicon, kEucentricHeight, 5e-5));
    return s;
}

// The same, tilted to the column angle: the ion beam meets the block head-on, so a milled
// rectangle is one flat-bottomed box.
State facing_state() {
    State s = block_state();
    StagePose pose = s.stage.pose_at(kT0);
    pose.tilt = s.machine.column_angle;
    place_stage(s, pose);
    return s;
}

// 5 x 5 um, 1 um of silicon: 714 s at the fresh ion current of 0.1 nA, before incidence.
Pattern trench() { return pattern(PatternShape::rectangle, 5e-6, 5e-6, 1e-6, AppFile::si); }

// The depth along the beam of the first surface on the ray a plan was planned on.
double hit_along(const Scene& scene, const PatternPlan& plan) {
    const Trace t = scene.trace(plan.ray_start, plan.dir, 1e-9, Z_MAX);
    EXPECT_TRUE(t.hit());
    return dot(t.p - plan.ray_start, plan.dir);
}

TEST(PatterningJob, StartedFastForwardedAndFinishedLeavesTheCavity) {
    State s = facing_state();
    ASSERT_EQ(text_of(run(s, op::StartPatterning{{trench()}, 1000.0}, kT0)), "ok");
    ASSERT_TRUE(s.patterning);
    const PatterningJob job = *s.patterning;
    const PatternPlan& plan = job.plans[0];
    const double seconds = job.total_seconds() / 1000.0;  // simulated seconds to the end
    const double surface = hit_along(*s.scene, plan);
    EXPECT_GT(plan.estimate.result_depth, 5e-7);

    // While it runs, the view shows its progress and its edits; the state's scene is untouched.
    const std::size_t committed = s.scene->edits.size();
    const StateView mid = s.view(add_seconds(kT0, seconds / 2.0));
    ASSERT_TRUE(mid.patterning);
    EXPECT_NEAR(mid.patterning->progress, 0.5, 1e-6);
    EXPECT_EQ(mid.pending, (std::vector<Pending>{Pending::patterning}));
    EXPECT_EQ(mid.scene->edits.size(), committed + 1);
    EXPECT_NEAR(hit_along(*mid.scene, plan) - surface, plan.estimate.result_depth / 2.0, 1e-9);
    EXPECT_EQ(s.scene->edits.size(), committed);
    // Each instant shows its own milling, so images rendered then differ.
    EXPECT_NE(render_content(mid).fingerprint,
              render_content(s.view(add_seconds(kT0, seconds / 4.0))).fingerprint);

    // Fast forward over the job: the next advance past its end commits the whole cavity.
    const std::optional<std::int64_t> span = s.fast_forward_span({Pending::patterning}, kT0);
    ASSERT_TRUE(span);
    EXPECT_GT(seconds_since(kT0, kT0 + *span), seconds);
    EXPECT_LE(seconds_since(kT0, kT0 + *span), seconds + 0.1);
    s.advance(kT0 + *span);
    EXPECT_FALSE(s.patterning);
    EXPECT_TRUE(s.pending_at(kT0 + *span).empty());
    ASSERT_EQ(s.scene->edits.size(), committed + 1);
    EXPECT_EQ(s.scene->edits.back(), job.edits_at(kT0 + *span)[0]);
    EXPECT_NEAR(hit_along(*s.scene, plan) - surface, plan.estimate.result_depth, 1e-9);
    EXPECT_FALSE(s.view(kT0 + *span).patterning);
}

TEST(PatterningJob, StopKeepsExactlyWhatWasMilledByThen) {
    State s = facing_state();
    ASSERT_EQ(text_of(run(s, op::StartPatterning{{trench(), trench()}, 1000.0}, kT0)), "ok");
    const PatterningJob job = *s.patterning;
    const std::vector<Edit> before = s.scene->edits;
    const Instant stop = at(0.9);  // into the second pattern
    ASSERT_EQ(text_of(run(s, op::StopPatterning{}, stop)), "ok");
    EXPECT_FALSE(s.patterning);
    std::vector<Edit> expected = before;
    const std::vector<Edit> made = job.edits_at(stop);
    ASSERT_EQ(made.size(), 2u);
    expected.insert(expected.end(), made.begin(), made.end());
    EXPECT_EQ(s.scene->edits, expected);  // no platinum milled: no coat
    // Later the scene does not grow any more; a second stop changes nothing.
    ASSERT_EQ(text_of(run(s, op::StopPatterning{}, at(5.0))), "ok");
    s.ion.blanked = true;  // keep imaging erosion out of the comparison
    s.advance(at(10.0));
    EXPECT_EQ(s.scene->edits, expected);
}

TEST(PatterningJob, MilledPlatinumSpreadsAsACoat) {
    State s = block_state();
    s.scene_mut().edits.push_back(slab(Material::PlatinumSputter, kEucentricHeight + 1e-6, 1e-6));
    ASSERT_EQ(text_of(run(s, op::StartPatterning{{trench()}, 1000.0}, kT0)), "ok");
    const PatterningJob job = *s.patterning;
    const double volume = job.plans[0].platinum_volume;
    EXPECT_GT(volume, 0.0);
    const double half = job.total_seconds() / 1000.0 / 2.0;
    ASSERT_EQ(text_of(run(s, op::StopPatterning{}, add_seconds(kT0, half))), "ok");
    const Edit& coat = s.scene->edits.back();
    EXPECT_EQ(coat.kind, EditKind::coat);
    EXPECT_EQ(coat.material, Material::PlatinumSputter);
    EXPECT_NEAR(coat.thickness(), 0.5 * volume * 2199999.9999999995, 1e-6 * coat.thickness());
}

TEST(PatterningJob, StartRefusalsInTheirOrder) {
    // A job running.
    {
        State s = block_state();
        ASSERT_EQ(text_of(run(s, op::StartPatterning{{trench()}, 1.0}, kT0)), "ok");
        const PatterningJob job = *s.patterning;
        EXPECT_EQ(text_of(run(s, op::StartPatterning{{trench()}, 1.0}, at(1.0))),
                  "已经在加工了，先停止当前加工");
        EXPECT_EQ(*s.patterning, job);
    }
    const std::string not_ready = "离子束没开、正在切换气体，或样品室没抽好真空 / 系统在睡眠";
    // Beam off, asleep, switching species: refused; the grown frost is flushed all the same.
    {
        State s = block_state();
        s.ion.on = false;
        const std::size_t edits = s.scene->edits.size();
        EXPECT_EQ(text_of(run(s, op::StartPatterning{{trench()}, 1.0}, at(1000.0))), not_ready);
        EXPECT_FALSE(s.patterning);
        ASSERT_EQ(s.scene->edits.size(), edits + 1);
        EXPECT_EQ(s.scene->edits.back().material, Material::Ice);
    }
    {
        State s = block_state();
        ASSERT_EQ(text_of(run(s, op::Sleep{}, kT0)), "ok");
        s.ion.on = true;
        EXPECT_EQ(text_of(run(s, op::StartPatterning{{trench()}, 1.0}, at(1.0))), not_ready);
    }
    {
        State s = block_state();
        ColumnUpdate argon;
        argon.species = IonSpecies::ar;
        ASSERT_EQ(text_of(run(s, op::SetBeam{Beam::ion, argon}, kT0)), "ok");
        EXPECT_EQ(text_of(run(s, op::StartPatterning{{trench()}, 1.0}, at(1.0))), not_ready);
    }
    // A blanked beam starts a job; an empty list then fails in the planner.
    {
        State s = block_state();
        s.ion.blanked = true;
        EXPECT_EQ(text_of(run(s, op::StartPatterning{{}, 1.0}, kT0)), "还没有画图形");
        EXPECT_EQ(text_of(run(s, op::StartPatterning{{trench()}, 0.5}, kT0)),
                  "speed = 0.5 超出允许范围 [1, 10000]（SI 单位）");
        EXPECT_EQ(text_of(run(s, op::StartPatterning{{trench()}, 1.0}, kT0)), "ok");
        EXPECT_TRUE(s.view(at(1.0)).ion.active);
    }
}

TEST(PatterningJob, GasChecksOfEachPattern) {
    // Fresh: the stage is cryo-cold. Heat pt_dep and enh_etch, insert them once warm.
    State s = block_state();
    GasUpdate heat;
    heat.heat = true;
    GasUpdate in;
    in.insert = true;
    Pattern dep = pattern(PatternShape::rectangle, 5e-6, 5e-6, 1e-7, AppFile::pt_dep);
    dep.gas = Gas::c_dep;  // the preset decides: c_dep is never looked at
    Pattern etch = pattern(PatternShape::rectangle, 5e-6, 5e-6, 1e-7);
    etch.gas = Gas::enh_etch;
    const std::string cold_port = "这种气体的 GIS 还没加热好或没插入";
    const std::string cryo =
        "冷冻下不能做束流诱导沉积：前驱体会凝在整个样品上，不会只长在图形里。保护层用 GIS 整片喷（flash）；"
        "把块焊到针或网格上用反沉积（在交界旁边铣，溅出的材料填缝）";

    // The cryo condition comes before the port; an etch needs only its port.
    EXPECT_EQ(text_of(run(s, op::StartPatterning{{trench(), dep}, 1.0}, kT0)), cryo);
    EXPECT_EQ(text_of(run(s, op::StartPatterning{{etch, dep}, 1.0}, kT0)), cold_port);
    ASSERT_EQ(text_of(run(s, op::SetGas{Gas::enh_etch, heat}, kT0)), "ok");
    ASSERT_EQ(text_of(run(s, op::SetGas{Gas::enh_etch, in}, at(2000.0))), "ok");
    EXPECT_EQ(text_of(run(s, op::StartPatterning{{etch}, 1.0}, at(2000.0))), "ok");  // cold stage, fine
    ASSERT_EQ(text_of(run(s, op::StopPatterning{}, at(2000.0))), "ok");
    GasUpdate out;
    out.insert = false;
    ASSERT_EQ(text_of(run(s, op::SetGas{Gas::enh_etch, out}, at(2000.0))), "ok");

    // With the pt_dep port warm and in, the stage temperature decides: just below -100
    // degrees refuses, exactly -100 allows.
    ASSERT_EQ(text_of(run(s, op::SetGas{Gas::pt_dep, heat}, at(2000.0))), "ok");
    ASSERT_EQ(text_of(run(s, op::SetGas{Gas::pt_dep, in}, at(4000.0))), "ok");
    auto stage_at = [&](double celsius) {
        s.systems.stage_from = celsius;
        s.systems.stage_target = celsius;
        s.systems.stage_since = at(4000.0);
    };
    stage_at(-100.001);
    EXPECT_EQ(text_of(run(s, op::StartPatterning{{dep}, 1.0}, at(4000.0))), cryo);
    stage_at(-100.0);
    EXPECT_EQ(text_of(run(s, op::StartPatterning{{dep}, 1.0}, at(4000.0))), "ok");
    ASSERT_TRUE(s.patterning);
    EXPECT_EQ(s.patterning->plans[0].deposit_material, static_cast<std::int32_t>(Material::PlatinumGis));
}

TEST(PatterningJob, OperationsThatEndARunningJobFirst) {
    struct Case {
        const char* name;
        Operation op;
        bool ends;
    };
    Machine same = default_machine();
    const std::vector<Case> cases = {
        {"set_machine", op::SetMachine{same}, true},
        {"set_samples", op::SetSamples{SpecimenConfig{}, false}, true},
        {"sleep", op::Sleep{}, true},
        {"wake_up", op::WakeUp{}, false},
        {"vent refused on the cold stage", op::Vent{}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        State s = block_state();
        ASSERT_EQ(text_of(run(s, op::StartPatterning{{trench()}, 10.0}, kT0)), "ok");
        const PatterningJob job = *s.patterning;
        const std::size_t committed = s.scene->edits.size();
        (void)run(s, c.op, at(5.0));
        if (c.ends) {
            EXPECT_FALSE(s.patterning);
            ASSERT_GT(s.scene->edits.size(), committed);
            EXPECT_EQ(s.scene->edits[committed], job.edits_at(at(5.0))[0]);
        } else {
            EXPECT_TRUE(s.patterning);
        }
    }
    // Vent on a stage warmed long enough ends the job before the chamber fills.
    State s = block_state();
    CryoUpdate warm;
    warm.heat_exchanger_in = false;
    ASSERT_EQ(text_of(run(s, op::SetCryo{warm}, kT0)), "ok");
    ASSERT_EQ(text_of(run(s, op::StartPatterning{{trench()}, 10.0}, at(20000.0))), "ok");
    const PatterningJob job = *s.patterning;
    const std::size_t committed = s.scene->edits.size();
    ASSERT_EQ(text_of(run(s, op::Vent{}, at(20005.0))), "ok");
    EXPECT_FALSE(s.patterning);
    EXPECT_EQ(s.scene->edits.at(committed), job.edits_at(at(20005.0))[0]);
}

TEST(PatterningJob, EstimateAnswersWhateverTheInstrumentState) {
    State s = block_state();
    s.ion.on = false;
    s.systems.vacuum = VacuumState::vented;
    const Result<std::vector<PatternEstimate>> r = s.estimate_patterns({trench(), trench()}, kT0);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r.value().size(), 2u);
    // At 0.1 nA, a 5 x 5 um pattern 1 um deep in silicon.
    EXPECT_NEAR(r.value()[0].seconds, 1e-6 * 25e-12 / (3.5e-10 * 1e-10), 1e-6);
    EXPECT_FALSE(s.patterning);
    const Result<std::vector<PatternEstimate>> none = s.estimate_patterns({}, kT0);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "还没有画图形");
}

TEST(ImagingErosion, ReplacedNotDoubledAndRestartedByItsKey) {
    // The fresh state images ice with the ion beam.
    State s = State::create(kT0);
    s.advance(kT0);
    ASSERT_TRUE(s.erosion);
    EXPECT_TRUE(s.scene->edits.empty());
    // Less than 0.3 nm worn: nothing yet.
    s.advance(at(1.0));
    EXPECT_TRUE(s.scene->edits.empty());

    s.advance(at(100.0));
    const std::vector<Edit> first = s.scene->edits;
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(s.erosion->added, first.size());
    // Ice wears away at about 0.15 nm/s under the fresh ion beam.
    EXPECT_GT(s.erosion->depth, 5e-9);
    EXPECT_LT(s.erosion->depth, 5e-8);
    s.advance(at(100.0));
    EXPECT_EQ(s.scene->edits, first);  // the same instant twice: the same edits

    // Later the same edits deepen in place instead of piling up.
    s.advance(at(200.0));
    ASSERT_EQ(s.scene->edits.size(), first.size());
    EXPECT_NE(s.scene->edits, first);
    EXPECT_GT(s.scene->edits[0].half.z, first[0].half.z);
    const std::vector<Edit> second = s.scene->edits;

    // The ion working distance is not part of the exposure; the field width is.
    s.ion.working_distance += 1e-4;
    s.advance(at(250.0));
    EXPECT_EQ(s.scene->edits.size(), second.size());
    EXPECT_EQ(s.erosion->since, kT0);
    s.ion.horizontal_field_width = 1e-4;
    s.advance(at(300.0));
    EXPECT_EQ(s.erosion->since, at(300.0));
    EXPECT_EQ(s.erosion->base, s.scene->edits.size());  // earlier erosion stays as ordinary edits
    EXPECT_EQ(s.erosion->added, 0u);

    // Blanking drops the record and keeps the edits.
    const std::vector<Edit> kept = s.scene->edits;
    s.ion.blanked = true;
    s.advance(at(400.0));
    EXPECT_FALSE(s.erosion);
    EXPECT_EQ(s.scene->edits, kept);
}

TEST(ImagingErosion, WhatItKeepsBetweenAdvancesNeverChangesTheEdits) {
    State kept = State::create(kT0);
    kept.advance(kT0);
    for (double when : {50.0, 100.0, 150.0}) kept.advance(at(when));
    // The same exposure advanced once, with nothing kept from before.
    State fresh = kept;
    fresh.forget_erosion_plan();
    kept.advance(at(200.0));
    fresh.advance(at(200.0));
    ASSERT_FALSE(kept.scene->edits.empty());
    EXPECT_EQ(kept.scene->edits, fresh.scene->edits);

    // A change the erosion record does not see (other grids, same edit count) is still seen.
    SpecimenConfig other;
    other.grid1.mesh = 400;
    kept.scene_mut().specimen = other;
    fresh = kept;
    fresh.forget_erosion_plan();
    kept.advance(at(250.0));
    fresh.advance(at(250.0));
    EXPECT_EQ(kept.scene->edits, fresh.scene->edits);
}

TEST(ImagingErosion, AJobEndingRestartsItWithTheJobsEdits) {
    State s = block_state();
    ASSERT_EQ(text_of(run(s, op::StartPatterning{{trench()}, 1000.0}, kT0)), "ok");
    EXPECT_FALSE(s.erosion);  // no erosion while a job drives the beam
    s.advance(at(10.0));
    EXPECT_FALSE(s.patterning);
    ASSERT_TRUE(s.erosion);
    EXPECT_EQ(s.erosion->since, at(10.0));
    EXPECT_EQ(s.erosion->base, s.scene->edits.size());
}

}  // namespace
}  // namespace patterning_job_test
}  // namespace korvel
