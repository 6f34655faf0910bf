#include "server/service.hpp"

#include <grpc/support/log.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/mutex.hpp"
#include "core/base/sanitizer.hpp"
#include "core/base/socket_address.hpp"
#include "core/base/thread_pool.hpp"
#include "server/calls.hpp"

namespace korvel::rpc {

namespace {

// The framework refuses, with its own status, only messages above this; everything between
// the 4 MiB request limit and this cap gets our OUT_OF_RANGE answer.
constexpr int kFrameworkReceiveCap = 64 * 1024 * 1024;

// The failure text of an address that is not a socket-address literal.
constexpr std::string_view kInvalidAddress = "invalid socket address syntax";

// ---- The framework's log lines ----
//
// The framework would print its own lines on standard error; they are kept from it. While a
// server is being started, its error lines are collected, since a failed bind says why only
// there.

Mutex log_mutex;
std::vector<std::string>* log_capture GUARDED_BY(log_mutex) = nullptr;

void capture_log(gpr_log_func_args* args) {
    if (args->severity != GPR_LOG_SEVERITY_ERROR) return;
    MutexLock lock(log_mutex);
    if (log_capture != nullptr) log_capture->emplace_back(args->message);
}

void silence_framework_log() {
    static std::once_flag once;
    std::call_once(once, [] { gpr_set_log_function(capture_log); });
}

class LogCapture {
public:
    LogCapture() {
        MutexLock lock(log_mutex);
        log_capture = &lines_;
    }
    ~LogCapture() { stop(); }
    std::vector<std::string> stop() {
        MutexLock lock(log_mutex);
        if (log_capture == &lines_) log_capture = nullptr;
        return lines_;
    }

private:
    std::vector<std::string> lines_;
};

// Only one server is built at a time, so that captured lines belong to it.
Mutex start_mutex;

// Numbers the blocking jobs, for the text of one that fails.
std::atomic<std::uint64_t> next_task{1};

grpc::Status to_grpc(const Status& s) {
    return grpc::Status(static_cast<grpc::StatusCode>(s.code), s.message);
}

// A reply buffer that owns the encoded bytes, so the framework sends them without a copy.
grpc::ByteBuffer reply_buffer(std::string bytes) {
    auto* owned = new std::string(std::move(bytes));
    // The framework frees the bytes on a thread of its own.
    mark_handed_over(owned);
    grpc::Slice slice(
        owned->data(), owned->size(),
        [](void* p) {
            mark_taken_over(p);
            delete static_cast<std::string*>(p);
        },
        owned);
    return grpc::ByteBuffer(&slice, 1);
}

std::string request_bytes(const grpc::ByteBuffer& buffer) {
    std::vector<grpc::Slice> slices;
    std::string bytes;
    if (!buffer.Dump(&slices).ok()) return bytes;
    bytes.reserve(buffer.Length());
    for (const grpc::Slice& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    return bytes;
}

// ---- The router and its calls ----

class MicroscopeRouter;

// One call: routed when it arrives, then one request read, checked, run on the pool, answered.
// The framework calls it back on threads of its own and orders those calls by means the thread
// sanitizer does not see: every step that hands the call to the framework marks it handed over,
// and every callback marks it taken over first.
class Call final : public grpc::ServerGenericBidiReactor {
public:
    Call(MicroscopeRouter& router, grpc::GenericCallbackServerContext* context, std::optional<Method> method);

    void OnReadDone(bool ok) override;
    void OnDone() override;

private:
    void answer(Result<std::string, Status> reply);
    // Ends the call with `status` and no reply.
    void finish(const grpc::Status& status);
    // Whether the client has gone: the call cancelled, or its deadline passed. Asked from the
    // pool while the call waits for its answer, so the context is alive.
    bool caller_gone() const {
        return context_->IsCancelled() || std::chrono::system_clock::now() > context_->deadline();
    }

    MicroscopeRouter& router_;
    grpc::GenericCallbackServerContext* context_;
    Method method_ = Method::GetState;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer reply_;
};

// The calls that render: they can hold a worker for seconds and use every core meanwhile.
bool renders(Method method) { return method == Method::GrabImage || method == Method::RunAutoFunction; }

class MicroscopeRouter final : public grpc::CallbackGenericService {
public:
    MicroscopeRouter(std::shared_ptr<Gateway> gateway, BlockingExecutor renders, BlockingExecutor quick)
        : gateway_(std::move(gateway)), renders_(std::move(renders)), quick_(std::move(quick)) {}

    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
        {
            MutexLock lock(mutex_);
            ++active_;
        }
        return new Call(*this, context, route(context->method()));
    }

    // Every call has ended.
    void wait_idle() EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        while (active_ != 0) idle_.wait(mutex_);
    }

    void call_ended() EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        if (--active_ == 0) idle_.signal_all();
    }

    const std::shared_ptr<Gateway>& gateway() const { return gateway_; }
    // Renders go to their own lane, everything else to the quick one, so that a client polling
    // the state never waits in line behind a queue of image grabs.
    void run_blocking(Method method, std::function<void()> job) {
        (renders(method) ? renders_ : quick_)(std::move(job));
    }

private:
    std::shared_ptr<Gateway> gateway_;
    BlockingExecutor renders_;
    BlockingExecutor quick_;
    Mutex mutex_;
    CondVar idle_;  // signalled when the last call ends
    std::size_t active_ GUARDED_BY(mutex_) = 0;
};

