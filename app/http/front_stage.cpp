#include "app/http/front_stage.hpp"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>

#include <atomic>
#include <deque>
#include <map>
#include <thread>
#include <vector>

#include "core/base/mutex.hpp"

namespace korvel::http {

namespace {

constexpr std::string_view kBusyText = "服务器繁忙，请稍后再试";
constexpr std::string_view kPlainOnTlsText = "此端口只接受 HTTPS 连接，请在地址前使用 https://";

}  // namespace

struct FrontStage::Impl {
    Impl(Options o, Handlers h, int stop)
        : options_(o), handlers(std::move(h)), stop_fd_(stop), tls_(o.tls) {}

    bool run(int listener) {
        if (listener < 0) return false;
        // The queue of connections the system has taken but the host not yet: as deep as the
        // gRPC service's, so that clients connecting at once are not reset.
        ::listen(listener, kListenBacklog);
        ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (epoll_ < 0 || wake_fd_ < 0) return false;
        watch(listener, EPOLLIN, EPOLL_CTL_ADD);
        watch(stop_fd_, EPOLLIN, EPOLL_CTL_ADD);
        watch(wake_fd_, EPOLLIN, EPOLL_CTL_ADD);
        {
            MutexLock lock(count_mutex_);
            max_connections_ = connection_capacity();
        }

        std::vector<std::thread> workers;
        for (std::size_t i = 0; i < kWorkers; ++i) workers.emplace_back([this] { work(work_); });
        workers.emplace_back([this] { work(probes_); });

        front_stage(listener);

        // Stopping: nothing new is taken; what waits for a head or a worker is closed, the
        // requests being answered end with their answers.
        waiting_.clear();
        for (Queue* queue : {&work_, &probes_}) {
            std::deque<ConnectionPtr> dropped;
            {
                MutexLock lock(queue->mutex);
                queue->closed = true;
                dropped.swap(queue->connections);
            }
            queue->ready.signal_all();
        }
        for (std::thread& worker : workers) worker.join();
        {
            MutexLock lock(returned_mutex_);
            returned_.clear();
        }
        ::close(epoll_);
        ::close(wake_fd_);
        return true;
    }

    using ConnectionPtr = std::unique_ptr<Connection>;

    // Connections with whole heads, waiting for a worker.
    struct Queue {
        Mutex mutex;
        CondVar ready;
        std::deque<ConnectionPtr> connections GUARDED_BY(mutex);
        bool closed GUARDED_BY(mutex) = false;
    };

    // A connection the front stage holds until its next head has arrived.
    struct Waiting {
        ConnectionPtr connection;
        Clock::time_point deadline;
        bool head_started = false;
    };

    void watch(int fd, std::uint32_t events, int op) {
        epoll_event e{};
        e.events = events;
        e.data.fd = fd;
        ::epoll_ctl(epoll_, op, fd, &e);
    }

    // How many connections may be open at once: well inside the process's file limit.
    static std::size_t connection_capacity() {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
            return kMaxConnections;
        const std::size_t files = static_cast<std::size_t>(limit.rlim_cur);
        return std::clamp<std::size_t>(files > 256 ? files - 256 : files / 2, 16, kMaxConnections);
    }

    // The one thread that accepts, shakes hands and reads heads, for every connection at once,
    // without ever waiting on one of them; whole heads go to the workers.
    void front_stage(int listener) {
        std::vector<epoll_event> events(256);
        auto next_sweep = Clock::now();
        while (!stopping_) {
            const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 100);
            if (n < 0 && errno != EINTR) break;
            for (int i = 0; i < std::max(n, 0); ++i) {
                const int fd = events[static_cast<std::size_t>(i)].data.fd;
                if (fd == stop_fd_) {
                    stopping_ = true;
                } else if (fd == listener) {
                    accept_all(listener);
                } else if (fd == wake_fd_) {
                    std::uint64_t count = 0;
                    [[maybe_unused]] const ssize_t r = ::read(wake_fd_, &count, sizeof count);
                    take_returned();
                } else {
                    advance(fd);
                }
            }
            if (stopping_) break;
            const auto now = Clock::now();
            if (now >= next_sweep) {
                // Heads that did not arrive in time, and connections idle too long, are closed.
                std::erase_if(waiting_, [now](const auto& item) { return item.second.deadline <= now; });
                next_sweep = now + std::chrono::milliseconds(100);
            }
            if (accept_paused_ && below_capacity()) {
                accept_paused_ = false;
                watch(listener, EPOLLIN, EPOLL_CTL_ADD);
            }
        }
    }

