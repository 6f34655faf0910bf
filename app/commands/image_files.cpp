/*
 * Writes and reads 8-bit grey images as PNG and as TIFF, each with a description and a software
 * text, and encodes and decodes standard base64. Each decoder accepts only the layout its encoder
 * produces: PNG rows with filter byte 0, or one uncompressed TIFF strip. Anything else decodes to
 * nullopt. The byte-order helpers are shared by both formats, and zlib supplies the PNG deflate
 * and chunk checksums.
 */
#include "app/commands/image_files.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace korvel::image_files {

namespace {

// Stored as the Software text in both formats.
constexpr std::string_view kSoftware = "Korvel";

// ---- Byte order helpers ----

void put_be32(std::string& out, std::uint32_t v) {
    // Big-endian: highest byte first, as PNG lengths, sizes and checksums need.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFFu));
}

void put_le16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFFu));
    out.push_back(static_cast<char>((v >> 8) & 0xFFu));
}

void put_le32(std::string& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFFu));
}

std::uint32_t be32(std::string_view b, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(b[at + i]);
    return v;
}

// Reads n bytes little-endian, starting from the last one: the bytes 2A 00 give 42.
std::uint32_t le(std::string_view b, std::size_t at, std::size_t n) {
    std::uint32_t v = 0;
    for (std::size_t i = n; i-- > 0;) v = (v << 8) | static_cast<std::uint8_t>(b[at + i]);
    return v;
}

// ---- PNG ----

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

// The length field counts only the data, while the CRC covers the type and the data, as PNG
// requires.
void put_chunk(std::string& out, std::string_view type, std::string_view data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.append(type);
    out.append(data);
    const auto* p = reinterpret_cast<const Bytef*>(out.data() + start);
    put_be32(out, static_cast<std::uint32_t>(crc32(0, p, static_cast<uInt>(out.size() - start))));
}

// ---- TIFF tags ----

constexpr std::uint16_t kShort = 3;
// TIFF field type codes: the layout of a value follows from its type.
constexpr std::uint16_t kLong = 4;
constexpr std::uint16_t kAscii = 2;
constexpr std::uint16_t kRational = 5;

// One 12-byte TIFF directory entry.
struct Tag {
    std::uint16_t id;
    std::uint16_t type;
    std::uint32_t count;
    std::uint32_t value;  // the value itself, or the offset of values that do not fit
};

}  // namespace

std::string encode_png(const GreyImage& image, std::string_view description) {
    // Each row behind filter byte 0, then deflated.
    std::string raw;
    // Each row takes width + 1 bytes for its leading filter byte.
    raw.reserve(static_cast<std::size_t>(image.height) * (image.width + 1u));
    for (std::uint32_t y = 0; y < image.height; ++y) {
        raw.push_back('\0');
        const auto* row = image.pixels.data() + static_cast<std::size_t>(y) * image.width;
        raw.append(reinterpret_cast<const char*>(row), image.width);
    }
    // compressBound gives the worst-case deflated size; compress2 then shrinks packed_size to the
    // real length at level 6.
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packed_size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
              reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 6);
    packed.resize(packed_size);

    std::string out(kPngSignature);
    std::string header;
    put_be32(header, image.width);
    put_be32(header, image.height);
    header.append(std::string_view("\x08\x00\x00\x00\x00", 5));  // 8-bit grey, no interlace
    put_chunk(out, "IHDR", header);
    // A tEXt chunk is a keyword, a zero byte, then the text.
    put_chunk(out, "tEXt", std::string("Software") + '\0' + std::string(kSoftware));
    put_chunk(out, "tEXt", std::string("Description") + '\0' + std::string(description));
    put_chunk(out, "IDAT", packed);
    put_chunk(out, "IEND", {});
    return out;
}

