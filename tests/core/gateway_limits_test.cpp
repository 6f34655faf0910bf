// What a client cannot do to the gateway: hold it with a long restore, fill its log with a
// huge refused list, run two searches on one column, or have a search land after the column or
// the session changed under it, or after it left.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/long_recording.hpp"
#include "core/gateway/gateway.hpp"
#include "json/recording.hpp"
#include "tests/support/scenarios.hpp"

namespace korvel {
namespace core_gateway_limits_test {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

Recorded entry(double t, Operation op) {
    Recorded r;
    r.t = t;
    r.op = std::move(op);
    return r;
}

double pretilt_of(Gateway& gw) { return gw.operate(op::GetState{}).value().state().holder.pretilt; }

// ---- Restore ----

// A long recording is replayed aside: meanwhile get_state answers from the state as it was,
// at once, and a second restore is refused; then the new state is swapped in whole.
TEST(GatewayLimits, ALongRestoreHoldsNobodyAndASecondOneIsRefused) {
    bench::SessionShape shape;
    shape.job_every = 0;  // no milling and no frost layers: the replay's cost is the entries' own
    shape.gas = false;
    Recording rec = bench::long_recording(20000, shape);
    rec.ops.push_back(entry(rec.ops.back().t + 1.0, op::SetPretilt{0.3}));
    const Recording small{1, std::nullopt, {entry(0.0, op::SetPretilt{0.1})}};

    Gateway gw(State::create(monotonic_now()));
    ASSERT_TRUE(gw.operate(op::SetPretilt{0.9}).ok());
    Result<void> restored = CoreError::refused("not run");
    std::atomic<bool> done{false};
    std::thread restorer([&] {
        restored = gw.restore(rec, rec.ops.size());
        done = true;
    });

    // Wait until the restore is under way (generous: a loaded 2-core machine).
    const Clock::time_point waited = Clock::now();
    while (!gw.restoring() && !done && seconds_since(waited) < 60.0) std::this_thread::yield();
    int answered_during = 0;
    double slowest = 0.0;
    bool second_refused = false;
    while (gw.restoring()) {
        if (!second_refused) {
            const Result<void> second = gw.restore(small, 1);
            ASSERT_FALSE(second);
            EXPECT_EQ(second.error().text(), "正在恢复记录，请稍候");
            second_refused = true;
        }
        const Clock::time_point asked = Clock::now();
        const double pretilt = pretilt_of(gw);
        slowest = std::max(slowest, seconds_since(asked));
        if (!gw.restoring()) break;
        // Answered from the old state: the new one is not there yet.
        EXPECT_EQ(pretilt, 0.9);
        ++answered_during;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    restorer.join();
    ASSERT_TRUE(restored) << restored.error().text();
    if (answered_during == 0) GTEST_SKIP() << "the restore ended before a get_state could be asked during it";
    EXPECT_TRUE(second_refused);
    // 100 ms on a quiet machine; the bound leaves room for sanitizers on a loaded one.
    EXPECT_LT(slowest, 2.0);

    EXPECT_EQ(pretilt_of(gw), 0.3);
    EXPECT_EQ(gw.recording_current().ops.size(), rec.ops.size());
    // The refused second restore changed nothing: the state is the long recording's.
    EXPECT_FALSE(gw.restoring());
}

// ---- Pattern lists ----

Pattern box(double x) {
    Pattern p;
    p.shape = PatternShape::rectangle;
    p.centre = {x, 0.0};
    p.size = {1e-7, 1e-7};
    p.depth = 1e-8;
    p.application = AppFile::si;
    return p;
}

// More than 1,000 patterns are refused before any is looked at, in the estimate too; the log
// keeps the refused start with its kind and error, and only as many patterns as fit 64 kB.
TEST(GatewayLimits, AListOfMoreThanAThousandPatternsIsRefusedAndItsEntryCapped) {
    Gateway gw(State::create(monotonic_now()));
    std::vector<Pattern> many(1001, box(0.0));
    many.back().depth = -1.0;  // the count is refused first

    const Result<Outcome> started = gw.operate(op::StartPatterning{many, 1.0});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), "图形太多：最多 1000 个");
    EXPECT_FALSE(gw.operate(op::GetState{}).value().state().patterning.has_value());
    const Result<std::vector<PatternEstimate>> estimate = gw.estimate_patterns(many);
    ASSERT_FALSE(estimate);
    EXPECT_EQ(estimate.error().text(), "图形太多：最多 1000 个");

