/*
 * Rebuilds and scores recorded runs by replaying their operations on a fresh instrument.
 * replay_each drives the replay and hands each entry's outcome and view to a visitor.
 * replay_outcomes, opening_checks, evaluate_recording and debrief differ only in what that visitor
 * keeps. recheck_exam checks a saved exam's metadata and opening against what scenario_opening
 * gives for its seed. It then re-scores the recording with evaluate_recording and compares every
 * part of the saved result.
 */
#include "core/training/review.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/base/text.hpp"
#include "core/base/version.hpp"
#include "core/state/session.hpp"
#include "core/state/state.hpp"
#include "core/training/faults.hpp"

namespace korvel {

namespace {

// Replays the entries one by one from a fresh instrument, as the gateway applied them, and
// hands each to `visit` with its outcome and the instrument right after it.
template <class Visit>
State replay_each(const std::vector<Recorded>& ops, Instant start, Visit visit) {
    State state = State::create(start);
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const Recorded& entry = ops[i];
        // Recorded times are relative to the start and clamped before use.
        const Instant at = add_seconds(start, clamp_recorded_time(entry.t));
        state.advance(at);
        // The instrument is advanced to the entry's instant both before and after the operation.
        // debrief's refusal-only loop does the same, so both replays reach identical states.
        const Result<void> result = session::apply(state, entry.op, at);
        state.advance(at);
        const StateView view = state.view(at);
        // The outcome fields come from this replay rather than from the stored entry, so the
        // visitor sees what the code computes now.
        Recorded again;
        again.t = entry.t;
        again.op = entry.op;
        if (!result.ok()) again.error = result.error().text();
        again.touch = view.touch.has_value();
        again.stage = view.stage;
        again.ion_surface_angle = view.ion.surface_angle;
        visit(i, std::move(again), view);
    }
    return state;
}

// Any origin serves: only differences of instants matter.
constexpr Instant kReplayStart{0};

// "✓ label（detail）": the label as the evaluation has it (a caller in English reads the
// scenario's English labels in the check list beside the markers).
Message check_text(const Check& c) {
    // A check that passed is marked ✓ and one still open ○. A non-empty detail uses its own
    // message when one is present, else its plain text.
    const std::string mark = c.ok ? "✓ " : "○ ";
    if (c.detail.empty()) return Message::plain(mark + c.label);
    const Message detail = c.detail_message ? *c.detail_message : Message::plain(c.detail);
    return Message("sim.debrief_check", {{"mark", mark}, {"label", c.label}, {"detail", detail}});
}

}  // namespace

// Only the rebuilt entries are kept; the final instrument is thrown away.
std::vector<Recorded> replay_outcomes(const std::vector<Recorded>& ops) {
    std::vector<Recorded> out;
    out.reserve(ops.size());
    (void)replay_each(ops, kReplayStart, [&](std::size_t, Recorded entry, const StateView&) {
        out.push_back(std::move(entry));
    });
    return out;
}

// The count of leading entries that share the first entry's time: times 0, 0, 0, 1.2 give 3. An
// empty list gives 0 without reading front().
std::size_t opening_length(const std::vector<Recorded>& ops) {
    std::size_t n = 0;
    while (n < ops.size() && ops[n].t == ops.front().t) ++n;
    return n;
}

// Only the opening entries are replayed, and the checks are read once, at the last of them. An
// empty recording gives no checks.
std::vector<bool> opening_checks(const Scenario& scenario, const std::vector<Recorded>& ops) {
    const std::size_t n = opening_length(ops);
    std::vector<bool> passed;
    std::vector<Recorded> entries;
    (void)replay_each(std::vector<Recorded>(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(n)),
                      kReplayStart, [&](std::size_t i, Recorded entry, const StateView& view) {
                          entries.push_back(std::move(entry));
                          if (i + 1 < n) return;
                          for (const Check& c : evaluate(scenario, view, entries).checks)
                              passed.push_back(c.ok);
                      });
    return passed;
}

