/*
 * Formats numbers into small stack buffers and returns each result as a string of exactly the
 * length written.
 */
#include "support/text.hpp"

#include <charconv>
#include <cstdio>

namespace krinconv {

std::string fixed(float value, int decimals) {
    char text[64];
    const int length =
        std::snprintf(text, sizeof text, "%.*f", decimals, static_cast<double>(value));
    if (length < static_cast<int>(sizeof text)) return {text, static_cast<std::size_t>(length)};
    std::string large(static_cast<std::size_t>(length), '\0');  // magnitudes near FLT_MAX
    // The first call returned the full length needed; its terminating NUL lands on the string's
    // own.
    std::snprintf(large.data(), large.size() + 1, "%.*f", decimals, static_cast<double>(value));
    return large;
}

std::string shortest(float value) {
    char text[32];
    return {text, std::to_chars(text, text + sizeof text, value).ptr};
}

// Needs `digits` below 16 to fit the buffer; hex(10, 2) gives "0A".
std::string hex(std::uint32_t value, int digits) {
    char text[16];
    const int length = std::snprintf(text, sizeof text, "%0*X", digits, value);
    return {text, static_cast<std::size_t>(length)};
}

}  // namespace krinconv
