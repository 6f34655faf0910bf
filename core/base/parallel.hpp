#pragma once
// parallel_for: a loop whose iterations run at once on the processor's threads, each index its
// own work item (for loops whose every iteration is real work: an image row, a layer of cells).
// The calling thread waits until every iteration has run; iterations must not depend on each
// other's order.
//
// oneTBB runs the loops. Under ThreadSanitizer our own pool runs them instead: Debian's oneTBB
// is not built for ThreadSanitizer, which would neither see its hand-offs nor check the
// iterations it runs, while on our pool the iterations race as they would in the program and
// the sanitizer sees every hand-off.
//
// A build with KORVEL_SERIAL_LOOPS set to 1 runs every loop on the calling thread, in index order:
// the kernel tests' cross build for 64-bit Arm, whose programs run under qemu's user-mode
// emulator, where a program that starts a thread hangs in its pthread_create. The iterations are
// independent, so the results are the same bits.
//
// The threads that help a caller with its loop run at a lower scheduling priority than the
// rest of the program (kLoopNiceIncrement above the process's nice value): a render then still
// takes every core nobody else wants, but a thread that wakes to answer a cheap call gets a core
// at once instead of waiting for the render's helpers to give one up. Raising a thread's
// priority again would need rights the program does not have, so the helpers stay lowered; they
// run nothing but loops.

#include <concepts>
#include <cstddef>
#include <functional>

#include "core/base/sanitizer.hpp"

#if !defined(KORVEL_SERIAL_LOOPS)
#define KORVEL_SERIAL_LOOPS 0
#endif

#if !KORVEL_THREAD_SANITIZER
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#endif

namespace korvel {

// How much nicer (lower in priority) than the process a loop's helper threads run.
inline constexpr int kLoopNiceIncrement = 10;

// Lowers the calling thread to the loop helpers' priority, once per thread; a thread already at
// that priority or lower is left alone. For the threads of a lane that runs nothing but long
// work (renders, auto functions): their loops then compete for cores like their helpers do.
void lower_thread_priority_for_loops();

// The calling thread's nice value (Linux keeps one per thread).
int thread_nice_value();

#if !KORVEL_THREAD_SANITIZER
// The arena every loop runs in: all the processor's threads, each worker that joins it lowered
// to the helpers' priority when it enters.
tbb::task_arena& loop_arena();
#endif

// Runs body(i) for every i in [0, count) on a process-wide ThreadPool of one thread per
// processor, the calling thread taking items too, and returns when all have run. The first
// exception a body throws is thrown again here once every item has run. Safe to call from
// inside a body: a caller never waits for an item that nobody has started.
void parallel_for_on_pool(std::size_t count, const std::function<void(std::size_t)>& body);

// body(i) for every i in [begin, end).
template <std::integral Index, class Body>
void parallel_for(Index begin, Index end, const Body& body) {
    if (!(begin < end)) return;
#if KORVEL_SERIAL_LOOPS
    for (Index i = begin; i != end; ++i) body(i);
#elif KORVEL_THREAD_SANITIZER
    parallel_for_on_pool(static_cast<std::size_t>(end - begin),
                         [&](std::size_t i) { body(static_cast<Index>(begin + static_cast<Index>(i))); });
#else
    loop_arena().execute([&] {
        tbb::parallel_for(
            tbb::blocked_range<Index>(begin, end, 1),
            [&](const tbb::blocked_range<Index>& range) {
                for (Index i = range.begin(); i != range.end(); ++i) body(i);
            },
            tbb::simple_partitioner());
    });
#endif
}

}  // namespace korvel
