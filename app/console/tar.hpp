#pragma once
// A tar archive (POSIX ustar) written in memory: regular files only, each with its path and
// bytes, mode 0644 and the given time. Paths longer than 100 bytes are split into the header's
// prefix and name; a path that cannot be split is shortened.

#include <cstdint>
#include <string>
#include <string_view>

namespace korvel::console {

class TarWriter {
public:
    explicit TarWriter(std::int64_t mtime) : mtime_(mtime) {}
    void add(std::string_view path, std::string_view bytes);
    // The archive with its two closing zero blocks; the writer is empty afterwards.
    std::string finish();

private:
    std::int64_t mtime_;
    std::string out_;
};

}  // namespace korvel::console
