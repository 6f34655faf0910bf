#pragma once
// The checks of a decoded request, from its field table (rpc/messages.hpp): every field in table
// order, a nested message's fields in its place, each repeated element in list order. The first
// failure answers INVALID_ARGUMENT about the field's path ("samples.grid1.film"; a repeated
// field's path carries no index) and nothing else is looked at.

#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "core/base/result.hpp"
#include "json/utf8.hpp"
#include "rpc/codec.hpp"
#include "rpc/messages.hpp"
#include "rpc/status.hpp"

namespace korvel::rpc {

template <proto::codec::Described M>
Result<void, Status> check_fields(const M& m, const std::string& prefix = {});

namespace detail {

template <class T>
Result<void, Status> check_value(const T& v, const proto::Check& check, const std::string& path) {
    using proto::Check;
    if constexpr (std::is_same_v<T, std::int32_t>) {
        if (check.kind != Check::Kind::codes) return {};
        if (v == 0 && !check.unset_refusal.empty())
            return invalid_argument(path, std::string(check.unset_refusal));
        if (v < check.first || v > check.last) return invalid_argument(path, std::string(check.refusal));
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (check.kind != Check::Kind::names || (v.empty() && check.empty_allowed) || check.known(v))
            return {};
        return invalid_argument(path, std::string(check.refusal) + json::utf8::quoted_input(v));
    } else if constexpr (proto::codec::is_optional<T>::value) {
        if (!v) {
            if (check.kind == Check::Kind::required)
                return invalid_argument(path, std::string(check.refusal));
            return {};
        }
        if constexpr (proto::codec::Described<typename T::value_type>) return check_fields(*v, path + ".");
    } else if constexpr (proto::codec::is_vector<T>::value) {
        for (const auto& item : v) {
            if constexpr (proto::codec::Described<typename T::value_type>) {
                KORVEL_TRY(check_fields(item, path + "."));
            } else {
                KORVEL_TRY(check_value(item, check, path));
            }
        }
    }
    return {};
}

}  // namespace detail

template <proto::codec::Described M>
Result<void, Status> check_fields(const M& m, const std::string& prefix) {
    Result<void, Status> result;
    std::apply(
        [&](const auto&... f) {
            // Stops at the first failure.
            (void)((result =
                        detail::check_value(m.*(proto::member_of(f)), f.check, prefix + std::string(f.name)),
                    result.ok()) &&
                   ...);
        },
        proto::MessageTraits<M>::fields);
    return result;
}

}  // namespace korvel::rpc
