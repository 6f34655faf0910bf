/*
 * Turns one JSON-RPC text into an Answer. handle parses the text and rejects malformed messages
 * with a null id and the malformed flag. It skips notifications and client responses, then
 * dispatches initialize, ping, tools/list and tools/call. The tools a caller may see and call are
 * filtered through served_tiers, which gives a viewer only the observe tier. A refused tool comes
 * back as a tool result with isError, not as a JSON-RPC error. The only mutable state shared
 * between calls is viewer_rendering_, an atomic flag that lets one viewer image render at a time.
 */
#include "app/mcp/protocol.hpp"

#include <array>
#include <exception>
#include <memory>
#include <utility>

#include "json/parser.hpp"
#include "json/writer.hpp"
#include "rpc/service.hpp"

namespace korvel::mcp {

namespace {

using Object = json::Value::Object;

// JSON-RPC's error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;

// kProtocolVersion comes first. A listed revision the client asks for is echoed back by
// initialize; any other request gets kProtocolVersion.
constexpr std::array<std::string_view, 3> kVersions{kProtocolVersion, "2025-06-18", "2025-03-26"};

constexpr std::string_view kInstructions =
    "Korvel simulates a dual-beam FIB-SEM: an electron and an ion column over a motorised stage, a 3-D "
    "specimen that mills, deposits and lifts out, gas injection and a needle. Every argument and value is in "
    "SI units (m, s, V, A, rad, Pa, K). Start an episode with reset (a scenario id, a seed, a difficulty), look "
    "with get_state and grab_image, act, let moves and processes finish with fast_forward, and read score. "
    "Every acting tool answers with the state diff and the index of its recording entry. Tools come in tiers "
    "(observe, imaging, motion, destructive); an operator arms them.";

json::Value error_object(int code, std::string message) {
    return json::Value(
        Object{{"code", json::Value::signed_integer(code)}, {"message", json::Value(std::move(message))}});
}

// The id is echoed exactly as the request gave it, whether string or integer.
std::string response(const json::Value& id, json::Value result) {
    return json::to_compact(
        json::Value(Object{{"jsonrpc", json::Value("2.0")}, {"id", id}, {"result", std::move(result)}}));
}

std::string error_response(const json::Value& id, int code, std::string message) {
    return json::to_compact(json::Value(Object{{"jsonrpc", json::Value("2.0")},
                                               {"id", id},
                                               {"error", error_object(code, std::move(message))}}));
}

// The id is JSON null because no valid id could be read from the message.
Answer malformed(int code, std::string message) {
    return Answer{error_response(json::Value(), code, std::move(message)), true};
}

// An id is a string or an integer.
bool valid_id(const json::Value& id) {
    // Floating-point numbers, booleans and null are rejected. An integer id may be of either
    // integer kind.
    return id.is_string() || id.kind() == json::Value::Kind::unsigned_integer ||
           id.kind() == json::Value::Kind::negative_integer;
}

json::Value tool_entry(const Tool& tool, Tier tier) {
    // The hints follow the tool's own tier, so only observe-tier tools are marked read-only. _meta
    // instead carries `tier`, the tier the tool is served under.
    const bool reads = tool.tier == Tier::observe;
    Object annotations{{"title", json::Value(tool.title)},
                       {"readOnlyHint", json::Value(reads)},
                       {"destructiveHint", json::Value(tool.tier == Tier::destructive)},
                       {"openWorldHint", json::Value(false)}};
    // The idempotent hint is added only for tools with `stop` set.
    if (tool.stop) annotations.push_back({"idempotentHint", json::Value(true)});
    return json::Value(Object{
        {"name", json::Value(tool.name)},
        {"title", json::Value(tool.title)},
        {"description", json::Value(tool.description)},
        {"inputSchema", json::parse(tool.input_schema).value()},
        {"outputSchema", json::parse(tool.output_schema).value()},
        {"annotations", json::Value(std::move(annotations))},
        {"_meta", json::Value(Object{{"korvel/tier", json::Value(tier_name(tier))}})},
    });
}

json::Value result_object(ToolResult result) {
    Object out{{"content", json::Value(std::move(result.content))}};
    // structuredContent is present only when the tool gave one, and isError always comes last.
    if (result.structured) out.push_back({"structuredContent", std::move(*result.structured)});
    out.push_back({"isError", json::Value(result.error)});
    return json::Value(std::move(out));
}

// Why `tool` is not served to this caller: its tier, and what would serve it.
std::string refusal(const Tool& tool, Tiers armed, Caller caller) {
    const std::string name(tool.name);
    // A viewer's refusal names the tier that tier_of gives among the armed tiers, or "motion" when
    // it gives none.
    if (caller.viewer) {
        const std::optional<Tier> tier = tier_of(tool, armed);
        return "tool " + name + " is in the " + std::string(tier ? tier_name(*tier) : "motion") +
               " tier; the viewer token is served the observe tier only";
    }
    // A tool with `stop` set for which tier_of finds no armed tier gets its own message, listing
    // what is armed.
    if (tool.stop && !tier_of(tool, armed)) {
        return "tool " + name + " is in the lowest acting tier armed, and no acting tier is armed (armed: " +
               tiers_text(armed) + ")";
    }
    return "tool " + name + " is in the " + std::string(tier_name(tool.tier)) +
           " tier, which is not armed (armed: " + tiers_text(armed) +
           "); an operator arms it with --agent-tiers or KORVEL_AGENT_TIERS";
}

}  // namespace

bool supported_protocol_version(std::string_view version) {
    for (std::string_view v : kVersions) {
        if (v == version) return true;
    }
    return false;
}

// An operator is served every armed tier. A viewer is served a set holding only observe, whatever
// is armed.
Tiers Server::served_tiers(Caller caller) const {
    if (!caller.viewer) return armed_;
    Tiers observe;
    observe.set(static_cast<std::size_t>(Tier::observe));
    return observe;
}

Answer Server::handle(std::string_view message, Caller caller) const {
    auto parsed = json::parse(message);
    if (!parsed) return malformed(kParseError, "Parse error: " + parsed.error().text());
    const json::Value& m = *parsed;
    // Batches are refused outright, so one message produces at most one response.
    if (m.is_array()) return malformed(kInvalidRequest, "Invalid Request: batches are not taken");
    if (!m.is_object()) return malformed(kInvalidRequest, "Invalid Request: a message is a JSON object");
    const json::Value* version = m.find("jsonrpc");
    if (version == nullptr || !version->is_string() || version->as_string() != "2.0")
        return malformed(kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\"");
    const json::Value* id = m.find("id");
    const json::Value* method = m.find("method");
    // A message without a method counts as a client's response only if it has an id and a result
    // or error; otherwise it is malformed.
    if (method == nullptr) {
        // A client's response to a request of ours: the server sends none, so nothing to do.
        if (id != nullptr && (m.find("result") != nullptr || m.find("error") != nullptr)) return Answer{};
        return malformed(kInvalidRequest, "Invalid Request: no method");
    }
    if (!method->is_string()) return malformed(kInvalidRequest, "Invalid Request: method must be a string");
    // Notifications (initialized, cancelled, ...) need no answer.
    if (id == nullptr) return Answer{};
    if (!valid_id(*id))
        return malformed(kInvalidRequest, "Invalid Request: id must be a string or an integer");

    const json::Value* params = m.find("params");
    // From here on the id is valid, so each error is an ordinary response with malformed false.
    if (params != nullptr && !params->is_object())
        return Answer{error_response(*id, kInvalidParams, "Invalid params: params must be an object"), false};
    // Missing params act as an empty object, so p.find can be called without a null check.
    static const json::Value kNoParams = json::Value(Object{});
    const json::Value& p = params != nullptr ? *params : kNoParams;
    const std::string& name = method->as_string();
    try {
        if (name == "initialize") {
            const json::Value* asked = p.find("protocolVersion");
            // For example, a client asking for "2025-06-18" gets that revision back, while one
            // asking for "2024-11-05" gets kProtocolVersion.
            const std::string_view agreed =
                asked != nullptr && asked->is_string() && supported_protocol_version(asked->as_string())
                    ? std::string_view(asked->as_string())
                    : kProtocolVersion;
            return Answer{
                response(
                    *id,
                    json::Value(Object{
                        {"protocolVersion", json::Value(agreed)},
                        {"capabilities",
                         json::Value(
                             Object{{"tools", json::Value(Object{{"listChanged", json::Value(false)}})}})},
                        {"serverInfo", json::Value(Object{{"name", json::Value("korvel")},
                                                          {"title", json::Value("Korvel FIB-SEM simulator")},
                                                          {"version", json::Value("0.1.0")}})},
                        {"instructions", json::Value(kInstructions)},
                    })),
                false};
        }
        if (name == "ping") return Answer{response(*id, json::Value(Object{})), false};
        // initialize and ping are answered before tiers are consulted, so a viewer can always
        // start a session and ping.
        const Tiers tiers = served_tiers(caller);
        if (name == "tools/list") {
            json::Value::Array list;
            for (const Tool& tool : tools()) {
                // Each listed tool carries the tier it is served under for this caller.
                if (served(tool, tiers)) list.push_back(tool_entry(tool, *tier_of(tool, tiers)));
            }
            return Answer{response(*id, json::Value(Object{{"tools", json::Value(std::move(list))}})), false};
        }
        if (name == "tools/call") {
            const json::Value* tool_name = p.find("name");
            if (tool_name == nullptr || !tool_name->is_string())
                return Answer{
                    error_response(*id, kInvalidParams, "Invalid params: name must be a tool's name"), false};
            // An unknown name is a JSON-RPC error. A known tool outside the served tiers is
            // answered below as a tool result, so the client reads the refusal text.
            const Tool* tool = find_tool(tool_name->as_string());
            if (tool == nullptr)
                return Answer{error_response(*id, kInvalidParams, "Unknown tool: " + tool_name->as_string()),
                              false};
            if (!served(*tool, tiers))
                return Answer{response(*id, result_object(tool_error(refusal(*tool, armed_, caller)))),
                              false};
            const json::Value* arguments = p.find("arguments");
            static const json::Value kNoArguments = json::Value(Object{});
            // A null arguments member counts as absent. A non-object value is passed to the tool
            // as it is.
            const json::Value& args =
                arguments != nullptr && !arguments->is_null() ? *arguments : kNoArguments;
            // The viewer watches, it does not load the renderer for the trainee: its images are
            // capped in size and made one at a time, as on the other doors.
            std::shared_ptr<void> viewer_image;
            // Only image-shaped tools called by a viewer are limited here.
            if (caller.viewer && tool->shape == Shape::image) {
                const auto too_large = [&](const char* side) {
                    const json::Value* v = args.is_object() ? args.find(side) : nullptr;
                    // A missing or non-numeric side passes this check. A numeric side is compared
                    // as a double, so any value even slightly above rpc::kViewerImageSide is
                    // refused.
                    return v != nullptr && v->is_number() && v->as_double() > rpc::kViewerImageSide;
                };
                if (too_large("width") || too_large("height"))
                    return Answer{response(*id, result_object(tool_error(std::string(catalogue_text(
                                                    rpc::kViewerImageSizeText, caller.locale))))),
                                  false};
                bool idle = false;
                // compare_exchange_strong sets the flag only when it was false. A second viewer
                // image requested while one renders is refused, not queued.
                if (!viewer_rendering_.compare_exchange_strong(idle, true))
                    return Answer{response(*id, result_object(tool_error(std::string(catalogue_text(
                                                    rpc::kViewerOneImageText, caller.locale))))),
                                  false};
                // A null shared_ptr with a deleter still runs the deleter on destruction. The flag
                // is therefore cleared when viewer_image leaves scope, after call_tool returns or
                // throws.
                viewer_image = std::shared_ptr<void>(
                    nullptr, [flag = &viewer_rendering_](void*) { flag->store(false); });
            }
            return Answer{response(*id, result_object(call_tool(shared_, *tool, args, caller.locale))),
                          false};
        }
    } catch (const std::exception& e) {
        // Any std::exception from the dispatch becomes an internal error carrying its message,
        // answered against the request's id.
        return Answer{error_response(*id, kInternalError, std::string("Internal error: ") + e.what()), false};
    }
    // Reached by any method other than the four served, for example resources/list.
    return Answer{error_response(*id, kMethodNotFound, "Method not found: " + name), false};
}

}  // namespace korvel::mcp
