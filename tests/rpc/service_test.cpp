// The service over a real loopback connection, driven by a client generated from
// rpc/korvel.proto and by raw calls for what a generated client cannot send.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/gateway/gateway.hpp"
#include "json/recording.hpp"
#include "json/state.hpp"
#include "korvel.grpc.pb.h"
#include "korvel.pb.h"
#include "net/socket_address.hpp"
#include "rpc/bytes.hpp"
#include "rpc/service.hpp"
#include "support/finite.hpp"

namespace korvel::rpc {
namespace rpc_service_test {
namespace {

using namespace korvel::v1;

// The status text as the desktop program keeps it.
struct StatusLine {
    std::mutex mutex;
    std::string text;
    StatusSink sink() {
        return [this](std::string t) {
            std::lock_guard lock(mutex);
            text = std::move(t);
        };
    }
    std::string get() {
        std::lock_guard lock(mutex);
        return text;
    }
};

void with_deadline(grpc::ClientContext& context, int seconds = 30) {
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
}

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        gateway_ = std::make_shared<Gateway>(State::create(monotonic_now()));
        service_ = start_remote_control("127.0.0.1:0", gateway_, status_.sink());
        ASSERT_NE(service_, nullptr);
        ASSERT_GT(service_->port(), 0);
        target_ = "127.0.0.1:" + std::to_string(service_->port());
        channel_ = grpc::CreateChannel(target_, grpc::InsecureChannelCredentials());
        stub_ = Microscope::NewStub(channel_);
    }

    // A call by path with the given request bytes, as any client could send it.
    grpc::Status raw(const std::string& path, const std::string& request, std::string* reply = nullptr,
                     grpc_compression_algorithm compression = GRPC_COMPRESS_NONE) {
        grpc::GenericStub stub(channel_);
        grpc::ClientContext context;
        with_deadline(context);
        if (compression != GRPC_COMPRESS_NONE) context.set_compression_algorithm(compression);
        grpc::Slice slice(request);
        grpc::ByteBuffer in(&slice, 1);
        grpc::ByteBuffer out;
        std::promise<grpc::Status> done;
        stub.UnaryCall(&context, path, grpc::StubOptions(), &in, &out,
                       [&done](grpc::Status s) { done.set_value(std::move(s)); });
        grpc::Status status = done.get_future().get();
        if (reply != nullptr && status.ok()) {
            std::vector<grpc::Slice> slices;
            reply->clear();
            if (out.Dump(&slices).ok()) {
                for (const grpc::Slice& s : slices)
                    reply->append(reinterpret_cast<const char*>(s.begin()), s.size());
            }
        }
        return status;
    }

    std::size_t recorded() const { return gateway_->recording_current().ops.size(); }

