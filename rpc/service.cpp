#include "rpc/service.hpp"

#include <grpc/support/log.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/mutex.hpp"
#include "core/base/parallel.hpp"
#include "core/base/sanitizer.hpp"
#include "core/base/thread_pool.hpp"
#include "net/socket_address.hpp"
#include "rpc/calls.hpp"
#include "rpc/messages.hpp"
#include "rpc/rich_status.hpp"
#include "rpc/watch.hpp"
#include "rpc/wire.hpp"

namespace korvel::rpc {

namespace {

// The framework refuses, with its own status, only messages above this; everything between a
// method's request limit and this cap gets our OUT_OF_RANGE answer.
constexpr int kFrameworkReceiveCap = static_cast<int>(kMaxRecordingRequestBytes + 64 * 1024 * 1024);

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

// Every refusal carries the rich error detail beside its code and text, the text in the
// caller's locale.
grpc::Status to_grpc(const Status& s, Locale locale = Locale::zh_CN) {
    if (locale != Locale::zh_CN && s.text) {
        Status localized = s;
        localized.message = s.message_in(locale);
        return grpc::Status(static_cast<grpc::StatusCode>(s.code), localized.message,
                            rich_status_bytes(localized));
    }
    return grpc::Status(static_cast<grpc::StatusCode>(s.code), s.message, rich_status_bytes(s));
}

// The locale a call's "accept-language" metadata asks for; zh-CN without it.
Locale call_locale(const grpc::GenericCallbackServerContext& context) {
    const auto& metadata = context.client_metadata();
    const auto found = metadata.find("accept-language");
    if (found == metadata.end()) return Locale::zh_CN;
    return locale_from_accept_language(std::string_view(found->second.data(), found->second.size()));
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
    // A call that runs `method` (none: a path that names no method); with `refused`, one
    // answered at once with that status.
    Call(MicroscopeRouter& router, grpc::GenericCallbackServerContext* context, const ServiceMethod* method,
         std::optional<grpc::Status> refused, bool viewer);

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
    const ServiceMethod* method_ = nullptr;
    bool viewer_ = false;  // admitted with the viewer's credentials
    Locale locale_ = Locale::zh_CN;  // the refusals' language
    grpc::ByteBuffer request_;
    grpc::ByteBuffer reply_;
    // For the log line (kept only when the service logs its calls).
    std::chrono::steady_clock::time_point started_;
    std::string path_;
    std::string peer_;
    int code_ = 0;
};

// One state stream (rpc/watch.hpp): reads its empty request, joins the watch and writes every
// state it is offered; while a write is in flight only the newest offer waits, so a slow client
// skips states rather than holding anyone up. It ends when the client goes (CANCELLED) or the
// service stops (OK). The watch offers under its own lock, and the call leaves the watch in
// `OnDone` before it is deleted; `Finish`, after which `OnDone` may run on another thread at
// once, is the last thing any path does with the call.
class WatchCall final : public grpc::ServerGenericBidiReactor, public StateWatch::Watcher {
public:
    WatchCall(MicroscopeRouter& router, grpc::GenericCallbackServerContext* context);

    void OnReadDone(bool ok) override;
    void OnWriteDone(bool ok) override;
    void OnCancel() override;
    void OnDone() override;

    void offer(std::shared_ptr<const std::string> reply) override EXCLUDES(mutex_);
    void ended() override EXCLUDES(mutex_);
    Locale locale() const override { return locale_; }

private:
    // Ends the call with `status` once no write is in flight: now, or when the write is done.
    void close(const grpc::Status& status) EXCLUDES(mutex_);
    void write(std::shared_ptr<const std::string> reply) REQUIRES(mutex_);
    // The status to finish with now, when the call is closing and nothing is in flight.
    std::optional<grpc::Status> take_finish() REQUIRES(mutex_);

    MicroscopeRouter& router_;
    const Locale locale_;  // the needle's event's language
    grpc::ByteBuffer request_;
    std::chrono::steady_clock::time_point started_;
    std::string path_;
    std::string peer_;

