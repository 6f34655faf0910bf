/*
 * TraineeLink keeps a copy of the trainee's configuration and one gRPC channel opened at
 * construction. Each Session method hand-encodes its request fields and sends them through call,
 * which makes one generic unary call with a deadline and the bearer token and blocks until it
 * ends. json_call adds a size limit and extracts the JsonReply string from field 1. grab_preview
 * decodes width, height and pixels itself. take_over does not use gRPC; it posts the operation to
 * the trainee's page over HTTP.
 */
#include "app/console/trainee_link.hpp"

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <httplib.h>

#include <future>
#include <utility>

namespace korvel::console {

namespace {

using namespace std::chrono_literals;

// Status, training and list calls answer at once; a preview waits for a small render.
constexpr auto kQuickDeadline = 5s;
// A scenario start resets the instrument; a long recording takes a while to send.
constexpr auto kSlowDeadline = 30s;

// ---- The few protobuf fields these calls carry ----
//
// Requests: strings, unsigned integers and an enumeration; replies: JsonReply's one string and
// GrabImageReply's size and pixels. Every other field of a reply is skipped.

void put_varint(std::string& out, std::uint64_t v) {
    // Seven bits per byte, lowest first, with the high bit set on every byte but the last. For
    // example, 300 gives 0xAC 0x02.
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

void put_tag(std::string& out, std::uint32_t field, std::uint32_t wire_type) {
    // For example, field 1 with wire type 2 (a string) gives the single byte 0x0A.
    put_varint(out, (std::uint64_t{field} << 3) | wire_type);
}

void put_uint(std::string& out, std::uint32_t field, std::uint64_t v) {
    put_tag(out, field, 0);
    put_varint(out, v);
}

void put_string(std::string& out, std::uint32_t field, std::string_view s) {
    put_tag(out, field, 2);
    put_varint(out, s.size());
    out.append(s);
}

// Walks a message's fields, calling `on_field(number, wire_type, varint, bytes)` for each;
// false on bytes that are no message.
template <class OnField>
bool walk(std::string_view bytes, OnField on_field) {
    std::size_t at = 0;
    // Reads at most ten bytes (shifts 0 to 63), failing on a truncated or overlong varint.
    const auto varint = [&](std::uint64_t& v) {
        v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (at >= bytes.size()) return false;
            const auto b = static_cast<unsigned char>(bytes[at++]);
            v |= std::uint64_t{b & 0x7fu} << shift;
            if ((b & 0x80u) == 0) return true;
        }
        return false;
    };
    while (at < bytes.size()) {
        std::uint64_t key = 0;
        if (!varint(key)) return false;
        const auto field = static_cast<std::uint32_t>(key >> 3);
        const auto type = static_cast<std::uint32_t>(key & 7);
        std::uint64_t v = 0;
        std::string_view payload;
        // Varints are decoded, fixed 64- and 32-bit values skipped, and length-delimited payloads
        // viewed in place; any other wire type fails the whole message.
        switch (type) {
            case 0:
                if (!varint(v)) return false;
                break;
            case 1:
                if (bytes.size() - at < 8) return false;
                at += 8;
                break;
            case 5:
                if (bytes.size() - at < 4) return false;
                at += 4;
                break;
            case 2:
                // The length is checked against the bytes left before substr, so a length past the
                // end fails instead of being cut short.
                if (!varint(v) || v > bytes.size() - at) return false;
                payload = bytes.substr(at, static_cast<std::size_t>(v));
                at += static_cast<std::size_t>(v);
                break;
            default: return false;
        }
        // Fixed-width fields reach on_field as 0 with an empty payload; payload views live only as
        // long as `bytes`.
        on_field(field, type, v, payload);
    }
    return true;
}

std::string to_string(const grpc::ByteBuffer& buffer) {
    std::vector<grpc::Slice> slices;
    std::string out;
    // A failed dump gives an empty string, which walk reads as a message with no fields.
    if (!buffer.Dump(&slices).ok()) return out;
    for (const grpc::Slice& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
    return out;
}

std::string status_text(const grpc::Status& status) {
    if (status.error_code() == grpc::StatusCode::UNAVAILABLE) return "unreachable: " + status.error_message();
    if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) return "no answer in time";
    if (status.error_code() == grpc::StatusCode::UNAUTHENTICATED) return "the token was refused";
    // Other failures give the server's message, or the numeric code when the message is empty.
    return status.error_message().empty() ? "gRPC error " + std::to_string(status.error_code())
                                          : status.error_message();
}

// The channel to the trainee's service: over TLS when the configuration gives a CA, checking
// the server's certificate for `server_name` when given; replies up to kMaxReplyBytes.
std::shared_ptr<grpc::Channel> open_channel(const TraineeConfig& config) {
    grpc::ChannelArguments arguments;
    // Larger replies are refused by the channel during the receive, before json_call's own limit
    // applies.
    arguments.SetMaxReceiveMessageSize(static_cast<int>(kMaxReplyBytes));
    std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::InsecureChannelCredentials();
    // TLS is used only when a CA file is configured, with its PEM contents as the roots; otherwise
    // the channel is plaintext.
    if (config.ca_file) {
        grpc::SslCredentialsOptions tls;
        tls.pem_root_certs = config.ca_pem;
        credentials = grpc::SslCredentials(tls);
        if (config.server_name) arguments.SetSslTargetNameOverride(*config.server_name);
    }
    return grpc::CreateCustomChannel(config.grpc, credentials, arguments);
}

}  // namespace

TraineeLink::TraineeLink(const TraineeConfig& config) : config_(config), channel_(open_channel(config)) {}

TraineeLink::~TraineeLink() = default;

Result<std::string, Problem> TraineeLink::call(const char* method, const std::string& request,
                                               std::chrono::milliseconds deadline) {
    // A stub and context are made per call; the shared channel is the only state calls share.
    grpc::GenericStub stub(channel_);
    grpc::ClientContext context;
    // The deadline is absolute, measured from now.
    context.set_deadline(std::chrono::system_clock::now() + deadline);
    context.AddMetadata("authorization", "Bearer " + config_.token);
    grpc::Slice slice(request);
    const grpc::ByteBuffer request_buffer(&slice, 1);
    grpc::ByteBuffer reply;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&context, method, grpc::StubOptions(), &request_buffer, &reply,
                   [&done](grpc::Status status) { done.set_value(std::move(status)); });
    // Waiting here keeps the context, the reply and the promise alive until the callback has run.
    const grpc::Status status = done.get_future().get();
    if (!status.ok()) return Problem{status_text(status)};
    return to_string(reply);
}

