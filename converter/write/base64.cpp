#include "write/base64.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "support/huge_pages.hpp"
#include "support/parallel.hpp"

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

// Encodes `bytes` into the base64_length(bytes.size()) characters at `out`.
void encode(const std::uint8_t* in, std::size_t left, char* out) {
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

}  // namespace

void append_base64(std::string& text, std::span<const std::byte> bytes) {
    // Pieces of whole three-byte groups encode on their own.
    constexpr std::size_t piece = 3 << 18;
    const std::size_t start = text.size();
    reserve_large(text, start + base64_length(bytes.size()));
    const auto* const in = reinterpret_cast<const std::uint8_t*>(bytes.data());
    // Written once, by the threads that encode it: no zeroing first.
    text.resize_and_overwrite(start + base64_length(bytes.size()), [&](char* data,
                                                                       std::size_t size) {
        for_each_chunk(chunks_of(bytes.size(), piece), [&](std::size_t chunk, unsigned) {
            const std::size_t first = chunk * piece;
            encode(in + first, std::min(piece, bytes.size() - first), data + start + first / 3 * 4);
        });
        return size;
    });
}

}  // namespace krinconv
