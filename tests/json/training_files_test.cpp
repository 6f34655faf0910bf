// The JSON of training's files: scenario files (the shipped ones, and what a malformed one is told),
// the members a seeded or examined run adds to a recording, the instrument's condition and the
// grids' turn and layout, and the saved exam result.

#include <gtest/gtest.h>

#include <string>

#include "json/exam.hpp"
#include "json/parser.hpp"
#include "json/recording.hpp"
#include "json/scenario.hpp"

namespace korvel::json {
namespace json_training_files_test {
namespace {

std::string outcome(std::string_view text) {
    const Result<Scenario, JsonError> r = read_scenario_text(text);
    return r.ok() ? "ok" : r.error().text();
}

// A small scenario file with one check in place of `CHECK` and one fault in place of `FAULT`.
std::string file_with(std::string_view check, std::string_view fault = R"({"kind":"z_error"})") {
    std::string text = R"({
  "id": "drill",
  "title": "练习",
  "goal": "目标",
  "hints": [],
  "par_seconds": 60,
  "start": [{"op": "pump"}],
  "faults": [FAULT],
  "checks": [
    CHECK
  ],
  "score": [{"kind": "time", "label": "用时", "max": 100}]
})";
    text.replace(text.find("FAULT"), 5, fault);
    text.replace(text.find("CHECK"), 5, check);
    return text;
}

TEST(ScenarioFile, TheShippedFilesReadAndWriteBack) {
    const std::vector<ScenarioText> files = builtin_scenario_texts();
    ASSERT_EQ(files.size(), 8u);
    EXPECT_EQ(files[0].file, "eucentric.json");
    EXPECT_EQ(files[1].file, "lamella.json");
    EXPECT_EQ(files[2].file, "lift_out.json");
    for (const ScenarioText& file : files) {
        SCOPED_TRACE(std::string(file.file));
        Result<Scenario, JsonError> scenario = read_scenario_text(file.text);
        ASSERT_TRUE(scenario.ok()) << scenario.error().text();
        EXPECT_EQ(scenario->info.id.name() + ".json", file.file);
        EXPECT_EQ(scenario->source, file.text);
        // Written out and read again: the same scenario.
        Result<Scenario, JsonError> again = read_scenario_text(write_scenario(*scenario));
        ASSERT_TRUE(again.ok()) << again.error().text();
        again->source = scenario->source;
        EXPECT_EQ(*again, *scenario);
        // Every text also in English: title, goal, each hint, each check's and item's label.
        const ScenarioInfo& info = scenario->info;
        EXPECT_FALSE(info.title_en.empty());
        EXPECT_FALSE(info.goal_en.empty());
        EXPECT_EQ(info.hints_en.size(), info.hints.size());
        EXPECT_EQ(info.check_labels_en.size(), scenario->checks.size());
        EXPECT_EQ(info.score_labels_en.size(), scenario->score.size());
        for (const auto* texts : {&info.hints_en, &info.check_labels_en, &info.score_labels_en}) {
            for (const std::string& text : *texts) EXPECT_FALSE(text.empty());
        }
    }
    // The eucentric start keeps its move to the chip with y = -0.
    const Scenario eucentric = *read_scenario_text(files[0].text);
    const auto& move = std::get<op::MoveStage>(eucentric.start[1]).move;
    EXPECT_TRUE(move.y && std::signbit(*move.y));
}

// A file that cannot be a scenario is told why and where: the line and column (in bytes) where
// reading stopped; for what a kind lacks, the end of the object that lacks it.
TEST(ScenarioFile, MalformedFilesAreToldWhyAndWhere) {
    const struct {
        std::string text;
        const char* error;
    } cases[] = {
        {file_with(R"({"kind": "focus", "label": "对焦", "beam": "electron"})"),
         "check `focus`: needs `tolerance` at line 10 column 60"},
        {file_with(R"({"kind": "focal", "label": "对焦"})"),
         "unknown variant `focal`, expected one of `link_correct`, `eucentric_height`, `stage_tilt`, `focus`, "
         "`material_under_cross`, `lamella_thickness`, `lifted_out`, `piece_welded_on_grid`, `needle_retracted`, "
         "`gis_retracted`, `stigmated`, `beam_shift_centred`, `scan_rotation`, `field_width_below`, "
         "`beams_coincide`, `deposit_under_cross`, `coating`, `stage_temperature`, `vitreous`, `refusals_below`, "
         "`valve_open_below` at line 10 column 20"},
        {file_with(R"({"kind": "gis_retracted", "label": "GIS"})", R"({"kind": "z_error", "from": 4})"),
         "fault `z_error`: `from` must be 1, 2 or 3 at line 8 column 43"},
        {file_with(R"({"kind": "gis_retracted", "label": "GIS"})",
                   R"({"kind": "z_error", "levels": [[2e-6, 1e-6]]})"),
         "fault `z_error`: each range of `levels` is [low, high] with low <= high at line 8 column 58"},
        {file_with(R"({"kind": "coating", "label": "膜", "material": "platinum", "min": 0, "max": 1})"),
         "unknown variant `platinum`, expected one of `silicon`, `oxide`, `gold`, `aluminium`, `void`, `copper`, "
         "`carbon`, `ice`, `cytoplasm`, `nucleus`, `lipid`, `platinum_sputter`, `platinum_gis`, `tungsten`, "
         "`pt_precursor` at line 10 column 62"},
        {R"({"id": "My Drill"})",
         "invalid value: string \"My Drill\", expected an id of 1 to 64 characters a-z, 0-9, '_' and '-' at line 1 "
         "column 17"},
        {R"({"id": "drill", "title": "t", "goal": "g", "hints": [], "par_seconds": 0, "start": [], "checks": [],
"score": []})",
         "`par_seconds` must be above 0 at line 2 column 12"},
        {R"({"id": "drill", "title": "t", "goal": "g", "hints": [], "par_seconds": 5, "start": []})",
         "missing field `checks` at line 1 column 86"},
        {R"({"id": "drill", "title": "t", "goal": "g", "hints": [], "par_seconds": 5, "start": [{"op": "pumps"}],
"checks": [], "score": []})",
         "unknown variant `pumps`, expected one of"},
        {"{\"id\": \"drill\",\n  \"title\": ", "EOF while parsing a value at line 2 column 11"},
        {R"({"id": "drill", "title": "t", "goal": "g", "hints": ["h"], "hints_en": ["a", "b"], "par_seconds": 5, "start": [],
"checks": [], "score": []})",
         "`hints_en` must hold as many hints as `hints` at line 2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(c.text).rfind(c.error, 0), 0u) << c.text << "\n" << outcome(c.text);
    }
    EXPECT_EQ(
        outcome(file_with(R"({"kind": "focus", "label": "对焦", "beam": "electron", "tolerance": 2e-6})")),
        "ok");
}