Result<std::string, Problem> TraineeLink::json_call(const char* method, const std::string& request,
                                                    std::chrono::milliseconds deadline,
                                                    std::size_t max_bytes) {
    // The limit is checked after the whole reply is received: 4 MiB by default and kMaxReplyBytes
    // for recordings and verification.
    KORVEL_ASSIGN_OR_RETURN(const std::string bytes, call(method, request, deadline));
    if (bytes.size() > max_bytes)
        return Problem{"a reply of " + std::to_string(bytes.size()) + " bytes, more than the " +
                       std::to_string(max_bytes) + " this call may take"};
    std::string json;
    if (!walk(bytes, [&](std::uint32_t field, std::uint32_t type, std::uint64_t, std::string_view payload) {
            // Only field 1 as a string is kept, and its last occurrence wins. A reply without it
            // returns an empty string, not an error.
            if (field == 1 && type == 2) json = payload;
        }))
        return Problem{"a reply that is no JsonReply"};
    return json;
}

Result<std::string, Problem> TraineeLink::training_status() {
    return json_call("/korvel.v1.Session/TrainingStatus", {}, kQuickDeadline);
}

Result<std::string, Problem> TraineeLink::training_scenarios() {
    return json_call("/korvel.v1.Session/TrainingScenarios", {}, kQuickDeadline);
}

