// Training through the page commands, with HOME in a fresh folder: scenario files from the data
// folder and the ones that fail, a seeded exam started, refused a restore, handed in, saved with
// its checksum and verified (and an edited copy refused), and the debrief's markers.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/commands/commands.hpp"
#include "app/commands/session_calls.hpp"
#include "app/commands/shared.hpp"
#include "app/commands/training_files.hpp"
#include "core/instrument/stage.hpp"
#include "core/state/session.hpp"
#include "json/exam.hpp"
#include "json/parser.hpp"
#include "json/recording.hpp"
#include "json/scenario.hpp"
#include "json/writer.hpp"
#include "rpc/handlers.hpp"
#include "rpc/wire.hpp"
#include "tests/support/driving.hpp"
#include "tests/support/process.hpp"
#include "tests/support/trainee.hpp"

namespace korvel {
namespace app_training_test {
namespace {

namespace fs = std::filesystem;

class TrainingCommands : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* home = std::getenv("HOME")) saved_ = home;
        ::setenv("HOME", temp_.path().c_str(), 1);
    }
    void TearDown() override {
        if (saved_) {
            ::setenv("HOME", saved_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }

    fs::path data() const { return temp_.path() / "Library/Application Support/Korvel"; }
    void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    static std::string read(const fs::path& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    Reply call(const char* command, const std::string& args = "{}") {
        return call_command(shared_, command, args);
    }
    json::Value ok(const char* command, const std::string& args = "{}") {
        const Reply reply = call(command, args);
        EXPECT_EQ(reply.kind, Reply::Kind::json) << command << ": " << reply.body;
        auto value = json::parse(reply.body);
        return value.ok() ? std::move(value).value() : json::Value();
    }

    testing::TempDir temp_;
    std::optional<std::string> saved_;
    Shared shared_{std::shared_ptr<Gateway>(new Gateway(Gateway::create_default(json::builtin_catalogue()))),
                   std::make_shared<StatusText>("status")};
};

// A scenario file of the given id with one check that any fresh start passes.
std::string scenario_file(const std::string& id) {
    return R"({"id": ")" + id + R"(", "title": "练习 )" + id +
           R"(", "goal": "退出 GIS", "hints": ["GIS 页"], "par_seconds": 60,
 "start": [{"op": "pump"}], "checks": [{"kind": "gis_retracted", "label": "GIS 已退出"}],
 "score": [{"kind": "time", "label": "用时", "max": 100}]})";
}

TEST_F(TrainingCommands, FileScenariosJoinTheListAndFailuresAreListed) {
    write(data() / "Scenarios/drill.json", scenario_file("drill"));
    write(data() / "Scenarios/broken.json", "{\"id\": \"broken\",\n \"title\": 5}");
    write(data() / "Scenarios/copy.json", scenario_file("eucentric"));
    write(data() / "Scenarios/notes.txt", "not a scenario");
    // A link to a file elsewhere is not followed, and what a file holds is never quoted back.
    write(temp_.path() / "secret.json", "{\"id\": \"s3cret-passw0rd\"}");
    std::filesystem::create_symlink(temp_.path() / "secret.json", data() / "Scenarios/linked.json");

    const json::Value list = ok("training_scenarios");
    ASSERT_EQ(list.as_array().size(), 9u);
    EXPECT_EQ(*list.as_array()[0].find("id"), json::Value("eucentric"));
    EXPECT_EQ(*list.as_array()[8].find("id"), json::Value("drill"));
    EXPECT_EQ(*list.as_array()[8].find("title"), json::Value("练习 drill"));

    EXPECT_EQ(
        json::to_compact(ok("training_scenario_errors")),
        R"([{"file":"broken.json","line":2,"column":11,"message":"invalid type: integer `…`, expected a string"},)"
        R"({"file":"linked.json","line":0,"column":0,"message":"不读取符号链接：文件须直接放在文件夹里"},)"
        R"({"file":"copy.json","line":0,"column":0,"message":"id `eucentric` 已被内置场景占用"}])");

    // A file scenario starts like a built-in one; an id nothing names is told the ids there are.
    const Reply started = call("training_start", R"({"id": "drill"})");
    ASSERT_EQ(started.kind, Reply::Kind::json) << started.body;
    EXPECT_EQ(shared_.gateway->recording_current().scenario, std::optional<ScenarioId>(ScenarioId("drill")));
    const Reply unknown = call("training_start", R"({"id": "dril"})");
    EXPECT_EQ(unknown.body.rfind(
                  "invalid args `id` for command `training_start`: unknown variant `dril`, expected one "
                  "of `eucentric`, `lamella`, `lift_out`, ",
                  0),
              0u)
        << unknown.body;
    EXPECT_NE(unknown.body.find("`drill`"), std::string::npos);
}

