/*
 * Runs each command under one mutex, so commands run one at a time.
 */
#include "app/http/command_turns.hpp"

namespace korvel {

void CommandTurns::take(const std::function<void()>& command) {
    MutexLock lock(mutex_);
    command();
}

}  // namespace korvel
