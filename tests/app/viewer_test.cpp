// korvel-server with a viewer token beside the full one: what the viewer may read through the
// page's commands and the gRPC service, that every change it asks for is refused and leaves
// the recording and the data folder as they were, and that the full token still does all.

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host_support.hpp"
#include "json/operation.hpp"
#include "json/parser.hpp"
#include "json/samples.hpp"
#include "json/value.hpp"
#include "korvel.grpc.pb.h"
#include "korvel.pb.h"
#include "rpc/calls.hpp"

namespace korvel {
namespace app_viewer_test {
namespace {

using namespace std::chrono_literals;
using testing::ServerProcess;

constexpr const char* kToken = "full-token-of-the-trainee-7c1d";
constexpr const char* kViewer = "viewer-token-of-the-class-2b9e";
constexpr std::string_view kRefusal = "只读观看";

class ViewerServer : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(dir_.path() / "token") << kToken << "\n";
        std::ofstream(dir_.path() / "viewer") << kViewer << "\n";
        server_.emplace(std::vector<std::string>{"--http", "127.0.0.1:0", "--grpc", "127.0.0.1:0",
                                                 "--data-dir", data_dir().string(), "--token-file",
                                                 (dir_.path() / "token").string(), "--viewer-token-file",
                                                 (dir_.path() / "viewer").string()});
        ASSERT_TRUE(server_->wait_started()) << server_->log_text();
        client_.emplace("127.0.0.1", server_->http_port());
        client_->set_read_timeout(60s);
        channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->grpc_port()),
                                       grpc::InsecureChannelCredentials());
    }

    std::filesystem::path data_dir() const { return dir_.path() / "data"; }

    static httplib::Headers bearer(const char* token) {
        return {{"Authorization", std::string("Bearer ") + token}};
    }
    httplib::Result command(const std::string& name, const std::string& args,
                            const httplib::Headers& headers) {
        return client_->Post("/cmd/" + name, headers, args, "application/json");
    }
    // The recording as the full token reads it.
    std::string recording() {
        const auto reply = command("recording_current", "{}", bearer(kToken));
        return reply && reply->status == 200 ? reply->body : "(no recording)";
    }
    // Every file in the data folder (a read may make an empty folder to list).
    std::set<std::string> files() const {
        std::set<std::string> all;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(data_dir())) {
            if (entry.is_regular_file()) all.insert(entry.path().string());
        }
        return all;
    }

    // A call by path with `request` bytes and `token` as its bearer.
    grpc::Status call(const std::string& path, const std::string& request, const char* token) {
        grpc::GenericStub stub(channel_);
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 60s);
        context.AddMetadata("authorization", std::string("Bearer ") + token);
        grpc::Slice slice(request);
        grpc::ByteBuffer in(&slice, 1);
        grpc::ByteBuffer out;
        std::promise<grpc::Status> done;
        stub.UnaryCall(&context, path, grpc::StubOptions(), &in, &out,
                       [&done](grpc::Status s) { done.set_value(std::move(s)); });
        return done.get_future().get();
    }

    testing::TempDir dir_;
    std::optional<ServerProcess> server_;
    std::optional<httplib::Client> client_;
    std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(ViewerServer, TheLoginTellsThePageWhetherItOnlyWatches) {
    EXPECT_EQ(client_->Get("/whoami")->status, 401);
    for (const auto& [token, read_only] : {std::pair{kViewer, true}, std::pair{kToken, false}}) {
        const auto login =
            client_->Post("/login", std::string("{\"token\":\"") + token + "\"}", "application/json");
        ASSERT_EQ(login->status, 204);
        const std::string set = login->get_header_value("Set-Cookie");
        const httplib::Headers cookie{{"Cookie", set.substr(0, set.find(';'))}};
        const auto who = client_->Get("/whoami", cookie);
        ASSERT_EQ(who->status, 200);
        EXPECT_EQ(who->body, read_only ? R"({"read_only":true})" : R"({"read_only":false})");
        EXPECT_EQ(who->get_header_value("Cache-Control"), "no-store");
        // The cookie carries the role: the viewer's reads, but does not change.
        EXPECT_EQ(command("operate", R"({"op":{"op":"get_state"}})", cookie)->status, 200);
        EXPECT_EQ(command("operate", R"({"op":{"op":"set_pretilt","pretilt":0.1}})", cookie)->status,
                  read_only ? 403 : 200);
    }
}

