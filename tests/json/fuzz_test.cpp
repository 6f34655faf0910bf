// Damaged documents: every truncation of a few valid documents and a fixed-seed run of
// byte mutations go through the parser, the writers and the record readers on all three
// paths. Each must give a value or an error, never a crash (this runs under the
// address and undefined-behaviour sanitizers), and what is read must write and read back.
// The same is done with recording files and operations for the program's own readers.

#include <gtest/gtest.h>

#include <random>

#include "fixtures.hpp"
#include "json/recording.hpp"
#include "samples.hpp"

namespace korvel::json {
namespace json_fuzz_test {
namespace {

std::vector<std::string> seeds() {
    jt::Log log;
    log.scenario = ScenarioId::lamella;
    log.ops.push_back({0.25, parse(R"({"op":"pump"})").value(), std::nullopt, false, {}, 0.0});
    log.ops.push_back({12.75,
                       parse(R"({"op":"set_beam","beam":{"ion":null},"update":{"resolution":[1536,1024],)"
                             R"("stigmator":[1e-6,-0.5],"species":"xe"}})")
                           .value(),
                       std::string("拒绝：\"真空\"\t\\"),
                       true,
                       {1e-3, -2.5e-10, 0.03183, 0.9, -3.1},
                       0.0873});
    return {
        to_pretty(log),
        to_compact(log),
        R"([["rectangle",[0,0],[1e-5,2e-6],2e-6],{"id":7,"shape":"line","centre":[-0,1E-3],)"
        R"("size":[1e-5,0.0],"depth":1e-7,"gas":"pt_dep","application":{"si":null},"dwell_time":null}])",
        R"({"s":"\u00b5\ud83d\ude00\n\"\\\/","n":[0,-0,-1,18446744073709551615,1e308,5e-324,-9223372036854775808],)"
        R"("deep":[[[[{"a":[{}]}]]]],"t":true,"f":false,"z":null,"dup":1,"dup":2})",
        R"([1,null,[[0.5,{"op":"fast_forward","which":["stage","cryo"]},null,false,[0,0,0,0,0],0]]])",
    };
}

// Runs one text through the parser, the writers and the readers.
void check(const std::string& text) {
    SCOPED_TRACE(text);
    const Result<Value, JsonError> parsed = parse(text);
    const Result<Value, JsonError> as_value = read_text<Value>(text);
    ASSERT_EQ(parsed.ok(), as_value.ok());
    if (!parsed.ok()) {
        ASSERT_TRUE(parsed.error().position.has_value());
        EXPECT_EQ(parsed.error().text(), as_value.error().text());
    }

    if (parsed.ok()) {
        const Value& v = *parsed;
        // Every written form parses again to the same value.
        const Result<Value, JsonError> compact = parse(to_compact(v));
        ASSERT_TRUE(compact.ok()) << to_compact(v);
        EXPECT_EQ(*compact, v);
        const Result<Value, JsonError> pretty = parse(to_pretty(v));
        ASSERT_TRUE(pretty.ok());
        EXPECT_EQ(*pretty, v);
        const Value tree = normalized(v);
        const Result<Value, JsonError> sorted = parse(to_sorted(v));
        ASSERT_TRUE(sorted.ok());
        EXPECT_EQ(*sorted, tree);

        // The readers on the tree and the buffered path.
        const ReadContext tree_path{ReadPath::tree};
        const ReadContext buffered{ReadPath::buffered, true};
        (void)read_value<jt::Log>(tree, tree_path);
        (void)read_value<jt::Log>(v, buffered);
        (void)read_value<std::vector<jt::Shape>>(tree, tree_path);
        (void)read_value<std::vector<jt::Shape>>(v, buffered);
        (void)read_value<jt::Update>(v, buffered);
        (void)read_value<jt::Entry>(tree, tree_path);
        (void)read_value<Beam>(v, buffered);
    }

    // The text path: errors always carry a position.
    const Result<jt::Log, JsonError> log = read_text<jt::Log>(text);
    if (log.ok()) {
        const Result<jt::Log, JsonError> again = read_text<jt::Log>(to_pretty(*log));
        ASSERT_TRUE(again.ok()) << again.error().text();
        EXPECT_EQ(to_compact(*again), to_compact(*log));
    } else {
        EXPECT_TRUE(log.error().position.has_value()) << log.error().message;
    }
    const Result<std::vector<jt::Shape>, JsonError> shapes = read_text<std::vector<jt::Shape>>(text);
    if (!shapes.ok()) {
        EXPECT_TRUE(shapes.error().position.has_value()) << shapes.error().message;
    }
}

TEST(JsonFuzz, TruncatedDocuments) {
    const std::vector<std::string> all = seeds();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (i == 1) continue;  // the compact log holds the same tokens as the pretty one
        for (std::size_t n = 0; n <= all[i].size(); ++n) check(all[i].substr(0, n));
    }
}

// One to four random edits: bytes replaced, dropped, inserted or repeated, brackets piled up.
void mutate(std::string& text, std::mt19937& random) {
    static constexpr char kInteresting[] = "{}[]\",:\\/-+.eE0129nu tfl\n\x01\x7f\x80\xbf\xc3\xed\xf0\xff";
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits && !text.empty(); ++e) {
        const std::size_t at = random() % text.size();
        switch (random() % 6) {
            case 0: text[at] = static_cast<char>(random() & 0xff); break;
            case 1: text[at] = kInteresting[random() % (sizeof kInteresting - 1)]; break;
            case 2: text.erase(at, 1 + random() % 8); break;
            case 3: text.insert(at, 1, kInteresting[random() % (sizeof kInteresting - 1)]); break;
            case 4: {
                const std::size_t length = 1 + random() % 24;
                text.insert(at, text.substr(at, length));
                break;
            }
            case 5: text.insert(at, std::string(1 + random() % 200, random() % 2 ? '[' : '{')); break;
        }
    }
}

