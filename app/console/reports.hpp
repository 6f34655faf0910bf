#pragma once
// The JSON the console reads from the trainees' servers and writes for its page, kept apart
// from the classroom's threads and locks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace korvel::console {

// What the console takes from a training status.
struct StatusFacts {
    // The scenario with the seed and difficulty it was started with; empty while none runs.
    std::string scenario;
    std::optional<double> exam_elapsed;  // s, during an exam
    std::size_t refusals = 0;            // the recording's refused entries
};

// A training status as a trainee's server answered it (TrainingStatus's JSON): an object, or
// null while no scenario runs; why not for anything else. The console never passes the text on
// as it came: it keeps what it parsed, written anew by its own writer.
struct ReadStatus {
    std::string json;  // compact, as the console's writer wrote it
    StatusFacts facts;
};
Result<ReadStatus, std::string> read_status(std::string_view text);

// The strings of a JSON array (RecordingList's and ExamResults' replies); none for anything else.
std::vector<std::string> string_list(std::string_view array);

// One trainee as the console's page lists it.
struct TraineeRow {
    std::string name;
    std::string page;
    bool reachable = false;
    std::string error;
    std::string status;  // ReadStatus::json (empty or "null" while no scenario runs)
    std::size_t refusals = 0;
    double time = 0.0;  // s since the scenario started (the exam's clock in an exam)
    std::uint64_t thumbnail = 0;
    bool spectate = false;
};
std::string trainees_json(const std::vector<TraineeRow>& rows);

// What one class archive may still take: so much per trainee and so much in all. An entry that
// does not fit is left out, and named with its size in the list of what was skipped.
class ArchiveRoom {
public:
    ArchiveRoom(std::size_t per_trainee, std::size_t total)
        : per_trainee_(per_trainee), trainee_left_(per_trainee), total_left_(total) {}
    // The next trainee's entries start with a trainee's whole room again.
    void next_trainee() { trainee_left_ = per_trainee_; }
    // Whether `bytes` more fit (and are counted); otherwise `what` is noted as skipped.
    bool take(const std::string& what, std::size_t bytes);
    // One line per entry left out: "PATH: N bytes, over the archive's room (M bytes left)".
    const std::string& skipped() const { return skipped_; }

private:
    std::size_t per_trainee_;
    std::size_t trainee_left_;
    std::size_t total_left_;
    std::string skipped_;
};

struct PushResult {
    std::string name;
    bool ok = false;
    std::string error;
};
std::string push_results_json(const std::vector<PushResult>& results);

}  // namespace korvel::console
