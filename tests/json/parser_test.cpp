// Parsing JSON text: values, numbers, strings, and the syntax errors with their positions.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>

#include "json/parser.hpp"
#include "json/writer.hpp"

namespace korvel::json {
namespace json_parser_test {
namespace {

// Folds both outcomes into one string, so a single table can list errors and successes together: a
// success becomes "ok: " followed by the compact text of the parsed value, and a failure becomes
// the error's text with its position.
std::string error_of(std::string_view text) {
    const Result<Value, JsonError> v = parse(text);
    return v.ok() ? "ok: " + to_compact(*v) : v.error().text();
}

TEST(JsonParser, SyntaxErrorsNameTheLastByteRead) {
    const struct {
        std::string text;
        const char* error;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"[1, 2, 3", "EOF while parsing a list at line 1 column 8"},
        {"[1, 2, 3,", "EOF while parsing a value at line 1 column 9"},
        {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
        {R"({"a")", "EOF while parsing an object at line 1 column 4"},
        {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
        {R"("abc)", "EOF while parsing a string at line 1 column 4"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {R"({"a":1,2:3})", "key must be a string at line 1 column 8"},
        {"[x]", "expected value at line 1 column 2"},
        {"[+1]", "expected value at line 1 column 2"},
        {"[.5]", "expected value at line 1 column 2"},
        {"[nul]", "expected ident at line 1 column 5"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"[01]", "invalid number at line 1 column 3"},
        {"[-x]", "invalid number at line 1 column 3"},
        {"[1.x]", "invalid number at line 1 column 4"},
        {"[1e]", "invalid number at line 1 column 4"},
        {"[1e+]", "invalid number at line 1 column 5"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"[1e400]", "number out of range at line 1 column 6"},
        {"[-1.5e309]", "number out of range at line 1 column 9"},
        {R"("\q")", "invalid escape at line 1 column 3"},
        {R"("\u12x4")", "invalid escape at line 1 column 6"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\xff\"", "invalid unicode code point at line 1 column 3"},
        {"\"a\xe4\xb8x\"", "invalid unicode code point at line 1 column 5"},
        {"\"a\xe4\xb8", "EOF while parsing a string at line 1 column 4"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"{\n  \"a\": [1,\n  2,\n}", "expected value at line 4 column 1"},
        {"{\n  \"ops\": [\n", "EOF while parsing a list at line 3 column 0"},
        {"\"离子\" x", "trailing characters at line 1 column 10"},
    };
    // Streaming the input after the assertion shows which table row failed, because the rows share
    // most of their expected texts.
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(JsonParser, LoneSurrogatesAreRefused) {
    const struct {
        std::string text;
        std::string result;
    } cases[] = {
        {R"("\ud800")", "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\udbff x")", "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {R"("\ud800\ud800")", "lone leading surrogate in hex escape at line 1 column 13"},
        {R"("\ud800\n")", "lone leading surrogate in hex escape at line 1 column 9"},
        {R"("\udc00")", "lone trailing surrogate in hex escape at line 1 column 7"},
        {R"("a\uDFFF\ud800")", "lone trailing surrogate in hex escape at line 1 column 8"},
        {R"("\ud800)", "EOF while parsing a string at line 1 column 7"},
        {R"("\ud83d\ude00")", "ok: \"😀\""},
        {R"("\u00b5\u79bb\u0000")", "ok: \"µ离\\u0000\""},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.result) << c.text;
}

// The expected columns pin kMaxDepth to 128: the 129th bracket sits at column 129. Objects and
// lists share one depth count. The 200000-bracket case fails at column 133, which shows the parser
// stops at the limit and never reads to the end. There, `{"a":` takes 5 bytes at depth 1, so the
// 128th `[` at column 133 would be depth 129.
TEST(JsonParser, NestingStopsAtTheLimit) {
    const std::size_t limit = Parser::kMaxDepth;
    const std::string deepest = std::string(limit, '[') + std::string(limit, ']');
    EXPECT_TRUE(parse(deepest).ok());
    // Builds `{"a":` nested limit times around a 1, which is exactly limit objects deep, so it
    // sits at the limit without crossing it.
    const std::string objects = [&] {
        std::string s;
        for (std::size_t i = 0; i < limit; ++i) s += "{\"a\":";
        s += "1";
        s += std::string(limit, '}');
        return s;
    }();
    EXPECT_TRUE(parse(objects).ok());

    EXPECT_EQ(error_of(std::string(limit + 1, '[') + std::string(limit + 1, ']')),
              "recursion limit exceeded at line 1 column 129");
    EXPECT_EQ(error_of("{\"a\":" + std::string(200000, '[')),
              "recursion limit exceeded at line 1 column 133");
    EXPECT_EQ(error_of(std::string(limit, '[') + "{"), "recursion limit exceeded at line 1 column 129");
}

// Text with no fraction and no exponent stays an integer: unsigned when it has no minus sign,
// signed when it does. The exception is "-0", which has no integer form and becomes floating -0.0.
// Integers outside u64 or i64 fall back to floating. Underflow rounds to a zero that keeps its
// sign. Overflow is an error placed at the number's last byte.
TEST(JsonParser, NumbersKeepHowTheyWereWritten) {
    const struct {
        const char* text;
        Value value;
    } cases[] = {
        {"30000", Value::unsigned_integer(30000)},
        {"3e4", Value::floating(30000.0)},
        {"30000.0", Value::floating(30000.0)},
        {"-5", Value::signed_integer(-5)},
        {"-0", Value::floating(-0.0)},
        {"0", Value::unsigned_integer(0)},
        {"-0.0", Value::floating(-0.0)},
        {"18446744073709551615", Value::unsigned_integer(18446744073709551615u)},
        {"18446744073709551616", Value::floating(18446744073709551616.0)},
        {"-9223372036854775808", Value::signed_integer(-9223372036854775807 - 1)},
        {"-9223372036854775809", Value::floating(-9223372036854775809.0)},
        {"1E2", Value::floating(100.0)},
        {"1e-400", Value::floating(0.0)},
        {"-1e-400", Value::floating(-0.0)},
        {"2e-324", Value::floating(0.0)},
        {"0.0000000000000000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000000000000000"
         "1e10",
         Value::floating(0.0)},
        {"0e999999999999999999", Value::floating(0.0)},
        {"5e-324", Value::floating(5e-324)},
        {"1.7976931348623157e308", Value::floating(1.7976931348623157e308)},
        {"0.1", Value::floating(0.1)},
    };
    for (const auto& c : cases) {
        const Result<Value, JsonError> v = parse(c.text);
        // Uses ASSERT because the following dereference of `v` needs a value. The message prints
        // the parser's error text for the failing row.
        ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().text();
        EXPECT_EQ(*v, c.value) << c.text << " read as " << to_compact(*v);
    }
    // The exponent overflows u64 and the result would be infinite, so this is refused. The
    // zero-mantissa row above, with its huge exponent, is accepted as 0.0.
    EXPECT_EQ(error_of("1e99999999999999999999"), "number out of range at line 1 column 22");
    EXPECT_EQ(error_of("-123456789e301"), "number out of range at line 1 column 14");
}

// parse keeps members in document order and keeps repeated keys. find returns the last member with
// the key, which holds 3 here. parse_tree sorts the keys and keeps only the last of each repeated
// key, at every level and inside arrays, which is why the nested "d" becomes 4.
TEST(JsonParser, ObjectsKeepDocumentOrderAndRepeats) {
    const Result<Value, JsonError> v = parse(R"({"b":1,"a":2,"b":3})");
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v->as_object().size(), 3u);
    EXPECT_EQ(v->as_object()[0].key, "b");
    EXPECT_EQ(v->as_object()[2].value, Value::unsigned_integer(3));
    EXPECT_EQ(*v->find("b"), Value::unsigned_integer(3));

    const Result<Value, JsonError> tree =
        parse_tree(R"({"b":1,"a":{"y":[{"d":1,"c":2,"d":4}],"x":0},"b":3})");
    ASSERT_TRUE(tree.ok());
    EXPECT_EQ(to_compact(*tree), R"({"a":{"x":0,"y":[{"c":2,"d":4}]},"b":3})");
    // is_normalized accepts the tree form. It rejects the plain parse, which still holds the
    // unsorted keys and the duplicate "b".
    EXPECT_TRUE(is_normalized(*tree));
    EXPECT_FALSE(is_normalized(*v));
}

TEST(JsonParser, WhitespaceAroundTheValue) {
    EXPECT_EQ(error_of(" \t\r\n{ \"a\" : [ 1 , true , null ] }\n "), R"(ok: {"a":[1,true,null]})");
    // Only space, tab, CR and LF count as whitespace. A vertical tab (0x0b) after the value is
    // reported as trailing characters at column 4.
    EXPECT_EQ(error_of("[1]\x0b"), "trailing characters at line 1 column 4");
}

// Reads the object one piece at a time instead of building a tree. peek skips the leading space.
// next_member writes each key into `key` and returns false once it reaches the closing brace. Each
// member's value has to be consumed, here by skip_value, before next_member is called again. After
// the closing brace, depth is back to 0, and finish accepts the trailing space.
TEST(JsonParser, PullingMembersOneByOne) {
    Parser p(R"( {"a": [1, 2], "b": {"c": null}} )");
    ASSERT_EQ(p.peek(), '{');
    ASSERT_TRUE(p.begin_object().ok());
    std::string key;
    std::vector<std::string> keys;
    for (;;) {
        Result<bool, JsonError> more = p.next_member(key);
        ASSERT_TRUE(more.ok()) << more.error().text();
        if (!*more) break;
        keys.push_back(key);
        ASSERT_TRUE(p.skip_value().ok());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(p.depth(), 0u);
    EXPECT_TRUE(p.finish().ok());
}

}  // namespace
}  // namespace json_parser_test
}  // namespace korvel::json
