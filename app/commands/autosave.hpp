#pragma once
// The recording kept when the server stops: "autosave.json" in the recordings folder, in the
// same form as a recording the page saves (so the page lists and loads it like any other).

#include <filesystem>
#include <string_view>

#include "app/commands/command_error.hpp"
#include "app/commands/storage.hpp"
#include "core/base/result.hpp"
#include "core/gateway/gateway.hpp"

namespace korvel {

// The recording's name in the recordings folder.
inline constexpr std::string_view kAutosaveName = storage::kStopAutosaveName;

// Writes the gateway's current recording as the autosave, replacing the one before; returns
// the file's path. Every autosave of the process goes through here.
Result<std::filesystem::path, CommandError> write_autosave(const Gateway& gateway);

}  // namespace korvel