// Walks the chunks in order and checks every chunk's CRC. It collects the IHDR size, the two texts
// and the IDAT data, and ignores other chunk types.
std::optional<ReadBack> decode_png(std::string_view b) {
    if (b.substr(0, 8) != kPngSignature) return std::nullopt;
    ReadBack out;
    std::string packed;
    std::size_t at = 8;
    // Twelve bytes is a chunk with no data: length, type and CRC. The loop stops when fewer
    // remain.
    while (at + 12 <= b.size()) {
        const std::uint32_t n = be32(b, at);
        if (at + 12 + n > b.size()) return std::nullopt;
        const std::string_view type = b.substr(at + 4, 4);
        const std::string_view data = b.substr(at + 8, n);
        const auto* p = reinterpret_cast<const Bytef*>(b.data() + at + 4);
        // The CRC covers n + 4 bytes starting at the type.
        if (crc32(0, p, static_cast<uInt>(n + 4)) != be32(b, at + 8 + n)) return std::nullopt;
        // An IHDR chunk of any other length is skipped, which leaves width and height at zero.
        if (type == "IHDR" && n == 13) {
            out.image.width = be32(data, 0);
            out.image.height = be32(data, 4);
            if (data.substr(8, 5) != std::string_view("\x08\x00\x00\x00\x00", 5)) return std::nullopt;
        } else if (type == "tEXt") {
            const std::size_t zero = data.find('\0');
            if (zero == std::string_view::npos) return std::nullopt;
            const std::string_view key = data.substr(0, zero);
            if (key == "Description") out.description = data.substr(zero + 1);
            if (key == "Software") out.software = data.substr(zero + 1);
        } else if (type == "IDAT") {
            // Image data may be split over several IDAT chunks, so their contents are joined
            // before inflating.
            packed.append(data);
        }
        at += 12 + n;
    }
    const std::size_t w = out.image.width;
    // The expected inflated size is (width + 1) × height: a 3 × 2 image gives 8 bytes. The data
    // must inflate to exactly that.
    std::string raw((w + 1) * out.image.height, '\0');
    uLongf raw_size = static_cast<uLongf>(raw.size());
    if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_size,
                   reinterpret_cast<const Bytef*>(packed.data()),
                   static_cast<uLong>(packed.size())) != Z_OK ||
        raw_size != raw.size()) {
        return std::nullopt;
    }
    for (std::size_t y = 0; y < out.image.height; ++y) {
        if (raw[y * (w + 1)] != '\0') return std::nullopt;  // only the filter we write
        const auto* row = reinterpret_cast<const std::uint8_t*>(raw.data() + y * (w + 1) + 1);
        out.image.pixels.insert(out.image.pixels.end(), row, row + w);
    }
    return out;
}

// Lays out the file in writing order: the pixels at offset 8, then the two texts, then the
// resolution. The directory comes last, and its offset is patched into the header at the end.
std::string encode_tiff(const GreyImage& image, std::string_view description) {
    // Little-endian header, then the pixels in one strip, the texts and the resolution, then
    // the one directory.
    std::string out = "II";
    put_le16(out, 42);
    put_le32(out, 0);  // the directory's offset, filled in below
    const auto pixels_at = static_cast<std::uint32_t>(out.size());
    out.append(reinterpret_cast<const char*>(image.pixels.data()), image.pixels.size());
    // Appends a zero-terminated text and returns where it starts. It pads to an even length so
    // that the next offset is word aligned.
    const auto text_at = [&](std::string_view text) {
        const auto at = static_cast<std::uint32_t>(out.size());
        out.append(text);
        out.push_back('\0');
        if (out.size() % 2 != 0) out.push_back('\0');  // word aligned
        return at;
    };
    const std::uint32_t description_at = text_at(description);
    const std::uint32_t software_at = text_at(kSoftware);
    // One rational value, 72/1, shared by both resolution tags.
    const auto resolution_at = static_cast<std::uint32_t>(out.size());
    put_le32(out, 72);
    put_le32(out, 1);
    // The entries are listed in ascending tag order, which TIFF requires of a directory.
    const std::array<Tag, 13> tags{{
        {256, kLong, 1, image.width},
        {257, kLong, 1, image.height},
        {258, kShort, 1, 8},  // bits per sample
        {259, kShort, 1, 1},  // no compression
        {262, kShort, 1, 1},  // black is zero
        {270, kAscii, static_cast<std::uint32_t>(description.size() + 1), description_at},
        {273, kLong, 1, pixels_at},
        {277, kShort, 1, 1},  // samples per pixel
        {278, kLong, 1, image.height},  // rows per strip
        {279, kLong, 1, static_cast<std::uint32_t>(image.pixels.size())},
        {282, kRational, 1, resolution_at},
        {283, kRational, 1, resolution_at},
        {305, kAscii, static_cast<std::uint32_t>(kSoftware.size() + 1), software_at},
    }};
    const auto directory_at = static_cast<std::uint32_t>(out.size());
    put_le16(out, static_cast<std::uint32_t>(tags.size()));
    for (const Tag& t : tags) {
        put_le16(out, t.id);
        put_le16(out, t.type);
        put_le32(out, t.count);
        // A short that fits sits in the low half of the value field.
        if (t.type == kShort) {
            put_le16(out, t.value);
            put_le16(out, 0);
        } else {
            put_le32(out, t.value);
        }
    }
    put_le32(out, 0);  // no next directory
    std::string offset;
    put_le32(offset, directory_at);
    // Overwrites the zero placeholder at bytes 4–7 now that the directory's offset is known.
    out.replace(4, 4, offset);
    return out;
}

