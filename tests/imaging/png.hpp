/*
 * Turns a row-major buffer of grey bytes into PNG file bytes and writes them to disk:
 * write_png_gray calls encode_png_gray, which prefixes each row with a filter byte, wraps the rows
 * in a zlib stream of stored blocks, and frames the result as IHDR, IDAT and IEND chunks.
 * put_chunk builds each chunk from put_u32 and png_crc. The only state shared between calls is the
 * CRC table, built once.
 */
#pragma once
// A minimal 8-bit greyscale PNG writer for looking at test images: the pixel rows go into
// stored (uncompressed) deflate blocks, so no compression library is needed.

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace korvel::test_png {

inline std::uint32_t png_crc(const std::uint8_t* data, std::size_t n, std::uint32_t crc = 0xFFFFFFFFu) {
    // Built on the first call only, since a function-local static is initialised once; entry i is
    // the CRC register after shifting byte value i through eight rounds.
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    // Returns the running register without the final inversion, so a caller can pass it back in to
    // continue over more data; put_chunk applies the inversion itself.
    for (std::size_t i = 0; i < n; ++i) crc = table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
    return crc;
}

// Most significant byte first, as PNG lengths, sizes and CRCs require: 64 becomes 00 00 00 40.
inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

inline void put_chunk(std::vector<std::uint8_t>& out, const char* type,
                      const std::vector<std::uint8_t>& data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    // The CRC covers the type and data but not the length, so it starts just past the length
    // field.
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put_u32(out, png_crc(out.data() + start, out.size() - start) ^ 0xFFFFFFFFu);
}

// The PNG file bytes of a greyscale image, rows from the top.
inline std::vector<std::uint8_t> encode_png_gray(std::uint32_t width, std::uint32_t height,
                                                 const std::vector<std::uint8_t>& pixels) {
    // Raw scanlines, each behind filter byte 0.
    std::vector<std::uint8_t> raw;
    // Each scanline takes width + 1 bytes; a 64 by 48 image gives 65 * 48 = 3120.
    raw.reserve((static_cast<std::size_t>(width) + 1) * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        raw.push_back(0);
        // Assumes pixels holds at least width * height bytes, one row after another.
        const auto row = pixels.begin() + static_cast<std::ptrdiff_t>(y) * width;
        raw.insert(raw.end(), row, row + width);
    }

    // zlib stream of stored blocks, then the Adler-32 of the raw data.
    std::vector<std::uint8_t> z{0x78, 0x01};
    std::size_t pos = 0;
    // The do-while always emits at least one block, so an empty image still gets a final block of
    // length 0.
    do {
        // A stored block carries at most 65535 bytes; 3120 raw bytes fit in one block, which is
        // marked last.
        const std::size_t n = std::min<std::size_t>(raw.size() - pos, 65535);
        const bool last = pos + n == raw.size();
        z.push_back(last ? 1 : 0);
        // The length goes low byte first, then its ones' complement, also low byte first.
        z.push_back(static_cast<std::uint8_t>(n));
        z.push_back(static_cast<std::uint8_t>(n >> 8));
        z.push_back(static_cast<std::uint8_t>(~n));
        z.push_back(static_cast<std::uint8_t>(~n >> 8));
        z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(pos),
                 raw.begin() + static_cast<std::ptrdiff_t>(pos + n));
        pos += n;
    } while (pos < raw.size());
    // The checksum runs over the raw scanlines, filter bytes included, and is stored big-endian
    // with b in the high half.
    std::uint32_t a = 1, b = 0;
    for (std::uint8_t byte : raw) {
        a = (a + byte) % 65521u;
        b = (b + a) % 65521u;
    }
    put_u32(z, (b << 16) | a);

    std::vector<std::uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> header;
    put_u32(header, width);
    put_u32(header, height);
    header.insert(header.end(), {8, 0, 0, 0, 0});  // 8-bit grey, deflate, no filter, no interlace
    put_chunk(out, "IHDR", header);
    put_chunk(out, "IDAT", z);
    put_chunk(out, "IEND", {});
    return out;
}

inline bool write_png_gray(const std::string& path, std::uint32_t width, std::uint32_t height,
                           const std::vector<std::uint8_t>& pixels) {
    const std::vector<std::uint8_t> bytes = encode_png_gray(width, height, pixels);
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // True only if the stream is still good after opening and writing.
    return static_cast<bool>(file);
}

}  // namespace korvel::test_png