    bool below_capacity() {
        MutexLock lock(count_mutex_);
        return open_ < max_connections_;
    }

    void accept_all(int listener) {
        for (;;) {
            sockaddr_storage addr{};
            socklen_t length = sizeof(addr);
            const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&addr), &length,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE) pause_accepting(listener);
                return;
            }
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::string ip;
            int port = 0;
            socket_name(fd, true, ip, port);
            if (!count_in(ip)) {
                // Over capacity, or too many from one address: refused at once, so that the
                // client can try again later rather than wait.
                turn_away(fd);
                continue;
            }
            SSL* ssl = nullptr;
            if (tls_) {
                ssl = SSL_new(tls_);
                if (ssl == nullptr) {
                    count_out(ip);
                    ::close(fd);
                    continue;
                }
                SSL_set_fd(ssl, fd);
            }
            auto connection = std::make_unique<Connection>(fd, ssl, ip, port);
            connection->on_close = [this, ip] { count_out(ip); };
            // A new connection has one request deadline for its handshake and first head.
            Waiting w{std::move(connection), Clock::now() + kRequestDeadline, true};
            watch(fd, EPOLLIN, EPOLL_CTL_ADD);
            waiting_.emplace(fd, std::move(w));
            advance(fd);
        }
    }

    // Out of file descriptors: accepting waits until connections have closed.
    void pause_accepting(int listener) {
        if (accept_paused_) return;
        accept_paused_ = true;
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, listener, nullptr);
        MutexLock lock(count_mutex_);
        max_connections_ = std::max<std::size_t>(16, open_ > 16 ? open_ - 8 : open_);
    }

    bool count_in(const std::string& ip) {
        MutexLock lock(count_mutex_);
        if (open_ >= max_connections_) return false;
        int& from_ip = per_address_[ip];
        if (options_.max_per_address > 0 && from_ip >= static_cast<int>(options_.max_per_address)) {
            if (from_ip == 0) per_address_.erase(ip);
            return false;
        }
        ++from_ip;
        ++open_;
        return true;
    }

    void count_out(const std::string& ip) {
        MutexLock lock(count_mutex_);
        --open_;
        const auto it = per_address_.find(ip);
        if (it != per_address_.end() && --it->second <= 0) per_address_.erase(it);
    }

    // The fast refusal of a connection the host cannot take now.
    void turn_away(int fd) {
        if (tls_ == nullptr) {
            const std::string text(kBusyText);
            const std::string response =
                "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; "
                "charset=utf-8\r\nRetry-After: 1\r\nContent-Length: " +
                std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
            [[maybe_unused]] const ssize_t n = ::send(fd, response.data(), response.size(), MSG_NOSIGNAL);
            ::shutdown(fd, SHUT_WR);
            // Whatever the client sent already is read, so that closing does not reset the
            // connection before the answer has reached it.
            char sink[4096];
            while (::recv(fd, sink, sizeof sink, 0) > 0) {}
        }
        ::close(fd);
    }

    // Reads what has arrived on a waiting connection, and hands a whole head on.
    void advance(int fd) {
        const auto it = waiting_.find(fd);
        if (it == waiting_.end()) return;
        Waiting& w = it->second;
        Connection& c = *w.connection;
        switch (c.advance()) {
            case Connection::Progress::again:
                if (!w.head_started && c.has_input()) {
                    w.head_started = true;
                    w.deadline = Clock::now() + kRequestDeadline;
                }
                watch(fd, c.wants_write() ? EPOLLOUT : EPOLLIN, EPOLL_CTL_MOD);
                return;
            case Connection::Progress::closed: waiting_.erase(it); return;
            case Connection::Progress::plain_on_tls: {
                const std::string text(kPlainOnTlsText);
                c.refuse_plain(
                    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                    "Content-Length: " +
                    std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text);
                waiting_.erase(it);
                return;
            }
            case Connection::Progress::too_large:
            case Connection::Progress::whole_head: break;
        }
        ConnectionPtr connection = std::move(w.connection);
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        waiting_.erase(it);
        dispatch(std::move(connection));
    }

    // A connection with a whole head (or one too large, which a worker refuses): answered here
    // when it can be at once, a probe by a thread of its own, the rest by the workers.
    void dispatch(ConnectionPtr connection) {
        if (handlers.answer_now(*connection)) {
            keep_waiting(std::move(connection));
            return;
        }
        Queue* queue = handlers.is_probe(*connection) ? &probes_ : &work_;
        {
            MutexLock lock(queue->mutex);
            if (queue->connections.size() < kMaxQueuedRequests) {
                queue->connections.push_back(std::move(connection));
            }
        }
        if (connection) {
            // Every worker busy and the queue full: refused at once.
            const std::string text(kBusyText);
            connection->write_now(
                "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; "
                "charset=utf-8\r\nRetry-After: 1\r\nContent-Length: " +
                std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text);
            return;
        }
        queue->ready.signal();
    }

    // Back to the front stage, until its next head arrives (or one already has).
    void keep_waiting(ConnectionPtr connection) {
        if (connection->done() || stopping_) return;
        if (connection->whole_head_length()) {
            dispatch(std::move(connection));
            return;
        }
        const int fd = connection->socket();
        const bool started = connection->has_input();
        const auto deadline = Clock::now() + (started ? kRequestDeadline : kIdleTimeout);
        watch(fd, EPOLLIN, EPOLL_CTL_ADD);
        waiting_.emplace(fd, Waiting{std::move(connection), deadline, started});
    }

    // A worker hands a connection back after answering its request.
    void hand_back(ConnectionPtr connection) {
        {
            MutexLock lock(returned_mutex_);
            returned_.push_back(std::move(connection));
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
    }

    void take_returned() {
        std::deque<ConnectionPtr> returned;
        {
            MutexLock lock(returned_mutex_);
            returned.swap(returned_);
        }
        for (ConnectionPtr& c : returned) keep_waiting(std::move(c));
    }

    // A worker: one request at a time, from connections whose head has arrived.
    void work(Queue& queue) {
        for (;;) {
            ConnectionPtr connection;
            {
                MutexLock lock(queue.mutex);
                while (queue.connections.empty() && !queue.closed) queue.ready.wait(queue.mutex);
                if (queue.connections.empty()) return;
                connection = std::move(queue.connections.front());
                queue.connections.pop_front();
            }
            if (handlers.serve(*connection) && !stopping_) hand_back(std::move(connection));
        }
    }

    Options options_;
    Handlers handlers;
    int stop_fd_;
    SSL_CTX* tls_;
    std::atomic<bool> stopping_{false};

    // The front stage's own (its thread only).
    int epoll_ = -1;
    int wake_fd_ = -1;  // a worker handed a connection back
    std::map<int, Waiting> waiting_;
    bool accept_paused_ = false;

    Queue work_;  // for the workers
    Queue probes_;  // for the probe's own thread
    Mutex returned_mutex_;
    std::deque<ConnectionPtr> returned_ GUARDED_BY(returned_mutex_);

    // Open connections, in all and per address.
    Mutex count_mutex_;
    std::size_t open_ GUARDED_BY(count_mutex_) = 0;
    std::size_t max_connections_ GUARDED_BY(count_mutex_) = kMaxConnections;
    std::map<std::string, int> per_address_ GUARDED_BY(count_mutex_);
};

FrontStage::FrontStage(Options options, Handlers handlers, int stop_fd)
    : impl_(std::make_unique<Impl>(options, std::move(handlers), stop_fd)) {}
FrontStage::~FrontStage() = default;

bool FrontStage::run(int listener) { return impl_->run(listener); }

void FrontStage::stop() { impl_->stopping_ = true; }

bool FrontStage::stopping() const { return impl_->stopping_; }

}  // namespace korvel::http
