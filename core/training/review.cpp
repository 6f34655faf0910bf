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
        const Instant at = add_seconds(start, clamp_recorded_time(entry.t));
        state.advance(at);
        const Result<void> result = session::apply(state, entry.op, at);
        state.advance(at);
        const StateView view = state.view(at);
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

std::string check_text(const Check& c) {
    std::string text = (c.ok ? "✓ " : "○ ") + c.label;
    if (!c.detail.empty()) text += "（" + c.detail + "）";
    return text;
}

}  // namespace

std::vector<Recorded> replay_outcomes(const std::vector<Recorded>& ops) {
    std::vector<Recorded> out;
    out.reserve(ops.size());
    (void)replay_each(ops, kReplayStart, [&](std::size_t, Recorded entry, const StateView&) {
        out.push_back(std::move(entry));
    });
    return out;
}

std::size_t opening_length(const std::vector<Recorded>& ops) {
    std::size_t n = 0;
    while (n < ops.size() && ops[n].t == ops.front().t) ++n;
    return n;
}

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

std::string exam_verdict(const Evaluation& score) {
    if (score.done) return "考试通过";
    return "考试未通过（检查通过 " + std::to_string(checks_passed(score)) + "/" +
           std::to_string(score.checks.size()) + "）";
}

std::optional<std::string> exam_version_problem(std::string_view version) {
    if (version == kProgramVersion) return std::nullopt;
    // 0.1.0 gave an exam's time, touch and refusal points whatever was done, and counted a
    // thickness between walls that were never cut: its scores cannot be reproduced here.
    if (version == "0.1.0") {
        return "这份考试结果由 Korvel 0.1.0 保存，那时的计分规则已经改了（没通过的检查不再给用时、安全、"
               "操作分；薄片厚度只算两面都切开的）：本程序 " +
               std::string(kProgramVersion) + " 不能按旧规则复核";
    }
    return "这份考试结果由 Korvel " + std::string(version) + " 保存，本程序是 " +
           std::string(kProgramVersion) + "：只有同一版本才能复核";
}

ExamCheck recheck_exam(const ExamResult& result, const Scenario& scenario) {
    ExamCheck out;
    auto refuse = [&](std::string reason) {
        out.reason = std::move(reason);
        return out;
    };
    if (auto problem = exam_version_problem(result.version)) return refuse(std::move(*problem));
    const Recording& r = result.recording;
    if (r.scenario != scenario.info.id) return refuse("考试结果里的记录不是这个场景的");
    if (r.seed != result.seed || r.difficulty.value_or(0) != result.difficulty) {
        return refuse("考试结果的种子或难度和记录里的不一致");
    }
    if (!r.exam || r.exam->time_limit != exam_time_limit(scenario)) return refuse("考试时限和场景的不一致");
    if (!(result.end >= 0.0) || result.end > r.exam->time_limit) return refuse("结束时刻不在考试时限之内");
    if (std::any_of(r.ops.begin(), r.ops.end(), [&](const Recorded& e) { return !(e.t <= result.end); })) {
        return refuse("记录里有结束时刻之后的操作");
    }
    // The opening: the machine as the trainee had it, then what the scenario and the seed give.
    const auto* machine = r.ops.empty() ? nullptr : std::get_if<op::SetMachine>(&r.ops.front().op);
    if (machine == nullptr) return refuse("记录没有从设定机器开始");
    const std::vector<Operation> opening =
        scenario_opening(scenario, machine->machine, result.seed, result.difficulty);
    bool same_opening = r.ops.size() >= opening.size() && machine->machine.condition == MachineCondition{};
    for (std::size_t i = 0; same_opening && i < opening.size(); ++i) {
        same_opening = r.ops[i].op == opening[i] && r.ops[i].t == 0.0;
    }
    if (!same_opening) return refuse("开头的操作和场景、种子、难度给出的（起始操作和抽到的故障）对不上");
    // The score, worked out again.
    out.evaluation = evaluate_recording(scenario, r, result.end);
    if (out.evaluation.total != result.score.total) {
        return refuse("复核得分 " + fixed(out.evaluation.total, 1) + " 和保存的得分 " +
                      fixed(result.score.total, 1) + " 不一致");
    }
    if (out.evaluation != result.score) return refuse("复核的检查或得分项和保存的不一致");
    if (result.verdict != exam_verdict(out.evaluation)) return refuse("考试结果写的通过与否和复核的不一致");
    out.ok = true;
    return out;
}

std::vector<DebriefMarker> debrief(const Recording& recording, const Scenario* scenario) {
    std::vector<DebriefMarker> markers;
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
                markers.push_back(
                    {i + 1, entry.t, DebriefMarker::Kind::refusal, result.error().text(), false, 0.0});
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
            markers.push_back({index, t, DebriefMarker::Kind::refusal, *entry.error, false, 0.0});
        entries.push_back(std::move(entry));
        if (scenario == nullptr || i < start_end) return;
        if (i == start_end) {
            for (const Check& c : evaluate(*scenario, view, entries).checks) opening.push_back(c.ok);
        }
        std::optional<ExamScoring> exam;
        if (recording.exam) exam = ExamScoring{t, opening};
        Evaluation now = evaluate(*scenario, view, entries, exam);
        if (before) {
            for (std::size_t k = 0; k < now.checks.size() && k < before->checks.size(); ++k) {
                if (now.checks[k].ok == before->checks[k].ok) continue;
                markers.push_back(
                    {index, t, DebriefMarker::Kind::check, check_text(now.checks[k]), now.checks[k].ok, 0.0});
            }
            if (std::lround(now.total) != std::lround(before->total)) {
                markers.push_back({index, t, DebriefMarker::Kind::score,
                                   "得分 " + std::to_string(std::lround(before->total)) + " → " +
                                       std::to_string(std::lround(now.total)),
                                   false, now.total});
            }
        }
        before = std::move(now);
    });
    return markers;
}

}  // namespace korvel
