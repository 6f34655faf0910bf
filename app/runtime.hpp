#pragma once
// The asynchronous runtime of the desktop program: a fixed pool of worker threads for the
// page's asynchronous commands and the remote-control service, and a smaller pool for the
// long blocking work (image renders), so that many large renders at once wait their turn
// instead of all holding their memory together. Both pools queue without limit: a job is
// never refused. A job that throws is contained: the pool swallows the exception and goes
// on, so the program never aborts from a worker; jobs that owe someone a reply catch what
// they throw themselves and reply with a text.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvel {

// A callable that runs once and can be moved but not copied (it may own a reply channel).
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

class ThreadPool {
public:
    explicit ThreadPool(std::size_t threads);
    // Finishes the queued jobs, then joins the threads.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void post(Job job);
    std::size_t size() const { return threads_.size(); }

private:
    void work();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Job> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

class Runtime {
public:
    Runtime(std::size_t workers, std::size_t blocking);

    // The process's runtime, created on first use with its default sizes and never destroyed:
    // the process ends without stopping it.
    static Runtime& instance();

    // Runs `job` on a worker thread.
    void spawn(Job job) { workers_.post(std::move(job)); }
    // Runs `job` on the blocking pool.
    void spawn_blocking(Job job) { blocking_.post(std::move(job)); }

    // A new task identity, for the texts that report a failed task.
    static std::uint64_t next_task_id();

    std::size_t workers() const { return workers_.size(); }
    std::size_t blocking_threads() const { return blocking_.size(); }

private:
    ThreadPool workers_;
    ThreadPool blocking_;
};

}  // namespace korvel
