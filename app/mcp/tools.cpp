/*
 * Exposes the instrument's commands as MCP tools. A constant table gives each tool its tier, stop
 * flag, result shape and JSON schemas, and the functions at the end decide which tools an armed
 * set of tiers serves. A call goes through call_tool. It checks the arguments' member names
 * against the tool's input schema, rewrites them into a command name and a compact JSON argument
 * string, and runs that command. Stop tools run here and now; every other tool runs through the
 * dispatcher. Acting tools read the state before the call, diff it against the state the command
 * replies with, and report the recording entry the call made. Image tools turn a binary reply into
 * a PNG item, and reading tools wrap the parsed reply, with the score worked out here from the
 * training status.
 */
#include "app/mcp/tools.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>

#include "app/commands/commands.hpp"
#include "app/commands/image_files.hpp"
#include "app/mcp/state_diff.hpp"
#include "json/parser.hpp"
#include "json/writer.hpp"

namespace korvel::mcp {

namespace {

// ---- Schemas ----

#define KORVEL_BEAM R"("beam":{"type":"string","enum":["electron","ion"],"description":"which column"})"
// An input schema for an object with no members and no extra ones allowed, so check_members
// refuses any argument at all.
#define KORVEL_NO_ARGS R"({"type":"object","properties":{},"additionalProperties":false})"
// clang-format off
#define KORVEL_PATTERN \
    R"({"type":"object","properties":{)" \
    R"("shape":{"type":"string","enum":["rectangle","regular_cross_section","cleaning_cross_section","line","circle"]},)" \
    R"("centre":{"type":"array","items":{"type":"number"},"minItems":2,"maxItems":2,"description":"m, [x, y] in the ion image plane from the field's centre, y up"},)" \
    R"("size":{"type":"array","items":{"type":"number"},"minItems":2,"maxItems":2,"description":"m, [width, height]"},)" \
    R"("depth":{"type":"number","description":"m"},)" \
    R"("gas":{"type":"string","enum":["pt_dep","c_dep","w_dep","ins_dep","enh_etch"],"description":"deposit or etch with this gas; its nozzle inserted and valve open"},)" \
    R"("rotation":{"type":"number","description":"rad"},)" \
    R"("application":{"type":"string","enum":["si","c","al","cu","w","au","pt","si_o2","ice","si_enh_etch","pt_dep","c_dep","w_dep","ins_dep"]},)" \
    R"("dwell_time":{"type":"number","description":"s"},)" \
    R"("overlap":{"type":"number","description":"fraction of the spot, may be negative"},)" \
    R"("refresh_time":{"type":"number","description":"s"}},)" \
    R"("required":["shape","centre","size","depth"],"additionalProperties":false})"
// clang-format on

constexpr std::string_view kActingOutput =
    R"({"type":"object","properties":{)"
    R"("diff":{"type":"array","description":"each member of the state that changed, in SI units","items":{"type":"object","properties":{"member":{"type":"string"},"before":{},"after":{}},"required":["member","before","after"]}},)"
    R"("recording_index":{"type":["integer","null"],"description":"index of the recording entry this call made; null when it recorded none"},)"
    R"("notice":{"type":["string","null"],"description":"a note beside the result, such as an auto function unsure of its result"}},)"
    R"("required":["diff","recording_index","notice"]})";

// The result schema of get_state: any object, since the whole state tree is passed on.
constexpr std::string_view kObjectOutput = R"({"type":"object"})";

// Each entry gives the name, tier, stop flag, result shape, title, description, input schema and
// result schema. Order matters: input_schema indexes its parsed copies by position in this array,
// and find_tool returns the first entry with a given name. The stop entries take their tier from
// the armed set in tier_of, not from the tier written here. The KORVEL_ macros are spliced in by
// adjacent-literal concatenation, so each fragment must leave the braces and commas around it
// balanced.
constexpr std::array kTools{
    // ---- observe ----
    Tool{"get_state", Tier::observe, false, Shape::reading, "Instrument state",
         "Read the whole instrument state now: stage, both columns, specimen, gas injection, needle, vacuum, "
         "patterning and pending processes. SI units (m, s, V, A, rad, Pa, K; gas flow as a fraction).",
         KORVEL_NO_ARGS, kObjectOutput},
    Tool{
        "grab_image", Tier::observe, false, Shape::image, "Grab an image",
        "Scan one frame with a column and return it as a PNG, with the scan settings and the pixel size (m). "
        "The column must be on; an ion image doses the specimen.",
        R"({"type":"object","properties":{)" KORVEL_BEAM
        R"(,"width":{"type":"integer","minimum":16,"maximum":8192,"default":768,"description":"pixels"},)"
        R"("height":{"type":"integer","minimum":16,"maximum":8192,"default":512,"description":"pixels"},)"
        R"("dwell_time":{"type":"number","description":"s per pixel; the column's own when left off"},)"
        R"("frames":{"type":"integer","minimum":1,"description":"frames averaged"},)"
        R"("region":{"type":"object","description":"a reduced area of the field","properties":{"x":{"type":"number","description":"m from the field's centre, right"},"y":{"type":"number","description":"m from the field's centre, up"},"width":{"type":"number","description":"m"}},"required":["x","y","width"]}},)"
        R"("required":["beam"],"additionalProperties":false})",
        R"({"type":"object","properties":{"beam":{"type":"string"},"width":{"type":"integer"},"height":{"type":"integer"},)"
        R"("pixel_size":{"type":["number","null"],"description":"m"},"scan":{"type":"object"}},)"
        R"("required":["beam","width","height","pixel_size","scan"]})"},
    Tool{"estimate_patterns", Tier::observe, false, Shape::reading, "Estimate patterns",
         "Work out the milling time and dose of a list of patterns with the ion column as it is now, without "
         "milling anything.",
         R"({"type":"object","properties":{"patterns":{"type":"array","items":)" KORVEL_PATTERN
         R"(}},"required":["patterns"],"additionalProperties":false})",
         R"({"type":"object","properties":{"estimates":{"type":"array"}},"required":["estimates"]})"},
    Tool{"training_status", Tier::observe, false, Shape::reading, "Training status",
         "Read the running scenario: its goal, hints and checks; status is null while no scenario runs.",
         KORVEL_NO_ARGS,
         R"({"type":"object","properties":{"status":{"type":["object","null"]}},"required":["status"]})"},
    Tool{"thinnest", Tier::observe, false, Shape::reading, "Thinnest lamella",
         "Measure the lamella under the electron column's centre cross: its material and thickness (m); null "
         "when nothing thin lies there.",
         KORVEL_NO_ARGS,
         R"({"type":"object","properties":{"thinnest":{"type":["object","null"]}},"required":["thinnest"]})"},
    Tool{
        "score", Tier::observe, false, Shape::reading, "Episode score",
        "Score the running scenario now: points out of the maximum, the checks passed and each part of the "
        "score.",
        KORVEL_NO_ARGS,
        R"({"type":"object","properties":{"running":{"type":"boolean"},"scenario":{"type":["string","null"]},)"
        R"("done":{"type":"boolean"},"points":{"type":"number"},"max":{"type":"number"},)"
        R"("checks_passed":{"type":"integer"},"checks_total":{"type":"integer"},"evaluation":{"type":["object","null"]}},)"
        R"("required":["running","scenario","done","points","max","checks_passed","checks_total","evaluation"]})"},

    // ---- imaging ----
    Tool{
        "set_beam", Tier::imaging, false, Shape::acting, "Set a column",
        "Change a column's beam: accelerating voltage (V), current (A), focus as working distance (m), field "
        "width (m), stigmator, beam shift (m), on, blanked, ion species. Members left off stay.",
        R"({"type":"object","properties":{)" KORVEL_BEAM
        R"(,"voltage":{"type":"number","description":"V"},"current":{"type":"number","description":"A"},)"
        R"("working_distance":{"type":"number","description":"m, the focus"},)"
        R"("horizontal_field_width":{"type":"number","description":"m"},)"
        R"("stigmator":{"type":"array","items":{"type":"number"},"minItems":2,"maxItems":2},)"
        R"("beam_shift":{"type":"array","items":{"type":"number"},"minItems":2,"maxItems":2,"description":"m"},)"
        R"("on":{"type":"boolean"},"blanked":{"type":"boolean"},)"
        R"("species":{"type":"string","enum":["xe","ar","o2","n2","ga"],"description":"ion column only"}},)"
        R"("required":["beam"],"additionalProperties":false})",
        kActingOutput},
    Tool{
        "set_detector", Tier::imaging, false, Shape::acting, "Set a detector",
        "Choose a column's detector and signal and its brightness and contrast (0 to 1).",
        R"({"type":"object","properties":{)" KORVEL_BEAM
        R"(,"detector":{"type":"string","enum":["etd","tld","ice"]},"mode":{"type":"string","enum":["se","bse","si"]},)"
        R"("brightness":{"type":"number"},"contrast":{"type":"number"}},)"
        R"("required":["beam"],"additionalProperties":false})",
        kActingOutput},
    Tool{
        "set_scan", Tier::imaging, false, Shape::acting, "Set the scan",
        "Set a column's scan: dwell time per pixel (s), resolution [width, height] in pixels, line "
        "integration, scan rotation (rad).",
        R"({"type":"object","properties":{)" KORVEL_BEAM
        R"(,"dwell_time":{"type":"number","description":"s"},)"
        R"("resolution":{"type":"array","items":{"type":"integer"},"minItems":2,"maxItems":2},)"
        R"("line_integration":{"type":"integer","minimum":1},"scan_rotation":{"type":"number","description":"rad"}},)"
        R"("required":["beam"],"additionalProperties":false})",
        kActingOutput},
    Tool{"auto_focus", Tier::imaging, false, Shape::acting, "Auto focus",
         "Search the column's focus on its images and set the working distance found.",
         R"({"type":"object","properties":{)" KORVEL_BEAM
         R"(},"required":["beam"],"additionalProperties":false})",
         kActingOutput},
    Tool{"auto_stigmator", Tier::imaging, false, Shape::acting, "Auto stigmator",
         "Search the column's stigmator on its images and set what it found.",
         R"({"type":"object","properties":{)" KORVEL_BEAM
         R"(},"required":["beam"],"additionalProperties":false})",
         kActingOutput},
    Tool{"auto_contrast_brightness", Tier::imaging, false, Shape::acting, "Auto contrast and brightness",
         "Set the column's detector contrast and brightness from its image.",
         R"({"type":"object","properties":{)" KORVEL_BEAM
         R"(},"required":["beam"],"additionalProperties":false})",
         kActingOutput},

    // ---- motion ----
    Tool{
        "move_stage", Tier::motion, false, Shape::acting, "Move the stage",
        "Start a stage move to x, y, z (m), tilt and rotation (rad); relative moves by that much. Axes left off "
        "stay. The move takes time: fast_forward ends it.",
        R"({"type":"object","properties":{"x":{"type":"number","description":"m"},"y":{"type":"number","description":"m"},)"
        R"("z":{"type":"number","description":"m"},"tilt":{"type":"number","description":"rad"},)"
        R"("rotation":{"type":"number","description":"rad"},"relative":{"type":"boolean","default":false}},)"
        R"("additionalProperties":false})",
        kActingOutput},
    Tool{"stop_stage", Tier::motion, true, Shape::acting, "Stop the stage",
         "Stop the stage where it is now. Never waits behind another call.", KORVEL_NO_ARGS, kActingOutput},
    Tool{"home_stage", Tier::motion, false, Shape::acting, "Home the stage",
         "Drive every stage axis to its reference and back.", KORVEL_NO_ARGS, kActingOutput},
    Tool{"link_z", Tier::motion, false, Shape::acting, "Link Z to the working distance",
         "Label the stage height from the electron column's focus, so that z reads the working distance.",
         KORVEL_NO_ARGS, kActingOutput},
    Tool{"needle_insert", Tier::motion, false, Shape::acting, "Insert the needle",
         "Drive the needle in to its park position above the eucentric point.", KORVEL_NO_ARGS,
         kActingOutput},
    Tool{"needle_retract", Tier::motion, false, Shape::acting, "Retract the needle",
         "Withdraw the needle from the chamber.", KORVEL_NO_ARGS, kActingOutput},
    Tool{
        "needle_move", Tier::motion, false, Shape::acting, "Move the needle",
        "Move the inserted needle's tip to x, y, z (m, chamber axes); relative moves by that much.",
        R"({"type":"object","properties":{"x":{"type":"number","description":"m"},"y":{"type":"number","description":"m"},)"
        R"("z":{"type":"number","description":"m"},"relative":{"type":"boolean","default":false}},"additionalProperties":false})",
        kActingOutput},
    Tool{
        "needle_rotate", Tier::motion, false, Shape::acting, "Rotate the needle",
        "Turn the needle about its own axis to this angle (rad).",
        R"({"type":"object","properties":{"rotation":{"type":"number","description":"rad"}},"required":["rotation"],"additionalProperties":false})",
        kActingOutput},
    Tool{"needle_stop", Tier::motion, true, Shape::acting, "Stop the needle",
         "Stop the needle where it is now. Never waits behind another call.", KORVEL_NO_ARGS, kActingOutput},
    Tool{
        "fast_forward", Tier::motion, false, Shape::acting, "Fast forward",
        "Let the simulated time run until processes under way end: all of them, or those named.",
        R"({"type":"object","properties":{"which":{"type":"array","items":{"type":"string","enum":["patterning","stage","needle","gis_heating","vacuum","cryo"]},"description":"left off or empty: every pending process"}},"additionalProperties":false})",
        kActingOutput},
    Tool{
        "reset", Tier::motion, false, Shape::acting, "Reset the episode",
        "Start a scenario afresh: the instrument reset to its start. The same seed and difficulty give the same "
        "start with the same faults. An exam gives no hints and has a time limit.",
        R"({"type":"object","properties":{"scenario":{"type":"string","description":"scenario id, e.g. eucentric"},)"
        R"("seed":{"type":"integer","minimum":0},"difficulty":{"type":"integer","minimum":0,"description":"0: no faults"},)"
        R"("exam":{"type":"boolean","default":false}},"required":["scenario"],"additionalProperties":false})",
        kActingOutput},

    // ---- destructive ----
    Tool{"start_patterning", Tier::destructive, false, Shape::acting, "Mill or deposit patterns",
         "Start milling (or depositing with a gas) a list of patterns with the ion beam; speed scales the "
         "simulated time. fast_forward ends the job.",
         R"({"type":"object","properties":{"patterns":{"type":"array","items":)" KORVEL_PATTERN
         R"(},"speed":{"type":"number","default":1}},"required":["patterns"],"additionalProperties":false})",
         kActingOutput},
    Tool{"stop_patterning", Tier::destructive, true, Shape::acting, "Stop patterning",
         "Stop the patterning job at once. Never waits behind another call.", KORVEL_NO_ARGS, kActingOutput},
    Tool{
        "set_gas", Tier::destructive, false, Shape::acting, "Gas injection",
        "Heat a gas injection crucible, insert or retract its nozzle and open or shut its valve; flow as a "
        "fraction of full flow, temperature setpoint in K.",
        R"({"type":"object","properties":{"gas":{"type":"string","enum":["pt_dep","c_dep","w_dep","ins_dep","enh_etch"]},)"
        R"("heat":{"type":"boolean"},"insert":{"type":"boolean"},"open":{"type":"boolean"},)"
        R"("flow":{"type":"number","minimum":0,"maximum":1},"temperature":{"type":"number","description":"K"}},)"
        R"("required":["gas"],"additionalProperties":false})",
        kActingOutput},
    Tool{
        "sputter_coat", Tier::destructive, false, Shape::acting, "Sputter coat",
        "Sputter a metal coat onto the specimen for a duration (s) at a current (A).",
        R"({"type":"object","properties":{"duration":{"type":"number","description":"s"},"current":{"type":"number","description":"A"}},)"
        R"("required":["duration","current"],"additionalProperties":false})",
        kActingOutput},
    Tool{"lift_out", Tier::destructive, false, Shape::acting, "Weld and lift out",
         "Weld the needle touching a free piece to it and lift the piece out.", KORVEL_NO_ARGS,
         kActingOutput},
    Tool{"place_down", Tier::destructive, false, Shape::acting, "Place down",
         "Weld the piece on the needle where it touches and cut it free of the needle.", KORVEL_NO_ARGS,
         kActingOutput},
    Tool{"vent", Tier::destructive, false, Shape::acting, "Vent the chamber",
         "Let air into the chamber; the columns go off.", KORVEL_NO_ARGS, kActingOutput},
    Tool{"pump", Tier::destructive, false, Shape::acting, "Pump the chamber",
         "Pump the chamber down to vacuum.", KORVEL_NO_ARGS, kActingOutput},
};

#undef KORVEL_BEAM
#undef KORVEL_NO_ARGS
#undef KORVEL_PATTERN

// Indexed by the Tier value cast to a number, so the order must follow the Tier enumerators;
// parse_tiers also turns a name's position here back into its bit.
constexpr std::array<std::string_view, kTierCount> kTierNames{"observe", "imaging", "motion", "destructive"};

// The offset between the kelvin and Celsius scales; set_gas uses it to turn a setpoint in K into
// the degrees Celsius its operation takes.
constexpr double kZeroCelsius = 273.15;

// ---- Tool arguments to command arguments ----

using Object = json::Value::Object;

// A copy of the member named key, or a null Value when args has none, so the command sees null
// rather than a missing key.
json::Value member_or_null(const json::Value& args, std::string_view key) {
    const json::Value* v = args.find(key);
    return v != nullptr ? *v : json::Value();
}

// `args` as they are, with "op" first: tools whose arguments are their operation's members.
json::Value flat_op(std::string_view op, const json::Value& args) {
    // "op" goes in first and the arguments follow in their own order; nothing is renamed or
    // checked, so the output carries exactly what check_members let through.
    Object out{{"op", json::Value(op)}};
    for (const auto& m : args.as_object()) out.push_back(m);
    return json::Value(std::move(out));
}

// {"op": op, key: args[key], "update": {every other member}}.
json::Value update_op(std::string_view op, std::string_view key, const json::Value& args) {
    // The member named key stays at top level and every other member goes into "update", which
    // always ends up last; set_gas reaches it through back(). Example: set_detector
    // {"beam":"ion","contrast":0.4} gives
    // {"op":"set_beam","beam":"ion","update":{"contrast":0.4}}.
    Object update;
    for (const auto& m : args.as_object()) {
        if (m.key != key) update.push_back(m);
    }
    return json::Value(Object{{"op", json::Value(op)},
                              {std::string(key), member_or_null(args, key)},
                              {"update", json::Value(std::move(update))}});
}

// A number converted (a temperature in K to degrees Celsius, a fraction to percent); any other
// value is passed on for the command to refuse in its own words.
json::Value converted(const json::Value& v, double scale, double offset) {
    // Computes v times scale plus offset. Example: a flow of 0.5 with scale 100 and offset 0 gives
    // 50, while a string stays a string.
    if (!v.is_number()) return v;
    return json::Value::floating(v.as_double() * scale + offset);
}

// The operate command takes its operation wrapped once more under "op", so its argument text reads
// {"op":{"op":...}}, the same shape state_now sends for get_state.
std::string operate_args(json::Value op) {
    return json::to_compact(json::Value(Object{{"op", std::move(op)}}));
}

// Builds the operation object for tools served by the operate command, translating names and units
// where the tool and the operation differ. Any tool not caught below is sent under its own name
// with its arguments flat.
json::Value tool_operation(const Tool& tool, const json::Value& args) {
    const std::string_view name = tool.name;
    // Three tools share one operation: the column is the key and whatever else was given is the
    // update, so members left off are not sent and keep their values.
    if (name == "set_beam" || name == "set_detector" || name == "set_scan")
        return update_op("set_beam", "beam", args);
    // The function is the tool name after the five-character "auto_" prefix: auto_focus gives
    // "focus" and auto_contrast_brightness gives "contrast_brightness".
    if (name.starts_with("auto_")) {
        return json::Value(Object{{"op", json::Value("auto_function")},
                                  {"beam", member_or_null(args, "beam")},
                                  {"function", json::Value(name.substr(5))}});
    }
    if (name == "set_gas") {
        json::Value op = update_op("set_gas", "gas", args);
        // back() is the "update" member that update_op puts last; the gas name stays at top level
        // and is not converted.
        for (auto& m : op.as_object().back().value.as_object()) {
            // The schema takes the setpoint in K and the operation wants degrees Celsius, so 300 K
            // is sent as 26.85.
            if (m.key == "temperature") m.value = converted(m.value, 1.0, -kZeroCelsius);
            // A flow given as a fraction becomes percent: 0.25 is sent as 25.
            if (m.key == "flow") m.value = converted(m.value, 100.0, 0.0);
        }
        return op;
    }
    // Renames the members for the operation: duration becomes seconds, and a current in A becomes
    // milliamperes, so 0.002 A is sent as 2. A member left off would go as null, though the schema
    // requires both.
    if (name == "sputter_coat") {
        return json::Value(Object{{"op", json::Value("sputter_coat")},
                                  {"seconds", member_or_null(args, "duration")},
                                  {"current_ma", converted(member_or_null(args, "current"), 1000.0, 0.0)}});
    }
    // The schema's speed default of 1 is written out here, since nothing in this file applies
    // schema defaults to the arguments.
    if (name == "start_patterning") {
        json::Value op = flat_op("start_patterning", args);
        if (args.find("speed") == nullptr) op.as_object().push_back({"speed", json::Value::floating(1.0)});
        return op;
    }
    // A missing "which" is sent as an empty array, which the schema describes as every pending
    // process.
    if (name == "fast_forward") {
        json::Value op = flat_op("fast_forward", args);
        if (args.find("which") == nullptr)
            op.as_object().push_back({"which", json::Value(json::Value::Array{})});
        return op;
    }
    // Tools whose arguments already are the operation's members, such as move_stage or
    // needle_rotate. The argument-less ones send only {"op": name}.
    return flat_op(name, args);
}

// Picks the command that serves a tool and writes its argument text as compact JSON. Arguments
// arrive already passed by check_members, so required members are present, but only their names
// are checked, not their values.
Result<CommandCall, std::string> command_of(const Tool& tool, const json::Value& args) {
    const std::string_view name = tool.name;
    if (name == "get_state")
        return CommandCall{"operate", operate_args(json::Value(Object{{"op", json::Value("get_state")}}))};
    // The image command takes the arguments under "request". When width or height is left off, the
    // schema's default (768 by 512 pixels) is appended after the given members.
    if (name == "grab_image") {
        Object request;
        for (const auto& m : args.as_object()) request.push_back(m);
        if (args.find("width") == nullptr) request.push_back({"width", json::Value::unsigned_integer(768)});
        if (args.find("height") == nullptr) request.push_back({"height", json::Value::unsigned_integer(512)});
        return CommandCall{
            "grab_image",
            json::to_compact(json::Value(Object{{"request", json::Value(std::move(request))}}))};
    }
    if (name == "estimate_patterns") return CommandCall{"estimate_patterns", json::to_compact(args)};
    // Both tools read the training status; score differs only in what reading_result makes of the
    // reply, through score_of.
    if (name == "training_status" || name == "score") return CommandCall{"training_status", "{}"};
    if (name == "thinnest") return CommandCall{"thinnest", "{}"};
    // The scenario goes under "id"; seed, difficulty and exam are passed on only when given,
    // leaving their absence to training_start.
    if (name == "reset") {
        Object start{{"id", member_or_null(args, "scenario")}};
        for (const char* key : {"seed", "difficulty", "exam"}) {
            if (const json::Value* v = args.find(key)) start.push_back({key, *v});
        }
        return CommandCall{"training_start", json::to_compact(json::Value(std::move(start)))};
    }
    // Every remaining tool, meaning the acting ones other than reset, runs as an operation of the
    // operate command.
    return CommandCall{"operate", operate_args(tool_operation(tool, args))};
}

// The tool's input schema, parsed once.
const json::Value& input_schema(const Tool& tool) {
    // Built on the first call and kept for the program's life: one parsed schema per table entry,
    // in table order. value() takes each parse as succeeding, as every schema is a fixed literal
    // in the table.
    static const std::vector<json::Value> schemas = [] {
        std::vector<json::Value> all;
        for (const Tool& t : kTools) all.push_back(json::parse(t.input_schema).value());
        return all;
    }();
    // The index is the tool's position in kTools, found by pointer difference. So tool must refer
    // to an element of kTools itself, as find_tool and tools() give, not to a copy.
    return schemas[static_cast<std::size_t>(&tool - kTools.data())];
}

// The members the schema names and requires: an argument it does not name, or one it requires
// left off, is refused here; the command reads and checks the values themselves.
Result<void, std::string> check_members(const Tool& tool, const json::Value& args) {
    const json::Value& schema = input_schema(tool);
    // Every schema in the table has a "properties" object, which the loop below dereferences; for
    // KORVEL_NO_ARGS it is empty, so any member is refused.
    const json::Value* properties = schema.find("properties");
    for (const auto& m : args.as_object()) {
        if (properties->find(m.key) == nullptr) {
            return "tool " + std::string(tool.name) + " takes no argument `" + m.key + "`";
        }
    }
    // Unknown members are reported before missing ones, and only the first of either. Schemas
    // without a "required" list, such as move_stage and the argument-less ones, skip this step.
    if (const json::Value* required = schema.find("required")) {
        for (const json::Value& key : required->as_array()) {
            if (args.find(key.as_string()) == nullptr) {
                return "tool " + std::string(tool.name) + " needs the argument `" + key.as_string() + "`";
            }
        }
    }
    return {};
}

// ---- Results ----

json::Value text_item(std::string text) {
    // An MCP content item of type text.
    return json::Value(Object{{"type", json::Value("text")}, {"text", json::Value(std::move(text))}});
}

// The value is given twice: as compact JSON text for clients that read only content, and as the
// structured value matching the tool's result schema.
ToolResult structured_result(json::Value structured) {
    ToolResult result;
    result.content.push_back(text_item(json::to_compact(structured)));
    result.structured = std::move(structured);
    return result;
}

// A body that fails to parse becomes an error text carrying the parser's reason.
Result<json::Value, std::string> parse_reply(const Reply& reply) {
    auto tree = json::parse(reply.body);
    if (!tree) return "unreadable reply: " + tree.error().text();
    return std::move(tree).value();
}

// The state now, as its tree, or why not; read here and now for a stop, which waits for nothing.
Result<json::Value, std::string> state_now(const Shared& shared, bool here) {
    // The same text operate_args would build for the get_state operation, written out once as a
    // constant.
    constexpr std::string_view kGetState = R"({"op":{"op":"get_state"}})";
    // `here` picks run_command_here over call_command; a stop passes true so that reading the
    // state before it does not wait behind a running call. The tree is then put in SI units with
    // to_si, the same form acting_result gives the reply it diffs against.
    const Reply reply = here ? run_command_here(shared, "operate", std::string(kGetState))
                             : call_command(shared, "operate", std::string(kGetState));
    if (!reply.ok()) return reply.body;
    KORVEL_ASSIGN_OR_RETURN(json::Value tree, parse_reply(reply));
    return to_si(std::move(tree));
}

// Base64 text of the bytes through OpenSSL's EVP_EncodeBlock, which writes four characters per
// three bytes and pads the last group with '='.
std::string base64(std::string_view bytes) {
    // Room for the encoded text plus the NUL that EVP_EncodeBlock writes after it: 5 bytes take 8
    // characters, so 9 are reserved.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // The returned count leaves out the NUL, so the resize drops it.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The image command's reply (header length, JSON header, grey levels) as a PNG image item and
// the scan settings of the column that took it.
ToolResult image_result(const Reply& reply) {
    const std::string& body = reply.body;
    if (body.size() < 4) return tool_error("an image reply too short to read");
    std::uint32_t n = 0;
    // The first four bytes hold the header length, least significant byte first: the bytes 0x10
    // 0x01 0x00 0x00 give 272.
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(body[static_cast<std::size_t>(i)]);
    // Widened to size_t before the addition, so 4 plus a length near 2^32 does not wrap.
    if (body.size() < 4 + std::size_t{n}) return tool_error("an image reply too short to read");
    // The header is the n bytes starting at offset 4.
    auto header = json::parse(std::string_view(body).substr(4, n));
    if (!header) return tool_error("an unreadable image header: " + header.error().text());
    const json::Value& h = *header;
    image_files::GreyImage image;
    image.width = static_cast<std::uint32_t>(h.find("width")->as_unsigned());
    image.height = static_cast<std::uint32_t>(h.find("height")->as_unsigned());
    // One grey level per byte: a 768 by 512 image carries 393216 bytes after the header, and the
    // check below wants exactly that many, no fewer and no more.
    const std::size_t pixels = std::size_t{image.width} * image.height;
    if (body.size() != 4 + std::size_t{n} + pixels)
        return tool_error("an image reply whose pixels do not match its size");
    // After that check, the rest of the body is exactly width times height bytes.
    image.pixels.assign(body.begin() + 4 + n, body.end());
    const std::string png = image_files::encode_png(image, "");

    const json::Value& beam = *h.find("beam");
    // The column's settings come from the header's state, under the beam's name ("electron" or
    // "ion"). When that entry is missing or not an object, scan stays empty.
    const json::Value* column = h.find("state")->find(beam.as_string());
    Object scan;
    if (column != nullptr && column->is_object()) {
        for (const char* key : {"voltage", "current", "working_distance", "horizontal_field_width",
                                "dwell_time", "line_integration", "resolution", "scan_rotation", "detector",
                                "mode", "brightness", "contrast"}) {
            // Each listed key is put in scan, as null when the column lacks it, so a found column
            // always yields the same set of members.
            scan.push_back({key, member_or_null(*column, key)});
        }
    }
    // One structured value serves both the text item and the structured field, in the shape of
    // grab_image's result schema.
    json::Value structured(Object{{"beam", beam},
                                  {"width", *h.find("width")},
                                  {"height", *h.find("height")},
                                  {"pixel_size", *h.find("pixel_size")},
                                  {"scan", json::Value(std::move(scan))}});
    ToolResult result;
    // The PNG goes first as a base64 image content item, then the settings as a text item.
    result.content.push_back(json::Value(Object{{"type", json::Value("image")},
                                                {"data", json::Value(base64(png))},
                                                {"mimeType", json::Value("image/png")}}));
    result.content.push_back(text_item(json::to_compact(structured)));
    result.structured = std::move(structured);
    return result;
}

// The score of a training status (null while no scenario runs): points out of the maximum and
// the checks passed.
json::Value score_of(const json::Value& status) {
    // Everything stays zero, false or null unless status is an object, so a null status (no
    // scenario running) reports running as false with no points.
    double points = 0.0;
    double max = 0.0;
    std::uint64_t passed = 0;
    std::uint64_t total = 0;
    bool done = false;
    json::Value scenario;
    json::Value evaluation;
    if (status.is_object()) {
        // The scenario comes from info.id; without an info member it stays null.
        if (const json::Value* info = status.find("info")) scenario = member_or_null(*info, "id");
        evaluation = member_or_null(status, "evaluation");
        if (const json::Value* d = evaluation.find("done"); d != nullptr && d->is_bool()) done = d->as_bool();
        // Points and max are sums over the parts of evaluation.score, skipping values that are not
        // numbers: parts {points 2, max 3} and {points 1, max 2} give 3 out of 5.
        if (const json::Value* parts = evaluation.find("score"); parts != nullptr && parts->is_array()) {
            for (const json::Value& part : parts->as_array()) {
                if (const json::Value* p = part.find("points"); p != nullptr && p->is_number())
                    points += p->as_double();
                if (const json::Value* m = part.find("max"); m != nullptr && m->is_number())
                    max += m->as_double();
            }
        }
        // Every check counts toward the total, but only one whose ok is the boolean true counts as
        // passed; a missing or non-boolean ok counts as not passed.
        if (const json::Value* checks = evaluation.find("checks"); checks != nullptr && checks->is_array()) {
            for (const json::Value& check : checks->as_array()) {
                ++total;
                if (const json::Value* ok = check.find("ok"); ok != nullptr && ok->is_bool() && ok->as_bool())
                    ++passed;
            }
        }
    }
    // running depends on status alone, and evaluation is passed on whole so the client sees each
    // part and check.
    return json::Value(Object{{"running", json::Value(status.is_object())},
                              {"scenario", std::move(scenario)},
                              {"done", json::Value(done)},
                              {"points", json::Value::floating(points)},
                              {"max", json::Value::floating(max)},
                              {"checks_passed", json::Value::unsigned_integer(passed)},
                              {"checks_total", json::Value::unsigned_integer(total)},
                              {"evaluation", std::move(evaluation)}});
}

// Dispatches on the tool name over the reading tools. Only get_state's tree is put in SI units,
// the same form acting tools diff; the others are wrapped as they came.
ToolResult reading_result(const Tool& tool, const Reply& reply) {
    auto tree = parse_reply(reply);
    if (!tree) return tool_error(tree.error());
    const std::string_view name = tool.name;
    if (name == "get_state") return structured_result(to_si(std::move(tree).value()));
    if (name == "estimate_patterns")
        return structured_result(json::Value(Object{{"estimates", std::move(tree).value()}}));
    if (name == "training_status")
        return structured_result(json::Value(Object{{"status", std::move(tree).value()}}));
    if (name == "thinnest")
        return structured_result(json::Value(Object{{"thinnest", std::move(tree).value()}}));
    // score is the only reading tool left by now, and its command returned the training status.
    return structured_result(score_of(*tree));
}

// Runs the command: a stop here and now, anything else through the dispatcher. Its texts are
// written in `locale`.
Reply run(const Shared& shared, const Tool& tool, const CommandCall& call, Locale locale) {
    // A stop goes around the dispatcher so that it takes effect while another call is still
    // running.
    if (tool.stop) return run_command_here(shared, call.command, call.args, locale);
    return call_command(shared, call.command, call.args, locale);
}

// Runs an acting tool and reports what it changed rather than the whole state. The state is read
// before the call, the command's reply is taken as the state after, and state_diff compares the
// two. A failed state read, a failed command or an unreadable reply ends the call with an error
// result and no diff.
ToolResult acting_result(const Shared& shared, const Tool& tool, const CommandCall& call, Locale locale) {
    // The state before is read by the same route as the call itself, so a stop does not wait for
    // this read either.
    auto before = state_now(shared, tool.stop);
    if (!before) return tool_error(before.error());
    // A reset starts a new recording: its last start entry is the one it made.
    const std::uint64_t recorded = tool.name == "reset" ? 0 : shared.gateway->recorded_count();
    const Reply reply = run(shared, tool, call, locale);
    if (!reply.ok()) return tool_error(reply.error_text(locale));
    // Read right after the command and before parsing, so the count includes what this call
    // recorded.
    const std::uint64_t recorded_after = shared.gateway->recorded_count();
    auto tree = parse_reply(reply);
    if (!tree) return tool_error(tree.error());
    // The notice is lifted out of the reply and reported on its own; left in, it would appear in
    // the diff as a changed member. It is null when the reply has none.
    json::Value notice = member_or_null(*tree, "notice");
    json::Value after = to_si(std::move(tree).value());
    if (after.is_object()) {
        auto& members = after.as_object();
        std::erase_if(members, [](const json::Value::Member& m) { return m.key == "notice"; });
    }
    // Calls of others that ran meanwhile may have recorded too: the index is of the last entry
    // when this call added any.
    json::Value index =
        recorded_after > recorded ? json::Value::unsigned_integer(recorded_after - 1) : json::Value();
    // Example: 7 entries before and 9 after give index 8, while 7 and 7 give null. After a reset
    // counted from zero, one start entry gives index 0.
    return structured_result(json::Value(Object{{"diff", state_diff(*before, after)},
                                                {"recording_index", std::move(index)},
                                                {"notice", std::move(notice)}}));
}

}  // namespace

// tier must be one of the four Tier values, as the cast indexes kTierNames directly.
std::string_view tier_name(Tier tier) { return kTierNames[static_cast<std::size_t>(tier)]; }

// One character per tier for the set armed when none is given; parse_tiers, unlike this string,
// always adds observe itself.
Tiers default_tiers() { return Tiers("0111"); }

// Reads a comma-separated list of tier names, trimming spaces and tabs around each: "imaging,
// motion" arms observe, imaging and motion. Observe is armed whatever the list says. An empty
// name, from an empty text or a doubled or trailing comma, is refused like any unknown name, and a
// repeated name just sets its bit again.
Result<Tiers, std::string> parse_tiers(std::string_view text) {
    Tiers tiers;
    tiers.set(static_cast<std::size_t>(Tier::observe));
    while (true) {
        const std::size_t comma = text.find(',');
        // When no comma is left, comma is npos and substr takes the rest of the text, the last
        // name.
        std::string_view name = text.substr(0, comma);
        while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
        const auto* found = std::find(kTierNames.begin(), kTierNames.end(), name);
        if (found == kTierNames.end()) {
            return "unknown agent tier \"" + std::string(name) +
                   "\"; the tiers are observe, imaging, motion, destructive";
        }
        tiers.set(static_cast<std::size_t>(found - kTierNames.begin()));
        // Stops after the last name; otherwise the text moves past this comma to the next name.
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return tiers;
}

// Names the armed tiers in Tier order, joined by commas without spaces, a form parse_tiers reads
// back. An empty set gives an empty string.
std::string tiers_text(Tiers tiers) {
    std::string out;
    for (std::size_t i = 0; i < kTierCount; ++i) {
        if (!tiers.test(i)) continue;
        if (!out.empty()) out += ',';
        out += kTierNames[i];
    }
    return out;
}

std::span<const Tool> tools() { return kTools; }

// A linear search over the table. It returns a pointer into kTools, which input_schema needs, or
// nullptr for an unknown name.
const Tool* find_tool(std::string_view name) {
    for (const Tool& tool : kTools) {
        if (tool.name == name) return &tool;
    }
    return nullptr;
}

// Decides which tier a tool counts under. A stop tool takes the first armed tier of imaging,
// motion and destructive, so stopping is offered whenever any tier above observe is armed. With
// only observe armed, a stop has no tier.
std::optional<Tier> tier_of(const Tool& tool, Tiers armed) {
    if (!tool.stop) return tool.tier;
    for (Tier t : {Tier::imaging, Tier::motion, Tier::destructive}) {
        if (armed.test(static_cast<std::size_t>(t))) return t;
    }
    return std::nullopt;
}

// A tool is served when its tier is armed. For a stop, tier_of already returned an armed tier, so
// only its nullopt case refuses it.
bool served(const Tool& tool, Tiers armed) {
    const std::optional<Tier> tier = tier_of(tool, armed);
    return tier && armed.test(static_cast<std::size_t>(*tier));
}

// Turns arguments into a command call without running anything. Non-object arguments are refused
// first, then unknown or missing member names, each with a text naming the tool.
Result<CommandCall, std::string> command_call(const Tool& tool, const json::Value& arguments) {
    if (!arguments.is_object())
        return "tool " + std::string(tool.name) + " takes an object of named arguments";
    KORVEL_TRY(check_members(tool, arguments));
    return command_of(tool, arguments);
}

// An error result whose one content item is the text, with no structured value.
ToolResult tool_error(std::string text) {
    ToolResult result;
    result.content.push_back(text_item(std::move(text)));
    result.error = true;
    return result;
}

// The entry point for a tool call. Argument errors, command failures and unreadable replies all
// come back as error results, with the command's error text written in locale.
ToolResult call_tool(const Shared& shared, const Tool& tool, const json::Value& arguments, Locale locale) {
    auto call = command_call(tool, arguments);
    if (!call) return tool_error(call.error());
    // Acting tools run inside acting_result, which must read the state before the command; the
    // other shapes run here and read the reply afterward.
    if (tool.shape == Shape::acting) return acting_result(shared, tool, *call, locale);
    const Reply reply = run(shared, tool, *call, locale);
    if (!reply.ok()) return tool_error(reply.error_text(locale));
    if (tool.shape == Shape::image) return image_result(reply);
    return reading_result(tool, reply);
}

}  // namespace korvel::mcp
