/*
 * Keeps the program's files under $HOME: the data folder and its recordings folder, created on
 * demand, with one JSON file per named list and per recording. Files are read whole and must be
 * valid UTF-8. replace_file writes through a temporary file that is synced and then renamed over
 * the target. recording_names lists the recordings folder newest first. Every OS failure becomes a
 * CommandError through fail_os, carrying the strerror text and the errno number.
 */
#include "app/storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

#include "app/commands.hpp"
#include "json/utf8.hpp"

namespace korvel::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDataDir = "Library/Application Support/Korvel";
constexpr std::string_view kRecordingsDir = "Library/Application Support/Korvel/recordings";

[[noreturn]] void fail_os(int error) { throw CommandError(os_error_text(error)); }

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
    // Keeps the lead byte's payload bits, then shifts in six bits per continuation byte: for C3
    // A9, 0xC3 & 0x1F is 3, and (3 << 6) | (0xA9 & 0x3F) is 0xE9.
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
            // When sequence sets bad past i, the whole run up to bad becomes one replacement;
            // otherwise a single byte is skipped, so the loop always advances.
            i = bad > i ? bad : i + 1;
        }
    }
    return out;
}

// A value as a quoted, escaped text: printable characters as they are, invalid bytes as \xNN.
std::string quoted(std::string_view value) {
    // Used for error text: valid multibyte sequences pass through unchanged, and each byte of an
    // invalid run is shown in uppercase hex, so a lone 0xFF becomes \xFF.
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

fs::path home() {
    const char* value = std::getenv("HOME");
    // An unset HOME, or one that is not valid UTF-8, stops every path lookup in this file with an
    // error.
    if (value == nullptr) throw CommandError("environment variable not found");
    if (!json::utf8::valid(value)) throw CommandError("environment variable was not valid unicode: " + quoted(value));
    return fs::path(value);
}

bool is_dir(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p: a folder that exists already is no failure; anything else in its place is.
void create_dir_all(const fs::path& path) {
    if (path.empty()) return;
    // The common case comes first: one mkdir and done. Recursion happens only when mkdir fails
    // with ENOENT, meaning a parent is missing.
    if (::mkdir(path.c_str(), 0777) == 0) return;
    int error = errno;
    if (error != ENOENT) {
        // For any other error, such as EEXIST, a folder already in place counts as success;
        // anything else in its place is thrown.
        if (is_dir(path)) return;
        fail_os(error);
    }
    const fs::path parent = path.parent_path();
    // The root or an empty parent cannot be created, and this stops the recursion with the
    // original error.
    if (parent.empty() || parent == path) fail_os(error);
    create_dir_all(parent);
    if (::mkdir(path.c_str(), 0777) == 0) return;
    error = errno;
    // Another process may create the folder between the two mkdir calls, so a failure here is
    // still success if a folder now exists.
    if (is_dir(path)) return;
    fail_os(error);
}

fs::path created(std::string_view relative) {
    fs::path dir = home() / fs::path(relative);
    create_dir_all(dir);
    return dir;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail_os(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The name's extension and stem as file names have them: "a.b.json" is "a.b" and "json";
// ".json" has no extension.
bool json_stem(std::string_view name, std::string_view& stem) {
    // Splits at the last dot: "a.b.json" gives the stem "a.b", while ".json" (dot at 0) and
    // "notes.txt" are rejected.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name == "..") return false;
    if (name.substr(dot + 1) != "json") return false;
    stem = name.substr(0, dot);
    return true;
}

}  // namespace

std::string os_error_text(int error) {
    char buffer[256];
    // This is the GNU strerror_r, which returns the text and may point to a static string rather
    // than buffer, so its return value is what gets used.
    const char* text = ::strerror_r(error, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(error) + ")";
}

std::string sanitize_recording_name(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t start = i;
        const char32_t cp = decode(name, i);
        const auto c = static_cast<UChar32>(cp);
        // Keeps '-', '_', alphabetic characters and numbers by their ICU properties; spaces, dots
        // and slashes are dropped. So "Run 1/a.b" becomes "Run1ab", and a name cannot point
        // outside the recordings folder.
        const int type = u_charType(c);
        const bool keep = cp == '-' || cp == '_' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
                          type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER ||
                          type == U_OTHER_NUMBER;
        if (keep) out.append(name.substr(start, i - start));
    }
    return out;
}

fs::path data_dir() { return created(kDataDir); }

fs::path recordings_dir() { return created(kRecordingsDir); }

fs::path library_path(std::string_view list) {
    if (list != "pattern-sets" && list != "positions") throw CommandError("unknown list " + std::string(list));
    return data_dir() / (std::string(list) + ".json");
}

fs::path recording_path(std::string_view name) {
    const std::string filtered = sanitize_recording_name(name);
    // A name made only of dropped characters, such as "../", leaves nothing and is refused.
    if (filtered.empty()) throw CommandError("记录名不能为空");
    return recordings_dir() / (filtered + ".json");
}

std::optional<std::string> read_text(const fs::path& path, Missing missing) {
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        // Only an absent file with Missing::none gives nullopt; other modes, and every other open
        // error, throw.
        if (errno == ENOENT && missing == Missing::none) return std::nullopt;
        fail_os(errno);
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail_os(errno);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (!json::utf8::valid(text)) throw CommandError("stream did not contain valid UTF-8");
    return text;
}

void replace_file(const fs::path& path, std::string_view bytes) {
    // The process id plus a per-process counter keep temporary names distinct. For example,
    // "positions.json" written first in process 42 goes through ".positions.json.42.0.tmp" beside
    // it, so the rename stays within one folder.
    static std::atomic<unsigned long> counter{0};
    const fs::path temp =
        path.parent_path() / ("." + path.filename().string() + "." + std::to_string(::getpid()) + "." +
                              std::to_string(counter.fetch_add(1)) + ".tmp");
    // Any failure below removes the temporary file and rethrows; the target changes only through
    // the final rename.
    try {
        Fd file{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)};
        if (file.fd < 0) fail_os(errno);
        write_all(file.fd, bytes);
        // The data is synced before the rename publishes it, so the target is not replaced by a
        // file whose bytes never reached the disk.
        if (::fsync(file.fd) != 0) fail_os(errno);
        // Taking the descriptor out of Fd lets a close error be reported without the destructor
        // closing it a second time.
        const int fd = std::exchange(file.fd, -1);
        if (::close(fd) != 0) fail_os(errno);
        if (::rename(temp.c_str(), path.c_str()) != 0) fail_os(errno);
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
}

std::vector<std::string> recording_names(const fs::path& dir) {
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
    if (!listing) fail_os(errno);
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
        struct stat st {};
        // Works relative to the listing's own descriptor and without following links, so a
        // symbolic link reports its own time; an entry whose stat fails keeps no time.
        if (::fstatat(::dirfd(listing.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            e.modified = st.st_mtim;
        }
        entries.push_back(std::move(e));
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        // Orders newest first, by seconds and then nanoseconds. Entries without a time go last,
        // and stable_sort keeps readdir order among equal entries.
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
