/*
 * Writes ustar archives. Each add writes a 512-byte header, the file's bytes, and zeros up to the
 * next block. finish adds the two closing zero blocks. Every piece passes through put, which
 * appends to the in-memory string or hands it to the sink until the sink first refuses.
 */
#include "app/console/tar.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace korvel::console {

namespace {

constexpr std::size_t kBlock = 512;

// An octal number right-aligned in `width` bytes, ending in a NUL.
void put_octal(char* field, std::size_t width, std::uint64_t value) {
    // Fills width-1 digits, lowest last, with leading zeros. For example, width 8 and 0644 give
    // "0000644" and a NUL.
    field[width - 1] = '\0';
    for (std::size_t i = width - 1; i-- > 0;) {
        field[i] = static_cast<char>('0' + (value & 7u));
        value >>= 3;
    }
}

void put_text(char* field, std::size_t width, std::string_view text) {
    // An empty view may hold no pointer at all, which memcpy must not be given.
    if (!text.empty()) std::memcpy(field, text.data(), std::min(width, text.size()));
}

}  // namespace

void TarWriter::add(std::string_view path, std::string_view bytes) {
    std::array<char, kBlock> h{};
    // name[100] at 0, prefix[155] at 345: split at a '/' so that both fit.
    std::string_view name = path;
    std::string_view prefix;
    if (path.size() > 100) {
        // Takes the last '/' at or before index 155, so the prefix fits its 155 bytes; the cut is
        // dropped if the name after it would exceed 100.
        std::size_t cut = path.rfind('/', 155);
        while (cut != std::string_view::npos && path.size() - cut - 1 > 100) cut = std::string_view::npos;
        if (cut != std::string_view::npos) {
            prefix = path.substr(0, cut);
            name = path.substr(cut + 1);
        } else {
            // With no usable '/', only the last 100 bytes are kept as the name.
            name = path.substr(path.size() - 100);
        }
    }
    put_text(&h[0], 100, name);
    put_octal(&h[100], 8, 0644);
    put_octal(&h[108], 8, 0);
    put_octal(&h[116], 8, 0);
    put_octal(&h[124], 12, bytes.size());
    // A negative time is written as 0.
    put_octal(&h[136], 12, static_cast<std::uint64_t>(std::max<std::int64_t>(mtime_, 0)));
    // The checksum is summed with its own field as eight spaces, then written as six digits and a
    // NUL, leaving the eighth byte a space.
    std::memset(&h[148], ' ', 8);
    h[156] = '0';
    put_text(&h[257], 6, "ustar");
    put_text(&h[263], 2, "00");
    put_text(&h[345], 155, prefix);
    unsigned sum = 0;
    for (const char c : h) sum += static_cast<unsigned char>(c);
    put_octal(&h[148], 7, sum);
    put({h.data(), h.size()});
    put(bytes);
    static constexpr std::array<char, kBlock> zeros{};
    // Pads to a multiple of 512. For example, 700 bytes get 324 zeros, while 512 bytes and an
    // empty file get none.
    put({zeros.data(), (kBlock - bytes.size() % kBlock) % kBlock});
}

std::string TarWriter::finish() {
    static constexpr std::array<char, 2 * kBlock> zeros{};
    put({zeros.data(), zeros.size()});
    // With a sink, out_ never grew, so the string returned is empty.
    return std::move(out_);
}

void TarWriter::put(std::string_view bytes) {
    // Empty pieces are skipped, so the sink is never called with nothing.
    if (bytes.empty()) return;
    if (!sink_) {
        out_.append(bytes);
    } else if (ok_) {
        ok_ = sink_(bytes);
    }
}

}  // namespace korvel::console
