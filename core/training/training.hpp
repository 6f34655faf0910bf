#pragma once
// Training: scored scenarios with their texts, start operations, seeded faults, checks and
// scores (scenario.hpp, faults.hpp), the catalogue of those on offer (catalogue.hpp), the
// replay of a recording that an exam result and a debrief are judged on (review.hpp), and the
// thinnest-lamella measurement under the electron column's centre cross (thinnest.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/operation.hpp"
#include "core/model/recording.hpp"
#include "core/state/view.hpp"
#include "core/training/catalogue.hpp"
#include "core/training/review.hpp"
#include "core/training/scenario.hpp"
#include "core/training/thinnest.hpp"

namespace korvel {

// Where an exam stands.
struct ExamStatus {
    double time_limit = 0.0;  // s from the start
    double elapsed = 0.0;     // s from the start, the end instant once it has ended
    bool ended = false;
    std::optional<std::string> saved;       // where its result was written
    std::optional<std::string> save_error;  // why it could not be written
    friend bool operator==(const ExamStatus&, const ExamStatus&) = default;
};

struct TrainingStatus {
    ScenarioInfo info;  // without hints during an exam
    Evaluation evaluation;
    // Present only for a scenario started with them.
    std::optional<std::uint64_t> seed;
    std::optional<std::uint32_t> difficulty;
    std::optional<ExamStatus> exam;
    friend bool operator==(const TrainingStatus&, const TrainingStatus&) = default;
};

// ---- Scenarios by id, from a catalogue ----

// The scenario's texts; only the id when the catalogue has no such scenario.
ScenarioInfo scenario_info(const ScenarioCatalogue& scenarios, const ScenarioId& id);
// What prepares the instrument for a scenario, in the order it is applied; none for an unknown id.
std::vector<Operation> scenario_start_ops(const ScenarioCatalogue& scenarios, const ScenarioId& id);
// Checks and score of a scenario from the present view and the recorded operations since its
// start; an empty evaluation for an unknown id.
Evaluation evaluate_scenario(const ScenarioCatalogue& scenarios, const ScenarioId& id, const StateView& view,
                             const std::vector<Recorded>& ops);

}  // namespace korvel
