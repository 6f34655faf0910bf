/*
 * Starts the shared simulator. It builds the default gateway and forms the status line from the
 * gRPC address and the renderer's name. When a remote-control task is given, that task runs on the
 * runtime holding the same gateway and status pointers the caller receives.
 */
#include "app/shared.hpp"

#include <cstdlib>
#include <string_view>
#include <utility>

#include "app/runtime.hpp"
#include "json/utf8.hpp"

namespace korvel {

namespace {

bool valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 0;
        const int n = json::utf8::sequence(text, i, bad);
        if (n == 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::string grpc_listen_address() {
    const char* value = std::getenv("KORVEL_GRPC_ADDR");
    // An unset variable, or one holding bytes that are not valid UTF-8, falls back to
    // kDefaultGrpcAddress.
    if (value == nullptr || !valid_utf8(value)) return kDefaultGrpcAddress;
    return value;
}

std::string service_status_text(const std::string& address, const std::string& renderer) {
    return "gRPC " + address + " \u00B7 " + renderer;
}

Shared start_simulator(const RemoteControlTask& serve_remote_control) {
    // Gateway is neither copied nor moved: it is built in place from the prvalue.
    std::shared_ptr<Gateway> gateway(new Gateway(Gateway::create_default()));
    std::string address = grpc_listen_address();
    // The status text is built here, before the address is moved into the task below.
    auto status = std::make_shared<StatusText>(service_status_text(address, gateway->renderer_name()));
    if (serve_remote_control) {
        Runtime::instance().spawn(
            [serve = serve_remote_control, address = std::move(address), gateway, status]() mutable {
                serve(std::move(address), std::move(gateway), std::move(status));
            });
    }
    return Shared{std::move(gateway), std::move(status)};
}

}  // namespace korvel
