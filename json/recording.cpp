/*
 * Gives the recording its JSON form. Every read of a recorded operation goes through a copy of the
 * caller's context with null-as-NaN switched on. Writing runs the Recording codec over a TextOut
 * in one of three ways: compact text, pretty text, or pretty text streamed out in pieces.
 */
#include "json/recording.hpp"

namespace korvel::json {

namespace {

// Copies the caller's context so all its other settings carry through unchanged, and switches on
// only this one flag for the operation being read.
ReadContext recorded(const ReadContext& context) {
    ReadContext c = context;
    c.null_number_as_nan = true;
    return c;
}

template <Layout L>
std::string write_recording(const Recording& recording) {
    std::string text;
    text.reserve(128);
    TextOut out(text, L);
    Codec<Recording>::write(out, recording);
    return text;
}

}  // namespace

Result<void, JsonError> RecordedOperationCodec::read(const Value& v, Operation& out,
                                                     const ReadContext& context) {
    return Codec<Operation>::read(v, out, recorded(context));
}

Result<void, JsonError> RecordedOperationCodec::read_text(Parser& p, Operation& out,
                                                          const ReadContext& context) {
    return Codec<Operation>::read_text(p, out, recorded(context));
}

std::string serialize_recording(const Recording& recording) {
    return write_recording<Layout::compact>(recording);
}

std::string serialize_recording_pretty(const Recording& recording) {
    return write_recording<Layout::pretty>(recording);
}

void write_recording_pretty(const Recording& recording, const std::function<void(std::string_view)>& put,
                            std::size_t piece) {
    std::string buffer;
    // Room for one piece plus a quarter more; with the default piece of 1 MiB that is 1,048,576 +
    // 262,144 = 1,310,720 bytes.
    buffer.reserve(piece + piece / 4);
    TextOut out(buffer, Layout::pretty, put, piece);
    Codec<Recording>::write(out, recording);
    // Text still held after the write, short of a full piece, goes out last; an empty remainder
    // makes no call to put.
    if (!buffer.empty()) put(buffer);
}

Result<Recording, JsonError> deserialize_recording_text(std::string_view text) {
    return read_text<Recording>(text, {ReadPath::text});
}

Result<Recording, JsonError> read_recording_arg(const Value& argument) {
    return read_value<Recording>(argument, {ReadPath::tree});
}

}  // namespace korvel::json
