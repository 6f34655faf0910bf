// The written forms: numbers, strings, the pretty layout and the sorted form.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "fixtures.hpp"
#include "json/parser.hpp"
#include "json/writer.hpp"

namespace korvel::json {
namespace json_writer_test {
namespace {

// Streams one double through a compact TextOut into a fresh string, so each case sees the writer's
// number form alone, with no value around it.
std::string number_text(double x) {
    std::string s;
    TextOut out(s, Layout::compact);
    out.number(x);
    return s;
}

TEST(JsonWriter, NumberForms) {
    const struct {
        double x;
        const char* text;
    } cases[] = {
        {30000.0, "30000.0"},
        {0.004, "0.004"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {2.5e-10, "2.5e-10"},
        {1e16, "1e+16"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e15, "1000000000000000.0"},
        {0.1, "0.1"},
        {1.0, "1.0"},
        {12.5, "12.5"},
        {0.5, "0.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-1.5, "-1.5"},
        {0.0254 / 300, "0.00008466666666666666"},
        {2.5e-8, "2.5e-8"},
        {1.25e20, "1.25e+20"},
        {5e-324, "5e-324"},
        {-2.5e-10, "-2.5e-10"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {123456789012345680.0, "1.2345678901234568e+17"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(number_text(c.x), c.text) << c.x;
}

// The fixed seed makes the 20000 draws repeatable. Bit-cast raw 64-bit patterns reach subnormals,
// negatives and every exponent. Non-finite draws are skipped because they are written as null.
TEST(JsonWriter, NumbersReadBackToTheSameBits) {
    std::mt19937_64 random(20240611);
    for (int i = 0; i < 20000; ++i) {
        const double x = std::bit_cast<double>(random());
        if (!std::isfinite(x)) continue;
        const std::string text = number_text(x);
        const Result<Value, JsonError> v = parse(text);
        ASSERT_TRUE(v.ok()) << text;
        // Even whole values must parse as floating, which the ".0" suffix ensures. Comparing bits
        // rather than values also tells -0.0 from 0.0.
        ASSERT_EQ(v->kind(), Value::Kind::floating) << text;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(v->as_float()), std::bit_cast<std::uint64_t>(x)) << text;
    }
}

// Integer values print as plain decimal at the full 64-bit range. The signed minimum is spelled
// -9223372036854775807 - 1 because 9223372036854775808 does not fit a signed literal.
TEST(JsonWriter, IntegersHaveNoFraction) {
    EXPECT_EQ(to_compact(Value::unsigned_integer(18446744073709551615u)), "18446744073709551615");
    EXPECT_EQ(to_compact(Value::signed_integer(-9223372036854775807 - 1)), "-9223372036854775808");
    EXPECT_EQ(to_compact(Value::unsigned_integer(0)), "0");
}

TEST(JsonWriter, NonFiniteIsNullInEveryForm) {
    const Value v(Value::Object{{"b", Value::floating(std::nan(""))},
                                {"a", Value::floating(-std::numeric_limits<double>::infinity())}});
    // Compact and pretty forms keep insertion order ("b" before "a"); only the sorted form
    // reorders keys.
    EXPECT_EQ(to_compact(v), R"({"b":null,"a":null})");
    EXPECT_EQ(to_pretty(v), "{\n  \"b\": null,\n  \"a\": null\n}");
    EXPECT_EQ(to_sorted(v), R"({"a":null,"b":null})");
    // Through a record writer into a tree as well.
    jt::Pose pose{std::nan(""), 1.0, 0.0, 0.0, 0.0};
    // The NaN given as the first member comes out as null under "x", even through a record's
    // written form.
    EXPECT_EQ(to_sorted(pose), R"({"rotation":0.0,"tilt":0.0,"x":null,"y":1.0,"z":0.0})");
}

TEST(JsonWriter, StringEscapes) {
    const struct {
        std::string text;
        const char* written;
    } cases[] = {
        {"\t\"\x01/\xC2\xB5", R"("\t\"\u0001/µ")"},
        {"a\\b", R"("a\\b")"},
        {"\b\f\n\r", R"("\b\f\n\r")"},
        {"\x1f\x7f", "\"\\u001f\x7f\""},
        {std::string("\0x", 2), R"("\u0000x")"},
        {"离子束", "\"离子束\""},
        {"😀", "\"😀\""},
    };
    for (const auto& c : cases) EXPECT_EQ(to_compact(Value(c.text)), c.written) << c.written;
}

// Bad UTF-8 becomes U+FFFD. A sequence cut short at the end gives one replacement. Overlong,
// surrogate and above-U+10FFFF sequences give one replacement per byte, as the counts show.
TEST(JsonWriter, InvalidUtf8IsNeverWritten) {
    const struct {
        std::string text;
        const char* written;
    } cases[] = {
        {"a\xff"
         "b",
         "\"a\xEF\xBF\xBD"
         "b\""},
        {"\xE4\xB8", "\"\xEF\xBF\xBD\""},                                 // cut short
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                     // overlong
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},     // a surrogate
        {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // > U+10FFFF
    };
    for (const auto& c : cases) {
        const std::string written = to_compact(Value(c.text));
        EXPECT_EQ(written, c.written);
        // Parsing each output checks that what is written is always readable JSON.
        EXPECT_TRUE(parse(written).ok()) << written;
    }
    // Keys too.
    const Value v(Value::Object{{"k\xff", Value(true)}});
    EXPECT_TRUE(parse(to_compact(v)).ok());
}

// Pretty form indents two spaces per level and puts ": " after keys. Empty objects and arrays stay
// "{}" and "[]" inline, there is no trailing newline, and a top-level scalar is written bare.
TEST(JsonWriter, PrettyLayout) {
    const Value empty_log(Value::Object{{"version", Value::unsigned_integer(1)},
                                        {"scenario", Value()},
                                        {"ops", Value(Value::Array{})}});
    EXPECT_EQ(to_pretty(empty_log), "{\n  \"version\": 1,\n  \"scenario\": null,\n  \"ops\": []\n}");
    EXPECT_EQ(to_compact(empty_log), R"({"version":1,"scenario":null,"ops":[]})");

    const Result<Value, JsonError> nested = parse(R"({"a":{},"b":[],"c":[1,{"d":null,"e":[[]]}],"f":"x"})");
    ASSERT_TRUE(nested.ok());
    EXPECT_EQ(to_pretty(*nested),
              "{\n"
              "  \"a\": {},\n"
              "  \"b\": [],\n"
              "  \"c\": [\n"
              "    1,\n"
              "    {\n"
              "      \"d\": null,\n"
              "      \"e\": [\n"
              "        []\n"
              "      ]\n"
              "    }\n"
              "  ],\n"
              "  \"f\": \"x\"\n"
              "}");
    EXPECT_EQ(to_pretty(Value(Value::Array{})), "[]");
    EXPECT_EQ(to_pretty(Value("x")), "\"x\"");
}

// Keys compare as raw bytes at every level. So "Z" (0x5A) precedes lowercase keys, "z" precedes
// "é" (lead byte 0xC3), and "heat" precedes "heat_progress".
TEST(JsonWriter, SortedFormOrdersKeysByBytes) {
    const Result<Value, JsonError> v =
        parse(R"({"width":4,"state":{"stage_target":1,"stage":2,"blanked":3,"beam_shift":4,)"
              R"("heat_progress":5,"heat":6,"é":7,"z":8,"Z":9},"pixel_size":1e-9,"height":3,"beam":"ion"})");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(to_sorted(*v),
              R"({"beam":"ion","height":3,"pixel_size":1e-9,"state":{"Z":9,"beam_shift":4,"blanked":3,)"
              R"("heat":6,"heat_progress":5,"stage":2,"stage_target":1,"z":8,"é":7},"width":4})");
}

// One field table serves compact, pretty and sorted forms. Fields the test never set are still
// written, as 0.0 or null.
TEST(JsonWriter, RecordFormsShareOneTable) {
    jt::Shape s;
    s.centre = {1e-6, -2e-6};
    s.size = {1e-5, 0.0};
    s.depth = 2e-6;
    s.gas = Gas::pt_dep;
    EXPECT_EQ(to_compact(s),
              R"({"shape":"rectangle","centre":[1e-6,-2e-6],"size":[0.00001,0.0],"depth":2e-6,)"
              R"("gas":"pt_dep","rotation":0.0,"application":null,"dwell_time":null,"overlap":null,)"
              R"("refresh_time":0.0})");
    const jt::Grid g{200, Film::holey, Load::cells};
    EXPECT_EQ(to_compact(g), R"({"mesh":200,"film":"holey","load":"cells"})");
    EXPECT_EQ(to_pretty(g), "{\n  \"mesh\": 200,\n  \"film\": \"holey\",\n  \"load\": \"cells\"\n}");
    EXPECT_EQ(to_sorted(g), R"({"film":"holey","load":"cells","mesh":200})");

    // Written-only records and enumerations.
    jt::Status st{LinkState::rough, {Material::Silicon, Material::PtPrecursor}, std::nullopt};
    EXPECT_EQ(to_compact(st), R"({"link":"rough","layers":["silicon","pt_precursor"],"touch":null})");
    st.touch = TouchedPart::easylift_needle;
    EXPECT_EQ(to_sorted(st),
              R"({"layers":["silicon","pt_precursor"],"link":"rough","touch":"easylift_needle"})");
}

// The accessor member writes the inner record's fields inline beside the outer "relative", and
// only some of them: of five values just x and tilt appear.
TEST(JsonWriter, AccessorMembersWriteTheInnerFields) {
    const jt::Wrapped w{{0.001, 0.0, 0.0, 0.5, 0.0}, true};
    EXPECT_EQ(to_compact(w), R"({"x":0.001,"tilt":0.5,"relative":true})");
}

}  // namespace
}  // namespace json_writer_test
}  // namespace korvel::json