TEST_F(ViewerServer, ThePageReadsForTheViewerAndRefusesEveryChange) {
    const std::string recorded = recording();
    const std::set<std::string> stored = files();
    const httplib::Headers viewer = bearer(kViewer);

    const std::pair<const char*, const char*> reads[] = {
        {"operate", R"({"op":{"op":"get_state"}})"},
        {"grab_image", R"({"request":{"beam":"electron","width":32,"height":24}})"},
        {"grab_preview", R"({"request":{"beam":"ion","width":32,"height":24}})"},
        {"presets", R"({"beam":"electron"})"},
        {"chamber_layout", "{}"},
        {"training_status", "{}"},
        {"training_scenarios", "{}"},
        {"recording_current", "{}"},
        {"recording_list", "{}"},
        {"exam_results", "{}"},
        {"machine_presets", "{}"},
        {"application_files", "{}"},
        {"grpc_status", "{}"},
    };
    for (const auto& [name, args] : reads) {
        const auto reply = command(name, args, viewer);
        ASSERT_TRUE(reply) << name;
        EXPECT_EQ(reply->status, 200) << name << ": " << reply->body;
    }

    // Every operation but get_state, as the page writes it, and every other command that
    // changes something; also an operate call whose operation cannot be read.
    std::vector<std::pair<std::string, std::string>> changes;
    for (const Operation& op : samples::every_operation()) {
        if (std::holds_alternative<op::GetState>(op)) continue;
        changes.emplace_back("operate", "{\"op\":" + json::to_compact(op) + "}");
    }
    changes.insert(changes.end(), {
                                      {"operate", R"({"op":{"op":"get_stat"}})"},
                                      {"operate", "{}"},
                                      {"operate", "not json"},
                                      {"training_start", R"({"id":"eucentric"})"},
                                      {"training_stop", "{}"},
                                      {"recording_save", R"({"name":"watched"})"},
                                      {"restore", R"({"recording":{"version":1,"ops":[]},"upto":0})"},
                                      {"library_save", R"({"list":"patterns","items":[]})"},
                                      {"save_image", R"({"beam":"electron","width":1,"height":1})"},
                                  });
    for (const auto& [name, args] : changes) {
        const auto reply = command(name, args, viewer);
        ASSERT_TRUE(reply) << name;
        EXPECT_EQ(reply->status, 403) << name << " " << args;
        EXPECT_EQ(reply->body.rfind(kRefusal, 0), 0u) << reply->body;
    }
    EXPECT_EQ(recording(), recorded);
    EXPECT_EQ(files(), stored);

    // The full token still does all of it: a take-over is recorded, a training starts, a
    // recording is saved.
    const httplib::Headers full = bearer(kToken);
    EXPECT_EQ(command("operate", R"({"op":{"op":"take_over"}})", full)->status, 200);
    EXPECT_NE(recording().find(R"({"op":"take_over"})"), std::string::npos) << recording();
    EXPECT_EQ(command("training_start", R"({"id":"eucentric"})", full)->status, 200);
    EXPECT_EQ(command("recording_save", R"({"name":"kept"})", full)->status, 200);
    EXPECT_NE(files(), stored);
}

TEST_F(ViewerServer, TheServiceReadsForTheViewerAndRefusesEveryChange) {
    const std::string recorded = recording();
    const std::set<std::string> stored = files();

    v1::GetPresetsRequest presets;
    presets.set_beam(v1::BEAM_ELECTRON);
    v1::GrabImageRequest image;
    image.set_beam(v1::BEAM_ION);
    image.set_width(32);
    image.set_height(24);
    const std::string empty = v1::EmptyRequest{}.SerializeAsString();
    const std::pair<std::string, std::string> reads[] = {
        {"/korvel.v1.Microscope/GetState", empty},
        {"/korvel.v1.Microscope/GetPresets", presets.SerializeAsString()},
        {"/korvel.v1.Microscope/GrabImage", image.SerializeAsString()},
        {"/korvel.v1.Session/GrabPreview", image.SerializeAsString()},
        {"/korvel.v1.Session/RecordingCurrent", empty},
        {"/korvel.v1.Session/RecordingList", empty},
        {"/korvel.v1.Session/TrainingStatus", empty},
        {"/korvel.v1.Session/ExamResults", empty},
        {"/korvel.v1.Session/MachinePresets", empty},
    };
    for (const auto& [path, request] : reads) {
        const grpc::Status status = call(path, request, kViewer);
        EXPECT_TRUE(status.ok()) << path << ": " << status.error_message();
    }
    // The state stream is a read too.
    {
        auto session = v1::Session::NewStub(channel_);
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 60s);
        context.AddMetadata("authorization", std::string("Bearer ") + kViewer);
        auto watch = session->WatchState(&context, v1::EmptyRequest{});
        v1::StateReply state;
        EXPECT_TRUE(watch->Read(&state));
        context.TryCancel();
        while (watch->Read(&state)) {}
        (void)watch->Finish();
    }

    // Every other Microscope method, and the Session calls that change something. They are
    // refused before their request is read, so an empty one does.
    std::vector<std::string> changes;
    for (std::size_t i = 0; i < rpc::kMethodCount; ++i) {
        const auto method = static_cast<rpc::Method>(i);
        if (method == rpc::Method::GetState || method == rpc::Method::GetPresets ||
            method == rpc::Method::GrabImage)
            continue;
        changes.emplace_back(rpc::method_path(method));
    }
    for (const char* name : {"TrainingStart", "TrainingStop", "RecordingSave", "Restore", "LibrarySave"})
        changes.push_back(std::string("/korvel.v1.Session/") + name);
    for (const std::string& path : changes) {
        const grpc::Status status = call(path, "", kViewer);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED) << path;
        EXPECT_EQ(status.error_message().rfind(kRefusal, 0), 0u) << path << ": " << status.error_message();
    }
    EXPECT_EQ(recording(), recorded);
    EXPECT_EQ(files(), stored);

    // The full token takes over through the System call; the take-over is recorded.
    v1::SystemRequest take_over;
    take_over.set_action(7);
    const grpc::Status taken = call("/korvel.v1.Microscope/System", take_over.SerializeAsString(), kToken);
    EXPECT_TRUE(taken.ok()) << taken.error_message();
    EXPECT_NE(recording().find(R"({"op":"take_over"})"), std::string::npos) << recording();
    v1::NameRequest save;
    save.set_name("kept");
    EXPECT_TRUE(call("/korvel.v1.Session/RecordingSave", save.SerializeAsString(), kToken).ok());
    EXPECT_NE(files(), stored);
}

