#include "core/base/parallel.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <thread>

#include "core/base/mutex.hpp"
#include "core/base/thread_pool.hpp"

#if !KORVEL_THREAD_SANITIZER
#include <tbb/task_scheduler_observer.h>
#endif

namespace korvel {

namespace {

// The nice value of the process's first thread, read once: the helpers' priority counts from
// it, so that a program started with `nice` keeps its renders below its own cheap work.
int process_nice_value() {
    static const int nice = [] {
        errno = 0;
        const int value = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
        return errno == 0 ? value : 0;
    }();
    return nice;
}

#if !KORVEL_THREAD_SANITIZER
// Lowers every worker thread that enters the loop arena. Threads that call a loop are left as
// they are: the caller's own lane decides its priority.
class LowerWorkers final : public tbb::task_scheduler_observer {
public:
    explicit LowerWorkers(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) {}
    void on_scheduler_entry(bool is_worker) override {
        if (is_worker) lower_thread_priority_for_loops();
    }
};
#endif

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

void lower_thread_priority_for_loops() {
    thread_local bool lowered = false;
    if (lowered) return;
    lowered = true;
    const int target = std::min(19, process_nice_value() + kLoopNiceIncrement);
    // Only ever lower: a thread someone already made nicer keeps its value. A failure leaves
    // the thread as it was, which costs latency, not correctness.
    if (thread_nice_value() < target) {
        (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), target);
    }
}

int thread_nice_value() {
    errno = 0;
    const int value = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    return errno == 0 ? value : 0;
}

#if !KORVEL_THREAD_SANITIZER
tbb::task_arena& loop_arena() {
    // The arena and its observer, held together so that the observer stays reachable from here
    // (the library's record of it points back to it only).
    struct Watched {
        tbb::task_arena arena{tbb::task_arena::automatic, 1};
        LowerWorkers lower{arena};
    };
    // Made on first use and never destroyed, like the workers it watches.
    static Watched* const watched = [] {
        auto* made = new Watched;
        made->arena.initialize();
        made->lower.observe(true);
        return made;
    }();
    return watched->arena;
}
#endif

void parallel_for_on_pool(std::size_t count, const std::function<void(std::size_t)>& body) {
    if (count == 0) return;
    ThreadPool& pool = loop_pool();
    auto loop = std::make_shared<Loop>(count, body);
    // Queue helpers, then take items here as well: the loop ends even when every worker is busy.
    const std::size_t helpers = std::min(pool.size(), count - 1);
    for (std::size_t h = 0; h < helpers; ++h) {
        pool.post([loop] {
            lower_thread_priority_for_loops();
            loop->run();
        });
    }
    loop->run();
    if (std::exception_ptr failure = loop->wait()) std::rethrow_exception(failure);
}

}  // namespace korvel
