// The remote-control service as start-up wires it: beside the page's commands, on the same
// simulator and the same status text, with its gateway work on the runtime's blocking pool.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/commands/commands.hpp"
#include "app/commands/remote_control.hpp"
#include "app/commands/session_calls.hpp"
#include "app/commands/shared.hpp"
#include "json/parser.hpp"
#include "korvel.grpc.pb.h"
#include "korvel.pb.h"
#include "rpc/calls.hpp"

namespace korvel {
namespace app_remote_control_test {
namespace {

using namespace std::chrono_literals;

// KORVEL_GRPC_ADDR set for one scope, then put back.
class ListenAddress {
public:
    explicit ListenAddress(const char* value) {
        if (const char* old = std::getenv("KORVEL_GRPC_ADDR")) saved_ = old;
        ::setenv("KORVEL_GRPC_ADDR", value, 1);
    }
    ~ListenAddress() {
        if (saved_) {
            ::setenv("KORVEL_GRPC_ADDR", saved_->c_str(), 1);
        } else {
            ::unsetenv("KORVEL_GRPC_ADDR");
        }
    }

private:
    std::optional<std::string> saved_;
};

std::string grpc_status_text(const Shared& shared) {
    auto text = json::parse(call_command(shared, "grpc_status", "{}").body);
    return text.ok() && text->is_string() ? text->as_string() : std::string();
}

// The status text once it has left `initial`, or `initial` after 30 s.
std::string changed_status(const Shared& shared, const std::string& initial) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::string text = grpc_status_text(shared);
    while (text == initial && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        text = grpc_status_text(shared);
    }
    return text;
}

void with_deadline(grpc::ClientContext& context) {
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
}

// One simulator behind both doors: what a remote client does, the page sees, and the other way
// round.
TEST(RemoteControl, ServesTheSimulatorThatThePageCommandsUse) {
    const Shared shared = start_simulator(nullptr);
    const auto service = rpc::start_remote_control(
        "127.0.0.1:0", shared.gateway, status_sink(shared.grpc_status), runtime_blocking_executor());
    ASSERT_NE(service, nullptr);
    auto stub = v1::Microscope::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(service->port()),
                                                            grpc::InsecureChannelCredentials()));

    // A remote operation shows in the page's recording.
    {
        grpc::ClientContext context;
        with_deadline(context);
        v1::SetFocusRequest request;
        request.set_beam(v1::BEAM_ION);
        request.set_working_distance(0.007);
        v1::StateReply reply;
        const grpc::Status status = stub->SetFocus(&context, request, &reply);
        ASSERT_TRUE(status.ok()) << status.error_message();
        EXPECT_EQ(reply.ion().working_distance(), 0.007);
    }
    const Reply recording = call_command(shared, "recording_current", "{}");
    EXPECT_NE(recording.body.find(R"("op":{"op":"set_focus","beam":"ion","working_distance":0.007})"),
              std::string::npos)
        << recording.body;

    // A page operation shows in the remote state.
    ASSERT_EQ(
        call_command(
            shared, "operate",
            R"({"op": {"op": "set_field_width", "beam": "electron", "horizontal_field_width": 0.0001}})")
            .kind,
        Reply::Kind::json);
    {
        grpc::ClientContext context;
        with_deadline(context);
        v1::StateReply reply;
        const grpc::Status status = stub->GetState(&context, v1::EmptyRequest{}, &reply);
        ASSERT_TRUE(status.ok()) << status.error_message();
        EXPECT_EQ(reply.electron().horizontal_field_width(), 0.0001);
        EXPECT_EQ(reply.ion().working_distance(), 0.007);
    }
    // Remote images run on the same pool as the page's and use the same frame counter.
    {
        grpc::ClientContext context;
        with_deadline(context);
        v1::GrabImageRequest request;
        request.set_beam(v1::BEAM_ELECTRON);
        request.set_width(32);
        request.set_height(24);
        v1::GrabImageReply reply;
        const grpc::Status status = stub->GrabImage(&context, request, &reply);
        ASSERT_TRUE(status.ok()) << status.error_message();
        EXPECT_EQ(reply.pixels().size(), 32u * 24u);
    }
    ASSERT_EQ(
        call_command(shared, "grab_image", R"({"request": {"beam": "ion", "width": 32, "height": 24}})").kind,
        Reply::Kind::bytes);
    EXPECT_EQ(shared.gateway->frames_rendered(), 2u);

    // Serving leaves the status text as start-up set it.
    EXPECT_EQ(grpc_status_text(shared),
              service_status_text(grpc_listen_address(), shared.gateway->renderer_name()));
}