Result<std::string, Problem> TraineeLink::recording_list() {
    return json_call("/korvel.v1.Session/RecordingList", {}, kQuickDeadline);
}

Result<std::string, Problem> TraineeLink::recording_load(const std::string& name) {
    std::string request;
    put_string(request, 1, name);
    // The request is the recording name in field 1; it gets the slow deadline and the largest size
    // limit.
    return json_call("/korvel.v1.Session/RecordingLoad", request, kSlowDeadline, kMaxReplyBytes);
}

Result<std::string, Problem> TraineeLink::recording_current() {
    return json_call("/korvel.v1.Session/RecordingCurrent", {}, kSlowDeadline, kMaxReplyBytes);
}

Result<std::string, Problem> TraineeLink::exam_results() {
    return json_call("/korvel.v1.Session/ExamResults", {}, kQuickDeadline);
}

Result<std::string, Problem> TraineeLink::training_verify(const std::string& name) {
    std::string request;
    put_string(request, 1, name);
    return json_call("/korvel.v1.Session/TrainingVerify", request, kSlowDeadline, kMaxReplyBytes);
}

// Seed (field 2) and difficulty (field 3) are sent only when set; the reply's bytes are discarded.
Result<void, Problem> TraineeLink::training_start(const ScenarioPush& push) {
    std::string request;
    put_string(request, 1, push.scenario);
    if (push.seed) put_uint(request, 2, *push.seed);
    if (push.difficulty) put_uint(request, 3, *push.difficulty);
    KORVEL_TRY(call("/korvel.v1.Session/TrainingStart", request, kSlowDeadline));
    return {};
}

Result<Preview, Problem> TraineeLink::grab_preview(std::uint32_t width, std::uint32_t height) {
    std::string request;
    put_uint(request, 1, 1);  // the electron beam
    // Width is field 2 and height field 3, matching the reply's fields read below.
    put_uint(request, 2, width);
    put_uint(request, 3, height);
    KORVEL_ASSIGN_OR_RETURN(const std::string bytes,
                            call("/korvel.v1.Session/GrabPreview", request, kQuickDeadline));
    Preview preview;
    const bool read =
        walk(bytes, [&](std::uint32_t field, std::uint32_t type, std::uint64_t v, std::string_view p) {
            if (field == 2 && type == 0) preview.width = static_cast<std::uint32_t>(v);
            if (field == 3 && type == 0) preview.height = static_cast<std::uint32_t>(v);
            if (field == 4 && type == 2) preview.pixels.assign(p.begin(), p.end());
        });
    // The product is taken in 64 bits so it cannot wrap. For example, 160x120 needs exactly 19200
    // bytes. A sized reply without pixels fails, while a 0x0 reply without pixels passes.
    if (!read || std::uint64_t{preview.width} * preview.height != preview.pixels.size())
        return Problem{"a preview whose size does not match its pixels"};
    return preview;
}

Result<void, Problem> TraineeLink::take_over() {
    // The page URL's scheme, host and port; its path is where the page's commands live.
    const std::size_t host_at = config_.page.find("://") + 3;
    const std::size_t path_at = config_.page.find('/', host_at);
    const std::string origin = config_.page.substr(0, path_at);
    const std::string path = config_.page.substr(path_at) + "cmd/operate";
    httplib::Client client(origin);
    // The connection must open within the quick deadline; the answer may take the slow one.
    client.set_connection_timeout(kQuickDeadline);
    client.set_read_timeout(kSlowDeadline);
    client.set_bearer_token_auth(config_.token);
    const auto res = client.Post(path, R"({"op":{"op":"take_over"}})", "application/json");
    if (!res)
        return Problem{"the page " + config_.page + " did not answer: " + httplib::to_string(res.error())};
    // Any status other than 200 is reported with its code and the page's body.
    if (res->status != 200)
        return Problem{"the page refused the take-over (" + std::to_string(res->status) + "): " + res->body};
    return {};
}

}  // namespace korvel::console
