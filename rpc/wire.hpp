#pragma once
// Our own Protocol Buffers codec for korvel.v1: strict decoders whose failure texts name the
// field path, and encoders that write exactly the proto3 fields a stock reader expects. Both
// work from the field tables of rpc/messages.hpp, for every message of both services.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "rpc/codec.hpp"
#include "rpc/messages.hpp"

namespace korvel::proto {

// ---- Decoding ----

// Reads the whole of `bytes` into `out`, which must start as `codec::blank<M>()`, and returns
// success or the failure; on failure `out` is unspecified. With `wire`, keeps there what the
// request's checks read beside the value (rpc/checks.hpp).
template <codec::Described M>
Result<void, DecodeError> decode(std::string_view bytes, M& out, WireValues* wire = nullptr) {
    codec::Reader r(bytes);
    r.keep_wire_values(wire);
    while (!r.at_end()) {
        std::uint32_t tag = 0;
        codec::WireType type = codec::WireType::Varint;
        if (!r.key(tag, type) || !r.merge_field(out, tag, type, kRecursionLimit)) return r.take_error();
    }
    return {};
}

// The decoded message or why it failed.
template <class M>
Result<M, DecodeError> decode_as(std::string_view bytes) {
    M message = codec::blank<M>();
    KORVEL_TRY(decode(bytes, message));
    return message;
}

// ---- Encoding ----

// Exact encoded length of a message, with the same write conditions as its encoder.
template <codec::Described M>
std::size_t encoded_size(const M& m) {
    return codec::size_of(m);
}

// Appends the message's wire form to `out`, reserving the exact size first so that the output
// grows once; the pixels of an image are copied once, straight into the output.
template <codec::Described M>
void encode(const M& m, std::string& out) {
    out.reserve(out.size() + codec::size_of(m));
    codec::ByteSink s(out);
    codec::write_fields(s, m);
}

// The replies, by name.
inline void encode_state_reply(const StateReply& m, std::string& out) { encode(m, out); }
inline void encode_grab_image_reply(const GrabImageReply& m, std::string& out) { encode(m, out); }
inline void encode_presets_reply(const PresetsReply& m, std::string& out) { encode(m, out); }

}  // namespace korvel::proto
