// The agents' tools in process: the tiers, the table's schemas, each tool's mapping onto its
// command, the state diff and SI conversion, and the JSON-RPC answers that need no transport.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/runtime.hpp"
#include "app/mcp/protocol.hpp"
#include "app/mcp/state_diff.hpp"
#include "app/mcp/tools.hpp"
#include "json/parser.hpp"
#include "json/scenario.hpp"
#include "json/writer.hpp"

namespace korvel::mcp {
namespace app_mcp_test {
namespace {

// Parses the text as JSON; if parsing fails, it records a non-fatal failure naming the text and
// returns a default json::Value, so the calling test still runs to its end.
json::Value parsed(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? std::move(v).value() : json::Value();
}

// Each case passes through parse_tiers and then tiers_text. The output always includes observe
// ("destructive" gives "observe,destructive"), trims spaces, drops duplicates and writes tiers in
// a fixed order. An empty list, a trailing comma, a different letter case or an unknown name are
// all refused.
TEST(McpTiers, ParseArmsObserveAlwaysAndRefusesUnknownNames) {
    struct Case {
        std::string_view text;
        // nullopt means parse_tiers must fail for this text.
        std::optional<std::string_view> armed;  // as tiers_text writes it; none: refused
    };
    const Case cases[] = {
        {"observe,imaging,motion", "observe,imaging,motion"},
        {"destructive", "observe,destructive"},
        {" motion , imaging ", "observe,imaging,motion"},
        {"observe,observe", "observe"},
        {"", std::nullopt},
        {"observe,", std::nullopt},
        {"Motion", std::nullopt},
        {"hardware", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto tiers = parse_tiers(c.text);
        // An ASSERT rather than an EXPECT, so *tiers below is only read when parsing succeeded.
        ASSERT_EQ(tiers.ok(), c.armed.has_value()) << c.text;
        if (c.armed) {
            EXPECT_EQ(tiers_text(*tiers), *c.armed) << c.text;
        }
    }
    EXPECT_EQ(tiers_text(default_tiers()), "observe,imaging,motion");
    // The refusal text for an unknown name must list all four tier names, comma-separated.
    EXPECT_NE(parse_tiers("hardware").error().find("observe, imaging, motion, destructive"),
              std::string::npos);
}

// stop_patterning has no fixed tier; its tier follows what is armed. With observe, imaging and
// destructive armed, it lands in imaging. With only destructive (plus the implied observe), it
// lands in destructive. With observe alone it has no tier, so it is not served.
TEST(McpTiers, StopsSitInTheLowestActingTierArmed) {
    const Tool& stop = *find_tool("stop_patterning");
    EXPECT_EQ(tier_of(stop, *parse_tiers("observe,imaging,destructive")), Tier::imaging);
    EXPECT_EQ(tier_of(stop, *parse_tiers("destructive")), Tier::destructive);
    EXPECT_EQ(tier_of(stop, *parse_tiers("observe")), std::nullopt);
    EXPECT_FALSE(served(stop, *parse_tiers("observe")));
    EXPECT_TRUE(served(stop, *parse_tiers("motion")));
    // Everything else keeps its own tier.
    EXPECT_FALSE(served(*find_tool("start_patterning"), default_tiers()));
    EXPECT_TRUE(served(*find_tool("grab_image"), *parse_tiers("observe")));
}

// Checks every tool in the table. Looking it up by name must give back the same entry. Both
// schemas must be objects. The input schema must have properties, and every name under required
// must be one of them.
TEST(McpTools, EverySchemaIsAnObjectWhoseRequiredMembersItNames) {
    for (const Tool& tool : tools()) {
        SCOPED_TRACE(tool.name);
        EXPECT_EQ(find_tool(tool.name), &tool);
        const json::Value input = parsed(tool.input_schema);
        const json::Value output = parsed(tool.output_schema);
        EXPECT_EQ(input.find("type")->as_string(), "object");
        EXPECT_EQ(output.find("type")->as_string(), "object");
        const json::Value* properties = input.find("properties");
        ASSERT_NE(properties, nullptr);
        if (const json::Value* required = input.find("required")) {
            for (const json::Value& key : required->as_array())
                EXPECT_NE(properties->find(key.as_string()), nullptr);
        }
        EXPECT_FALSE(tool.description.empty());
    }
}

// Each kind of mapping once: the command and its arguments exactly as the page would send them.
TEST(McpTools, ArgumentsBecomeTheCommandsOwnInSiUnits) {
    struct Case {
        std::string_view tool;
        std::string_view arguments;
        std::string_view command;
        std::string_view args;
    };
    // The expected args are compared as exact strings, so member order and number format both
    // count ("seconds":30 stays an integer, "flow":50.0 does not). Tools also fill in defaults:
    // fast_forward gets "which":[], start_patterning gets "speed":1.0, and grab_image gets 768 by
    // 512. reset renames scenario to id. Worked numbers: 313.15 − 273.15 = 40.0, 0.5 × 100 = 50.0,
    // and 0.02 × 1000 = 20.0.
    const Case cases[] = {
        {"get_state", "{}", "operate", R"({"op":{"op":"get_state"}})"},
        {"move_stage", R"({"x":0.001,"relative":true})", "operate",
         R"({"op":{"op":"move_stage","x":0.001,"relative":true}})"},
        {"set_detector", R"({"beam":"ion","contrast":0.6})", "operate",
         R"({"op":{"op":"set_beam","beam":"ion","update":{"contrast":0.6}}})"},
        {"auto_stigmator", R"({"beam":"electron"})", "operate",
         R"({"op":{"op":"auto_function","beam":"electron","function":"stigmator"}})"},
        // Kelvin to degrees Celsius, a fraction to percent, amperes to milliamperes.
        {"set_gas", R"({"gas":"pt_dep","temperature":313.15,"flow":0.5})", "operate",
         R"({"op":{"op":"set_gas","gas":"pt_dep","update":{"temperature":40.0,"flow":50.0}}})"},
        {"sputter_coat", R"({"duration":30,"current":0.02})", "operate",
         R"({"op":{"op":"sputter_coat","seconds":30,"current_ma":20.0}})"},
        {"fast_forward", "{}", "operate", R"({"op":{"op":"fast_forward","which":[]}})"},
        {"start_patterning", R"({"patterns":[]})", "operate",
         R"({"op":{"op":"start_patterning","patterns":[],"speed":1.0}})"},
        {"grab_image", R"({"beam":"ion"})", "grab_image",
         R"({"request":{"beam":"ion","width":768,"height":512}})"},
        {"reset", R"({"scenario":"eucentric","seed":7,"exam":true})", "training_start",
         R"({"id":"eucentric","seed":7,"exam":true})"},
        {"score", "{}", "training_status", "{}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        const auto call = command_call(*find_tool(c.tool), parsed(c.arguments));
        ASSERT_TRUE(call.ok()) << call.error();
        EXPECT_EQ(call->command, c.command);
        EXPECT_EQ(call->args, c.args);
    }
}

// These tools must refuse with the exact texts shown: an argument the tool does not take, a
// required argument left out, and arguments that are not an object.
TEST(McpTools, UnknownOrMissingArgumentsAreRefusedBeforeAnyCommand) {
    struct Case {
        std::string_view tool;
        std::string_view arguments;
        std::string_view text;
    };
    const Case cases[] = {
        {"move_stage", R"({"x":0.001,"speed":2})", "tool move_stage takes no argument `speed`"},
        {"set_beam", R"({"voltage":5000})", "tool set_beam needs the argument `beam`"},
        {"get_state", "[]", "tool get_state takes an object of named arguments"},
    };
    for (const Case& c : cases) {
        const auto call = command_call(*find_tool(c.tool), parsed(c.arguments));
        ASSERT_FALSE(call.ok()) << c.tool;
        EXPECT_EQ(call.error(), c.text);
    }
}

// Per the expected output, leaves are reported by dotted path. Arrays of equal length are compared
// element by element: [1536,1024] → [768,1024] reports only resolution[0]. An array whose length
// changes, like pending, is reported whole. A member that disappears (gone) is reported with after
// null, placed after the members of the after state. The new member "new":null gives no entry.
TEST(McpStateDiff, LeavesAndSameLengthArraysByPathAChangedLengthWhole) {
    const json::Value before = parsed(
        R"({"stage":{"x":0.0,"y":1.0},"moving":false,"resolution":[1536,1024],"pending":[],"gone":1,"gis":[{"open":false}]})");
    const json::Value after = parsed(
        R"({"stage":{"x":0.5,"y":1.0},"moving":true,"resolution":[768,1024],"pending":["stage"],"gis":[{"open":true}],"new":null})");
    EXPECT_EQ(json::to_compact(state_diff(before, after)),
              R"([{"member":"stage.x","before":0.0,"after":0.5},)"
              R"({"member":"moving","before":false,"after":true},)"
              R"({"member":"resolution[0]","before":1536,"after":768},)"
              R"({"member":"pending","before":[],"after":["stage"]},)"
              R"({"member":"gis[0].open","before":false,"after":true},)"
              R"({"member":"gone","before":1,"after":null}])");
    // Two equal states give an empty array, not a missing value.
    EXPECT_EQ(json::to_compact(state_diff(after, after)), "[]");
}

// Only the temperature and flow members in systems and gis are converted. −180 + 273.15 gives
// 93.14999999999998 in floating point, and 50 % becomes 0.5. The pressure, flux and top-level
// temperature stay as they are. Because the comparison is on exact text, the float rounding must
// match.
TEST(McpStateDiff, CelsiusAndPercentBecomeKelvinAndFractions) {
    const json::Value state =
        parsed(R"({"systems":{"stage_temperature":-180.0,"chamber_pressure":0.0002},)"
               R"("gis":[{"temperature":22.0,"setpoint":40.0,"flow":50.0,"flux":0.3}],"temperature":5.0})");
    EXPECT_EQ(json::to_compact(to_si(state)),
              R"({"systems":{"stage_temperature":93.14999999999998,"chamber_pressure":0.0002},)"
              R"("gis":[{"temperature":295.15,"setpoint":313.15,"flow":0.5,"flux":0.3}],"temperature":5.0})");
}

// What the protocol answers without a tool running: the version agreed, notifications and
// responses left unanswered, the JSON-RPC errors.
TEST(McpProtocol, VersionsNotificationsAndErrors) {
    // No case here runs a tool, so an empty Shared is enough.
    const Server server(Shared{}, default_tiers());
    const auto answer = [&](std::string_view message) { return server.handle(message, Caller{}); };
    // Reads result, then the given member, from an answer's body. It gives "missing" when either
    // is absent. It is only called on answers that carry a body.
    const auto member = [](const Answer& a, std::string_view path) {
        json::Value v = parsed(*a.body);
        const json::Value* at = &v;
        for (std::string_view key : {std::string_view("result"), path})
            at = at != nullptr ? at->find(key) : nullptr;
        return at != nullptr ? json::to_compact(*at) : std::string("missing");
    };
    // A version the server supports is echoed back. An unknown version is answered with the
    // server's own version instead.
    EXPECT_EQ(
        member(
            answer(
                R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"),
            "protocolVersion"),
        R"("2025-06-18")");
    EXPECT_EQ(
        member(
            answer(
                R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})"),
            "protocolVersion"),
        R"("2025-11-25")");
    // Notifications, and a response with no method, must get no body and must not count as
    // malformed.
    for (std::string_view silent :
         {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
          R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})",
          R"({"jsonrpc":"2.0","id":9,"result":{}})"}) {
        const Answer a = answer(silent);
        EXPECT_FALSE(a.body.has_value()) << silent;
        EXPECT_FALSE(a.malformed) << silent;
    }
    struct Case {
        std::string_view message;
        bool malformed;
        std::string_view reply;
    };
    // An id that is null or not an integer gives −32600 with a null reply id and is marked
    // malformed. An unknown method (−32601) and a tools/call with no name (−32602) get errors but
    // are not malformed. A negative integer id is valid: ping answers with an empty result.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", true,
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: id must be a string or an integer"}})"},
        {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", true,
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: id must be a string or an integer"}})"},
        {R"({"jsonrpc":"2.0","id":"a","method":"prompts/list"})", false,
         R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"Method not found: prompts/list"}})"},
        {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"arguments":{}}})", false,
         R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Invalid params: name must be a tool's name"}})"},
        {R"({"jsonrpc":"2.0","id":-4,"method":"ping"})", false, R"({"jsonrpc":"2.0","id":-4,"result":{}})"},
    };
    for (const Case& c : cases) {
        const Answer a = answer(c.message);
        EXPECT_EQ(a.malformed, c.malformed) << c.message;
        EXPECT_EQ(a.body.value_or(""), c.reply);
    }
}

