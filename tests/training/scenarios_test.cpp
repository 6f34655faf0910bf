// The training scenarios: their texts and start operations, their checks and scores on a fresh
// start and on recorded histories, and a training recording restored to the same status.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/gateway/gateway.hpp"
#include "core/training/training.hpp"
#include "tests/support/scenarios.hpp"
#include "tests/support/trainee.hpp"

namespace korvel {
namespace training_scenarios_test {
namespace {

// Every gateway built below gets this same shipped catalogue through testing::shipped_scenarios(),
// so scenario_info and scenario_start_ops read the same table that the gateways start from.
const ScenarioCatalogue& shipped() { return *testing::shipped_scenarios(); }

// A refused entry is marked only by a present error; the text is never compared. A touch entry
// counts toward the safety score.
Recorded entry(double t, Operation op, bool refused = false, bool touch = false) {
    Recorded r;
    r.t = t;
    r.op = std::move(op);
    if (refused) r.error = "refused";
    r.touch = touch;
    return r;
}

// Only the open flag is set, so the update moves the valve of one port and leaves heat and insert
// as they are.
Operation gas(bool open, Gas g = Gas::pt_dep) {
    GasUpdate u;
    u.open = open;
    return op::SetGas{g, u};
}

// Each check becomes "label ok|no detail" and each score item becomes "label points/max detail".
// %.6g prints 20 as "20" and 11.6 as "11.6", so whole expected lines can be compared.
std::vector<std::string> texts_of(const Evaluation& ev) {
    std::vector<std::string> out;
    for (const Check& c : ev.checks) out.push_back(c.label + (c.ok ? " ok " : " no ") + c.detail);
    for (const ScoreItem& s : ev.score) {
        char buf[64];
        std::snprintf(buf, sizeof buf, " %.6g/%.6g ", s.points, s.max);
        out.push_back(s.label + buf + s.detail);
    }
    return out;
}

TEST(Scenarios, TableAndStartOperations) {
    const ScenarioInfo e = scenario_info(shipped(), ScenarioId::eucentric);
    const ScenarioInfo l = scenario_info(shipped(), ScenarioId::lamella);
    const ScenarioInfo o = scenario_info(shipped(), ScenarioId::lift_out);
    EXPECT_EQ(e.id, ScenarioId::eucentric);
    EXPECT_EQ(l.id, ScenarioId::lamella);
    EXPECT_EQ(o.id, ScenarioId::lift_out);
    EXPECT_EQ(e.title, "共心高度");
    EXPECT_EQ(l.title, "细胞薄片");
    EXPECT_EQ(o.title, "组织 lift-out");
    // These par times are the "满分线" in the time score items below.
    EXPECT_EQ(e.par_seconds, 300.0);
    EXPECT_EQ(l.par_seconds, 900.0);
    EXPECT_EQ(o.par_seconds, 1800.0);
    EXPECT_EQ(e.hints.size(), 4u);
    EXPECT_EQ(l.hints.size(), 7u);
    EXPECT_EQ(o.hints.size(), 5u);
    EXPECT_EQ(
        o.goal,
        "从 Grid 1 的组织块上切下一块，用 EasyLift 转到 Grid 2 焊上，用 FIB 切断针和块的连接，最后退出针和 GIS。");
    EXPECT_EQ(
        l.hints[6],
        "薄片只有几百 nm，5 kV 电子大多穿透过去、信号很弱：把 SEM 降到 2–3 kV 再点「自动亮度对比度」，细胞核和细胞质的层次才清楚。");

    SpecimenConfig cells;
    SpecimenConfig tissue;
    tissue.grid1.load = Load::tissue;
    StageMove chip;
    chip.x = 0.006;
    chip.y = -0.0;
    const std::vector<Operation> eucentric{op::SetSamples{cells, true}, op::MoveStage{chip}};
    EXPECT_EQ(scenario_start_ops(shipped(), ScenarioId::eucentric), eucentric);
    const std::vector<Operation> start = scenario_start_ops(shipped(), ScenarioId::eucentric);
    const StageMove& move = std::get<op::MoveStage>(start[1]).move;
    EXPECT_TRUE(std::signbit(*move.y));
    // The start move sets only x and y as absolute targets; z, tilt and rotation stay empty.
    EXPECT_FALSE(move.z || move.tilt || move.rotation || move.relative);
    EXPECT_EQ(scenario_start_ops(shipped(), ScenarioId::lamella),
              (std::vector<Operation>{op::SetSamples{cells, true}}));
    EXPECT_EQ(scenario_start_ops(shipped(), ScenarioId::lift_out),
              (std::vector<Operation>{op::SetSamples{tissue, true}}));
}

// A fresh start keeps the machine, logs the start operations at t 0 and evaluates them.
TEST(Scenarios, FreshStartThroughTheGateway) {
    Gateway gw(State::create(monotonic_now()), testing::shipped_scenarios());
    EXPECT_FALSE(gw.training_status());
    const Machine other = machine_preset(MachinePreset::aquilos2).machine;
    ASSERT_TRUE(gw.operate(op::SetMachine{other}));
    // The machine change and the pump both happen before the start. The test expects only the
    // machine to reach the new recording, as its first entry.
    ASSERT_TRUE(gw.operate(op::Pump{}));

    const StateView v = gw.training_start(ScenarioId::eucentric).value();
    EXPECT_EQ(v.machine, other);
    EXPECT_EQ(v.stage_target.x, 0.006);  // on its way to the test chip
    const Recording log = gw.recording_current();
    EXPECT_EQ(log.scenario, ScenarioId::eucentric);
    // The three entries are the SetMachine that carries the kept machine, followed by the two
    // start operations.
    ASSERT_EQ(log.ops.size(), 3u);
    EXPECT_EQ(log.ops[0].op, Operation(op::SetMachine{other}));
    EXPECT_EQ(log.ops[1].op, scenario_start_ops(shipped(), ScenarioId::eucentric)[0]);
    EXPECT_EQ(log.ops[2].op, scenario_start_ops(shipped(), ScenarioId::eucentric)[1]);
    // Every start entry sits at t 0, with no error, no touch and a default stage pose.
    for (const Recorded& r : log.ops) {
        EXPECT_EQ(r.t, 0.0);
        EXPECT_FALSE(r.error);
        EXPECT_FALSE(r.touch);
        EXPECT_EQ(r.stage, StagePose{});
        EXPECT_EQ(r.ion_surface_angle, 0.0);
    }

    const auto status = gw.training_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->info, scenario_info(shipped(), ScenarioId::eucentric));
    const Evaluation& ev = status->evaluation;
    EXPECT_FALSE(ev.done);
    // Multiplying by 57.29577951308232 converts the column angle from radians to degrees. The
    // degrees are then formatted with one decimal to build the tilt check's expected detail.
    const double angle = other.column_angle * 57.29577951308232;
    char target[64];
    std::snprintf(target, sizeof target, "0.0°（目标 %.1f°）", angle);
    EXPECT_EQ(texts_of(ev), (std::vector<std::string>{
                                "Z 链接正确 no Disabled",
                                "在共心高度（±3 µm） no 偏离 -150.0 µm",
                                std::string("倾转到 FIB 垂直于样品（台子倾转 = 两镜筒夹角） no ") + target,
                                texts_of(ev)[3],
                                "共心精度 0/40 偏离共心点 150.0 µm",
                                "用时 20/20 0 s（满分线 300 s）",
                                "安全 20/20 台子碰撞报警 0 次",
                                "操作 20/20 被拒绝的操作 0 次",
                            }));
    EXPECT_EQ(texts_of(ev)[3].rfind("SEM 对好焦（±5 µm） no 离焦 ", 0), 0u) << texts_of(ev)[3];
    // 0 + 20 + 20 + 20: the total is the sum of the four score items.
    EXPECT_EQ(ev.total, 60.0);