    std::shared_ptr<Gateway> gateway_;
    StatusLine status_;
    std::unique_ptr<RemoteControl> service_;
    std::string target_;
    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<Microscope::Stub> stub_;
};

TEST_F(ServiceTest, GetStateAnswersTheGatewaysState) {
    grpc::ClientContext context;
    with_deadline(context);
    StateReply reply;
    const grpc::Status s = stub_->GetState(&context, EmptyRequest{}, &reply);
    ASSERT_TRUE(s.ok()) << s.error_message();
    const StateView view = gateway_->operate(op::GetState{}).value().state();
    EXPECT_EQ(reply.machine().preset(), "helios_hydra");
    EXPECT_EQ(reply.electron().beam(), BEAM_ELECTRON);
    EXPECT_EQ(reply.electron().voltage(), view.electron.voltage);
    EXPECT_EQ(reply.ion().species(), static_cast<int>(view.ion.species.value()) + 1);
    EXPECT_EQ(reply.gis_size(), static_cast<int>(view.gis.size()));
    EXPECT_EQ(reply.systems().vacuum(), "pumped");
    EXPECT_FALSE(reply.has_patterning());
    EXPECT_EQ(recorded(), 0u);
}

// Every method reaches the one simulator: the calls that change it are recorded there, applied
// or refused, and none is answered by the framework or fails inside the service.
TEST_F(ServiceTest, EveryMethodReachesTheSimulator) {
    struct Case {
        const char* name;
        std::function<grpc::Status(grpc::ClientContext*)> call;
        bool recorded;
    };
    StateReply state;
    PresetsReply presets;
    GrabImageReply image;
    SetBeamRequest set_beam;
    set_beam.set_beam(BEAM_ELECTRON);
    set_beam.set_brightness(0.4);
    MoveStageRequest move;
    move.set_x(0.001);
    SetPretiltRequest pretilt;
    pretilt.set_pretilt(0.1);
    RunAutoFunctionRequest autof;
    autof.set_beam(BEAM_ION);  // the electron column's levels are checked below
    autof.set_function(3);     // contrast/brightness: one trial frame
    GetPresetsRequest get_presets;
    get_presets.set_beam(BEAM_ION);
    StartPatterningRequest start;
    start.add_patterns()->set_shape(1);
    SetSamplesRequest samples;
    samples.mutable_samples()->mutable_grid1()->set_mesh(200);
    samples.mutable_samples()->mutable_grid2()->set_mesh(400);
    SetMachineRequest machine;
    machine.mutable_machine()->set_preset("helios_hydra");
    machine.mutable_machine()->set_column_angle(0.907);
    machine.mutable_machine()->set_sem_wd(0.004);
    machine.mutable_machine()->set_fib_wd(0.0165);
    machine.mutable_machine()->set_tilt_min(-0.1);
    machine.mutable_machine()->set_tilt_max(1.0);
    SystemRequest system;
    system.set_action(5);
    FastForwardRequest ff;
    SetGasRequest gas;
    gas.set_gas(1);
    gas.set_heat(true);
    SputterCoatRequest coat;
    coat.set_seconds(10.0);
    coat.set_current_ma(10.0);
    NeedleRequest needle;
    needle.set_action(3);
    NeedleMoveRequest needle_move;
    needle_move.set_x(1e-6);
    SetFocusRequest focus;
    focus.set_beam(BEAM_ELECTRON);
    focus.set_working_distance(0.004);
    SetFieldWidthRequest hfw;
    hfw.set_beam(BEAM_ION);
    hfw.set_horizontal_field_width(1e-4);
    GrabImageRequest grab;
    grab.set_beam(BEAM_ELECTRON);
    grab.set_width(64);
    grab.set_height(48);
    const EmptyRequest empty;

    Microscope::Stub& s = *stub_;
    const Case cases[] = {
        {"GetState", [&](grpc::ClientContext* c) { return s.GetState(c, empty, &state); }, false},
        {"MoveStage", [&](grpc::ClientContext* c) { return s.MoveStage(c, move, &state); }, true},
        {"StopStage", [&](grpc::ClientContext* c) { return s.StopStage(c, empty, &state); }, true},
        {"LinkZ", [&](grpc::ClientContext* c) { return s.LinkZ(c, empty, &state); }, true},
        {"SetPretilt", [&](grpc::ClientContext* c) { return s.SetPretilt(c, pretilt, &state); }, true},
        {"SetBeam", [&](grpc::ClientContext* c) { return s.SetBeam(c, set_beam, &state); }, true},
        {"RunAutoFunction", [&](grpc::ClientContext* c) { return s.RunAutoFunction(c, autof, &state); },
         true},
        {"GetPresets", [&](grpc::ClientContext* c) { return s.GetPresets(c, get_presets, &presets); }, false},
        {"StartPatterning", [&](grpc::ClientContext* c) { return s.StartPatterning(c, start, &state); },
         true},
        {"StopPatterning", [&](grpc::ClientContext* c) { return s.StopPatterning(c, empty, &state); }, true},
        {"SetSamples", [&](grpc::ClientContext* c) { return s.SetSamples(c, samples, &state); }, true},
        {"SetMachine", [&](grpc::ClientContext* c) { return s.SetMachine(c, machine, &state); }, true},
        {"System", [&](grpc::ClientContext* c) { return s.System(c, system, &state); }, true},
        // Heating the injector takes minutes, so the fast forward after it has something to skip
        // however long the calls before it took.
        {"SetGas", [&](grpc::ClientContext* c) { return s.SetGas(c, gas, &state); }, true},
        {"FastForward", [&](grpc::ClientContext* c) { return s.FastForward(c, ff, &state); }, true},
        {"SputterCoat", [&](grpc::ClientContext* c) { return s.SputterCoat(c, coat, &state); }, true},
        {"Needle", [&](grpc::ClientContext* c) { return s.Needle(c, needle, &state); }, true},
        {"NeedleMove", [&](grpc::ClientContext* c) { return s.NeedleMove(c, needle_move, &state); }, true},
        {"SetFocus", [&](grpc::ClientContext* c) { return s.SetFocus(c, focus, &state); }, true},
        {"SetFieldWidth", [&](grpc::ClientContext* c) { return s.SetFieldWidth(c, hfw, &state); }, true},
        {"GrabImage", [&](grpc::ClientContext* c) { return s.GrabImage(c, grab, &image); }, false},
    };
    for (const Case& c : cases) {
        const std::size_t before = recorded();
        grpc::ClientContext context;
        // An auto function renders its trial frames before it answers.
        with_deadline(context, std::string_view(c.name) == "RunAutoFunction" ? 600 : 30);
        const grpc::Status status = c.call(&context);
        const grpc::StatusCode code = status.error_code();
        EXPECT_TRUE(code == grpc::StatusCode::OK || code == grpc::StatusCode::FAILED_PRECONDITION ||
                    code == grpc::StatusCode::OUT_OF_RANGE)
            << c.name << ": " << code << " " << status.error_message();
        // What the simulator does not have yet it refuses before recording.
        if (status.error_message() == "not available yet") continue;
        EXPECT_EQ(recorded(), before + (c.recorded ? 1 : 0)) << c.name;
        if (c.recorded) {
            // The answer is the recorded outcome: no error text when it was applied.
            const Recorded last = gateway_->recording_current().ops.back();
            EXPECT_EQ(last.error.value_or(""), status.error_message()) << c.name;
        }
    }
    // The replies reflect what the calls did.
    EXPECT_EQ(state.holder().pretilt(), 0.1);
    EXPECT_EQ(state.electron().brightness(), 0.4);
    EXPECT_FALSE(presets.voltages().empty());
    EXPECT_EQ(image.width(), 64u);
    EXPECT_EQ(image.height(), 48u);
    EXPECT_EQ(image.pixels().size(), 64u * 48u);
}

TEST_F(ServiceTest, StartAndStopPatterning) {
    StartPatterningRequest start;
    korvel::v1::Pattern* p = start.add_patterns();
    p->set_shape(1);  // rectangle
    p->mutable_size()->set_x(1e-5);
    p->mutable_size()->set_y(1e-5);
    p->set_depth(1e-6);
    p->set_application("ice");
    // No speed: real time, so the job is still running below.
    StateReply started;
    {
        grpc::ClientContext context;
        with_deadline(context);
        const grpc::Status s = stub_->StartPatterning(&context, start, &started);
        ASSERT_TRUE(s.ok()) << s.error_message();
    }
    ASSERT_TRUE(started.has_patterning());
    EXPECT_EQ(started.patterning().count(), 1u);
    EXPECT_LT(started.patterning().progress(), 1.0);
    EXPECT_GT(started.patterning().total(), 1.0);
    {
        // One job at a time: the core's refusal with its text.
        grpc::ClientContext context;
        with_deadline(context);
        StateReply again;
        const grpc::Status s = stub_->StartPatterning(&context, start, &again);
        EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
        EXPECT_EQ(s.error_message(), "已经在加工了，先停止当前加工");
    }
    StateReply stopped;
    {
        grpc::ClientContext context;
        with_deadline(context);
        const grpc::Status s = stub_->StopPatterning(&context, EmptyRequest{}, &stopped);
        ASSERT_TRUE(s.ok()) << s.error_message();
    }
    EXPECT_FALSE(stopped.has_patterning());
    EXPECT_EQ(recorded(), 3u);
}

TEST_F(ServiceTest, RefusalsCarryTheirStatusAndText) {
    grpc::ClientContext c1;
    with_deadline(c1);
    SetBeamRequest zero_volts;
    zero_volts.set_beam(BEAM_ELECTRON);
    zero_volts.set_voltage(0.0);
    StateReply reply;
    grpc::Status s = stub_->SetBeam(&c1, zero_volts, &reply);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::OUT_OF_RANGE);
    EXPECT_EQ(s.error_message().rfind("voltage = 0 超出允许范围 [", 0), 0u) << s.error_message();
    EXPECT_EQ(s.error_message(), gateway_->recording_current().ops.back().error.value());

