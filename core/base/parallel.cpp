#include "core/base/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <thread>

#include "core/base/mutex.hpp"
#include "core/base/thread_pool.hpp"

namespace korvel {

namespace {

// The pool of the loops, made on first use and never destroyed: the process ends without
// stopping it.
ThreadPool& loop_pool() {
    static ThreadPool* pool = new ThreadPool(std::max(1u, std::thread::hardware_concurrency()));
    return *pool;
}

// One loop, shared by the caller and the helpers it queued. A helper may start after the loop
// has ended; it then finds no item left and touches nothing but this record, which it co-owns.
class Loop {
public:
    Loop(std::size_t count, const std::function<void(std::size_t)>& body) : count_(count), body_(body) {}

    // Claims and runs items until none is left unclaimed.
    void run() EXCLUDES(mutex_) {
        for (;;) {
            const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
            if (i >= count_) return;
            // The body outlives every claimed item: the caller waits for them all.
            std::exception_ptr thrown;
            try {
                body_(i);
            } catch (...) {
                thrown = std::current_exception();
            }
            MutexLock lock(mutex_);
            if (thrown && !failure_) failure_ = thrown;
            if (++done_ == count_) finished_.signal_all();
        }
    }

    // Waits until every item has run; the first failure, if any.
    std::exception_ptr wait() EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        while (done_ != count_) finished_.wait(mutex_);
        return failure_;
    }

private:
    // Constant after construction.
    const std::size_t count_;
    const std::function<void(std::size_t)>& body_;

    std::atomic<std::size_t> next_{0};

    // Protected by mutex_.
    Mutex mutex_;
    CondVar finished_;
    std::size_t done_ GUARDED_BY(mutex_) = 0;
    std::exception_ptr failure_ GUARDED_BY(mutex_);
};

}  // namespace

void parallel_for_on_pool(std::size_t count, const std::function<void(std::size_t)>& body) {
    if (count == 0) return;
    ThreadPool& pool = loop_pool();
    auto loop = std::make_shared<Loop>(count, body);
    // Queue helpers, then take items here as well: the loop ends even when every worker is busy.
    const std::size_t helpers = std::min(pool.size(), count - 1);
    for (std::size_t h = 0; h < helpers; ++h) pool.post([loop] { loop->run(); });
    loop->run();
    if (std::exception_ptr failure = loop->wait()) std::rethrow_exception(failure);
}

}  // namespace korvel
