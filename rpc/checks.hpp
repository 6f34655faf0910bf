#pragma once
// The checks of a decoded request, from its field table (rpc/messages.hpp): every field in table
// order, a nested message's fields in its place, each repeated element in list order. The first
// failure answers INVALID_ARGUMENT about the field's path ("samples.grid1.film"; a repeated
// field's path carries no index) and nothing else is looked at.
//
// A converted code or name field (one the core holds as an enumeration) is checked by its wire
// value: as sent, when the request's decoder kept it (`WireValues`), else as the value gives it.

#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/base/result.hpp"
#include "json/utf8.hpp"
#include "rpc/codec.hpp"
#include "rpc/messages.hpp"
#include "rpc/session_wire.hpp"
#include "rpc/status.hpp"
#include "rpc/wire.hpp"

namespace korvel::rpc {

template <proto::codec::Described M>
Result<void, Status> check_fields(const M& m, const proto::WireValues* wire = nullptr,
                                  const std::string& prefix = {}, const proto::WireValues::Place& place = {});

namespace detail {

using proto::Check;
using proto::WireValues;

template <class T>
Result<void, Status> check_value(const T& v, const Check& check, const std::string& path,
                                 const WireValues* wire, const WireValues::Place& place) {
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
        if constexpr (proto::codec::Described<typename T::value_type>)
            return check_fields(*v, wire, path + ".", place);
    } else if constexpr (proto::codec::is_vector<T>::value) {
        for (std::size_t i = 0; i < v.size(); ++i) {
            if constexpr (proto::codec::Described<typename T::value_type>) {
                WireValues::Place item = place;
                item.push_back(static_cast<std::uint32_t>(i));
                KORVEL_TRY(check_fields(v[i], wire, path + ".", item));
            } else {
                KORVEL_TRY(check_value(v[i], check, path, wire, place));
            }
        }
    } else if constexpr (proto::codec::Described<T>) {
        // A message the core always holds: sent or not, the decoder says.
        if (check.kind == Check::Kind::required && wire && !wire->at.contains(place))
            return invalid_argument(path, std::string(check.refusal));
        return check_fields(v, wire, path + ".", place);
    }
    return {};
}

template <class M, auto Member, class Conv>
Result<void, Status> check_member(const M& m, const proto::Field<Member, Conv>& f, std::size_t index,
                                  const WireValues* wire, const std::string& prefix,
                                  const WireValues::Place& place) {
    WireValues::Place here = place;
    here.push_back(static_cast<std::uint32_t>(index));
    const std::string path = prefix + std::string(f.name);
    if constexpr (std::is_void_v<Conv>) {
        return check_value(m.*Member, f.check, path, wire, here);
    } else {
        using W = typename Conv::wire;
        if constexpr (proto::codec::CheckedWire<W>) {
            if (f.check.kind == Check::Kind::none) return {};
            if (!wire) return check_value(W(Conv::to_wire(m.*Member)), f.check, path, wire, here);
            const auto sent = wire->at.find(here);
            // Not sent: the wire's default, 0 or empty.
            if (sent == wire->at.end()) return check_value(W{}, f.check, path, wire, here);
            return check_value(std::get<W>(sent->second), f.check, path, wire, here);
        } else {
            return {};
        }
    }
}

template <class M, std::size_t... I>
Result<void, Status> check_indexed(const M& m, const WireValues* wire, const std::string& prefix,
                                   const WireValues::Place& place, std::index_sequence<I...>) {
    Result<void, Status> result;
    (void)m, (void)wire, (void)prefix, (void)place;  // a message without fields
    // Stops at the first failure.
    (void)(((result = check_member(m, std::get<I>(proto::MessageTraits<M>::fields), I, wire, prefix, place)),
            result.ok()) &&
           ...);
    return result;
}

}  // namespace detail

template <proto::codec::Described M>
Result<void, Status> check_fields(const M& m, const proto::WireValues* wire, const std::string& prefix,
                                  const proto::WireValues::Place& place) {
    return detail::check_indexed(
        m, wire, prefix, place,
        std::make_index_sequence<std::tuple_size_v<decltype(proto::MessageTraits<M>::fields)>>{});
}

// A request read from its bytes and checked against its table: INTERNAL with the decoder's text
// when it does not decode, INVALID_ARGUMENT from the first check it fails.
template <proto::codec::Described M>
Result<M, Status> read_request(std::string_view bytes) {
    M request = proto::codec::blank<M>();
    proto::WireValues wire;
    if (Result<void, proto::DecodeError> decoded = proto::decode(bytes, request, &wire); !decoded)
        return decode_failure(decoded.error());
    KORVEL_TRY(check_fields(request, &wire));
    return request;
}

}  // namespace korvel::rpc
