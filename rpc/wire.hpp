#pragma once
// Our own Protocol Buffers codec for korvel.v1: strict request decoders whose failure texts name
// the field path, and reply encoders that write exactly the proto3 fields a stock reader expects.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.hpp"
#include "rpc/messages.hpp"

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
// default-constructed, and returns success or the failure; on failure `out` is unspecified.
Result<void, DecodeError> decode(std::string_view bytes, EmptyRequest& out);
Result<void, DecodeError> decode(std::string_view bytes, MoveStageRequest& out);
Result<void, DecodeError> decode(std::string_view bytes, SetPretiltRequest& out);
Result<void, DecodeError> decode(std::string_view bytes, SetBeamRequest& out);
Result<void, DecodeError> decode(std::string_view bytes, RunAutoFunctionRequest& out);
Result<void, DecodeError> decode(std::string_view bytes, GetPresetsRequest& out);
Result<void, DecodeError> decode(std::string_view bytes, StartPatterningRequest& out);
Result<void, DecodeError> decode(std::string_view bytes, SetSamplesRequest& out);
Result<void, DecodeError> decode(std::string_view bytes, EstimatePatternsRequest& out);
Result<void, DecodeError> decode(std::string_view bytes, SetMachineRequest& out);
Result<void, DecodeError> decode(std::string_view bytes, FastForwardRequest& out);
Result<void, DecodeError> decode(std::string_view bytes, SystemRequest& out);
Result<void, DecodeError> decode(std::string_view bytes, SetGasRequest& out);
Result<void, DecodeError> decode(std::string_view bytes, SputterCoatRequest& out);
Result<void, DecodeError> decode(std::string_view bytes, NeedleRequest& out);
Result<void, DecodeError> decode(std::string_view bytes, NeedleMoveRequest& out);
Result<void, DecodeError> decode(std::string_view bytes, SetFocusRequest& out);
Result<void, DecodeError> decode(std::string_view bytes, SetFieldWidthRequest& out);
Result<void, DecodeError> decode(std::string_view bytes, GrabImageRequest& out);

// The decoded message or why it failed.
template <class M>
Result<M, DecodeError> decode_as(std::string_view bytes) {
    M message{};
    KORVEL_TRY(decode(bytes, message));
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
