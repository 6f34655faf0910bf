#pragma once
// The page's three files, held inside the program Brotli-compressed and served decompressed.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvel {

struct StoredPageFile {
    const char* path;  // "/index.html", "/assets/index.js", "/assets/index.css"
    const unsigned char* data;
    std::size_t size;
    std::size_t raw_size;
};

// Generated at build time.
std::span<const StoredPageFile> stored_page_files();

struct PageFile {
    std::string content_type;
    std::string bytes;
};

// The file served at `path` (the URL's path, without query), decompressed; nothing for any
// other path.
std::optional<PageFile> page_file(std::string_view path);
// The same out of another set of stored files.
std::optional<PageFile> page_file(std::span<const StoredPageFile> files, std::string_view path);

// The content type of a page file by its extension.
std::string_view page_content_type(std::string_view path);

}  // namespace korvel
