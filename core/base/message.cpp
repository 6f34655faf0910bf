/*
 * Picks a locale from an Accept-Language header, looks texts up in the compiled catalogue and
 * renders a `Message` by filling its placeholders. `render` takes its pattern from
 * `catalogue_text`, which falls back from en to zh-CN and then to the bare key, and it renders any
 * nested argument in the same locale, so one message keeps one language throughout.
 */
#include "core/base/message.hpp"

#include <algorithm>
#include <cctype>

namespace korvel {

// Only the first language named counts. Later languages and q-values are never weighed, so
// "zh;q=0.1, en" still gives zh-CN.
Locale locale_from_accept_language(std::string_view header) {
    const std::size_t start = header.find_first_not_of(" \t");
    if (start == std::string_view::npos) return Locale::zh_CN;
    header.remove_prefix(start);
    if (header.size() < 2) return Locale::zh_CN;
    const auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    if (lower(header[0]) != 'e' || lower(header[1]) != 'n') return Locale::zh_CN;
    // "en", "en-GB", "en;q=0.9", "en,zh" — not "eng..." nor "enx".
    if (header.size() == 2) return Locale::en;
    const char next = header[2];
    return next == '-' || next == '_' || next == ';' || next == ',' || next == ' ' ? Locale::en
                                                                                   : Locale::zh_CN;
}

std::string_view locale_name(Locale locale) { return locale == Locale::en ? "en" : "zh-CN"; }

std::string_view catalogue_text(std::string_view key, Locale locale) {
    const std::span<const CatalogueEntry> all = message_catalogue();
    // The binary search needs `message_catalogue()` sorted by key. A key that is absent comes back
    // as itself.
    const auto it = std::lower_bound(all.begin(), all.end(), key,
                                     [](const CatalogueEntry& e, std::string_view k) { return e.key < k; });
    if (it == all.end() || it->key != key) return key;
    // An English entry left empty falls back to the zh-CN text.
    if (locale == Locale::en && !it->en.empty()) return it->en;
    return it->zh_cn;
}

std::string Message::render(Locale locale) const {
    // A plain message reads the same in every locale.
    if (key_.empty()) return plain_;
    const std::string_view pattern = catalogue_text(key_, locale);
    std::string out;
    out.reserve(pattern.size() + 16);
    std::size_t at = 0;
    while (at < pattern.size()) {
        const std::size_t open = pattern.find('{', at);
        if (open == std::string_view::npos) break;
        const std::size_t close = pattern.find('}', open + 1);
        // An unclosed brace ends the scan, and the tail is then copied verbatim below.
        if (close == std::string_view::npos) break;
        const std::string_view name = pattern.substr(open + 1, close - open - 1);
        // Only the first argument with a given name is used. For example, "a {x} b" with x = "1"
        // gives "a 1 b".
        const auto arg =
            std::find_if(args_.begin(), args_.end(), [&](const MessageArg& a) { return a.name == name; });
        out.append(pattern.substr(at, open - at));
        if (arg == args_.end()) {
            // Not one of ours: a brace of the text itself.
            out.append(pattern.substr(open, close + 1 - open));
        } else if (arg->nested) {
            out += arg->nested->render(locale);
        } else {
            out += arg->text;
        }
        at = close + 1;
    }
    // Appends what follows the last placeholder, or all of the text from an unclosed brace
    // onwards.
    out.append(pattern.substr(std::min(at, pattern.size())));
    return out;
}

}  // namespace korvel
