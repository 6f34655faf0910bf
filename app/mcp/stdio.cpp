#include "app/mcp/stdio.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/base/mutex.hpp"

namespace korvel::mcp {

namespace {

// The output and the requests still under way.
class Output {
public:
    explicit Output(int fd) : fd_(fd) {}

    // Writes `line` and a line feed whole, one response at a time.
    void write_line(std::string line) EXCLUDES(mutex_) {
        line += '\n';
        MutexLock lock(mutex_);
        std::string_view rest = line;
        while (!rest.empty()) {
            const ssize_t n = ::write(fd_, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // the client has gone: nobody reads the rest
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    void started() EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        ++running_;
    }
    void finished() EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        --running_;
        idle_.signal_all();
    }
    void wait_idle() EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        while (running_ > 0) idle_.wait(mutex_);
    }

private:
    const int fd_;
    Mutex mutex_;
    CondVar idle_;
    std::size_t running_ GUARDED_BY(mutex_) = 0;
};

// The output is shared with the threads, which may still be leaving it after the last wakes
// the reader.
void answer(const MessageHandler& handle, const std::shared_ptr<Output>& output, std::string line) {
    output->started();
    std::thread([&handle, output, line = std::move(line)] {
        std::optional<std::string> reply = handle(line);
        if (reply) output->write_line(std::move(*reply));
        output->finished();
    }).detach();
}

}  // namespace

void serve_stdio(const MessageHandler& handle, int in_fd, int out_fd) {
    const auto output = std::make_shared<Output>(out_fd);
    std::string pending;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(in_fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(chunk, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = pending.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.find_first_not_of(" \t") == std::string::npos) continue;
            answer(handle, output, std::move(line));
        }
        pending.erase(0, start);
    }
    if (pending.find_first_not_of(" \t\r") != std::string::npos) answer(handle, output, std::move(pending));
    output->wait_idle();
}

}  // namespace korvel::mcp
