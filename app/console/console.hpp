#pragma once
// korvel-console: the instructor's console. Follows the trainees its configuration names
// (app/console/config.hpp) and serves its own page and commands over the same HTTP host as
// korvel-server (app/http/http_host.hpp), with its own access token.
//
//   --config FILE        KORVEL_CONSOLE_CONFIG   the trainees (required)
//   --http ADDR                                  the console's page (default 127.0.0.1:8090)
//   --token-file FILE    KORVEL_TOKEN_FILE       the instructor's access token, from a file
//                        KORVEL_TOKEN            ... or the token itself
//   --tls-cert FILE / --tls-key FILE             TLS, as korvel-server takes it
//   --behind-tls-proxy   KORVEL_BEHIND_TLS_PROXY=1
//   --probe URL          a container's health check, as korvel-server's
//
// The same access rules as korvel-server: an address other machines reach needs a token, and
// TLS or a proxy that provides it.
//
// The page's commands (POST /cmd/NAME, JSON in and out):
//   spectate {"name"}                      -> {"url"}: the trainee's page, read-only
//   take_over {"name"}                     -> {"url"}: sends the take-over first
//   push {"scenario", "seed"?, "difficulty"?, "names"?}   -> [{"name", "ok", "error"}]
// and its resources: GET /api/trainees (Classroom::trainees_json), GET /api/scenarios (the
// scenarios a trainee's server offers), GET /thumbnail/NAME (PNG),
// GET /archive.tar (every trainee's recordings and exam results).

#include <span>
#include <string>
#include <vector>

#include "app/console/classroom.hpp"
#include "app/http/http_host.hpp"
#include "app/server/server_options.hpp"

namespace korvel::console {

inline constexpr const char* kDefaultConsoleAddress = "127.0.0.1:8090";

struct ConsoleCommand {
    ServerCommand server;  // the host's options (http, token, TLS) or help or probe
    std::string config;    // the configuration file
};

Result<ConsoleCommand, Problem> parse_console_command(std::span<const std::string> args,
                                                      const Environment& env);

std::string console_usage();

// The console's site on the HTTP host, over `classroom`.
HttpSite console_site(Classroom& classroom);

// Serves until SIGTERM or SIGINT; the exit status.
int run_console(const ConsoleCommand& command);

}  // namespace korvel::console
