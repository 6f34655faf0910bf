// korvel-console: the instructor's console (app/console/console.hpp lists the options).

#include <cstdio>
#include <string>
#include <vector>

#include "app/console/console.hpp"
#include "app/http/probe.hpp"
#include "app/http/request_log.hpp"
#include "app/server/server.hpp"

// Sets the log name and prepares signals, then parses the arguments after the program name against
// the process environment. A parse error is logged and exits with 2. Help prints the usage to
// stdout and exits with 0. A probe resolves its URL from the probe option and the host's options;
// if that fails it exits with 2, otherwise it probes, passing the TLS certificate when TLS is
// configured. Serve runs the console and returns its status.
int main(int argc, char** argv) {
    korvel::set_log_program("korvel-console");
    korvel::prepare_signals();
    const std::vector<std::string> args(argv + 1, argv + argc);
    auto command = korvel::console::parse_console_command(args, korvel::process_environment());
    if (!command) {
        korvel::log_server(command.error().text);
        return 2;
    }
    switch (command->server.action) {
        case korvel::ServerCommand::Action::help:
            std::fputs(korvel::console::console_usage().c_str(), stdout);
            return 0;
        case korvel::ServerCommand::Action::probe: {
            const auto& options = command->server.options;
            const auto url = korvel::resolve_probe_url(command->server.probe_url, options);
            if (!url) {
                korvel::log_server(url.error());
                return 2;
            }
            return korvel::run_probe(*url,
                                     options.tls ? std::optional(options.tls->certificate) : std::nullopt);
        }
        case korvel::ServerCommand::Action::serve: break;
    }
    return korvel::console::run_console(*command);
}
