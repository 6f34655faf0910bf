// Korvel: the desktop program. Starts the simulator and the remote-control service, then opens
// the window with the embedded page until the window is closed.

#include "app/shared.hpp"
#include "app/window.hpp"

int main(int argc, char** argv) {
    // The remote-control service's task: given the listen address and second handles to the
    // gateway and the status text, it serves for the rest of the process (its gateway work on
    // Runtime::instance().spawn_blocking) and replaces the status text when it cannot start.
    // Until the service is linked in, there is none and the status text stays as start-up set it.
    const korvel::RemoteControlTask serve_remote_control = nullptr;

    const korvel::Shared shared = korvel::start_simulator(serve_remote_control);
    korvel::run_window(shared, argc, argv);
}