Evaluation evaluate_recording(const Scenario& scenario, const Recording& recording, double end) {
    std::vector<Recorded> entries;
    entries.reserve(recording.ops.size());
    const std::size_t opening = opening_length(recording.ops);
    std::vector<bool> opening_passed;
    State state =
        replay_each(recording.ops, kReplayStart, [&](std::size_t i, Recorded entry, const StateView& view) {
            entries.push_back(std::move(entry));
            // Only exam recordings need the opening checks, taken at the last opening entry.
            if (recording.exam && i + 1 == opening) {
                for (const Check& c : evaluate(scenario, view, entries).checks)
                    opening_passed.push_back(c.ok);
            }
        });
    // On to the end instant, never back before the last entry.
    const Instant at = std::max(add_seconds(kReplayStart, clamp_recorded_time(end)), state.advanced_to());
    state.advance(at);
    std::optional<ExamScoring> exam;
    if (recording.exam) exam = ExamScoring{end, std::move(opening_passed)};
    return evaluate(scenario, state.view(at), entries, exam);
}

// recheck_exam compares a saved verdict to this text exactly, so any change to its wording makes
// saved exams fail that check.
std::string exam_verdict(const Evaluation& score) {
    if (score.done) return "考试通过";
    return "考试未通过（检查通过 " + std::to_string(checks_passed(score)) + "/" +
           std::to_string(score.checks.size()) + "）";
}

// A version equal to the program's passes. One known older version gets a message saying its
// scores cannot be reproduced; any other version gets a generic mismatch message.
std::optional<Message> exam_version_problem(std::string_view version) {
    if (version == kProgramVersion) return std::nullopt;
    // 0.1.0 gave an exam's time, touch and refusal points whatever was done, and counted a
    // thickness between walls that were never cut: its scores cannot be reproduced here.
    if (version == "0.1.0") return Message("sim.exam_old_rules", {{"program", std::string(kProgramVersion)}});
    return Message("sim.exam_other_version",
                   {{"version", std::string(version)}, {"program", std::string(kProgramVersion)}});
}

ExamCheck recheck_exam(const ExamResult& result, const Scenario& scenario) {
    ExamCheck out;
    // Stores both the rendered reason and the message, and returns out with ok never set; ok is
    // set only after every check passes.
    auto refuse = [&](Message reason) {
        out.reason = reason.render();
        out.reason_message = std::move(reason);
        return out;
    };
    if (auto problem = exam_version_problem(result.version)) return refuse(std::move(*problem));
    const Recording& r = result.recording;
    if (r.scenario != scenario.info.id) return refuse(Message("sim.exam_other_scenario"));
    if (r.seed != result.seed || r.difficulty.value_or(0) != result.difficulty) {
        return refuse(Message("sim.exam_seed_mismatch"));
    }
    if (!r.exam || r.exam->time_limit != exam_time_limit(scenario)) {
        return refuse(Message("sim.exam_time_limit_mismatch"));
    }
    // The negated comparison also turns away an end that is NaN.
    if (!(result.end >= 0.0) || result.end > r.exam->time_limit)
        return refuse(Message("sim.exam_end_outside"));
    // Written as !(t <= end) so that an entry with a NaN time is also refused.
    if (std::any_of(r.ops.begin(), r.ops.end(), [&](const Recorded& e) { return !(e.t <= result.end); })) {
        return refuse(Message("sim.exam_ops_after_end"));
    }
    // The opening: the machine as the trainee had it, then what the scenario and the seed give.
    const auto* machine = r.ops.empty() ? nullptr : std::get_if<op::SetMachine>(&r.ops.front().op);
    if (machine == nullptr) return refuse(Message("sim.exam_no_machine_start"));
    const std::vector<Operation> opening =
        scenario_opening(scenario, machine->machine, result.seed, result.difficulty);
    // Besides matching the regenerated opening operation by operation at time 0, the recorded
    // machine must carry the default condition.
    bool same_opening = r.ops.size() >= opening.size() && machine->machine.condition == MachineCondition{};
    for (std::size_t i = 0; same_opening && i < opening.size(); ++i) {
        same_opening = r.ops[i].op == opening[i] && r.ops[i].t == 0.0;
    }
    if (!same_opening) return refuse(Message("sim.exam_opening_mismatch"));
    // The score, worked out again.
    out.evaluation = evaluate_recording(scenario, r, result.end);
    // The total is compared first, so a mismatch reports both totals to one decimal. The full
    // evaluation and then the verdict are compared after that.
    if (out.evaluation.total != result.score.total) {
        return refuse(Message("sim.exam_score_mismatch", {{"found", fixed(out.evaluation.total, 1)},
                                                          {"saved", fixed(result.score.total, 1)}}));
    }
    if (out.evaluation != result.score) return refuse(Message("sim.exam_items_mismatch"));
    if (result.verdict != exam_verdict(out.evaluation)) return refuse(Message("sim.exam_verdict_mismatch"));
    out.ok = true;
    return out;
}