    // The stop clears the scenario only.
    gw.training_stop();
    // After the stop, training_status is empty, but the recording keeps all three entries.
    EXPECT_FALSE(gw.training_status());
    EXPECT_EQ(gw.recording_current().ops.size(), 3u);
}

TEST(Scenarios, FreshLamellaAndLiftOut) {
    Gateway gw(State::create(monotonic_now()), testing::shipped_scenarios());
    ASSERT_TRUE(gw.training_start(ScenarioId::lift_out));
    auto status = gw.training_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(texts_of(status->evaluation),
              (std::vector<std::string>{
                  "块已提起 no ",
                  "块已焊到 Grid 2 上、和针的连接已切断 no 块还在针上或没焊到 Grid 2",
                  "针已退出、不带块 ok ",
                  "GIS 已退出 ok ",
                  "GIS 喷镀 0/20 开阀共 0 s",  // nothing sprayed: no points for it
                  "用时 20/20 0 s（满分线 1800 s）",
                  "安全 30/30 台子碰撞报警 0 次",
                  "操作 30/30 被拒绝的操作 0 次",
              }));
    // 0 + 20 + 30 + 30. The time, safety and operation items weigh 20, 30 and 30 here, against 20
    // each in the eucentric scenario.
    EXPECT_EQ(status->evaluation.total, 80.0);
    EXPECT_FALSE(status->evaluation.done);
    // The needle and the GIS are out from the start: no work of the trainee's has met a check.
    EXPECT_EQ(status->checks_met, std::optional<std::uint32_t>(0));
    // latched is expected to stay false, with no check met and done false.
    EXPECT_FALSE(status->latched);

    // The lamella scenario with nothing under the cross: no sample, an infinite thickness.
    StateView v = gw.training_start(ScenarioId::lamella).value();
    // Only this copy of the view is moved. evaluate_scenario then judges that view together with
    // the recorded ops, and the gateway's own state is left as it was.
    v.specimen.x = 1.0;  // the holder far off to the side
    const Evaluation ev = evaluate_scenario(shipped(), ScenarioId::lamella, v, gw.recording_current().ops);
    EXPECT_EQ(texts_of(ev), (std::vector<std::string>{
                                "中心十字处是细胞材料 no 十字下没有样品",
                                "最薄方向厚度 120–350 nm（两面都切开） no 0 nm",
                                "薄片厚度 0/40 厚 inf nm（目标 200 nm）",
                                "用时 20/20 0 s（满分线 900 s）",
                                "安全 20/20 台子碰撞报警 0 次",
                                "操作 20/20 被拒绝的操作 0 次",
                            }));
}

// Untouched ice about 200 nm thick under the cross is no lamella: the thickness check and its
// score item ask for two faces that milling cut (a lamella milled from both sides passes, see
// the played lamella).
TEST(Scenarios, ThicknessOverUntouchedIceIsNoLamella) {
    testing::GatewayTrainee s;
    ASSERT_TRUE(s.gateway().training_start(ScenarioId::lamella));
    // Over the holey film near a grid bar, where the ice thins out.
    StageMove there;
    there.x = -6.4e-5;
    there.y = -6.4e-5;
    ASSERT_EQ(s.run(op::MoveStage{there}), "ok");
    s.settle({Pending::stage});
    // value() requires the gateway call to succeed. The optional inside it is empty when there is
    // nothing to measure.
    const std::optional<Thinnest> th = s.gateway().thinnest().value();
    ASSERT_TRUE(th);
    EXPECT_EQ(th->material, Material::Ice);
    // 180–220 nm brackets the 200 nm target. The evaluation below reports 201 nm, which is inside
    // that window, and still scores nothing.
    EXPECT_GT(th->thickness, 1.8e-7);
    EXPECT_LT(th->thickness, 2.2e-7);

    const Evaluation ev = s.evaluation();
    // checks[1] is the thickness check, and score[0] is its score item.
    EXPECT_EQ(ev.checks[1].detail, "薄片两面还没切开");
    EXPECT_FALSE(ev.checks[1].ok);
    EXPECT_EQ(ev.score[0].points, 0.0);
    EXPECT_EQ(ev.score[0].detail, "厚 201 nm（目标 200 nm）：薄片两面还没切开");
}

// Valve-open time over the accepted set_gas entries, one flag for every port.
TEST(Scenarios, ValveOpenTimeOverTheRecordedGasEntries) {
    GasUpdate heat;
    heat.heat = true;
    const std::vector<Recorded> ops{
        entry(0.0, op::Pump{}),
        entry(50.0, gas(true), true),  // refused: the clock does not start
        entry(60.0, op::SetGas{Gas::pt_dep, heat}),
        entry(100.0, gas(true)),
        entry(110.0, gas(true, Gas::enh_etch)),  // already open: nothing changes
        entry(125.0, gas(false, Gas::enh_etch)),  // another port closes the one flag
        entry(130.0, gas(false)),                 // closed already
        entry(200.0, gas(true)),
        entry(206.0, op::StopStage{}),
    };
    // The refused open at 50 s does not count. The open at 100 s is closed by the enh_etch close
    // at 125 s, giving 25 s. The open at 200 s runs to the last entry at 206 s, giving 6 s. 25 + 6
    // = 31.
    EXPECT_EQ(valve_open_seconds(ops), 31.0);
    // With no entries, the valve was never open.
    EXPECT_EQ(valve_open_seconds({}), 0.0);

    // A default state's view at Instant{}. Only the recorded ops differ between the evaluations
    // that use it.
    const StateView v = State::create(Instant{}).view(Instant{});
    const Evaluation ev = evaluate_scenario(shipped(), ScenarioId::lift_out, v, ops);
    ASSERT_EQ(ev.score.size(), 4u);
    EXPECT_EQ(ev.score[0].label, "GIS 喷镀");
    EXPECT_NEAR(ev.score[0].points, 11.6, 1e-12);
    EXPECT_EQ(ev.score[0].detail, "开阀共 31 s");
    EXPECT_EQ(ev.score[3].detail, "被拒绝的操作 1 次");
    // Against 30, one refused entry costs 2 points. The case table below bears the same rate out
    // for one and two refusals.
    EXPECT_EQ(ev.score[3].points, 28.0);
}

// Touches, refusals, the time against par, and which lift-outs count.
TEST(Scenarios, RecordedHistoriesScore) {
    const StateView v = State::create(Instant{}).view(Instant{});
    // points and details cover score items 1–3. Score[0] is scenario-specific, so it only enters
    // the total.
    struct Case {
        ScenarioId id;
        std::vector<Recorded> ops;
        std::vector<double> points;  // time, safety, operation
        std::vector<std::string> details;
        bool lifted;
    };
    // The time points in these cases follow 20·(1 − (t − par)/(2·par)), where t is the last
    // entry's time. For example, 1350 s against par 900 gives 20·(1 − 450/1800) = 15, and 5400
    // against 1800 gives 0. Three touches take all 20 or 30 safety points, and one touch takes 10
    // of 20.
    const std::vector<Case> cases{
        {ScenarioId::eucentric,
         {entry(1.0, op::LinkZ{}, false, true), entry(2.0, op::LinkZ{}, false, true),
          entry(3.0, op::LinkZ{}, true, true)},
         {20.0, 0.0, 18.0},
         {"3 s（满分线 300 s）", "台子碰撞报警 3 次", "被拒绝的操作 1 次"},
         false},
        {ScenarioId::lift_out,
         {entry(1.0, op::LiftOut{}, true, true), entry(2.0, op::PlaceDown{}, true, true),
          entry(3600.0, op::Pump{}, false, true)},
         {10.0, 0.0, 26.0},
         {"3600 s（满分线 1800 s）", "台子碰撞报警 3 次", "被拒绝的操作 2 次"},
         false},
        {ScenarioId::lift_out,
         {entry(1.0, op::LiftOut{}), entry(2.0, op::PlaceDown{}, true), entry(5400.0, op::Pump{})},
         {0.0, 30.0, 28.0},
         {"5400 s（满分线 1800 s）", "台子碰撞报警 0 次", "被拒绝的操作 1 次"},
         true},
        {ScenarioId::lamella,
         {entry(1350.0, op::Pump{}, false, true)},
         {15.0, 10.0, 20.0},
         {"1350 s（满分线 900 s）", "台子碰撞报警 1 次", "被拒绝的操作 0 次"},
         false},
        {ScenarioId::lamella,
         {entry(900.4, op::Pump{}), entry(900.5, op::Pump{})},
         {20.0 * (1.0 - 0.5 / 1800.0), 20.0, 20.0},
         {"900 s（满分线 900 s）", "台子碰撞报警 0 次", "被拒绝的操作 0 次"},
         false},
    };
    for (const Case& c : cases) {
        const Evaluation ev = evaluate_scenario(shipped(), c.id, v, c.ops);
        ASSERT_EQ(ev.score.size(), 4u);
        // The total starts from score[0], because its points are not pinned here.
        double total = ev.score[0].points;
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(ev.score[1 + i].points, c.points[i], 1e-12) << ev.score[1 + i].label;
            EXPECT_EQ(ev.score[1 + i].detail, c.details[i]);
            total += ev.score[1 + i].points;
        }
        EXPECT_EQ(ev.total, total);
        // The lift-out check holds only in the case whose LiftOut entry was accepted. A refused
        // LiftOut leaves it false.
        if (c.id == ScenarioId::lift_out) {
            EXPECT_EQ(ev.checks[0].ok, c.lifted);
        }
    }
}

// Adds a box of material m, centred at centre and extending half along each axis.
Edit sheet(Vec3 centre, Vec3 half, Material m) {
    Edit e;
    e.kind = EditKind::add;
    e.material = m;
    e.centre = centre;
    e.half = half;
    return e;
}

// With both grids set to default configurations, the test relies on the added sheets alone for
// material under the point.
Scene bare_scene() {
    Scene s;
    s.specimen.grid1 = GridConfig{};
    s.specimen.grid2 = GridConfig{};
    return s;
}

// A flat sheet measures a little over its thickness along the steepest of the directions; an
// upright one along a nearly level direction.
TEST(Thinnest, FlatAndUprightSheets) {
    Scene flat = bare_scene();
    const Vec3 c{0.0, 0.0, 2e-4};
    // This sheet is 200 nm thick (half 1e-7 m in z) and 40 µm across.
    flat.edits.push_back(sheet(c, {2e-5, 2e-5, 1e-7}, Material::Cytoplasm));
    const auto a = thinnest_at(flat, c);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->material, Material::Cytoplasm);
    EXPECT_GT(a->thickness, 2e-7);
    EXPECT_LT(a->thickness, 2e-7 / (95.5 / 96.0) + 4e-9);
    EXPECT_NEAR(a->tilt_from_normal, std::acos(95.5 / 96.0), 1e-12);
    // 200 nm above the centre lies 100 nm over the top face, so no material is found and the
    // result is empty.
    EXPECT_FALSE(thinnest_at(flat, c + Vec3{0.0, 0.0, 2e-7}));

