#pragma once
// The wire side of korvel.v1.Session's calls that run page commands: a request message read
// straight into the command's argument object by a table of its fields, and the JsonReply that
// carries a command's JSON reply back.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "json/value.hpp"
#include "rpc/status.hpp"

namespace korvel::rpc {

// How a request field becomes a member of the argument object.
enum class ArgKind : std::uint8_t {
    string,     // string   -> JSON string
    uint64,     // uint64   -> JSON unsigned integer
    number,     // double   -> JSON number
    boolean,    // bool     -> true or false
    json_text,  // string holding JSON text -> that value (a recording, a list of items)
};

struct ArgField {
    std::uint32_t number;  // the field's number in korvel.proto
    std::string_view key;  // the argument's name, as the page command reads it
    ArgKind kind;
    // Left out of the object when the request does not carry it (a proto3 `optional` field).
    // Other fields stand in the object with their value or proto3's default (0, false, ""), so
    // the page command's own checks see them; a JSON text that is not sent is left out, and the
    // command then names it as missing.
    bool optional = false;
};

// Reads `bytes` as the message `message` whose fields are `fields`; fields not in the table are
// skipped, as proto3 readers do. A message that does not decode is INTERNAL with the decoder's
// text; a JSON text that does not parse is INVALID_ARGUMENT about its field.
Result<json::Value, Status> decode_args(std::string_view bytes, std::string_view message,
                                        std::span<const ArgField> fields);

// JsonReply {json = 1}.
std::string encode_json_reply(std::string_view json);

}  // namespace korvel::rpc
