// Reading records through their member tables on the three paths: argument tree,
// buffered operation payload and file text.

#include <gtest/gtest.h>

#include <cmath>

#include "fixtures.hpp"
#include "json/error.hpp"
#include "json/utf8.hpp"

namespace korvel::json {
namespace json_record_test {
namespace {

// Reads `text` as a T on one path and gives "ok" or the error text.
template <class T>
std::string on_tree(std::string_view text, ReadContext context = {ReadPath::tree}) {
    // parse_tree gives the sorted, deduplicated tree that command arguments use. Syntax failures
    // get the "syntax: " prefix, so they cannot be confused with read errors.
    Result<Value, JsonError> tree = parse_tree(text);
    if (!tree.ok()) return "syntax: " + tree.error().text();
    Result<T, JsonError> r = read_value<T>(*tree, context);
    return r.ok() ? "ok" : r.error().text();
}

template <class T>
std::string on_buffered(std::string_view text, ReadContext context = {ReadPath::buffered}) {
    // parse keeps document order and repeated keys. This lets the buffered path report a duplicate
    // field, which the tree path can never see.
    Result<Value, JsonError> captured = parse(text);
    if (!captured.ok()) return "syntax: " + captured.error().text();
    Result<T, JsonError> r = read_value<T>(*captured, context);
    return r.ok() ? "ok" : r.error().text();
}

template <class T>
std::string on_text(std::string_view text) {
    // Reads the record straight from the text. Errors on this path carry a line and column, and
    // errors on the other two paths do not.
    Result<T, JsonError> r = read_text<T>(text);
    return r.ok() ? "ok" : r.error().text();
}

// The `path` argument overrides whatever path `context` holds, so callers pass the context only
// for its other settings, such as reading null as NaN. On failure the function records a non-fatal
// expectation failure and returns T{}, so loops over kPaths go on to the remaining paths.
template <class T>
T read_ok(std::string_view text, ReadPath path, ReadContext context = {}) {
    context.path = path;
    if (path == ReadPath::text) {
        Result<T, JsonError> r = read_text<T>(text, context);
        EXPECT_TRUE(r.ok()) << text << ": " << r.error().text();
        return r.ok() ? *r : T{};
    }
    // The two value paths differ only in how the text is parsed: parse_tree for the tree path, and
    // parse for the buffered path.
    Result<Value, JsonError> v = path == ReadPath::tree ? parse_tree(text) : parse(text);
    EXPECT_TRUE(v.ok()) << text;
    if (!v.ok()) return T{};
    Result<T, JsonError> r = read_value<T>(*v, context);
    EXPECT_TRUE(r.ok()) << text << ": " << r.error().text();
    return r.ok() ? *r : T{};
}

// Tests loop over this array to check that one input reads the same on the tree, buffered and text
// paths.
constexpr ReadPath kPaths[] = {ReadPath::tree, ReadPath::buffered, ReadPath::text};

// ---- Enumerations ----

static_assert(Readable<Beam> && Readable<ScenarioId> && Readable<Film> && Readable<Pending>);
// These enumerations can be written but have no reader, so reading one as a record member does not
// compile.
static_assert(!Readable<LinkState> && !Readable<Heat> && !Readable<NeedleStatus> && !Readable<VacuumState> &&
              !Readable<TouchedPart>);
// Scenario files name materials.
static_assert(Readable<Material>);
// The jt:: types come from the fixtures. jt::Status can only be written, while jt::Log and
// jt::Wrapped can be read.
static_assert(!Readable<jt::Status> && Writable<jt::Status>);
static_assert(Readable<jt::Log> && Readable<jt::Wrapped>);

// Variant names must match exactly. Case differs in "Ion" and a leading space in " ion", and both
// are refused. With two variants the message reads "`a` or `b`"; with more it reads "one of". In
// the object form, the key is checked before its value, so {"Ion":1} reports the name and not the
// integer. On the text path the position is the closing quote, at column 5.
TEST(JsonEnum, UnknownNamesListTheVariants) {
    EXPECT_EQ(on_tree<Beam>(R"("Ion")"), "unknown variant `Ion`, expected `electron` or `ion`");
    EXPECT_EQ(on_buffered<Beam>(R"("Ion")"), "unknown variant `Ion`, expected `electron` or `ion`");
    EXPECT_EQ(on_text<Beam>(R"("Ion")"),
              "unknown variant `Ion`, expected `electron` or `ion` at line 1 column 5");
    EXPECT_EQ(on_buffered<IonSpecies>(R"("O2")"),
              "unknown variant `O2`, expected one of `xe`, `ar`, `o2`, `n2`, `ga`");
    EXPECT_EQ(on_buffered<Gas>(R"("pt")"),
              "unknown variant `pt`, expected one of `pt_dep`, `c_dep`, `w_dep`, `ins_dep`, `enh_etch`");
    EXPECT_EQ(on_buffered<Beam>(R"(" ion")"), "unknown variant ` ion`, expected `electron` or `ion`");
    EXPECT_EQ(on_buffered<Beam>(R"({"Ion":1})"), "unknown variant `Ion`, expected `electron` or `ion`");
    // Names shared between enumerations are accepted only by their own.
    EXPECT_EQ(on_buffered<Gas>(R"("ice")"),
              "unknown variant `ice`, expected one of `pt_dep`, `c_dep`, `w_dep`, `ins_dep`, `enh_etch`");
    // Both "ice" and "si" are refused because each is matched against its own enumeration's table
    // only.
    EXPECT_EQ(on_buffered<Detector>(R"("si")"), "unknown variant `si`, expected one of `etd`, `tld`, `ice`");
}

// quoted_input keeps at most 200 code points and marks a cut with U+2026. Input of exactly 200
// code points is untouched. The cut falls after a whole sequence, so a 4-byte emoji as the 200th
// code point stays complete.
TEST(JsonText, QuotedInputIsCutAt200CodePoints) {
    const std::string ascii200(200, 'a');
    std::string cjk200;
    // Each character is 3 bytes, so this string is 600 bytes but only 200 code points, and it must
    // not be cut.
    for (int i = 0; i < 200; ++i) cjk200 += "\xE5\xBD\x95";  // 录
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {ascii200, ascii200},
        {ascii200 + "b", ascii200 + "\u2026"},
        {cjk200, cjk200},
        {cjk200 + "\xF0\x9F\x98\x80", cjk200 + "\u2026"},      // the cut never splits a sequence
        {std::string(199, 'a') + "\xF0\x9F\x98\x80" + "z", std::string(199, 'a') + "\xF0\x9F\x98\x80\u2026"},
        {std::string(200, '\x80') + "ab", std::string(200, '\x80') + "ab"},  // stray continuation bytes
    };
    // Continuation bytes on their own are not counted as code points: 200 of them plus "ab" counts
    // as 2, so nothing is cut.
    for (const auto& c : cases) EXPECT_EQ(utf8::quoted_input(c.in), c.out) << c.in.size();

