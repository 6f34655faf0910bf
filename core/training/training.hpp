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
    // The checks the trainee's own work has met, as the page counts them: a check that already
    // passed at the start (the needle out, say) counts once every check that failed there passes.
    std::optional<std::uint32_t> checks_met;
    // A practice run's score as it stood the first time every check passed (read by a status
    // call): the score shown from then on, whoever asks. None before, and never in an exam.
    std::optional<Evaluation> latched;
    // Set while an exam runs: why the evaluation carries no details, measurements nor points
    // (the checks' names and pass marks stay).
    std::optional<std::string> withheld;
    // How many entries of the recording were refused: what an instructor's console follows
    // without reading the recording itself. Filled in by the gateway.
    std::optional<std::uint64_t> refusals;
    friend bool operator==(const TrainingStatus&, const TrainingStatus&) = default;
};

// An evaluation as a running exam may show it: check names and pass marks, item names and
// maxima; no details, no points.
Evaluation withheld_evaluation(const Evaluation& evaluation);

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
