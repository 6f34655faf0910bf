#include "app/commands/storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "core/base/mutex.hpp"
#include "json/utf8.hpp"

namespace korvel::storage {

namespace fs = std::filesystem;

namespace {

// Below HOME, unless set_data_dir put the data folder elsewhere.
constexpr std::string_view kDataDirBelowHome = "Library/Application Support/Korvel";
// Below the data folder.
constexpr std::string_view kRecordingsDir = "recordings";
constexpr std::string_view kImagesDir = "Images";

// Set once at start, before other threads run (set_data_dir); read-only afterwards.
std::optional<fs::path>& data_dir_override() {
    static std::optional<fs::path> dir;
    return dir;
}

// The system's error `error` as the page shows it.
CommandError os_failure(int error) { return CommandError(os_error_text(error)); }

// Decodes one UTF-8 sequence of valid text at text[i]; advances i.
char32_t decode(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    std::size_t bad = 0;
    const int n = json::utf8::sequence(text, i, bad);
    if (n == 0) {  // not expected for text that came through the JSON reader; skip the byte
        ++i;
        return 0xFFFD;
    }
    char32_t cp = lead & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (byte(i + static_cast<std::size_t>(k)) & 0x3F);
    i += static_cast<std::size_t>(n);
    return cp;
}

// The text with every invalid sequence replaced by one U+FFFD.
std::string lossy_utf8(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            out += text[i++];
            continue;
        }
        std::size_t bad = 0;
        const int n = json::utf8::sequence(text, i, bad);
        if (n > 0) {
            out.append(text.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            out += "\xEF\xBF\xBD";
            i = bad > i ? bad : i + 1;
        }
    }
    return out;
}

// A value as a quoted, escaped text: printable characters as they are, invalid bytes as \xNN.
std::string quoted(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (std::size_t i = 0; i < value.size();) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c >= 0x80) {
            std::size_t bad = 0;
            const int n = json::utf8::sequence(value, i, bad);
            if (n > 0) {
                out.append(value.substr(i, static_cast<std::size_t>(n)));
                i += static_cast<std::size_t>(n);
            } else {
                const std::size_t end = bad > i ? bad : i + 1;
                for (; i < end && i < value.size(); ++i) {
                    const auto b = static_cast<unsigned char>(value[i]);
                    out += "\\x";
                    out += kHex[b >> 4];
                    out += kHex[b & 0xF];
                }
            }
            continue;
        }
        ++i;
        switch (c) {
            case '\0': out += "\\0"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\'': out += "\\'"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u{";
                    if (c >= 0x10) out += "0123456789abcdef"[c >> 4];
                    out += "0123456789abcdef"[c & 0xF];
                    out += "}";
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += "\"";
    return out;
}

Result<fs::path, CommandError> home() {
    const char* value = std::getenv("HOME");
    if (value == nullptr) return CommandError("environment variable not found");
    if (!json::utf8::valid(value))
        return CommandError("environment variable was not valid unicode: " + quoted(value));
    return fs::path(value);
}

bool is_dir(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p: a folder that exists already is no failure; anything else in its place is.
Result<void, CommandError> create_dir_all(const fs::path& path) {
    if (path.empty()) return {};
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    int error = errno;
    if (error != ENOENT) {
        if (is_dir(path)) return {};
        return os_failure(error);
    }
    const fs::path parent = path.parent_path();
    if (parent.empty() || parent == path) return os_failure(error);
    KORVEL_TRY(create_dir_all(parent));
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    error = errno;
    if (is_dir(path)) return {};
    return os_failure(error);
}

// ---- Temporary files of saves ----
//
// A save writes ".k<pid>.<n>.tmp" (pid and n in hex: at most 31 bytes, so the temporary name
// never limits how long the final name may be) and renames it into place. One left behind by
// a crash is removed the first time this process opens its folder; so are those of the older
// form ".<final name>.<pid>.<n>.tmp". Only when their writer has gone or they are more than an
// hour old: another running instance may be writing one right now.

constexpr auto kStaleAfter = std::chrono::hours(1);

bool hex_digits(std::string_view s, std::size_t max) {
    return !s.empty() && s.size() <= max && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool decimal_digits(std::string_view s) {
    return !s.empty() && s.size() <= 19 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The writer's process id when `name` is a save's temporary file of either form.
std::optional<pid_t> temporary_writer(std::string_view name) {
    if (name.size() < 6 || name.front() != '.' || !name.ends_with(".tmp")) return std::nullopt;
    std::string_view rest = name.substr(1, name.size() - 5);  // without the leading "." and ".tmp"
    const auto last_dot = rest.rfind('.');
    if (last_dot == std::string_view::npos) return std::nullopt;
    const std::string_view counter = rest.substr(last_dot + 1);
    rest = rest.substr(0, last_dot);
    if (rest.starts_with('k') && rest.find('.') == std::string_view::npos) {
        const std::string_view pid = rest.substr(1);
        if (!hex_digits(counter, 16) || !hex_digits(pid, 8)) return std::nullopt;
        return static_cast<pid_t>(std::stoul(std::string(pid), nullptr, 16));
    }
    const auto pid_dot = rest.rfind('.');
    if (pid_dot == std::string_view::npos || pid_dot == 0) return std::nullopt;
    const std::string_view pid = rest.substr(pid_dot + 1);
    if (!decimal_digits(counter) || !decimal_digits(pid) || pid.size() > 10) return std::nullopt;
    return static_cast<pid_t>(std::stoul(std::string(pid)));
}

bool process_gone(pid_t pid) { return pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH); }

void remove_stale_temporaries(const fs::path& dir) {
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
    if (!listing) return;  // cleaning up is a courtesy: a folder that cannot be listed is left
    const auto now = std::chrono::system_clock::now();
    for (;;) {
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) break;
        const std::optional<pid_t> writer = temporary_writer(entry->d_name);
        if (!writer) continue;
        struct stat st{};
        if (::fstatat(::dirfd(listing.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode)) continue;
        const auto modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (process_gone(*writer) || now - modified > kStaleAfter) {
            ::unlinkat(::dirfd(listing.get()), entry->d_name, 0);
        }
    }
}

Mutex cleaned_mutex;
// The folders this process has cleaned of stale temporaries.
std::set<fs::path> cleaned GUARDED_BY(cleaned_mutex);

// Removes stale temporaries from `dir` the first time this process opens it.
void clean_once(const fs::path& dir) EXCLUDES(cleaned_mutex) {
    MutexLock lock(cleaned_mutex);
    if (!cleaned.insert(dir).second) return;
    remove_stale_temporaries(dir);
}

// A folder below the data folder ("" for the data folder itself), created.
Result<fs::path, CommandError> created(std::string_view relative) {
    KORVEL_ASSIGN_OR_RETURN(const fs::path base, data_dir_path());
    fs::path dir = relative.empty() ? base : base / fs::path(relative);
    KORVEL_TRY(create_dir_all(dir));
    clean_once(dir);
    return dir;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

Result<void, CommandError> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Flushes the `size` bytes just written to `fd` to the disk, within `limits`. A long file is
// flushed in pieces, the next piece's writing started before this one's is waited for, so that
// the limits are looked at every few tens of milliseconds of a fast disk (a second or so of a slow one).
Result<void, CommandError> flush_within(int fd, std::size_t size, const FlushLimits& limits) {
    constexpr std::size_t kPiece = std::size_t{16} << 20;
    const bool limited = limits.flush_until.has_value() || limits.abandon;
    if (limited) {
        const auto piece_at = [](std::size_t at) { return static_cast<off_t>(at); };
        for (std::size_t at = 0; at < size; at += kPiece) {
            if (limits.abandon && limits.abandon()) return CommandError(std::string(kSaveAbandoned));
            // The rest goes on its way without us.
            if (limits.flush_until && std::chrono::steady_clock::now() >= *limits.flush_until) return {};
            if (at + kPiece < size)
                ::sync_file_range(fd, piece_at(at + kPiece), kPiece, SYNC_FILE_RANGE_WRITE);
            const unsigned wait =
                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
            if (::sync_file_range(fd, piece_at(at), kPiece, wait) != 0) break;  // fsync below does it all
        }
        if (limits.abandon && limits.abandon()) return CommandError(std::string(kSaveAbandoned));
        if (limits.flush_until && std::chrono::steady_clock::now() >= *limits.flush_until) return {};
    }
    // The file's last pieces and its size and times.
    if (::fsync(fd) != 0) return os_failure(errno);
    return {};
}

// Writes the text `produce` makes to the new file `temp`, flushes it to the disk and renames it
// to `path`.
Result<void, CommandError> write_and_rename(const fs::path& temp, const fs::path& path,
                                            const TextProducer& produce, const FlushLimits& limits = {}) {
    Fd file{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)};
    if (file.fd < 0) return os_failure(errno);
    std::size_t size = 0;
    Result<void, CommandError> written;
    // A save given up stops its producer at once, by way of this.
    struct Abandoned {};
    try {
        produce([&](std::string_view piece) {
            if (limits.abandon && limits.abandon()) throw Abandoned{};
            if (!written) return;  // the first failure stands; the rest is not written
            written = write_all(file.fd, piece);
            size += piece.size();
        });
    } catch (const Abandoned&) {
        return CommandError(std::string(kSaveAbandoned));
    }
    KORVEL_TRY(written);
    KORVEL_TRY(flush_within(file.fd, size, limits));
    const int fd = std::exchange(file.fd, -1);
    if (::close(fd) != 0) return os_failure(errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) return os_failure(errno);
    return {};
}

// The name's extension and stem as file names have them: "a.b.json" is "a.b" and "json";
// ".json" has no extension.
bool json_stem(std::string_view name, std::string_view& stem) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name == "..") return false;
    if (name.substr(dot + 1) != "json") return false;
    stem = name.substr(0, dot);
    return true;
}

}  // namespace

std::string os_error_text(int error) {
    char buffer[256];
    const char* text = ::strerror_r(error, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(error) + ")";
}

std::string sanitize_recording_name(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t start = i;
        const char32_t cp = decode(name, i);
        const auto c = static_cast<UChar32>(cp);
        const int type = u_charType(c);
        const bool keep = cp == '-' || cp == '_' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
                          type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
        if (keep) out.append(name.substr(start, i - start));
    }
    return out;
}

void set_data_dir(fs::path dir) { data_dir_override() = std::move(dir); }

Result<fs::path, CommandError> data_dir_path() {
    if (data_dir_override()) return *data_dir_override();
    KORVEL_ASSIGN_OR_RETURN(const fs::path base, home());
    return base / fs::path(kDataDirBelowHome);
}

Result<fs::path, CommandError> data_dir() { return created(""); }

Result<fs::path, CommandError> recordings_dir() { return created(kRecordingsDir); }

Result<fs::path, CommandError> images_dir() { return created(kImagesDir); }

Result<fs::path, CommandError> library_path(std::string_view list) {
    if (list != "pattern-sets" && list != "positions")
        return CommandError("unknown list " + json::utf8::quoted_input(list));
    KORVEL_ASSIGN_OR_RETURN(const fs::path dir, data_dir());
    return dir / (std::string(list) + ".json");
}

Result<fs::path, CommandError> scenarios_dir() {
    KORVEL_ASSIGN_OR_RETURN(const fs::path dir, data_dir());
    return dir / "Scenarios";
}

Result<fs::path, CommandError> exams_dir() {
    KORVEL_ASSIGN_OR_RETURN(const fs::path base, data_dir());
    const fs::path dir = base / "Exams";
    KORVEL_TRY(create_dir_all(dir));
    clean_once(dir);
    return dir;
}

namespace {

// "<filtered name>.json" in `dir`: refused when the filtered name is empty or too long there.
Result<fs::path, CommandError> json_file_in(const fs::path& dir, std::string_view name) {
    const std::string filtered = sanitize_recording_name(name);
    if (filtered.empty()) return CommandError(Message("door.recording_name_empty"));
    const std::string file = filtered + ".json";
    errno = 0;
    const long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    if (file.size() > static_cast<std::size_t>(limit > 0 ? limit : 255))
        return CommandError(Message("door.recording_name_long"));
    return dir / file;
}

}  // namespace

Result<fs::path, CommandError> exam_path(std::string_view name) {
    if (sanitize_recording_name(name).empty()) return CommandError(Message("door.recording_name_empty"));
    KORVEL_ASSIGN_OR_RETURN(const fs::path dir, exams_dir());
    return json_file_in(dir, name);
}

Result<std::vector<std::string>, CommandError> json_files(const fs::path& dir) {
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
    if (!listing) {
        if (errno == ENOENT) return std::vector<std::string>{};
        return os_failure(errno);
    }
    std::vector<std::string> names;
    for (;;) {
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) break;
        std::string_view stem;
        if (json_stem(entry->d_name, stem)) names.emplace_back(entry->d_name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

Result<fs::path, CommandError> recording_path(std::string_view name) {
    const std::string filtered = sanitize_recording_name(name);
    if (filtered.empty()) return CommandError(Message("door.recording_name_empty"));
    KORVEL_ASSIGN_OR_RETURN(const fs::path dir, recordings_dir());
    const std::string file = filtered + ".json";
    errno = 0;
    const long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    if (file.size() > static_cast<std::size_t>(limit > 0 ? limit : 255))
        return CommandError(Message("door.recording_name_long"));
    return dir / file;
}

Result<std::optional<std::string>, CommandError> read_text(const fs::path& path, Missing missing,
                                                           Links links) {
    // Opened without waiting, and read only when it is a regular file: a FIFO or a device
    // under a saved name would otherwise hold the caller for as long as it likes.
    const int no_follow = links == Links::refuse ? O_NOFOLLOW : 0;
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | no_follow)};
    if (file.fd < 0) {
        if (errno == ENOENT && missing == Missing::none) return std::optional<std::string>();
        if (errno == ELOOP && links == Links::refuse) return CommandError(Message("door.no_symlinks"));
        return os_failure(errno);
    }
    struct stat st{};
    if (::fstat(file.fd, &st) != 0) return os_failure(errno);
    if (S_ISDIR(st.st_mode)) return os_failure(EISDIR);
    if (!S_ISREG(st.st_mode)) return CommandError(Message("door.not_regular_file"));
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (!json::utf8::valid(text)) return CommandError("stream did not contain valid UTF-8");
    return std::optional<std::string>(std::move(text));
}

namespace {

Result<void, CommandError> replace_file_within(const fs::path& path, const TextProducer& produce,
                                               const FlushLimits& limits) {
    static std::atomic<std::uint64_t> counter{0};
    char name[40];
    std::snprintf(name, sizeof name, ".k%x.%llx.tmp", static_cast<unsigned>(::getpid()),
                  static_cast<unsigned long long>(counter.fetch_add(1)));
    const fs::path temp = path.parent_path() / name;
    Result<void, CommandError> written = write_and_rename(temp, path, produce, limits);
    // A failed replacement leaves the old file as it was and no temporary behind.
    if (!written) ::unlink(temp.c_str());
    return written;
}

// The whole of `bytes` as one piece.
TextProducer whole(std::string_view bytes) {
    return [bytes](const std::function<void(std::string_view)>& put) { put(bytes); };
}

}  // namespace

Result<void, CommandError> replace_file(const fs::path& path, std::string_view bytes) {
    return replace_file_within(path, whole(bytes), {});
}

namespace {

// The file this process last wrote as its autosave, as the file system tells files apart.
struct WrittenFile {
    dev_t device = 0;
    ino_t inode = 0;
};

Mutex autosave_mutex;
// The autosaves this process wrote, by file name.
std::map<std::string, WrittenFile> autosaves_written GUARDED_BY(autosave_mutex);

bool same_file(const struct stat& st, const WrittenFile& f) {
    return st.st_dev == f.device && st.st_ino == f.inode;
}

// "-<yyyymmdd>-<hhmmss>" of a modification time, in local time.
std::string time_suffix(const timespec& modified) {
    std::tm local{};
    const std::time_t seconds = modified.tv_sec;
    ::localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "-%Y%m%d-%H%M%S", &local);
    return text;
}

// Renames the autosave at `path` to a name of its own unless it is the file this process
// wrote; the new stem, or nothing when nothing was kept.
Result<std::optional<std::string>, CommandError> keep_unless_ours(const fs::path& path)
    REQUIRES(autosave_mutex) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return os_failure(errno);
    }
    const auto written = autosaves_written.find(path.filename().string());
    if (written != autosaves_written.end() && same_file(st, written->second))
        return std::optional<std::string>();
    const std::string stem = path.stem().string() + time_suffix(st.st_mtim);
    for (int n = 1; n < 1000; ++n) {
        const std::string name = n == 1 ? stem : stem + "-" + std::to_string(n);
        const fs::path kept = path.parent_path() / (name + ".json");
        // Never onto an existing file: each kept autosave keeps its own.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) == 0) {
            return std::optional<std::string>(name);
        }
        if (errno == ENOENT) return std::optional<std::string>();  // gone meanwhile: nothing to keep
        if (errno != EEXIST) return os_failure(errno);
    }
    return os_failure(EEXIST);
}