Call::Call(MicroscopeRouter& router, grpc::GenericCallbackServerContext* context,
           std::optional<Method> method)
    : router_(router), context_(context) {
    if (!method) {
        // No such method: answered at once, without a message and without reading the body.
        finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
        return;
    }
    method_ = *method;
    mark_handed_over(this);
    StartRead(&request_);
}

void Call::OnReadDone(bool ok) {
    mark_taken_over(this);
    if (!ok) {
        finish(grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
        return;
    }
    if (request_.Length() > kMaxRequestBytes) {
        finish(to_grpc(request_too_large(request_.Length())));
        return;
    }
    const std::string bytes = request_bytes(request_);
    request_.Clear();
    Result<Prepared, Status> prepared = prepare(method_, bytes);
    if (!prepared) {
        finish(to_grpc(prepared.error()));
        return;
    }
    // The gateway work, and the reply with it, happen on the pool. A job once queued runs to
    // its end even if the client has gone; its answer is then dropped by the framework.
    router_.run_blocking(
        method_, [this, gateway = router_.gateway(), p = std::move(prepared).value()]() mutable {
            const std::uint64_t task = next_task.fetch_add(1, std::memory_order_relaxed);
            answer(run_guarded(
                task, [&] { return execute(*gateway, std::move(p), [this] { return caller_gone(); }); }));
        });
}

void Call::answer(Result<std::string, Status> reply) {
    if (!reply) {
        finish(to_grpc(reply.error()));
        return;
    }
    reply_ = reply_buffer(std::move(reply).value());
    mark_handed_over(this);
    StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
}

void Call::finish(const grpc::Status& status) {
    mark_handed_over(this);
    Finish(status);
}

void Call::OnDone() {
    mark_taken_over(this);
    MicroscopeRouter& router = router_;
    delete this;
    router.call_ended();
}

void report_failure(const std::string& address, const std::string& reason, const StatusSink& set_status) {
    const std::string line = "gRPC server on " + address + " stopped: " + reason + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    if (set_status) set_status("gRPC " + address + " 未启动：" + reason);
}

// The framework's reason for a failed start, from its error lines.
std::string start_failure(const std::vector<std::string>& lines) {
    std::string reason;
    for (const std::string& line : lines) {
        if (!reason.empty()) reason += "; ";
        reason += line;
    }
    if (reason.empty()) reason = "the server could not be started";
    return reason;
}

}  // namespace

struct RemoteControl::Impl {
    // Declared first, so destroyed last: the calls still need them while the server stops.
    std::unique_ptr<ThreadPool> own_pool;
    std::unique_ptr<ThreadPool> quick_pool;
    std::unique_ptr<MicroscopeRouter> router;
    std::unique_ptr<grpc::Server> server;
    int port = 0;

    ~Impl() {
        if (server) {
            server->Shutdown(std::chrono::system_clock::now());
            router->wait_idle();
            server->Wait();
            server.reset();
        }
    }
};

RemoteControl::RemoteControl(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RemoteControl::~RemoteControl() = default;
int RemoteControl::port() const { return impl_->port; }
void RemoteControl::wait() { impl_->server->Wait(); }

std::unique_ptr<RemoteControl> start_remote_control(const std::string& address,
                                                    std::shared_ptr<Gateway> gateway, StatusSink set_status,
                                                    BlockingExecutor blocking) {
    silence_framework_log();

    // The address must be a socket-address literal; no name is looked up.
    const std::optional<SocketAddress> parsed = parse_socket_address(address);
    if (!parsed) {
        report_failure(address, std::string(kInvalidAddress), set_status);
        return nullptr;
    }

    // The server and its one service.
    auto impl = std::make_unique<RemoteControl::Impl>();
    if (!blocking) {
        impl->own_pool = std::make_unique<ThreadPool>(ThreadPool::default_size());
        blocking = [pool = impl->own_pool.get()](std::function<void()> job) { pool->post(std::move(job)); };
    }
    impl->quick_pool = std::make_unique<ThreadPool>(ThreadPool::default_size());
    BlockingExecutor quick = [pool = impl->quick_pool.get()](std::function<void()> job) {
        pool->post(std::move(job));
    };
    impl->router =
        std::make_unique<MicroscopeRouter>(std::move(gateway), std::move(blocking), std::move(quick));

    grpc::ServerBuilder builder;
    builder.AddListeningPort(parsed->text(), grpc::InsecureServerCredentials(), &impl->port);
    builder.RegisterCallbackGenericService(impl->router.get());
    builder.SetMaxReceiveMessageSize(kFrameworkReceiveCap);
    builder.SetMaxSendMessageSize(-1);
    builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
    builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
    // A second instance on the same port must fail to bind rather than share the port.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    // No keep-alive pings from the server.
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, INT_MAX);

    // Bind and start.
    std::vector<std::string> lines;
    {
        MutexLock lock(start_mutex);
        LogCapture capture;
        impl->server = builder.BuildAndStart();
        lines = capture.stop();
    }
    if (!impl->server) {
        report_failure(address, start_failure(lines), set_status);
        return nullptr;
    }
    return std::make_unique<RemoteControl>(std::move(impl));
}

void serve_remote_control(std::string address, std::shared_ptr<Gateway> gateway, StatusSink set_status,
                          BlockingExecutor blocking) {
    std::unique_ptr<RemoteControl> service =
        start_remote_control(address, std::move(gateway), std::move(set_status), std::move(blocking));
    if (service) service->wait();
}

}  // namespace korvel::rpc
