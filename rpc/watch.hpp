#pragma once
// The state stream of korvel.v1.Session/WatchState: one sampler for every watcher.
//
// While anyone watches, one thread reads the state at most `kWatchRate` times a second, encodes
// it once as a StateReply and offers those bytes to every watcher whenever any field differs
// from the last state sent; a watcher that has just joined is offered the next sample whatever
// it holds. The state after a process ends (a stage move, a mill, a fast-forward) is always
// sent: one that ends while it is sampled running changes `moving`, `patterning` or `pending`,
// and one that starts and ends between two samples has moved the gateway's count of process
// changes, so its end state is sent even when it equals the last one sent (a move there and
// back). The sampler costs the simulator one state read per period however many watch, and a
// watcher never makes it wait: `offer` only hands over the bytes. A watcher that asked for
// English is offered the same state with the needle's event in English (encoded a second time
// only when the state holds such an event).

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/message.hpp"
#include "core/base/mutex.hpp"
#include "core/gateway/gateway.hpp"

namespace korvel::rpc {

inline constexpr int kWatchRate = 20;  // samples a second, at most

class StateWatch {
public:
    // One watching call.
    class Watcher {
    public:
        // The encoded StateReply to send. Called on the sampler's thread with the watch's lock
        // held, so a watcher being removed waits for it: it must return at once.
        virtual void offer(std::shared_ptr<const std::string> reply) = 0;
        // The watch ends (the service stops): the watcher finishes its call. Called once, after
        // the watcher has been removed, with the watch's lock held, like `offer`.
        virtual void ended() = 0;
        // The language the watcher reads the state's texts in.
        virtual Locale locale() const { return Locale::zh_CN; }

    protected:
        ~Watcher() = default;
    };

    explicit StateWatch(std::shared_ptr<Gateway> gateway);
    ~StateWatch();

    StateWatch(const StateWatch&) = delete;
    StateWatch& operator=(const StateWatch&) = delete;

    // Adds a watcher; it is offered the next sample.
    void add(Watcher* watcher) EXCLUDES(mutex_);
    // Removes a watcher; true when it was there. No offer reaches it once this returns.
    bool remove(Watcher* watcher) EXCLUDES(mutex_);
    // Removes every watcher and tells each that the watch has ended; later adds end at once.
    void end_all() EXCLUDES(mutex_);

private:
    void run() EXCLUDES(mutex_);
    // The state now, as StateReply bytes in each locale (the English the same bytes when
    // nothing in the state reads otherwise); empty when the gateway failed to answer.
    struct Sample {
        std::string zh_cn;
        std::string en;
    };
    Sample sample();

    // ---- Constant after construction ----
    std::shared_ptr<Gateway> gateway_;

    // ---- Protected by mutex_ ----
    Mutex mutex_;
    CondVar wake_;  // a watcher joined, or the watch stops
    std::vector<Watcher*> watchers_ GUARDED_BY(mutex_);
    std::vector<Watcher*> fresh_ GUARDED_BY(mutex_);  // joined since the last sample
    std::string last_ GUARDED_BY(mutex_);             // the last state sent
    std::uint64_t last_changes_ GUARDED_BY(mutex_) = 0;  // the gateway's process changes then
    bool ended_ GUARDED_BY(mutex_) = false;
    bool stopping_ GUARDED_BY(mutex_) = false;

    std::thread thread_;  // the sampler; started last
};

}  // namespace korvel::rpc
