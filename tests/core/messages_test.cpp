// The program's texts in each locale: the catalogue compiled in, the caller's language, and the
// refusals rendered from their keys and arguments.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "core/base/error.hpp"
#include "core/base/message.hpp"

namespace korvel {
namespace core_messages_test {
namespace {

// The placeholders of a text: "{value}" -> "value".
std::set<std::string> placeholders(std::string_view text) {
    std::set<std::string> out;
    const std::string s(text);
    static const std::regex brace(R"(\{([a-z_]+)\})");
    for (auto it = std::sregex_iterator(s.begin(), s.end(), brace); it != std::sregex_iterator(); ++it) {
        out.insert((*it)[1]);
    }
    return out;
}

TEST(Messages, EveryKeyHasBothTextsWithTheSamePlaceholders) {
    const auto all = message_catalogue();
    ASSERT_FALSE(all.empty());
    for (std::size_t i = 0; i < all.size(); ++i) {
        const CatalogueEntry& e = all[i];
        SCOPED_TRACE(std::string(e.key));
        if (i > 0) {
            EXPECT_LT(all[i - 1].key, e.key);  // sorted: found by bisection
        }
        EXPECT_TRUE(e.key.starts_with("sim.") || e.key.starts_with("door."));
        EXPECT_FALSE(e.zh_cn.empty());
        EXPECT_FALSE(e.en.empty());
        EXPECT_EQ(placeholders(e.zh_cn), placeholders(e.en));
    }
}

// Every key the sources name is in the catalogue (a key missing there would be shown as is).
TEST(Messages, EveryKeyTheSourcesNameIsInTheCatalogue) {
    const std::filesystem::path root = std::filesystem::path(KORVEL_TEST_DATA).parent_path().parent_path();
    std::size_t named = 0;
    for (const char* room : {"core", "app", "rpc", "json", "net"}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root / room)) {
            const auto ext = entry.path().extension();
            if (ext != ".cpp" && ext != ".hpp") continue;
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            const std::string s = text.str();
            // Each literal "sim.<name>" or "door.<name>".
            for (std::size_t at = s.find('"'); at != std::string::npos; at = s.find('"', at + 1)) {
                const std::size_t end = s.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_.", at + 1);
                if (end == std::string::npos || s[end] != '"') continue;
                const std::string name = s.substr(at + 1, end - at - 1);
                if (!name.starts_with("sim.") && !name.starts_with("door.")) continue;
                ++named;
                EXPECT_NE(catalogue_text(name, Locale::zh_CN), name) << entry.path() << " names " << name;
                at = end;
            }
        }
    }
    EXPECT_GT(named, 40u);
}

TEST(Messages, TheCallersLanguage) {
    const struct {
        const char* header;
        Locale locale;
    } cases[] = {
        {"", Locale::zh_CN},       {"en", Locale::en},
        {"EN-us", Locale::en},     {" en-GB,en;q=0.9", Locale::en},
        {"en;q=0.5", Locale::en},  {"zh-CN,en;q=0.9", Locale::zh_CN},
        {"fr, en", Locale::zh_CN}, {"eng", Locale::zh_CN},
        {"e", Locale::zh_CN},
    };
    for (const auto& c : cases) EXPECT_EQ(locale_from_accept_language(c.header), c.locale) << c.header;
}

TEST(Messages, ARefusalRendersInEachLocaleAndKeepsItsChineseText) {
    const CoreError range = CoreError::out_of_range("voltage", 0.0, 200.0, 30000.0);
    EXPECT_EQ(range.text(), "voltage = 0 超出允许范围 [200, 30000]（SI 单位）");
    EXPECT_EQ(range.text(Locale::en), "voltage = 0 is outside the allowed range [200, 30000] (SI units)");

    // Arguments, one of them a message of its own rendered in the same locale.
    const CoreError blocked = CoreError::refused(
        "sim.needle_blocked", {{"problem", Message("sim.needle_wd_short", {{"wd", "2.500"}})}});
    EXPECT_EQ(blocked.text(),
              "EasyLift 插不进去：SEM WD 现在 2.500 mm，要大于 3.7 mm（台子移到 Z≈4 mm 的共心位并对焦）");
    EXPECT_EQ(blocked.what(), blocked.text());
    EXPECT_TRUE(blocked.text(Locale::en)
                    .starts_with("The EasyLift cannot be inserted: The SEM working distance is 2.500 mm"))
        << blocked.text(Locale::en);

    // A plain text reads the same everywhere; a brace that names no argument stays.
    const CoreError plain = CoreError::refused(Message::plain("internal error: {x}"));
    EXPECT_EQ(plain.text(Locale::en), "internal error: {x}");
    EXPECT_EQ(Message("sim.no_scenario").render(Locale::en), "No such training scenario: {id}");
}

}  // namespace
}  // namespace core_messages_test
}  // namespace korvel
