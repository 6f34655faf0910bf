#pragma once
// Operation logs: what the gateway recorded, and the input of replay.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.hpp"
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
    // For a refused operation whose payload was too long to keep whole: how many elements of
    // its list (patterns, or pending kinds) the entry leaves out. Absent when nothing was left.
    std::optional<std::uint64_t> dropped;
    friend bool operator==(const Recorded&, const Recorded&) = default;
};

struct Recording {
    std::uint32_t version = 1;
    std::optional<ScenarioId> scenario;
    std::vector<Recorded> ops;
    friend bool operator==(const Recording&, const Recording&) = default;
};

// The latest entry time a restore accepts, s: about 31 years of simulated time, far inside
// the range of the clock's instants.
inline constexpr double kMaxRecordedTime = 1e9;

// The times of a recording that a restore can place: each a number from 0 to
// kMaxRecordedTime, none before the one above it. The first entry that breaks this is refused
// with "第 N 条记录的时间无效", N counting entries from 1.
Result<void> check_recorded_times(const std::vector<Recorded>& ops);

// Most bytes of a refused operation's payload the log keeps.
inline constexpr std::size_t kRefusedPayloadBytes = 64 * 1024;

// A refused operation as its log entry keeps it: its kind, and of a payload whose list would
// take more than kRefusedPayloadBytes in a recording file, only the first elements that fit.
// `dropped` is set to the number of elements left out, or left absent when none was.
Operation refused_entry_payload(const Operation& op, std::optional<std::uint64_t>& dropped);

// A recorded time as replay uses it: 0 when negative or NaN, at most 2^32 s, so that no
// arithmetic on instants can overflow.
inline double clamp_recorded_time(double t) {
    constexpr double limit = 4294967296.0;
    if (!(t > 0.0)) return 0.0;
    return t > limit ? limit : t;
}

}  // namespace korvel