TEST(JsonFuzz, MutatedDocuments) {
    std::mt19937 random(6101);
    const std::vector<std::string> all = seeds();
    for (int round = 0; round < 1200; ++round) {
        std::string text = all[random() % all.size()];
        mutate(text, random);
        check(text);
    }
}

TEST(JsonFuzz, DeepNestingFailsCleanly) {
    for (const char* open : {"[", "{\"a\":", "[{\"b\":"}) {
        std::string text;
        for (int i = 0; i < 100000; ++i) text += open;
        check(text);
        EXPECT_EQ(parse(text).error().message, "recursion limit exceeded");
    }
}

// ---- The program's own readers: recordings and operations ----

// A short recording file, an operation of each kind, a positional recording; the long
// recording of every operation joins them for the mutations.
std::vector<std::string> recording_seeds() {
    const std::vector<Operation> all = samples::every_operation();
    Recording short_one;
    short_one.scenario = ScenarioId::eucentric;
    short_one.ops.push_back(Recorded{14.5,
                                     all[28],
                                     std::string("网格号只能是 100、200、300 或 400"),
                                     true,
                                     {1e-3, 0, 0, 0, 0},
                                     0.25,
                                     std::nullopt});
    std::vector<std::string> texts{serialize_recording_pretty(short_one)};
    for (const Operation& operation : all) texts.push_back(to_compact(operation));
    texts.push_back(
        R"([1,"lamella",[[0.5,["set_pretilt",null]],[1,{"pretilt":0.1,"op":"set_pretilt"},null,true]]])");
    return texts;
}

// Runs one text through every reader of recordings and operations: each gives a value or an
// error (with its position where read from text), and a value read writes and reads back.
void check_recorded(const std::string& text) {
    SCOPED_TRACE(text);
    const Result<Recording, JsonError> file = deserialize_recording_text(text);
    if (file.ok()) {
        const std::string compact = serialize_recording(*file);
        const Result<Recording, JsonError> again =
            deserialize_recording_text(serialize_recording_pretty(*file));
        ASSERT_TRUE(again.ok()) << again.error().text();
        EXPECT_EQ(serialize_recording(*again), compact);
    } else {
        EXPECT_TRUE(file.error().position.has_value()) << file.error().message;
    }
    const Result<Operation, JsonError> operation = read_text<Operation>(text);
    if (operation.ok()) {
        const Result<Operation, JsonError> again = read_text<Operation>(to_pretty(*operation));
        ASSERT_TRUE(again.ok()) << again.error().text();
        EXPECT_EQ(*again, *operation);
    } else {
        EXPECT_TRUE(operation.error().position.has_value()) << operation.error().message;
    }

    const Result<Value, JsonError> parsed = parse(text);
    if (!parsed.ok()) return;
    const Value tree = normalized(*parsed);
    const Result<Recording, JsonError> argument = read_recording_arg(tree);
    if (argument.ok()) {
        const Result<Recording, JsonError> again =
            read_recording_arg(parse_tree(serialize_recording(*argument)).value());
        ASSERT_TRUE(again.ok()) << again.error().text();
        EXPECT_EQ(serialize_recording(*again), serialize_recording(*argument));
    }
    for (const ReadContext context : {ReadContext{ReadPath::tree}, ReadContext{ReadPath::buffered, true}}) {
        const Value& v = context.path == ReadPath::tree ? tree : *parsed;
        const Result<Operation, JsonError> op = read_value<Operation>(v, context);
        if (op.ok()) {
            EXPECT_TRUE(read_value<Operation>(parse(to_compact(*op)).value(), context).ok());
        }
        (void)read_value<Recorded>(v, context);
        (void)read_value<std::vector<Pattern>>(v, context);
        (void)read_value<ImageRequest>(v, context);
        (void)read_value<ColumnUpdate>(v, context);
        (void)read_value<SpecimenConfig>(v, context);
    }
}

TEST(JsonFuzz, TruncatedRecordingsAndOperations) {
    for (const std::string& seed : recording_seeds()) {
        for (std::size_t n = 0; n <= seed.size(); ++n) check_recorded(seed.substr(0, n));
    }
}

TEST(JsonFuzz, MutatedRecordingsAndOperations) {
    std::mt19937 random(4106);
    std::vector<std::string> all = recording_seeds();
    all.push_back(serialize_recording(samples::every_operation_recorded()));
    for (int round = 0; round < 700; ++round) {
        std::string text = all[random() % all.size()];
        mutate(text, random);
        check_recorded(text);
    }
}

}  // namespace
}  // namespace json_fuzz_test
}  // namespace korvel::json
