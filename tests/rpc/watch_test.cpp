// The state stream's sampler, driven directly: what it offers a watcher around processes that
// start and end between two of its samples.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/gateway/gateway.hpp"
#include "rpc/handlers.hpp"
#include "rpc/watch.hpp"
#include "rpc/wire.hpp"

namespace korvel::rpc {
namespace rpc_watch_test {
namespace {

// Many times what a sample takes on an idle machine: the sanitizer builds on 2 cores are slow.
constexpr auto kDeadline = std::chrono::seconds(60);

// A watcher that keeps every reply it is offered.
class Collector final : public StateWatch::Watcher {
public:
    explicit Collector(Locale locale = Locale::zh_CN) : locale_(locale) {}
    Locale locale() const override { return locale_; }
    void offer(std::shared_ptr<const std::string> reply) override {
        std::lock_guard lock(mutex_);
        replies_.push_back(*reply);
        changed_.notify_all();
    }
    void ended() override {}

    // The first reply after the first `skip` for which `wanted` holds, or nothing at the deadline.
    template <class Wanted>
    std::optional<std::string> wait_for(std::size_t skip, Wanted wanted) {
        std::unique_lock lock(mutex_);
        std::optional<std::string> found;
        changed_.wait_for(lock, kDeadline, [&] {
            for (std::size_t i = skip; i < replies_.size(); ++i) {
                if (wanted(replies_[i])) {
                    found = replies_[i];
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return replies_.size();
    }

private:
    const Locale locale_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> replies_;
};

std::string encoded(const StateView& view) {
    std::string bytes;
    proto::encode_state_reply(build_state_reply(view), bytes);
    return bytes;
}

StateView state_after(Gateway& gateway, const Operation& op) {
    Result<Outcome> outcome = gateway.operate(op);
    EXPECT_TRUE(outcome.ok()) << outcome.error().text();
    return outcome ? std::move(outcome).value().into_state() : StateView{};
}

TEST(StateWatchTest, SendsTheEndOfMovesThereAndBackThatLeaveTheStateAsItWas) {
    Collector watcher;  // outlives the watch
    // An instrument at room temperature with both beams blanked: nothing in its state drifts
    // while it stands still.
    State state = State::create(monotonic_now());
    state.column(Beam::electron).blanked = true;
    state.column(Beam::ion).blanked = true;
    state.systems.n2_flow = 0.0;
    state.systems.heat_exchanger_in = false;
    state.systems.stage_from = state.systems.stage_target = 20.0;
    state.systems.shield_from = state.systems.shield_target = 20.0;
    auto gateway = std::make_shared<Gateway>(std::move(state));
    StateWatch watch(gateway);
    watch.add(&watcher);
    const std::optional<std::string> first = watcher.wait_for(0, [](const std::string&) { return true; });
    ASSERT_TRUE(first);

    // Out and back again, each move fast-forwarded to its end: well within one period of the
    // sampler, so it most likely sees neither move running.
    const std::size_t seen = watcher.count();
    const double x0 = state_after(*gateway, op::GetState{}).stage.x;
    state_after(*gateway, op::MoveStage{StageMove{x0 + 1e-3, {}, {}, {}, {}, false}});
    state_after(*gateway, op::FastForward{{Pending::stage}});
    state_after(*gateway, op::MoveStage{StageMove{x0, {}, {}, {}, {}, false}});
    const std::string back = encoded(state_after(*gateway, op::FastForward{{Pending::stage}}));
    // The state as it was before the moves: by its bytes alone the sampler sees no change.
    EXPECT_EQ(back, *first);

    EXPECT_TRUE(watcher.wait_for(seen, [&](const std::string& reply) { return reply == back; }))
        << "the state after the moves was not sent";
    EXPECT_TRUE(watch.remove(&watcher));
}

// Each watcher reads the needle's event in the language it asked for; without an event both are
// offered the same bytes.
TEST(StateWatchTest, EachWatcherReadsTheNeedlesEventInItsLanguage) {
    Collector chinese;
    Collector english(Locale::en);
    State state = State::create(monotonic_now());
    state.column(Beam::electron).blanked = true;
    state.column(Beam::ion).blanked = true;
    state.needle.set_event(Message("sim.needle_event_cut_held"));
    auto gateway = std::make_shared<Gateway>(std::move(state));
    StateWatch watch(gateway);
    watch.add(&chinese);
    watch.add(&english);
    const auto any = [](const std::string&) { return true; };
    const std::optional<std::string> zh = chinese.wait_for(0, any);
    const std::optional<std::string> en = english.wait_for(0, any);
    ASSERT_TRUE(zh && en);
    EXPECT_NE(zh->find("针和块之间的连接被切断了"), std::string::npos);
    EXPECT_NE(en->find("The needle was cut free of the block, which stays on its weld"), std::string::npos);
    EXPECT_EQ(
        zh->size() - std::string("针和块之间的连接被切断了，块留在焊点上").size(),
        en->size() - std::string("The needle was cut free of the block, which stays on its weld").size());
    EXPECT_TRUE(watch.remove(&chinese));
    EXPECT_TRUE(watch.remove(&english));
}

}  // namespace
}  // namespace rpc_watch_test
}  // namespace korvel::rpc
