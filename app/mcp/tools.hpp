#pragma once
// The agents' tools: one table that maps every tool onto the page's commands (the same
// handlers the window and the gRPC service run, so their checks, texts, serialisation and
// recording are theirs), grouped in safety tiers.
//
// A tool's arguments are in SI units (m, s, V, A, rad, K); the table turns them into the
// command's own arguments. What a tool adds to its command: the tier check, the state diff of
// an acting tool (each changed member of the state, before and after) with the index of the
// recording entry it made, and the episode tools (a scenario reset with a seed, the score).

#include <bitset>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/shared.hpp"
#include "core/base/result.hpp"
#include "json/value.hpp"

namespace korvel::mcp {

// The safety tiers, from the harmless up: reading, the columns and detectors, stage and needle
// motion, and what changes the specimen or the chamber (milling, gas, coating, welding, venting).
enum class Tier : std::uint8_t { observe, imaging, motion, destructive };
inline constexpr std::size_t kTierCount = 4;

// Which tiers are armed.
using Tiers = std::bitset<kTierCount>;

// "observe", "imaging", "motion", "destructive".
std::string_view tier_name(Tier tier);
// observe, imaging and motion: what an agent may do unless an operator arms more.
Tiers default_tiers();
// A comma-separated list of tier names ("observe,imaging"); white space around a name is
// ignored. Observe is always armed: nothing can act without seeing.
Result<Tiers, std::string> parse_tiers(std::string_view text);
// The armed tiers as the option writes them, lowest first ("observe,imaging,motion").
std::string tiers_text(Tiers tiers);

// What a tool does with its command's answer.
enum class Shape : std::uint8_t {
    reading,  // an observe tool: the command's JSON as the structured content
    image,    // grab_image: a PNG image and the scan settings
    acting,   // a change: the state diff, the recording entry's index, any notice
};

struct Tool {
    std::string_view name;
    Tier tier;
    // One of the stops: served in the lowest acting tier that is armed (see `tier_of`) and run
    // on the calling thread at once, never behind another call.
    bool stop;
    Shape shape;
    std::string_view title;
    std::string_view description;
    std::string_view input_schema;   // JSON text
    std::string_view output_schema;  // JSON text; every tool has one
};

std::span<const Tool> tools();
const Tool* find_tool(std::string_view name);

// The tier `tool` is served in with `armed`: its own, or for a stop the lowest acting tier
// armed; nothing when a stop finds no acting tier armed.
std::optional<Tier> tier_of(const Tool& tool, Tiers armed);
// Whether `tool` is served to a caller with `armed` tiers.
bool served(const Tool& tool, Tiers armed);

// The page command a tool runs and its argument object as text.
struct CommandCall {
    std::string command;
    std::string args;
};

// The command call for a tool's arguments, or the refusal of an argument the tool does not
// take, misses or cannot convert.
Result<CommandCall, std::string> command_call(const Tool& tool, const json::Value& arguments);

// A tool's result, as MCP's CallToolResult takes it.
struct ToolResult {
    // The content items (text or image), each a JSON object.
    json::Value::Array content;
    // The structured content, matching the tool's output schema; none on an error.
    std::optional<json::Value> structured;
    bool error = false;
};

// A failed call: one text item and the error flag.
ToolResult tool_error(std::string text);

// Calls `tool` with `arguments`: runs its command (a stop on this thread at once, the others
// where the dispatcher places them, waiting for the reply) and shapes the result. Never called
// on a thread of the runtime, whose tasks it may wait for. A refusal reads in `locale`.
ToolResult call_tool(const Shared& shared, const Tool& tool, const json::Value& arguments,
                     Locale locale = Locale::zh_CN);

}  // namespace korvel::mcp
