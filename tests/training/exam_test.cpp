// Exams and debriefs: an exam without hints that refuses restores, ends at its time limit or at
// a stop, and leaves a result that a replay re-checks (and an edited one that it refuses); the
// markers of a played recording.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/base/version.hpp"
#include "tests/support/trainee.hpp"

namespace korvel {
namespace training_exam_test {
namespace {

using testing::GatewayTrainee;

constexpr std::array<double, 2> kElectronStigmatorBest{0.0057, -0.0031};

// The SEM imaging scenario done, whatever its faults.
void image_well(GatewayTrainee& s) {
    s.settle({Pending::stage});
    ASSERT_EQ(s.run(op::SetFieldWidth{Beam::electron, 2e-5}), "ok");
    ColumnUpdate fix;
    fix.stigmator = kElectronStigmatorBest;
    fix.beam_shift = std::array<double, 2>{0.0, 0.0};
    fix.scan_rotation = 0.0;
    ASSERT_EQ(s.run(op::SetBeam{Beam::electron, fix}), "ok");
    ASSERT_EQ(s.run(op::SetFocus{Beam::electron, s.view().electron.sample_distance}), "ok");
}

const Scenario& sem_imaging() { return *testing::shipped_scenarios()->find(ScenarioId("sem_imaging")); }

TEST(Exam, NoHintsNoRestoreAndAResultThatRechecks) {
    GatewayTrainee s;
    s.start("sem_imaging", 3, 2, true);
    auto status = s.gateway().training_status();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->info.hints.empty());
    ASSERT_TRUE(status->exam);
    EXPECT_EQ(status->exam->time_limit, 480.0);  // twice the par time
    EXPECT_FALSE(status->exam->ended);
    EXPECT_EQ(status->seed, std::optional<std::uint64_t>(3));
    EXPECT_EQ(s.gateway().recording_current().exam, std::optional<ExamTerms>(ExamTerms{480.0}));

    // No going back during the exam.
    const Recording so_far = s.gateway().recording_current();
    const Result<void> restored = s.gateway().restore_outside_exam(so_far, 1);
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error().text(), "考试进行中，不能恢复记录");
    EXPECT_EQ(s.gateway().recording_current(), so_far);

    image_well(s);
    ASSERT_NE(s.run(op::NeedleInsert{}), "ok");  // refused: the Z is not linked
    s.gateway().training_stop();  // handing in
    status = s.gateway().training_status();
    ASSERT_TRUE(status && status->exam);
    EXPECT_TRUE(status->exam->ended);
    EXPECT_TRUE(status->evaluation.done);
    // Over: nothing more is applied or recorded, but the results may be looked at again.
    const std::size_t entries = s.gateway().recording_current().ops.size();
    EXPECT_EQ(s.run(op::Pump{}), "考试时间已到，不能再操作");
    EXPECT_EQ(s.gateway().recording_current().ops.size(), entries);

    const std::optional<ExamResult> result = s.gateway().take_exam_result();
    ASSERT_TRUE(result);
    EXPECT_FALSE(s.gateway().take_exam_result());  // handed out once
    EXPECT_EQ(result->version, kProgramVersion);
    EXPECT_EQ(result->seed, 3u);
    EXPECT_EQ(result->difficulty, 2u);
    EXPECT_TRUE(result->scenario_text.empty());  // a shipped scenario, named by its id
    EXPECT_EQ(result->score, status->evaluation);
    EXPECT_EQ(result->score.score[3].detail, "被拒绝的操作 1 次");

    const ExamCheck check = recheck_exam(*result, sem_imaging());
    EXPECT_TRUE(check.ok) << check.reason;
    EXPECT_EQ(check.evaluation, result->score);

    // Restores are allowed again once the exam is over.
    EXPECT_TRUE(s.gateway().restore_outside_exam(so_far, 1).ok());
}

// The time limit ends the exam at the limit itself, even when the clock jumps past it.
TEST(Exam, TheTimeLimitEndsIt) {
    GatewayTrainee s;
    s.start("sem_imaging", 9, 1, true);
    image_well(s);
    // Warming the stage takes hours: the jump to its end passes the limit and is refused.
    CryoUpdate warm;
    warm.n2_flow = 0.0;
    ASSERT_EQ(s.run(op::SetCryo{warm}), "ok");
    EXPECT_EQ(s.run(op::FastForward{{Pending::cryo}}), "考试时间已到，不能再操作");
    const auto status = s.gateway().training_status();
    ASSERT_TRUE(status && status->exam);
    EXPECT_TRUE(status->exam->ended);
    EXPECT_EQ(status->exam->elapsed, 480.0);
    const std::optional<ExamResult> result = s.gateway().take_exam_result();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->end, 480.0);
    EXPECT_TRUE(recheck_exam(*result, sem_imaging()).ok);
    // One clock: "用时" reads the end instant, not the last entry (the cryo change near 0 s).
    EXPECT_EQ(result->score.score[1].label, "用时");
    EXPECT_EQ(result->score.score[1].detail, "480 s（满分线 240 s）");
    EXPECT_EQ(result->score.score[1].points, 10.0);
    EXPECT_EQ(status->evaluation, result->score);
    EXPECT_EQ(result->verdict, "考试通过");
}