    Scene upright = bare_scene();
    // This sheet is thin along x and stands upright, so the thinnest path runs nearly level, more
    // than 1.2 rad from the normal.
    upright.edits.push_back(sheet(c, {1e-7, 2e-5, 2e-5}, Material::Nucleus));
    const auto b = thinnest_at(upright, c);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->material, Material::Nucleus);
    EXPECT_GT(b->tilt_from_normal, 1.2);
    EXPECT_LT(b->thickness, 2.5e-7);
}

// A training run saved and restored evaluates the same.
TEST(Scenarios, RestoredRecordingReproducesItsStatus) {
    Gateway gw(State::create(monotonic_now()), testing::shipped_scenarios());
    ASSERT_TRUE(gw.training_start(ScenarioId::lift_out));
    GasUpdate warm;
    warm.heat = true;
    warm.insert = true;
    ASSERT_TRUE(gw.operate(op::SetGas{Gas::pt_dep, warm}));
    // LiftOut is refused in this state, and the refusal is still recorded.
    ASSERT_FALSE(gw.operate(op::LiftOut{}));
    // This is the second refusal, and score[3] counts both of them after the restore.
    ASSERT_FALSE(gw.operate(gas(true)));  // the crucible is still warming up
    const Recording recording = gw.recording_current();
    const auto before = gw.training_status();
    ASSERT_TRUE(before);
    EXPECT_FALSE(before->evaluation.checks[3].ok);  // the nozzle is in

    Gateway other(State::create(monotonic_now()), testing::shipped_scenarios());
    // Replaying every recorded entry on a fresh gateway must rebuild the scenario and its
    // evaluation.
    ASSERT_TRUE(other.restore(recording, recording.ops.size()));
    const auto after = other.training_status();
    ASSERT_TRUE(after);
    // The whole status must match, including the info, the evaluation and the check counters.
    EXPECT_EQ(*after, *before);
    EXPECT_EQ(after->evaluation.score[3].detail, "被拒绝的操作 2 次");
}

}  // namespace
}  // namespace training_scenarios_test
}  // namespace korvel