std::vector<DebriefMarker> debrief(const Recording& recording, const Scenario* scenario) {
    std::vector<DebriefMarker> markers;
    // Without a scenario there is nothing to score, so only refused operations become markers.
    if (scenario == nullptr) {
        // Only the refusals: each entry's outcome is all that is read, so no view of the
        // instrument is taken after each (the view's touch test alone costs several replays).
        State state = State::create(kReplayStart);
        for (std::size_t i = 0; i < recording.ops.size(); ++i) {
            const Recorded& entry = recording.ops[i];
            const Instant at = add_seconds(kReplayStart, clamp_recorded_time(entry.t));
            state.advance(at);
            const Result<void> result = session::apply(state, entry.op, at);
            state.advance(at);
            if (!result.ok())
                markers.push_back({i + 1, entry.t, DebriefMarker::Kind::refusal, result.error().text(), false,
                                   0.0, std::nullopt});
        }
        return markers;
    }
    // The start (and the faults drawn with it) all stand at the first entry's time: checks and
    // score are followed from the last of those entries on.
    std::size_t start_end = 0;
    while (start_end + 1 < recording.ops.size() &&
           recording.ops[start_end + 1].t == recording.ops.front().t) {
        ++start_end;
    }
    std::vector<Recorded> entries;
    std::optional<Evaluation> before;
    std::vector<bool> opening;
    (void)replay_each(recording.ops, kReplayStart, [&](std::size_t i, Recorded entry, const StateView& view) {
        const std::size_t index = i + 1;
        const double t = entry.t;
        if (entry.error)
            markers.push_back(
                {index, t, DebriefMarker::Kind::refusal, *entry.error, false, 0.0, std::nullopt});
        entries.push_back(std::move(entry));
        if (scenario == nullptr || i < start_end) return;
        // The opening checks are captured once, at the last opening entry, and reused in every
        // later exam evaluation.
        if (i == start_end) {
            for (const Check& c : evaluate(*scenario, view, entries).checks) opening.push_back(c.ok);
        }
        std::optional<ExamScoring> exam;
        if (recording.exam) exam = ExamScoring{t, opening};
        Evaluation now = evaluate(*scenario, view, entries, exam);
        // The first evaluation has nothing to compare with and only sets the baseline; markers
        // start from the next entry.
        if (before) {
            // Each check whose pass state flipped since the previous entry gives a marker; only
            // the indexes both evaluations hold are compared.
            for (std::size_t k = 0; k < now.checks.size() && k < before->checks.size(); ++k) {
                if (now.checks[k].ok == before->checks[k].ok) continue;
                Message text = check_text(now.checks[k]);
                markers.push_back({index, t, DebriefMarker::Kind::check, text.render(), now.checks[k].ok, 0.0,
                                   std::move(text)});
            }
            // Totals are compared after rounding, so 71.2 to 71.4 gives no marker but 71.4 to
            // 71.6, which rounds from 71 to 72, does.
            if (std::lround(now.total) != std::lround(before->total)) {
                Message text("sim.debrief_score", {{"before", std::to_string(std::lround(before->total))},
                                                   {"after", std::to_string(std::lround(now.total))}});
                markers.push_back(
                    {index, t, DebriefMarker::Kind::score, text.render(), false, now.total, std::move(text)});
            }
        }
        before = std::move(now);
    });
    return markers;
}

}  // namespace korvel