    grpc::ClientContext c2;
    with_deadline(c2);
    SetBeamRequest no_beam;
    no_beam.set_voltage(1000.0);
    s = stub_->SetBeam(&c2, no_beam, &reply);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(s.error_message(), "beam must be BEAM_ELECTRON or BEAM_ION");
    EXPECT_EQ(recorded(), 1u);  // the handler's refusal never reaches the simulator
}

// "accept-language: en" turns the refusal's text to English; the recording keeps the zh-CN text.
TEST_F(ServiceTest, ARefusalInTheCallersLanguage) {
    SetBeamRequest zero_volts;
    zero_volts.set_beam(BEAM_ELECTRON);
    zero_volts.set_voltage(0.0);
    StateReply reply;
    grpc::ClientContext english;
    with_deadline(english);
    english.AddMetadata("accept-language", "en-US,en;q=0.9");
    grpc::Status s = stub_->SetBeam(&english, zero_volts, &reply);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::OUT_OF_RANGE);
    EXPECT_EQ(s.error_message().rfind("voltage = 0 is outside the allowed range [", 0), 0u)
        << s.error_message();
    EXPECT_EQ(gateway_->recording_current().ops.back().error.value().rfind("voltage = 0 超出允许范围 [", 0),
              0u);

    grpc::ClientContext other;
    with_deadline(other);
    other.AddMetadata("accept-language", "de");
    s = stub_->SetBeam(&other, zero_volts, &reply);
    EXPECT_EQ(s.error_message(), gateway_->recording_current().ops.back().error.value());
}

