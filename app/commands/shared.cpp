#include "app/commands/shared.hpp"

#include <cstdlib>
#include <string_view>
#include <utility>

#include "app/commands/runtime.hpp"
#include "app/commands/storage.hpp"
#include "app/commands/training_files.hpp"
#include "json/utf8.hpp"

namespace korvel {

std::string grpc_listen_address() {
    const char* value = std::getenv("KORVEL_GRPC_ADDR");
    if (value == nullptr || !json::utf8::valid(value)) return kDefaultGrpcAddress;
    return value;
}

std::string service_status_text(const std::string& address, const std::string& renderer) {
    return "gRPC " + address + " \u00B7 " + renderer;
}

Shared start_simulator(const RemoteControlTask& serve_remote_control) {
    // A crashed session's autosave is its only copy: kept under a name of its own, and listed,
    // before this session's first autosave. A data folder that cannot be used is no reason not
    // to start; the saves will say so.
    (void)storage::keep_foreign_autosave();
    std::shared_ptr<ScenarioCatalogue> scenarios = training_files::starting_scenarios();
    // Gateway is neither copied nor moved: it is built in place from the prvalue.
    std::shared_ptr<Gateway> gateway(new Gateway(Gateway::create_default(std::move(scenarios))));
    std::string address = grpc_listen_address();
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
