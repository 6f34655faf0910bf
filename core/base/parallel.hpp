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

#include <concepts>
#include <cstddef>
#include <functional>

#include "core/base/sanitizer.hpp"

#if !KORVEL_THREAD_SANITIZER
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#endif

namespace korvel {

// Runs body(i) for every i in [0, count) on a process-wide ThreadPool of one thread per
// processor, the calling thread taking items too, and returns when all have run. The first
// exception a body throws is thrown again here once every item has run. Safe to call from
// inside a body: a caller never waits for an item that nobody has started.
void parallel_for_on_pool(std::size_t count, const std::function<void(std::size_t)>& body);

// body(i) for every i in [begin, end).
template <std::integral Index, class Body>
void parallel_for(Index begin, Index end, const Body& body) {
    if (!(begin < end)) return;
#if KORVEL_THREAD_SANITIZER
    parallel_for_on_pool(static_cast<std::size_t>(end - begin),
                         [&](std::size_t i) { body(static_cast<Index>(begin + static_cast<Index>(i))); });
#else
    tbb::parallel_for(
        tbb::blocked_range<Index>(begin, end, 1),
        [&](const tbb::blocked_range<Index>& range) {
            for (Index i = range.begin(); i != range.end(); ++i) body(i);
        },
        tbb::simple_partitioner());
#endif
}

}  // namespace korvel