// An exam handed in at once earns nothing for time, safety and operation, in every scenario
// and whatever checks the start already passes (the needle out, the beam shift at zero); its
// heading and its result say it failed, and the result re-checks.
TEST(Exam, HandedInAtOnceEarnsNothingForConduct) {
    for (const char* id : {"eucentric", "lamella", "lift_out", "sem_imaging", "cryo_coat"}) {
        SCOPED_TRACE(id);
        GatewayTrainee s;
        s.start(id, 2, 2, true);
        s.gateway().training_stop();
        const auto status = s.gateway().training_status();
        ASSERT_TRUE(status && status->exam && status->exam->ended);
        const std::optional<ExamResult> result = s.gateway().take_exam_result();
        ASSERT_TRUE(result);
        const Scenario& scenario = *testing::shipped_scenarios()->find(ScenarioId(id));
        ASSERT_EQ(result->score.score.size(), scenario.score.size());
        for (std::size_t i = 0; i < scenario.score.size(); ++i) {
            const ScoreKind kind = scenario.score[i].kind;
            if (kind == ScoreKind::time || kind == ScoreKind::touches || kind == ScoreKind::refusals) {
                EXPECT_EQ(result->score.score[i].points, 0.0) << result->score.score[i].label;
            }
        }
        EXPECT_FALSE(result->score.done);
        EXPECT_EQ(result->verdict.rfind("考试未通过（检查通过 ", 0), 0u) << result->verdict;
        EXPECT_EQ(status->evaluation, result->score);
        EXPECT_FALSE(status->withheld);
        const ExamCheck check = recheck_exam(*result, scenario);
        EXPECT_TRUE(check.ok) << check.reason;
    }
}

// Half the checks met, half the conduct points; practice keeps them all.
TEST(Exam, ConductCountsInProportionToTheChecksMet) {
    GatewayTrainee s;
    s.start("sem_imaging", 6, 2, true);
    s.settle({Pending::stage});
    ASSERT_EQ(s.run(op::SetFieldWidth{Beam::electron, 2e-5}), "ok");
    ColumnUpdate fix;
    fix.beam_shift = std::array<double, 2>{0.0, 0.0};
    fix.scan_rotation = 0.0;
    ASSERT_EQ(s.run(op::SetBeam{Beam::electron, fix}), "ok");
    s.gateway().training_stop();
    const std::optional<ExamResult> result = s.gateway().take_exam_result();
    ASSERT_TRUE(result);
    const Evaluation& ev = result->score;
    const std::size_t met = checks_passed(ev);
    ASSERT_GT(met, 0u);
    ASSERT_LT(met, ev.checks.size());
    const double share = static_cast<double>(met) / static_cast<double>(ev.checks.size());
    EXPECT_DOUBLE_EQ(ev.score[2].points, 20.0 * share);  // no touches
    EXPECT_DOUBLE_EQ(ev.score[3].points, 20.0 * share);  // no refusals
    EXPECT_NE(ev.score[3].detail.find("按已完成的检查 "), std::string::npos) << ev.score[3].detail;

    // The same work in practice: the scenario's own items.
    GatewayTrainee p;
    p.start("sem_imaging", 6, 2);
    p.settle({Pending::stage});
    ASSERT_EQ(p.run(op::SetFieldWidth{Beam::electron, 2e-5}), "ok");
    ASSERT_EQ(p.run(op::SetBeam{Beam::electron, fix}), "ok");
    EXPECT_EQ(p.evaluation().score[3].points, 20.0);
    EXPECT_EQ(p.evaluation().score[3].detail, "被拒绝的操作 0 次");
}

