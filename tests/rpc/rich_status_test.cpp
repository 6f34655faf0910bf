// The rich error detail of refusals (google.rpc.Status in grpc-status-details-bin), read with
// classes generated from rpc/google_rpc.proto, and the state stream's end when the service
// stops.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include "core/gateway/gateway.hpp"
#include "google_rpc.pb.h"
#include "korvel.grpc.pb.h"
#include "korvel.pb.h"
#include "rpc/rich_status.hpp"
#include "rpc/service.hpp"

namespace korvel::rpc {
namespace rpc_rich_status_test {
namespace {

// What a client reads from the detail bytes.
struct Detail {
    // The code as the integer the detail bytes hold, so it can be compared with both a service
    // code and a gRPC one.
    int code = 0;
    std::string message;
    std::string field;
    std::string description;
    // Set only when an ErrorInfo detail was read, so a test can tell a missing ErrorInfo from one
    // whose fields are empty.
    bool has_info = false;
    std::string reason;
    std::string domain;
    std::map<std::string, std::string> metadata;
};

// Parses the google.rpc.Status, then walks its Any details by type URL. A BadRequest fills field
// and description, an ErrorInfo fills reason, domain and metadata, and any other type fails the
// test. A failed parse is reported but still returns a Detail with defaults.
Detail read_detail(const std::string& bytes) {
    Detail d;
    google::rpc::Status status;
    EXPECT_TRUE(status.ParseFromString(bytes));
    d.code = status.code();
    d.message = status.message();
    for (const google::protobuf::Any& any : status.details()) {
        if (any.type_url() == "type.googleapis.com/google.rpc.BadRequest") {
            google::rpc::BadRequest bad;
            EXPECT_TRUE(bad.ParseFromString(any.value()));
            EXPECT_EQ(bad.field_violations_size(), 1);
            // Exactly one violation is expected; the guard keeps a count of zero from indexing
            // past the end.
            if (bad.field_violations_size() == 1) {
                d.field = bad.field_violations(0).field();
                d.description = bad.field_violations(0).description();
            }
        } else if (any.type_url() == "type.googleapis.com/google.rpc.ErrorInfo") {
            google::rpc::ErrorInfo info;
            EXPECT_TRUE(info.ParseFromString(any.value()));
            d.has_info = true;
            d.reason = info.reason();
            d.domain = info.domain();
            // Copied into a std::map so the comparison does not depend on the protobuf map's
            // iteration order.
            d.metadata = {info.metadata().begin(), info.metadata().end()};
        } else {
            ADD_FAILURE() << "unexpected detail " << any.type_url();
        }
    }
    return d;
}

TEST(RichStatus, BytesAStockReaderReads) {
    const Status range{StatusCode::out_of_range, "dwell = 1e-9 too short", "dwell_time",
                       RangeDetail{1e-9, 1e-8, 1e-3}};
    const Detail d = read_detail(rich_status_bytes(range));
    // 11 is gRPC's OUT_OF_RANGE; the detail carries the same number as the status.
    EXPECT_EQ(d.code, 11);
    EXPECT_EQ(d.message, range.message);
    EXPECT_EQ(d.field, "dwell_time");
    // The one violation's description repeats the status message.
    EXPECT_EQ(d.description, range.message);
    ASSERT_TRUE(d.has_info);
    EXPECT_EQ(d.reason, "OUT_OF_RANGE");
    EXPECT_EQ(d.domain, "korvel.v1");
    // The shortest texts that read back to the same numbers, written as the core's texts write them.
    const std::map<std::string, std::string> metadata{{"field", "dwell_time"},
                                                      {"value", "0.000000001"},
                                                      {"min", "0.00000001"},
                                                      {"max", "0.001"}};
    EXPECT_EQ(d.metadata, metadata);

    // A refusal about no field: a violation with an empty field, and no ErrorInfo.
    const Detail refused =
        read_detail(rich_status_bytes(Status{StatusCode::failed_precondition, "先抽真空", {}, {}}));
    // 9 is gRPC's FAILED_PRECONDITION; the violation is still present, with an empty field.
    EXPECT_EQ(refused.code, 9);
    EXPECT_EQ(refused.field, "");
    EXPECT_EQ(refused.description, "先抽真空");
    EXPECT_FALSE(refused.has_info);
}

class DetailOverTheWire : public ::testing::Test {
protected:
    // Each test gets a fresh gateway and service, so no state passes between tests.
    void SetUp() override {
        gateway_ = std::make_shared<Gateway>(State::create(monotonic_now()));
        // Port 0 lets the system pick a free port, which port() then reports for the channel.
        service_ = start_remote_control("127.0.0.1:0", gateway_, [](std::string) {});
        // Stops the test here if the service did not start, before the channel is built from a
        // null pointer.
        ASSERT_NE(service_, nullptr);
        channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(service_->port()),
                                       grpc::InsecureChannelCredentials());
    }

