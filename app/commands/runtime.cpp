#include "app/commands/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/base/parallel.hpp"

namespace korvel {

Runtime::Runtime(std::size_t workers, std::size_t blocking, std::size_t quick)
    : workers_(workers), blocking_(blocking), quick_(quick) {}

Runtime& Runtime::instance() {
    static Runtime* runtime = [] {
        const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
        // At least four workers: one may be held by the remote-control service and one by a
        // long auto function while the page's other commands still go through. At most four
        // renders at once: each large one holds several big buffers.
        return new Runtime(ThreadPool::default_size(), std::clamp<std::size_t>(cores, 2, 4));
    }();
    return *runtime;
}

void Runtime::spawn_blocking(Job job) {
    blocking_.post([job = std::move(job)]() mutable {
        lower_thread_priority_for_loops();
        job();
    });
}

void Runtime::spawn_render(const RenderClient& client, Job job) {
    if (client.first) {
        live_.post(std::move(job));
        return;
    }
    renders_.push(client, std::move(job));
    // One pass of the pool per render queued: each takes whichever render's turn it is then.
    blocking_.post([this] {
        lower_thread_priority_for_loops();
        if (Job next = renders_.pop()) next();
    });
}

std::uint64_t Runtime::next_task_id() {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace korvel
