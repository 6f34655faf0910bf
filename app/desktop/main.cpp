// Korvel: the desktop program. Starts the simulator and the remote-control service, then opens
// the window with the embedded page until the window is closed.

#include <cstdio>

#include "app/commands/remote_control.hpp"
#include "app/commands/shared.hpp"
#include "app/desktop/window.hpp"
#include "core/base/simd.hpp"

int main(int argc, char** argv) {
    // A KORVEL_SIMD that names no kernel this machine runs is refused before anything starts.
    if (const korvel::Result<korvel::SimdTarget> simd = korvel::simd_target_from_environment(); !simd) {
        std::fprintf(stderr, "korvel: %s\n", simd.error().text().c_str());
        return 2;
    }
    // The service starts first, as a detached task on the runtime, with second handles to the
    // gateway and the status text; it serves beside the window for the rest of the process.
    const korvel::Shared shared = korvel::start_simulator(korvel::remote_control_task());
    korvel::run_window(shared, argc, argv);
}