bool is_autosave(const fs::path& path) {
    const std::string name = path.filename().string();
    return name == std::string(kAutosaveName) + ".json" || name == std::string(kStopAutosaveName) + ".json";
}

}  // namespace

Result<void, CommandError> save_recording_file(const fs::path& path, std::string_view bytes,
                                               const FlushLimits& limits) {
    return save_recording_file(path, whole(bytes), limits);
}

Result<void, CommandError> save_recording_file(const fs::path& path, const TextProducer& produce,
                                               const FlushLimits& limits) {
    if (!is_autosave(path)) return replace_file_within(path, produce, limits);
    MutexLock lock(autosave_mutex);
    KORVEL_TRY(keep_unless_ours(path));
    KORVEL_TRY(replace_file_within(path, produce, limits));
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0)
        autosaves_written[path.filename().string()] = WrittenFile{st.st_dev, st.st_ino};
    return {};
}

Result<std::vector<std::string>, CommandError> keep_foreign_autosave() {
    KORVEL_ASSIGN_OR_RETURN(const fs::path dir, recordings_dir());
    MutexLock lock(autosave_mutex);
    std::vector<std::string> kept;
    for (const std::string_view name : {kAutosaveName, kStopAutosaveName}) {
        KORVEL_ASSIGN_OR_RETURN(const std::optional<std::string> stem,
                                keep_unless_ours(dir / (std::string(name) + ".json")));
        if (stem) kept.push_back(*stem);
    }
    return kept;
}

