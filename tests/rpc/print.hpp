#pragma once
// Readable test failures for the service's statuses.

#include <ostream>

#include "rpc/status.hpp"

namespace korvel::rpc {

inline void PrintTo(const Status& s, std::ostream* os) {
    *os << "Status{" << static_cast<int>(s.code) << ", \"" << s.message << "\"}";
}

}  // namespace korvel::rpc
