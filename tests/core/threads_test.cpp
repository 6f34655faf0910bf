// The thread pool and the parallel loop shared by the runtime, the service and the renderer.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/base/parallel.hpp"
#include "core/base/thread_pool.hpp"

namespace korvel {
namespace core_threads_test {
namespace {

// Destroying a pool runs every job still queued behind a busy worker before it returns.
TEST(ThreadPool, DestructionRunsWhatIsQueued) {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> ran{0};
    std::promise<void> first_started;
    {
        ThreadPool pool(1);
        pool.post([&, gate] {
            first_started.set_value();
            gate.wait();
            ++ran;
        });
        for (int i = 0; i < 5; ++i) pool.post([&] { ++ran; });
        first_started.get_future().wait();
        release.set_value();
    }
    EXPECT_EQ(ran.load(), 6);
}

TEST(ThreadPool, SizesAndMoveOnlyJobs) {
    EXPECT_EQ(ThreadPool(0).size(), 1u);
    EXPECT_EQ(ThreadPool(3).size(), 3u);
    EXPECT_GE(ThreadPool::default_size(), 4u);

    // A job may own what cannot be copied, such as a promise.
    std::promise<int> answer;
    std::future<int> got = answer.get_future();
    ThreadPool pool(2);
    pool.post([p = std::move(answer), v = std::make_unique<int>(7)]() mutable { p.set_value(*v); });
    EXPECT_EQ(got.get(), 7);
}

// Every index runs exactly once, for ranges shorter and longer than the pool, from any start.
TEST(ParallelFor, EachIndexOnce) {
    const struct {
        int begin;
        int end;
    } ranges[] = {{0, 0}, {5, 5}, {7, 3}, {0, 1}, {0, 2}, {-4, 4}, {3, 1000}};
    for (const auto& r : ranges) {
        const std::size_t n = r.end > r.begin ? static_cast<std::size_t>(r.end - r.begin) : 0;
        std::vector<std::atomic<int>> hits(n);
        parallel_for(r.begin, r.end, [&](int i) { ++hits[static_cast<std::size_t>(i - r.begin)]; });
        for (std::size_t k = 0; k < n; ++k)
            EXPECT_EQ(hits[k].load(), 1) << r.begin << ".." << r.end << " at " << k;
    }
}

// The pool's own loop, which the ThreadSanitizer build runs in place of oneTBB: the same
// answers, a loop inside a loop's body finishes even when it takes every worker, and a body's
// exception reaches the caller only after every item has run.
TEST(ParallelFor, OnOwnPool) {
    for (std::size_t count : {0u, 1u, 3u, 257u}) {
        std::vector<std::atomic<int>> hits(count);
        parallel_for_on_pool(count, [&](std::size_t i) { ++hits[i]; });
        for (std::size_t k = 0; k < count; ++k) EXPECT_EQ(hits[k].load(), 1) << count << " at " << k;
    }

    std::atomic<int> inner{0};
    parallel_for_on_pool(64, [&](std::size_t) { parallel_for_on_pool(64, [&](std::size_t) { ++inner; }); });
    EXPECT_EQ(inner.load(), 64 * 64);

    std::atomic<int> ran{0};
    try {
        parallel_for_on_pool(100, [&](std::size_t i) {
            ++ran;
            if (i == 10) throw std::runtime_error("item 10");
        });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "item 10");
    }
    EXPECT_EQ(ran.load(), 100);
}

// The nice value of each thread that ran an item of one loop, the caller's apart. The caller's
// first item waits until another thread has run one, so that a helper always takes part.
struct LoopPriorities {
    int caller = 0;
    std::vector<int> helpers;
};

LoopPriorities priorities_in_loop(
    const std::function<void(std::size_t, const std::function<void(std::size_t)>&)>& loop) {
    const std::thread::id caller = std::this_thread::get_id();
    std::mutex mutex;
    std::condition_variable helped;
    LoopPriorities seen;
    seen.caller = thread_nice_value();
    loop(64, [&](std::size_t) {
        std::unique_lock lock(mutex);
        if (std::this_thread::get_id() == caller) {
            helped.wait_for(lock, std::chrono::seconds(60), [&] { return !seen.helpers.empty(); });
            return;
        }
        seen.helpers.push_back(thread_nice_value());
        helped.notify_all();
    });
    EXPECT_EQ(thread_nice_value(), seen.caller) << "the caller keeps its priority";
    return seen;
}

// The threads that help with a loop run below the caller's priority, on oneTBB's workers and on
// the pool alike; the calling thread keeps its own.
TEST(ParallelFor, HelpersRunBelowTheCallersPriority) {
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one processor: a loop has no helpers";
    const int expected = std::min(19, thread_nice_value() + kLoopNiceIncrement);
    const struct {
        const char* name;
        std::function<void(std::size_t, const std::function<void(std::size_t)>&)> loop;
    } loops[] = {
        {"parallel_for",
         [](std::size_t n, const std::function<void(std::size_t)>& body) {
             parallel_for(std::size_t{0}, n, body);
         }},
        {"parallel_for_on_pool",
         [](std::size_t n, const std::function<void(std::size_t)>& body) { parallel_for_on_pool(n, body); }},
    };
    for (const auto& l : loops) {
        const LoopPriorities seen = priorities_in_loop(l.loop);
        ASSERT_FALSE(seen.helpers.empty()) << l.name << ": no helper ran an item";
        for (int nice : seen.helpers) EXPECT_EQ(nice, expected) << l.name;
    }
}

// Lowering is once per thread and never raises a priority back.
TEST(ParallelFor, LoweringAThreadIsOnceAndOnlyDown) {
    std::async(std::launch::async, [] {
        const int before = thread_nice_value();
        lower_thread_priority_for_loops();
        const int lowered = thread_nice_value();
        EXPECT_EQ(lowered, std::min(19, before + kLoopNiceIncrement));
        lower_thread_priority_for_loops();
        EXPECT_EQ(thread_nice_value(), lowered);
    }).get();
}

}  // namespace
}  // namespace core_threads_test
}  // namespace korvel
