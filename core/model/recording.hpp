#pragma once
// Operation logs: what the gateway recorded, and the input of replay.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.hpp"
#include "core/model/operation.hpp"
#include "core/model/pose.hpp"

namespace korvel {

// A training scenario's name: one of the three built-in scenarios, or the id a scenario file
// gives itself (lower-case letters, digits, '_' and '-').
class ScenarioId {
public:
    ScenarioId() = default;
    explicit ScenarioId(std::string name) : name_(std::move(name)) {}

    const std::string& name() const { return name_; }

    friend bool operator==(const ScenarioId&, const ScenarioId&) = default;
    friend auto operator<=>(const ScenarioId&, const ScenarioId&) = default;

    // The built-in scenarios.
    static const ScenarioId eucentric;
    static const ScenarioId lamella;
    static const ScenarioId lift_out;

private:
    std::string name_;
};

inline const ScenarioId ScenarioId::eucentric{"eucentric"};
inline const ScenarioId ScenarioId::lamella{"lamella"};
inline const ScenarioId ScenarioId::lift_out{"lift_out"};

// Whether a text may name a scenario: 1 to 64 of a-z, 0-9, '_' and '-'.
inline bool valid_scenario_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// What an exam adds to the scenario it runs: the time it may take from the start.
struct ExamTerms {
    double time_limit = 0.0;  // s
    friend bool operator==(const ExamTerms&, const ExamTerms&) = default;
};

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
    // Only for a scenario started with them: the seed its faults were drawn with, the
    // difficulty it ran at, and the exam it was taken as.
    std::optional<std::uint64_t> seed{};
    std::optional<std::uint32_t> difficulty{};
    std::optional<ExamTerms> exam{};
    // Only in a recording kept as the simulator stopped: when it stopped, s since the log's start
    // (at or after the last entry). Restoring the whole recording lands this instant at the
    // present, so a process still running at the stop comes back as far as it had got.
    std::optional<double> stopped{};
    friend bool operator==(const Recording&, const Recording&) = default;
};

// The latest entry time a restore accepts, s: about 31 years of simulated time, far inside
// the range of the clock's instants.
inline constexpr double kMaxRecordedTime = 1e9;

// The times of a recording that a restore can place: each a number from 0 to
// kMaxRecordedTime, none before the one above it. The first entry that breaks this is refused
// with "第 N 条记录的时间无效", N counting entries from 1.
Result<void> check_recorded_times(const std::vector<Recorded>& ops);

// The stop instant of a recording, when it has one: a number from its last entry's time to
// kMaxRecordedTime, else refused with "记录的停止时间无效".
Result<void> check_stop_instant(const Recording& recording);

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