TEST_F(ViewerServer, TheViewersImagesAreCappedAndItsDebriefsSpacedOut) {
    const auto grab = [&](int side, const char* token) {
        return command(
            "grab_image",
            R"({"request":{"beam":"electron","width":)" + std::to_string(side) + R"(,"height":32}})",
            bearer(token));
    };
    // Wider than the viewer's largest image: refused before anything renders; a small one is
    // made, and the full token is not capped (its refusal would come from the size check).
    const auto large = grab(4096, kViewer);
    ASSERT_TRUE(large);
    EXPECT_EQ(large->status, 403);
    EXPECT_EQ(large->body, "观察者的图像最大为 2048 × 2048 像素");
    EXPECT_EQ(grab(64, kViewer)->status, 200);
    EXPECT_EQ(grab(4096, kToken)->status, 200);
    // One debrief, then the next only after a while; the full token's are not spaced.
    const std::string debrief = R"({"recording":{"ops":[]}})";
    EXPECT_NE(command("training_debrief", debrief, bearer(kViewer))->status, 429);
    const auto again = command("training_debrief", debrief, bearer(kViewer));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 429);
    EXPECT_FALSE(again->get_header_value("Retry-After").empty());
    EXPECT_NE(command("training_debrief", debrief, bearer(kToken))->status, 429);
}

// The same caps on the gRPC service and on the agents' door: a viewer's image wider than the
// viewer's largest is refused before anything renders; one that fits is made; the full token is
// not capped; the viewer's debriefs over gRPC are spaced out.
TEST_F(ViewerServer, TheViewersCapsHoldOnTheServiceAndTheAgentsDoor) {
    const auto grab_request = [](int width) {
        v1::GrabImageRequest image;
        image.set_beam(v1::BEAM_ELECTRON);
        image.set_width(width);
        image.set_height(32);
        return image.SerializeAsString();
    };
    for (const char* path : {"/korvel.v1.Microscope/GrabImage", "/korvel.v1.Session/GrabPreview"}) {
        const grpc::Status large = call(path, grab_request(4096), kViewer);
        EXPECT_EQ(large.error_code(), grpc::StatusCode::PERMISSION_DENIED) << path;
        EXPECT_EQ(large.error_message(), "观察者的图像最大为 2048 × 2048 像素") << path;
        const grpc::Status small = call(path, grab_request(64), kViewer);
        EXPECT_TRUE(small.ok()) << path << ": " << small.error_message();
        const grpc::Status full = call(path, grab_request(4096), kToken);
        EXPECT_TRUE(full.ok()) << path << ": " << full.error_message();
    }
    v1::TrainingDebriefRequest debrief;
    const std::string request = debrief.SerializeAsString();
    EXPECT_NE(call("/korvel.v1.Session/TrainingDebrief", request, kViewer).error_code(),
              grpc::StatusCode::RESOURCE_EXHAUSTED);
    const grpc::Status again = call("/korvel.v1.Session/TrainingDebrief", request, kViewer);
    EXPECT_EQ(again.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(again.error_message(), "观察者的讲评请求过于频繁，请稍后再试");
    EXPECT_NE(call("/korvel.v1.Session/TrainingDebrief", request, kToken).error_code(),
              grpc::StatusCode::RESOURCE_EXHAUSTED);

    // The agents' door serves the viewer its observe tier, grab_image among it.
    const auto tool = [&](int width, const char* token) {
        const std::string body =
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"grab_image","arguments":)"
            R"({"beam":"electron","width":)" +
            std::to_string(width) + R"(,"height":32}}})";
        const auto reply = client_->Post("/mcp", bearer(token), body, "application/json");
        return reply && reply->status == 200 ? reply->body : std::string("(no answer)");
    };
    const std::string large = tool(4096, kViewer);
    EXPECT_NE(large.find(R"("isError":true)"), std::string::npos) << large;
    EXPECT_NE(large.find("观察者的图像最大为 2048 × 2048 像素"), std::string::npos) << large;
    const std::string small = tool(64, kViewer);
    EXPECT_NE(small.find(R"("isError":false)"), std::string::npos) << small;
    const std::string full = tool(4096, kToken);
    EXPECT_NE(full.find(R"("isError":false)"), std::string::npos) << full.substr(0, 300);
}

}  // namespace
}  // namespace app_viewer_test
}  // namespace korvel
