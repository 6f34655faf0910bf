// Damaged documents: every truncation of a few valid documents and a fixed-seed run of
// byte mutations go through the parser, the writers and the record readers on all three
// paths. Each must give a value or an error, never a crash (this runs under the
// address and undefined-behaviour sanitizers), and what is read must write and read back.

#include <gtest/gtest.h>

#include <random>

#include "fixtures.hpp"

namespace korvel::json {
namespace {

std::vector<std::string> seeds() {
    jt::Log log;
    log.scenario = ScenarioId::lamella;
    log.ops.push_back({0.25, parse(R"({"op":"pump"})").value(), std::nullopt, false, {}, 0.0});
    log.ops.push_back({12.75,
                       parse(R"({"op":"set_beam","beam":{"ion":null},"update":{"resolution":[1536,1024],)"
                             R"("stigmator":[1e-6,-0.5],"species":"xe"}})")
                           .value(),
                       std::string("拒绝：\"真空\"\t\\"), true, {1e-3, -2.5e-10, 0.03183, 0.9, -3.1}, 0.0873});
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
    const ReadResult<Value> parsed = parse(text);
    const ReadResult<Value> as_value = read_text<Value>(text);
    ASSERT_EQ(parsed.ok(), as_value.ok());
    if (!parsed.ok()) {
        ASSERT_TRUE(parsed.error().position.has_value());
        EXPECT_EQ(parsed.error().text(), as_value.error().text());
    }

    if (parsed.ok()) {
        const Value& v = *parsed;
        // Every written form parses again to the same value.
        const ReadResult<Value> compact = parse(to_compact(v));
        ASSERT_TRUE(compact.ok()) << to_compact(v);
        EXPECT_EQ(*compact, v);
        const ReadResult<Value> pretty = parse(to_pretty(v));
        ASSERT_TRUE(pretty.ok());
        EXPECT_EQ(*pretty, v);
        const Value tree = normalized(v);
        const ReadResult<Value> sorted = parse(to_sorted(v));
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
    const ReadResult<jt::Log> log = read_text<jt::Log>(text);
    if (log.ok()) {
        const ReadResult<jt::Log> again = read_text<jt::Log>(to_pretty(*log));
        ASSERT_TRUE(again.ok()) << again.error().text();
        EXPECT_EQ(to_compact(*again), to_compact(*log));
    } else {
        EXPECT_TRUE(log.error().position.has_value()) << log.error().message;
    }
    const ReadResult<std::vector<jt::Shape>> shapes = read_text<std::vector<jt::Shape>>(text);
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

TEST(JsonFuzz, MutatedDocuments) {
    static constexpr char kInteresting[] = "{}[]\",:\\/-+.eE0129nu tfl\n\x01\x7f\x80\xbf\xc3\xed\xf0\xff";
    std::mt19937 random(6101);
    const std::vector<std::string> all = seeds();
    for (int round = 0; round < 1200; ++round) {
        std::string text = all[random() % all.size()];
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

}  // namespace
}  // namespace korvel::json
