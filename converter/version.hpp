#pragma once
// The program version; the .krin format version is "v" followed by it.
#include <string_view>

namespace krinconv {

inline constexpr std::string_view program_version = "0.5.1";

}  // namespace krinconv
