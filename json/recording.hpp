#pragma once
// The JSON form of a recording: the reply of the recording commands (compact), the content
// of a recording file (pretty), read back from a file's text and from the argument of
// `restore`.
//
//     {"version":1,"scenario":null,"ops":[{"t":0.5,"op":{"op":"pump"},"error":null,
//      "touch":false,"stage":{"x":0.0,...},"ion_surface_angle":0.0}]}
//
// An entry needs only "t" and "op"; a missing "touch", "stage" or "ion_surface_angle" takes
// false, a pose of zeros and 0, while null is refused for them. The version is read and
// kept, never checked.
//
// A refused operation is recorded with its payload, cut to its first 64 kB: an entry whose
// list was cut says how many elements it left out in "dropped", written only then. A payload
// number that was not finite is written as null. So that such an entry still loads, and is refused again on
// replay, the operations of a recording read a null in a number that is not optional as
// NaN (an optional number reads null as not given, as everywhere).

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/model/recording.hpp"
#include "json/operation.hpp"
#include "json/record.hpp"
#include "json/records.hpp"

namespace korvel::json {

// The "op" of an entry: an operation, with null read as NaN in its numbers.
struct RecordedOperationCodec {
    static void write(Out& out, const Operation& operation) { Codec<Operation>::write(out, operation); }
    static Result<void, JsonError> read(const Value& v, Operation& out, const ReadContext& context);
    static Result<void, JsonError> read_text(Parser& p, Operation& out, const ReadContext& context);
};

template <>
struct RecordTraits<Recorded> {
    static constexpr std::string_view expecting = "struct Recorded";
    static constexpr std::size_t min_elements = 2;  // "t" and "op"
    // "dropped" came later and has no place in the array form.
    static constexpr std::size_t max_elements = 6;
    static constexpr std::array members{
        member<&Recorded::t>("t", Rule::required),
        member<&Recorded::op, RecordedOperationCodec>("op", Rule::required),
        member<&Recorded::error>("error", Rule::optional),
        member<&Recorded::touch>("touch", Rule::defaulted),
        member<&Recorded::stage>("stage", Rule::defaulted),
        member<&Recorded::ion_surface_angle>("ion_surface_angle", Rule::defaulted),
        sparse<&Recorded::dropped>("dropped"),
    };
};

template <>
struct RecordTraits<ExamTerms> {
    static constexpr std::string_view expecting = "struct ExamTerms";
    static constexpr std::array members{
        member<&ExamTerms::time_limit>("time_limit", Rule::required),
    };
};

// A recording of a seeded, graded or examined scenario carries "seed", "difficulty" and "exam"
// after "ops", and one kept as the simulator stopped its "stopped" instant after them; the others are written exactly as before these existed, and the array form
// stays [version, scenario, ops].
template <>
struct RecordTraits<Recording> {
    static constexpr std::string_view expecting = "struct Recording";
    static constexpr std::size_t min_elements = 3;
    static constexpr std::size_t max_elements = 3;
    static constexpr std::array members{
        member<&Recording::version>("version", Rule::required),
        member<&Recording::scenario>("scenario", Rule::optional),
        member<&Recording::ops>("ops", Rule::required),
        sparse<&Recording::seed>("seed"),
        sparse<&Recording::difficulty>("difficulty"),
        sparse<&Recording::exam>("exam"),
        sparse<&Recording::stopped>("stopped"),
    };
};

// The reply form.
std::string serialize_recording(const Recording& recording);
// The file form.
std::string serialize_recording_pretty(const Recording& recording);
// The same text handed to `put` piece by piece (each about `piece` bytes), never held whole.
void write_recording_pretty(const Recording& recording, const std::function<void(std::string_view)>& put,
                            std::size_t piece = std::size_t{1} << 20);
// A recording file's whole text; errors end with their line and column.
Result<Recording, JsonError> deserialize_recording_text(std::string_view text);
// The `recording` argument of `restore`, from the command's argument tree.
Result<Recording, JsonError> read_recording_arg(const Value& argument);

}  // namespace korvel::json