TEST_F(TrainingCommands, AnExamIsSavedVerifiedAndAnEditedCopyRefused) {
    ASSERT_EQ(
        call("training_start", R"({"id": "sem_imaging", "seed": 12, "difficulty": 1, "exam": true})").kind,
        Reply::Kind::json);
    const json::Value status = ok("training_status");
    EXPECT_EQ(*status.find("seed"), json::Value::unsigned_integer(12));
    EXPECT_EQ(*status.find("difficulty"), json::Value::unsigned_integer(1));
    EXPECT_EQ(status.find("exam")->find("time_limit")->as_double(), 480.0);
    EXPECT_EQ(*status.find("exam")->find("ended"), json::Value(false));
    EXPECT_TRUE(status.find("info")->find("hints")->as_array().empty());
    // Its answers kept at this door too: no details, no truth.
    EXPECT_EQ(*status.find("withheld"), json::Value("考试进行中，不能查看真值"));
    for (const json::Value& check : status.find("evaluation")->find("checks")->as_array()) {
        EXPECT_EQ(*check.find("detail"), json::Value("")) << json::to_compact(check);
    }
    const Reply thinnest = call("thinnest");
    EXPECT_EQ(thinnest.kind, Reply::Kind::error);
    EXPECT_EQ(thinnest.body, "考试进行中，不能查看真值");

    // No restore while it runs.
    const std::string recording = json::serialize_recording(shared_.gateway->recording_current());
    const Reply restored = call("restore", R"({"recording": )" + recording + R"(, "upto": 1})");
    EXPECT_EQ(restored.kind, Reply::Kind::error);
    EXPECT_EQ(restored.body, "考试进行中，不能恢复记录");

    // Handed in: saved in the Exams folder, and the status says where.
    ASSERT_EQ(call("training_stop").body, "null");
    const json::Value ended = ok("training_status");
    const json::Value* saved = ended.find("exam")->find("saved");
    ASSERT_NE(saved, nullptr) << json::to_compact(ended);
    const fs::path path = saved->as_string();
    EXPECT_EQ(path.parent_path(), data() / "Exams");
    const json::Value names = ok("exam_results");
    ASSERT_EQ(names.as_array().size(), 1u);
    const std::string name = names.as_array()[0].as_string();
    EXPECT_EQ(name.rfind("sem_imaging-12-d1-", 0), 0u) << name;

    const json::Value verdict = ok("training_verify", R"({"name": ")" + name + R"("})");
    EXPECT_EQ(*verdict.find("ok"), json::Value(true)) << json::to_compact(verdict);
    EXPECT_EQ(*verdict.find("reason"), json::Value(""));
    EXPECT_EQ(verdict.find("evaluation")->find("total")->as_double(),
              ended.find("evaluation")->find("total")->as_double());

    // Edited by hand: the checksum no longer matches.
    const std::string text = read(path);
    Result<json::ExamFile, json::JsonError> file = json::read_exam_file(text);
    ASSERT_TRUE(file.ok());
    file->result.score.total += 10.0;
    write(data() / "Exams/edited.json", json::write_exam_file(file->result, file->sha256));
    EXPECT_EQ(json::to_compact(ok("training_verify", R"({"name": "edited"})")),
              R"({"ok":false,"reason":"校验值不符：考试结果保存之后被改动过","evaluation":null})");
    // Edited with a checksum made to fit: the replay gives the real score.
    write(data() / "Exams/forged.json",
          json::write_exam_file(file->result,
                                training_files::sha256_hex(json::exam_checksum_text(file->result))));
    const json::Value forged = ok("training_verify", R"({"name": "forged"})");
    EXPECT_EQ(*forged.find("ok"), json::Value(false));
    EXPECT_EQ(forged.find("reason")->as_string().rfind("复核得分 ", 0), 0u)
        << forged.find("reason")->as_string();
    // Saved by 0.1.0, before the exam scoring changed: refused with the reason.
    file->result.version = "0.1.0";
    file->result.verdict.clear();
    const std::string old_text = json::write_exam_file(
        file->result, training_files::sha256_hex(json::exam_checksum_text(file->result)));
    EXPECT_EQ(old_text.find("verdict"), std::string::npos);
    write(data() / "Exams/old.json", old_text);
    const json::Value old = ok("training_verify", R"({"name": "old"})");
    EXPECT_EQ(*old.find("ok"), json::Value(false));
    EXPECT_EQ(
        old.find("reason")->as_string().rfind("这份考试结果由 Korvel 0.1.0 保存，那时的计分规则已经改了", 0),
        0u)
        << old.find("reason")->as_string();
    // A caller in English gets the same verdicts, their reasons and the evaluation's labels and
    // details in English; the files keep the Chinese texts checked above.
    const auto verify_in_english = [&](const std::string& exam) {
        const Reply reply =
            call_command(shared_, "training_verify", R"({"name": ")" + exam + R"("})", Locale::en);
        EXPECT_EQ(reply.kind, Reply::Kind::json) << reply.body;
        auto value = json::parse(reply.body);
        return value.ok() ? std::move(value).value() : json::Value();
    };
    // A Chinese character is three bytes led by 0xE4..0xE9 in UTF-8.
    const auto chinese = [](const std::string& s) {
        return std::any_of(s.begin(), s.end(), [](char c) {
            const auto b = static_cast<unsigned char>(c);
            return b >= 0xE4 && b <= 0xE9;
        });
    };
    const json::Value english = verify_in_english(name);
    EXPECT_EQ(*english.find("ok"), json::Value(true)) << json::to_compact(english);
    EXPECT_EQ(*english.find("reason"), json::Value(""));
    const json::Value* evaluation = english.find("evaluation");
    EXPECT_EQ(evaluation->find("total")->as_double(), verdict.find("evaluation")->find("total")->as_double());
    for (const char* list : {"checks", "score"}) {
        const auto& english_items = evaluation->find(list)->as_array();
        ASSERT_EQ(english_items.size(), verdict.find("evaluation")->find(list)->as_array().size());
        for (const json::Value& item : english_items) {
            EXPECT_FALSE(chinese(item.find("label")->as_string())) << json::to_compact(item);
            EXPECT_FALSE(chinese(item.find("detail")->as_string())) << json::to_compact(item);
        }
    }
    EXPECT_EQ(json::to_compact(verify_in_english("edited")),
              R"({"ok":false,"reason":"Checksum mismatch: the exam result was changed after it was saved",)"
              R"("evaluation":null})");
    const json::Value forged_en = verify_in_english("forged");
    EXPECT_EQ(*forged_en.find("ok"), json::Value(false));
    EXPECT_EQ(forged_en.find("reason")->as_string().rfind("The re-checked score ", 0), 0u)
        << forged_en.find("reason")->as_string();
    EXPECT_EQ(verify_in_english("old").find("reason")->as_string().rfind(
                  "This exam result was saved by Korvel 0.1.0, whose scoring rules have changed", 0),
              0u);
    // Over gRPC, with accept-language: en, the same as at the page's door.
    for (const rpc::ServiceMethod& m : session_methods(shared_)) {
        if (m.path != "/korvel.v1.Session/TrainingVerify") continue;
        std::string bytes;
        proto::encode(proto::NameRequest{"edited"}, bytes);
        Result<rpc::MethodWork, rpc::Status> work = m.start(std::move(bytes));
        ASSERT_TRUE(work.ok());
        const Result<std::string, rpc::Status> reply = (*work)(*shared_.gateway, {}, Locale::en);
        ASSERT_TRUE(reply.ok()) << reply.error().message;
        Result<proto::JsonReply, proto::DecodeError> decoded = proto::decode_as<proto::JsonReply>(*reply);
        ASSERT_TRUE(decoded.ok());
        EXPECT_EQ(decoded->json, json::to_compact(verify_in_english("edited")));
    }
    // Not an exam result at all.
    write(data() / "Exams/junk.json", "{\"version\": \"0.1.0\",");
    EXPECT_EQ(call("training_verify", R"({"name": "junk"})").body,
              "EOF while parsing a value at line 1 column 20");
}

