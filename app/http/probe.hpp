#pragma once
// `korvel-server --probe URL`: the container's health check. The image has no shell and no
// other program to ask the server with, so the server's own program does it.

#include <filesystem>
#include <optional>
#include <string>

#include "net/socket_address.hpp"

namespace korvel {

// The URL asked, read by resolve_probe_url (app/server/server_options.hpp).
struct ProbeUrl {
    bool tls = false;
    SocketAddress address;
    std::string path;
};

// Asks `url` once with GET: 0 when it answers 200 within five seconds, else 1 with the reason
// on standard error. Over https the server's certificate is checked against `trusted` (the
// server's own certificate, when the options name one: only the chain, since a loopback
// address is not the name it was issued for), or else against the system's store and the
// URL's address.
int run_probe(const ProbeUrl& url, const std::optional<std::filesystem::path>& trusted);

}  // namespace korvel
