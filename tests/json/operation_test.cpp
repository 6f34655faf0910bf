// Operations in JSON: the tagged object written compact and pretty, and read back from a
// command's argument tree, from a captured value and straight from a file's text.

#include <gtest/gtest.h>

#include <cmath>

#include "json/operation.hpp"
#include "json/parser.hpp"
#include "samples.hpp"

namespace korvel::json {
namespace json_operation_test {
namespace {

// The three ways read_on gets an operation from text; kPaths lets each test loop over all of them.
enum class Path { tree, captured, text };
constexpr Path kPaths[] = {Path::tree, Path::captured, Path::text};

const char* path_name(Path path) {
    switch (path) {
        case Path::tree: return "tree";
        case Path::captured: return "captured";
        case Path::text: return "text";
    }
    // Not reached for the three enumerators; it keeps every path through the function returning a
    // value.
    return "";
}

// Reads `text` as an operation: from the argument tree (as `operate` gets it), from the
// value as parsed with its members in document order, or from the text itself.
Result<Operation, JsonError> read_on(Path path, std::string_view text) {
    // The text path reads straight from the characters, so its errors carry a line and column. The
    // other two paths first parse to a Value and report no position.
    if (path == Path::text) return read_text<Operation>(text);
    // parse_tree keeps only the last of repeated members, while parse keeps every member in
    // document order. That is why the captured path can report a duplicate which the tree path
    // silently resolves (see RepeatedMembers).
    KORVEL_ASSIGN_OR_RETURN(const Value v, path == Path::tree ? parse_tree(text) : parse(text));
    return read_value<Operation>(v, {path == Path::tree ? ReadPath::tree : ReadPath::buffered});
}

// Collapses a read to "ok" or the error's text, so expected messages compare as plain strings.
std::string outcome(Path path, std::string_view text) {
    const Result<Operation, JsonError> r = read_on(path, text);
    return r.ok() ? "ok" : r.error().text();
}

// On failure it returns Operation{}, which holds the first alternative, get_state. A failed read
// compared against get_state would then pass, so the EXPECT_TRUE above it is what records the
// failure.
Operation read_ok(Path path, std::string_view text) {
    Result<Operation, JsonError> r = read_on(path, text);
    EXPECT_TRUE(r.ok()) << path_name(path) << ": " << text << ": " << r.error().text();
    return r.ok() ? *r : Operation{};
}

// operation_names() is indexed like the variant: index 0 is get_state and 30 is grab_image, the
// same positions as in unknown_operation's list.
TEST(JsonOperation, NamesFollowTheVariants) {
    ASSERT_EQ(operation_names().size(), kOperationCount);
    EXPECT_EQ(operation_names()[0], "get_state");
    EXPECT_EQ(operation_names()[30], "grab_image");
    // The readers' texts name the operations with members by their type names.
    const auto expecting = [](std::size_t index) -> std::string_view {
        // Operations without payload members give an empty text and are skipped. move_stage and
        // grab_image are also absent; their array-form errors in ArrayForm name StageMove and
        // ImageRequest instead.
        switch (index) {
            case 4: return RecordTraits<op::SetPretilt>::expecting;
            case 5: return RecordTraits<op::SetBeam>::expecting;
            case 6: return RecordTraits<op::SetFocus>::expecting;
            case 7: return RecordTraits<op::SetFieldWidth>::expecting;
            case 8: return RecordTraits<op::StartPatterning>::expecting;
            case 13: return RecordTraits<op::NeedleMove>::expecting;
            case 14: return RecordTraits<op::NeedleRotate>::expecting;
            case 15: return RecordTraits<op::NeedleAdaptor>::expecting;
            case 18: return RecordTraits<op::SetGas>::expecting;
            case 19: return RecordTraits<op::SputterCoat>::expecting;
            case 20: return RecordTraits<op::SetMachine>::expecting;
            case 23: return RecordTraits<op::SetCryo>::expecting;
            case 27: return RecordTraits<op::FastForward>::expecting;
            case 28: return RecordTraits<op::SetSamples>::expecting;
            case 29: return RecordTraits<op::AutoFunction>::expecting;
            default: return {};
        }
    };
    for (std::size_t i = 0; i < kOperationCount; ++i) {
        if (expecting(i).empty()) continue;
        // For index 4 this expects "struct variant Operation::SetPretilt", the same text that ends
        // the array-form length error for ["set_pretilt"].
        EXPECT_EQ(expecting(i), "struct variant Operation::" + std::string(operation_type_name(i)));
    }
}

TEST(JsonOperation, EveryOperationReadsBackOnEveryPath) {
    const std::vector<Operation> all = samples::every_operation();
    ASSERT_EQ(all.size(), kOperationCount);
    // Each sample sits at the index of its own alternative, so a mismatch points at one operation.
    // Its compact text is read on all three paths and its pretty text on the text path.
    for (std::size_t i = 0; i < all.size(); ++i) {
        ASSERT_EQ(all[i].index(), i);
        const std::string compact = to_compact(all[i]);
        const std::string pretty = to_pretty(all[i]);
        SCOPED_TRACE(compact);
        for (Path path : kPaths) EXPECT_EQ(read_ok(path, compact), all[i]) << path_name(path);
        EXPECT_EQ(read_ok(Path::text, pretty), all[i]);
        // Both layouts hold the same members in the same order.
        EXPECT_EQ(parse(pretty).value(), parse(compact).value());
        // find returning 0 means the tag is the first member written, e.g. {"op":"set_focus" at
        // the very start of the text.
        EXPECT_EQ(compact.find(R"({"op":")" + std::string(operation_name(i)) + "\""), 0u);
    }
}

TEST(JsonOperation, WrittenForms) {
    const std::vector<Operation> all = samples::every_operation();
    // An operation with no payload writes only its tag.
    EXPECT_EQ(to_compact(all[0]), R"({"op":"get_state"})");
    // Unset optional members are written as null rather than left out, and relative appears even
    // though it is a defaulted bool.
    EXPECT_EQ(
        to_compact(all[1]),
        R"({"op":"move_stage","x":0.001,"y":null,"z":0.004,"tilt":0.0873,"rotation":null,"relative":true})");
    EXPECT_EQ(to_compact(all[30]),
              R"({"op":"grab_image","beam":"ion","width":768,"height":512,"dwell_time":1e-6,"frames":4})");
    EXPECT_EQ(to_compact(all[23]),
              R"({"op":"set_cryo","update":{"n2_flow":150.0,"heat_exchanger_in":true,"shield_in":null,)"
              R"("refill_dewar":true}})");
    // The list keeps its order and its repeated stage; nothing is sorted or removed.
    EXPECT_EQ(to_compact(all[27]), R"({"op":"fast_forward","which":["stage","cryo","stage"]})");
    // 0.00001 and 0.000025 are written in decimal, while 2e-6, 5e-7 and -1.25e-6 take exponent
    // form. A whole double keeps a trailing .0, as 0.0 and 10.0 show, whereas the u32 fields of
    // grab_image print as 768.
    EXPECT_EQ(
        to_compact(all[8]),
        R"({"op":"start_patterning","patterns":[)"
        R"({"shape":"regular_cross_section","centre":[-1.25e-6,3e-6],"size":[0.00001,2e-6],)"
        R"("depth":2e-6,"gas":null,"rotation":0.5235987755982988,"application":"si","dwell_time":null,)"
        R"("overlap":null,"refresh_time":0.0},)"
        R"({"shape":"line","centre":[0.0,0.0],"size":[0.000025,0.0],"depth":5e-7,"gas":"pt_dep",)"
        R"("rotation":0.0,"application":"pt_dep","dwell_time":2e-7,"overlap":-0.5,"refresh_time":0.001}],)"
        R"("speed":10.0})");
    // Nested records are written as objects in their table's order, and enumerations as strings.
    EXPECT_EQ(to_compact(all[28]),
              R"({"op":"set_samples","samples":{"grid1":{"mesh":400,"film":"none","load":"tissue"},)"
              R"("grid2":{"mesh":100,"film":"holey","load":"empty"}},"clear_edits":true})");
    EXPECT_EQ(to_compact(all[20]),
              R"({"op":"set_machine","machine":{"preset":"custom","column_angle":0.9075712110370514,)"
              R"("sem_wd":0.004,"fib_wd":0.0165,"ion_source":"gallium","tilt_range":[-0.1,1.2]}})");

    // Members not given are written as null, defaults as their values.
    const Operation needle_only_op = read_ok(Path::tree, R"({"op":"needle_move"})");
    // The empty payload reads as a default-constructed NeedleMove: optional coordinates absent and
    // relative false.
    EXPECT_EQ(needle_only_op, Operation(op::NeedleMove{}));
    EXPECT_EQ(to_compact(needle_only_op),
              R"({"op":"needle_move","x":null,"y":null,"z":null,"relative":false})");
    const Operation ff = read_ok(Path::tree, R"({"op":"fast_forward"})");
    EXPECT_EQ(ff, Operation(op::FastForward{}));
    // An absent which reads as an empty list and is written back as [].
    EXPECT_EQ(to_compact(ff), R"({"op":"fast_forward","which":[]})");
    const Operation move = read_ok(Path::tree, R"({"op":"move_stage"})");
    EXPECT_EQ(
        to_compact(move),
        R"({"op":"move_stage","x":null,"y":null,"z":null,"tilt":null,"rotation":null,"relative":false})");

    // Only detector and mode are set, yet the written update lists all 17 members, the rest as
    // null. That is the 17 counted by the ColumnUpdate length error in ArrayForm.
    ColumnUpdate update;
    update.detector = Detector::etd;
    update.mode = DetectorSignal::se;
    EXPECT_EQ(
        to_compact(Operation(op::SetBeam{Beam::electron, update})),
        R"({"op":"set_beam","beam":"electron","update":{"voltage":null,"current":null,)"
        R"("working_distance":null,"horizontal_field_width":null,"stigmator":null,"beam_shift":null,)"
        R"("scan_rotation":null,"on":null,"blanked":null,"dwell_time":null,"line_integration":null,)"
        R"("resolution":null,"brightness":null,"contrast":null,"species":null,"detector":"etd","mode":"se"}})");

    // Pretty output indents by two spaces, puts ": " after each key and ends at the closing brace
    // with no trailing newline.
    EXPECT_EQ(to_pretty(all[6]),
              "{\n  \"op\": \"set_focus\",\n  \"beam\": \"electron\",\n  \"working_distance\": 0.004\n}");
    // Even a lone tag is spread over lines, while an empty list stays [] on its own line.
    EXPECT_EQ(to_pretty(all[21]), "{\n  \"op\": \"pump\"\n}");
    EXPECT_EQ(to_pretty(ff), "{\n  \"op\": \"fast_forward\",\n  \"which\": []\n}");

    // A number that is not finite has no JSON form: null.
    EXPECT_EQ(to_compact(Operation(op::SetPretilt{std::nan("")})), R"({"op":"set_pretilt","pretilt":null})");
}

// Every path must accept the tag after payload members, so no reader may assume op comes first.
TEST(JsonOperation, TheTagMayStandAnywhere) {
    for (Path path : kPaths) {
        EXPECT_EQ(read_ok(path, R"({"pretilt":0.5,"op":"set_pretilt"})"), Operation(op::SetPretilt{0.5}));
        EXPECT_EQ(read_ok(path, R"({"beam":"ion","op":"set_focus","working_distance":4e-3})"),
                  Operation(op::SetFocus{Beam::ion, 0.004}));
        // An operation without payload skips every other member, whatever it holds.
        EXPECT_EQ(read_ok(path, R"({"x":[1,{"a":null}],"beam":"Ion","op":"pump","pretilt":"s","t":{}})"),
                  Operation(op::Pump{}));
        // Members of no payload are skipped.
        EXPECT_EQ(read_ok(path, R"({"op":"needle_rotate","rotation":1,"id":7,"relative":null})"),
                  Operation(op::NeedleRotate{1.0}));
        // Inside an operation an enumeration may be written as an object of one member.
        EXPECT_EQ(read_ok(path, R"({"op":"set_focus","beam":{"ion":{}},"working_distance":0})"),
                  Operation(op::SetFocus{Beam::ion, 0.0}));
        // The one-member object form also takes a null value, not only the {} above.
        EXPECT_EQ(read_ok(path, R"({"op":"auto_function","beam":{"electron":null},"function":"stigmator"})"),
                  Operation(op::AutoFunction{Beam::electron, AutoFunctionKind::stigmator}));
        // Whole numbers are numbers.
        EXPECT_EQ(read_ok(path, R"({"op":"sputter_coat","seconds":30,"current_ma":2e1})"),
                  Operation(op::SputterCoat{30.0, 20.0}));
        // An explicit null and an absent member both give nullopt, and the integer -1 becomes
        // -1.0; relative, being absent, is false.
        EXPECT_EQ(read_ok(path, R"({"op":"needle_move","x":null,"z":-1})"),
                  Operation(op::NeedleMove{std::nullopt, std::nullopt, -1.0, false}));
    }
}

// Builds the exact unknown-tag message: the bad name as given, then every operation name in
// variant order. A new operation must appear here at its own index.
std::string unknown_operation(std::string_view name) {
    return "unknown variant `" + std::string(name) +
           "`, expected one of `get_state`, `move_stage`, `stop_stage`, `link_z`, `set_pretilt`, `set_beam`, "
           "`set_focus`, `set_field_width`, `start_patterning`, `stop_patterning`, `needle_insert`, "
           "`needle_retract`, `needle_stop`, `needle_move`, `needle_rotate`, `needle_adaptor`, `lift_out`, "
           "`place_down`, `set_gas`, `sputter_coat`, `set_machine`, `pump`, `vent`, `set_cryo`, `sleep`, "
           "`wake_up`, `home_stage`, `fast_forward`, `set_samples`, `auto_function`, `grab_image`, `take_over`";
}

TEST(JsonOperation, TagErrors) {
    // error is a std::string because some expected texts are built by unknown_operation.
    const struct {
        const char* text;
        std::string error;
    } cases[] = {
        {R"("pump")", R"(invalid type: string "pump", expected internally tagged enum Operation)"},
        {"null", "invalid type: null, expected internally tagged enum Operation"},
        {"4", "invalid type: integer `4`, expected internally tagged enum Operation"},
        {"{}", "missing field `op`"},
        {R"({"pretilt":0.5})", "missing field `op`"},
        {R"({"op":4,"pretilt":0.5})", "invalid type: integer `4`, expected variant identifier"},
        {R"({"op":null})", "invalid type: null, expected variant identifier"},
        {R"({"op":{"pump":null}})", "invalid type: map, expected variant identifier"},
        {R"({"op":"Pump"})", unknown_operation("Pump")},
        {R"({"op":"set_pretilt "})", unknown_operation("set_pretilt ")},
        // The tag is checked before any payload member is read.
        {R"({"pretilt":"x","op":"SetPretilt"})", unknown_operation("SetPretilt")},
        {"[]", "missing field `op`"},
        {"[4]", "invalid type: integer `4`, expected variant identifier"},
        {R"(["Vent"])", unknown_operation("Vent")},
    };
    // The tree and captured paths must agree word for word and add no position.
    for (const auto& c : cases) {
        for (Path path : {Path::tree, Path::captured}) EXPECT_EQ(outcome(path, c.text), c.error) << c.text;
        // From text the same message, with the position where reading stopped.
        const std::string file = outcome(Path::text, c.text);
        // Only the message prefix is fixed here, because the column differs from case to case; one
        // column is checked exactly below.
        EXPECT_EQ(file.substr(0, c.error.size()), c.error) << c.text;
        EXPECT_NE(file.find(" at line 1 column "), std::string::npos) << file;
    }
    // The tag's error stands right after the tag's value in a file.
    EXPECT_EQ(outcome(Path::text, R"({"op":"Pump","pretilt":1})"),
              unknown_operation("Pump") + " at line 1 column 12");
    // Once the tag names an operation without payload, the nested object in x is skipped on the
    // text path too, so nothing after the tag is an error.
    EXPECT_EQ(outcome(Path::text, R"({"op":"pump","x":{"a":1}})"), "ok");
}

TEST(JsonOperation, RepeatedMembers) {
    // In a file the second "op" fails where it stands; a tree kept the last one.
    EXPECT_EQ(outcome(Path::text, R"({"op":"pump","op":"vent"})"),
              "duplicate field `op` at line 1 column 18");
    // In the text, column 18 is the colon after the second "op" key, so the duplicate is caught as
    // the key is read. The captured value holds both members and fails without a position.
    EXPECT_EQ(outcome(Path::captured, R"({"op":"pump","op":"vent"})"), "duplicate field `op`");
    // The tree kept only "op":"vent", so the later value wins.
    EXPECT_EQ(read_ok(Path::tree, R"({"op":"pump","op":"vent"})"), Operation(op::Vent{}));

    const char* twice = R"({"op":"set_pretilt","pretilt":1,"pretilt":2})";
    // For a repeated payload member the column is 44, the string's full length and so its closing
    // brace, unlike the tag's duplicate at column 18.
    EXPECT_EQ(outcome(Path::text, twice), "duplicate field `pretilt` at line 1 column 44");
    EXPECT_EQ(outcome(Path::captured, twice), "duplicate field `pretilt`");
    EXPECT_EQ(read_ok(Path::tree, twice), Operation(op::SetPretilt{2.0}));

    // Inside the payload the error stands at the operation's closing brace.
    const std::string nested = R"({"op":"set_beam","beam":"ion","update":{"current":1e-9,"current":2e-9}})";
    // nested.size() is the column of the outer closing brace, not the inner update object's, so
    // the error does not point at the repeated current.
    EXPECT_EQ(outcome(Path::text, nested),
              "duplicate field `current` at line 1 column " + std::to_string(nested.size()));
    // The tree path keeps the second current, 2e-9.
    EXPECT_EQ(std::get<op::SetBeam>(read_ok(Path::tree, nested)).update.current, 2e-9);
}

TEST(JsonOperation, PayloadErrors) {
    // Each expected text is exact; the loop below adds the position for the text path.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        // Required members: the first missing one in the table's order.
        {R"({"op":"set_samples"})", "missing field `samples`"},
        {R"({"op":"set_samples","clear_edits":true})", "missing field `samples`"},
        {R"({"op":"set_beam","update":{}})", "missing field `beam`"},
        {R"({"op":"set_beam","beam":"ion"})", "missing field `update`"},
        {R"({"op":"set_gas","gas":"c_dep"})", "missing field `update`"},
        {R"({"op":"start_patterning","speed":1})", "missing field `patterns`"},
        {R"({"op":"start_patterning","patterns":[]})", "missing field `speed`"},
        {R"({"op":"needle_adaptor"})", "missing field `on`"},
        {R"({"op":"auto_function","function":"focus"})", "missing field `beam`"},
        {R"({"op":"grab_image","beam":"ion","height":1})", "missing field `width`"},
        {R"({"op":"set_machine","machine":{"preset":"arctis","column_angle":1,"sem_wd":0.004,"fib_wd":0.0165,)"
         R"("ion_source":"plasma"}})",
         "missing field `tilt_range`"},
        {R"({"op":"set_samples","clear_edits":false,"samples":{"grid1":{"load":"cells","mesh":200,"film":"holey"}}})",
         "missing field `grid2`"},
        // Wrong types; nothing is converted.
        {R"({"op":"set_pretilt","pretilt":"0.5"})", R"(invalid type: string "0.5", expected f64)"},
        {R"({"op":"set_pretilt","pretilt":null})", "invalid type: null, expected f64"},
        {R"({"op":"needle_move","relative":null})", "invalid type: null, expected a boolean"},
        {R"({"op":"needle_adaptor","on":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"op":"fast_forward","which":null})", "invalid type: null, expected a sequence"},
        {R"({"op":"fast_forward","which":["stage","Stage"]})",
         "unknown variant `Stage`, expected one of `patterning`, `stage`, `needle`, `gis_heating`, `vacuum`, `cryo`"},
        {R"({"op":"set_beam","beam":"ion","update":5})",
         "invalid type: integer `5`, expected struct ColumnUpdate"},
        {R"({"op":"set_gas","gas":"c_dep","update":"heat"})",
         R"(invalid type: string "heat", expected struct GasUpdate)"},
        {R"({"op":"set_cryo","update":null})", "invalid type: null, expected struct CryoUpdate"},
        {R"({"op":"set_machine","machine":[]})", "invalid length 0, expected struct Machine with 6 elements"},
        {R"({"op":"set_samples","samples":1,"clear_edits":true})",
         "invalid type: integer `1`, expected struct SpecimenConfig"},
        {R"({"op":"set_gas","gas":"pt","update":{}})",
         "unknown variant `pt`, expected one of `pt_dep`, `c_dep`, `w_dep`, `ins_dep`, `enh_etch`"},
        {R"({"op":"auto_function","beam":"ion","function":"Focus"})",
         "unknown variant `Focus`, expected one of `focus`, `stigmator`, `contrast_brightness`"},
        {R"({"op":"set_focus","beam":"Ion","working_distance":0})",
         "unknown variant `Ion`, expected `electron` or `ion`"},
        {R"({"op":"start_patterning","patterns":[5],"speed":1})",
         "invalid type: integer `5`, expected struct Pattern"},
        {R"({"op":"start_patterning","patterns":{},"speed":1})", "invalid type: map, expected a sequence"},
        {R"({"op":"grab_image","beam":"ion","width":512.5,"height":384})",
         "invalid type: floating point `512.5`, expected u32"},
    };
    // Tree and captured paths give the bare message.
    for (const auto& c : cases) {
        for (Path path : {Path::tree, Path::captured}) EXPECT_EQ(outcome(path, c.text), c.error) << c.text;
        // From a file the error stands at the operation's closing brace.
        const std::string text = c.text;
        // A payload error is reported once the whole operation is read, so its column equals the
        // text's length, e.g. 20 for {"op":"set_samples"}.
        EXPECT_EQ(outcome(Path::text, text),
                  std::string(c.error) + " at line 1 column " + std::to_string(text.size()))
            << text;
    }
}

// Positional form puts the tag first, then payload members in table order. Trailing optional or
// defaulted members may be left off only as far as each record allows.
TEST(JsonOperation, ArrayForm) {
    for (Path path : kPaths) {
        EXPECT_EQ(read_ok(path, R"(["set_pretilt", 0.5])"), Operation(op::SetPretilt{0.5}));
        // Three coordinates and no fourth element: relative falls back to false.
        EXPECT_EQ(read_ok(path, R"(["needle_move", 1, 2, 3])"),
                  Operation(op::NeedleMove{1.0, 2.0, 3.0, false}));
        EXPECT_EQ(read_ok(path, R"(["needle_move", null, 2, null, true])"),
                  Operation(op::NeedleMove{std::nullopt, 2.0, std::nullopt, true}));
        // With no payload element, which is empty, as in the object form.
        EXPECT_EQ(read_ok(path, R"(["fast_forward"])"), Operation(op::FastForward{}));
        EXPECT_EQ(read_ok(path, R"(["fast_forward", ["vacuum"]])"),
                  Operation(op::FastForward{{Pending::vacuum}}));
        EXPECT_EQ(read_ok(path, R"(["pump"])"), Operation(op::Pump{}));
        // Five elements suffice for StageMove's six, and the integer 0 reads as 0.0.
        EXPECT_EQ(read_ok(path, R"(["move_stage", 0.001, 0.002, 0.004, 0, 0])"),
                  Operation(op::MoveStage{{0.001, 0.002, 0.004, 0.0, 0.0, false}}));
        // Four of ImageRequest's five elements: dwell_time given as null and frames left off.
        // Three elements are refused below.
        EXPECT_EQ(read_ok(path, R"(["grab_image", "electron", 768, 512, null])"),
                  Operation(op::GrabImage{{Beam::electron, 768, 512, std::nullopt, std::nullopt}}));
        // A nested update may itself be positional and short. Three of GasUpdate's five elements
        // are accepted with the rest nullopt, while two are refused below.
        EXPECT_EQ(read_ok(path, R"(["set_gas", "ins_dep", [true, null, null]])"),
                  Operation(op::SetGas{Gas::ins_dep, GasUpdate{true, std::nullopt, std::nullopt, std::nullopt,
                                                               std::nullopt}}));
        // Grids nest as arrays in mesh, film, load order, inside an array of the two grids.
        EXPECT_EQ(
            read_ok(path,
                    R"(["set_samples", [[300, "continuous", "cells"], [100, "none", "empty"]], false])"),
            Operation(op::SetSamples{{{300, Film::continuous, Load::cells}, {100, Film::none, Load::empty}},
                                     false}));
    }
    // Too few elements name the record and its full member count ("expected struct ... with N
    // elements"); too many give "expected N elements in sequence". Lengths count only the payload,
    // not the tag: ["needle_move", 1, 2] has length 2, and stop_stage allows 0.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {R"(["stop_stage", 1])", "invalid length 1, expected 0 elements in sequence"},
        {R"(["set_pretilt"])",
         "invalid length 0, expected struct variant Operation::SetPretilt with 1 element"},
        {R"(["set_focus", "ion"])",
         "invalid length 1, expected struct variant Operation::SetFocus with 2 elements"},
        {R"(["needle_move", 1, 2])",
         "invalid length 2, expected struct variant Operation::NeedleMove with 4 elements"},
        {R"(["set_pretilt", 1, 2])", "invalid length 2, expected 1 element in sequence"},
        {R"(["needle_move", 1, 2, 3, false, 5])", "invalid length 5, expected 4 elements in sequence"},
        {R"(["move_stage", 0, 0, 0, 0, 0, false, 1])", "invalid length 7, expected 6 elements in sequence"},
        {R"(["move_stage", 0, 0, 0, 0])", "invalid length 4, expected struct StageMove with 6 elements"},
        {R"(["move_stage", 0, 0, 0, 0, 0, null])", "invalid type: null, expected a boolean"},
        {R"(["grab_image", "ion", 1, 2])", "invalid length 3, expected struct ImageRequest with 5 elements"},
        {R"(["set_gas", "c_dep", [true, null]])",
         "invalid length 2, expected struct GasUpdate with 5 elements"},
        {R"(["set_cryo", [null, null, null]])",
         "invalid length 3, expected struct CryoUpdate with 4 elements"},
        {R"(["set_beam", "ion", [null]])", "invalid length 1, expected struct ColumnUpdate with 17 elements"},
    };
    for (const auto& c : cases) {
        for (Path path : {Path::tree, Path::captured}) EXPECT_EQ(outcome(path, c.text), c.error) << c.text;
        const std::string text = c.text;
        // On the text path the error stands at the closing bracket, so its column is text.size().
        EXPECT_EQ(outcome(Path::text, text),
                  std::string(c.error) + " at line 1 column " + std::to_string(text.size()));
    }
}

}  // namespace
}  // namespace json_operation_test
}  // namespace korvel::json
