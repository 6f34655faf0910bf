#pragma once
// The row loop every processor pass runs its rows through.

#include <cstddef>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

namespace korvel {

// Rows run as one work item each on the process-wide pool. Under ThreadSanitizer they run on the
// calling thread: Debian's oneTBB is not built for it, so the pool's own hand-offs would be
// reported as races.
template <class Body>
void for_each_row(std::size_t height, const Body& body) {
#if defined(__SANITIZE_THREAD__)
    for (std::size_t row = 0; row != height; ++row) body(row);
    return;
#endif
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, height, 1),
        [&](const tbb::blocked_range<std::size_t>& rows) {
            for (std::size_t row = rows.begin(); row != rows.end(); ++row) body(row);
        },
        tbb::simple_partitioner());
}

}  // namespace korvel