    Mutex mutex_;
    grpc::ByteBuffer reply_ GUARDED_BY(mutex_);
    std::shared_ptr<const std::string> pending_ GUARDED_BY(mutex_);  // the newest state not yet written
    bool writing_ GUARDED_BY(mutex_) = false;
    std::optional<grpc::Status> closing_ GUARDED_BY(mutex_);
    bool finished_ GUARDED_BY(mutex_) = false;
    int code_ GUARDED_BY(mutex_) = 0;
};

class MicroscopeRouter final : public grpc::CallbackGenericService {
public:
    MicroscopeRouter(std::shared_ptr<Gateway> gateway, BlockingExecutor renders, BlockingExecutor quick,
                     ServiceOptions options)
        : gateway_(std::move(gateway)),
          renders_(std::move(renders)),
          quick_(std::move(quick)),
          options_(std::move(options)),
          methods_(microscope_methods()) {
        // Both services' methods in one table.
        for (ServiceMethod& m : options_.methods) methods_.push_back(std::move(m));
        options_.methods.clear();
    }

    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
        {
            MutexLock lock(mutex_);
            ++active_;
        }
        bool viewer = false;
        std::optional<grpc::Status> refused = admit(*context, viewer);
        const ServiceMethod* method = find(context->method());
        if (!refused && method == nullptr && watches(context->method())) return new WatchCall(*this, context);
        return new Call(*this, context, method, std::move(refused), viewer);
    }

    // The method a request path names: the part before any "?" must equal its path exactly.
    const ServiceMethod* find(std::string_view path) const {
        path = path.substr(0, path.find('?'));
        for (const ServiceMethod& m : methods_) {
            if (m.path == path) return &m;
        }
        return nullptr;
    }
    static bool watches(std::string_view path) { return path.substr(0, path.find('?')) == kWatchStatePath; }

    // Whether a call to `path` only reads, so that a viewer may make it. A path that names no
    // method is let through to its UNIMPLEMENTED.
    bool only_reads(std::string_view path) const {
        if (watches(path)) return true;
        if (const ServiceMethod* m = find(path)) return m->only_reads;
        return true;
    }

    StateWatch& watch() { return watch_; }

    // The refusal of a call its credentials do not admit, or nothing when it may run; `viewer`
    // tells whether the viewer's credentials admitted it.
    std::optional<grpc::Status> admit(const grpc::GenericCallbackServerContext& context, bool& viewer) const {
        if (!options_.admit) return std::nullopt;
        const auto& metadata = context.client_metadata();
        const auto [first, last] = metadata.equal_range("authorization");
        Admission admission = Admission::unauthenticated;
        if (first == last) {
            admission = options_.admit("", context.peer());
        } else if (std::next(first) == last) {
            admission =
                options_.admit(std::string_view(first->second.data(), first->second.size()), context.peer());
        }
        switch (admission) {
            case Admission::allowed: return std::nullopt;
            case Admission::read_only:
                viewer = true;
                if (only_reads(context.method())) return std::nullopt;
                return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                                    std::string(catalogue_text(kReadOnlyRefusal, call_locale(context))));
            case Admission::throttled: return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "");
            case Admission::unauthenticated: break;
        }
        return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "");
    }

    const std::function<void(const CallRecord&)>& log() const { return options_.log; }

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
    // Renders wait for their turn among the client's when the program serves clients in turn.
    void run_blocking(bool renders, std::string_view peer, std::function<void()> job) {
        if (renders && options_.render_for) return options_.render_for(peer, std::move(job));
        (renders ? renders_ : quick_)(std::move(job));
    }

    // What the viewer may not ask of the renderer (kViewerImageSide, kViewerDebriefInterval):
    // the refusal, or nothing. A viewer's image holds `image` until it is made, the one it may
    // have at a time.
    std::optional<grpc::Status> viewer_limits(std::string_view path, std::string_view request,
                                              std::shared_ptr<void>& image, Locale locale) {
        const auto text = [locale](std::string_view key) { return std::string(catalogue_text(key, locale)); };
        path = path.substr(0, path.find('?'));
        if (path.ends_with("/TrainingDebrief")) {
            const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
            const auto interval =
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(kViewerDebriefInterval)
                    .count();
            auto last = viewer_debrief_at_.load();
            if (last != 0 && now - last < interval)
                return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, text(kViewerDebriefText));
            viewer_debrief_at_.compare_exchange_strong(last, now);
            return std::nullopt;
        }
        if (!path.ends_with("/GrabImage") && !path.ends_with("/GrabPreview")) return std::nullopt;
        const auto grab = proto::decode_as<proto::GrabImageRequest>(request);
        if (!grab) return std::nullopt;  // the method refuses it
        if (grab->width > kViewerImageSide || grab->height > kViewerImageSide)
            return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, text(kViewerImageSizeText));
        bool idle = false;
        if (!viewer_rendering_.compare_exchange_strong(idle, true))
            return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, text(kViewerOneImageText));
        image = std::shared_ptr<void>(nullptr, [flag = &viewer_rendering_](void*) { flag->store(false); });
        return std::nullopt;
    }

