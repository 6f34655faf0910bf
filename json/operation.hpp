#pragma once
// The JSON form of an operation: one object whose member "op" holds the operation's wire
// name, with the payload's members beside it, never nested under a key of their own:
//
//     {"op":"pump"}
//     {"op":"set_focus","beam":"ion","working_distance":0.004}
//     {"op":"move_stage","x":0.001,"y":null,"z":null,"tilt":null,"rotation":null,"relative":false}
//
// Three kinds of payload: none (the object holds "op" and nothing that matters); the
// members of the operation's own record (the tables below); or, for move_stage and
// grab_image, the members of the `StageMove` or `ImageRequest` it carries, read and written
// by that record's table. The writer puts "op" first and then every payload member.
//
// Reading: "op" may stand anywhere in the object and must be given once; its value must be
// a string equal to one of the 32 names. Everything else is held back and read as the
// payload once the object has ended, so a fault in the tag is always the one reported. An
// operation may also be given as an array: the name, then the payload's values in table
// order. Payloads are always read on the buffered path, whichever path the operation came
// by: inside an operation an enumeration may be written {"ion":{}}, and an array form that
// is too long names the number of elements expected.
//
// `Codec<Operation>` serves every path: `read_value<Operation>` for the `operate` argument
// and the operations of a recording argument, and the text reader inside recording files,
// which sees a repeated "op" or payload member where it stands.

#include <array>
#include <cstddef>
#include <string_view>

#include "core/model/operation.hpp"
#include "json/record.hpp"
#include "json/records.hpp"

namespace korvel::json {

// The operations' wire names, by variant index.
Names operation_names();

// ---- Operations with members of their own ----
// In the readers' texts an operation is "struct variant Operation::<Name>"; an array form
// that stops early names it ("... expected struct variant Operation::SetFocus with 2
// elements").

template <>
struct RecordTraits<op::SetPretilt> {
    static constexpr std::string_view expecting = "struct variant Operation::SetPretilt";
    static constexpr std::array members{
        member<&op::SetPretilt::pretilt>("pretilt", Rule::required),
    };
};

template <>
struct RecordTraits<op::SetBeam> {
    static constexpr std::string_view expecting = "struct variant Operation::SetBeam";
    static constexpr std::array members{
        member<&op::SetBeam::beam>("beam", Rule::required),
        member<&op::SetBeam::update>("update", Rule::required),
    };
};

template <>
struct RecordTraits<op::SetFocus> {
    static constexpr std::string_view expecting = "struct variant Operation::SetFocus";
    static constexpr std::array members{
        member<&op::SetFocus::beam>("beam", Rule::required),
        member<&op::SetFocus::working_distance>("working_distance", Rule::required),
    };
};

template <>
struct RecordTraits<op::SetFieldWidth> {
    static constexpr std::string_view expecting = "struct variant Operation::SetFieldWidth";
    static constexpr std::array members{
        member<&op::SetFieldWidth::beam>("beam", Rule::required),
        member<&op::SetFieldWidth::horizontal_field_width>("horizontal_field_width", Rule::required),
    };
};

template <>
struct RecordTraits<op::StartPatterning> {
    static constexpr std::string_view expecting = "struct variant Operation::StartPatterning";
    static constexpr std::array members{
        member<&op::StartPatterning::patterns>("patterns", Rule::required),
        member<&op::StartPatterning::speed>("speed", Rule::required),
    };
};

template <>
struct RecordTraits<op::NeedleMove> {
    static constexpr std::string_view expecting = "struct variant Operation::NeedleMove";
    static constexpr std::size_t min_elements = 3;  // "relative" may be left off
    static constexpr std::array members{
        member<&op::NeedleMove::x>("x", Rule::optional),
        member<&op::NeedleMove::y>("y", Rule::optional),
        member<&op::NeedleMove::z>("z", Rule::optional),
        member<&op::NeedleMove::relative>("relative", Rule::defaulted),
    };
};

template <>
struct RecordTraits<op::NeedleRotate> {
    static constexpr std::string_view expecting = "struct variant Operation::NeedleRotate";
    static constexpr std::array members{
        member<&op::NeedleRotate::rotation>("rotation", Rule::required),
    };
};

template <>
struct RecordTraits<op::NeedleAdaptor> {
    static constexpr std::string_view expecting = "struct variant Operation::NeedleAdaptor";
    static constexpr std::array members{
        member<&op::NeedleAdaptor::on>("on", Rule::required),
    };
};

template <>
struct RecordTraits<op::SetGas> {
    static constexpr std::string_view expecting = "struct variant Operation::SetGas";
    static constexpr std::array members{
        member<&op::SetGas::gas>("gas", Rule::required),
        member<&op::SetGas::update>("update", Rule::required),
    };
};

template <>
struct RecordTraits<op::SputterCoat> {
    static constexpr std::string_view expecting = "struct variant Operation::SputterCoat";
    static constexpr std::array members{
        member<&op::SputterCoat::seconds>("seconds", Rule::required),
        member<&op::SputterCoat::current_ma>("current_ma", Rule::required),
    };
};

template <>
struct RecordTraits<op::SetMachine> {
    static constexpr std::string_view expecting = "struct variant Operation::SetMachine";
    static constexpr std::array members{
        member<&op::SetMachine::machine>("machine", Rule::required),
    };
};

template <>
struct RecordTraits<op::SetCryo> {
    static constexpr std::string_view expecting = "struct variant Operation::SetCryo";
    static constexpr std::array members{
        member<&op::SetCryo::update>("update", Rule::required),
    };
};

template <>
struct RecordTraits<op::FastForward> {
    static constexpr std::string_view expecting = "struct variant Operation::FastForward";
    static constexpr std::size_t min_elements = 0;
    static constexpr std::array members{
        member<&op::FastForward::which>("which", Rule::defaulted),
    };
};

template <>
struct RecordTraits<op::SetSamples> {
    static constexpr std::string_view expecting = "struct variant Operation::SetSamples";
    static constexpr std::array members{
        member<&op::SetSamples::samples>("samples", Rule::required),
        member<&op::SetSamples::clear_edits>("clear_edits", Rule::required),
    };
};

template <>
struct RecordTraits<op::AutoFunction> {
    static constexpr std::string_view expecting = "struct variant Operation::AutoFunction";
    static constexpr std::array members{
        member<&op::AutoFunction::beam>("beam", Rule::required),
        member<&op::AutoFunction::function>("function", Rule::required),
    };
};

// ---- The operation ----

template <>
struct Codec<Operation> {
    static constexpr std::string_view expecting = "internally tagged enum Operation";

    static void write(Out& out, const Operation& operation);
    // From a parsed value: an object (members in the order held) or the array form.
    static Result<void, JsonError> read(const Value& v, Operation& out, const ReadContext& context);
    // Straight from text: the tag is checked where it stands; the payload is read when the
    // object has ended, and its errors stand at the closing brace.
    static Result<void, JsonError> read_text(Parser& p, Operation& out, const ReadContext& context);
};

}  // namespace korvel::json
