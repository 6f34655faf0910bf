#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/gateway/gateway.hpp"
#include "core/state/session.hpp"
#include "json/recording.hpp"
#include "json/scenario.hpp"
#include "json/state.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace korvel {
namespace core_gateway_test {
namespace {

// A state whose stage is 10 s into nothing: a 10 s move starting now.
State state_with_stage_move(double seconds) {
    State state = State::create(monotonic_now());
    state.stage.start = monotonic_now();
    state.stage.to.x = 0.05;
    state.stage.duration = seconds;
    return state;
}

TEST(Gateway, RecordsAppliedAndRefusedOperationsButNotQueriesOrImages) {
    Gateway gw(State::create(monotonic_now()));
    ASSERT_TRUE(gw.operate(op::GetState{}).ok());
    EXPECT_TRUE(
        gw.operate(op::GrabImage{ImageRequest{Beam::electron, 16, 16, std::nullopt, std::nullopt}}).ok());
    EXPECT_TRUE(gw.recording_current().ops.empty());

    ASSERT_TRUE(gw.operate(op::SetPretilt{0.1}).ok());
    auto refused = gw.operate(op::SetPretilt{1.3});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(),
              "pretilt = 1.3 超出允许范围 [-1.2217304763960306, 1.2217304763960306]（SI 单位）");