private:
    std::shared_ptr<Gateway> gateway_;
    StateWatch watch_{gateway_};
    BlockingExecutor renders_;
    BlockingExecutor quick_;
    ServiceOptions options_;
    std::vector<ServiceMethod> methods_;
    Mutex mutex_;
    CondVar idle_;  // signalled when the last call ends
    std::size_t active_ GUARDED_BY(mutex_) = 0;
    // The viewer's image in progress, and when it last had a debrief.
    std::atomic<bool> viewer_rendering_{false};
    std::atomic<std::chrono::steady_clock::rep> viewer_debrief_at_{0};
};

Call::Call(MicroscopeRouter& router, grpc::GenericCallbackServerContext* context, const ServiceMethod* method,
           std::optional<grpc::Status> refused, bool viewer)
    : router_(router), context_(context), method_(method), viewer_(viewer), locale_(call_locale(*context)) {
    if (router_.log()) {
        started_ = std::chrono::steady_clock::now();
        path_ = context->method();
        peer_ = context->peer();
    }
    if (refused) {
        // Not admitted: answered before anything of the request is read.
        finish(*refused);
        return;
    }
    if (method_ == nullptr) {
        // No such method: answered at once, without a message and without reading the body.
        finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
        return;
    }
    mark_handed_over(this);
    StartRead(&request_);
}

