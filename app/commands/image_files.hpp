#pragma once
// A saved image: the grey pixels as the page shows them, written as a PNG (zlib) and as a
// baseline TIFF (8-bit grey, uncompressed), both carrying the column's settings as text: the
// PNG in a tEXt chunk "Description", the TIFF in its ImageDescription tag, with "Korvel" as the
// Software of both. The text is one JSON object, so that a reader (or a trainee's script)
// takes the settings back as they were written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::image_files {

struct GreyImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // row by row from the top
};

std::string encode_png(const GreyImage& image, std::string_view description);
std::string encode_tiff(const GreyImage& image, std::string_view description);

// What a reader finds in a file written above (nothing for a file it cannot read).
struct ReadBack {
    GreyImage image;
    std::string description;
    std::string software;
};
std::optional<ReadBack> decode_png(std::string_view bytes);
std::optional<ReadBack> decode_tiff(std::string_view bytes);

// Standard base64 (with padding); nothing for text that is not.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);
std::string encode_base64(std::string_view bytes);

}  // namespace korvel::image_files
