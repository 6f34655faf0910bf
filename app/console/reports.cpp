#include "app/console/reports.hpp"

#include <algorithm>

#include "json/parser.hpp"
#include "json/writer.hpp"

namespace korvel::console {

StatusFacts status_facts(std::string_view status) {
    StatusFacts facts;
    auto tree = json::parse_tree(status);
    if (!tree || !tree->is_object()) return facts;
    const json::Value* info = tree->find("info");
    const json::Value* id = info != nullptr ? info->find("id") : nullptr;
    if (id != nullptr && id->is_string()) facts.scenario = id->as_string();
    for (const char* field : {"seed", "difficulty"}) {
        if (const json::Value* v = tree->find(field); v != nullptr && v->is_number()) {
            facts.scenario += "/" + std::to_string(v->as_double());
        }
    }
    const json::Value* exam = tree->find("exam");
    const json::Value* elapsed = exam != nullptr ? exam->find("elapsed") : nullptr;
    if (elapsed != nullptr && elapsed->is_number()) facts.exam_elapsed = elapsed->as_double();
    return facts;
}

std::size_t count_refusals(std::string_view markers) {
    auto tree = json::parse_tree(markers);
    if (!tree || !tree->is_array()) return 0;
    const auto& all = tree->as_array();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const json::Value& m) {
        const json::Value* kind = m.is_object() ? m.find("kind") : nullptr;
        return kind != nullptr && kind->is_string() && kind->as_string() == "refusal";
    }));
}

std::vector<std::string> string_list(std::string_view array) {
    std::vector<std::string> out;
    auto tree = json::parse_tree(array);
    if (!tree || !tree->is_array()) return out;
    for (const json::Value& v : tree->as_array()) {
        if (v.is_string()) out.push_back(v.as_string());
    }
    return out;
}

std::string trainees_json(const std::vector<TraineeRow>& rows) {
    std::string out = "{\"trainees\":[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const TraineeRow& r = rows[i];
        json::Value::Object entry;
        entry.push_back({"name", json::Value(r.name)});
        entry.push_back({"page", json::Value(r.page)});
        entry.push_back({"reachable", json::Value(r.reachable)});
        entry.push_back({"error", json::Value(r.error)});
        entry.push_back({"refusals", json::Value::unsigned_integer(r.refusals)});
        entry.push_back({"time", json::Value::floating(r.time)});
        entry.push_back({"thumbnail", json::Value::unsigned_integer(r.thumbnail)});
        entry.push_back({"spectate", json::Value(r.spectate)});
        std::string text = json::to_compact(json::Value(std::move(entry)));
        // The status goes in as the trainee's server wrote it.
        text.pop_back();
        text += ",\"status\":" + (r.status.empty() ? std::string("null") : r.status) + "}";
        out += (i > 0 ? "," : "") + text;
    }
    return out + "]}";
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
