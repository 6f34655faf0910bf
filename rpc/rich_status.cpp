#include "rpc/rich_status.hpp"

#include <cstdint>
#include <string_view>

#include "core/base/error.hpp"

namespace korvel::rpc {

namespace {

// ---- A writer for the few wire forms these messages use ----

void put_varint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

// A length-delimited field: a string, bytes or a nested message already written.
void put_bytes(std::string& out, std::uint32_t field, std::string_view bytes) {
    put_varint(out, (std::uint64_t{field} << 3) | 2);
    put_varint(out, bytes.size());
    out.append(bytes);
}

// An int32 field; written only when it is not 0, as proto3 does.
void put_int32(std::string& out, std::uint32_t field, std::int32_t value) {
    if (value == 0) return;
    put_varint(out, std::uint64_t{field} << 3);
    // A negative int32 goes on the wire sign-extended to ten bytes.
    put_varint(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
}

// A string field; proto3 leaves out the empty one.
void put_string(std::string& out, std::uint32_t field, std::string_view text) {
    if (!text.empty()) put_bytes(out, field, text);
}

// google.protobuf.Any {type_url = 1, value = 2}.
std::string any(std::string_view type_url, std::string_view value) {
    std::string out;
    put_string(out, 1, type_url);
    put_string(out, 2, value);
    return out;
}

// google.rpc.BadRequest {field_violations = 1 {field = 1, description = 2}}.
std::string bad_request(std::string_view field, std::string_view description) {
    std::string violation;
    put_string(violation, 1, field);
    put_string(violation, 2, description);
    std::string out;
    put_bytes(out, 1, violation);
    return out;
}

// One entry of a map<string, string>: {key = 1, value = 2}.
void put_map_entry(std::string& out, std::uint32_t field, std::string_view key, std::string_view value) {
    std::string entry;
    put_string(entry, 1, key);
    put_string(entry, 2, value);
    put_bytes(out, field, entry);
}

// google.rpc.ErrorInfo {reason = 1, domain = 2, metadata = 3}.
std::string out_of_range_info(std::string_view field, const RangeDetail& range) {
    std::string out;
    put_string(out, 1, "OUT_OF_RANGE");
    put_string(out, 2, "korvel.v1");
    put_map_entry(out, 3, "field", field);
    put_map_entry(out, 3, "value", format_number(range.value));
    put_map_entry(out, 3, "min", format_number(range.min));
    put_map_entry(out, 3, "max", format_number(range.max));
    return out;
}

}  // namespace

std::string rich_status_bytes(const Status& status) {
    std::string out;
    put_int32(out, 1, static_cast<std::int32_t>(status.code));
    put_string(out, 2, status.message);
    put_bytes(out, 3, any(kBadRequestType, bad_request(status.field, status.message)));
    if (status.range) put_bytes(out, 3, any(kErrorInfoType, out_of_range_info(status.field, *status.range)));
    return out;
}

}  // namespace korvel::rpc
