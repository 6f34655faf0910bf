#pragma once
// A recording judged after the fact: replayed on a fresh instrument, every entry's outcome
// worked out again, and evaluated where it ends (an exam's result) or after every entry (the
// debrief's timeline). Nothing here reads the recorded outcomes: a refusal or an alarm counts
// only when the replay meets it again, so an edited recording cannot buy a better score.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/recording.hpp"
#include "core/training/scenario.hpp"

namespace korvel {

// The entries of a recording as a fresh instrument applies them at their times: operation and
// time as recorded, the error, the touch alarm, the stage and the ion-surface angle as the
// replay found them.
std::vector<Recorded> replay_outcomes(const std::vector<Recorded>& ops);

// The scenario's evaluation at `end` seconds from the start, after every entry of the recording
// has been replayed; what runs on past the last entry (a mill, a stage move) runs on to `end`.
Evaluation evaluate_recording(const Scenario& scenario, const Recording& recording, double end);

// One moment of a recording worth jumping to.
struct DebriefMarker {
    enum class Kind : std::uint8_t { refusal, check, score };
    std::size_t index = 0;  // entries up to and including this one: the `upto` that restores it
    double t = 0.0;         // s, the entry's time
    Kind kind = Kind::refusal;
    std::string text;
    bool ok = false;     // check: whether it passed here
    double total = 0.0;  // score: the total after the entry
    friend bool operator==(const DebriefMarker&, const DebriefMarker&) = default;
};

// The markers of a recording, in entry order: each refused entry, each check that turns from
// passed to failed or back, and each entry after which the total score (whole points) changes.
// Checks and score are followed from the last entry of the start on (the entries at the first
// entry's time); without a scenario only the refusals are marked.
std::vector<DebriefMarker> debrief(const Recording& recording, const Scenario* scenario);

}  // namespace korvel
