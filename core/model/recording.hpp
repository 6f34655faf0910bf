#pragma once
// Operation logs: what the gateway recorded, and the input of replay.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/operation.hpp"
#include "core/model/pose.hpp"

namespace korvel {

enum class ScenarioId : std::uint8_t { eucentric, lamella, lift_out };

// One applied operation.
struct Recorded {
    double t = 0.0;  // s since the log's start
    Operation op;
    std::optional<std::string> error;
    bool touch = false;
    StagePose stage;
    double ion_surface_angle = 0.0;
    friend bool operator==(const Recorded&, const Recorded&) = default;
};

struct Recording {
    std::uint32_t version = 1;
    std::optional<ScenarioId> scenario;
    std::vector<Recorded> ops;
    friend bool operator==(const Recording&, const Recording&) = default;
};

// A recorded time as replay uses it: 0 when negative or NaN, at most 2^32 s, so that no
// arithmetic on instants can overflow.
inline double clamp_recorded_time(double t) {
    constexpr double limit = 4294967296.0;
    if (!(t > 0.0)) return 0.0;
    return t > limit ? limit : t;
}

}  // namespace korvel
