// The request decoders: what strict reading accepts, and the exact text of every failure.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "rpc/bytes.hpp"
#include "rpc/wire.hpp"

namespace korvel::proto {
namespace rpc_decode_test {
namespace {

using namespace korvel::testbytes;

template <class M>
M decoded(const std::string& bytes) {
    // Same as ours in the cross-check tests, but the input is raw hand-made bytes.
    Result<M, DecodeError> result = decode_as<M>(bytes);
    if (!result) {
        ADD_FAILURE() << result.error().text();
        return M{};
    }
    return std::move(result).value();
}

template <class M>
std::string failure(const std::string& bytes) {
    const Result<M, DecodeError> result = decode_as<M>(bytes);
    // Returns the full error text. The marker "(decoded)" on success lets one string comparison
    // tell success from each failure.
    if (!result) return result.error().text();
    return "(decoded)";
}

// Every failure text starts with this, followed by an optional field path and the fault.
constexpr std::string_view kPrefix = "failed to decode Protobuf message: ";

// `levels` nested groups of field 20 with `inner` inside the innermost one.
std::string groups_around(int levels, const std::string& inner) {
    // Unlike nested_groups, the payload goes inside the innermost group, which costs one more
    // nesting level.
    std::string s;
    for (int i = 0; i < levels; ++i) s += key(20, kStart);
    s += inner;
    for (int i = 0; i < levels; ++i) s += key(20, kEnd);
    return s;
}

struct FailureCase {
    const char* name;
    std::string bytes;
    // Field paths list the innermost field first, then each enclosing field, separated by ": ".
    std::string expected;  // after the prefix
};

// Each failure text of the decoder, with the field path it carries.
TEST(Decode, FailureTextsNameTheFieldPath) {
    // Ten 0xFF bytes plus 0x01 make eleven varint bytes, one more than a 64-bit value can ever
    // take.
    const std::string ten_ff(10, '\xFF');
    // Faults in the key itself carry no path, because no field has been resolved yet. The key is
    // checked for 32 bits first, then its wire type, then its tag: varint(7) has tag 0 but reports
    // wire type 7. After nine 0xFF bytes, 63 bits are used, so a tenth byte of 0x02 overflows. A
    // stigmator length of 1 that cuts a double gives "delimited length exceeded" when bytes remain
    // in the buffer, and "buffer underflow" with the Vec2.x path when they do not. Undeclared
    // field 20 takes any wire type, and only group nesting depth fails.
    const FailureCase cases[] = {
        {"wrong wire type", key(1, k64) + le64(1.0),
         "SetBeamRequest.beam: invalid wire type: SixtyFourBit (expected Varint)"},
        {"message field as varint", f_varint(6, 1),
         "SetBeamRequest.stigmator: invalid wire type: Varint (expected LengthDelimited)"},
        {"double as fixed32", key(2, k32) + "abcd",
         "SetBeamRequest.voltage: invalid wire type: ThirtyTwoBit (expected SixtyFourBit)"},
        {"end group on a declared field", key(19, kEnd),
         "SetBeamRequest.mode: invalid wire type: EndGroup (expected Varint)"},
        {"start group on a declared field", key(9, kStart),
         "SetBeamRequest.on: invalid wire type: StartGroup (expected Varint)"},
        {"key above 32 bits", varint(0x100000000ull), "invalid key value: 4294967296"},
        {"wire type 6", key(1, 6), "invalid wire type value: 6"},
        {"wire type 7 before the tag", varint(7), "invalid wire type value: 7"},
        {"tag 0", std::string("\x00", 1), "invalid tag value: 0"},
        {"tag 0, length-delimited", varint(2), "invalid tag value: 0"},
        {"varint of eleven bytes", key(1, kVarint) + ten_ff + "\x01", "SetBeamRequest.beam: invalid varint"},
        {"tenth byte too large", key(1, kVarint) + std::string(9, '\xFF') + "\x02",
         "SetBeamRequest.beam: invalid varint"},
        {"varint cut short", key(1, kVarint) + "\x80", "SetBeamRequest.beam: invalid varint"},
        {"key cut short", "\x80", "invalid varint"},
        {"double cut short", key(2, k64) + "abc", "SetBeamRequest.voltage: buffer underflow"},
        {"length past the end", key(6, kLen) + varint(5) + "ab",
         "SetBeamRequest.stigmator: buffer underflow"},
        {"nested field past its message", key(6, kLen) + varint(1) + key(1, k64) + le64(2.0),
         "SetBeamRequest.stigmator: delimited length exceeded"},
        {"nested field past the end", key(6, kLen) + varint(1) + key(1, k64),
         "Vec2.x: SetBeamRequest.stigmator: buffer underflow"},
        {"nested key fault", key(6, kLen) + varint(1) + std::string("\x00", 1),
         "SetBeamRequest.stigmator: invalid tag value: 0"},
        {"end group with none open", key(20, kEnd), "unexpected end group tag"},
        {"end group of another field", key(20, kStart) + key(21, kEnd), "unexpected end group tag"},
        {"group never closed", key(20, kStart) + f_varint(1, 1), "invalid varint"},
        {"skipped length past the end", key(20, kLen) + varint(3) + "a", "buffer underflow"},
        {"skipped fixed64 cut short", key(20, k64) + "abc", "buffer underflow"},
        {"101 nested groups", nested_groups(20, 101), "recursion limit reached"},
        {"a field inside the 100th group", groups_around(100, f_varint(1, 1)), "recursion limit reached"},
        {"100 groups inside a nested message", f_len(6, nested_groups(20, 100)),
         "SetBeamRequest.stigmator: recursion limit reached"},
    };
    for (const FailureCase& c : cases) {
        // Streaming the case name tells which entry failed.
        EXPECT_EQ(failure<SetBeamRequest>(c.bytes), std::string(kPrefix) + c.expected) << c.name;
    }
}

TEST(Decode, FailuresInsideNestedAndRepeatedFields) {
    // Not UTF-8 in the application of the second pattern of a start request.
    const std::string bad_pattern = f_len(7, "\xC3\x28");
    // The first pattern is valid, so the fault is reported only for the second. The path names the
    // Pattern field, then the repeated field that holds it.
    const std::string start = f_len(1, f_varint(1, 1)) + f_len(1, bad_pattern);
    EXPECT_EQ(failure<StartPatterningRequest>(start),
              "failed to decode Protobuf message: Pattern.application: StartPatterningRequest.patterns: "
              "invalid string value: data is not UTF-8 encoded");

    EXPECT_EQ(failure<FastForwardRequest>(f_len(1, "stage") + f_len(1, "\xED\xA0\x80")),
              "failed to decode Protobuf message: FastForwardRequest.which: "
              "invalid string value: data is not UTF-8 encoded");
    // preset is a string field, so a varint there fails on wire type before any value is read.
    EXPECT_EQ(failure<SetMachineRequest>(f_len(1, f_varint(1, 3))),
              "failed to decode Protobuf message: Machine.preset: SetMachineRequest.machine: "
              "invalid wire type: Varint (expected LengthDelimited)");
    EXPECT_EQ(failure<SetSamplesRequest>(f_len(1, f_len(2, key(3, k64) + le64(1.0)))),
              "failed to decode Protobuf message: GridConfig.load: SpecimenConfig.grid2: "
              "SetSamplesRequest.samples: invalid wire type: SixtyFourBit (expected Varint)");
    EXPECT_EQ(failure<GrabImageRequest>(key(4, kVarint) + varint(1)),
              "failed to decode Protobuf message: GrabImageRequest.dwell_time: "
              "invalid wire type: Varint (expected SixtyFourBit)");
}

TEST(Decode, RecursionLimitCountsLevelsBelowTheRequest) {
    // Without a field inside, 100 levels decode. Reading a field inside the innermost group uses
    // one more level, so 99 groups plus a field pass where 100 plus a field fail.
    EXPECT_EQ(failure<EmptyRequest>(nested_groups(20, 100)), "(decoded)");
    EXPECT_EQ(failure<EmptyRequest>(groups_around(99, f_varint(1, 1))), "(decoded)");
    EXPECT_EQ(failure<EmptyRequest>(nested_groups(20, 101)),
              "failed to decode Protobuf message: recursion limit reached");
    // One level is taken by the nested message itself.
    const std::string in_vec2 = nested_groups(20, 99);
    // The stigmator message takes one level, so 99 groups inside it pass where 100 fail.
    EXPECT_EQ(failure<SetBeamRequest>(f_len(6, in_vec2)), "(decoded)");
}

TEST(Decode, EmptyRequestGivesDefaults) {
    // Zero bytes is a valid message: plain scalars take zero and optionals stay empty.
    const SetBeamRequest r = decoded<SetBeamRequest>("");
    EXPECT_EQ(r.beam, 0);
    EXPECT_FALSE(r.voltage.has_value());
    EXPECT_FALSE(r.stigmator.has_value());
    EXPECT_FALSE(r.on.has_value());
    const StartPatterningRequest s = decoded<StartPatterningRequest>("");
    EXPECT_TRUE(s.patterns.empty());
    EXPECT_EQ(s.speed, 0.0);
}

TEST(Decode, PresenceOfOptionalAndMessageFields) {
    const SetBeamRequest r =
        decoded<SetBeamRequest>(f_double(2, 0.0) + f_len(6, "") + f_varint(10, 0) + f_varint(13, 0));
    ASSERT_TRUE(r.voltage.has_value());
    EXPECT_EQ(*r.voltage, 0.0);
    ASSERT_TRUE(r.stigmator.has_value());
    EXPECT_EQ(r.stigmator->x, 0.0);
    EXPECT_EQ(r.stigmator->y, 0.0);
    ASSERT_TRUE(r.blanked.has_value());
    EXPECT_FALSE(*r.blanked);
    EXPECT_EQ(r.resolution_width, 0u);
    EXPECT_FALSE(r.resolution_height.has_value());
    EXPECT_FALSE(r.current.has_value());
}

TEST(Decode, VarintsKeepTheLow32BitsAndAnyNonZeroIsTrue) {
    // Nine 0xFF bytes then 0x01 encode 2^64 - 1. Its low 32 bits, 0xFFFFFFFF, read as -1 in a
    // signed field.
    const std::string minus_one_10_bytes = std::string(9, '\xFF') + "\x01";
    const SetBeamRequest r =
        decoded<SetBeamRequest>(key(1, kVarint) + minus_one_10_bytes + f_varint(12, 0x100000005ull) +
                                f_varint(9, 2) + f_varint(17, 0xFFFFFFFFull));
    EXPECT_EQ(r.beam, -1);
    EXPECT_EQ(r.line_integration, 5u);
    EXPECT_EQ(r.on, true);
    EXPECT_EQ(r.species, -1);
}

TEST(Decode, RepeatedOccurrences) {
    // A scalar keeps the last value; an optional one too.
    const SetBeamRequest twice =
        decoded<SetBeamRequest>(f_varint(1, 1) + f_varint(1, 2) + f_double(2, 5.0) + f_double(2, 7.0));
    EXPECT_EQ(twice.beam, 2);
    EXPECT_EQ(twice.voltage, 7.0);

    // A message field merges: later scalars overwrite, the rest stays.
    const SetBeamRequest merged = decoded<SetBeamRequest>(
        f_len(6, f_double(1, 1.0)) + f_len(6, f_double(2, 2.0)) + f_len(6, f_double(1, 3.0)));
    ASSERT_TRUE(merged.stigmator.has_value());
    EXPECT_EQ(merged.stigmator->x, 3.0);
    EXPECT_EQ(merged.stigmator->y, 2.0);

    const SetSamplesRequest samples = decoded<SetSamplesRequest>(
        f_len(1, f_len(1, f_varint(1, 100))) + f_len(1, f_len(2, f_varint(1, 300) + f_varint(3, 2))));
    EXPECT_EQ(samples.samples.grid1.mesh, 100u);
    EXPECT_EQ(samples.samples.grid2.mesh, 300u);
    EXPECT_EQ(samples.samples.grid2.load, korvel::Load::tissue);

    // Repeated fields append in wire order, duplicates kept.
    const FastForwardRequest ff =
        decoded<FastForwardRequest>(f_len(1, "stage") + f_len(1, "") + f_len(1, "stage"));
    EXPECT_EQ(ff.which, (std::vector<std::string>{"stage", "", "stage"}));

    const StartPatterningRequest start = decoded<StartPatterningRequest>(
        f_len(1, f_varint(1, 1)) + f_double(2, 2.0) + f_len(1, f_varint(1, 5)));
    ASSERT_EQ(start.patterns.size(), 2u);
    EXPECT_EQ(start.patterns[0].shape, 1);
    EXPECT_EQ(start.patterns[1].shape, 5);
    EXPECT_EQ(start.speed, 2.0);
}

TEST(Decode, UndeclaredFieldsAreSkippedWhateverTheirType) {
    // One undeclared field of each wire type. The group holds field 1, which must not be read as
    // beam: beam stays 2 even though the group comes after it.
    const std::string unknown = f_varint(20, 300) + key(21, k32) + "abcd" + f_double(22, 1.5) +
                                f_len(23, "\xFF\xFE") + key(24, kStart) + f_varint(1, 1) + f_len(2, "x") +
                                key(24, kEnd) + key(99999, kStart) + key(99999, kEnd);
    // Unknown fields placed both before and after the real one must not disturb it.
    const SetBeamRequest r = decoded<SetBeamRequest>(unknown + f_varint(1, 2) + unknown);
    EXPECT_EQ(r.beam, 2);
    // Inside nested messages too.
    const SetBeamRequest nested = decoded<SetBeamRequest>(f_len(6, unknown + f_double(2, 4.0)));
    EXPECT_EQ(nested.stigmator->y, 4.0);
}

TEST(Decode, EveryRequestReadsItsFields) {
    const Pattern p =
        decoded<StartPatterningRequest>(
            f_len(1, f_varint(1, 2) + f_len(2, f_double(1, 1e-6) + f_double(2, -2e-6)) +
                         f_len(3, f_double(1, 3e-6)) + f_double(4, 1e-7) + f_varint(5, 1) + f_double(6, 0.5) +
                         f_len(7, "si") + f_double(8, 1e-6) + f_double(9, 0.0) + f_double(10, 2.0)))
            .patterns.at(0);
    EXPECT_EQ(p.shape, 2);
    EXPECT_EQ(p.centre->x, 1e-6);
    EXPECT_EQ(p.centre->y, -2e-6);
    EXPECT_EQ(p.size->x, 3e-6);
    EXPECT_EQ(p.depth, 1e-7);
    EXPECT_EQ(p.gas, 1);
    EXPECT_EQ(p.rotation, 0.5);
    EXPECT_EQ(p.application, "si");
    EXPECT_EQ(p.dwell_time, 1e-6);
    EXPECT_EQ(p.overlap, 0.0);
    EXPECT_EQ(p.refresh_time, 2.0);

    const Machine m =
        decoded<SetMachineRequest>(f_len(1, f_len(1, "arctis") + f_double(2, 0.9) + f_double(3, 0.004) +
                                                f_double(4, 0.016) + f_len(5, "gallium") + f_double(6, -0.1) +
                                                f_double(7, 1.0)))
            .machine;
    EXPECT_EQ(m.preset, korvel::MachinePreset::arctis);
    EXPECT_EQ(m.ion_source, korvel::IonSource::gallium);
    EXPECT_EQ(m.tilt_range[0], -0.1);
    EXPECT_EQ(m.tilt_range[1], 1.0);

    const SystemRequest sys = decoded<SystemRequest>(f_varint(1, 6) + f_double(2, 3.0) + f_varint(3, 1) +
                                                     f_varint(4, 0) + f_varint(5, 1));
    EXPECT_EQ(sys.action, 6);
    EXPECT_EQ(sys.n2_flow, 3.0);
    EXPECT_EQ(sys.heat_exchanger_in, true);
    EXPECT_EQ(sys.shield_in, false);
    EXPECT_EQ(sys.refill_dewar, true);

    const GrabImageRequest g = decoded<GrabImageRequest>(
        f_varint(1, 2) + f_varint(2, 640) + f_varint(3, 480) + f_double(4, -1.0) + f_varint(5, 3));
    EXPECT_EQ(g.beam, 2);
    EXPECT_EQ(g.width, 640u);
    EXPECT_EQ(g.height, 480u);
    // A negative dwell time is accepted, so the decoder does not check value ranges.
    EXPECT_EQ(g.dwell_time, -1.0);
    EXPECT_EQ(g.frames, 3u);

    // NaN passes through a decoded optional double unchanged.
    const double nan = decoded<MoveStageRequest>(f_double(4, std::nan(""))).tilt.value();
    EXPECT_TRUE(std::isnan(nan));
}

}  // namespace
}  // namespace rpc_decode_test
}  // namespace korvel::proto
