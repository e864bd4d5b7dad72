#pragma once
// The little-endian byte views of the .krin payloads.
#include <bit>
#include <cstddef>
#include <span>

namespace krinconv {

// The payloads are little-endian; on such a host the arrays already hold
// exactly those bytes.
static_assert(std::endian::native == std::endian::little,
              "the .krin payloads are written from little-endian memory");

// The bytes of `values` as stored in the .krin payloads. The view borrows
// `values` and is valid as long as they are.
template <class T>
std::span<const std::byte> little_endian_bytes(std::span<const T> values) {
    return std::as_bytes(values);
}

}  // namespace krinconv
