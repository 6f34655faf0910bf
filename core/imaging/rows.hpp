#pragma once
// The row loop every processor pass runs its rows through.

#include <atomic>
#include <cstddef>

#include "core/base/parallel.hpp"

namespace korvel {

// Rows run as one work item each on the processor's threads (parallel_for).
template <class Body>
void for_each_row(std::size_t height, const Body& body) {
    parallel_for(std::size_t{0}, height, body);
}

// The same with the rows started in order from the top, whichever thread takes the next work
// item, so that the rows finish roughly top to bottom.
template <class Body>
void for_each_row_top_down(std::size_t height, const Body& body) {
    std::atomic<std::size_t> next{0};
    parallel_for(std::size_t{0}, height, [&](std::size_t) { body(next.fetch_add(1)); });
}

}  // namespace korvel
