#include "write/base64.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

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

// The four characters of group `group` of the encoding of `bytes`.
void encode_group(std::span<const std::byte> bytes, std::size_t group, char* out) {
    const std::size_t first = 3 * group;
    encode(reinterpret_cast<const std::uint8_t*>(bytes.data()) + first,
           std::min<std::size_t>(3, bytes.size() - first), out);
}

}  // namespace

void base64_slice(std::span<const std::byte> bytes, std::size_t first, std::size_t count,
                  char* out) {
    // Whole four-character groups are encoded in place; a group cut by either
    // end of the stretch goes through a copy.
    std::size_t group = first / 4;
    if (const std::size_t skip = first % 4; skip != 0 && count > 0) {
        char cut[4];
        encode_group(bytes, group++, cut);
        const std::size_t taken = std::min(4 - skip, count);
        std::memcpy(out, cut + skip, taken);
        out += taken;
        count -= taken;
    }
    const std::size_t whole = count / 4;
    if (whole > 0) {
        const std::size_t from = 3 * group;
        encode(reinterpret_cast<const std::uint8_t*>(bytes.data()) + from,
               std::min(3 * whole, bytes.size() - from), out);
        group += whole;
        out += 4 * whole;
        count -= 4 * whole;
    }
    if (count > 0) {
        char cut[4];
        encode_group(bytes, group, cut);
        std::memcpy(out, cut, count);
    }
}

}  // namespace krinconv