TEST_F(ServiceTest, ANonFiniteNeedleRotationIsRefusedAndNeverReachesTheState) {
    for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        grpc::ClientContext context;
        with_deadline(context);
        NeedleRequest rotate;
        rotate.set_action(4);
        rotate.set_rotation(bad);
        StateReply reply;
        const grpc::Status s = stub_->Needle(&context, rotate, &reply);
        EXPECT_EQ(s.error_code(), grpc::StatusCode::OUT_OF_RANGE);
        EXPECT_EQ(s.error_message(), std::string("rotation = ") + (std::isnan(bad) ? "NaN" : "inf") +
                                         " 超出允许范围 [-3.141592653589793, 3.141592653589793]（SI 单位）");
    }
    grpc::ClientContext context;
    with_deadline(context);
    StateReply state;
    ASSERT_TRUE(stub_->GetState(&context, EmptyRequest{}, &state).ok());
    EXPECT_EQ(state.manipulator().rotation(), 0.0);
}

TEST_F(ServiceTest, AHugeQuotedNameIsCutAndTheConnectionKeepsWorking) {
    // 20,000 code points of three bytes each: far above a client's header limit if echoed whole.
    std::string name;
    for (int i = 0; i < 20000; ++i) name += "\xE9\xA2\x84";
    for (int round = 0; round < 2; ++round) {
        grpc::ClientContext context;
        with_deadline(context);
        SetMachineRequest machine;
        machine.mutable_machine()->set_preset(name);
        StateReply reply;
        const grpc::Status s = stub_->SetMachine(&context, machine, &reply);
        EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
        std::string cut;
        for (int i = 0; i < 200; ++i) cut += "\xE9\xA2\x84";
        EXPECT_EQ(s.error_message(), "unknown preset " + cut + "\u2026");
    }
    grpc::ClientContext context;
    with_deadline(context);
    StateReply state;
    EXPECT_TRUE(stub_->GetState(&context, EmptyRequest{}, &state).ok());
}

TEST_F(ServiceTest, PathsThatNameNoMethodAreUnimplemented) {
    for (const char* path : {"/korvel.v1.Microscope/getstate", "/korvel.v1.Microscope/GetState/",
                             "/korvel.v1.Microscope/Reset", "/other.Service/GetState"}) {
        const grpc::Status s = raw(path, "");
        EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED) << path;
        EXPECT_EQ(s.error_message(), "") << path;
    }
    std::string reply;
    EXPECT_TRUE(raw("/korvel.v1.Microscope/GetState", "", &reply).ok());
    StateReply state;
    EXPECT_TRUE(state.ParseFromString(reply));
    // A query after the path is not part of it.
    const grpc::Status query = raw("/korvel.v1.Microscope/GetState?trace=1", "", &reply);
    EXPECT_TRUE(query.ok()) << query.error_code() << " " << query.error_message();
}

TEST_F(ServiceTest, RequestsAboveFourMebibytesAreOutOfRange) {
    using namespace korvel::testbytes;
    // An undeclared field padded so that the whole message has the wanted length.
    const auto message_of = [](std::size_t total) {
        const std::size_t n = total - 5;  // one key byte, four length bytes
        std::string m = key(1, kLen) + varint(n) + std::string(n, 'x');
        EXPECT_EQ(m.size(), total);
        return m;
    };
    EXPECT_TRUE(raw("/korvel.v1.Microscope/GetState", message_of(4194304)).ok());
    const grpc::Status s = raw("/korvel.v1.Microscope/GetState", message_of(4194305));
    EXPECT_EQ(s.error_code(), grpc::StatusCode::OUT_OF_RANGE);
    EXPECT_EQ(s.error_message(),
              "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes");
}

