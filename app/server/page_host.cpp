// korvel-page-host [ADDR]: korvel-server on a loopback address for the page's browser tests:
// the same HTTP host, without the gRPC service (the page's badge shows the text the desktop
// program would), without a token, without request lines on standard error and without an
// autosave. ADDR defaults to 127.0.0.1:0 (any free port); the first line on standard output is
// "listening on http://HOST:PORT/".

#include <cstdio>
#include <string>

#include "app/commands/shared.hpp"
#include "app/server/server.hpp"

int main(int argc, char** argv) {
    korvel::prepare_signals();
    const std::string requested = argc > 1 ? argv[1] : "127.0.0.1:0";
    const auto address = korvel::parse_socket_address(
        requested, {.loopback_only = true, .max_port_digits = 5, .keep_spelling = true});
    if (!address || argc > 2) {
        std::fprintf(stderr,
                     "usage: korvel-page-host [ADDR]\n"
                     "ADDR must be a loopback address with a port, such as 127.0.0.1:0 or [::1]:8080\n");
        return 2;
    }
    korvel::ServerOptions options;
    options.http = *address;
    options.grpc_text = korvel::grpc_listen_address();
    options.log_requests = false;
    options.autosave = false;
    return korvel::run_server(std::move(options));
}
