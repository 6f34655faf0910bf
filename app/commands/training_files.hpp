#pragma once
// Training's side of the data folder: the scenario files of its "Scenarios" folder, the exam
// results saved in its "Exams" folder with their SHA-256, and the re-check of a saved result.

#include <memory>
#include <string>
#include <string_view>

#include "app/commands/command_error.hpp"
#include "core/base/result.hpp"
#include "core/gateway/gateway.hpp"
#include "core/training/training.hpp"

namespace korvel::training_files {

// Reads every file of the Scenarios folder into the catalogue, beside its built-ins. A file that
// fails is listed with its reason and keeps no other file out; a folder that cannot be read
// leaves the file scenarios as they were and says why.
Result<void, CommandError> refresh_scenarios(ScenarioCatalogue& catalogue);

// A reader's message with every text it quotes from the file (`...` and "...") shown as "…":
// what a scenario or exam file holds is never repeated in an error that others may read.
std::string without_quoted_text(std::string_view message);

// The scenarios on offer at start: the shipped ones, and the data folder's as it stands now (a
// folder that cannot be read is looked at again whenever the page lists the scenarios).
std::shared_ptr<ScenarioCatalogue> starting_scenarios();

// The SHA-256 of a text as 64 lower-case hex digits.
std::string sha256_hex(std::string_view text);

// Saves an exam that has ended and is not saved yet as Exams/<scenario>-<seed>-d<difficulty>-
// <UTC time>.json, and tells the gateway where (or why not). Nothing to do otherwise.
void save_ended_exam(Gateway& gateway);

// What re-checking a saved result found.
struct Verdict {
    bool ok = false;
    std::string reason;  // zh-CN
    std::optional<Message> reason_message;  // what `reason` was rendered from
    std::optional<Evaluation> evaluation;  // the score worked out again
    ScenarioInfo scenario;                 // the scenario it was worked out on, for its English labels
};

// Re-checks the text of a saved exam result: its checksum, then everything `recheck_exam` checks,
// on the scenario text it holds or else the built-in scenario of the catalogue it names. A text
// that is not an exam result at all fails with the reader's message.
Result<Verdict, CommandError> verify_exam_text(const ScenarioCatalogue& scenarios, std::string_view text);

}  // namespace korvel::training_files
