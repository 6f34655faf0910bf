// Many callers at once: what the gateway records must be what happened. Kept apart from the
// other gateway tests so the thread sanitizer run can pick it by name (GatewayConcurrency.*).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "core/gateway/gateway.hpp"
#include "core/state/session.hpp"
#include "json/state.hpp"
#include "json/value.hpp"

namespace korvel {
namespace core_gateway_concurrency_test {
namespace {

// The calls of one client thread: short stage moves and fast forwards over them, column and
// holder settings, a gas heater, queries and small images, in an order that differs per thread.
Operation call(int thread, int k) {
    const double sign = (thread + k) % 2 == 0 ? 1.0 : -1.0;
    switch ((thread + k) % 9) {
        case 0: return op::GetState{};
        case 1: return op::MoveStage{StageMove{sign * 2e-4, sign * 1e-4, {}, {}, {}, true}};
        case 2: return op::FastForward{{}};
        case 3: return op::SetPretilt{(thread * 40 + k) * 1e-5};
        case 4: return op::FastForward{{Pending::stage}};
        case 5: {
            ColumnUpdate u;
            u.scan_rotation = 0.01 * k;
            u.horizontal_field_width = 1e-4 * (1 + k % 4);
            return op::SetBeam{thread % 2 == 0 ? Beam::electron : Beam::ion, u};
        }
        case 6: return op::GrabImage{ImageRequest{Beam::electron, 8, 8, std::nullopt, std::nullopt}};
        case 7: {
            GasUpdate u;
            u.heat = k % 2 == 0;
            return op::SetGas{Gas::pt_dep, u};
        }
        default: return op::StopStage{};
    }
}

// Both beams off, recorded: a beam's cure map is sampled where the moving stage stands at each
// advance, so calls that advance without being recorded would shift it. Everything else
// integrated over time (frost, the dewar, the gas heaters) is exact however time is split.
void switch_beams_off(Gateway& gw) {
    ColumnUpdate off;
    off.on = false;
    ASSERT_TRUE(gw.operate(op::SetBeam{Beam::electron, off}).ok());
    ASSERT_TRUE(gw.operate(op::SetBeam{Beam::ion, off}).ok());
}

// Two JSON trees equal up to numbers within 1e-9 relative; the first difference is named.
void expect_close(const json::Value& a, const json::Value& b, const std::string& path) {
    if (a.is_number() && b.is_number()) {
        const double x = a.as_double();
        const double y = b.as_double();
        EXPECT_LE(std::abs(x - y), 1e-9 * std::max(std::abs(x), std::abs(y)))
            << path << ": " << x << " vs " << y;
        return;
    }
    ASSERT_EQ(a.kind(), b.kind()) << path;
    if (a.is_array()) {
        ASSERT_EQ(a.as_array().size(), b.as_array().size()) << path;
        for (std::size_t i = 0; i < a.as_array().size(); ++i) {
            expect_close(a.as_array()[i], b.as_array()[i], path + "[" + std::to_string(i) + "]");
        }
    } else if (a.is_object()) {
        ASSERT_EQ(a.as_object().size(), b.as_object().size()) << path;
        for (std::size_t i = 0; i < a.as_object().size(); ++i) {
            ASSERT_EQ(a.as_object()[i].key, b.as_object()[i].key) << path;
            expect_close(a.as_object()[i].value, b.as_object()[i].value, path + "." + a.as_object()[i].key);
        }
    } else {
        EXPECT_EQ(a, b) << path;
    }
}

TEST(GatewayConcurrency, RecordingIsInTimeOrderAndReplaysToTheSameState) {
    const Instant t0 = monotonic_now();
    Gateway gw(State::create(t0));
    switch_beams_off(gw);
    constexpr int kThreads = 16;
    constexpr int kCalls = 40;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&gw, i] {
            for (int k = 0; k < kCalls; ++k) (void)gw.operate(call(i, k));
        });
    }
    for (auto& t : threads) t.join();
    // Settle whatever is still busy, then one last recorded call whose reply is the final state.
    ASSERT_TRUE(gw.operate(op::FastForward{{}}).ok());
    const Result<Outcome> last = gw.operate(op::SetPretilt{0.05});
    ASSERT_TRUE(last.ok());

    const Recording recording = gw.recording_current();
    ASSERT_GT(recording.ops.size(), 100u);
    std::size_t fast_forwards = 0;
    std::size_t backwards = 0;
    for (std::size_t i = 0; i < recording.ops.size(); ++i) {
        if (std::holds_alternative<op::FastForward>(recording.ops[i].op)) ++fast_forwards;
        if (i > 0 && recording.ops[i].t < recording.ops[i - 1].t) ++backwards;
    }
    EXPECT_EQ(backwards, 0u) << "entries going back in time, of " << recording.ops.size();
    EXPECT_GT(fast_forwards, 0u);

    // The recording starts where the gateway's first state was created.
    const State replayed = session::replay(recording.ops, recording.ops.size(), t0);
    const Instant end = add_seconds(t0, clamp_recorded_time(recording.ops.back().t));
    expect_close(json::state_view_to_json_value(last.value().state()),
                 json::state_view_to_json_value(replayed.view(end)), "state");
}

TEST(GatewayConcurrency, RacingFastForwardsJumpTheClockOnceEach) {
    Gateway gw(State::create(monotonic_now()));
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&gw, i] {
            for (int k = 0; k < 20; ++k) {
                (void)gw.operate(op::MoveStage{StageMove{(i % 2 == 0 ? 1e-3 : -1e-3), {}, {}, {}, {}, true}});
                (void)gw.operate(op::FastForward{{Pending::stage}});
            }
        });
    }
    for (auto& t : threads) t.join();
    const Recording recording = gw.recording_current();
    ASSERT_FALSE(recording.ops.empty());
    // A call made now lands just after everything recorded so far: the clock has caught up
    // with the last fast forward, and no jump was made twice (each is a fraction of a second).
    ASSERT_TRUE(gw.operate(op::StopStage{}).ok());
    const Recording after = gw.recording_current();
    EXPECT_GE(after.ops.back().t, recording.ops.back().t);
    EXPECT_LE(after.ops.back().t, recording.ops.back().t + 0.5);
    EXPECT_TRUE(std::is_sorted(after.ops.begin(), after.ops.end(),
                               [](const Recorded& a, const Recorded& b) { return a.t < b.t; }));
}

}  // namespace
}  // namespace core_gateway_concurrency_test
}  // namespace korvel
