#pragma once
// What every page command receives, and how start-up makes it.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/base/mutex.hpp"
#include "core/gateway/gateway.hpp"

namespace korvel {

// One line of text behind a lock: the remote-control service's status as the page shows it.
// The lock is held only while the text is copied or replaced.
class StatusText {
public:
    explicit StatusText(std::string text) : text_(std::move(text)) {}
    std::string get() const EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        return text_;
    }
    void set(std::string text) EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        text_ = std::move(text);
    }

private:
    mutable Mutex mutex_;
    std::string text_ GUARDED_BY(mutex_);
};

// Handed to the page commands; the remote-control service holds second handles to both.
struct Shared {
    std::shared_ptr<Gateway> gateway;
    std::shared_ptr<StatusText> grpc_status;
};

inline constexpr const char* kDefaultGrpcAddress = "127.0.0.1:50051";

// The service's listen address: KORVEL_GRPC_ADDR as it is (empty or malformed included), or the
// default when it is unset or not valid UTF-8.
std::string grpc_listen_address();

// "gRPC <address> · <renderer>".
std::string service_status_text(const std::string& address, const std::string& renderer);

// The remote-control service's entry point: takes the listen address and second handles to the
// gateway and the status text, serves until it fails (then replaces the status text), and may
// block its thread for as long as it serves.
using RemoteControlTask =
    std::function<void(std::string address, std::shared_ptr<Gateway>, std::shared_ptr<StatusText>)>;

// Start-up up to the window: creates the gateway, reads the listen address, sets the status
// text and, when a service is given, starts it as a detached task on the runtime.
Shared start_simulator(const RemoteControlTask& serve_remote_control);

}  // namespace korvel
