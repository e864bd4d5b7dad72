#pragma once
// UTF-8 checks for names that end up in the .krin text.
#include <string>
#include <string_view>

namespace krinconv {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` with every byte that breaks UTF-8 shown as \xNN, so that an invalid
// name can be printed in a message.
std::string escape_invalid_utf8(std::string_view text);

// `text` with control bytes (NUL to US, DEL) shown as \xNN as well, so that
// bytes of a file quoted in a message can neither cut it short (a NUL) nor
// reach the terminal raw (an ESC).
std::string printable(std::string_view text);

}  // namespace krinconv
