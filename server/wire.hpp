#pragma once
// Our own Protocol Buffers codec for korvel.v1: strict request decoders whose failure texts name
// the field path, and reply encoders that write exactly the proto3 fields a stock reader expects.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "server/messages.hpp"

namespace korvel::proto {

// ---- Decoding ----

// Why a request's bytes could not be read.
struct DecodeError {
    // (message, field) pairs from the innermost field outwards.
    std::vector<std::pair<std::string_view, std::string_view>> path;
    std::string description;

    // "failed to decode Protobuf message: Pattern.application: StartPatterningRequest.patterns: ..."
    std::string text() const;
};

// Nested messages and skipped groups may lie at most this many levels below the request.
inline constexpr int kRecursionLimit = 100;

// One decoder per request message. Each reads the whole of `bytes` into `out`, which must start
// default-constructed, and returns the failure, if any; on failure `out` is unspecified.
std::optional<DecodeError> decode(std::string_view bytes, EmptyRequest& out);
std::optional<DecodeError> decode(std::string_view bytes, MoveStageRequest& out);
std::optional<DecodeError> decode(std::string_view bytes, SetPretiltRequest& out);
std::optional<DecodeError> decode(std::string_view bytes, SetBeamRequest& out);
std::optional<DecodeError> decode(std::string_view bytes, RunAutoFunctionRequest& out);
std::optional<DecodeError> decode(std::string_view bytes, GetPresetsRequest& out);
std::optional<DecodeError> decode(std::string_view bytes, StartPatterningRequest& out);
std::optional<DecodeError> decode(std::string_view bytes, SetSamplesRequest& out);
std::optional<DecodeError> decode(std::string_view bytes, SetMachineRequest& out);
std::optional<DecodeError> decode(std::string_view bytes, FastForwardRequest& out);
std::optional<DecodeError> decode(std::string_view bytes, SystemRequest& out);
std::optional<DecodeError> decode(std::string_view bytes, SetGasRequest& out);
std::optional<DecodeError> decode(std::string_view bytes, SputterCoatRequest& out);
std::optional<DecodeError> decode(std::string_view bytes, NeedleRequest& out);
std::optional<DecodeError> decode(std::string_view bytes, NeedleMoveRequest& out);
std::optional<DecodeError> decode(std::string_view bytes, SetFocusRequest& out);
std::optional<DecodeError> decode(std::string_view bytes, SetFieldWidthRequest& out);
std::optional<DecodeError> decode(std::string_view bytes, GrabImageRequest& out);

// The decoded message or why it failed.
template <class M>
std::variant<M, DecodeError> decode_as(std::string_view bytes) {
    M message{};
    if (std::optional<DecodeError> error = decode(bytes, message)) return std::move(*error);
    return message;
}

// ---- Encoding ----

// Exact encoded length of a message, with the same write conditions as its encoder.
std::size_t encoded_size(const Vec2& m);
std::size_t encoded_size(const GridConfig& m);
std::size_t encoded_size(const SpecimenConfig& m);
std::size_t encoded_size(const Machine& m);
std::size_t encoded_size(const StateReply& m);
std::size_t encoded_size(const GrabImageReply& m);
std::size_t encoded_size(const PresetsReply& m);

// Appends the message's wire form to `out`.
void encode(const Vec2& m, std::string& out);
void encode(const GridConfig& m, std::string& out);
void encode(const SpecimenConfig& m, std::string& out);
void encode(const Machine& m, std::string& out);

// The three replies. Each reserves the exact size first, so the output grows once; the pixels
// of an image are copied once, straight into the output.
void encode_state_reply(const StateReply& m, std::string& out);
void encode_grab_image_reply(const GrabImageReply& m, std::string& out);
void encode_presets_reply(const PresetsReply& m, std::string& out);

}  // namespace korvel::proto