// gRPC's Session calls decode their requests straight into the commands' typed arguments: each
// answers as the page's command given the same arguments does, its refusals with the same texts
// (an argument's about that argument), and TrainingStart and Restore with the state they produced.
TEST_F(TrainingCommands, SessionCallsAnswerAsThePageCommands) {
    const std::vector<rpc::ServiceMethod> methods = session_methods(shared_);
    const auto session = [&](std::string_view method,
                             const auto& request) -> Result<std::string, rpc::Status> {
        std::string bytes;
        proto::encode(request, bytes);
        for (const rpc::ServiceMethod& m : methods) {
            if (m.path != "/korvel.v1.Session/" + std::string(method)) continue;
            Result<rpc::MethodWork, rpc::Status> work = m.start(std::move(bytes));
            if (!work) return work.error();
            return (*work)(*shared_.gateway, {}, Locale::zh_CN);
        }
        return rpc::internal_error("no method");
    };
    const auto json_of = [](const Result<std::string, rpc::Status>& reply) {
        if (!reply) return "refused: " + reply.error().message;
        Result<proto::JsonReply, proto::DecodeError> decoded = proto::decode_as<proto::JsonReply>(*reply);
        return decoded ? decoded->json : "undecodable";
    };
    struct Case {
        Result<std::string, rpc::Status> reply;
        const char* command;
        std::string args;
        rpc::StatusCode code;  // of a refusal
        const char* field;     // the argument a refusal is about
    };
    const Case cases[] = {
        {session("TrainingStart", proto::TrainingStartRequest{"nope", {}, {}, {}}), "training_start",
         R"({"id":"nope"})", rpc::StatusCode::invalid_argument, "id"},
        {session("Restore", proto::RestoreRequest{}), "restore", R"({"upto":0})",
         rpc::StatusCode::invalid_argument, "recording"},
        {session("Restore", proto::RestoreRequest{"{}", 0}), "restore", R"({"recording":{},"upto":0})",
         rpc::StatusCode::invalid_argument, "recording"},
        {session("TrainingDebrief", proto::TrainingDebriefRequest{"[]"}), "training_debrief",
         R"({"recording":[]})", rpc::StatusCode::invalid_argument, "recording"},
        {session("RecordingLoad", proto::NameRequest{"absent"}), "recording_load", R"({"name":"absent"})",
         rpc::StatusCode::failed_precondition, ""},
        {session("RecordingSave", proto::NameRequest{"my.run"}), "recording_save", R"({"name":"my.run"})",
         rpc::StatusCode::failed_precondition, ""},
        {session("TrainingVerify", proto::NameRequest{"absent"}), "training_verify", R"({"name":"absent"})",
         rpc::StatusCode::failed_precondition, ""},
        {session("LibrarySave", proto::LibrarySaveRequest{"positions", ""}), "library_save",
         R"({"list":"positions"})", rpc::StatusCode::invalid_argument, "items"},
        {session("LibrarySave", proto::LibrarySaveRequest{"../x", "[]"}), "library_save",
         R"({"list":"../x","items":[]})", rpc::StatusCode::failed_precondition, ""},
        // Main paths: a list saved through one door reads back through both.
        {session("LibrarySave", proto::LibrarySaveRequest{"positions", R"([{"b":1,"a":2}])"}),
         "library_save",
         R"({"list":"positions","items":[{"b":1,"a":2}]})",
         {},
         ""},
        {session("LibraryLoad", proto::LibraryRequest{"positions"}),
         "library_load",
         R"({"list":"positions"})",
         {},
         ""},
        {session("TrainingScenarios", proto::EmptyRequest{}), "training_scenarios", "{}", {}, ""},
    };
    for (const Case& c : cases) {
        const Reply page = call(c.command, c.args);
        if (page.kind == Reply::Kind::error) {
            ASSERT_FALSE(c.reply.ok()) << c.command << " " << c.args << ": " << page.body;
            EXPECT_EQ(c.reply.error().message, page.body) << c.command << " " << c.args;
            EXPECT_EQ(c.reply.error().code, c.code) << c.command << " " << c.args;
            EXPECT_EQ(c.reply.error().field, c.field) << c.command << " " << c.args;
        } else {
            EXPECT_EQ(json_of(c.reply), page.body) << c.command << " " << c.args;
        }
    }
    EXPECT_EQ(json_of(session("LibraryLoad", proto::LibraryRequest{"positions"})), R"([{"a":2,"b":1}])");

    // The state a start or a restore produced, as GetState reads it right after (through the
    // wire, as the reply's was).
    const auto state_now = [&] {
        Result<Outcome> outcome = shared_.gateway->operate(op::GetState{});
        if (!outcome) return proto::StateReply{};
        std::string bytes;
        proto::encode_state_reply(rpc::build_state_reply(std::move(outcome).value().into_state()), bytes);
        return proto::decode_as<proto::StateReply>(bytes).value();
    };
    for (const auto& reply :
         {session("TrainingStart", proto::TrainingStartRequest{"lamella", 3, 1, {}}),
          session("Restore", proto::RestoreRequest{R"({"version":1,"scenario":null,"ops":[]})", 0})}) {
        ASSERT_TRUE(reply.ok()) << reply.error().message;
        Result<proto::StateReply, proto::DecodeError> state = proto::decode_as<proto::StateReply>(*reply);
        ASSERT_TRUE(state.ok());
        // The pressures and the columns go on settling in between: the parts that stay.
        const proto::StateReply now = state_now();
        EXPECT_TRUE(state->stage == now.stage);
        EXPECT_TRUE(state->specimen == now.specimen);
        EXPECT_TRUE(state->samples == now.samples);
        EXPECT_TRUE(state->machine == now.machine);
        EXPECT_TRUE(state->manipulator == now.manipulator);
    }
}

