/*
 * Resolves the autosave's path in the recordings folder, then streams the recording's pretty JSON
 * into that file through storage's writer within `limits`. A failure at either step comes back as
 * its CommandError, and the path is returned only when both succeed.
 */
#include "app/commands/autosave.hpp"

#include <functional>
#include <string_view>

#include "app/commands/storage.hpp"
#include "json/recording.hpp"

namespace korvel {

Result<std::filesystem::path, CommandError> write_autosave(const Recording& recording,
                                                           const storage::FlushLimits& limits) {
    KORVEL_ASSIGN_OR_RETURN(const std::filesystem::path path, storage::recording_path(kAutosaveName));
    KORVEL_TRY(storage::save_recording_file(
        path,
        [&recording](const std::function<void(std::string_view)>& put) {
            json::write_recording_pretty(recording, put);
        },
        limits));
    return path;
}

}  // namespace korvel