Result<void, CommandError> check_data_dir_writable() {
    KORVEL_ASSIGN_OR_RETURN(const fs::path dir, data_dir());
    static std::atomic<std::uint64_t> counter{0};
    char name[40];
    // The form of a save's temporary file, so that one left by a crash is cleaned up as well.
    std::snprintf(name, sizeof name, ".k%x.%llx.tmp", static_cast<unsigned>(::getpid()),
                  static_cast<unsigned long long>(counter.fetch_add(1) | (1ULL << 60)));
    const fs::path probe = dir / name;
    Fd file{::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    if (file.fd < 0) return os_failure(errno);
    Result<void, CommandError> written = write_all(file.fd, "ready\n");
    ::unlink(probe.c_str());
    return written;
}

Result<std::vector<std::string>, CommandError> recording_names(const fs::path& dir) {
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
    if (!listing) return os_failure(errno);
    struct Entry {
        std::string stem;
        std::optional<timespec> modified;
    };
    std::vector<Entry> entries;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) break;  // the end, or an entry that cannot be read: stop there
        std::string_view stem;
        if (!json_stem(entry->d_name, stem)) continue;
        Entry e{lossy_utf8(stem), std::nullopt};
        struct stat st{};
        if (::fstatat(::dirfd(listing.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            e.modified = st.st_mtim;
        }
        entries.push_back(std::move(e));
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (!a.modified || !b.modified) return a.modified.has_value() && !b.modified.has_value();
        if (a.modified->tv_sec != b.modified->tv_sec) return a.modified->tv_sec > b.modified->tv_sec;
        return a.modified->tv_nsec > b.modified->tv_nsec;
    });
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (auto& e : entries) names.push_back(std::move(e.stem));
    return names;
}

}  // namespace korvel::storage
