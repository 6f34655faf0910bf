#include "core/model/recording.hpp"

#include <cmath>
#include <string>
#include <type_traits>
#include <variant>

#include "core/base/error.hpp"

namespace korvel {

namespace {

// Upper bounds of the room one list element takes in a recording file, bytes: the pattern
// with every key, its longest names, ten numbers of at most 25 characters each, and the
// indentation of the pretty form; a pending kind's longest name with its quotes and line.
constexpr std::size_t kPatternTextBound = 600;
constexpr std::size_t kPendingTextBound = 32;

// The first elements of `list` that fit in the payload's room; the rest counted in `dropped`.
template <class T>
std::vector<T> fitting(const std::vector<T>& list, std::size_t element_bound,
                       std::optional<std::uint64_t>& dropped) {
    const std::size_t keep = kRefusedPayloadBytes / element_bound;
    if (list.size() <= keep) return list;
    dropped = list.size() - keep;
    return std::vector<T>(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(keep));
}

}  // namespace

Result<void> check_recorded_times(const std::vector<Recorded>& ops) {
    double before = 0.0;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const double t = ops[i].t;
        if (!(t >= before && t <= kMaxRecordedTime)) {
            return CoreError::refused("sim.recording_bad_time", {{"n", std::to_string(i + 1)}});
        }
        before = t;
    }
    return {};
}

Result<void> check_stop_instant(const Recording& recording) {
    if (!recording.stopped) return {};
    const double last = recording.ops.empty() ? 0.0 : recording.ops.back().t;
    const double stopped = *recording.stopped;
    if (!(stopped >= last && stopped <= kMaxRecordedTime))
        return CoreError::refused("sim.recording_bad_stop");
    return {};
}

Operation refused_entry_payload(const Operation& op, std::optional<std::uint64_t>& dropped) {
    dropped.reset();
    if (const auto* start = std::get_if<op::StartPatterning>(&op)) {
        return op::StartPatterning{fitting(start->patterns, kPatternTextBound, dropped), start->speed};
    }
    if (const auto* ff = std::get_if<op::FastForward>(&op)) {
        return op::FastForward{fitting(ff->which, kPendingTextBound, dropped)};
    }
    return op;
}

}  // namespace korvel