    const Recording r = gw.recording_current();
    EXPECT_EQ(r.version, 1u);
    ASSERT_EQ(r.ops.size(), 2u);
    EXPECT_FALSE(r.ops[0].error.has_value());
    EXPECT_EQ(r.ops[1].error, refused.error().text());
    EXPECT_EQ(r.ops[1].op, Operation(op::SetPretilt{1.3}));
    EXPECT_LE(r.ops[0].t, r.ops[1].t);
    EXPECT_EQ(r.ops[1].stage, (StagePose{0.0, 0.0, 0.03183, 0.0, 0.0}));
    EXPECT_FALSE(r.ops[1].touch);
    // The refusal changed nothing: the earlier pretilt stands.
    auto view = gw.operate(op::GetState{});
    ASSERT_TRUE(view.ok());
    EXPECT_EQ(view.value().state().holder.pretilt, 0.1);
}

TEST(Gateway, KorvelRendererCpuKeepsImagesOnTheProcessor) {
    // Exactly "cpu" keeps the GPU out; anything else lets the gateway try it, which on a machine
    // without a usable adapter ends on the processor too.
    const char* before = std::getenv("KORVEL_RENDERER");
    const std::string saved = before != nullptr ? before : "";
    for (const char* asked : {"cpu", "CPU", "gpu", static_cast<const char*>(nullptr)}) {
        if (asked != nullptr) {
            setenv("KORVEL_RENDERER", asked, 1);
        } else {
            unsetenv("KORVEL_RENDERER");
        }
        Gateway gw(State::create(monotonic_now()));
        const std::string name = gw.renderer_name();
        if (asked != nullptr && std::string(asked) == "cpu") {
            EXPECT_EQ(name, "CPU");
        } else {
            EXPECT_TRUE(name == "CPU" || name.starts_with("GPU ")) << name;
        }
    }
    if (before != nullptr) {
        setenv("KORVEL_RENDERER", saved.c_str(), 1);
    } else {
        unsetenv("KORVEL_RENDERER");
    }
}

TEST(Gateway, IdleFastForwardRecordsNothingAndLeavesTheClock) {
    Gateway gw(State::create(monotonic_now()));
    auto out = gw.operate(op::FastForward{{}});
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(gw.clock_offset_ns(), 0);
    EXPECT_TRUE(gw.recording_current().ops.empty());
}

TEST(Gateway, FastForwardJumpsPastAStageMove) {
    // A 10 s move: 50 mm in x at 5 mm/s.
    Gateway gw(State::create(monotonic_now()));
    ASSERT_TRUE(gw.operate(op::MoveStage{StageMove{0.05, {}, {}, {}, {}, false}}).ok());
    auto out = gw.operate(op::FastForward{{Pending::stage}});
    ASSERT_TRUE(out.ok());
    EXPECT_FALSE(out.value().state().moving);
    EXPECT_EQ(out.value().state().stage.x, 0.05);
    const Recording r = gw.recording_current();
    ASSERT_EQ(r.ops.size(), 2u);
    // The recorded time of the fast forward is after the jump: the move has ended by then,
    // at most 0.1 s late.
    const double since_move = r.ops[1].t - r.ops[0].t;
    EXPECT_GE(since_move, 10.0);
    EXPECT_LE(since_move, 10.1);
    const double jumped = static_cast<double>(gw.clock_offset_ns()) / 1e9;
    EXPECT_GT(jumped, 9.5);
    EXPECT_LE(jumped, 10.1);
    // Nothing is busy any more: a second fast forward is idle and not recorded.
    ASSERT_TRUE(gw.operate(op::FastForward{{}}).ok());
    EXPECT_EQ(gw.recording_current().ops.size(), 2u);
}

TEST(Gateway, FastForwardOverAMoveSetUpInTheState) {
    Gateway gw(state_with_stage_move(10.0));
    ASSERT_TRUE(gw.operate(op::FastForward{{Pending::stage}}).ok());
    const double jumped = static_cast<double>(gw.clock_offset_ns()) / 1e9;
    // The move began a moment before the call, so the span may end that moment short of 10 s.
    EXPECT_GE(jumped, 9.9);
    EXPECT_LE(jumped, 10.1);
}

Recorded entry(double t, Operation op) {
    Recorded r;
    r.t = t;
    r.op = std::move(op);
    return r;
}

TEST(Gateway, RestoreReplaysUpToNAndCopiesTheLog) {
    Recording rec;
    rec.scenario = ScenarioId::lamella;
    rec.ops = {entry(0, op::SetPretilt{0.1}), entry(3, op::SetPretilt{0.2}), entry(7, op::SetPretilt{5.0}),
               entry(12, op::SetPretilt{0.4}), entry(20, op::SetPretilt{0.5})};
    rec.ops[2].error = "recorded text kept as it was";
    rec.ops[2].ion_surface_angle = 0.25;

    Gateway gw(State::create(monotonic_now()));
    ASSERT_TRUE(gw.operate(op::SetPretilt{0.9}).ok());
    ASSERT_TRUE(gw.restore(rec, 3));

    const Recording now = gw.recording_current();
    EXPECT_EQ(now.scenario, ScenarioId::lamella);
    ASSERT_EQ(now.ops.size(), 3u);
    EXPECT_EQ(now.ops[2], rec.ops[2]);
    auto view = gw.operate(op::GetState{});
    ASSERT_TRUE(view.ok());
    EXPECT_EQ(view.value().state().holder.pretilt, 0.2);  // entry 2 refused on replay too
    EXPECT_EQ(gw.recording_current().ops.size(), 3u);

    // The next operation lands about 7 s after the restored log's start.
    ASSERT_TRUE(gw.operate(op::SetPretilt{0.0}).ok());
    const double t = gw.recording_current().ops.back().t;
    EXPECT_GE(t, 7.0);
    EXPECT_LT(t, 8.0);

    // The replayed state equals a replay of the same entries.
    ASSERT_TRUE(gw.restore(rec, 100));
    EXPECT_EQ(gw.recording_current().ops.size(), 5u);
    EXPECT_EQ(gw.operate(op::GetState{}).value().state().holder.pretilt, 0.5);

    ASSERT_TRUE(gw.restore(rec, 0));
    EXPECT_TRUE(gw.recording_current().ops.empty());
    EXPECT_EQ(gw.recording_current().scenario, ScenarioId::lamella);
    EXPECT_EQ(gw.operate(op::GetState{}).value().state().holder.pretilt, 0.0);
}

TEST(Gateway, RestoreRefusesTimesItCannotPlaceNamingTheEntryAndChangesNothing) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const struct {
        std::vector<double> times;
        const char* refusal;  // nullptr: restored
    } cases[] = {
        {{0.0, 1e300, 2.0}, "第 2 条记录的时间无效"},
        {{0.0, kInf}, "第 2 条记录的时间无效"},
        {{0.0, 1.0, std::numeric_limits<double>::quiet_NaN()}, "第 3 条记录的时间无效"},
        {{-5.0, 1.0}, "第 1 条记录的时间无效"},
        {{0.0, 4294967296.0 * 4}, "第 2 条记录的时间无效"},  // beyond 1e9 s
        {{3.0, 2.0}, "第 2 条记录的时间无效"},
        {{0.0, 5.0, 5.0, 1e9}, nullptr},  // equal times, and the last time accepted
        {{-0.0, 1.0}, nullptr},
    };
    for (const auto& c : cases) {
        Recording rec;
        for (double t : c.times) rec.ops.push_back(entry(t, op::SetPretilt{0.3}));
        Gateway gw(State::create(monotonic_now()));
        ASSERT_TRUE(gw.operate(op::SetPretilt{0.9}).ok());
        const Result<void> restored = gw.restore(rec, rec.ops.size());
        const double pretilt = gw.operate(op::GetState{}).value().state().holder.pretilt;
        const Recording log = gw.recording_current();
        if (c.refusal == nullptr) {
            EXPECT_TRUE(restored) << c.times.back();
            EXPECT_EQ(pretilt, 0.3);
            EXPECT_EQ(log.ops.size(), c.times.size());
            continue;
        }
        ASSERT_FALSE(restored) << c.refusal;
        EXPECT_EQ(restored.error().text(), c.refusal);
        EXPECT_EQ(pretilt, 0.9) << c.refusal;
        ASSERT_EQ(log.ops.size(), 1u) << c.refusal;
        EXPECT_EQ(log.ops[0].op, Operation(op::SetPretilt{0.9}));
    }
}

