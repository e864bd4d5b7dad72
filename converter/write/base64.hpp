#pragma once
// Base64 of RFC 4648: standard alphabet, "=" padding, no line breaks.
#include <cstddef>
#include <span>
#include <string>

namespace krinconv {

// Number of characters encoding `size` bytes.
constexpr std::size_t base64_length(std::size_t size) { return (size + 2) / 3 * 4; }

// Appends the encoding of `bytes` to `text`.
void append_base64(std::string& text, std::span<const std::byte> bytes);

inline std::string base64(std::span<const std::byte> bytes) {
    std::string text;
    append_base64(text, bytes);
    return text;
}

}  // namespace krinconv
