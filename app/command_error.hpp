#pragma once
// A page command's failure: the text the page is sent, unchanged. Commands and the data
// directory return it in a `Result`; nothing throws it.

#include <string>
#include <utility>

#include "core/base/result.hpp"

namespace korvel {

class CommandError {
public:
    explicit CommandError(std::string text) : text_(std::move(text)) {}

    const std::string& text() const { return text_; }

private:
    std::string text_;
};

}  // namespace korvel
