#pragma once
// The desktop window: one GTK window "Korvel" holding the web view with the embedded page.

#include "app/commands/shared.hpp"

namespace korvel {

// Opens the window on the page and runs the event loop on the calling (main) thread. Closing
// the window ends the process at once; a window that cannot be made ends it with status 101.
[[noreturn]] void run_window(const Shared& shared, int argc, char** argv);

}  // namespace korvel
