/*
 * Keeps training's files in the data folder. It loads the Scenarios folder's files into a
 * catalogue beside the built-in scenarios. It saves an ended exam, taken from the gateway, with
 * the SHA-256 of its checksum text, and it re-checks a saved text later. Both writing and
 * verifying compute the sum as sha256_hex over json::exam_checksum_text, so the two must stay in
 * step. Reader messages pass through without_quoted_text before they reach an error or a refusal.
 */
#include "app/commands/training_files.hpp"

#include <openssl/evp.h>

#include <ctime>
#include <utility>
#include <vector>

#include "app/commands/storage.hpp"
#include "json/exam.hpp"
#include "json/scenario.hpp"

namespace korvel::training_files {

namespace {

// "20260314T101500Z"-like, without separators: year to second, UTC.
std::string utc_stamp() {
    // gmtime_r makes the stamp UTC whatever the machine's zone: a four-digit year, then two digits
    // each for month, day, hour, minute and second.
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y%m%d%H%M%S", &tm);
    return buffer;
}

}  // namespace

std::string without_quoted_text(std::string_view message) {
    std::string out;
    for (std::size_t i = 0; i < message.size(); ++i) {
        const char c = message[i];
        // A backtick with no closing partner ends the output there, so the unterminated quote's
        // text is dropped rather than shown.
        if (c == '`') {
            const std::size_t end = message.find('`', i + 1);
            if (end == std::string_view::npos) break;
            out += "`…`";
            i = end;
        } else if (c == '"') {
            std::size_t end = i + 1;
            while (end < message.size() && message[end] != '"') end += message[end] == '\\' ? 2 : 1;
            if (end >= message.size()) break;
            out += "\"…\"";
            i = end;
        } else {
            out += c;
        }
    }
    return out;
}

Result<void, CommandError> refresh_scenarios(ScenarioCatalogue& catalogue) {
    KORVEL_ASSIGN_OR_RETURN(const auto dir, storage::scenarios_dir());
    KORVEL_ASSIGN_OR_RETURN(const auto names, storage::json_files(dir));
    std::vector<std::pair<std::string, Scenario>> scenarios;
    std::vector<ScenarioFileError> errors;
    for (const std::string& name : names) {
        Result<std::optional<std::string>, CommandError> text =
            storage::read_text(dir / name, storage::Missing::error, storage::Links::refuse);
        if (!text) {
            errors.push_back({name, text.error().text(), 0, 0});
            continue;
        }
        Result<Scenario, json::JsonError> scenario = json::read_scenario_text(**text);
        if (!scenario) {
            ScenarioFileError error = json::file_error(name, scenario.error());
            error.message = without_quoted_text(error.message);
            errors.push_back(std::move(error));
            continue;
        }
        scenarios.emplace_back(name, std::move(scenario).value());
    }
    catalogue.set_files(std::move(scenarios), std::move(errors));
    return {};
}

std::shared_ptr<ScenarioCatalogue> starting_scenarios() {
    std::shared_ptr<ScenarioCatalogue> scenarios = json::builtin_catalogue();
    (void)refresh_scenarios(*scenarios);
    return scenarios;
}

std::string sha256_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // On a digest failure the result is empty. SHA-256 gives 32 bytes, each written as two hex
    // digits with the high nibble first: 0xA7 becomes "a7".
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xF];
    }
    return out;
}

void save_ended_exam(Gateway& gateway) {
    std::optional<ExamResult> result = gateway.take_exam_result();
    if (!result) return;
    // With scenario "drill", seed 42 and difficulty 3, the name is "drill-42-d3-" plus the stamp;
    // exam_path then filters it as it filters a recording's name.
    const std::string id = result->recording.scenario ? result->recording.scenario->name() : "exam";
    const std::string name = id + "-" + std::to_string(result->seed) + "-d" +
                             std::to_string(result->difficulty) + "-" + utc_stamp();
    const std::string text = json::write_exam_file(*result, sha256_hex(json::exam_checksum_text(*result)));
    Result<std::filesystem::path, CommandError> path = storage::exam_path(name);
    if (path) {
        // replace_file writes through a temporary and a rename, so a failed save leaves no partial
        // exam file; the gateway hears either the full path or the error text.
        Result<void, CommandError> written = storage::replace_file(*path, text);
        if (written) {
            gateway.exam_saved(path->string());
            return;
        }
        gateway.exam_save_failed(written.error().text());
        return;
    }
    gateway.exam_save_failed(path.error().text());
}

Result<Verdict, CommandError> verify_exam_text(const ScenarioCatalogue& scenarios, std::string_view text) {
    Result<json::ExamFile, json::JsonError> file = json::read_exam_file(text);
    if (!file) return CommandError(without_quoted_text(file.error().text()));
    const ExamResult& result = file->result;
    Verdict verdict;
    // The version first: another version may write and sum its results differently.
    auto refuse = [&](Message reason) {
        verdict.reason = reason.render();
        verdict.reason_message = std::move(reason);
        return verdict;
    };
    if (auto problem = exam_version_problem(result.version)) return refuse(std::move(*problem));
    if (sha256_hex(json::exam_checksum_text(result)) != file->sha256)
        return refuse(Message("sim.exam_checksum"));
    // The scenario: the file's text it was taken on, or the built-in one it names.
    Scenario scenario;
    if (!result.scenario_text.empty()) {
        Result<Scenario, json::JsonError> read = json::read_scenario_text(result.scenario_text);
        if (!read) {
            return refuse(Message("sim.exam_scenario_unreadable",
                                  {{"error", without_quoted_text(read.error().text())}}));
        }
        scenario = std::move(read).value();
    } else {
        const auto builtin = result.recording.scenario ? scenarios.find(*result.recording.scenario) : nullptr;
        // Only a catalogue entry whose source is empty is accepted for a result that carries no
        // scenario text of its own.
        if (!builtin || !builtin->source.empty()) return refuse(Message("sim.exam_no_scenario"));
        scenario = *builtin;
    }
    verdict.scenario = scenario.info;
    const ExamCheck check = recheck_exam(result, scenario);
    verdict.ok = check.ok;
    verdict.reason = check.reason;
    verdict.reason_message = check.reason_message;
    // The reason from recheck_exam replaces any set above; an evaluation with neither checks nor
    // score is left out of the verdict.
    if (!check.evaluation.checks.empty() || !check.evaluation.score.empty())
        verdict.evaluation = check.evaluation;
    return verdict;
}

}  // namespace korvel::training_files