TEST_F(TrainingCommands, DebriefMarksTheCurrentRecordingOrAGivenOne) {
    ASSERT_EQ(call("training_start", R"({"id": "eucentric"})").kind, Reply::Kind::json);
    EXPECT_EQ(call("operate", R"({"op": {"op": "needle_insert"}})").kind, Reply::Kind::error);
    // The refusal, and the two points it cost.
    const json::Value markers = ok("training_debrief");
    ASSERT_EQ(markers.as_array().size(), 2u) << json::to_compact(markers);
    const json::Value& refusal = markers.as_array()[0];
    EXPECT_EQ(*refusal.find("index"), json::Value::unsigned_integer(4));
    EXPECT_EQ(*refusal.find("kind"), json::Value("refusal"));
    EXPECT_EQ(refusal.find("text")->as_string().rfind("EasyLift 插不进去", 0), 0u);
    const json::Value& score = markers.as_array()[1];
    EXPECT_EQ(*score.find("index"), json::Value::unsigned_integer(4));
    EXPECT_EQ(*score.find("kind"), json::Value("score"));
    EXPECT_EQ(*score.find("text"), json::Value("得分 60 → 58"));

    // The replay tab sends the recording it has loaded.
    const std::string loaded = json::serialize_recording(shared_.gateway->recording_current());
    EXPECT_EQ(json::to_compact(ok("training_debrief", R"({"recording": )" + loaded + "}")),
              json::to_compact(markers));
}