TEST_F(ServiceTest, UndecodableAndCompressedRequests) {
    using namespace korvel::testbytes;
    grpc::Status s = raw("/korvel.v1.Microscope/SetBeam", f_double(1, 1.0));
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(
        s.error_message(),
        "failed to decode Protobuf message: SetBeamRequest.beam: invalid wire type: SixtyFourBit (expected Varint)");

    s = raw("/korvel.v1.Microscope/GetState", std::string(1000, 'a'), nullptr, GRPC_COMPRESS_GZIP);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED) << s.error_message();
}

TEST_F(ServiceTest, ACallWithoutARequestMessageIsInternal) {
    class NoMessage : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
    public:
        void OnDone(const grpc::Status& s) override { done.set_value(s); }
        std::promise<grpc::Status> done;
    } reactor;
    grpc::GenericStub stub(channel_);
    grpc::ClientContext context;
    with_deadline(context);
    stub.PrepareBidiStreamingCall(&context, "/korvel.v1.Microscope/GetState", grpc::StubOptions(), &reactor);
    reactor.StartWritesDone();
    reactor.StartCall();
    const grpc::Status s = reactor.done.get_future().get();
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(s.error_message(), "Missing request message.");
}

TEST_F(ServiceTest, ASecondServiceOnTheSamePortFails) {
    StatusLine second;
    const std::string address = target_;
    testing::internal::CaptureStderr();
    std::unique_ptr<RemoteControl> other = start_remote_control(address, gateway_, second.sink());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(other, nullptr);
    const std::string reason_prefix = "gRPC " + address + " 未启动：";
    ASSERT_EQ(second.get().rfind(reason_prefix, 0), 0u) << second.get();
    const std::string reason = second.get().substr(reason_prefix.size());
    EXPECT_NE(reason.find("Address already in use"), std::string::npos) << reason;
    // One line on standard error, nothing else.
    EXPECT_EQ(err, "gRPC server on " + address + " stopped: " + reason + "\n");

    // The first one still serves.
    grpc::ClientContext context;
    with_deadline(context);
    StateReply reply;
    EXPECT_TRUE(stub_->GetState(&context, EmptyRequest{}, &reply).ok());
}

TEST_F(ServiceTest, ManyCallsAtOnceMeetOnlyAtTheGateway) {
    constexpr int kThreads = 8;
    constexpr int kCalls = 25;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                grpc::ClientContext context;
                with_deadline(context);
                StateReply reply;
                SetPretiltRequest r;
                r.set_pretilt(0.01 * ((t + i) % 5));
                if (!stub_->SetPretilt(&context, r, &reply).ok()) ++failures;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(recorded(), static_cast<std::size_t>(kThreads * kCalls));
}

TEST(ServiceStart, RendersRunOnTheGivenPoolAndCheapCallsNeverWaitForThem) {
    auto gateway = std::make_shared<Gateway>(State::create(monotonic_now()));
    // A render lane that holds every job until released: as if it were busy with long renders.
    std::mutex mutex;
    std::vector<std::function<void()>> held;
    StatusLine status;
    std::unique_ptr<RemoteControl> service =
        start_remote_control("127.0.0.1:0", gateway, status.sink(), [&](std::function<void()> job) {
            std::lock_guard lock(mutex);
            held.push_back(std::move(job));
        });
    ASSERT_NE(service, nullptr);
    auto stub = Microscope::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(service->port()),
                                                        grpc::InsecureChannelCredentials()));

    // An image grab waits in the render lane...
    grpc::ClientContext grab_context;
    with_deadline(grab_context);
    GrabImageRequest grab;
    grab.set_beam(BEAM_ELECTRON);
    grab.set_width(64);
    grab.set_height(48);
    GrabImageReply image;
    std::promise<grpc::Status> grabbed;
    stub->async()->GrabImage(&grab_context, &grab, &image, [&](grpc::Status s) { grabbed.set_value(s); });
    const auto held_jobs = [&] {
        std::lock_guard lock(mutex);
        return held.size();
    };
    for (int i = 0; i < 500 && held_jobs() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(held_jobs(), 1u);

    // ...while state, presets and operations are answered.
    const auto call = [&](auto method, const auto& request, auto* reply) {
        grpc::ClientContext context;
        with_deadline(context);
        return ((*stub).*method)(&context, request, reply);
    };
    StateReply state;
    PresetsReply presets;
    GetPresetsRequest get_presets;
    get_presets.set_beam(BEAM_ION);
    SetFocusRequest focus;
    focus.set_beam(BEAM_ELECTRON);
    focus.set_working_distance(0.005);
    EXPECT_TRUE(call(&Microscope::Stub::GetState, EmptyRequest{}, &state).ok());
    EXPECT_TRUE(call(&Microscope::Stub::GetPresets, get_presets, &presets).ok());
    EXPECT_TRUE(call(&Microscope::Stub::SetFocus, focus, &state).ok());
    EXPECT_EQ(held_jobs(), 1u);

    // Released, the grab is answered: nothing accepted is lost.
    std::vector<std::function<void()>> jobs;
    {
        std::lock_guard lock(mutex);
        jobs.swap(held);
    }
    for (auto& job : jobs) job();
    EXPECT_TRUE(grabbed.get_future().get().ok());
    EXPECT_EQ(image.width(), 64u);
    service.reset();
    EXPECT_EQ(status.get(), "");
}