    const Recording log = gw.recording_current();
    ASSERT_EQ(log.ops.size(), 1u);
    const Recorded& refused = log.ops[0];
    EXPECT_EQ(refused.error, std::string("图形太多：最多 1000 个"));
    const auto* kept = std::get_if<op::StartPatterning>(&refused.op);
    ASSERT_NE(kept, nullptr);
    ASSERT_TRUE(refused.dropped.has_value());
    EXPECT_EQ(kept->patterns.size() + *refused.dropped, 1001u);
    EXPECT_GT(kept->patterns.size(), 0u);
    EXPECT_TRUE(std::equal(kept->patterns.begin(), kept->patterns.end(), many.begin()));

    // The entry as saved: at most 64 kB of payload, saying what it dropped, and it loads back.
    const std::string one = json::serialize_recording_pretty(Recording{1, std::nullopt, {refused}});
    EXPECT_LE(one.size(), 64u * 1024u + 1024u);
    EXPECT_NE(one.find("\"dropped\": " + std::to_string(*refused.dropped)), std::string::npos);
    const auto back = json::deserialize_recording_text(one);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->ops.at(0), refused);

    // A list of exactly 1,000 is no refusal of its length; a refused small list is kept whole.
    std::vector<Pattern> thousand(1000, box(0.0));
    thousand.back().depth = -1.0;
    const Result<Outcome> last_bad = gw.operate(op::StartPatterning{thousand, 1.0});
    ASSERT_FALSE(last_bad);
    EXPECT_EQ(last_bad.error().text(), "depth = -1 超出允许范围 [0, 0.0002]（SI 单位）");
    const std::vector<Pattern> two{box(0.0), box(-1.0)};
    ASSERT_FALSE(gw.operate(op::StartPatterning{two, 1.0}));
    const Recorded small = gw.recording_current().ops.back();
    EXPECT_FALSE(small.dropped.has_value());
    EXPECT_EQ(small.op, Operation(op::StartPatterning{two, 1.0}));
}