// A trainee's hands on the page commands: every operation sent as the page sends it.
class PageTrainee : public testing::TraineeHands<PageTrainee> {
public:
    explicit PageTrainee(const Shared& shared) : shared_(shared) {}
    std::string run(const Operation& op) {
        const Reply reply = call_command(shared_, "operate", R"({"op": )" + json::to_compact(op) + "}");
        return reply.kind == Reply::Kind::error ? reply.body : "ok";
    }
    StateView view() { return shared_.gateway->snapshot(shared_.gateway->now()); }
    void settle(std::vector<Pending> which = {}) { ASSERT_EQ(run(op::FastForward{std::move(which)}), "ok"); }

private:
    const Shared& shared_;
};

// The lamella's thickness check through the page commands: untouched ice of the right thickness
// fails it, a wall milled from both sides passes it.
TEST_F(TrainingCommands, TheThicknessCheckWantsBothFacesMilled) {
    ASSERT_EQ(call("training_start", R"({"id": "lamella"})").kind, Reply::Kind::json);
    PageTrainee hands(shared_);
    auto thickness_check = [&] {
        const json::Value status = ok("training_status");
        return *status.find("evaluation")->find("checks")->as_array().at(1).find("detail");
    };
    StageMove ice;
    ice.x = -6.4e-5;
    ice.y = -6.4e-5;
    ASSERT_EQ(hands.run(op::MoveStage{ice}), "ok");
    hands.settle({Pending::stage});
    EXPECT_EQ(thickness_check(), json::Value("薄片两面还没切开"));

    // A cell of grid 1 under the cross, the ice over it milled off square to the surface, then a
    // trench on either side of a 200 nm wall, looked at from straight above.
    ColumnUpdate blank;
    blank.blanked = true;
    ASSERT_EQ(hands.run(op::SetBeam{Beam::ion, blank}), "ok");
    const double cx = -5.2e-5;
    const double cy = -4e-5;
    StageMove there;
    there.x = 0.0;
    there.y = 0.0;
    ASSERT_EQ(hands.run(op::MoveStage{there}), "ok");
    hands.settle({Pending::stage});
    ASSERT_EQ(hands.centre_on(cx, cy), "ok");
    const double top = testing::surface_top(*hands.view().scene, cx, cy);
    StageMove facing;
    facing.tilt = hands.view().machine.column_angle;
    ASSERT_EQ(hands.run(op::MoveStage{facing}), "ok");
    hands.settle({Pending::stage});
    ASSERT_EQ(hands.mill({hands.rectangle({cx, cy, top}, 12e-6, 12e-6, 6e-7)}), "ok");
    const double half = 1.7e-7;  // the beam's tails take some 70 nm off each face
    ASSERT_EQ(hands.mill({hands.rectangle({cx, cy + half + 2e-6, top}, 10e-6, 4e-6, 4e-6),
                          hands.rectangle({cx, cy - half - 2e-6, top}, 10e-6, 4e-6, 4e-6)}),
              "ok");
    StageMove flat;
    flat.tilt = 0.0;
    ASSERT_EQ(hands.run(op::MoveStage{flat}), "ok");
    hands.settle({Pending::stage});

    const json::Value status = ok("training_status");
    EXPECT_EQ(*status.find("evaluation")->find("done"), json::Value(true)) << json::to_compact(status);
    const std::string detail = thickness_check().as_string();
    EXPECT_NE(detail.find(" nm"), std::string::npos) << detail;
}