TEST(ServiceStart, AnAddressThatIsNotALiteralFails) {
    auto gateway = std::make_shared<Gateway>(State::create(monotonic_now()));
    StatusLine status;
    status.sink()("gRPC localhost:50051 · CPU");
    testing::internal::CaptureStderr();
    EXPECT_EQ(start_remote_control("localhost:50051", gateway, status.sink()), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "gRPC server on localhost:50051 stopped: invalid socket address syntax\n");
    EXPECT_EQ(status.get(), "gRPC localhost:50051 未启动：invalid socket address syntax");
}

TEST(SocketAddress, LiteralsOnly) {
    const struct {
        const char* text;
        const char* parsed;  // null: a syntax error
    } cases[] = {
        {"127.0.0.1:50051", "127.0.0.1:50051"},
        {"0.0.0.0:0", "0.0.0.0:0"},
        {"[::1]:8080", "[::1]:8080"},
        {"[0:0:0:0:0:0:0:1]:65535", "[::1]:65535"},
        {"[::ffff:1.2.3.4]:1", "[::ffff:1.2.3.4]:1"},
        {"127.0.0.1:0080", "127.0.0.1:80"},
        {"localhost:50051", nullptr},
        {"127.0.0.1", nullptr},
        {"127.0.0.1:", nullptr},
        {"127.0.0.1:65536", nullptr},
        {"127.0.0.1:+80", nullptr},
        {"127.0.0.1:-1", nullptr},
        {"127.0.0.01:80", nullptr},
        {"127.0.1:80", nullptr},
        {"::1:80", nullptr},
        {"[::1]", nullptr},
        {"[::1]80", nullptr},
        {"[127.0.0.1]:80", nullptr},
        {"", nullptr},
        {" 127.0.0.1:80", nullptr},
        {"127.0.0.1:80 ", nullptr},
    };
    for (const auto& c : cases) {
        const std::optional<SocketAddress> a = parse_socket_address(c.text);
        if (c.parsed == nullptr) {
            EXPECT_FALSE(a.has_value()) << c.text;
        } else {
            ASSERT_TRUE(a.has_value()) << c.text;
            EXPECT_EQ(a->text(), c.parsed) << c.text;
        }
    }
}

// ---- Extreme numbers through every method ----

// A request for `method` from its text form, as a base whose numbers are each replaced in turn.
struct ExtremeBase {
    const char* method;
    const char* text;
};

// Each request valid as it stands, so that a number replaced is the only thing wrong with it.
const ExtremeBase kExtremeBases[] = {
    {"MoveStage", "x: 1e-4 y: -1e-4 z: 0.004 tilt: 0.1 rotation: 0.2 relative: false"},
    {"SetPretilt", "pretilt: 0.1"},
    {"SetBeam",
     "beam: BEAM_ION voltage: 30000 current: 1e-10 working_distance: 0.0165 horizontal_field_width: 1e-4 "
     "stigmator { x: 0.01 y: -0.01 } beam_shift { x: 1e-6 y: 1e-6 } scan_rotation: 0.5 dwell_time: 1e-6 "
     "brightness: 0.5 contrast: 0.5"},
    {"StartPatterning",
     "patterns { shape: 1 centre { x: 1e-6 y: -1e-6 } size { x: 1e-6 y: 1e-6 } depth: 1e-7 rotation: 0.3 "
     "application: \"si\" dwell_time: 1e-6 overlap: 0.5 refresh_time: 0.001 } "
     "patterns { shape: 4 size { x: 2e-6 y: 0 } depth: 1e-7 application: \"si\" refresh_time: 1 } "
     "speed: 10"},
    {"SetMachine",
     "machine { preset: \"custom\" column_angle: 0.9 sem_wd: 0.004 fib_wd: 0.0165 ion_source: \"gallium\" "
     "tilt_min: -0.1 tilt_max: 1.0 }"},
    {"System", "action: 6 n2_flow: 1"},
    {"SetGas", "gas: 1 flow: 1 temperature: 40"},
    {"SputterCoat", "seconds: 30 current_ma: 20"},
    {"Needle", "action: 4 rotation: 0.5"},
    {"NeedleMove", "x: 1e-6 y: 1e-6 z: -1e-6 relative: true"},
    {"SetFocus", "beam: BEAM_ELECTRON working_distance: 0.004"},
    {"SetFieldWidth", "beam: BEAM_ION horizontal_field_width: 1e-4"},
    {"GrabImage", "beam: BEAM_ELECTRON width: 16 height: 16 dwell_time: 1e-7"},
};

