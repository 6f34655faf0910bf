#pragma once
// The scenario file: one JSON object that holds a training scenario (docs/scenarios.md).
//
//     {"id":"eucentric","title":"共心高度","goal":"...","hints":["..."],"par_seconds":300,
//      "start":[{"op":"set_samples",...}],"faults":[{"kind":"z_error"}],
//      "checks":[{"kind":"eucentric_height","label":"...","tolerance":3e-6}],
//      "score":[{"kind":"time","label":"用时","max":20}]}
//
// "time_limit" and "faults" may be left out. A check, score item or fault that lacks what its
// kind needs fails where its object ends, like any other fault of the text, with the line and
// column. The three built-in scenarios are such files, held inside the program.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/training/catalogue.hpp"
#include "core/training/scenario.hpp"
#include "json/error.hpp"
#include "json/operation.hpp"
#include "json/record.hpp"
#include "json/records.hpp"

namespace korvel::json {

template <>
struct RecordTraits<CheckSpec> {
    static constexpr std::string_view expecting = "struct Check";
    static constexpr std::size_t min_elements = 2;
    static constexpr std::array members{
        member<&CheckSpec::kind>("kind", Rule::required),
        member<&CheckSpec::label>("label", Rule::required),
        sparse<&CheckSpec::beam>("beam"),
        sparse<&CheckSpec::angle>("angle"),
        sparse<&CheckSpec::tolerance>("tolerance"),
        sparse<&CheckSpec::min>("min"),
        sparse<&CheckSpec::max>("max"),
        sparse<&CheckSpec::grid>("grid"),
        sparse<&CheckSpec::count>("count"),
        sparse<&CheckSpec::materials>("materials"),
        sparse<&CheckSpec::material>("material"),
        sparse<&CheckSpec::milled>("milled"),
        sparse<&CheckSpec::label_en>("label_en"),
    };
};

template <>
struct RecordTraits<ScoreSpec> {
    static constexpr std::string_view expecting = "struct ScoreItem";
    static constexpr std::size_t min_elements = 3;
    static constexpr std::array members{
        member<&ScoreSpec::kind>("kind", Rule::required),
        member<&ScoreSpec::label>("label", Rule::required),
        member<&ScoreSpec::max>("max", Rule::required),
        sparse<&ScoreSpec::beam>("beam"),
        sparse<&ScoreSpec::target>("target"),
        sparse<&ScoreSpec::tolerance>("tolerance"),
        sparse<&ScoreSpec::span>("span"),
        sparse<&ScoreSpec::per>("per"),
        sparse<&ScoreSpec::material>("material"),
        sparse<&ScoreSpec::label_en>("label_en"),
    };
};

template <>
struct RecordTraits<FaultSpec> {
    static constexpr std::string_view expecting = "struct Fault";
    static constexpr std::size_t min_elements = 1;
    static constexpr std::array members{
        member<&FaultSpec::kind>("kind", Rule::required),
        sparse<&FaultSpec::from>("from"),
        sparse<&FaultSpec::levels>("levels"),
        sparse<&FaultSpec::grid>("grid"),
        sparse<&FaultSpec::gas>("gas"),
    };
};

// A check, score item or fault read through its table, then checked for what its kind needs.
template <class S>
struct CheckedSpecCodec {
    static void write(Out& out, const S& spec) { write_record(out, table_of<S>(), spec); }
    static Result<void, JsonError> read(const Value& v, S& out, const ReadContext& context) {
        KORVEL_TRY(read_record(table_of<S>(), v, out, context));
        if (auto problem = spec_problem(out)) return JsonError(what(out) + ": " + *problem);
        return {};
    }
    static Result<void, JsonError> read_text(Parser& p, S& out, const ReadContext& context) {
        KORVEL_TRY(read_record_text(table_of<S>(), p, out, context));
        if (auto problem = spec_problem(out)) return p.error_here(what(out) + ": " + *problem);
        return {};
    }
    // "check `focus`", "score item `time`", "fault `z_error`".
    static std::string what(const S& spec);
};

template <>
struct Codec<CheckSpec> : CheckedSpecCodec<CheckSpec> {};
template <>
struct Codec<ScoreSpec> : CheckedSpecCodec<ScoreSpec> {};
template <>
struct Codec<FaultSpec> : CheckedSpecCodec<FaultSpec> {};

// A scenario file's id: what ScenarioId accepts, and nothing of another shape.
struct ScenarioNameCodec {
    static void write(Out& out, const ScenarioId& id) { out.string(id.name()); }
    static Result<void, JsonError> read(const Value& v, ScenarioId& out, const ReadContext& context);
};

template <>
struct RecordTraits<Scenario> {
    static constexpr std::string_view expecting = "struct Scenario";
    static constexpr std::array members{
        member<Scenario, [](auto& s) -> auto& { return s.info.id; }, ScenarioNameCodec>("id", Rule::required),
        member<Scenario, [](auto& s) -> auto& { return s.info.title; }>("title", Rule::required),
        member<Scenario, [](auto& s) -> auto& { return s.info.goal; }>("goal", Rule::required),
        member<Scenario, [](auto& s) -> auto& { return s.info.hints; }>("hints", Rule::required),
        member<Scenario, [](auto& s) -> auto& { return s.info.par_seconds; }>("par_seconds", Rule::required),
        sparse<&Scenario::time_limit>("time_limit"),
        member<&Scenario::start>("start", Rule::required),
        sparse<&Scenario::faults>("faults"),
        member<&Scenario::checks>("checks", Rule::required),
        member<&Scenario::score>("score", Rule::required),
        sparse<Scenario, [](auto& s) -> auto& { return s.info.title_en; }>("title_en"),
        sparse<Scenario, [](auto& s) -> auto& { return s.info.goal_en; }>("goal_en"),
        sparse<Scenario, [](auto& s) -> auto& { return s.info.hints_en; }>("hints_en"),
    };
};

// A scenario file's whole text; errors end with their line and column. The scenario keeps the
// text as its source.
Result<Scenario, JsonError> read_scenario_text(std::string_view text);

// The file form of a scenario (pretty, as docs/scenarios.md shows it), without its source.
std::string write_scenario(const Scenario& scenario);

// The built-in scenarios' files as the program holds them, in list order: (file name, text).
struct ScenarioText {
    std::string_view file;
    std::string_view text;
};
std::vector<ScenarioText> builtin_scenario_texts();

// The built-in scenarios read from those texts, without a source (they are named by id).
std::vector<Scenario> builtin_scenarios();

// A new catalogue holding the built-in scenarios and no files, for a gateway to be given.
std::shared_ptr<ScenarioCatalogue> builtin_catalogue();

// A scenario file that failed, as the catalogue lists it.
ScenarioFileError file_error(std::string file, const JsonError& error);

}  // namespace korvel::json