    std::shared_ptr<Gateway> gateway_;
    std::unique_ptr<RemoteControl> service_;
    std::shared_ptr<grpc::Channel> channel_;
};

// Each row sends one Microscope request that must be refused. Its code, text and detail are
// compared, and an empty range means no ErrorInfo is expected.
TEST_F(DetailOverTheWire, EveryKindOfRefusalCarriesIt) {
    auto stub = v1::Microscope::NewStub(channel_);
    struct Row {
        const char* name;
        std::function<grpc::Status(grpc::ClientContext&, v1::StateReply&)> call;
        grpc::StatusCode code;
        std::string text;
        std::string field;
        std::map<std::string, std::string> range;  // empty: no ErrorInfo
    };
    const Row rows[] = {
        {"a value out of range",
         [&](grpc::ClientContext& c, v1::StateReply& r) {
             v1::SetBeamRequest request;
             request.set_beam(v1::BEAM_ELECTRON);
             request.set_voltage(0.0);
             return stub->SetBeam(&c, request, &r);
         },
         grpc::StatusCode::OUT_OF_RANGE,
         "voltage = 0 超出允许范围 [500, 30000]（SI 单位）",
         "voltage",
         {{"field", "voltage"}, {"value", "0"}, {"min", "500"}, {"max", "30000"}}},
        {"a check of the request",
         [&](grpc::ClientContext& c, v1::StateReply& r) {
             // Beam is left unset, so the request's check refuses it before any range is looked
             // at.
             v1::SetFocusRequest request;
             request.set_working_distance(0.004);
             return stub->SetFocus(&c, request, &r);
         },
         grpc::StatusCode::INVALID_ARGUMENT,
         "beam must be BEAM_ELECTRON or BEAM_ION",
         "beam",
         {}},
        {"a number that is not finite",
         [&](grpc::ClientContext& c, v1::StateReply& r) {
             v1::NeedleMoveRequest request;
             request.set_z(std::numeric_limits<double>::quiet_NaN());
             return stub->NeedleMove(&c, request, &r);
         },
         grpc::StatusCode::INVALID_ARGUMENT,
         "z must be a finite number",
         "z",
         {}},
    };
    for (const Row& row : rows) {
        grpc::ClientContext context;
        // A deadline makes a stalled service fail the call instead of hanging the test.
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
        v1::StateReply reply;
        const grpc::Status status = row.call(context, reply);
        ASSERT_EQ(status.error_code(), row.code) << row.name << ": " << status.error_message();
        EXPECT_EQ(status.error_message(), row.text) << row.name;
        const Detail d = read_detail(status.error_details());
        // The code inside the detail bytes must equal the code of the gRPC status itself.
        EXPECT_EQ(d.code, static_cast<int>(row.code)) << row.name;
        EXPECT_EQ(d.message, row.text) << row.name;
        EXPECT_EQ(d.field, row.field) << row.name;
        EXPECT_EQ(d.description, row.text) << row.name;
        EXPECT_EQ(d.has_info, !row.range.empty()) << row.name;
        EXPECT_EQ(d.metadata, row.range) << row.name;
    }
}

// A stream runs until the client leaves or the service stops; stopping must not wait for the
// stop's deadline to cancel it.
TEST_F(DetailOverTheWire, StopEndsTheStateStreamAtOnce) {
    auto session = v1::Session::NewStub(channel_);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
    std::unique_ptr<grpc::ClientReader<v1::StateReply>> stream =
        session->WatchState(&context, v1::EmptyRequest());
    v1::StateReply first;
    // Reading one reply first makes sure the stream is open before the service is stopped.
    ASSERT_TRUE(stream->Read(&first));

    const auto started = std::chrono::steady_clock::now();
    // Shutdown blocks, so it runs on another thread while this one drains the stream. Its deadline
    // of 60 seconds is above the 30-second bound checked below.
    std::future<void> stopped = std::async(std::launch::async, [this] {
        service_->shutdown(std::chrono::system_clock::now() + std::chrono::seconds(60));
    });
    v1::StateReply more;
    // Reads until the service ends the stream.
    while (stream->Read(&more)) {}
    // An OK finish means the stream was ended cleanly rather than cancelled at the deadline.
    EXPECT_TRUE(stream->Finish().ok());
    // Waits for shutdown to return and rethrows anything it threw.
    stopped.get();
    // Staying under 30 seconds shows the stop did not wait for its 60-second deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

}  // namespace
}  // namespace rpc_rich_status_test
}  // namespace korvel::rpc
