#pragma once
// The recording the server keeps on its own: "自动保存.json" in the recordings folder, the name
// the page's autosave uses, in the same form as a recording the page saves (so the page lists
// and loads it like any other). Written while the session changes and when the server stops;
// the one kept at a stop carries the instant it stopped.

#include <filesystem>
#include <string_view>

#include "app/commands/command_error.hpp"
#include "app/commands/storage.hpp"
#include "core/base/result.hpp"
#include "core/gateway/gateway.hpp"

namespace korvel {

// The recording's name in the recordings folder.
inline constexpr std::string_view kAutosaveName = storage::kAutosaveName;

// Writes `recording` as the autosave, replacing the one this process wrote before, within
// `limits` (storage::FlushLimits); returns the file's path. The text goes to the file piece by
// piece, never held whole. Every autosave of the server goes through here.
Result<std::filesystem::path, CommandError> write_autosave(const Recording& recording,
                                                           const storage::FlushLimits& limits = {});

}  // namespace korvel
