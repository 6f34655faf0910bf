#pragma once
// Texts in the caller's language. A trainee-facing text is a `Message`: a key into the catalogue
// (locales/<locale>.json, compiled into the program) and its named arguments, rendered when it
// reaches whoever reads it. zh-CN is the default and what recordings, exam results and logs keep.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

enum class Locale : std::uint8_t { zh_CN, en };

// The locale a caller asks for in an Accept-Language header (or gRPC's accept-language
// metadata): English when the first language named starts with "en" (any case), else zh-CN,
// which an empty or missing header also gets.
Locale locale_from_accept_language(std::string_view header);
// "zh-CN" or "en".
std::string_view locale_name(Locale locale);

class Message;

// One named argument of a message: a text put in as it is (a number already formatted, a name),
// or a message of its own, rendered in the same locale as the one it stands in.
struct MessageArg {
    MessageArg(std::string_view name_, std::string text_) : name(name_), text(std::move(text_)) {}
    MessageArg(std::string_view name_, const char* text_) : name(name_), text(text_) {}
    MessageArg(std::string_view name_, const Message& message);

    std::string name;
    std::string text;
    std::shared_ptr<const Message> nested;

    // Equal when they say the same: a nested message by its content, not its address.
    friend bool operator==(const MessageArg& a, const MessageArg& b);
};

class Message {
public:
    // The catalogue's text under `key` ("sim.needle_no_vacuum") with its placeholders ("{value}")
    // filled from `args`.
    explicit Message(std::string_view key, std::vector<MessageArg> args = {})
        : key_(key), args_(std::move(args)) {}
    // A text that reads the same in every locale: the JSON reader's, a system error's, one
    // written in English for the program's operators.
    static Message plain(std::string text) {
        Message m;
        m.plain_ = std::move(text);
        return m;
    }

    // The catalogue key; empty for a plain text.
    const std::string& key() const { return key_; }
    const std::vector<MessageArg>& args() const { return args_; }
    std::string render(Locale locale = Locale::zh_CN) const;

    friend bool operator==(const Message&, const Message&) = default;

private:
    Message() = default;
    std::string key_;
    std::string plain_;
    std::vector<MessageArg> args_;
};

inline MessageArg::MessageArg(std::string_view name_, const Message& message)
    : name(name_), nested(std::make_shared<const Message>(message)) {}

inline bool operator==(const MessageArg& a, const MessageArg& b) {
    if (a.name != b.name || a.text != b.text) return false;
    if (a.nested == nullptr || b.nested == nullptr) return a.nested == b.nested;
    return *a.nested == *b.nested;
}

// One key of the catalogue with its text in each locale (empty where a locale lacks it).
struct CatalogueEntry {
    std::string_view key;
    std::string_view zh_cn;
    std::string_view en;
};

// The program's part of the catalogue (keys "sim.*" and "door.*"), sorted by key.
std::span<const CatalogueEntry> message_catalogue();

// The text under `key` in `locale`, falling back to zh-CN where the locale lacks it; the key
// itself when the catalogue has no such key.
std::string_view catalogue_text(std::string_view key, Locale locale);

}  // namespace korvel