// While an exam runs the simulator keeps what would give the answer: the status carries the
// checks' names and pass marks only, the thinnest measurement is refused, a debrief marks the
// refusals alone. Once it has ended everything shows.
TEST(Exam, KeepsItsAnswersUntilItEnds) {
    GatewayTrainee s;
    s.start("sem_imaging", 5, 1, true);
    ASSERT_NE(s.run(op::NeedleInsert{}), "ok");  // refused: the Z is not linked
    ASSERT_EQ(s.run(op::SetFieldWidth{Beam::electron, 2e-5}), "ok");
    const auto running = s.gateway().training_status();
    ASSERT_TRUE(running);
    EXPECT_EQ(running->withheld, std::optional<std::string>("考试进行中，不能查看真值"));
    ASSERT_EQ(running->evaluation.checks.size(), 5u);
    EXPECT_EQ(running->evaluation.checks[0].label, "SEM 视场 ≤ 30 µm");
    EXPECT_TRUE(running->evaluation.checks[0].ok);
    for (const Check& c : running->evaluation.checks) EXPECT_EQ(c.detail, "") << c.label;
    for (const ScoreItem& item : running->evaluation.score) {
        EXPECT_EQ(item.points, 0.0) << item.label;
        EXPECT_EQ(item.detail, "") << item.label;
        EXPECT_GT(item.max, 0.0);
    }
    EXPECT_EQ(running->evaluation.total, 0.0);
    const Result<std::optional<Thinnest>> thinnest = s.gateway().thinnest();
    ASSERT_FALSE(thinnest.ok());
    EXPECT_EQ(thinnest.error().text(), "考试进行中，不能查看真值");
    EXPECT_FALSE(s.gateway().truth_open().ok());
    const std::vector<DebriefMarker> during = s.gateway().debrief(std::nullopt);
    ASSERT_EQ(during.size(), 1u);
    EXPECT_EQ(during[0].kind, DebriefMarker::Kind::refusal);

    s.gateway().training_stop();
    const auto ended = s.gateway().training_status();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->withheld);
    EXPECT_EQ(ended->evaluation.checks[0].detail, "视场 20.0 µm");
    EXPECT_EQ(ended->evaluation.score[3].detail.rfind("被拒绝的操作 1 次", 0), 0u)
        << ended->evaluation.score[3].detail;
    EXPECT_TRUE(s.gateway().thinnest().ok());
    const std::vector<DebriefMarker> after = s.gateway().debrief(std::nullopt);
    EXPECT_TRUE(std::any_of(after.begin(), after.end(), [](const DebriefMarker& m) {
        return m.kind == DebriefMarker::Kind::check && m.text == "✓ SEM 视场 ≤ 30 µm（视场 20.0 µm）";
    })) << after.size();
}

// What a replay of the recording refutes: every edit of a result that changes what it claims.
TEST(Exam, EditedResultsAreRefused) {
    GatewayTrainee s;
    s.start("sem_imaging", 4, 2, true);
    image_well(s);
    ASSERT_NE(s.run(op::NeedleInsert{}), "ok");
    s.gateway().training_stop();
    const std::optional<ExamResult> original = s.gateway().take_exam_result();
    ASSERT_TRUE(original);

    struct Edit {
        const char* what;
        std::function<void(ExamResult&)> edit;
        std::string reason;
    };
    const std::vector<Edit> edits{
        {"a better total", [](ExamResult& r) { r.score.total += 5.0; }, "复核得分"},
        {"a fault taken out of the start",
         [](ExamResult& r) { r.recording.ops.erase(r.recording.ops.begin() + 3); },
         "开头的操作和场景、种子、难度给出的（起始操作和抽到的故障）对不上"},
        {"an easier difficulty", [](ExamResult& r) { r.difficulty = 1; },
         "考试结果的种子或难度和记录里的不一致"},
        {"a refusal recorded as accepted",
         [](ExamResult& r) {
             for (Recorded& e : r.recording.ops) e.error.reset();
             r.score.score[3].points = 20.0;
             r.score.score[3].detail = "被拒绝的操作 0 次";
         },
         "复核"},
        {"the program before the exam scoring changed",
         [](ExamResult& r) {
             r.version = "0.1.0";
             r.verdict.clear();
         },
         "这份考试结果由 Korvel 0.1.0 保存，那时的计分规则已经改了（没通过的检查不再给用时、安全、操作分；"
         "薄片厚度只算两面都切开的）：本程序 " +
             std::string(kProgramVersion) + " 不能按旧规则复核"},
        {"a pass claimed for a failed exam or the other way",
         [](ExamResult& r) {
             r.verdict = r.verdict == "考试通过" ? "考试未通过（检查通过 0/5）" : "考试通过";
         },
         "考试结果写的通过与否和复核的不一致"},
        {"another program", [](ExamResult& r) { r.version = "0.0.9"; },
         "这份考试结果由 Korvel 0.0.9 保存，本程序是 " + std::string(kProgramVersion) +
             "：只有同一版本才能复核"},
        {"a longer exam", [](ExamResult& r) { r.end = 500.0; }, "结束时刻不在考试时限之内"},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.what);
        ExamResult edited = *original;
        e.edit(edited);
        const ExamCheck check = recheck_exam(edited, sem_imaging());
        EXPECT_FALSE(check.ok);
        EXPECT_EQ(check.reason.rfind(e.reason, 0), 0u) << check.reason;
    }
}

