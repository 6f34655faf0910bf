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

Evaluation evaluate_recording(const Scenario& scenario, const Recording& recording, double end) {
    std::vector<Recorded> entries;
    entries.reserve(recording.ops.size());
    State state = replay_each(
        recording.ops, kReplayStart,
        [&](std::size_t, Recorded entry, const StateView&) { entries.push_back(std::move(entry)); });
    // On to the end instant, never back before the last entry.
    const Instant at = std::max(add_seconds(kReplayStart, clamp_recorded_time(end)), state.advanced_to());
    state.advance(at);
    return evaluate(scenario, state.view(at), entries);
}

std::optional<std::string> exam_version_problem(std::string_view version) {
    if (version == kProgramVersion) return std::nullopt;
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
    out.ok = true;
    return out;
}

std::vector<DebriefMarker> debrief(const Recording& recording, const Scenario* scenario) {
    std::vector<DebriefMarker> markers;
    // The start (and the faults drawn with it) all stand at the first entry's time: checks and
    // score are followed from the last of those entries on.
    std::size_t start_end = 0;
    while (start_end + 1 < recording.ops.size() &&
           recording.ops[start_end + 1].t == recording.ops.front().t) {
        ++start_end;
    }
    std::vector<Recorded> entries;
    std::optional<Evaluation> before;
    (void)replay_each(recording.ops, kReplayStart, [&](std::size_t i, Recorded entry, const StateView& view) {
        const std::size_t index = i + 1;
        const double t = entry.t;
        if (entry.error)
            markers.push_back({index, t, DebriefMarker::Kind::refusal, *entry.error, false, 0.0});
        entries.push_back(std::move(entry));
        if (scenario == nullptr || i < start_end) return;
        Evaluation now = evaluate(*scenario, view, entries);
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
