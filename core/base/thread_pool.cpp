/*
 * Workers start in the constructor and each loops in work, taking jobs from the shared queue under
 * mutex_. post appends a job and wakes one worker; the destructor sets stopping_, wakes them all
 * and joins them.
 */
#include "core/base/thread_pool.hpp"

#include <algorithm>

namespace korvel {

ThreadPool::ThreadPool(std::size_t threads) {
    // A request for zero threads still gets one worker, so posted jobs always run.
    threads = std::max<std::size_t>(threads, 1);
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() {
    {
        MutexLock lock(mutex_);
        stopping_ = true;
    }
    ready_.signal_all();
    for (std::thread& t : threads_) t.join();
}

std::size_t ThreadPool::default_size() {
    return std::max<std::size_t>(std::thread::hardware_concurrency(), 4);
}

void ThreadPool::post(Job job) {
    {
        MutexLock lock(mutex_);
        queue_.push_back(std::move(job));
    }
    ready_.signal();
}

void ThreadPool::work() {
    for (;;) {
        Job job;
        {
            // A worker waits only while the queue is empty, so after stopping_ is set the workers
            // still drain the queue before returning.
            MutexLock lock(mutex_);
            while (!stopping_ && queue_.empty()) ready_.wait(mutex_);
            if (queue_.empty()) return;  // stopping, and nothing left to run
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            job();
        } catch (...) {
            // Jobs report their own failures; one that did not must not end the process.
        }
    }
}

}  // namespace korvel
