/*
 * Tests the storage commands: library lists, saved recordings and saved images, plus the name
 * filter, error texts and base64 helpers behind them. Each fixture test points HOME at a fresh
 * temporary folder and sends commands through call_command with a Shared that holds a default
 * Gateway, so every file it writes lands under that folder. Helpers read and write raw bytes and
 * set file times, so tests can plant broken files and control the order of the newest-first
 * listing. Some tests call storage and image_files functions directly to check atomic replacement,
 * save deadlines, stale-temporary cleanup and image read-back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/commands/commands.hpp"
#include "app/commands/image_files.hpp"
#include "app/commands/storage.hpp"
#include "json/parser.hpp"
#include "json/recording.hpp"
#include "support/process.hpp"

namespace korvel {
namespace app_storage_test {
namespace {

namespace fs = std::filesystem;

// Reads the file byte for byte in binary mode, so invalid UTF-8 and exact whitespace reach the
// comparisons unchanged.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates, then writes the bytes as given. Tests use it to plant malformed JSON, invalid UTF-8
// or placeholder temporaries.
void spit(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Sets both access and modification time to the given second. AT_SYMLINK_NOFOLLOW changes a link
// itself, not its target. A failing ASSERT here returns only from this helper, not from the
// calling test.
void set_mtime(const fs::path& path, long seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Each test runs with HOME in a fresh folder (or unset, or broken) and gets it back afterwards.
class Storage : public ::testing::Test {
protected:
    // Keeps the caller's HOME, if there is one, before redirecting it, so TearDown can restore it
    // or unset it again. Tests that unset HOME or set it to bad bytes rely on that.
    void SetUp() override {
        if (const char* home = std::getenv("HOME")) saved_ = home;
        ::setenv("HOME", temp_.path().c_str(), 1);
    }
    // Restores HOME even after a test changed it, so later tests and the process see the original
    // value.
    void TearDown() override {
        if (saved_) {
            ::setenv("HOME", saved_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }

    // Library lists are stored directly in this folder as "<list>.json".
    fs::path data() const { return temp_.path() / "Library/Application Support/Korvel"; }
    // Recordings are stored here as "<sanitized name>.json".
    fs::path recordings() const { return data() / "recordings"; }

    // Sends the command name and its JSON argument text through the same dispatcher the app uses,
    // with this test's shared state.
    Reply call(const char* command, const std::string& args) { return call_command(shared_, command, args); }

    testing::TempDir temp_;
    std::optional<std::string> saved_;
    // Each test builds its own gateway, so operations recorded in one test never show up in
    // another's recording.
    Shared shared_{std::shared_ptr<Gateway>(new Gateway(Gateway::create_default())),
                   std::make_shared<StatusText>("status")};
};

// Letters and numbers of any script pass, including letter-numbers, fractions and Arabic-Indic
// digits, along with "-" and "_". Everything else is dropped, so "../.." becomes empty, which
// callers then refuse.
TEST(RecordingName, KeepsLettersNumbersDashAndUnderscore) {
    const std::pair<const char*, const char*> cases[] = {
        {"a b/c.d", "abcd"},    {"../..", ""},  {"自动保存", "自动保存"}, {"run-1_final", "run-1_final"},
        {"C:\\x\\y", "Cxy"},    {"Ⅻ½٣", "Ⅻ½٣"},        // letter number, other number, Arabic-Indic digit
        {"a😀b\t!", "ab"},        // no symbols, controls or punctuation
        {"Ünïcødé", "Ünïcødé"}, {"", ""},
    };
    // Streaming the input into the failure message shows which case failed.
    for (const auto& [in, out] : cases) EXPECT_EQ(storage::sanitize_recording_name(in), out) << in;
}

// The texts are the system's messages for errno 2 and 21 with the number appended, as later tests
// expect from real file failures.
TEST(StorageText, OsErrorsEndWithTheirNumber) {
    EXPECT_EQ(storage::os_error_text(2), "No such file or directory (os error 2)");
    EXPECT_EQ(storage::os_error_text(21), "Is a directory (os error 21)");
}

// Each storage command needs HOME to find its folder, so each one fails with the same text before
// touching the disk.
TEST_F(Storage, HomeUnsetOrBroken) {
    ::unsetenv("HOME");
    for (const auto& [command, args] : std::vector<std::pair<const char*, std::string>>{
             {"library_load", R"({"list":"positions"})"},
             {"library_save", R"({"list":"pattern-sets","items":[]})"},
             {"recording_list", "{}"},
             {"recording_save", R"({"name":"x"})"},
             {"recording_load", R"({"name":"x"})"}}) {
        EXPECT_EQ(call(command, args).body, "environment variable not found") << command;
    }
    // The list name and the empty recording name are checked first.
    EXPECT_EQ(call("library_load", R"({"list":"Positions"})").body, "unknown list Positions");
    // "../.." and " " both filter to empty, and the empty-name refusal comes before the HOME
    // lookup.
    EXPECT_EQ(call("recording_save", R"({"name":"../.."})").body, "记录名不能为空");
    EXPECT_EQ(call("recording_load", R"({"name":" "})").body, "记录名不能为空");

    ::setenv("HOME", "/tmp/\xff\"x", 1);
    EXPECT_EQ(call("recording_list", "{}").body,
              "environment variable was not valid unicode: \"/tmp/\\xFF\\\"x\"");
}

TEST_F(Storage, LibraryRoundTripWritesThePrettySortedForm) {
    // A missing list loads as an empty array, and loading creates the data folder.
    EXPECT_EQ(call("library_load", R"({"list":"positions"})").body, "[]");
    EXPECT_TRUE(fs::is_directory(data()));

    // The second item has "name" twice, and the later "B2" is the one kept. The number 1e-6 keeps
    // its written form through save and load.
    const Reply saved =
        call("library_save", R"({"list":"positions","items":[{"name":"A","data":{"z":1e-6,"b":[]}},)"
                             R"({"name":"B","data":{},"name":"B2"}]})");
    ASSERT_EQ(saved.kind, Reply::Kind::json) << saved.body;
    // A successful save replies with JSON null.
    EXPECT_EQ(saved.body, "null");
    // The file is indented by two spaces, with keys sorted ("data" before "name", "b" before "z")
    // and no trailing newline.
    EXPECT_EQ(slurp(data() / "positions.json"),
              "[\n"
              "  {\n"
              "    \"data\": {\n"
              "      \"b\": [],\n"
              "      \"z\": 1e-6\n"
              "    },\n"
              "    \"name\": \"A\"\n"
              "  },\n"
              "  {\n"
              "    \"data\": {},\n"
              "    \"name\": \"B2\"\n"
              "  }\n"
              "]");
    // Loading returns the compact form with the same sorted keys.
    EXPECT_EQ(call("library_load", R"({"list":"positions"})").body,
              R"([{"data":{"b":[],"z":1e-6},"name":"A"},{"data":{},"name":"B2"}])");

    // The other list is its own file; a save replaces the whole file; no temporary is left.
    EXPECT_EQ(call("library_save", R"({"list":"pattern-sets","items":{"k":"v"}})").body, "null");
    // Saving an empty array after a longer text leaves exactly "[]", so the old content is
    // replaced, not overwritten in place.
    EXPECT_EQ(call("library_save", R"({"list":"positions","items":[]})").body, "null");
    EXPECT_EQ(slurp(data() / "positions.json"), "[]");
    EXPECT_EQ(call("library_load", R"({"list":"pattern-sets"})").body, R"({"k":"v"})");
    // Names are sorted because directory_iterator order is unspecified. Exactly two entries means
    // no temporary file was left behind.
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(data())) files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"pattern-sets.json", "positions.json"}));
}

TEST_F(Storage, LibraryFailures) {
    // An unknown list is refused before any file is created.
    EXPECT_EQ(call("library_save", R"({"list":"Positions","items":[]})").body, "unknown list Positions");
    EXPECT_FALSE(fs::exists(data() / "Positions.json"));
    // A path-like list name is simply unknown; it is never resolved against the folder.
    EXPECT_EQ(call("library_load", R"({"list":"../positions"})").body, "unknown list ../positions");

    fs::create_directories(data());
    // Invalid UTF-8 inside a list file is reported before any JSON parsing.
    spit(data() / "positions.json", "[\"\xff\"]");
    EXPECT_EQ(call("library_load", R"({"list":"positions"})").body, "stream did not contain valid UTF-8");
    spit(data() / "positions.json", "[1,\n  2,]");
    const Reply broken = call("library_load", R"({"list":"positions"})");
    EXPECT_EQ(broken.kind, Reply::Kind::error);
    EXPECT_NE(broken.body.find(" at line 2 column "), std::string::npos) << broken.body;

    fs::remove(data() / "positions.json");
    // A folder standing where the list file should be gives the errno 21 text.
    fs::create_directory(data() / "positions.json");
    EXPECT_EQ(call("library_load", R"({"list":"positions"})").body, "Is a directory (os error 21)");

    // The data folder cannot be made where a file stands.
    fs::remove_all(temp_.path() / "Library");
    // A regular file named "Library" blocks creating the data folder beneath it, so the errno 20
    // text comes back.
    spit(temp_.path() / "Library", "x");
    EXPECT_EQ(call("library_load", R"({"list":"positions"})").body, "Not a directory (os error 20)");
}

TEST_F(Storage, RecordingPathsAndNameFilter) {
    EXPECT_EQ(storage::recording_path("a b/c.d").value(), recordings() / "abcd.json");
    EXPECT_EQ(storage::recording_path("自动保存").value(), recordings() / "自动保存.json");
    EXPECT_TRUE(fs::is_directory(recordings()));
    // A Result converts to false when it holds an error. Filtering "../.." to empty gives the
    // empty-name refusal.
    const Result<fs::path, CommandError> refused = storage::recording_path("../..");
    ASSERT_FALSE(refused) << "no error";
    EXPECT_EQ(refused.error().text(), "记录名不能为空");
    // Loading filters the name the same way, so it can only read what a save could write.
    spit(recordings() / "abcd.json", "{}");
    // The load only has to find the file; "{}" need not be a valid recording, so the body is
    // checked only against the not-found text.
    const Reply loaded = call("recording_load", R"({"name":"a b/c.d"})");
    EXPECT_NE(loaded.body, "No such file or directory (os error 2)");
    EXPECT_EQ(call("recording_load", R"({"name":"never"})").body, "No such file or directory (os error 2)");
    // The traversal name filters to "etcpasswd" inside the recordings folder, which does not
    // exist, so nothing outside that folder is read.
    EXPECT_EQ(call("recording_load", R"({"name":"../../../etc/passwd"})").body,
              "No such file or directory (os error 2)");
}

TEST_F(Storage, RecordingSaveListAndLoad) {
    // Applied or refused, both are recorded.
    (void)shared_.gateway->operate(Operation{op::Pump{}});
    (void)shared_.gateway->operate(Operation{op::SetPretilt{1e9}});
    const Recording current = shared_.gateway->recording_current();
    ASSERT_EQ(current.ops.size(), 2u);

    // A save replies with the written path as a JSON string.
    const Reply saved = call("recording_save", R"({"name":"自动保存"})");
    ASSERT_EQ(saved.kind, Reply::Kind::json) << saved.body;
    EXPECT_EQ(saved.body, "\"" + (recordings() / "自动保存.json").string() + "\"");
    // The file holds the pretty serialization of the recording as it was before the save.
    EXPECT_EQ(slurp(recordings() / "自动保存.json"), json::serialize_recording_pretty(current));

    // The same name again replaces the file. A name the filter would change is refused with the
    // name it could take: "run 1" and "run1" would otherwise share one file.
    (void)shared_.gateway->operate(Operation{op::Vent{}});
    // The Vent makes a third operation. Saving the same name again replaces the file, so the later
    // load sees three operations.
    EXPECT_EQ(call("recording_save", R"({"name":"自动保存"})").kind, Reply::Kind::json);
    for (const auto& [name, refusal] : std::initializer_list<std::pair<const char*, const char*>>{
             {"a b/c.d", "记录名只能含字母、数字、“-” 和 “_”，可改为 “abcd”"},
             {"my.run", "记录名只能含字母、数字、“-” 和 “_”，可改为 “myrun”"},
             {"run 1", "记录名只能含字母、数字、“-” 和 “_”，可改为 “run1”"}}) {
        // Save refuses any name the filter would change and suggests the filtered form, unlike
        // load, which filters silently.
        const Reply refused = call("recording_save", std::string(R"({"name":")") + name + "\"}");
        EXPECT_EQ(refused.kind, Reply::Kind::error) << name;
        EXPECT_EQ(refused.body, refusal);
    }
    // A refused save writes nothing.
    EXPECT_FALSE(std::filesystem::exists(recordings() / "myrun.json"));
    EXPECT_EQ(call("recording_save", R"({"name":"abcd"})").body,
              "\"" + (recordings() / "abcd.json").string() + "\"");
    // Setting times makes "abcd" (2000) newer than the other file (1000), so the newest-first list
    // puts it first.
    set_mtime(recordings() / "自动保存.json", 1000);
    set_mtime(recordings() / "abcd.json", 2000);
    EXPECT_EQ(call("recording_list", "{}").body, R"(["abcd","自动保存"])");

    const Reply loaded = call("recording_load", R"({"name":"自动保存"})");
    ASSERT_EQ(loaded.kind, Reply::Kind::json) << loaded.body;
    // The file was last saved after the Vent, so it matches the gateway's current recording in
    // compact form.
    EXPECT_EQ(loaded.body, json::serialize_recording(shared_.gateway->recording_current()));
    // "abc.d" filters to "abcd", a file saved from the same current recording, so the body is
    // identical.
    EXPECT_EQ(call("recording_load", R"({"name":"abc.d"})").body, loaded.body);

    EXPECT_EQ(call("recording_save", R"({"name":"../.."})").body, "记录名不能为空");

    // A file that is not a recording gives the reader's text with its position.
    spit(recordings() / "broken.json", "{\"version\": 1,\n \"ops\": 3}");
    const Reply broken = call("recording_load", R"({"name":"broken"})");
    EXPECT_EQ(broken.kind, Reply::Kind::error);
    EXPECT_NE(broken.body.find(" at line 2 column "), std::string::npos) << broken.body;
    spit(recordings() / "bytes.json", "\xff");
    EXPECT_EQ(call("recording_load", R"({"name":"bytes"})").body, "stream did not contain valid UTF-8");
}

// A name in the folder that is no regular file is refused at once, never waited on.
TEST_F(Storage, RecordingLoadReadsOnlyRegularFilesAndPlaceableTimes) {
    ASSERT_EQ(call("recording_save", R"({"name":"a"})").kind, Reply::Kind::json);
    // A named pipe with the recording suffix. Opening it for reading would block until a writer
    // appears.
    ASSERT_EQ(::mkfifo((recordings() / "管道.json").c_str(), 0600), 0);
    const auto asked = std::chrono::steady_clock::now();
    // The pipe is refused by type, before any read, with the regular-files-only text.
    EXPECT_EQ(call("recording_load", R"({"name":"管道"})").body, "只能读取普通文件");
    // Nobody writes to the pipe: a read would wait for ever.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(30));
    // A folder with the recording suffix is refused too; only the kind of reply is checked.
    fs::create_directory(recordings() / "目录.json");
    EXPECT_EQ(call("recording_load", R"({"name":"目录"})").kind, Reply::Kind::error);

    // A recording whose times a restore could not place is refused naming the entry.
    spit(recordings() / "late.json",
         R"({"version": 1, "ops": [{"t": 0, "op": {"op": "pump"}}, {"t": 2e9, "op": {"op": "vent"}}]})");
    EXPECT_EQ(call("recording_load", R"({"name":"late"})").body, "第 2 条记录的时间无效");
}

TEST_F(Storage, RecordingListIsNewestFirstAndOnlyJson) {
    // An empty or missing folder lists as "[]", and listing creates the folder.
    EXPECT_EQ(call("recording_list", "{}").body, "[]");
    EXPECT_TRUE(fs::is_directory(recordings()));

    // Listed: "a", "b", "c.d" and the folder "y.json". Not listed: "notes.txt", "x.JSON" (the
    // suffix is case-sensitive) and ".json" (its stem is empty).
    spit(recordings() / "a.json", "1");
    spit(recordings() / "b.json", "2");
    spit(recordings() / "notes.txt", "");
    spit(recordings() / "x.JSON", "");
    spit(recordings() / ".json", "");
    spit(recordings() / "c.d.json", "");
    fs::create_directory(recordings() / "y.json");
    set_mtime(recordings() / "a.json", 1000);
    set_mtime(recordings() / "b.json", 3000);
    set_mtime(recordings() / "y.json", 2000);
    set_mtime(recordings() / "c.d.json", 500);
    // Newest first by time: b at 3000, y at 2000, a at 1000, c.d at 500.
    EXPECT_EQ(call("recording_list", "{}").body, R"(["b","y","a","c.d"])");

    // A name that is not UTF-8 is listed with the replacement character.
    spit(recordings() / "bad\xff.json", "");
    // Time 100 places it last. The 0xff byte is listed as U+FFFD, whose UTF-8 bytes are EF BF BD.
    set_mtime(recordings() / "bad\xff.json", 100);
    EXPECT_EQ(call("recording_list", "{}").body, "[\"b\",\"y\",\"a\",\"c.d\",\"bad\xEF\xBF\xBD\"]");
}

TEST_F(Storage, RecordingNamesUpToTheFileSystemsLimitSave) {
    (void)shared_.gateway->operate(Operation{op::Pump{}});
    // 250 ASCII bytes plus the 5 of ".json" make 255, the usual file-name limit.
    const std::string longest(250, 'a');  // 255 bytes with ".json"
    const Reply saved = call("recording_save", R"({"name":")" + longest + "\"}");
    ASSERT_EQ(saved.kind, Reply::Kind::json) << saved.body;
    const Reply loaded = call("recording_load", R"({"name":")" + longest + "\"}");
    ASSERT_EQ(loaded.kind, Reply::Kind::json) << loaded.body;
    EXPECT_EQ(loaded.body, json::serialize_recording(shared_.gateway->recording_current()));

    std::string cjk;
    // Each character is 3 bytes in UTF-8: 83 × 3 = 249, or 254 with ".json".
    for (int i = 0; i < 83; ++i) cjk += "录";  // 249 bytes
    EXPECT_EQ(call("recording_save", R"({"name":")" + cjk + "\"}").kind, Reply::Kind::json);

    // One byte more is refused before anything is written.
    const auto files = [&] {
        return std::distance(fs::directory_iterator(recordings()), fs::directory_iterator());
    };
    ASSERT_EQ(files(), 2);
    // 251 and 252 byte names, then one of 4000: both save and load refuse them with the too-long
    // text, not a file-system error.
    for (const std::string& name : {longest + "b", cjk + "录", std::string(4000, 'x')}) {
        EXPECT_EQ(call("recording_save", R"({"name":")" + name + "\"}").body, "记录名太长");
        EXPECT_EQ(call("recording_load", R"({"name":")" + name + "\"}").body, "记录名太长");
    }
    EXPECT_EQ(files(), 2);
}

TEST_F(Storage, StaleTemporariesAreRemovedWhenTheFolderIsFirstOpened) {
    // A process id that is certainly gone: a child that has exited and been reaped.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    // Recording temporaries named ".k…" carry the pid in hex; temporaries named after their target
    // carry it in decimal.
    const auto hex = [](pid_t pid) {
        char text[16];
        std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(pid));
        return std::string(text);
    };
    const std::string gone = hex(child);
    const std::string alive = hex(::getpid());
    fs::create_directories(recordings());
    struct File {
        fs::path path;
        bool old;  // last written two hours ago
        bool kept;
    };
    // Temporaries of the dead pid are removed whatever their age. The live pid's fresh ones are
    // kept, since they look like saves in progress, but its two-hour-old one is removed. Names
    // that do not fit the pattern, such as a non-hex pid or a missing counter, are kept even when
    // old.
    const File files[] = {
        {recordings() / (".k" + gone + ".0.tmp"), false, false},
        {recordings() / (".自动保存.json." + std::to_string(child) + ".3.tmp"), false, false},
        {data() / (".positions.json." + std::to_string(child) + ".0.tmp"), false, false},
        {recordings() / (".k" + alive + ".5.tmp"), false, true},  // another save going on
        {data() / (".pattern-sets.json." + std::to_string(::getpid()) + ".1.tmp"), false, true},
        {recordings() / (".k" + alive + ".6.tmp"), true, false},
        {recordings() / "notes.tmp", true, true},
        {recordings() / ".kzz.1.tmp", true, true},
        {recordings() / ".k1.tmp", true, true},
        {recordings() / "run.json", true, true},
    };
    for (const File& f : files) {
        spit(f.path, "partial");
        // Two hours before now, measured against the wall clock.
        if (f.old) set_mtime(f.path, static_cast<long>(std::time(nullptr)) - 2 * 3600);
    }
    // The first listing opens the recordings folder and cleans it. Temporaries are never listed,
    // only "run".
    EXPECT_EQ(call("recording_list", "{}").body, R"(["run"])");
    // Loading a list opens the data folder, which cleans that folder's temporaries.
    EXPECT_EQ(call("library_load", R"({"list":"positions"})").body, "[]");
    for (const File& f : files) EXPECT_EQ(fs::exists(f.path), f.kept) << f.path;
}

TEST_F(Storage, ReplaceFileNeverLeavesAMixedOrPartialFile) {
    fs::create_directories(data());
    const fs::path target = data() / "positions.json";
    spit(target, "old");

    // Many writers of one file at once: the file is always one writer's whole text.
    constexpr int kWriters = 8;
    std::vector<std::string> texts;
    for (int i = 0; i < kWriters; ++i)
        texts.push_back(std::string(200000 + i * 1000, static_cast<char>('a' + i)));
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
        writers.emplace_back([&, i] {
            for (int k = 0; k < 5; ++k) {
                const Result<void, CommandError> saved =
                    storage::replace_file(target, texts[static_cast<std::size_t>(i)]);
                EXPECT_TRUE(saved) << saved.error().text();
            }
        });
    }
    for (auto& w : writers) w.join();
    const std::string result = slurp(target);
    // After all the races, the file equals exactly one writer's whole text.
    EXPECT_NE(std::find(texts.begin(), texts.end(), result), texts.end());
    // Only "positions.json" remains, so every writer's temporary was renamed or removed.
    EXPECT_EQ(std::distance(fs::directory_iterator(data()), fs::directory_iterator()), 1);

    // A failed replacement keeps the old file and leaves no temporary behind.
    const fs::path blocked = data() / "pattern-sets.json";
    // A non-empty folder at the target makes the final replacement fail with the errno 21 text.
    fs::create_directories(blocked / "inside");
    const Result<void, CommandError> refused = storage::replace_file(blocked, "new");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(blocked / "inside"));
    // The earlier file is untouched, and the data folder holds only it and the blocking folder.
    EXPECT_EQ(slurp(target), result);
    EXPECT_EQ(std::distance(fs::directory_iterator(data()), fs::directory_iterator()), 2);
}

// A save that may not wait for the disk past an instant still puts its whole file in place; one
// given up keeps the old file and leaves no temporary behind.
TEST_F(Storage, ASaveWithinLimitsIsWholeOrNotAtAll) {
    fs::create_directories(recordings());
    const fs::path target = recordings() / "run.json";
    spit(target, "old");
    // 20 << 20 is 20,971,520 bytes, stated to need more than one flush piece.
    const std::string text(20u << 20, 'x');  // more than one piece of the flush
    const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    // The deadline is already a second in the past, yet the whole text is still written and put in
    // place.
    const Result<void, CommandError> hurried = storage::save_recording_file(target, text, {past, {}});
    ASSERT_TRUE(hurried) << hurried.error().text();
    EXPECT_EQ(fs::file_size(target), text.size());

    int asked = 0;
    const Result<void, CommandError> abandoned =
        storage::save_recording_file(target, "new", {std::nullopt, [&asked] { return ++asked > 0; }});
    ASSERT_FALSE(abandoned);
    EXPECT_EQ(abandoned.error().text(), storage::kSaveAbandoned);
    EXPECT_GT(asked, 0);
    // The 20 MiB file is still there, and "run.json" is the folder's only entry, so the abandoned
    // temporary was removed.
    EXPECT_EQ(fs::file_size(target), text.size());
    EXPECT_EQ(std::distance(fs::directory_iterator(recordings()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace app_storage_test
}  // namespace korvel

namespace korvel {
namespace app_storage_test {
namespace {

// Standard-alphabet base64 with "=" padding, written here so tests do not rely on image_files' own
// encoder. Example: "Ma" gives a = 77, b = 97, c = 0, and word = 0x4D6100, whose 6-bit groups 19,
// 22, 4 give "TWE" and a padding "=", matching the expectation in the Base64 test.
std::string base64(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::uint32_t a = bytes[i];
        const std::uint32_t b = i + 1 < bytes.size() ? bytes[i + 1] : 0u;
        const std::uint32_t c = i + 2 < bytes.size() ? bytes[i + 2] : 0u;
        const std::uint32_t word = (a << 16) | (b << 8) | c;
        out += kDigits[(word >> 18) & 63u];
        out += kDigits[(word >> 12) & 63u];
        out += i + 1 < bytes.size() ? kDigits[(word >> 6) & 63u] : '=';
        out += i + 2 < bytes.size() ? kDigits[word & 63u] : '=';
    }
    return out;
}

// A valid settings fragment. The argument-checking tests edit single fields of it to provoke each
// refusal.
constexpr const char* kSettings =
    R"("settings":{"voltage":30000,"current":1e-11,"dwell_time":1e-6,"horizontal_field_width":2e-5,)"
    R"("pixel_size":1.25e-6,"working_distance":0.0165,"filter":"Avg 4","data_bar":3,)"
    R"("stage":{"x":1e-3,"y":-2e-3,"z":0.004,"tilt":0.9163,"rotation":0}})";

TEST_F(Storage, ASavedImageReadsBackWithItsSettingsFromPngAndTiff) {
    // A 17 x 16 gradient: an odd width, and every grey level from 0 up.
    std::vector<std::uint8_t> pixels(17 * 16);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i % 256);
    const std::string args =
        R"({"beam":"ion","width":17,"height":16,"pixels":")" + base64(pixels) + "\"," + kSettings + "}";
    const Reply saved = call("save_image", args);
    ASSERT_EQ(saved.kind, Reply::Kind::json) << saved.body;
    // The reply is a JSON object holding the "png" and "tiff" paths and the PNG bytes in base64.
    auto paths = json::parse(saved.body);
    ASSERT_TRUE(paths.ok());
    const fs::path png = paths.value().find("png")->as_string();
    const fs::path tiff = paths.value().find("tiff")->as_string();
    EXPECT_EQ(png.parent_path(), data() / "Images");
    EXPECT_EQ(tiff.parent_path(), data() / "Images");
    // For an ion-beam image the file name starts with "FIB-".
    EXPECT_EQ(png.filename().string().substr(0, 4), "FIB-");
    EXPECT_EQ(png.extension(), ".png");
    EXPECT_EQ(tiff.extension(), ".tif");

    // Both decoders are checked by the same assertions; each pair holds a path and a pointer to
    // its decoder.
    for (const auto& [path, decode] :
         {std::pair{png, &image_files::decode_png}, std::pair{tiff, &image_files::decode_tiff}}) {
        SCOPED_TRACE(path.string());
        const std::optional<image_files::ReadBack> back = decode(slurp(path));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->image.width, 17u);
        EXPECT_EQ(back->image.height, 16u);
        EXPECT_EQ(back->image.pixels, pixels);
        EXPECT_EQ(back->software, "Korvel");
        // The description is JSON holding the beam, the settings with "stage" nested, and a
        // timestamp.
        auto description = json::parse(back->description);
        ASSERT_TRUE(description.ok()) << back->description;
        const json::Value& d = description.value();
        EXPECT_EQ(d.find("beam")->as_string(), "ion");
        EXPECT_EQ(d.find("current")->as_double(), 1e-11);
        EXPECT_EQ(d.find("pixel_size")->as_double(), 1.25e-6);
        EXPECT_EQ(d.find("working_distance")->as_double(), 0.0165);
        EXPECT_EQ(d.find("stage")->find("tilt")->as_double(), 0.9163);
        EXPECT_EQ(d.find("filter")->as_string(), "Avg 4");
        EXPECT_EQ(d.find("time")->as_string().size(), 24u);  // 2026-01-02T03:04:05.678Z
        EXPECT_EQ(d.find("data_bar")->as_double(), 3.0);
    }
    // The reply carries the PNG file itself, for the page's download.
    const std::optional<std::vector<std::uint8_t>> sent =
        image_files::decode_base64(paths.value().find("png_base64")->as_string());
    ASSERT_TRUE(sent);
    const std::string on_disk = slurp(png);
    EXPECT_EQ(std::string(sent->begin(), sent->end()), on_disk);
}

TEST_F(Storage, SaveImageChecksItsArguments) {
    // 256 bytes of value 7, right for 16 × 16 and wrong for 16 × 17.
    const std::string pixels = base64(std::vector<std::uint8_t>(16 * 16, 7));
    const auto args = [&](const std::string& size, const std::string& data, const std::string& settings) {
        return R"({"beam":"electron",)" + size + R"(,"pixels":")" + data + "\"," + settings + "}";
    };
    const std::string square = R"("width":16,"height":16)";
    struct Case {
        std::string args;
        std::string text;
    };
    // Each case breaks one rule: width 8 below 16, 256 bytes for a 16 × 17 image, text that is not
    // base64, data_bar 16 not below height 16, settings without a current, tilt null, and a filter
    // of 257 bytes. The replace lengths 12 and 13 match "\"data_bar\":3" and "\"tilt\":0.9163".
    const Case cases[] = {
        {args(R"("width":8,"height":16)", pixels, kSettings),
         "invalid args `width` for command `save_image`: each side must be within [16, 8192]"},
        {args(R"("width":16,"height":17)", pixels, kSettings),
         "invalid args `pixels` for command `save_image`: 256 bytes for 16 x 17"},
        {args(square, "a", kSettings), "invalid args `pixels` for command `save_image`: not base64"},
        {args(square, pixels,
              std::string(kSettings).replace(std::string(kSettings).find("\"data_bar\":3"), 12,
                                             "\"data_bar\":16")),
         "invalid args `settings` for command `save_image`: data_bar must be a whole number of rows below the "
         "height"},
        {args(square, pixels, R"("settings":{"voltage":1})"),
         "invalid args `settings` for command `save_image`: current must be a finite number"},
        {args(square, pixels,
              std::string(kSettings).replace(std::string(kSettings).find("\"tilt\":0.9163"), 13,
                                             "\"tilt\":null")),
         "invalid args `settings.stage` for command `save_image`: tilt must be a finite number"},
        {args(square, pixels,
              std::string(kSettings).replace(std::string(kSettings).find("Avg 4"), 5, std::string(257, 'f'))),
         "invalid args `settings` for command `save_image`: filter longer than 256 bytes"},
    };
    for (const Case& c : cases) {
        const Reply r = call("save_image", c.args);
        EXPECT_EQ(r.kind, Reply::Kind::error);
        EXPECT_EQ(r.body, c.text);
    }
    // Nothing was written.
    EXPECT_FALSE(fs::exists(data() / "Images") && !fs::is_empty(data() / "Images"));

    // A run saves so many images and then refuses, writing nothing more.
    const std::size_t before = saved_image_count().exchange(kMaxSavedImages - 1);
    EXPECT_EQ(call("save_image", args(square, pixels, kSettings)).kind, Reply::Kind::json);
    const Reply refused = call("save_image", args(square, pixels, kSettings));
    EXPECT_EQ(refused.kind, Reply::Kind::error);
    EXPECT_EQ(refused.body, "本次运行已保存 500 张图像，不再保存");
    // The one permitted save wrote two files, a PNG and a TIFF.
    EXPECT_EQ(std::distance(fs::directory_iterator(data() / "Images"), fs::directory_iterator()), 2);
    saved_image_count() = before;
}

TEST(Base64, DecodesPaddingAndRefusesOtherText) {
    // Every 4 characters decode to 3 bytes, and each trailing "=" removes one byte. Empty input
    // decodes to an empty vector, not a failure.
    EXPECT_EQ(image_files::decode_base64("TWFu"), (std::vector<std::uint8_t>{'M', 'a', 'n'}));
    EXPECT_EQ(image_files::decode_base64("TWE="), (std::vector<std::uint8_t>{'M', 'a'}));
    EXPECT_EQ(image_files::decode_base64("TQ=="), (std::vector<std::uint8_t>{'M'}));
    EXPECT_EQ(image_files::decode_base64(""), std::vector<std::uint8_t>{});
    // Refused: a length that is not a multiple of 4, padding in the middle, a character outside
    // the alphabet, and data after padding.
    for (const char* bad : {"TWF", "T=Fu", "TW!u", "TQ==TWFu"})
        EXPECT_FALSE(image_files::decode_base64(bad)) << bad;
    using std::string_view_literals::operator""sv;
    // string_view literals keep the embedded NUL, so the 4-byte case round-trips in full; a plain
    // char pointer would stop at that byte.
    for (const std::string_view bytes : {"Man"sv, "Ma"sv, "M"sv, ""sv, "\xff\x00\x80\x7f"sv}) {
        const std::string text = image_files::encode_base64(bytes);
        const std::optional<std::vector<std::uint8_t>> back = image_files::decode_base64(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(std::string(back->begin(), back->end()), bytes) << text;
    }
    EXPECT_EQ(image_files::encode_base64("Ma"), "TWE=");
}

}  // namespace
}  // namespace app_storage_test
}  // namespace korvel
