#include "write/base64.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "support/huge_pages.hpp"

namespace krinconv {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12-bit value: half the lookups of a
// per-character table.
constexpr auto pairs = [] {
    std::array<char, 2 * 4096> table{};
    for (int v = 0; v < 4096; ++v) {
        table[2 * v] = alphabet[v >> 6];
        table[2 * v + 1] = alphabet[v & 63];
    }
    return table;
}();

}  // namespace

void append_base64(std::string& text, std::span<const std::byte> bytes) {
    const std::size_t start = text.size();
    reserve_large(text, start + base64_length(bytes.size()));
    text.resize(start + base64_length(bytes.size()));
    char* out = text.data() + start;
    const auto* in = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::size_t left = bytes.size();
    // Six bytes per step from one eight-byte load, while eight can be read.
    for (; left >= 8; left -= 6, in += 6, out += 8) {
        std::uint64_t word;
        std::memcpy(&word, in, 8);
        word = __builtin_bswap64(word);  // the first byte on top
        std::memcpy(out, &pairs[2 * (word >> 52)], 2);
        std::memcpy(out + 2, &pairs[2 * (word >> 40 & 0xFFF)], 2);
        std::memcpy(out + 4, &pairs[2 * (word >> 28 & 0xFFF)], 2);
        std::memcpy(out + 6, &pairs[2 * (word >> 16 & 0xFFF)], 2);
    }
    for (; left >= 3; left -= 3, in += 3, out += 4) {
        const std::uint32_t group = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
        std::memcpy(out, &pairs[2 * (group >> 12)], 2);
        std::memcpy(out + 2, &pairs[2 * (group & 0xFFF)], 2);
    }
    if (left > 0) {
        const std::uint32_t group =
            std::uint32_t{in[0]} << 16 | (left == 2 ? std::uint32_t{in[1]} << 8 : 0);
        out[0] = alphabet[group >> 18];
        out[1] = alphabet[(group >> 12) & 63];
        out[2] = left == 2 ? alphabet[(group >> 6) & 63] : '=';
        out[3] = '=';
    }
}

}  // namespace krinconv
