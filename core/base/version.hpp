#pragma once
// The program's version: what the window shows and what an exam result is stamped with. A
// saved exam result is re-checked only by the version that wrote it.

#include <string_view>

namespace korvel {

inline constexpr std::string_view kProgramVersion = "0.2.0";

}  // namespace korvel