// Every double of a message and of the messages within it, by address, with its path.
void double_fields(google::protobuf::Message& m, const std::string& at,
                   std::vector<std::pair<std::string, std::function<void(double)>>>& out) {
    const google::protobuf::Descriptor* d = m.GetDescriptor();
    const google::protobuf::Reflection* r = m.GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
        const google::protobuf::FieldDescriptor* f = d->field(i);
        const std::string path = at + "." + f->name();
        if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_DOUBLE && !f->is_repeated()) {
            out.emplace_back(path, [&m, r, f](double x) { r->SetDouble(&m, f, x); });
        } else if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
            if (f->is_repeated()) {
                for (int k = 0; k < r->FieldSize(m, f); ++k) {
                    std::string element = path;
                    element += '[';
                    element += std::to_string(k);
                    element += ']';
                    double_fields(*r->MutableRepeatedMessage(&m, f, k), element, out);
                }
            } else {
                double_fields(*r->MutableMessage(&m, f), path, out);
            }
        }
    }
}

// The paths of the doubles of a reply that are not finite.
void non_finite_doubles(const google::protobuf::Message& m, const std::string& at,
                        std::vector<std::string>& out) {
    const google::protobuf::Descriptor* d = m.GetDescriptor();
    const google::protobuf::Reflection* r = m.GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
        const google::protobuf::FieldDescriptor* f = d->field(i);
        const std::string path = at + "." + f->name();
        if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_DOUBLE) {
            const int n = f->is_repeated() ? r->FieldSize(m, f) : 1;
            for (int k = 0; k < n; ++k) {
                const double x = f->is_repeated() ? r->GetRepeatedDouble(m, f, k) : r->GetDouble(m, f);
                if (!std::isfinite(x)) out.push_back(path);
            }
        } else if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
            if (f->is_repeated()) {
                for (int k = 0; k < r->FieldSize(m, f); ++k)
                    non_finite_doubles(r->GetRepeatedMessage(m, f, k), path, out);
            } else if (r->HasField(m, f)) {
                non_finite_doubles(r->GetMessage(m, f), path, out);
            }
        }
    }
}

// Whether a view holds a number that is not finite, by its JSON form.
std::vector<std::string> non_finite_in_view(const StateView& view) { return ::testing::non_finite_in(view); }