void Call::OnReadDone(bool ok) {
    mark_taken_over(this);
    if (!ok) {
        finish(grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
        return;
    }
    if (request_.Length() > method_->max_request_bytes) {
        finish(to_grpc(request_too_large(request_.Length(), method_->max_request_bytes)));
        return;
    }
    std::string bytes = request_bytes(request_);
    request_.Clear();
    std::shared_ptr<void> viewer_image;
    if (viewer_) {
        if (std::optional<grpc::Status> refusal =
                router_.viewer_limits(method_->path, bytes, viewer_image, locale_)) {
            finish(*refusal);
            return;
        }
    }
    Result<MethodWork, Status> work = method_->start(std::move(bytes));
    if (!work) {
        finish(to_grpc(work.error(), locale_));
        return;
    }
    // The gateway work, and the reply with it, happen on the pool. A job once queued runs to
    // its end even if the client has gone; its answer is then dropped by the framework.
    router_.run_blocking(method_->renders, context_->peer(),
                         [this, gateway = router_.gateway(), w = std::move(work).value(),
                          viewer_image = std::move(viewer_image)]() mutable {
                             const std::uint64_t task = next_task.fetch_add(1, std::memory_order_relaxed);
                             Result<std::string, Status> reply = run_guarded(task, [&] {
                                 return w(*gateway, [this] { return caller_gone(); }, locale_);
                             });
                             viewer_image.reset();
                             answer(std::move(reply));
                         });
}

void Call::answer(Result<std::string, Status> reply) {
    if (!reply) {
        finish(to_grpc(reply.error(), locale_));
        return;
    }
    reply_ = reply_buffer(std::move(reply).value());
    code_ = 0;
    mark_handed_over(this);
    StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
}

void Call::finish(const grpc::Status& status) {
    code_ = static_cast<int>(status.error_code());
    mark_handed_over(this);
    Finish(status);
}

void Call::OnDone() {
    mark_taken_over(this);
    MicroscopeRouter& router = router_;
    if (router.log()) {
        router.log()(CallRecord{path_, code_, std::chrono::steady_clock::now() - started_, peer_});
    }
    delete this;
    router.call_ended();
}

WatchCall::WatchCall(MicroscopeRouter& router, grpc::GenericCallbackServerContext* context)
    : router_(router), locale_(call_locale(*context)) {
    if (router_.log()) {
        started_ = std::chrono::steady_clock::now();
        path_ = context->method();
        peer_ = context->peer();
    }
    mark_handed_over(this);
    StartRead(&request_);
}

void WatchCall::OnReadDone(bool ok) {
    mark_taken_over(this);
    if (!ok) {
        close(grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
        return;
    }
    if (request_.Length() > kMaxRequestBytes) {
        close(to_grpc(request_too_large(request_.Length())));
        return;
    }
    const Result<proto::EmptyRequest, proto::DecodeError> request =
        proto::decode_as<proto::EmptyRequest>(request_bytes(request_));
    if (!request) {
        close(to_grpc(internal_error(request.error().text())));
        return;
    }
    // The last step: once joined, the call may be finished from the sampler's thread.
    router_.watch().add(this);
}

void WatchCall::offer(std::shared_ptr<const std::string> reply) {
    MutexLock lock(mutex_);
    if (closing_ || finished_) return;
    if (writing_) {
        pending_ = std::move(reply);
        return;
    }
    write(std::move(reply));
}

void WatchCall::write(std::shared_ptr<const std::string> reply) {
    writing_ = true;
    grpc::Slice slice(reply->data(), reply->size());
    reply_ = grpc::ByteBuffer(&slice, 1);
    mark_handed_over(this);
    StartWrite(&reply_);
}

void WatchCall::OnWriteDone(bool ok) {
    mark_taken_over(this);
    std::optional<grpc::Status> finish;
    {
        MutexLock lock(mutex_);
        writing_ = false;
        // A write that fails means the client has gone.
        if (!ok && !closing_) closing_ = grpc::Status(grpc::StatusCode::CANCELLED, "");
        if (!closing_ && pending_) {
            write(std::exchange(pending_, nullptr));
            return;
        }
        finish = take_finish();
    }
    if (finish) Finish(*finish);
}

void WatchCall::OnCancel() {
    mark_taken_over(this);
    close(grpc::Status(grpc::StatusCode::CANCELLED, ""));
}

void WatchCall::ended() { close(grpc::Status::OK); }

void WatchCall::close(const grpc::Status& status) {
    std::optional<grpc::Status> finish;
    {
        MutexLock lock(mutex_);
        if (!closing_) closing_ = status;
        finish = take_finish();
    }
    if (finish) Finish(*finish);
}

std::optional<grpc::Status> WatchCall::take_finish() {
    if (!closing_ || writing_ || finished_) return std::nullopt;
    finished_ = true;
    code_ = static_cast<int>(closing_->error_code());
    // Copied before the hand-over: once Finish runs, OnDone may delete the call on another thread.
    std::optional<grpc::Status> finish = closing_;
    mark_handed_over(this);
    return finish;
}

void WatchCall::OnDone() {
    mark_taken_over(this);
    MicroscopeRouter& router = router_;
    // No offer reaches the call once it has left the watch.
    router.watch().remove(this);
    if (router.log()) {
        int code = 0;
        {
            MutexLock lock(mutex_);
            code = code_;
        }
        router.log()(CallRecord{path_, code, std::chrono::steady_clock::now() - started_, peer_});
    }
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
            // A second shutdown after `RemoteControl::shutdown` returns at once.
            router->watch().end_all();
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
void RemoteControl::shutdown(std::chrono::system_clock::time_point deadline) {
    // The streams would otherwise run until the deadline cancels them.
    impl_->router->watch().end_all();
    impl_->server->Shutdown(deadline);
}

std::unique_ptr<RemoteControl> start_remote_control(const std::string& address,
                                                    std::shared_ptr<Gateway> gateway, StatusSink set_status,
                                                    BlockingExecutor blocking, ServiceOptions options) {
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
        // Renders run below the quick lane's priority, as on the desktop program's runtime.
        blocking = [pool = impl->own_pool.get()](std::function<void()> job) {
            pool->post([job = std::move(job)] {
                lower_thread_priority_for_loops();
                job();
            });
        };
    }
    impl->quick_pool = std::make_unique<ThreadPool>(ThreadPool::default_size());
    BlockingExecutor quick = [pool = impl->quick_pool.get()](std::function<void()> job) {
        pool->post(std::move(job));
    };
    std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
    if (!options.tls_certificate_chain.empty() || !options.tls_private_key.empty()) {
        grpc::SslServerCredentialsOptions tls;
        tls.pem_key_cert_pairs.push_back({options.tls_private_key, options.tls_certificate_chain});
        credentials = grpc::SslServerCredentials(tls);
    }
    impl->router = std::make_unique<MicroscopeRouter>(std::move(gateway), std::move(blocking),
                                                      std::move(quick), std::move(options));

    grpc::ServerBuilder builder;
    builder.AddListeningPort(parsed->text(), credentials, &impl->port);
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
                          BlockingExecutor blocking, ServiceOptions options) {
    std::unique_ptr<RemoteControl> service = start_remote_control(
        address, std::move(gateway), std::move(set_status), std::move(blocking), std::move(options));
    if (service) service->wait();
}

}  // namespace korvel::rpc
