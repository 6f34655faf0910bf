#include "rpc/watch.hpp"

#include <algorithm>
#include <utility>

#include "rpc/handlers.hpp"
#include "rpc/wire.hpp"

namespace korvel::rpc {

namespace {

constexpr auto kPeriod = std::chrono::microseconds(1'000'000 / kWatchRate);

bool erase(std::vector<StateWatch::Watcher*>& list, StateWatch::Watcher* watcher) {
    const auto it = std::find(list.begin(), list.end(), watcher);
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}

}  // namespace

StateWatch::StateWatch(std::shared_ptr<Gateway> gateway)
    : gateway_(std::move(gateway)), thread_([this] { run(); }) {}

StateWatch::~StateWatch() {
    end_all();
    {
        MutexLock lock(mutex_);
        stopping_ = true;
    }
    wake_.signal_all();
    thread_.join();
}

void StateWatch::add(Watcher* watcher) {
    MutexLock lock(mutex_);
    if (ended_) {
        watcher->ended();
        return;
    }
    watchers_.push_back(watcher);
    fresh_.push_back(watcher);
    wake_.signal_all();
}

bool StateWatch::remove(Watcher* watcher) {
    MutexLock lock(mutex_);
    erase(fresh_, watcher);
    return erase(watchers_, watcher);
}

void StateWatch::end_all() {
    MutexLock lock(mutex_);
    ended_ = true;
    std::vector<Watcher*> ending;
    ending.swap(watchers_);
    fresh_.clear();
    for (Watcher* watcher : ending) watcher->ended();
}

StateWatch::Sample StateWatch::sample() {
    Result<Outcome> outcome = gateway_->operate(op::GetState{});
    if (!outcome) return {};
    StateView view = std::move(outcome).value().into_state();
    const bool worded = view.manipulator.event_message.has_value();
    Sample out;
    proto::encode_state_reply(build_state_reply(worded ? view : std::move(view)), out.zh_cn);
    if (worded) proto::encode_state_reply(build_state_reply(std::move(view), {}, Locale::en), out.en);
    return out;
}

void StateWatch::run() {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        // Wait for a watcher, then for the period to pass since the last sample.
        {
            MutexLock lock(mutex_);
            while (!stopping_ && watchers_.empty()) wake_.wait(mutex_);
            while (!stopping_ && std::chrono::steady_clock::now() < next) wake_.wait_until(mutex_, next);
            if (stopping_) return;
        }

        // Read the state outside the lock: the gateway may be busy with an operation. The count
        // comes first, so a process that starts after it is counted again at the next sample
        // rather than missed.
        const std::uint64_t changes = gateway_->process_changes();
        Sample bytes = sample();
        next = std::chrono::steady_clock::now() + kPeriod;
        if (bytes.zh_cn.empty()) continue;

        // Offer it to everyone when it changed or a process ran since the last one sent, else
        // to the watchers that joined since.
        MutexLock lock(mutex_);
        const bool changed = bytes.zh_cn != last_ || changes != last_changes_;
        if (!changed && fresh_.empty()) continue;
        auto reply = std::make_shared<const std::string>(bytes.zh_cn);
        auto english = bytes.en.empty() ? reply : std::make_shared<const std::string>(std::move(bytes.en));
        for (Watcher* watcher : changed ? watchers_ : fresh_)
            watcher->offer(watcher->locale() == Locale::en ? english : reply);
        fresh_.clear();
        if (changed) {
            last_ = std::move(bytes.zh_cn);
            last_changes_ = changes;
        }
    }
}

}  // namespace korvel::rpc