// A recording longer than the 4 MiB every other request is held to goes through Restore, as the
// program writes such recordings itself; other calls keep their limit.
TEST(RemoteControl, RestoreTakesARecordingLongerThanOtherRequests) {
    const Shared shared = start_simulator(nullptr);
    rpc::ServiceOptions options;
    options.methods = session_methods(shared);
    const auto service =
        rpc::start_remote_control("127.0.0.1:0", shared.gateway, status_sink(shared.grpc_status),
                                  runtime_blocking_executor(), std::move(options));
    ASSERT_NE(service, nullptr);
    const auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(service->port()),
                                             grpc::InsecureChannelCredentials());
    constexpr std::size_t kEntries = 1'000;
    const std::string note(4500, 'n');  // few entries, each long: the replay stays short
    std::string recording = R"({"version":1,"scenario":null,"ops":[)";
    for (std::size_t i = 0; i < kEntries; ++i) {
        recording += (i > 0 ? "," : "") + std::string(R"({"t":)") + std::to_string(i) +
                     R"(,"op":{"op":"stop_stage"},"error":")" + note + "\"}";
    }
    recording += "]}";
    ASSERT_GT(recording.size(), rpc::kMaxRequestBytes);
    {
        v1::RestoreRequest request;
        request.set_recording(recording);
        request.set_upto(kEntries);
        grpc::ClientContext context;
        with_deadline(context);
        v1::StateReply reply;
        const grpc::Status s = v1::Session::NewStub(channel)->Restore(&context, request, &reply);
        ASSERT_TRUE(s.ok()) << s.error_message();
        EXPECT_EQ(shared.gateway->recorded_count(), kEntries);
    }
    {
        v1::NameRequest request;
        request.set_name(recording);
        grpc::ClientContext context;
        with_deadline(context);
        v1::JsonReply reply;
        const grpc::Status s = v1::Session::NewStub(channel)->RecordingLoad(&context, request, &reply);
        EXPECT_EQ(s.error_code(), grpc::StatusCode::OUT_OF_RANGE) << s.error_message();
    }
}

// Start-up with the program's own service task: a listen address that is no socket address
// ends the service, and the page's status then says why.
// An exam keeps its answers at this door as at the page's, because the simulator itself keeps
// them: the thinnest measurement refused, the status without details; all back once it ends.
TEST(RemoteControl, AnExamKeepsItsAnswersOverTheSessionCalls) {
    const Shared shared = start_simulator(nullptr);
    rpc::ServiceOptions options;
    options.methods = session_methods(shared);
    const auto service =
        rpc::start_remote_control("127.0.0.1:0", shared.gateway, status_sink(shared.grpc_status),
                                  runtime_blocking_executor(), std::move(options));
    ASSERT_NE(service, nullptr);
    auto session = v1::Session::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(service->port()),
                                                            grpc::InsecureChannelCredentials()));
    const Reply started = call_command(shared, "training_start",
                                       R"({"id": "lamella", "seed": 3, "difficulty": 1, "exam": true})");
    ASSERT_EQ(started.kind, Reply::Kind::json) << started.body;

    v1::JsonReply reply;
    {
        grpc::ClientContext context;
        with_deadline(context);
        const grpc::Status s = session->Thinnest(&context, v1::EmptyRequest(), &reply);
        EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
        EXPECT_EQ(s.error_message(), "考试进行中，不能查看真值");
    }
    {
        grpc::ClientContext context;
        with_deadline(context);
        const grpc::Status s = session->TrainingStatus(&context, v1::EmptyRequest(), &reply);
        ASSERT_TRUE(s.ok()) << s.error_message();
        EXPECT_NE(reply.json().find(R"("withheld":"考试进行中，不能查看真值")"), std::string::npos)
            << reply.json();
        EXPECT_NE(reply.json().find(R"({"label":"中心十字处是细胞材料","ok":false,"detail":""})"),
                  std::string::npos)
            << reply.json();
    }
    ASSERT_EQ(call_command(shared, "training_stop", "{}").body, "null");
    {
        grpc::ClientContext context;
        with_deadline(context);
        const grpc::Status s = session->Thinnest(&context, v1::EmptyRequest(), &reply);
        EXPECT_TRUE(s.ok()) << s.error_message();
    }
}

TEST(RemoteControl, StartUpReportsAServiceThatCannotStartInTheStatusText) {
    const ListenAddress address("localhost:50051");
    const Shared shared = start_simulator(remote_control_task());
    const std::string initial = "gRPC localhost:50051 \u00B7 " + shared.gateway->renderer_name();
    EXPECT_EQ(changed_status(shared, initial), "gRPC localhost:50051 未启动：invalid socket address syntax");
    // The page's commands go on working.
    EXPECT_EQ(call_command(shared, "recording_current", "{}").body,
              R"({"version":1,"scenario":null,"ops":[]})");
}

// A port that is taken: the second service's status names the address and the framework's
// reason; the first one keeps serving.
TEST(RemoteControl, ASecondServiceOnATakenPortReportsTheBindFailure) {
    const Shared first = start_simulator(nullptr);
    const auto serving = rpc::start_remote_control(
        "127.0.0.1:0", first.gateway, status_sink(first.grpc_status), runtime_blocking_executor());
    ASSERT_NE(serving, nullptr);
    const std::string taken = "127.0.0.1:" + std::to_string(serving->port());

    const Shared second = start_simulator(nullptr);
    const std::string initial = grpc_status_text(second);
    EXPECT_EQ(rpc::start_remote_control(taken, second.gateway, status_sink(second.grpc_status),
                                        runtime_blocking_executor()),
              nullptr);
    const std::string failed = changed_status(second, initial);
    EXPECT_EQ(failed.rfind("gRPC " + taken + " 未启动：", 0), 0u) << failed;
    EXPECT_GT(failed.size(), ("gRPC " + taken + " 未启动：").size()) << failed;
    EXPECT_EQ(grpc_status_text(first),
              service_status_text(grpc_listen_address(), first.gateway->renderer_name()));
}

}  // namespace
}  // namespace app_remote_control_test
}  // namespace korvel
