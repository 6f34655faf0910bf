#pragma once
// A page command's failure: the message the caller is sent, in the caller's locale (zh-CN
// unless asked otherwise). Commands and the data directory return it in a `Result`; nothing
// throws it.
//
// Beside the text it may keep where the failure came from, for the gRPC calls that run the same
// commands (app/commands/session_calls.hpp): the argument that could not be read, or the core's own
// refusal with its kind and, for a value out of range, the bounds.

#include <optional>
#include <string>
#include <utility>

#include "core/base/error.hpp"
#include "core/base/result.hpp"

namespace korvel {

class CommandError {
public:
    // A text that reads the same in every locale.
    explicit CommandError(std::string text) : text_(std::move(text)), message_(Message::plain(text_)) {}
    explicit CommandError(Message message) : text_(message.render()), message_(std::move(message)) {}
    // The core's refusal; its text is the command's.
    explicit CommandError(const CoreError& error)
        : text_(error.text()), message_(error.message()), core_(error) {}
    // An argument the command could not read.
    CommandError(std::string argument, std::string text)
        : text_(std::move(text)), message_(Message::plain(text_)), argument_(std::move(argument)) {}

    // The zh-CN text.
    const std::string& text() const { return text_; }
    std::string text(Locale locale) const {
        return locale == Locale::zh_CN ? text_ : message_.render(locale);
    }
    const Message& message() const { return message_; }
    const std::optional<CoreError>& core() const { return core_; }
    const std::optional<std::string>& argument() const { return argument_; }

private:
    std::string text_;
    Message message_;
    std::optional<CoreError> core_;
    std::optional<std::string> argument_;
};

}  // namespace korvel
