/*
 * Answers training queries by scenario id through a catalogue lookup, with a fallback for an id
 * the catalogue lacks, and strips an evaluation down to what a running exam may show.
 */
#include "core/training/training.hpp"

namespace korvel {

Evaluation withheld_evaluation(const Evaluation& evaluation) {
    Evaluation out;
    out.done = evaluation.done;
    // Details and their messages are both dropped, so localizing the copy has nothing to render,
    // and total keeps its default 0 to match the zeroed points.
    for (const Check& c : evaluation.checks) out.checks.push_back(Check{c.label, c.ok, "", std::nullopt});
    for (const ScoreItem& item : evaluation.score)
        out.score.push_back(ScoreItem{item.label, 0.0, item.max, "", std::nullopt});
    return out;
}

ScenarioInfo scenario_info(const ScenarioCatalogue& scenarios, const ScenarioId& id) {
    if (const auto scenario = scenarios.find(id)) return scenario->info;
    ScenarioInfo info;
    info.id = id;
    return info;
}

std::vector<Operation> scenario_start_ops(const ScenarioCatalogue& scenarios, const ScenarioId& id) {
    if (const auto scenario = scenarios.find(id)) return scenario->start;
    return {};
}

Evaluation evaluate_scenario(const ScenarioCatalogue& scenarios, const ScenarioId& id, const StateView& view,
                             const std::vector<Recorded>& ops) {
    if (const auto scenario = scenarios.find(id)) return evaluate(*scenario, view, ops);
    return {};
}

}  // namespace korvel
