/*
 * Queues render jobs fairly between clients. push puts a job into the first_ lane or into the
 * client's own queue, and adds the client's key to turns_ when that queue was empty. pop serves
 * first_ before anything else, then takes one job from the client at the front of turns_ and sends
 * the key to the back if more of its jobs wait. A key therefore sits in turns_ once exactly while
 * its queue holds jobs, and waiting_ counts every job in first_ and the queues.
 */
#include "app/commands/render_turns.hpp"

#include <utility>

namespace korvel {

void RenderTurns::push(const RenderClient& client, Job job) {
    MutexLock lock(mutex_);
    ++waiting_;
    if (client.first) {
        first_.push_back(std::move(job));
        return;
    }
    std::deque<Job>& queue = queues_[client.key];
    // A key joins the line only with its first waiting job. Pushing A, A, B gives turns A, B, and
    // popping serves A, B, A.
    if (queue.empty()) turns_.push_back(client.key);
    queue.push_back(std::move(job));
}

Job RenderTurns::pop() {
    MutexLock lock(mutex_);
    Job job;
    if (!first_.empty()) {
        job = std::move(first_.front());
        first_.pop_front();
    } else if (!turns_.empty()) {
        std::string key = std::move(turns_.front());
        turns_.pop_front();
        auto it = queues_.find(key);
        // The key came off turns_, so its queue exists and is not empty.
        job = std::move(it->second.front());
        it->second.pop_front();
        // Still waiting: to the back of the line, behind every other client's next render.
        if (it->second.empty()) {
            queues_.erase(it);
        } else {
            turns_.push_back(std::move(key));
        }
    }
    // When nothing waits, an empty job is returned and the count is left unchanged.
    if (job) --waiting_;
    return job;
}

std::size_t RenderTurns::waiting() const {
    MutexLock lock(mutex_);
    return waiting_;
}

}  // namespace korvel
