#pragma once
// Number formatting for messages and escapes.
#include <cstdint>
#include <string>

namespace krinconv {

// `value` in fixed notation with `decimals` digits after the point ("1.0000").
std::string fixed(float value, int decimals);

// The shortest text that reads back as `value` ("1e-05").
std::string shortest(float value);

// `value` as upper-case hexadecimal of at least `digits` digits ("1F").
std::string hex(std::uint32_t value, int digits);

}  // namespace krinconv
