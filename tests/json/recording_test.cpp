// Recordings in JSON: the file written pretty and read back from its text, the reply written
// compact, and the argument of restore read from its tree.

#include <gtest/gtest.h>

#include <cmath>

#include "core/gateway/gateway.hpp"
#include "json/parser.hpp"
#include "json/recording.hpp"
#include "samples.hpp"

namespace korvel::json {
namespace json_recording_test {
namespace {

// Reads a recording the way the restore argument is read: the text is first parsed into a Value
// tree, and a parse failure returns early with its JsonError through the macro. Only then is the
// recording read from the tree, so errors on this path carry no line or column.
Result<Recording, JsonError> from_tree(std::string_view text) {
    KORVEL_ASSIGN_OR_RETURN(const Value tree, parse_tree(text));
    return read_recording_arg(tree);
}

// Reduces a text-path read to "ok" or the error's text, so the refused cases below compare as
// plain strings; these texts end with the line and column where reading stopped.
std::string file_outcome(std::string_view text) {
    const Result<Recording, JsonError> r = deserialize_recording_text(text);
    return r.ok() ? "ok" : r.error().text();
}

// Tree-path counterpart of file_outcome; its error texts have no position, since the tree keeps
// none of the source layout.
std::string tree_outcome(std::string_view text) {
    const Result<Recording, JsonError> r = from_tree(text);
    return r.ok() ? "ok" : r.error().text();
}

// Reads on the text path and records a non-fatal failure showing the input and the error. On
// refusal it returns an empty Recording, so the caller's equality checks still run and fail
// visibly instead of reading an absent value.
Recording file_ok(std::string_view text) {
    Result<Recording, JsonError> r = deserialize_recording_text(text);
    EXPECT_TRUE(r.ok()) << text << ": " << r.error().text();
    return r.ok() ? *r : Recording{};
}

// Same as file_ok, but through from_tree, the restore-argument path.
Recording tree_ok(std::string_view text) {
    Result<Recording, JsonError> r = from_tree(text);
    EXPECT_TRUE(r.ok()) << text << ": " << r.error().text();
    return r.ok() ? *r : Recording{};
}

// Pretty and compact text must each be reproduced exactly from what was read back, and the compact
// reply must read on both paths.
TEST(JsonRecording, WrittenPrettyReadBackWrittenCompactIsTheSameText) {
    const Recording recording = samples::every_operation_recorded();
    const std::string compact = serialize_recording(recording);

    const std::string file = serialize_recording_pretty(recording);
    const Recording back = file_ok(file);
    EXPECT_EQ(back, recording);
    EXPECT_EQ(serialize_recording(back), compact);
    EXPECT_EQ(serialize_recording_pretty(back), file);

    // The reply text handed back as the argument of restore.
    const Recording argument = tree_ok(compact);
    EXPECT_EQ(argument, recording);
    EXPECT_EQ(serialize_recording(argument), compact);
    // And the compact text read as a file.
    EXPECT_EQ(file_ok(compact), recording);

    // find returning 0 means the file starts with this prefix: two spaces of indent per level,
    // keys in the order version, scenario, ops, a whole-number time written as 0.0, and a null
    // error still written out.
    EXPECT_EQ(
        file.find(
            "{\n  \"version\": 1,\n  \"scenario\": \"lift_out\",\n  \"ops\": [\n    {\n      \"t\": 0.0,\n"
            "      \"op\": {\n        \"op\": \"get_state\"\n      },\n      \"error\": null,\n"),
        0u);
    // The pretty text ends at the closing brace, with no newline after it.
    EXPECT_EQ(file.back(), '}');
}

TEST(JsonRecording, Layouts) {
    const Recording empty;
    EXPECT_EQ(serialize_recording_pretty(empty),
              "{\n  \"version\": 1,\n  \"scenario\": null,\n  \"ops\": []\n}");
    EXPECT_EQ(serialize_recording(empty), R"({"version":1,"scenario":null,"ops":[]})");
    EXPECT_EQ(file_ok(serialize_recording_pretty(empty)), empty);
    EXPECT_EQ(tree_ok(serialize_recording(empty)), empty);

    // The stop instant only when there is one, after everything else.
    Recording stopped;
    // With stopped set to 8.25, the key appears after ops; the empty recording above shows it is
    // left out when unset.
    stopped.stopped = 8.25;
    EXPECT_EQ(serialize_recording(stopped), R"({"version":1,"scenario":null,"ops":[],"stopped":8.25})");
    EXPECT_EQ(file_ok(serialize_recording_pretty(stopped)), stopped);
    EXPECT_EQ(tree_ok(serialize_recording(stopped)), stopped);

    Recording one;
    one.scenario = ScenarioId::lamella;
    // Recorded takes its fields in this order: t, op, error, touch, stage, ion_surface_angle, then
    // a seventh field. Here that seventh field is left as nullopt, and it gives no key in either
    // expected text.
    one.ops.push_back(Recorded{0.5, op::SetFocus{Beam::ion, 0.004}, std::string("拒绝"), true,
                               StagePose{0.001, 0.0, 0.004, 0.9, -0.5}, 0.6108652381980153, std::nullopt});
    // Each nested object adds two spaces of indent. The non-ASCII error string is written as is,
    // not escaped, and the angle is written with all 16 of its significant digits.
    EXPECT_EQ(serialize_recording_pretty(one),
              "{\n"
              "  \"version\": 1,\n"
              "  \"scenario\": \"lamella\",\n"
              "  \"ops\": [\n"
              "    {\n"
              "      \"t\": 0.5,\n"
              "      \"op\": {\n"
              "        \"op\": \"set_focus\",\n"
              "        \"beam\": \"ion\",\n"
              "        \"working_distance\": 0.004\n"
              "      },\n"
              "      \"error\": \"拒绝\",\n"
              "      \"touch\": true,\n"
              "      \"stage\": {\n"
              "        \"x\": 0.001,\n"
              "        \"y\": 0.0,\n"
              "        \"z\": 0.004,\n"
              "        \"tilt\": 0.9,\n"
              "        \"rotation\": -0.5\n"
              "      },\n"
              "      \"ion_surface_angle\": 0.6108652381980153\n"
              "    }\n"
              "  ]\n"
              "}");
    // Compact form: the same keys in the same order, with no whitespace anywhere.
    EXPECT_EQ(serialize_recording(one),
              R"({"version":1,"scenario":"lamella","ops":[{"t":0.5,"op":{"op":"set_focus","beam":"ion",)"
              R"("working_distance":0.004},"error":"拒绝","touch":true,"stage":{"x":0.001,"y":0.0,"z":0.004,)"
              R"("tilt":0.9,"rotation":-0.5},"ion_surface_angle":0.6108652381980153}]})");

    // The file's text in pieces joins to the same text, whatever the pieces' size.
    Recording many = one;
    // 41 entries plus a stop instant, so the pretty text is long enough to split into many pieces.
    many.stopped = 12.5;
    for (int i = 0; i < 40; ++i) many.ops.push_back(one.ops[0]);
    const std::string whole = serialize_recording_pretty(many);
    // The third argument bounds the size of each piece handed to the callback; piece sizes of 1,
    // 100 and 1 << 20 (1048576) bytes are tried.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{100}, std::size_t{1} << 20}) {
        std::string joined;
        std::size_t pieces = 0;
        write_recording_pretty(
            many,
            [&](std::string_view text) {
                joined += text;
                ++pieces;
            },
            piece);
        EXPECT_EQ(joined, whole) << piece;
        // More than one call happens exactly when the piece size is below the text's length. A
        // size at least as large as the whole text gives a single call, because the joined text is
        // non-empty.
        EXPECT_EQ(pieces > 1, piece < whole.size()) << piece;
    }
}

// Omitted entry fields take their defaults: error null, touch false, a stage of zeros, and an
// angle of 0.0. The integer time 2 is written back as 2.0, and the second entry shows that key
// order inside an entry does not matter.
TEST(JsonRecording, EntriesNeedOnlyTimeAndOperation) {
    const char* text = R"({"version":1,"ops":[{"t":2,"op":{"op":"vent"}},{"op":{"op":"pump"},"t":3.5}]})";
    const char* reply =
        R"({"version":1,"scenario":null,"ops":[)"
        R"({"t":2.0,"op":{"op":"vent"},"error":null,"touch":false,)"
        R"("stage":{"x":0.0,"y":0.0,"z":0.0,"tilt":0.0,"rotation":0.0},"ion_surface_angle":0.0},)"
        R"({"t":3.5,"op":{"op":"pump"},"error":null,"touch":false,)"
        R"("stage":{"x":0.0,"y":0.0,"z":0.0,"tilt":0.0,"rotation":0.0},"ion_surface_angle":0.0}]})";
    EXPECT_EQ(serialize_recording(file_ok(text)), reply);
    EXPECT_EQ(serialize_recording(tree_ok(text)), reply);

    // Keys nobody knows are skipped at every level, whatever they hold; the version is kept.
    const char* extra =
        R"({"app":{"name":"x","v":[1,2]},"version":2,"scenario":null,"ops":[{"t":1,"note":[{}],"op":{"op":"pump",)"
        R"("why":{"a":null}},"stage":{"x":1,"y":2,"z":3,"tilt":0,"rotation":0,"frame":"chamber"},"error":null}],"z":[]})";
    // The same checks run on the text reading and the tree reading.
    for (const Recording& r : {file_ok(extra), tree_ok(extra)}) {
        EXPECT_EQ(r.version, 2u);
        EXPECT_EQ(r.scenario, std::nullopt);
        ASSERT_EQ(r.ops.size(), 1u);
        EXPECT_EQ(r.ops[0].op, Operation(op::Pump{}));
        EXPECT_EQ(r.ops[0].stage, (StagePose{1, 2, 3, 0, 0}));
    }
    EXPECT_EQ(file_ok(R"({"version":1,"scenario":"eucentric","ops":[]})").scenario, ScenarioId::eucentric);
}

// Arrays read as the keyed forms. A recording is [version, scenario, ops]; an entry is [t, op,
// ...] in Recorded's field order; an operation may be a tag-first array like ["pump"]; a stage is
// [x, y, z, tilt, rotation]. Entry arrays of lengths 2 and 6 are accepted here, while length 1 is
// refused below.
TEST(JsonRecording, PositionalFormsReadAsTheKeyedOnes) {
    const Recording keyed = file_ok(R"({"version":1,"scenario":null,"ops":[{"t":0.5,"op":{"op":"pump"}}]})");
    EXPECT_EQ(file_ok(R"([1, null, [[0.5, {"op":"pump"}]]])"), keyed);
    EXPECT_EQ(tree_ok(R"([1, null, [[0.5, {"op":"pump"}]]])"), keyed);
    EXPECT_EQ(file_ok(R"([1, "lamella", [[0.5, ["pump"], null, true, [1, 2, 3, 4, 5], 0.25]]])"),
              (Recording{1,
                         ScenarioId::lamella,
                         {Recorded{0.5, op::Pump{}, std::nullopt, true, StagePose{1, 2, 3, 4, 5}, 0.25,
                                   std::nullopt}}}));
}

// Each case gives the input, the text-path error and the tree-path error. The column points at the
// character where reading stopped. For example, {"ops":[]} is 10 characters long, and the missing
// version is reported at column 10, its closing brace. For 1.0, column 14 is the number's last
// digit.
TEST(JsonRecording, RefusedFiles) {
    const struct {
        const char* text;
        const char* file;
        const char* tree;
    } cases[] = {
        {R"({"ops":[]})", "missing field `version` at line 1 column 10", "missing field `version`"},
        {R"({"version":1.0,"ops":[]})",
         "invalid type: floating point `1.0`, expected u32 at line 1 column 14",
         "invalid type: floating point `1.0`, expected u32"},
        {R"({"version":1})", "missing field `ops` at line 1 column 13", "missing field `ops`"},
        {R"({"version":1,"ops":[{"op":{"op":"pump"}}]})", "missing field `t` at line 1 column 40",
         "missing field `t`"},
        {R"({"version":1,"ops":[{"t":0}]})", "missing field `op` at line 1 column 27", "missing field `op`"},
        {R"({"version":1,"ops":[{"t":null,"op":{"op":"pump"}}]})",
         "invalid type: null, expected f64 at line 1 column 29", "invalid type: null, expected f64"},
        {R"({"version":1,"ops":[{"t":0,"op":{"op":"pump"},"touch":null}]})",
         "invalid type: null, expected a boolean at line 1 column 58",
         "invalid type: null, expected a boolean"},
        {R"({"version":1,"ops":[{"t":0,"op":{"op":"pump"},"stage":null}]})",
         "invalid type: null, expected struct StagePose at line 1 column 58",
         "invalid type: null, expected struct StagePose"},
        {R"({"version":1,"ops":[{"t":0,"op":{"op":"pump"},"ion_surface_angle":null}]})",
         "invalid type: null, expected f64 at line 1 column 70", "invalid type: null, expected f64"},
        {R"({"version":1,"ops":[{"t":0,"op":{"op":"pump"},"stage":{"x":0,"y":0,"z":0,"tilt":0}}]})",
         "missing field `rotation` at line 1 column 82", "missing field `rotation`"},
        {R"({"version":1,"ops":[{"t":0,"op":{"op":"pump"},"stage":[0,0,0,0,0,0]}]})",
         "invalid length 6, expected 5 elements in sequence at line 1 column 67",
         "invalid length 6, expected fewer elements in array"},
        {R"({"version":1,"scenario":"Lamella","ops":[]})",
         "unknown variant `Lamella`, expected one of `eucentric`, `lamella`, `lift_out` at line 1 column 33",
         "unknown variant `Lamella`, expected one of `eucentric`, `lamella`, `lift_out`"},
        {R"({"version":1,"ops":[{"t":0,"op":"pump"}]})",
         R"(invalid type: string "pump", expected internally tagged enum Operation at line 1 column 38)",
         R"(invalid type: string "pump", expected internally tagged enum Operation)"},
        {R"({"version":1,"ops":[[0.5]]})",
         "invalid length 1, expected struct Recorded with 6 elements at line 1 column 25",
         "invalid length 1, expected struct Recorded with 6 elements"},
        {R"([1,null])", "invalid length 2, expected struct Recording with 3 elements at line 1 column 8",
         "invalid length 2, expected struct Recording with 3 elements"},
        {R"("recording")",
         R"(invalid type: string "recording", expected struct Recording at line 1 column 11)",
         R"(invalid type: string "recording", expected struct Recording)"},
    };
    // Both paths refuse every case. The messages differ only in position, except for the 6-element
    // stage: the text path says "expected 5 elements in sequence", the tree path "expected fewer
    // elements in array".
    for (const auto& c : cases) {
        EXPECT_EQ(file_outcome(c.text), c.file) << c.text;
        EXPECT_EQ(tree_outcome(c.text), c.tree) << c.text;
    }
    // Only whitespace may stand around the value.
    EXPECT_EQ(file_outcome("\n {\"version\":1,\"ops\":[]}\r\n\t "), "ok");
    // The value is 22 characters long, so the stray x sits at column 23.
    EXPECT_EQ(file_outcome(R"({"version":1,"ops":[]}x)"), "trailing characters at line 1 column 23");
    // Empty input fails at column 0, before any character.
    EXPECT_EQ(file_outcome(""), "EOF while parsing a value at line 1 column 0");
}

TEST(JsonRecording, RepeatedKeysInAFile) {
    const std::string file =
        "{\n"
        "  \"version\": 1,\n"
        "  \"ops\": [\n"
        "    {\"t\": 1, \"op\": {\"op\": \"pump\"}, \"t\": 2}\n"
        "  ]\n"
        "}";
    EXPECT_EQ(file_outcome(file), "duplicate field `t` at line 4 column 39");
    // The tree path accepts the duplicate, and the later value (2) is the one kept.
    EXPECT_EQ(tree_ok(file).ops.at(0).t, 2.0);

    const std::string op_twice =
        "{\n"
        "  \"version\": 1,\n"
        "  \"ops\": [\n"
        "    {\"t\": 1, \"op\": {\"op\": \"pump\", \"op\": \"vent\"}}\n"
        "  ]\n"
        "}";
    // The repeated "op" inside the operation is refused at the same column 39, the colon after it.
    EXPECT_EQ(file_outcome(op_twice), "duplicate field `op` at line 4 column 39");
    // The tree keeps the later tag, so the operation reads as Vent, not Pump.
    EXPECT_EQ(tree_ok(op_twice).ops.at(0).op, Operation(op::Vent{}));

    const std::string payload_twice =
        "{\"version\": 1, \"ops\": [\n"
        "  {\"t\": 1,\n"
        "   \"op\": {\"op\": \"set_beam\", \"beam\": \"ion\",\n"
        "          \"update\": {\"current\": 1e-9, \"current\": 2e-9}},\n"
        "   \"touch\": false}]}";
    // Duplicates are caught inside an operation's nested payload too; on the tree path the later
    // current, 2e-9, wins.
    EXPECT_EQ(file_outcome(payload_twice), "duplicate field `current` at line 4 column 55");
    EXPECT_EQ(std::get<op::SetBeam>(tree_ok(payload_twice).ops.at(0).op).update.current, 2e-9);
}

// A refused operation whose payload held a number that is not finite is recorded, and that
// number is written as null. Such a recording still loads, on both paths, with NaN in place.
TEST(JsonRecording, NullInARecordedNumberReadsAsNaN) {
    Recording recording;
    // A finite entry first, so the test can tell whether replay kept its pretilt of 0.25.
    recording.ops.push_back(Recorded{0.0, op::SetPretilt{0.25}, std::nullopt, false, {}, 0.0, std::nullopt});
    recording.ops.push_back(Recorded{1.0,
                                     op::SetPretilt{std::nan("")},
                                     std::string("pretilt = NaN 超出允许范围"),
                                     false,
                                     {},
                                     0.0,
                                     std::nullopt});
    Pattern pattern;
    // Infinities, like NaN, are not finite, so the centre's x and the rotation are written as null
    // too.
    pattern.centre = {std::numeric_limits<double>::infinity(), 0.0};
    pattern.rotation = -std::numeric_limits<double>::infinity();
    recording.ops.push_back(Recorded{2.0,
                                     op::StartPatterning{{pattern}, std::nan("")},
                                     std::string("refused"),
                                     false,
                                     {},
                                     0.0,
                                     std::nullopt});
    const std::string file = serialize_recording_pretty(recording);
    // The NaN pretilt appears in the pretty text as a null.
    EXPECT_NE(file.find("\"pretilt\": null"), std::string::npos);

    for (const Recording& back : {file_ok(file), tree_ok(serialize_recording(recording))}) {
        ASSERT_EQ(back.ops.size(), 3u);
        EXPECT_EQ(std::get<op::SetPretilt>(back.ops[0].op).pretilt, 0.25);
        EXPECT_TRUE(std::isnan(std::get<op::SetPretilt>(back.ops[1].op).pretilt));
        const auto& start = std::get<op::StartPatterning>(back.ops[2].op);
        EXPECT_TRUE(std::isnan(start.speed));
        // An infinity comes back as NaN, because null keeps neither its sign nor its kind.
        EXPECT_TRUE(std::isnan(start.patterns.at(0).centre.x));
        EXPECT_TRUE(std::isnan(start.patterns.at(0).rotation));
        EXPECT_EQ(back.ops[1].error, recording.ops[1].error);
        // Written again, the same text.
        EXPECT_EQ(serialize_recording_pretty(back), file);
    }

    // An optional number's null is "not given", as everywhere.
    const Recording optional = file_ok(R"({"version":1,"ops":[{"t":0,"op":{"op":"needle_move","x":null}}]})");
    // For an optional field, null reads as "not given", so x: null equals a default NeedleMove
    // rather than holding NaN.
    EXPECT_EQ(optional.ops.at(0).op, Operation(op::NeedleMove{}));
    // Only the operation's numbers: the entry's own must be numbers.
    EXPECT_EQ(file_outcome(R"({"version":1,"ops":[{"t":null,"op":{"op":"pump"}}]})"),
              "invalid type: null, expected f64 at line 1 column 29");
    // Outside a recording a null number is refused.
    EXPECT_EQ(
        read_value<Operation>(parse_tree(R"({"op":"set_pretilt","pretilt":null})").value(), {ReadPath::tree})
            .error()
            .text(),
        "invalid type: null, expected f64");

    // Replayed, the operation is refused again: the pretilt stays at the value before it.
    Gateway gateway(State::create(monotonic_now()));
    // ASSERT_TRUE stops the test here if restore fails, so the checks below never read a gateway
    // in an unknown state.
    ASSERT_TRUE(gateway.restore(file_ok(file), 2));
    // Only the first entry's 0.25 took effect; the NaN entry was refused again on replay.
    EXPECT_EQ(gateway.snapshot(gateway.now()).holder.pretilt, 0.25);
    // The gateway's own recording keeps the refused entry with the same error text.
    EXPECT_EQ(gateway.recording_current().ops.at(1).error, recording.ops[1].error);
}

}  // namespace
}  // namespace json_recording_test
}  // namespace korvel::json
