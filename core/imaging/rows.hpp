#pragma once
// The row loop every processor pass runs its rows through.

#include <cstddef>

#include "core/base/parallel.hpp"

namespace korvel {

// Rows run as one work item each on the processor's threads (parallel_for).
template <class Body>
void for_each_row(std::size_t height, const Body& body) {
    parallel_for(std::size_t{0}, height, body);
}

}  // namespace korvel