    // In the reader's texts that quote the input.
    const std::string long_name(20000, 'x');
    // Each message that quotes input, including the duplicate-field text from duplicate_field,
    // shows only the first 200 code points of the 20000-byte name.
    const std::string cut = std::string(200, 'x') + "\u2026";
    EXPECT_EQ(on_buffered<Beam>("\"" + long_name + "\""),
              "unknown variant `" + cut + "`, expected `electron` or `ion`");
    EXPECT_EQ(on_buffered<Beam>("{\"" + long_name + "\":1}"),
              "unknown variant `" + cut + "`, expected `electron` or `ion`");
    EXPECT_EQ(on_tree<double>("\"" + long_name + "\""), "invalid type: string \"" + cut + "\", expected f64");
    EXPECT_EQ(duplicate_field(long_name), "duplicate field `" + cut + "`");
}

// The object form {"name":null} selects a variant on every path. The paths disagree on {"ion":{}}:
// the buffered path accepts an empty map as the unit value, while the tree and text paths refuse
// it. For values that are neither a string nor a map, the text path gives a syntax-style "expected
// value" at column 1 instead of a type error.
TEST(JsonEnum, ObjectFormAndOtherValues) {
    const struct {
        const char* text;
        const char* tree;
        const char* buffered;
        const char* file;
    } cases[] = {
        {R"({"ion":null})", "ok", "ok", "ok"},
        {R"({"ion":{}})", "invalid type: map, expected unit", "ok",
         "invalid type: map, expected unit at line 1 column 10"},
        {R"({"ion":1})", "invalid type: integer `1`, expected unit",
         "invalid type: integer `1`, expected unit",
         "invalid type: integer `1`, expected unit at line 1 column 9"},
        {R"({})", "invalid value: map, expected map with a single key",
         "invalid value: map, expected map with a single key",
         "invalid value: map, expected map with a single key at line 1 column 2"},
        {R"({"ion":null,"electron":null})", "invalid value: map, expected map with a single key",
         "invalid value: map, expected map with a single key",
         "invalid value: map, expected map with a single key at line 1 column 28"},
        {"1", "invalid type: integer `1`, expected string or map",
         "invalid type: integer `1`, expected string or map", "expected value at line 1 column 1"},
        {"null", "invalid type: null, expected string or map", "invalid type: null, expected string or map",
         "expected value at line 1 column 1"},
        {"[\"ion\"]", "invalid type: sequence, expected string or map",
         "invalid type: sequence, expected string or map", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(on_tree<Beam>(c.text), c.tree) << c.text;
        EXPECT_EQ(on_buffered<Beam>(c.text), c.buffered) << c.text;
        EXPECT_EQ(on_text<Beam>(c.text), c.file) << c.text;
    }
    // {"ion":null} reads as Beam::ion on every path.
    for (ReadPath path : kPaths) EXPECT_EQ(read_ok<Beam>(R"({"ion":null})", path), Beam::ion);
}

// Assumes each enumeration's values run 0..n-1 in the same order as its names table, because it
// builds each value with static_cast<E>(i). Each name must match wire_name, write as a quoted
// string, and read back on all three paths.
template <class E>
void expect_every_name_reads_back() {
    const Names names = EnumTraits<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const E e = static_cast<E>(i);
        EXPECT_EQ(wire_name(e), names[i]);
        const std::string text = to_compact(e);
        EXPECT_EQ(text, "\"" + std::string(names[i]) + "\"");
        for (ReadPath path : kPaths) EXPECT_EQ(read_ok<E>(text, path), e) << text;
    }
}

TEST(JsonEnum, EveryReadNameReadsBack) {
    expect_every_name_reads_back<Beam>();
    expect_every_name_reads_back<Pending>();
    expect_every_name_reads_back<Gas>();
    expect_every_name_reads_back<AppFile>();
    expect_every_name_reads_back<PatternShape>();
    expect_every_name_reads_back<MachinePreset>();
    expect_every_name_reads_back<IonSource>();
    expect_every_name_reads_back<IonSpecies>();
    expect_every_name_reads_back<Detector>();
    expect_every_name_reads_back<DetectorSignal>();
    expect_every_name_reads_back<AutoFunctionKind>();
    expect_every_name_reads_back<Film>();
    expect_every_name_reads_back<Load>();
    expect_every_name_reads_back<Material>();
    expect_every_name_reads_back<CheckKind>();
    expect_every_name_reads_back<ScoreKind>();
    expect_every_name_reads_back<FaultKind>();
}

// Names are always written in lower snake case, whatever the enumerator's spelling:
// Material::Aluminium is written as "aluminium". The last check keeps the names table the same
// length as the material count.
TEST(JsonEnum, WrittenOnlyNames) {
    EXPECT_EQ(to_compact(LinkState::correct), R"("correct")");
    EXPECT_EQ(to_compact(Heat::heating), R"("heating")");
    EXPECT_EQ(to_compact(NeedleStatus::inserted), R"("inserted")");
    EXPECT_EQ(to_compact(VacuumState::venting), R"("venting")");
    EXPECT_EQ(to_compact(Material::Aluminium), R"("aluminium")");
    EXPECT_EQ(to_compact(Material::PlatinumGis), R"("platinum_gis")");
    EXPECT_EQ(to_compact(TouchedPart::easylift_needle), R"("easylift_needle")");
    EXPECT_EQ(kMaterialNames.size(), static_cast<std::size_t>(kMaterialCount));
}

// "none" is an ordinary variant name of Film. A null film is refused with a type error, not read
// as none.
TEST(JsonEnum, FilmNoneIsAName) {
    for (ReadPath path : kPaths) {
        EXPECT_EQ(read_ok<jt::Grid>(R"({"load":"cells","mesh":200,"film":"none"})", path).film, Film::none);
    }
    EXPECT_EQ(on_tree<jt::Grid>(R"({"load":"cells","mesh":200,"film":null})"),
              "invalid type: null, expected string or map");
}

// ---- Member values ----

TEST(JsonRecord, NumberMembers) {
    // A u32 member takes only integers. Any floating value is a type error, even one with an
    // integral value. Because the parser reads "-0" and 1e3 as floating, both are refused and
    // quoted as -0.0 and 1000.0. Integers outside 0..4294967295 are value errors.
    // 18446744073709551616 exceeds u64, so the parser made it floating, and it is refused as a
    // type error.
    const struct {
        const char* width;
        const char* error;
    } cases[] = {
        {"1.5", "invalid type: floating point `1.5`, expected u32"},
        {"2.0", "invalid type: floating point `2.0`, expected u32"},
        {"1e3", "invalid type: floating point `1000.0`, expected u32"},
        {"-0", "invalid type: floating point `-0.0`, expected u32"},
        {"-1", "invalid value: integer `-1`, expected u32"},
        {"4294967296", "invalid value: integer `4294967296`, expected u32"},
        {"18446744073709551616", "invalid type: floating point `1.8446744073709552e+19`, expected u32"},
        {"\"512\"", "invalid type: string \"512\", expected u32"},
        {"null", "invalid type: null, expected u32"},
        {"4294967295", "ok"},
        {"0", "ok"},
    };
    for (const auto& c : cases) {
        // width goes last, after beam and height, so a missing-field error never hides the width
        // check.
        const std::string text = std::string(R"({"beam":"ion","height":384,"width":)") + c.width + "}";
        EXPECT_EQ(on_tree<jt::Request>(text), c.error) << text;
        EXPECT_EQ(on_buffered<jt::Request>(text), c.error) << text;
    }
    for (ReadPath path : kPaths) {
        // f64 members accept integers, so dwell_time 5 reads as 5.0. The pose shows that unsigned,
        // exponent, fractional and -0 spellings all become doubles.
        const jt::Request r =
            read_ok<jt::Request>(R"({"beam":"ion","width":512,"height":384,"dwell_time":5})", path);
        EXPECT_EQ(r.dwell_time, 5.0);
        EXPECT_EQ(r.width, 512u);
        EXPECT_EQ(read_ok<jt::Pose>(R"({"x":30000,"y":3e4,"z":30000.0,"tilt":-0,"rotation":0})", path),
                  (jt::Pose{30000.0, 30000.0, 30000.0, -0.0, 0.0}));
    }
    // Strings, booleans and sequences are never converted to numbers.
    EXPECT_EQ(on_tree<jt::Pose>(R"({"x":"0.1","y":0,"z":0,"tilt":0,"rotation":0})"),
              "invalid type: string \"0.1\", expected f64");
    EXPECT_EQ(on_tree<jt::Pose>(R"({"x":true,"y":0,"z":0,"tilt":0,"rotation":0})"),
              "invalid type: boolean `true`, expected f64");
    EXPECT_EQ(on_tree<jt::Pose>(R"({"x":[],"y":0,"z":0,"tilt":0,"rotation":0})"),
              "invalid type: sequence, expected f64");
    // The error member must be a string, and escaped quotes and backslashes inside it are
    // accepted. touch must be a real boolean, so the string "yes" is refused.
    EXPECT_EQ(on_tree<jt::Entry>(R"({"t":0,"op":{},"error":{"a":1}})"),
              "invalid type: map, expected a string");
    EXPECT_EQ(on_tree<jt::Entry>(R"({"t":0,"op":{},"error":"a\"b\\c"})"), "ok");
    EXPECT_EQ(on_tree<jt::Entry>(R"({"t":0,"op":{},"touch":"yes"})"),
              "invalid type: string \"yes\", expected a boolean");
}

// A fixed group of two must have exactly two elements. Short arrays give the same message on both
// paths. Too-long arrays are worded differently on the tree and buffered paths. Elements are read
// in order before the length is checked, so in [0,"a",0] the string is reported, not the length.
TEST(JsonRecord, FixedSizeGroups) {
    const char* base = R"({"shape":"line","size":[1e-5,0],"depth":1e-6,"centre":)";
    const struct {
        const char* centre;
        const char* tree;
        const char* buffered;
    } cases[] = {
        {"[0]", "invalid length 1, expected an array of length 2",
         "invalid length 1, expected an array of length 2"},
        {"[]", "invalid length 0, expected an array of length 2",
         "invalid length 0, expected an array of length 2"},
        {"[0.0,1e-5,0.0]", "invalid length 3, expected fewer elements in array",
         "invalid length 3, expected 2 elements in sequence"},
        {"5", "invalid type: integer `5`, expected an array of length 2",
         "invalid type: integer `5`, expected an array of length 2"},
        {"[0,\"a\",0]", "invalid type: string \"a\", expected f64",
         "invalid type: string \"a\", expected f64"},
        {"{\"x\":0,\"y\":0}", "invalid type: map, expected an array of length 2",
         "invalid type: map, expected an array of length 2"},
        {"[0,1e-5]", "ok", "ok"},
    };
    for (const auto& c : cases) {
        const std::string text = std::string(base) + c.centre + "}";
        EXPECT_EQ(on_tree<jt::Shape>(text), c.tree) << text;
        EXPECT_EQ(on_buffered<jt::Shape>(text), c.buffered) << text;
    }
    // Group elements follow their member's own rules: u32 elements refuse a floating value and
    // refuse negative integers.
    EXPECT_EQ(on_buffered<jt::Update>(R"({"resolution":[1536.0,1024]})"),
              "invalid type: floating point `1536.0`, expected u32");
    EXPECT_EQ(on_buffered<jt::Update>(R"({"resolution":[-1,1024]})"),
              "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(on_buffered<jt::Update>(R"({"resolution":[1536]})"),
              "invalid length 1, expected an array of length 2");
    const jt::Update u =
        read_ok<jt::Update>(R"({"resolution":[1536,1024],"stigmator":[0.5,-1]})", ReadPath::buffered);
    EXPECT_EQ(u.resolution, (std::array<std::uint32_t, 2>{1536, 1024}));
    EXPECT_EQ(u.stigmator, (std::array<double, 2>{0.5, -1.0}));
}

// ---- Record rules ----

TEST(JsonRecord, MissingFieldsInTableOrder) {
    // When several fields are missing, the first one in the record's table order is named,
    // whatever order the document used. These cases show the table order shape, centre, size,
    // depth. On the text path, the position is the closing brace where the absence is found: for
    // {"ops":[]} that is column 10.
    const struct {
        const char* text;
        const char* error;
    } shapes[] = {
        {R"({"centre":[0,0],"size":[0,0]})", "missing field `shape`"},
        {R"({"shape":"line","centre":[0,0],"size":[0,0]})", "missing field `depth`"},
        {R"({"depth":1,"size":[0,0],"shape":"circle"})", "missing field `centre`"},
        {R"({})", "missing field `shape`"},
    };
    for (const auto& c : shapes) {
        EXPECT_EQ(on_tree<jt::Shape>(c.text), c.error) << c.text;
        EXPECT_EQ(on_buffered<jt::Shape>(c.text), c.error) << c.text;
    }
    EXPECT_EQ(on_tree<jt::Request>("{}"), "missing field `beam`");
    EXPECT_EQ(on_tree<jt::Request>(R"({"beam":"ion","height":1})"), "missing field `width`");
    EXPECT_EQ(on_text<jt::Log>(R"({"ops":[]})"), "missing field `version` at line 1 column 10");
    EXPECT_EQ(on_text<jt::Pose>(R"({"x":1})"), "missing field `y` at line 1 column 7");
    EXPECT_EQ(on_text<jt::Entry>(R"({"op":{}, "t":1, "stage":{"x":0,"y":0,"z":0,"tilt":0}})"),
              "missing field `rotation` at line 1 column 53");
}

// Optional members take null as "not given". Members that have defaults get 0.0, false or an empty
// stage when they are absent. Both paths share this behaviour.
TEST(JsonRecord, OptionalAndDefaultedMembers) {
    for (ReadPath path : kPaths) {
        const jt::Shape s = read_ok<jt::Shape>(
            R"({"shape":"rectangle","centre":[0,0],"size":[1e-5,2e-6],"depth":2e-6,"gas":null,"overlap":null})",
            path);
        EXPECT_EQ(s.gas, std::nullopt);
        EXPECT_EQ(s.overlap, std::nullopt);
        EXPECT_EQ(s.rotation, 0.0);
        EXPECT_EQ(s.refresh_time, 0.0);
        const jt::Entry e = read_ok<jt::Entry>(R"({"t":0.5,"op":{"op":"pump"}})", path);
        EXPECT_EQ(e, (jt::Entry{0.5, parse(R"({"op":"pump"})").value(), std::nullopt, false, {}, 0.0}));
    }
    // Members that have defaults but are not optional still refuse an explicit null, as does a
    // required number.
    const struct {
        const char* text;
        const char* error;
    } refused[] = {
        {R"({"t":0,"op":{},"touch":null})", "invalid type: null, expected a boolean"},
        {R"({"t":0,"op":{},"stage":null})", "invalid type: null, expected struct StagePose"},
        {R"({"t":0,"op":{},"ion_surface_angle":null})", "invalid type: null, expected f64"},
        {R"({"t":null,"op":{}})", "invalid type: null, expected f64"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(on_tree<jt::Entry>(c.text), c.error) << c.text;
        EXPECT_EQ(on_buffered<jt::Entry>(c.text), c.error) << c.text;
        // Only the start of the message is compared, because the text path adds a position.
        EXPECT_EQ(on_text<jt::Entry>(c.text).substr(0, std::string(c.error).size()), c.error) << c.text;
    }
    EXPECT_EQ(on_tree<jt::Shape>(R"({"shape":"line","centre":[0,0],"size":[0,0],"depth":0,"rotation":null})"),
              "invalid type: null, expected f64");
}

// Unknown keys are skipped whatever their nesting, and this holds on every path.
TEST(JsonRecord, UnknownKeysAreSkipped) {
    const char* text =
        R"({"id":{"nested":[1,{"x":null}],"s":"x"},"shape":"circle","centre":[0,0],"size":[1e-6,0],)"
        R"("depth":1e-7,"extra":[[]],"zz":null})";
    for (ReadPath path : kPaths) {
        const jt::Shape s = read_ok<jt::Shape>(text, path);
        EXPECT_EQ(s.shape, PatternShape::circle);
        EXPECT_EQ(s.size.x, 1e-6);
    }
}

// The text path stops at the repeated key and reports the colon after it, at column 11. The
// buffered path sees both keys and refuses them without a position. The tree path never sees the
// repeat, because parse_tree kept the last value.
TEST(JsonRecord, RepeatedKeys) {
    const char* text = R"({"t":1,"t":2,"op":{}})";
    EXPECT_EQ(on_text<jt::Entry>(text), "duplicate field `t` at line 1 column 11");
    EXPECT_EQ(on_buffered<jt::Entry>(text), "duplicate field `t`");
    EXPECT_EQ(read_ok<jt::Entry>(text, ReadPath::tree).t, 2.0);  // the tree kept the last one
    // A repeated key that the record does not know is skipped like any unknown key.
    EXPECT_EQ(on_text<jt::Entry>(R"({"t":1,"x":2,"x":3,"op":{}})"), "ok");
}

// A record also reads from an array whose elements follow the table order. These rows fix the
// shortest lengths that are accepted for each record. A short array is refused with the struct's
// name and its full element count. A long array is worded the same way as for fixed groups.
// Element errors point at the element's last byte: the 5 is at column 9.
TEST(JsonRecord, ArrayForm) {
    for (ReadPath path : kPaths) {
        const jt::Shape s = read_ok<jt::Shape>(R"(["rectangle", [0, 0], [1e-5, 2e-6], 2e-6])", path);
        jt::Shape expected;
        expected.size = {1e-5, 2e-6};
        expected.depth = 2e-6;
        EXPECT_EQ(s, expected);
        const jt::Request r = read_ok<jt::Request>(R"(["electron", 768, 512, null])", path);
        EXPECT_EQ(r, (jt::Request{Beam::electron, 768, 512, std::nullopt, std::nullopt}));
        EXPECT_EQ(read_ok<jt::Wrapped>("[0.1, 0.2]", path), (jt::Wrapped{{0.1, 0, 0, 0.2, 0}, false}));
    }
    const struct {
        const char* text;
        const char* tree;
        const char* buffered;
        const char* file;
    } cases[] = {
        {R"(["rectangle",[0,0],[1e-5,2e-6]])", "invalid length 3, expected struct Pattern with 10 elements",
         "invalid length 3, expected struct Pattern with 10 elements",
         "invalid length 3, expected struct Pattern with 10 elements at line 1 column 31"},
        {"[]", "invalid length 0, expected struct Pattern with 10 elements",
         "invalid length 0, expected struct Pattern with 10 elements",
         "invalid length 0, expected struct Pattern with 10 elements at line 1 column 2"},
        {R"(["line",[0,0],[0,0],0,null,0,null,null,null,0,1])",
         "invalid length 11, expected fewer elements in array",
         "invalid length 11, expected 10 elements in sequence",
         "invalid length 11, expected 10 elements in sequence at line 1 column 48"},
        {R"(["line",5,[0,0],0])", "invalid type: integer `5`, expected an array of length 2",
         "invalid type: integer `5`, expected an array of length 2",
         "invalid type: integer `5`, expected an array of length 2 at line 1 column 9"},
        {"5", "invalid type: integer `5`, expected struct Pattern",
         "invalid type: integer `5`, expected struct Pattern",
         "invalid type: integer `5`, expected struct Pattern at line 1 column 1"},
        {R"("rectangle")", "invalid type: string \"rectangle\", expected struct Pattern",
         "invalid type: string \"rectangle\", expected struct Pattern",
         "invalid type: string \"rectangle\", expected struct Pattern at line 1 column 11"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(on_tree<jt::Shape>(c.text), c.tree) << c.text;
        EXPECT_EQ(on_buffered<jt::Shape>(c.text), c.buffered) << c.text;
        EXPECT_EQ(on_text<jt::Shape>(c.text), c.file) << c.text;
    }
    EXPECT_EQ(on_tree<jt::Request>(R"(["electron",768,512])"),
              "invalid length 3, expected struct ImageRequest with 5 elements");
    EXPECT_EQ(on_tree<jt::Request>(R"(["ion",1,2,null,3,4])"),
              "invalid length 6, expected fewer elements in array");
    EXPECT_EQ(on_buffered<jt::Request>(R"(["ion",1,2,null,3,4])"),
              "invalid length 6, expected 5 elements in sequence");
    EXPECT_EQ(on_text<jt::Request>(R"(["ion",1,2,null,3,4])"),
              "invalid length 6, expected 5 elements in sequence at line 1 column 20");
    // Each record's array form reports its own struct name and element count. An element holding
    // the boolean member still refuses null.
    EXPECT_EQ(on_tree<jt::Entry>("[0.5]"), "invalid length 1, expected struct Recorded with 6 elements");
    EXPECT_EQ(on_tree<jt::Wrapped>("[0.5]"), "invalid length 1, expected struct Wrapped with 3 elements");
    EXPECT_EQ(on_tree<jt::Wrapped>("[0.5, 1, null]"), "invalid type: null, expected a boolean");
}

// A list takes only a sequence. Each element is read as a full record, either as an array form or
// as an object form. On the text path, an element error points at that element: the 5 is at column
// 26. Repeated enumeration values are kept in order.
TEST(JsonRecord, Lists) {
    using Shapes = std::vector<jt::Shape>;
    EXPECT_EQ(on_tree<Shapes>("[]"), "ok");
    EXPECT_EQ(on_tree<Shapes>("{}"), "invalid type: map, expected a sequence");
    EXPECT_EQ(on_tree<Shapes>("null"), "invalid type: null, expected a sequence");
    EXPECT_EQ(on_tree<Shapes>("[5]"), "invalid type: integer `5`, expected struct Pattern");
    EXPECT_EQ(on_text<Shapes>(R"([["line",[0,0],[0,0],0], 5])"),
              "invalid type: integer `5`, expected struct Pattern at line 1 column 26");
    using Kinds = std::vector<Pending>;
    for (ReadPath path : kPaths) {
        EXPECT_EQ(read_ok<Kinds>(R"(["stage","cryo","stage"])", path),
                  (Kinds{Pending::stage, Pending::cryo, Pending::stage}));
    }
}

// The second field of ReadContext makes the reader accept null as NaN for required f64 members and
// for f64 group elements. An optional number still reads null as not given. Boolean and u32
// members still refuse null.
TEST(JsonRecord, NullAsNanForRecordedNumbers) {
    ReadContext recorded{ReadPath::buffered, true};
    const jt::Pose p =
        read_ok<jt::Pose>(R"({"x":null,"y":1,"z":0,"tilt":0,"rotation":0})", ReadPath::buffered, recorded);
    EXPECT_TRUE(std::isnan(p.x));
    EXPECT_EQ(p.y, 1.0);
    // An optional number stays "not given", not NaN.
    EXPECT_EQ(read_ok<jt::Request>(R"({"beam":"ion","width":1,"height":1,"dwell_time":null})",
                                   ReadPath::buffered, recorded)
                  .dwell_time,
              std::nullopt);
    // Elements of a group.
    const jt::Update u = read_ok<jt::Update>(R"({"stigmator":[null,1]})", ReadPath::buffered, recorded);
    ASSERT_TRUE(u.stigmator.has_value());
    EXPECT_TRUE(std::isnan((*u.stigmator)[0]));
    // Only numbers: a null boolean or integer is still refused.
    EXPECT_EQ(on_buffered<jt::Entry>(R"({"t":0,"op":{},"touch":null})", recorded),
              "invalid type: null, expected a boolean");
    EXPECT_EQ(on_buffered<jt::Update>(R"({"resolution":[null,1]})", recorded),
              "invalid type: null, expected u32");
    // Without the flag, null is refused.
    EXPECT_EQ(on_buffered<jt::Update>(R"({"stigmator":[null,1]})"), "invalid type: null, expected f64");
}

// ---- Whole documents on the text path ----

TEST(JsonRecord, FileTextPositions) {
    const std::string file =
        "{\n"
        "  \"version\": 1,\n"
        "  \"scenario\": null,\n"
        "  \"ops\": [\n"
        "    {\n"
        "      \"t\": 0.5,\n"
        "      \"op\": {\"op\": \"pump\"},\n"
        "      \"touch\": null\n"
        "    }\n"
        "  ]\n"
        "}";
    EXPECT_EQ(on_text<jt::Log>(file), "invalid type: null, expected a boolean at line 8 column 19");

    // The scenario 5 row shows the text path giving a syntax-style error for a value that is not a
    // string or null. The array rows show that jt::Log has three members: four elements fail at
    // the closing bracket and two fail as too short. Version 2 and a scenario placed after ops are
    // accepted.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"version":1.0,"ops":[]})",
         "invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
        {R"({"version":1,"scenario":5,"ops":[]})", "expected value at line 1 column 25"},
        {R"({"version":1,"scenario":"Lamella","ops":[]})",
         "unknown variant `Lamella`, expected one of `eucentric`, `lamella`, `lift_out` at line 1 column 33"},
        {R"({"version":1,"scenario":nul,"ops":[]})", "expected ident at line 1 column 28"},
        {R"({"version":1,"ops":[{"t":"a","op":{}}]})",
         "invalid type: string \"a\", expected f64 at line 1 column 28"},
        {R"({"version":1,"ops":[]} [])", "trailing characters at line 1 column 24"},
        {R"({"version":1,"ops":[)", "EOF while parsing a list at line 1 column 20"},
        {R"({"version":1,"ops":{}})", "invalid type: map, expected a sequence at line 1 column 21"},
        {R"([1,null,[],4])", "invalid length 4, expected 3 elements in sequence at line 1 column 13"},
        {R"([1,null])", "invalid length 2, expected struct Recording with 3 elements at line 1 column 8"},
        {R"({"version":2,"ops":[],"scenario":"lamella"})", "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(on_text<jt::Log>(c.text), c.error) << c.text;
}

// Builds a log in which the second entry fills every member. The error text holds non-ASCII
// characters, a quote and a newline, so writing and reading it back also exercises string
// escaping.
jt::Log sample_log() {
    jt::Log log;
    log.version = 1;
    log.scenario = ScenarioId::lift_out;
    log.ops.push_back({0.25, parse(R"({"op":"pump"})").value(), std::nullopt, false, {}, 0.0});
    log.ops.push_back({12.75,
                       parse(R"({"op":"set_pretilt","pretilt":0.6108652381980153})").value(),
                       std::string("超出允许范围 \"x\"\n"),
                       true,
                       {1e-3, -2.5e-10, 0.03183, 0.9, -3.1},
                       0.0873});
    return log;
}

// The pretty text must read back to an equal log, and that log must write the same compact text.
// The compact text must also survive parse_tree and the tree path. A default log writes version 1,
// a null scenario and empty ops, with two-space indentation.
TEST(JsonRecord, PrettyFileReadsBackAndWritesTheSameCompactText) {
    const jt::Log log = sample_log();
    const std::string file = to_pretty(log);
    const Result<jt::Log, JsonError> back = read_text<jt::Log>(file);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, log);
    EXPECT_EQ(to_compact(*back), to_compact(log));

    // The compact text, parsed into a tree (as a command argument is) and read back.
    const Result<Value, JsonError> tree = parse_tree(to_compact(log));
    ASSERT_TRUE(tree.ok());
    const Result<jt::Log, JsonError> from_tree = read_value<jt::Log>(*tree, {ReadPath::tree});
    ASSERT_TRUE(from_tree.ok()) << from_tree.error().text();
    EXPECT_EQ(to_compact(*from_tree), to_compact(log));

    const jt::Log empty;
    EXPECT_EQ(to_pretty(empty), "{\n  \"version\": 1,\n  \"scenario\": null,\n  \"ops\": []\n}");
    EXPECT_EQ(to_compact(empty), R"({"version":1,"scenario":null,"ops":[]})");
    EXPECT_EQ(read_text<jt::Log>(to_pretty(empty)).value(), empty);
}

// On each path, a log written wholly in array form, with entries as [t, op], must equal the same
// log written in keyed form.
TEST(JsonRecord, ArrayAndObjectFormsReadTheSame) {
    for (ReadPath path : kPaths) {
        const jt::Log positional = read_ok<jt::Log>(R"([1, null, [[0.5, {"op":"pump"}]]])", path);
        const jt::Log keyed =
            read_ok<jt::Log>(R"({"version":1,"scenario":null,"ops":[{"t":0.5,"op":{"op":"pump"}}]})", path);
        EXPECT_EQ(positional, keyed);
        ASSERT_EQ(positional.ops.size(), 1u);
        EXPECT_EQ(positional.ops[0].t, 0.5);
    }
}

}  // namespace
}  // namespace json_record_test
}  // namespace korvel::json
