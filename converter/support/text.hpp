#pragma once
// Number formatting for messages and escapes.
#include <cstdint>
#include <string>

namespace krinconv {

// `value` in fixed notation with `decimals` digits after the point ("1.0000").
std::string fixed(float value, int decimals);

// `value` as upper-case hexadecimal of at least `digits` digits ("1F").
std::string hex(std::uint32_t value, int digits);

}  // namespace krinconv
