#pragma once
// A tar archive (POSIX ustar): regular files only, each with its path and bytes, mode 0644 and
// the given time. Paths longer than 100 bytes are split into the header's prefix and name; a path
// that cannot be split is shortened. Written in memory, or handed piece by piece to a sink as
// each file is added, so that a large archive is never held whole.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace korvel::console {

// Takes the archive's next bytes; false when they can no longer go anywhere (the reader gone).
using TarSink = std::function<bool(std::string_view bytes)>;

class TarWriter {
public:
    // In memory, for finish().
    explicit TarWriter(std::int64_t mtime) : mtime_(mtime) {}
    // Straight to `sink`: once it has refused, every later piece is dropped and ok() is false.
    TarWriter(std::int64_t mtime, TarSink sink) : mtime_(mtime), sink_(std::move(sink)) {}

    void add(std::string_view path, std::string_view bytes);
    // The archive with its two closing zero blocks (empty when written to a sink); the writer is
    // empty afterwards.
    std::string finish();
    // Whether every byte so far reached the sink (always so in memory).
    bool ok() const { return ok_; }

private:
    void put(std::string_view bytes);

    std::int64_t mtime_;
    TarSink sink_;
    bool ok_ = true;
    std::string out_;
};

}  // namespace korvel::console
