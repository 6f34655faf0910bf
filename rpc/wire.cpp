/*
 * Holds the out-of-line steps of the Protocol Buffers reader: varints, keys, wire-type checks,
 * skipping fields the decoder does not keep (nested groups included), a UTF-8 check, and the text
 * of a decode failure. Each Reader step answers false with the result of fail and its text, so a
 * caller stops at the first false. That is how decode in rpc/wire.hpp ends at the first bad key or
 * field and takes the error.
 */
#include "rpc/wire.hpp"

#include "json/utf8.hpp"

namespace korvel::proto {

namespace codec {

namespace {

// Indexed by the wire type's number, 0 to 5; key rejects any type above 5 before one is made.
constexpr std::string_view kWireTypeNames[] = {"Varint",     "SixtyFourBit", "LengthDelimited",
                                               "StartGroup", "EndGroup",     "ThirtyTwoBit"};

}  // namespace

std::string_view wire_type_name(WireType t) { return kWireTypeNames[static_cast<int>(t)]; }

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // ASCII bytes pass one at a time; any other byte starts a sequence whose length
        // json::utf8::sequence reports, 0 meaning invalid.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 0;
        const int length = json::utf8::sequence(text, i, bad);
        if (length == 0) return false;
        i += static_cast<std::size_t>(length);
    }
    return true;
}

bool Reader::varint(std::uint64_t& value) {
    value = 0;
    // Seven bits per byte from the lowest, at most ten bytes: bytes 0x96 0x01 give 0x16 | 1 << 7 =
    // 150.
    for (int i = 0; i < 10; ++i) {
        if (p_ == end_) return fail("invalid varint");
        const std::uint8_t byte = *p_++;
        if (i == 9) {
            // The tenth byte may only carry the top bit of a 64-bit value.
            if (byte >= 0x02) return fail("invalid varint");
            value |= static_cast<std::uint64_t>(byte) << 63;
            return true;
        }
        value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
        if (byte < 0x80) return true;
    }
    return fail("invalid varint");
}

bool Reader::key(std::uint32_t& tag, WireType& type) {
    std::uint64_t k = 0;
    if (!varint(k)) return false;
    // The key must fit 32 bits; its low three bits are the wire type and the rest the field
    // number, so key 0x08 is field 1, Varint.
    if (k > 0xFFFFFFFFull) return fail("invalid key value: " + std::to_string(k));
    const std::uint64_t t = k & 0x07;
    if (t > 5) return fail("invalid wire type value: " + std::to_string(t));
    type = static_cast<WireType>(t);
    tag = static_cast<std::uint32_t>(k) >> 3;
    if (tag == 0) return fail("invalid tag value: 0");
    return true;
}

bool Reader::expect(WireType expected, WireType actual) {
    if (expected == actual) return true;
    std::string text = "invalid wire type: ";
    text += wire_type_name(actual);
    text += " (expected ";
    text += wire_type_name(expected);
    text += ")";
    return fail(std::move(text));
}

// Skips one field whose key was just read; a group is walked field by field, each nesting level
// using up one of depth, and must close with an EndGroup of its own tag.
bool Reader::skip(std::uint32_t tag, WireType type, int depth) {
    if (depth <= 0) return fail("recursion limit reached");
    std::uint64_t length = 0;
    switch (type) {
        case WireType::Varint: {
            std::uint64_t ignored = 0;
            if (!varint(ignored)) return false;
            break;
        }
        case WireType::SixtyFourBit: length = 8; break;
        case WireType::ThirtyTwoBit: length = 4; break;
        case WireType::LengthDelimited:
            if (!varint(length)) return false;
            break;
        case WireType::StartGroup:
            for (;;) {
                std::uint32_t inner_tag = 0;
                WireType inner_type = WireType::Varint;
                if (!key(inner_tag, inner_type)) return false;
                if (inner_type == WireType::EndGroup) {
                    if (inner_tag != tag) return fail("unexpected end group tag");
                    break;
                }
                if (!skip(inner_tag, inner_type, depth - 1)) return false;
            }
            break;
        case WireType::EndGroup: return fail("unexpected end group tag");
    }
    // Only fixed-size and length-delimited fields set length; it is checked against the bytes left
    // before advancing, and stays 0 for varints and groups.
    if (length > remaining()) return fail("buffer underflow");
    p_ += length;
    return true;
}

}  // namespace codec

// Each path entry adds "message.field: " in stored order before the description.
std::string DecodeError::text() const {
    std::string s = "failed to decode Protobuf message: ";
    for (const auto& [message, field] : path) {
        s += message;
        s += '.';
        s += field;
        s += ": ";
    }
    s += description;
    return s;
}

}  // namespace korvel::proto
