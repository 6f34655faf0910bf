/*
 * Reads and writes scenario files. The record tables from the header parse the object, then
 * scenario_problem checks the times and hint counts that single members cannot check alone. Only
 * after the whole text is accepted are the English labels gathered into the info. The built-in
 * texts go through the same reader, drop their source and fill a new catalogue, and file_error
 * turns a failed read into the catalogue's entry.
 */
#include "json/scenario.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace korvel::json {

template <>
std::string CheckedSpecCodec<CheckSpec>::what(const CheckSpec& spec) {
    return "check `" + std::string(wire_name(spec.kind)) + "`";
}

template <>
std::string CheckedSpecCodec<ScoreSpec>::what(const ScoreSpec& spec) {
    return "score item `" + std::string(wire_name(spec.kind)) + "`";
}

template <>
std::string CheckedSpecCodec<FaultSpec>::what(const FaultSpec& spec) {
    return "fault `" + std::string(wire_name(spec.kind)) + "`";
}

// A value that is not a string is refused as a type error before the name itself is checked, so
// the two cases give different messages.
Result<void, JsonError> ScenarioNameCodec::read(const Value& v, ScenarioId& out, const ReadContext&) {
    if (!v.is_string()) return JsonError(invalid_type(describe(v), "a string"));
    if (!valid_scenario_name(v.as_string())) {
        return JsonError(invalid_value(describe(v), "an id of 1 to 64 characters a-z, 0-9, '_' and '-'"));
    }
    out = ScenarioId(v.as_string());
    return {};
}

namespace {

// What the members cannot say on their own: times that make sense.
std::optional<std::string> scenario_problem(const Scenario& s) {
    // The comparison is negated so that NaN fails too: par_seconds 300 passes, while 0 and NaN are
    // refused, and isfinite refuses infinity.
    if (!(s.info.par_seconds > 0.0) || !std::isfinite(s.info.par_seconds)) {
        return std::string("`par_seconds` must be above 0");
    }
    if (!(s.time_limit >= 0.0) || !std::isfinite(s.time_limit)) {
        return std::string("`time_limit` must be 0 (twice the par time) or more");
    }
    // An empty hints_en means no English hints and always passes; otherwise, 3 hints with 2
    // English ones are refused.
    if (!s.info.hints_en.empty() && s.info.hints_en.size() != s.info.hints.size()) {
        return std::string("`hints_en` must hold as many hints as `hints`");
    }
    return std::nullopt;
}

// The checks' and score items' English labels, in order, into the scenario's info (none when
// no label has one).
template <class Spec>
std::vector<std::string> english_labels(const std::vector<Spec>& specs) {
    std::vector<std::string> out;
    // All or nothing: one non-empty label keeps an entry for every spec, empty ones included, so
    // entry i still matches spec i. Labels "" and "Focus" give ["", "Focus"], and all empty give
    // [].
    const bool any =
        std::any_of(specs.begin(), specs.end(), [](const Spec& s) { return !s.label_en.empty(); });
    if (any) {
        for (const Spec& s : specs) out.push_back(s.label_en);
    }
    return out;
}

}  // namespace

Result<Scenario, JsonError> read_scenario_text(std::string_view text) {
    Parser p(text);
    Scenario scenario;
    KORVEL_TRY(read_record_text(table_of<Scenario>(), p, scenario, {ReadPath::text}));
    // Checked before finish, so a bad time is reported where the object ends, even when trailing
    // text would also fail.
    if (auto problem = scenario_problem(scenario)) return p.error_here(*problem);
    KORVEL_TRY(p.finish());
    scenario.info.check_labels_en = english_labels(scenario.checks);
    scenario.info.score_labels_en = english_labels(scenario.score);
    scenario.source = std::string(text);
    return scenario;
}

std::string write_scenario(const Scenario& scenario) { return to_pretty(scenario); }

std::vector<Scenario> builtin_scenarios() {
    std::vector<Scenario> out;
    for (const ScenarioText& file : builtin_scenario_texts()) {
        Result<Scenario, JsonError> scenario = read_scenario_text(file.text);
        // The shipped files are read by the tests; one that fails is a fault of the build.
        assert(scenario.ok() && "a shipped scenario file does not read");
        // With asserts compiled out, a file that fails is skipped rather than stopping the
        // program.
        if (!scenario.ok()) continue;
        scenario->source.clear();
        out.push_back(std::move(scenario).value());
    }
    return out;
}

std::shared_ptr<ScenarioCatalogue> builtin_catalogue() {
    auto catalogue = std::make_shared<ScenarioCatalogue>();
    catalogue->set_builtins(builtin_scenarios());
    return catalogue;
}

ScenarioFileError file_error(std::string file, const JsonError& error) {
    ScenarioFileError out;
    out.file = std::move(file);
    out.message = error.message;
    if (error.position) {
        out.line = error.position->line;
        out.column = error.position->column;
    }
    return out;
}

}  // namespace korvel::json
