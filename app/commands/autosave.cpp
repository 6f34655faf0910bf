#include "app/commands/autosave.hpp"

#include <string>

#include "app/commands/storage.hpp"
#include "json/recording.hpp"

namespace korvel {

Result<std::filesystem::path, CommandError> write_autosave(const Recording& recording) {
    KORVEL_ASSIGN_OR_RETURN(const std::filesystem::path path, storage::recording_path(kAutosaveName));
    const std::string text = json::serialize_recording_pretty(recording);
    KORVEL_TRY(storage::save_recording_file(path, text));
    return path;
}

}  // namespace korvel