// A recording of a seeded exam carries seed, difficulty and exam after its operations; one
// without them is written as recordings always were.
TEST(JsonRecording, SeedDifficultyAndExamOnlyWhenPresent) {
    Recording r;
    r.scenario = ScenarioId("drill-2");
    r.ops.push_back(Recorded{0.0, op::Pump{}, std::nullopt, false, {}, 0.0, std::nullopt});
    const std::string plain = serialize_recording(r);
    EXPECT_EQ(plain.find("seed"), std::string::npos);
    r.seed = 18446744073709551615ull;
    r.difficulty = 2;
    r.exam = ExamTerms{600.0};
    const std::string text = serialize_recording(r);
    EXPECT_EQ(text.substr(text.find("]") + 1),
              R"(,"seed":18446744073709551615,"difficulty":2,"exam":{"time_limit":600.0}})");
    const Result<Recording, JsonError> back = deserialize_recording_text(serialize_recording_pretty(r));
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, r);
    // The array form stays [version, scenario, ops].
    EXPECT_FALSE(deserialize_recording_text(R"([1, null, [], 5])").ok());
}

// Scenario names: the built-ins in every form they had, a file's id as a string, nothing else.
TEST(JsonRecording, ScenarioNames) {
    const auto scenario_of = [](std::string_view text) -> std::string {
        const Result<Recording, JsonError> r = deserialize_recording_text(text);
        if (!r.ok()) return r.error().text();
        return r->scenario ? r->scenario->name() : "none";
    };
    EXPECT_EQ(scenario_of(R"({"version":1,"scenario":{"lamella":null},"ops":[]})"), "lamella");
    EXPECT_EQ(scenario_of(R"({"version":1,"scenario":"cross_section","ops":[]})"), "cross_section");
    EXPECT_EQ(scenario_of(R"({"version":1,"scenario":"my-drill_2","ops":[]})"), "my-drill_2");
    EXPECT_EQ(
        scenario_of(R"({"version":1,"scenario":"my drill","ops":[]})").rfind("unknown variant `my drill`", 0),
        0u);
}

// The instrument's condition and a grid's turn and layout appear only when set.
TEST(JsonMachine, ConditionAndGridFaultsOnlyWhenSet) {
    Machine m = machine_preset(MachinePreset::aquilos2).machine;
    const std::string plain = to_compact(m);
    EXPECT_EQ(plain.find("condition"), std::string::npos);
    m.condition.ion_misalignment = {2e-6, -1e-6};
    m.condition.weld_strength = 0.5;
    EXPECT_EQ(to_compact(m).substr(plain.size() - 1),
              R"(,"condition":{"ion_misalignment":[2e-6,-1e-6],"weld_strength":0.5}})");
    EXPECT_EQ(*read_text<Machine>(to_pretty(m)), m);

    GridConfig g{200, Film::holey, Load::cells};
    EXPECT_EQ(to_compact(g), R"({"mesh":200,"film":"holey","load":"cells"})");
    g.rotation = 0.25;
    g.layout = 7;
    EXPECT_EQ(to_compact(g), R"({"mesh":200,"film":"holey","load":"cells","rotation":0.25,"layout":7})");
    EXPECT_EQ(*read_text<GridConfig>(to_compact(g)), g);
}

// An exam result written, read back, and summed over the same text.
TEST(ExamFile, WrittenReadBackAndSummedAlike) {
    ExamResult result;
    result.recording.scenario = ScenarioId("drill");
    result.recording.seed = 3;
    result.recording.difficulty = 1;
    result.recording.exam = ExamTerms{120.0};
    result.recording.ops.push_back(Recorded{0.0, op::Pump{}, std::nullopt, false, {}, 0.0, std::nullopt});
    result.scenario_text = file_with(R"({"kind": "gis_retracted", "label": "GIS"})");
    result.seed = 3;
    result.difficulty = 1;
    result.end = 120.0;
    result.score.checks.push_back({"GIS", true, "", std::nullopt});
    result.score.done = true;
    result.version = "0.1.0";
    const std::string text = write_exam_file(result, std::string(64, 'a'));
    const Result<ExamFile, JsonError> back = read_exam_file(text);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(back->result, result);
    EXPECT_EQ(back->sha256, std::string(64, 'a'));
    EXPECT_EQ(exam_checksum_text(back->result), exam_checksum_text(result));
    EXPECT_EQ(text.rfind("{\n  \"version\": \"0.1.0\",\n  \"scenario_text\": ", 0), 0u) << text;
}

}  // namespace
}  // namespace json_training_files_test
}  // namespace korvel::json
