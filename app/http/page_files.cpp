/*
 * Finds a stored page file by exact path and decompresses it with Brotli's one-shot decoder into a
 * string presized to the recorded raw size. The content type is chosen from the path's extension
 * alone.
 */
#include "app/http/page_files.hpp"

#include <brotli/decode.h>

#include <cstdint>

namespace korvel {

std::string_view page_content_type(std::string_view path) {
    const auto ends_with = [&](std::string_view ext) { return path.ends_with(ext); };
    if (ends_with(".html")) return "text/html; charset=utf-8";
    if (ends_with(".js")) return "text/javascript";
    if (ends_with(".css")) return "text/css";
    // Any other extension, or none, falls back to a generic binary type.
    return "application/octet-stream";
}

std::optional<PageFile> page_file(std::string_view path) { return page_file(stored_page_files(), path); }

std::optional<PageFile> page_file(std::span<const StoredPageFile> files, std::string_view path) {
    for (const auto& file : files) {
        if (path != file.path) continue;
        PageFile out{std::string(page_content_type(path)), std::string(file.raw_size, '\0')};
        std::size_t size = file.raw_size;
        const auto result = BrotliDecoderDecompress(file.size, file.data, &size,
                                                    reinterpret_cast<std::uint8_t*>(out.bytes.data()));
        // A decoder error, or an output length other than raw_size, gives nothing rather than a
        // short or corrupt file.
        if (result != BROTLI_DECODER_RESULT_SUCCESS || size != file.raw_size) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

}  // namespace korvel
