/*
 * Runs queued jobs in arrival order on a fixed set of worker threads sharing one locked queue:
 * submit appends a job and wakes one worker, and the destructor sets stopping_ and wakes every
 * worker.
 */
#include "server/pool.hpp"

#include <algorithm>

namespace korvel::rpc {

BlockingPool::BlockingPool(std::size_t threads) {
    const std::size_t n = std::max<std::size_t>(threads, 1);
    threads_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
}

BlockingPool::~BlockingPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
}

std::size_t BlockingPool::default_size() {
    // hardware_concurrency may report 0, which this floor turns into 4.
    return std::max<std::size_t>(std::thread::hardware_concurrency(), 4);
}

void BlockingPool::submit(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void BlockingPool::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Workers leave only once the queue is empty, so jobs still queued at destruction are
            // run first.
            if (queue_.empty()) return;  // stopping, and nothing left to run
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs unlocked, so other workers can take jobs meanwhile.
        job();
    }
}

}  // namespace korvel::rpc
