#pragma once
// The JSON the console reads from the trainees' servers and writes for its page, kept apart
// from the classroom's threads and locks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::console {

// What the console takes from a training status (TrainingStatus's JSON, or null).
struct StatusFacts {
    // The scenario with the seed and difficulty it was started with; empty while none runs.
    std::string scenario;
    std::optional<double> exam_elapsed;  // s, during an exam
};
StatusFacts status_facts(std::string_view status);

// The refusals among a recording's debrief markers (TrainingDebrief's JSON).
std::size_t count_refusals(std::string_view markers);

// The strings of a JSON array (RecordingList's and ExamResults' replies); none for anything else.
std::vector<std::string> string_list(std::string_view array);

// One trainee as the console's page lists it.
struct TraineeRow {
    std::string name;
    std::string page;
    bool reachable = false;
    std::string error;
    std::string status;  // the training status's JSON as the trainee's server wrote it
    std::size_t refusals = 0;
    double time = 0.0;  // s since the scenario started (the exam's clock in an exam)
    std::uint64_t thumbnail = 0;
    bool spectate = false;
};
std::string trainees_json(const std::vector<TraineeRow>& rows);

struct PushResult {
    std::string name;
    bool ok = false;
    std::string error;
};
std::string push_results_json(const std::vector<PushResult>& results);

}  // namespace korvel::console
