#include "app/runtime.hpp"

#include <algorithm>
#include <atomic>

namespace korvel {

ThreadPool::ThreadPool(std::size_t threads) {
    threads = std::max<std::size_t>(threads, 1);
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
}

void ThreadPool::post(Job job) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(job));
    }
    ready_.notify_one();
}

void ThreadPool::work() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping, and nothing left to do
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

Runtime::Runtime(std::size_t workers, std::size_t blocking) : workers_(workers), blocking_(blocking) {}

Runtime& Runtime::instance() {
    static Runtime* runtime = [] {
        const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
        // At least four workers: one may be held by the remote-control service and one by a
        // long auto function while the page's other commands still go through. At most four
        // renders at once: each large one holds several big buffers.
        return new Runtime(std::max<std::size_t>(4, cores), std::clamp<std::size_t>(cores, 2, 4));
    }();
    return *runtime;
}

std::uint64_t Runtime::next_task_id() {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace korvel