std::optional<ReadBack> decode_tiff(std::string_view b) {
    // Expects the header encode_tiff writes: "II" and then 42 as a little-endian 16-bit number.
    if (b.size() < 8 || b.substr(0, 4) != std::string_view("II*\0", 4)) return std::nullopt;
    const std::uint32_t dir = le(b, 4, 4);
    if (dir + 2 > b.size()) return std::nullopt;
    const std::uint32_t count = le(b, dir, 2);
    // Every directory entry is 12 bytes after the 2-byte count.
    if (dir + 2 + 12 * count > b.size()) return std::nullopt;
    ReadBack out;
    std::uint32_t strip = 0;
    std::uint32_t strip_bytes = 0;
    std::uint32_t bits = 0;
    std::uint32_t compression = 0;
    // Drops the closing zero. A zero count or a range past the end gives an empty text.
    const auto text = [&](std::uint32_t at, std::uint32_t n) -> std::string {
        if (n == 0 || at + n > b.size()) return {};
        return std::string(b.substr(at, n - 1));  // without the closing zero
    };
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t e = dir + 2 + 12 * i;
        const std::uint32_t id = le(b, e, 2);
        const std::uint32_t type = le(b, e + 2, 2);
        const std::uint32_t n = le(b, e + 4, 4);
        // A short is read from the low two bytes of the value field, matching where encode_tiff
        // puts it.
        const std::uint32_t value = type == kShort ? le(b, e + 8, 2) : le(b, e + 8, 4);
        switch (id) {
            case 256: out.image.width = value; break;
            case 257: out.image.height = value; break;
            case 258: bits = value; break;
            case 259: compression = value; break;
            case 270: out.description = text(value, n); break;
            case 273: strip = value; break;
            case 279: strip_bytes = value; break;
            case 305: out.software = text(value, n); break;
            default: break;
        }
    }
    const std::size_t size = static_cast<std::size_t>(out.image.width) * out.image.height;
    // Only the single uncompressed 8-bit strip that encode_tiff writes is accepted, with exactly
    // width × height bytes inside the buffer.
    if (bits != 8 || compression != 1 || strip_bytes != size || strip + size > b.size()) return std::nullopt;
    const auto* p = reinterpret_cast<const std::uint8_t*>(b.data() + strip);
    out.image.pixels.assign(p, p + size);
    return out;
}

// Packs each group of up to three bytes into a 24-bit word and emits n + 1 six-bit digits, then
// '=' for the rest. The byte 0x4D gives the word 0x4D0000, whose digits 19 and 16 make "TQ==".
std::string encode_base64(std::string_view bytes) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t word = 0;
        for (std::size_t k = 0; k < 3; ++k)
            word = (word << 8) | (k < n ? static_cast<std::uint8_t>(bytes[i + k]) : 0u);
        for (std::size_t k = 0; k < 4; ++k)
            out.push_back(k <= n ? kDigits[(word >> (18 - 6 * k)) & 63u] : '=');
    }
    return out;
}

// The length must be a multiple of four, and '=' is allowed only in the last group at positions 2
// and 3. The pad count decides how many bytes a group yields: "TQ==" has a pad of 2 and gives the
// one byte 0x4D.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    const auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            // A '=' counted as padding followed by a digit is refused.
            if (pad > 0) return std::nullopt;  // a digit after padding
            v[k] = value(c);
            if (v[k] < 0) return std::nullopt;
        }
        const std::uint32_t word = (static_cast<std::uint32_t>(v[0]) << 18) |
                                   (static_cast<std::uint32_t>(v[1]) << 12) |
                                   (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
        out.push_back(static_cast<std::uint8_t>(word >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>((word >> 8) & 0xFFu));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(word & 0xFFu));
    }
    return out;
}

}  // namespace korvel::image_files
