/*
 * Turns the trainees' JSON into what the console keeps and writes the JSON its page reads. A
 * training status is parsed once, rewritten compactly and reduced to StatusFacts. Reply arrays are
 * reduced to their strings. Trainee rows and push results become compact arrays, and ArchiveRoom
 * counts an archive's bytes against two budgets.
 */
#include "app/console/reports.hpp"

#include <algorithm>

#include "json/parser.hpp"
#include "json/writer.hpp"

namespace korvel::console {

namespace {

// Fields that are missing or of the wrong kind leave the defaults, so a partial status still gives
// facts.
StatusFacts status_facts(const json::Value& status) {
    StatusFacts facts;
    // A null status, sent while no scenario runs, gives an empty scenario, no exam time and zero
    // refusals.
    if (!status.is_object()) return facts;
    const json::Value* tree = &status;
    const json::Value* info = tree->find("info");
    const json::Value* id = info != nullptr ? info->find("id") : nullptr;
    if (id != nullptr && id->is_string()) facts.scenario = id->as_string();
    // Seed, then difficulty, each appended with a '/' only when present as a number.
    for (const char* field : {"seed", "difficulty"}) {
        if (const json::Value* v = tree->find(field); v != nullptr && v->is_number()) {
            facts.scenario += "/" + std::to_string(v->as_double());
        }
    }
    const json::Value* exam = tree->find("exam");
    const json::Value* elapsed = exam != nullptr ? exam->find("elapsed") : nullptr;
    if (elapsed != nullptr && elapsed->is_number()) facts.exam_elapsed = elapsed->as_double();
    const json::Value* refusals = tree->find("refusals");
    // Counted only when stored as an unsigned integer, so a negative or fractional value leaves 0.
    if (refusals != nullptr && refusals->kind() == json::Value::Kind::unsigned_integer)
        facts.refusals = static_cast<std::size_t>(refusals->as_unsigned());
    return facts;
}

}  // namespace

Result<ReadStatus, std::string> read_status(std::string_view text) {
    auto tree = json::parse_tree(text);
    if (!tree) return std::string("its training status is not JSON");
    // Null passes because it is how a server reports that no scenario runs; arrays, strings and
    // numbers are refused.
    if (!tree->is_object() && !tree->is_null())
        return std::string("its training status is not a JSON object");
    return ReadStatus{json::to_compact(*tree), status_facts(*tree)};
}

std::vector<std::string> string_list(std::string_view array) {
    std::vector<std::string> out;
    auto tree = json::parse_tree(array);
    // Unparsable text or a non-array gives an empty list; any non-string element is dropped
    // without an error.
    if (!tree || !tree->is_array()) return out;
    for (const json::Value& v : tree->as_array()) {
        if (v.is_string()) out.push_back(v.as_string());
    }
    return out;
}

// Keys come in a fixed order per row, and rows keep their input order.
std::string trainees_json(const std::vector<TraineeRow>& rows) {
    json::Value::Array list;
    for (const TraineeRow& r : rows) {
        json::Value::Object entry;
        entry.push_back({"name", json::Value(r.name)});
        entry.push_back({"page", json::Value(r.page)});
        entry.push_back({"reachable", json::Value(r.reachable)});
        entry.push_back({"error", json::Value(r.error)});
        entry.push_back({"refusals", json::Value::unsigned_integer(r.refusals)});
        entry.push_back({"time", json::Value::floating(r.time)});
        entry.push_back({"thumbnail", json::Value::unsigned_integer(r.thumbnail)});
        entry.push_back({"spectate", json::Value(r.spectate)});
        // The console's own writing of what it parsed: read back, it is the same value.
        auto status = json::parse_tree(r.status.empty() ? "null" : r.status);
        entry.push_back({"status", status ? std::move(status).value() : json::Value()});
        list.emplace_back(std::move(entry));
    }
    json::Value::Object out;
    out.push_back({"trainees", json::Value(std::move(list))});
    return json::to_compact(json::Value(std::move(out)));
}

bool ArchiveRoom::take(const std::string& what, std::size_t bytes) {
    // Both budgets must hold. For example, with 100 per trainee and 250 in all, after 80 bytes are
    // taken a 30-byte entry is skipped with "20 bytes left".
    if (bytes > total_left_ || bytes > trainee_left_) {
        skipped_ += what + ": " + std::to_string(bytes) + " bytes, over the archive's room (" +
                    std::to_string(std::min(total_left_, trainee_left_)) + " bytes left)\n";
        return false;
    }
    // Nothing is subtracted on a refusal, so a smaller later entry may still fit.
    total_left_ -= bytes;
    trainee_left_ -= bytes;
    return true;
}

std::string push_results_json(const std::vector<PushResult>& results) {
    json::Value::Array out;
    for (const PushResult& r : results) {
        json::Value::Object entry;
        entry.push_back({"name", json::Value(r.name)});
        entry.push_back({"ok", json::Value(r.ok)});
        entry.push_back({"error", json::Value(r.error)});
        out.emplace_back(std::move(entry));
    }
    return json::to_compact(json::Value(std::move(out)));
}

}  // namespace korvel::console