// The markers of a played eucentric run: a refusal, each check as it turns, the score's changes.
TEST(Debrief, MarkersOfAPlayedRun) {
    GatewayTrainee s;
    s.start("eucentric");
    s.settle({Pending::stage});
    ASSERT_NE(s.run(op::NeedleInsert{}), "ok");  // refused: the Z is not linked yet
    s.to_eucentric();
    s.tilt_to(s.view().machine.column_angle - s.view().holder.pretilt);
    ASSERT_EQ(s.run(op::SetFocus{Beam::electron, s.view().electron.sample_distance}), "ok");
    ASSERT_EQ(s.run(op::LinkZ{}), "ok");
    ASSERT_TRUE(s.evaluation().done);

    const Recording r = s.gateway().recording_current();
    const std::vector<DebriefMarker> markers =
        debrief(r, testing::shipped_scenarios()->find(ScenarioId::eucentric).get());
    auto index_of = [&](auto pick) {
        for (std::size_t i = 0; i < r.ops.size(); ++i) {
            if (pick(r.ops[i].op)) return i + 1;
        }
        return std::size_t{0};
    };
    const std::size_t refused =
        index_of([](const Operation& op) { return std::holds_alternative<op::NeedleInsert>(op); });
    const std::size_t linked =
        index_of([](const Operation& op) { return std::holds_alternative<op::LinkZ>(op); });
    const std::size_t tilted = index_of([](const Operation& op) {
        const auto* move = std::get_if<op::MoveStage>(&op);
        return move != nullptr && move->move.tilt.has_value();
    });

    // The refusal where it happened; the checks in the order they turned, each at its entry;
    // the score at the run's total in the end.
    ASSERT_FALSE(markers.empty());
    EXPECT_EQ(markers.front().kind, DebriefMarker::Kind::refusal);
    EXPECT_EQ(markers.front().index, refused);
    EXPECT_EQ(markers.front().text, r.ops[refused - 1].error.value_or(""));
    std::vector<std::string> turned;
    for (const DebriefMarker& m : markers) {
        EXPECT_EQ(m.t, r.ops[m.index - 1].t);
        if (m.kind == DebriefMarker::Kind::check) turned.push_back(m.text);
    }
    EXPECT_EQ(turned, (std::vector<std::string>{
                          "✓ 在共心高度（±3 µm）（偏离 0.0 µm）", "✓ SEM 对好焦（±5 µm）（离焦 0.5 µm）",
                          "✓ 倾转到 FIB 垂直于样品（台子倾转 = 两镜筒夹角）（52.0°（目标 52.0°））",
                          "✓ Z 链接正确（Correct）"}));
    const auto at = [&](const std::string& text) {
        return std::find_if(markers.begin(), markers.end(),
                            [&](const DebriefMarker& m) { return m.text == text; })
            ->index;
    };
    EXPECT_EQ(at("✓ Z 链接正确（Correct）"), linked);
    // The tilt passes once the stage has got there: at the fast forward after the move.
    EXPECT_EQ(at("✓ 倾转到 FIB 垂直于样品（台子倾转 = 两镜筒夹角）（52.0°（目标 52.0°））"), tilted + 1);
    const auto last_score = std::find_if(markers.rbegin(), markers.rend(), [](const DebriefMarker& m) {
        return m.kind == DebriefMarker::Kind::score;
    });
    ASSERT_NE(last_score, markers.rend());
    EXPECT_NEAR(last_score->total, s.evaluation().total, 1e-9);
    // Without its scenario a recording still shows its refusals.
    const std::vector<DebriefMarker> bare = debrief(r, nullptr);
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_EQ(bare[0].index, refused);
    EXPECT_EQ(bare[0].t, markers.front().t);
    EXPECT_EQ(bare[0].text, markers.front().text);
}

}  // namespace
}  // namespace training_exam_test
}  // namespace korvel