// A recording kept at a stop lands its stop instant, not its last entry, at the present: a stage
// move still running at the stop comes back as far as it had got. Restored only in part, or
// without the instant, the last entry lands at the present as before.
TEST(Gateway, RestoreOfAStopRecordingLandsTheStopInstantAtThePresent) {
    Recording rec;
    rec.ops = {entry(0, op::SetPretilt{0.1}),
               entry(2, op::MoveStage{StageMove{0.05, {}, {}, {}, {}, false}})};
    Gateway gw(State::create(monotonic_now()));
    const auto stage_x = [&] { return gw.operate(op::GetState{}).value().state().stage.x; };
    const auto next_t = [&] {
        EXPECT_TRUE(gw.operate(op::SetPretilt{0.2}).ok());
        return gw.recording_current().ops.back().t;
    };

    ASSERT_TRUE(gw.restore(rec, rec.ops.size()));
    EXPECT_LT(stage_x(), 0.01);  // the move has just started
    EXPECT_LT(next_t(), 3.0);

    rec.stopped = 1000.0;
    ASSERT_TRUE(gw.restore(rec, rec.ops.size()));
    EXPECT_DOUBLE_EQ(stage_x(), 0.05);  // long done at the stop
    const double t = next_t();
    EXPECT_GE(t, 1000.0);
    EXPECT_LT(t, 1001.0);

    ASSERT_TRUE(gw.restore(rec, 1));
    EXPECT_LT(next_t(), 1.0);

    // The stop instant is at or after the last entry, within the times a restore can place.
    for (const double bad : {1.0, -1.0, 2e9, std::numeric_limits<double>::quiet_NaN()}) {
        rec.stopped = bad;
        const Result<void> restored = gw.restore(rec, rec.ops.size());
        ASSERT_FALSE(restored) << bad;
        EXPECT_EQ(restored.error().text(), "记录的停止时间无效");
    }

    // What a stop keeps: the log as it stands, with the present as its stop instant.
    rec.stopped.reset();
    ASSERT_TRUE(gw.restore(rec, rec.ops.size()));
    const Recording kept = gw.recording_at_stop();
    EXPECT_EQ(kept.ops, rec.ops);
    ASSERT_TRUE(kept.stopped.has_value());
    EXPECT_GE(*kept.stopped, 2.0);
    EXPECT_LT(*kept.stopped, 3.0);
    EXPECT_FALSE(gw.recording_current().stopped.has_value());
}

TEST(Gateway, TrainingStatusCountsTheRefusedEntries) {
    Recording rec;
    rec.scenario = ScenarioId::eucentric;
    rec.ops = {entry(0, op::StopStage{}), entry(1, op::StopStage{}), entry(2, op::StopStage{})};
    rec.ops[1].error = "refused once";
    Gateway gw(State::create(monotonic_now()), json::builtin_catalogue());
    ASSERT_TRUE(gw.restore(rec, rec.ops.size()));
    const std::optional<TrainingStatus> status = gw.training_status();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->refusals, 1u);
}

TEST(Gateway, TrainingStopKeepsTheRecording) {
    Recording rec;
    rec.scenario = ScenarioId::eucentric;
    rec.ops = {entry(0, op::StopStage{})};
    Gateway gw(State::create(monotonic_now()));
    ASSERT_TRUE(gw.restore(rec, 1));
    gw.training_stop();
    const Recording r = gw.recording_current();
    EXPECT_FALSE(r.scenario.has_value());
    EXPECT_EQ(r.ops.size(), 1u);
}

