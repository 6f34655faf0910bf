/*
 * Turns a decoder's failure into an INTERNAL status naming the field path, reads a string field
 * holding JSON text as a value, and wraps a command's JSON in a JsonReply.
 */
#include "rpc/session_wire.hpp"

#include <utility>

#include "json/parser.hpp"

namespace korvel::rpc {

Status decode_failure(const proto::DecodeError& error) {
    std::string field;
    // Joins the path's field names from its last entry to its first with dots, so entries with
    // fields application then patterns give "patterns.application".
    for (auto it = error.path.rbegin(); it != error.path.rend(); ++it) {
        if (!field.empty()) field += '.';
        field += it->second;
    }
    Status status = internal_error(error.text());
    status.field = std::move(field);
    return status;
}

Result<json::Value, Status> json_text_value(std::string_view key, std::string_view text) {
    Result<json::Value, json::JsonError> tree = json::parse_tree(text);
    if (!tree) return invalid_argument(std::string(key), std::string(key) + ": " + tree.error().text());
    return std::move(tree).value();
}

std::string encode_json_reply(std::string json) {
    std::string out;
    proto::encode(proto::JsonReply{std::move(json)}, out);
    return out;
}

}  // namespace korvel::rpc
