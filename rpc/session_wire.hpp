#pragma once
// The wire side of korvel.v1.Session's calls that run page commands: a request message, decoded
// by the one decoder, becomes the command's argument object, field by field through its table;
// the JsonReply carries a command's JSON reply back.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "core/base/result.hpp"
#include "json/value.hpp"
#include "rpc/status.hpp"
#include "rpc/wire.hpp"

namespace korvel::rpc {

// INTERNAL with the decoder's text, about the field it failed in ("patterns.application").
Status decode_failure(const proto::DecodeError& error);

namespace detail {

// A string field that holds JSON text becomes that value; INVALID_ARGUMENT about it otherwise.
Result<json::Value, Status> json_text_value(std::string_view key, std::string_view text);

json::Value arg_value(const std::string& v);
json::Value arg_value(std::uint64_t v);
json::Value arg_value(std::uint32_t v);
json::Value arg_value(bool v);
json::Value arg_value(double v);

}  // namespace detail

// The argument object of a request: each field one member named as the field. A proto3
// `optional` field that is not sent is left out, the others stand with their value or proto3's
// default (0, false, ""), so that the page command's own checks see them. A field named in
// `json_texts` holds JSON text and becomes that value; left empty it is left out, and the
// command then names it as missing. Keys in ascending byte order, like every parsed object.
template <class M>
Result<json::Value, Status> args_of(const M& m, std::span<const std::string_view> json_texts) {
    json::Value::Object members;
    std::optional<Status> failed;
    const auto add = [&](std::string_view name, const auto& value) {
        using T = std::remove_cvref_t<decltype(value)>;
        const bool json_text = std::find(json_texts.begin(), json_texts.end(), name) != json_texts.end();
        if constexpr (proto::codec::is_optional<T>::value) {
            if (!value) return;
        }
        const auto& v = [&]() -> const auto& {
            if constexpr (proto::codec::is_optional<T>::value) {
                return *value;
            } else {
                return value;
            }
        }();
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(v)>, std::string>) {
            if (json_text) {
                if (v.empty() || failed) return;
                Result<json::Value, Status> tree = detail::json_text_value(name, v);
                if (!tree) {
                    failed = tree.error();
                    return;
                }
                members.push_back({std::string(name), std::move(tree).value()});
                return;
            }
        }
        members.push_back({std::string(name), detail::arg_value(v)});
    };
    std::apply([&](const auto&... f) { (add(f.name, m.*(proto::member_of(f))), ...); },
               proto::MessageTraits<M>::fields);
    if (failed) return *failed;
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    return json::Value(std::move(members));
}

// JsonReply {json = 1}.
std::string encode_json_reply(std::string json);

}  // namespace korvel::rpc
