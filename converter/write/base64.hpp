#pragma once
// Base64 of RFC 4648: standard alphabet, "=" padding, no line breaks.
#include <cstddef>
#include <span>

namespace krinconv {

// Number of characters encoding `size` bytes.
constexpr std::size_t base64_length(std::size_t size) { return (size + 2) / 3 * 4; }

// Writes characters [first, first + count) of the encoding of `bytes` at
// `out`, reading only the bytes they encode, so that any stretch of a text is
// made on its own. Precondition: first + count <= base64_length(bytes.size()).
void base64_slice(std::span<const std::byte> bytes, std::size_t first, std::size_t count,
                  char* out);

}  // namespace krinconv
