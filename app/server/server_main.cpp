// korvel-server: the simulator without a window. The page and its commands over HTTP, the gRPC
// service beside them, one simulator, in one process (app/server/server_options.hpp lists the
// options).

#include <cstdio>
#include <string>
#include <vector>

#include "app/http/probe.hpp"
#include "app/http/request_log.hpp"
#include "app/server/server.hpp"
#include "app/server/server_options.hpp"

int main(int argc, char** argv) {
    korvel::prepare_signals();
    const std::vector<std::string> args(argv + 1, argv + argc);
    auto command = korvel::parse_server_command(args, korvel::process_environment());
    if (!command) {
        korvel::log_server(command.error());
        return 2;
    }
    switch (command->action) {
        case korvel::ServerCommand::Action::help:
            std::fputs(korvel::server_usage().c_str(), stdout);
            return 0;
        case korvel::ServerCommand::Action::probe: {
            const auto url = korvel::resolve_probe_url(command->probe_url, command->options);
            if (!url) {
                korvel::log_server(url.error());
                return 2;
            }
            const auto& tls = command->options.tls;
            return korvel::run_probe(*url, tls ? std::optional(tls->certificate) : std::nullopt);
        }
        case korvel::ServerCommand::Action::serve: break;
    }
    return korvel::run_server(std::move(command->options));
}