TEST_F(ServiceTest, ExtremeNumbersInEveryFieldChangeNothingWhenRefusedAndNeverComeOut) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const double extremes[] = {1e308, -1e308, 5e-324, -5e-324, -0.0, std::nan(""), kInf, -kInf};
    const google::protobuf::ServiceDescriptor* service =
        google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("korvel.v1.Microscope");
    ASSERT_NE(service, nullptr);
    int calls = 0;
    for (const ExtremeBase& base : kExtremeBases) {
        const google::protobuf::MethodDescriptor* method = service->FindMethodByName(base.method);
        ASSERT_NE(method, nullptr) << base.method;
        const google::protobuf::Message* prototype =
            google::protobuf::MessageFactory::generated_factory()->GetPrototype(method->input_type());
        std::unique_ptr<google::protobuf::Message> request(prototype->New());
        ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(base.text, request.get())) << base.method;
        // Each call on a new instrument with its ion beam blanked, so that moving the clock on
        // neither wears the field away nor carries on a job an earlier call started.
        const auto fresh = [&] {
            ASSERT_TRUE(gateway_->restore(Recording{}, 0));
            ColumnUpdate blank;
            blank.blanked = true;
            ASSERT_TRUE(gateway_->operate(op::SetBeam{Beam::ion, blank}));
        };
        std::vector<std::pair<std::string, std::function<void(double)>>> fields;
        double_fields(*request, base.method, fields);
        const std::string valid = request->SerializeAsString();
        // The base itself is taken: what the replaced numbers meet is the simulator's checks.
        // (A needle move needs an inserted needle; its numbers are checked before that is.)
        const grpc::Status taken = raw("/korvel.v1.Microscope/" + std::string(base.method), valid);
        if (std::string_view(base.method) != "NeedleMove") {
            ASSERT_TRUE(taken.ok()) << base.method << ": " << taken.error_message();
        }
        fresh();
        for (auto& [path, set] : fields) {
            for (const double x : extremes) {
                ASSERT_TRUE(request->ParseFromString(valid));
                fields.clear();
                double_fields(*request, base.method, fields);
                for (auto& [p, s] : fields) {
                    if (p == path) s(x);
                }
                SCOPED_TRACE(path + " = " + std::to_string(x));
                // A refused call must leave the view at the instant it lands on as it was.
                const Instant ahead = add_seconds(gateway_->now(), 2.0);
                const StateView before = gateway_->snapshot(ahead);
                std::string reply;
                const grpc::Status s = raw("/korvel.v1.Microscope/" + std::string(base.method),
                                           request->SerializeAsString(), &reply);
                ++calls;
                EXPECT_NE(s.error_code(), grpc::StatusCode::INTERNAL) << s.error_message();
                EXPECT_NE(s.error_code(), grpc::StatusCode::UNKNOWN) << s.error_message();
                const StateView after = gateway_->snapshot(ahead);
                EXPECT_EQ(non_finite_in_view(after), std::vector<std::string>{});
                if (!s.ok()) {
                    EXPECT_EQ(json::serialize_state_view(after), json::serialize_state_view(before))
                        << s.error_message();
                } else {
                    std::unique_ptr<google::protobuf::Message> answer(
                        google::protobuf::MessageFactory::generated_factory()
                            ->GetPrototype(method->output_type())
                            ->New());
                    ASSERT_TRUE(answer->ParseFromString(reply));
                    std::vector<std::string> bad;
                    non_finite_doubles(*answer, base.method, bad);
                    EXPECT_EQ(bad, std::vector<std::string>{});
                }
                EXPECT_EQ(
                    ::testing::non_finite_in(::testing::accepted_entries(gateway_->recording_current())),
                    std::vector<std::string>{});
                if (s.ok()) fresh();
            }
        }
    }
    EXPECT_GT(calls, 300);
}

// +inf as a gas refresh time is refused with the range text, and the job is not started.
TEST_F(ServiceTest, AnInfiniteRefreshTimeIsRefused) {
    StartPatterningRequest start;
    korvel::v1::Pattern* p = start.add_patterns();
    p->set_shape(4);
    p->mutable_size()->set_x(2e-6);
    p->set_depth(1e-7);
    p->set_application("si");
    p->set_refresh_time(std::numeric_limits<double>::infinity());
    grpc::ClientContext context;
    with_deadline(context);
    StateReply reply;
    const grpc::Status s = stub_->StartPatterning(&context, start, &reply);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::OUT_OF_RANGE);
    EXPECT_EQ(s.error_message(), "refresh_time = inf 超出允许范围 [0, 1000000000]（SI 单位）");
    EXPECT_FALSE(gateway_->operate(op::GetState{}).value().state().patterning.has_value());
    // Recorded refused, with nothing that would replay differently.
    const Recording log = gateway_->recording_current();
    ASSERT_EQ(log.ops.size(), 1u);
    EXPECT_TRUE(log.ops[0].error.has_value());
}

// A search whose client gave up (its deadline passed) applies nothing, then or later.
TEST_F(ServiceTest, AnAutoFunctionPastItsDeadlineAppliesNothing) {
    const ColumnSettings before = gateway_->operate(op::GetState{}).value().state().electron.settings();
    RunAutoFunctionRequest focus;
    focus.set_beam(BEAM_ELECTRON);
    focus.set_function(1);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(1));
    StateReply reply;
    EXPECT_EQ(stub_->RunAutoFunction(&context, focus, &reply).error_code(),
              grpc::StatusCode::DEADLINE_EXCEEDED);
    // Wait until the column takes a search again, asking with a caller that has always gone
    // (which itself applies nothing): then the one above has ended.
    const op::AutoFunction probe{Beam::electron, AutoFunctionKind::contrast_brightness};
    const auto waited = std::chrono::steady_clock::now();
    for (;;) {
        const Result<Outcome> r = gateway_->operate(probe, [] { return true; });
        ASSERT_FALSE(r);
        if (r.error().text() != "该镜筒正在自动调节") break;
        ASSERT_LT(std::chrono::steady_clock::now() - waited, std::chrono::seconds(120));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(gateway_->operate(op::GetState{}).value().state().electron.settings(), before);
    EXPECT_EQ(recorded(), 0u);
}

}  // namespace
}  // namespace rpc_service_test
}  // namespace korvel::rpc
