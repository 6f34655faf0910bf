#pragma once
// The renders waiting for the blocking pool, served fairly between the clients that asked for
// them: each client (a credential and its connection, a gRPC peer, the program itself) has a
// queue of its own, and the clients with work take turns, one render each, in the order they
// first queued, so that a client that queues many large renders delays the others by at most
// one of its renders each turn, never by its queue. The trainee's live view goes ahead of every
// queue (the runtime gives it a thread of its own besides).

#include <cstddef>
#include <deque>
#include <map>
#include <string>

#include "core/base/mutex.hpp"
#include "core/base/thread_pool.hpp"

namespace korvel {

// Who a render is for.
struct RenderClient {
    // Which queue it joins; renders with the same key run in the order they came. Empty: the
    // program's own (the window, a test), one queue like any other.
    std::string key;
    // The trainee's live view: served before every queue, in the order it came.
    bool first = false;
};

class RenderTurns {
public:
    void push(const RenderClient& client, Job job) EXCLUDES(mutex_);
    // The next render in fair order; an empty job when none waits.
    Job pop() EXCLUDES(mutex_);
    std::size_t waiting() const EXCLUDES(mutex_);

private:
    mutable Mutex mutex_;
    std::deque<Job> first_ GUARDED_BY(mutex_);
    std::map<std::string, std::deque<Job>> queues_ GUARDED_BY(mutex_);
    std::deque<std::string> turns_ GUARDED_BY(mutex_);  // the clients with work, next first
    std::size_t waiting_ GUARDED_BY(mutex_) = 0;
};

}  // namespace korvel
