#pragma once
// The asynchronous runtime of the desktop program: a fixed pool of worker threads for the
// page's asynchronous commands and the remote-control service, a smaller pool for the long
// blocking work (image renders, auto functions), so that many large renders at once wait
// their turn instead of all holding their memory together, and a quick lane of its own for
// the calls that only read the state, so that they are answered whatever the others do. Both pools queue without limit: a job is
// never refused. A job that throws is contained: the pool swallows the exception and goes
// on, so the program never aborts from a worker; jobs that owe someone a reply catch what
// they throw themselves and reply with a text.

#include <cstddef>
#include <cstdint>
#include <utility>

#include "app/commands/render_turns.hpp"
#include "core/base/thread_pool.hpp"

namespace korvel {

class Runtime {
public:
    Runtime(std::size_t workers, std::size_t blocking, std::size_t quick = 2);

    // The process's runtime, created on first use with its default sizes and never destroyed:
    // the process ends without stopping it.
    static Runtime& instance();

    // Runs `job` on a worker thread.
    void spawn(Job job) { workers_.post(std::move(job)); }
    // Runs `job` on the blocking pool. Its threads run at the priority of a loop's helpers
    // (core/base/parallel.hpp), below the other lanes: a render there takes the cores nobody
    // else wants, and a quick call that arrives meanwhile gets one at once.
    void spawn_blocking(Job job);
    // Runs the render `job` of `client` (app/commands/render_turns.hpp). The clients' renders
    // take the blocking pool in turn: when renders wait, each client's next one goes next. The
    // trainee's live view has a thread of its own, at the program's priority, so that its frame
    // never waits for a thread that others' large renders hold.
    void spawn_render(const RenderClient& client, Job job);
    // Runs `job` on the quick lane, at the program's own priority.
    void spawn_quick(Job job) { quick_.post(std::move(job)); }

    // A new task identity, for the texts that report a failed task.
    static std::uint64_t next_task_id();

    std::size_t workers() const { return workers_.size(); }
    std::size_t blocking_threads() const { return blocking_.size(); }

private:
    // The renders waiting for the blocking pool; before the pools, which run their last jobs
    // (that take from it) as they are destroyed.
    RenderTurns renders_;
    // Constant after construction; each pool guards its own queue.
    ThreadPool workers_;
    ThreadPool blocking_;
    ThreadPool quick_;
    ThreadPool live_{1};
};

}  // namespace korvel
