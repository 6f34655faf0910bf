#pragma once
// The HTTP host's synchronous commands take turns, one at a time, as the window's do on its
// event loop. The lock lives here, apart from the host, so that clang's thread-safety analysis
// (scripts/thread-safety) can read it: it cannot parse the host's own file.

#include <functional>

#include "core/base/mutex.hpp"

namespace korvel {

class CommandTurns {
public:
    // Runs `command` once no other turn is running.
    void take(const std::function<void()>& command) EXCLUDES(mutex_);

private:
    Mutex mutex_;
};

}  // namespace korvel
