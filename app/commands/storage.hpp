#pragma once
// The data directory (below HOME, or where the server is told) with the page's two saved lists
// and the recording files.
// Failures are a CommandError with the text the page shows: the system's error text ending
// in " (os error N)", or one of the fixed texts below.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/command_error.hpp"
#include "core/base/result.hpp"

namespace korvel::storage {

// "<the system's description> (os error <n>)".
std::string os_error_text(int error);

// The name with only its letters and numbers (in Unicode's sense), "-" and "_" kept.
std::string sanitize_recording_name(std::string_view name);

// Puts the data folder at `dir` (an absolute path) for the rest of the process instead of below
// HOME: the server's --data-dir or KORVEL_DATA_DIR. Called once at start, before any other
// thread uses this module; the desktop program never calls it.
void set_data_dir(std::filesystem::path dir);

// The data folder, not created: the folder set above, else HOME + "Library/Application
// Support/Korvel". Every folder and file of this module lies in it.
Result<std::filesystem::path, CommandError> data_dir_path();

// The data folder, its "recordings" folder and its "Images" folder (saved images); each is
// created with its missing parents at every call. The first call for a folder in this process
// also removes the temporary files that saves left there when their process died (or that are
// more than an hour old).
Result<std::filesystem::path, CommandError> data_dir();
Result<std::filesystem::path, CommandError> recordings_dir();
Result<std::filesystem::path, CommandError> images_dir();

// Whether a file can be created in the data folder now: one is written and removed again.
Result<void, CommandError> check_data_dir_writable();

// The data directory's "Scenarios" folder, where an instructor puts scenario files. It is not
// created: a folder that is not there holds no scenarios.
Result<std::filesystem::path, CommandError> scenarios_dir();
// The data directory's "Exams" folder with the saved exam results, created like the others.
Result<std::filesystem::path, CommandError> exams_dir();
// "<filtered name>.json" in the exams folder, filtered and refused as a recording's name is.
Result<std::filesystem::path, CommandError> exam_path(std::string_view name);

// The names of the "*.json" files in `dir`, in byte order; none when the folder is missing.
Result<std::vector<std::string>, CommandError> json_files(const std::filesystem::path& dir);

// "<list>.json" in the data directory; only "pattern-sets" and "positions" are lists.
Result<std::filesystem::path, CommandError> library_path(std::string_view list);
// "<filtered name>.json" in the recordings folder; an empty filtered name is refused before
// HOME is read, one longer than the folder's file system can hold with "记录名太长".
Result<std::filesystem::path, CommandError> recording_path(std::string_view name);

enum class Missing { none, error };
// Whether a symbolic link at the path is followed. The folders an instructor fills (Scenarios,
// Exams) refuse them: a link placed there must not make the program read, and quote, a file
// elsewhere.
enum class Links { follow, refuse };
// The whole file as UTF-8 text. A missing file is nothing with Missing::none, and the
// system's error otherwise. Only a regular file is read: a directory is the system's "Is a
// directory", anything else (a FIFO, a device, a socket) "只能读取普通文件", neither waited for.
Result<std::optional<std::string>, CommandError> read_text(const std::filesystem::path& path, Missing missing,
                                                           Links links = Links::follow);

// Replaces the whole file with `bytes` through a temporary file in the same folder (a short
// name of a fixed form, never ending in ".json") renamed into place: a reader, a crash or a second save of the same
// file never sees a truncated or mixed file.
Result<void, CommandError> replace_file(const std::filesystem::path& path, std::string_view bytes);

// The name the page's autosave and the server's own save the running session under.
inline constexpr std::string_view kAutosaveName = "自动保存";
// The name earlier servers saved the session under when stopped: such a file is still kept
// aside as a foreign autosave, never written again.
inline constexpr std::string_view kStopAutosaveName = "autosave";

// How long a save waits for its bytes to reach the disk. Without limits it waits for all of them
// before the file takes its place. With `flush_until` it flushes piece by piece until that
// instant and then puts the file in place with the rest on its way: the system writes it on after
// the process has ended, and only a machine that loses its power in those seconds loses it (the
// server's stop, which must end in time however slow the disk). `abandon`, asked between pieces,
// gives the save up: the old file stays as it was, the temporary is removed, and the save fails
// with kSaveAbandoned.
struct FlushLimits {
    std::optional<std::chrono::steady_clock::time_point> flush_until;
    std::function<bool()> abandon;
};
inline constexpr std::string_view kSaveAbandoned = "save given up";

// Writes a recording file as `replace_file` does, except that an autosave (either name above)
// never replaces an autosave this process did not write itself (a crashed session's, an earlier
// server's, or another instance's): that one is first kept under a name of its own (see
// `keep_foreign_autosave`).
Result<void, CommandError> save_recording_file(const std::filesystem::path& path, std::string_view bytes,
                                               const FlushLimits& limits = {});
// The same for a text made piece by piece: `produce` hands each piece to the function it is given,
// which writes it to the file at once (a long recording's text is never held whole).
using TextProducer = std::function<void(const std::function<void(std::string_view)>& put)>;
Result<void, CommandError> save_recording_file(const std::filesystem::path& path, const TextProducer& produce,
                                               const FlushLimits& limits = {});

// Keeps each autosave in the recordings folder that this process did not write: renamed to
// "自动保存-<date>-<time>" (or "autosave-<date>-<time>") of its last write (local time; "-2", "-3",
// ... added when that name is taken), so that it stays listed, with its time, beside the new
// session's. The new names, none when there was nothing to keep. The program calls it at start,
// before the new session's first autosave.
Result<std::vector<std::string>, CommandError> keep_foreign_autosave();

// The stems of the "*.json" entries of `dir`, newest first, entries without a time last.
Result<std::vector<std::string>, CommandError> recording_names(const std::filesystem::path& dir);

}  // namespace korvel::storage
