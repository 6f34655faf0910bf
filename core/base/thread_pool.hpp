#pragma once
// A fixed set of worker threads that run queued jobs in arrival order. The queue has no limit:
// a job is never refused. Destroying the pool runs every job still queued, then joins the
// threads. A job that throws is contained: the pool drops the exception and goes on, so no
// worker takes the process down; jobs that owe someone an answer catch what they throw
// themselves and answer with it.
//
// The desktop program's runtime (app/commands/runtime.hpp), the remote-control service's own
// pools and the loops of `parallel_for` under ThreadSanitizer (core/base/parallel.hpp) run on it.

#include <cstddef>
#include <deque>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/mutex.hpp"
#include "core/base/thread_annotations.hpp"

namespace korvel {

// ---- Job: a callable that runs once; moved, never copied (it may own a reply channel) ----
class Job {
public:
    Job() = default;
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, Job> && std::is_invocable_v<F&>)
    Job(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}

    explicit operator bool() const { return impl_ != nullptr; }
    void operator()() { impl_->run(); }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void run() = 0;
    };
    template <class F>
    struct Impl final : Base {
        explicit Impl(F f) : f_(std::move(f)) {}
        void run() override { f_(); }
        F f_;
    };
    std::unique_ptr<Base> impl_;
};

// ---- ThreadPool ----
class ThreadPool {
public:
    // At least one thread.
    explicit ThreadPool(std::size_t threads);
    // Runs what is still queued, then joins the threads.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues `job`; a worker runs it once.
    void post(Job job) EXCLUDES(mutex_);

    std::size_t size() const { return threads_.size(); }

    // The size of a pool for work that blocks: the number of processors, at least four.
    static std::size_t default_size();

private:
    // One worker: runs jobs until the pool stops and the queue is empty.
    void work() EXCLUDES(mutex_);

    // Protected by mutex_.
    Mutex mutex_;
    CondVar ready_;  // signalled when a job is queued or the pool stops
    std::deque<Job> queue_ GUARDED_BY(mutex_);
    bool stopping_ GUARDED_BY(mutex_) = false;

    // Constant after construction.
    std::vector<std::thread> threads_;
};

}  // namespace korvel