// A long list is planned without holding the state: other calls are answered meanwhile, well
// within the time the start takes, and the job then starts as planned.
TEST(GatewayLimits, OtherCallsAreAnsweredWhileALongListIsPlanned) {
    std::vector<Pattern> many;
    for (int i = 0; i < 300; ++i) many.push_back(box((i % 40 - 20) * 4e-7));
    Gateway gw(State::create(monotonic_now()));
    std::atomic<bool> done{false};
    Result<Outcome> started = CoreError::refused("not run");
    const Clock::time_point begun = Clock::now();
    double took = 0.0;
    std::thread starter([&] {
        started = gw.operate(op::StartPatterning{many, 1.0});
        took = seconds_since(begun);
        done = true;
    });
    double slowest = 0.0;
    int answered = 0;
    while (!done) {
        const Clock::time_point asked = Clock::now();
        (void)gw.operate(op::GetState{});
        slowest = std::max(slowest, seconds_since(asked));
        ++answered;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    starter.join();
    ASSERT_TRUE(started) << started.error().text();
    // The job was started from the plan (it may have ended since, on a slow machine).
    EXPECT_TRUE(started.value().state().patterning.has_value());
    // Held by the planning, a get_state would wait for most of it.
    if (took > 0.3) {
        EXPECT_LT(slowest, took / 2) << answered << " answers over " << took << " s";
    }
}

// ---- Auto functions ----

op::AutoFunction levels_of(Beam beam) {
    return op::AutoFunction{beam, AutoFunctionKind::contrast_brightness};
}

ColumnSettings column_of(Gateway& gw, Beam beam) {
    return gw.operate(op::GetState{}).value().state().beam(beam).settings();
}

// The search asks whether its caller has gone before each trial frame: the tests act there,
// in the middle of the search, from the searching thread itself.
TEST(GatewayLimits, OneAutoFunctionPerColumn) {
    Gateway gw(State::create(monotonic_now()));
    int asked = 0;
    Result<Outcome> second = CoreError::refused("not asked");
    Result<Outcome> other_column = CoreError::refused("not asked");
    const Result<Outcome> first = gw.operate(levels_of(Beam::electron), [&] {
        if (asked++ == 0) {
            second = gw.operate(levels_of(Beam::electron));
            other_column = gw.operate(levels_of(Beam::ion));
        }
        return false;
    });
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "该镜筒正在自动调节");
    EXPECT_TRUE(other_column) << other_column.error().text();
    // The two searches that ran were applied and recorded as the column updates they found;
    // the refused one left nothing.
    const Recording log = gw.recording_current();
    ASSERT_EQ(log.ops.size(), 2u);
    for (const Recorded& r : log.ops) EXPECT_FALSE(r.error.has_value());
    // After it, the column takes a search again (one whose caller has gone at once: it only
    // shows the slot is free).
    const Result<Outcome> again = gw.operate(levels_of(Beam::electron), [] { return true; });
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "调用方已离开，自动调节已停止，结果未应用");
}

TEST(GatewayLimits, AResultFoundWhileTheColumnOrTheSessionChangedIsDropped) {
    struct Case {
        const char* what;
        std::function<void(Gateway&)> meanwhile;
        const char* dropped;
    };
    const Case cases[] = {
        {"focus turned by another client",
         [](Gateway& gw) { ASSERT_TRUE(gw.operate(op::SetFocus{Beam::electron, 0.0041})); },
         "自动调节期间镜筒设置被改动，结果已丢弃"},
        {"a training started", [](Gateway& gw) { ASSERT_TRUE(gw.training_start(ScenarioId::eucentric)); },
         "自动调节期间换了训练或记录，结果已丢弃"},
        {"a recording restored", [](Gateway& gw) { ASSERT_TRUE(gw.restore(Recording{}, 0)); },
         "自动调节期间换了训练或记录，结果已丢弃"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Gateway gw(State::create(monotonic_now()), testing::shipped_scenarios());
        bool changed = false;
        const Result<Outcome> found = gw.operate(levels_of(Beam::electron), [&] {
            if (!changed) c.meanwhile(gw);
            changed = true;
            return false;
        });
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().text(), c.dropped);
        // What the change left stands; the search added nothing to the log.
        const Recording log = gw.recording_current();
        for (const Recorded& r : log.ops) EXPECT_FALSE(std::holds_alternative<op::SetBeam>(r.op));
    }
}

TEST(GatewayLimits, ASearchWhoseCallerLeftStopsAndAppliesNothing) {
    for (const AutoFunctionKind kind : {AutoFunctionKind::focus, AutoFunctionKind::contrast_brightness}) {
        Gateway gw(State::create(monotonic_now()));
        const ColumnSettings before = column_of(gw, Beam::electron);
        int asked = 0;
        const Result<Outcome> found = gw.operate(op::AutoFunction{Beam::electron, kind}, [&] {
            ++asked;
            return true;
        });
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().text(), "调用方已离开，自动调节已停止，结果未应用");
        // No trial frame was drawn after the caller was found gone.
        EXPECT_LE(asked, 2);
        EXPECT_EQ(column_of(gw, Beam::electron), before);
        EXPECT_TRUE(gw.recording_current().ops.empty());
    }
}

}  // namespace
}  // namespace core_gateway_limits_test
}  // namespace korvel
