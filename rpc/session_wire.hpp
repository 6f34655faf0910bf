#pragma once
// The wire side of korvel.v1.Session's calls that run page commands: a request's decoding
// failure, a field that holds JSON text read as its value, and the JsonReply that carries a
// command's JSON reply back.

#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "json/value.hpp"
#include "rpc/status.hpp"
#include "rpc/wire.hpp"

namespace korvel::rpc {

// INTERNAL with the decoder's text, about the field it failed in ("patterns.application").
Status decode_failure(const proto::DecodeError& error);

// A string field that holds JSON text becomes that value; INVALID_ARGUMENT about it otherwise
// ("<key>: <the parser's text>").
Result<json::Value, Status> json_text_value(std::string_view key, std::string_view text);

// JsonReply {json = 1}.
std::string encode_json_reply(std::string json);

}  // namespace korvel::rpc
