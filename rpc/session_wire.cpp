#include "rpc/session_wire.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <vector>

#include "json/parser.hpp"

namespace korvel::rpc {

namespace {

// ---- Reading ----

class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    bool at_end() const { return at_ == bytes_.size(); }

    bool varint(std::uint64_t& value) {
        value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (at_end()) return false;
            const auto byte = static_cast<std::uint8_t>(bytes_[at_++]);
            value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
            if (byte < 0x80) return true;
        }
        return false;
    }

    bool fixed64(std::uint64_t& value) {
        if (bytes_.size() - at_ < 8) return false;
        value = 0;
        for (int i = 7; i >= 0; --i)
            value = (value << 8) | static_cast<std::uint8_t>(bytes_[at_ + static_cast<std::size_t>(i)]);
        at_ += 8;
        return true;
    }

    bool delimited(std::string_view& out) {
        std::uint64_t length = 0;
        if (!varint(length) || length > bytes_.size() - at_) return false;
        out = bytes_.substr(at_, static_cast<std::size_t>(length));
        at_ += static_cast<std::size_t>(length);
        return true;
    }

    bool skip(std::uint32_t wire_type) {
        std::uint64_t ignored = 0;
        std::string_view bytes;
        switch (wire_type) {
            case 0: return varint(ignored);
            case 1: return fixed64(ignored);
            case 2: return delimited(bytes);
            case 5:
                if (bytes_.size() - at_ < 4) return false;
                at_ += 4;
                return true;
            default: return false;
        }
    }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

Status malformed(std::string_view message, std::string_view field, std::string_view why) {
    std::string text = "failed to decode Protobuf message: ";
    if (!field.empty()) {
        text += message;
        text += '.';
        text += field;
        text += ": ";
    }
    text += why;
    Status status = internal_error(std::move(text));
    status.field = std::string(field);
    return status;
}

// The wire type each kind travels with.
std::uint32_t wire_type_of(ArgKind kind) {
    switch (kind) {
        case ArgKind::uint64:
        case ArgKind::boolean: return 0;
        case ArgKind::number: return 1;
        case ArgKind::string:
        case ArgKind::json_text: return 2;
    }
    return 2;
}

json::Value default_of(ArgKind kind) {
    switch (kind) {
        case ArgKind::string: return json::Value(std::string());
        case ArgKind::uint64: return json::Value::unsigned_integer(0);
        case ArgKind::number: return json::Value::floating(0.0);
        case ArgKind::boolean: return json::Value(false);
        case ArgKind::json_text: break;
    }
    return json::Value();
}

// One field's value from the reader, as the member it becomes.
Result<json::Value, Status> read_field(Reader& r, const ArgField& f, std::string_view message) {
    std::uint64_t raw = 0;
    std::string_view bytes;
    switch (f.kind) {
        case ArgKind::uint64:
            if (!r.varint(raw)) return malformed(message, f.key, "invalid varint");
            return json::Value::unsigned_integer(raw);
        case ArgKind::boolean:
            if (!r.varint(raw)) return malformed(message, f.key, "invalid varint");
            return json::Value(raw != 0);
        case ArgKind::number:
            if (!r.fixed64(raw)) return malformed(message, f.key, "unexpected EOF");
            return json::Value::floating(std::bit_cast<double>(raw));
        case ArgKind::string:
        case ArgKind::json_text: break;
    }
    if (!r.delimited(bytes)) return malformed(message, f.key, "buffer underflow");
    if (f.kind == ArgKind::string) return json::Value(bytes);
    Result<json::Value, json::JsonError> tree = json::parse_tree(bytes);
    if (!tree) return invalid_argument(std::string(f.key), std::string(f.key) + ": " + tree.error().text());
    return std::move(tree).value();
}

}  // namespace

Result<json::Value, Status> decode_args(std::string_view bytes, std::string_view message,
                                        std::span<const ArgField> fields) {
    std::vector<std::optional<json::Value>> values(fields.size());
    Reader r(bytes);
    while (!r.at_end()) {
        std::uint64_t key = 0;
        if (!r.varint(key) || (key >> 3) == 0 || (key >> 3) > 0x1FFFFFFF)
            return malformed(message, "", "invalid tag");
        const auto number = static_cast<std::uint32_t>(key >> 3);
        const auto wire_type = static_cast<std::uint32_t>(key & 7);
        const auto it =
            std::find_if(fields.begin(), fields.end(), [&](const ArgField& f) { return f.number == number; });
        if (it == fields.end()) {
            if (!r.skip(wire_type)) return malformed(message, "", "invalid wire type or truncated field");
            continue;
        }
        if (wire_type != wire_type_of(it->kind)) return malformed(message, it->key, "invalid wire type");
        // The last occurrence of a field wins, as in every proto3 reader.
        KORVEL_ASSIGN_OR_RETURN(values[static_cast<std::size_t>(it - fields.begin())],
                                read_field(r, *it, message));
    }

    // The argument object, its keys in ascending byte order like every parsed one.
    json::Value::Object members;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const ArgField& f = fields[i];
        if (values[i]) {
            members.push_back({std::string(f.key), std::move(*values[i])});
        } else if (!f.optional && f.kind != ArgKind::json_text) {
            members.push_back({std::string(f.key), default_of(f.kind)});
        }
    }
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    return json::Value(std::move(members));
}

std::string encode_json_reply(std::string_view json) {
    std::string out;
    if (json.empty()) return out;
    out.push_back(0x0A);  // field 1, length-delimited
    for (std::uint64_t n = json.size();; n >>= 7) {
        if (n < 0x80) {
            out.push_back(static_cast<char>(n));
            break;
        }
        out.push_back(static_cast<char>((n & 0x7F) | 0x80));
    }
    out.append(json);
    return out;
}

}  // namespace korvel::rpc