// The stops run on the caller's thread: with every lane of the runtime held by other work (where
// any other tool's command would queue), a stop is still answered, with its diff.
TEST(McpStops, AnsweredWithEveryLaneOfTheRuntimeBusy) {
    const Shared shared{
        std::shared_ptr<Gateway>(new Gateway(Gateway::create_default(json::builtin_catalogue()))),
        std::make_shared<StatusText>("")};
    // Starts a move first, so the stage is moving when the stop arrives and the stop's diff shows
    // moving going from true to false.
    ASSERT_FALSE(call_tool(shared, *find_tool("move_stage"), parsed(R"({"x":0.002})")).error);
    std::promise<void> gate;
    const std::shared_future<void> open = gate.get_future().share();
    Runtime& runtime = Runtime::instance();
    const auto hold = [open] { open.wait(); };
    // Starts one more task than there are workers (note the <=), so every lane is held and at
    // least one task waits in the queue. The same is done for blocking threads, plus three quick
    // tasks.
    for (std::size_t i = 0; i <= runtime.workers(); ++i) runtime.spawn(hold);
    for (std::size_t i = 0; i <= runtime.blocking_threads(); ++i) runtime.spawn_blocking(hold);
    for (int i = 0; i < 3; ++i) runtime.spawn_quick(hold);
    // Runs the stop on its own thread, so this thread can give up waiting instead of hanging with
    // it.
    auto stop = std::async(std::launch::async, [&shared] {
        return call_tool(shared, *find_tool("stop_stage"), json::Value(json::Value::Object{}));
    });
    // Only a guard against hanging for ever: a stop that queued would never be answered.
    const bool answered = stop.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // The gate is opened before the ASSERT. A failed wait still releases the held tasks, and the
    // runtime's lanes are freed for the tests that follow.
    gate.set_value();
    ASSERT_TRUE(answered);
    const ToolResult result = stop.get();
    // On an error, the first content item is printed to show why.
    ASSERT_FALSE(result.error) << json::to_compact(result.content[0]);
    const std::string diff = json::to_compact(*result.structured);
    EXPECT_NE(diff.find(R"({"member":"moving","before":true,"after":false})"), std::string::npos) << diff;
}

}  // namespace
}  // namespace app_mcp_test
}  // namespace korvel::mcp
