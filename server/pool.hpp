#pragma once
// A fixed set of threads for work that blocks (gateway calls, renders), so that the threads that
// serve connections never wait on the simulator. Jobs queue in arrival order; every job that was
// submitted runs to its end, also while the pool is being destroyed.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace korvel::rpc {

class BlockingPool {
public:
    // At least one thread.
    explicit BlockingPool(std::size_t threads);
    // Runs what is still queued, then joins the threads.
    ~BlockingPool();

    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues a job. The job must not throw.
    void submit(std::function<void()> job);

    std::size_t size() const { return threads_.size(); }

    // The default size: the number of processors, at least four.
    static std::size_t default_size();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace korvel::rpc
