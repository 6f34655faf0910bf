#pragma once
// A mutex that clang's thread-safety analysis knows (core/base/thread_annotations.hpp), the lock
// that holds it for a scope, and a condition variable that waits on it.
//
//     Mutex mutex_;
//     std::deque<Job> queue_ GUARDED_BY(mutex_);
//
//     void post(Job job) EXCLUDES(mutex_) {
//         MutexLock lock(mutex_);
//         queue_.push_back(std::move(job));
//     }

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/base/thread_annotations.hpp"

namespace korvel {

// ---- Mutex: std::mutex, annotated ----
class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    // Tells the analysis that the caller holds this mutex, where it cannot see so itself.
    // Checks nothing at run time.
    void assert_held() const ASSERT_CAPABILITY(this) {}

private:
    friend class CondVar;
    std::mutex mutex_;
};

// ---- MutexLock: holds a mutex for its own lifetime ----
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mutex_;
};

// ---- CondVar: waits for a change made under a Mutex ----
// Every wait on one condition variable uses the same mutex. Waits may wake without a signal,
// so callers wait in a loop over their condition:
//
//     MutexLock lock(mutex_);
//     while (queue_.empty()) ready_.wait(mutex_);
class CondVar {
public:
    CondVar() = default;
    CondVar(const CondVar&) = delete;
    CondVar& operator=(const CondVar&) = delete;

    // Releases `mutex` while it waits; holds it again on return.
    void wait(Mutex& mutex) REQUIRES(mutex) {
        std::unique_lock<std::mutex> held(mutex.mutex_, std::adopt_lock);
        ready_.wait(held);
        held.release();
    }
    // As `wait`, but returns by `deadline` at the latest.
    template <class Clock, class Duration>
    void wait_until(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mutex) {
        std::unique_lock<std::mutex> held(mutex.mutex_, std::adopt_lock);
        ready_.wait_until(held, deadline);
        held.release();
    }
    // Wakes one waiter, or every waiter.
    void signal() { ready_.notify_one(); }
    void signal_all() { ready_.notify_all(); }

private:
    std::condition_variable ready_;
};

}  // namespace korvel