// ---- The same seed in fresh processes ----
// This program run again with only the child below selected: a process that has drawn no seed
// and rendered no frame before. The child starts the scenario through the page command and
// prints its recording and its first frames, rendered at a fixed instant once the stage has
// got there (a live grab would also see what grows with the clock, such as contamination).

constexpr const char* kSeededChild = "KORVEL_TEST_SEEDED_START";

std::uint64_t fnv1a(const std::vector<std::uint8_t>& bytes, std::uint64_t h = 0xcbf29ce484222325ull) {
    for (const std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
    return h;
}

// The child's two lines: "recording <json>" and "frames <hash of both frames>".
std::vector<std::string> seeded_start_in_a_fresh_process(std::uint64_t seed) {
    using namespace std::chrono_literals;
    testing::TempDir home;
    testing::Child child({"/proc/self/exe", "--gtest_filter=TrainingProcesses.SeededStartChild"},
                         testing::environment_with({{"HOME", home.path().string()},
                                                    {"KORVEL_RENDERER", "cpu"},
                                                    {kSeededChild, std::to_string(seed)},
                                                    // the child runs its one test whatever share
                                                    // of the tests this process runs
                                                    {"GTEST_TOTAL_SHARDS", std::nullopt},
                                                    {"GTEST_SHARD_INDEX", std::nullopt}}));
    EXPECT_TRUE(child.started());
    std::vector<std::string> lines;
    while (const std::optional<std::string> line = child.read_line(120s)) {
        if (line->starts_with("recording ") || line->starts_with("frames ")) lines.push_back(*line);
    }
    EXPECT_EQ(child.wait(120s), std::optional<int>(0));
    return lines;
}

TEST(TrainingProcesses, TheSameSeedStartsAlikeInFreshProcesses) {
    const std::vector<std::string> a = seeded_start_in_a_fresh_process(2024);
    const std::vector<std::string> b = seeded_start_in_a_fresh_process(2024);
    const std::vector<std::string> c = seeded_start_in_a_fresh_process(2025);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_NE(a[0].find(R"("seed":2024)"), std::string::npos) << a[0];
    EXPECT_EQ(a, b);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_NE(a[0], c[0]);
    EXPECT_NE(a[1], c[1]);
}

// Run only by the test above, in a process of its own.
TEST(TrainingProcesses, SeededStartChild) {
    const char* seed = std::getenv(kSeededChild);
    if (seed == nullptr) GTEST_SKIP() << "run by TheSameSeedStartsAlikeInFreshProcesses";
    Shared shared{std::shared_ptr<Gateway>(new Gateway(Gateway::create_default(json::builtin_catalogue()))),
                  std::make_shared<StatusText>("status")};
    const Reply started = call_command(
        shared, "training_start", R"({"id": "lamella", "difficulty": 2, "seed": )" + std::string(seed) + "}");
    ASSERT_EQ(started.kind, Reply::Kind::json) << started.body;
    const Reply recorded = call_command(shared, "recording_current", "{}");
    ASSERT_EQ(recorded.kind, Reply::Kind::json) << recorded.body;

    const Recording r = shared.gateway->recording_current();
    constexpr Instant kStart{1'000'000'000'000};
    State state = session::replay(r.ops, r.ops.size(), kStart);
    const Instant at = kStart + state.fast_forward_span({Pending::stage}, kStart).value_or(0);
    state.advance(at);
    const StateView v = state.view(at);
    Gateway renderer(State::create(kStart));
    std::uint64_t hash = fnv1a({});
    for (const Beam beam : {Beam::electron, Beam::ion}) {
        const ImageRequest request{beam, 96, 64, 1e-7, std::nullopt};
        hash = fnv1a(
            renderer.render(v, *resolve_image_request(request, v), renderer.frames_rendered()).pixels, hash);
    }
    std::printf("recording %s\nframes %016llx\n", recorded.body.c_str(),
                static_cast<unsigned long long>(hash));
    std::fflush(stdout);
}

}  // namespace
}  // namespace app_training_test
}  // namespace korvel
