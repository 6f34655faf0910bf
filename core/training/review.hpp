#pragma once
// A recording judged after the fact: replayed on a fresh instrument, every entry's outcome
// worked out again, and evaluated where it ends (an exam's result) or after every entry (the
// debrief's timeline). Nothing here reads the recorded outcomes: a refusal or an alarm counts
// only when the replay meets it again, so an edited recording cannot buy a better score.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/recording.hpp"
#include "core/training/scenario.hpp"

namespace korvel {

// An exam as it ended: everything a later check needs to recompute its score.
struct ExamResult {
    Recording recording;        // the whole log, up to the end
    std::string scenario_text;  // the scenario file's text; empty for a built-in scenario
    std::uint64_t seed = 0;
    std::uint32_t difficulty = 0;
    double end = 0.0;  // s from the start: the time limit, or when the exam was stopped
    Evaluation score;  // the scenario evaluated at `end` on a replay of the recording
    std::string version;  // the program that took it
    std::string verdict;  // `exam_verdict` of the score; empty in results of 0.1.0
    friend bool operator==(const ExamResult&, const ExamResult&) = default;
};

// What re-checking a saved exam result found.
struct ExamCheck {
    bool ok = false;
    std::string reason;     // why the result does not hold, in zh-CN; empty when it does
    std::optional<Message> reason_message;  // what `reason` was rendered from
    Evaluation evaluation;  // the score worked out again (empty when the check stopped before)
};

// Whether an ended exam passed, as its heading and its saved result say it: "考试通过", or
// "考试未通过（检查通过 2/4）".
std::string exam_verdict(const Evaluation& score);

// Why a result saved by program version `version` cannot be re-checked here; nothing when it
// can (the same version).
std::optional<Message> exam_version_problem(std::string_view version);

// Re-checks an exam result against its scenario: the program version, the opening (start
// operations and the faults its seed and difficulty draw), the time limit, and the score
// worked out again on a replay of the recording up to the end instant.
ExamCheck recheck_exam(const ExamResult& result, const Scenario& scenario);

// The entries of a recording as a fresh instrument applies them at their times: operation and
// time as recorded, the error, the touch alarm, the stage and the ion-surface angle as the
// replay found them.
std::vector<Recorded> replay_outcomes(const std::vector<Recorded>& ops);

// The number of entries at the start of a recording: those at the first entry's time (the
// start operations and the faults drawn with them).
std::size_t opening_length(const std::vector<Recorded>& ops);
// Each check's pass mark once the opening entries have been applied to a fresh instrument.
std::vector<bool> opening_checks(const Scenario& scenario, const std::vector<Recorded>& ops);

// The scenario's evaluation at `end` seconds from the start, after every entry of the recording
// has been replayed; what runs on past the last entry (a mill, a stage move) runs on to `end`.
// A recording of an exam is scored as one, on a clock that stands at `end`.
Evaluation evaluate_recording(const Scenario& scenario, const Recording& recording, double end);

// One moment of a recording worth jumping to.
struct DebriefMarker {
    enum class Kind : std::uint8_t { refusal, check, score };
    std::size_t index = 0;  // entries up to and including this one: the `upto` that restores it
    double t = 0.0;         // s, the entry's time
    Kind kind = Kind::refusal;
    std::string text;  // zh-CN
    bool ok = false;     // check: whether it passed here
    double total = 0.0;  // score: the total after the entry
    // What `text` was rendered from (a check's or the score's marker; a refusal keeps the text
    // its recording holds). Not part of the value.
    std::optional<Message> message;
    friend bool operator==(const DebriefMarker& a, const DebriefMarker& b) {
        return a.index == b.index && a.t == b.t && a.kind == b.kind && a.text == b.text && a.ok == b.ok &&
               a.total == b.total;
    }
};

// The markers of a recording, in entry order: each refused entry, each check that turns from
// passed to failed or back, and each entry after which the total score (whole points) changes.
// Checks and score are followed from the last entry of the start on (the entries at the first
// entry's time); without a scenario only the refusals are marked.
std::vector<DebriefMarker> debrief(const Recording& recording, const Scenario* scenario);

}  // namespace korvel