TEST(Gateway, ConcurrentCallersNeverDeadlockAndEachRecordedCallAppearsOnce) {
    Gateway gw(State::create(monotonic_now()));
    constexpr int kThreads = 8;
    constexpr int kCalls = 60;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&gw, i] {
            for (int k = 0; k < kCalls; ++k) {
                switch (k % 5) {
                    case 0: (void)gw.operate(op::GetState{}); break;
                    case 1: (void)gw.operate(op::FastForward{{}}); break;
                    case 2: (void)gw.recording_current(); break;
                    default: {
                        // Unique pretilt per call, so each can be found in the log.
                        const double p = (i * kCalls + k) * 1e-4;
                        (void)gw.operate(op::SetPretilt{p});
                    }
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    const Recording r = gw.recording_current();
    std::vector<double> seen;
    for (const Recorded& e : r.ops) {
        const auto* p = std::get_if<op::SetPretilt>(&e.op);
        ASSERT_NE(p, nullptr);
        seen.push_back(p->pretilt);
    }
    std::sort(seen.begin(), seen.end());
    std::vector<double> expected;
    for (int i = 0; i < kThreads; ++i)
        for (int k = 0; k < kCalls; ++k)
            if (k % 5 >= 3) expected.push_back((i * kCalls + k) * 1e-4);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
}

TEST(Replay, NegativeTimesCountAsZero) {
    const Instant start{5'000'000'000};
    std::vector<Recorded> ops = {entry(-5, op::SetPretilt{0.2})};
    State s = session::replay(ops, 1, start);
    EXPECT_EQ(s.stage.holder.pretilt, 0.2);
}

// A take-over is an entry like any other: recorded without a refusal, changing nothing, and
// carried through the recording file and a replay.
TEST(Gateway, TakeOverIsRecordedChangesNothingAndReplays) {
    const Instant t0 = monotonic_now();
    Gateway gw(State::create(t0));
    // Both beams blanked: a scanning beam's dose is summed between entries, so any entry (this
    // one too) would split that sum where it falls while the stage moves.
    ColumnUpdate blank;
    blank.blanked = true;
    ASSERT_TRUE(gw.operate(op::SetBeam{Beam::electron, blank}).ok());
    ASSERT_TRUE(gw.operate(op::SetBeam{Beam::ion, blank}).ok());
    ASSERT_TRUE(gw.operate(op::SetPretilt{0.1}).ok());
    ASSERT_TRUE(gw.operate(op::MoveStage{StageMove{1e-4, {}, {}, {}, {}, true}}).ok());
    // Into the move, so that the entry falls while the stage travels.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(gw.operate(op::TakeOver{}).ok());
    ASSERT_TRUE(gw.operate(op::SetPretilt{0.2}).ok());

    const Recording recorded = gw.recording_current();
    ASSERT_EQ(recorded.ops.size(), 6u);
    EXPECT_EQ(recorded.ops[4].op, Operation(op::TakeOver{}));
    EXPECT_FALSE(recorded.ops[4].error.has_value());

    const std::string file = json::serialize_recording_pretty(recorded);
    EXPECT_NE(file.find(R"("op": "take_over")"), std::string::npos) << file;
    const Result<Recording, json::JsonError> read = json::deserialize_recording_text(file);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value().ops, recorded.ops);

    // Replayed with and without the take-over, the state is the same to the bit, the stage
    // move under way included.
    std::vector<Recorded> without = read.value().ops;
    without.erase(without.begin() + 4);
    const Instant end = add_seconds(t0, clamp_recorded_time(recorded.ops.back().t) + 0.5);
    const State with_it = session::replay(read.value().ops, read.value().ops.size(), t0);
    const State without_it = session::replay(without, without.size(), t0);
    EXPECT_EQ(json::to_compact(json::state_view_to_json_value(with_it.view(end))),
              json::to_compact(json::state_view_to_json_value(without_it.view(end))));

    Gateway other(State::create(monotonic_now()));
    ASSERT_TRUE(other.restore(read.value(), 100));
    EXPECT_EQ(other.recording_current().ops, recorded.ops);
    EXPECT_EQ(other.operate(op::GetState{}).value().state().holder.pretilt, 0.2);
}

}  // namespace
}  // namespace core_gateway_test
}  // namespace korvel
