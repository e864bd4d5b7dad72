#include "write/yaml_scalar.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "support/text.hpp"

namespace krinconv {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_of(std::string_view text, std::string_view allowed) {
    return text.find_first_not_of(allowed) == std::string_view::npos;
}

// Code point of the UTF-8 sequence at text[at]; `length` receives its size.
char32_t decode(std::string_view text, std::size_t at, std::size_t& length) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[at + i]); };
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) return length = 1, lead;
    if (lead < 0xE0) return length = 2, (lead & 0x1Fu) << 6 | (byte(1) & 0x3Fu);
    if (lead < 0xF0)
        return length = 3, (lead & 0x0Fu) << 12 | (byte(1) & 0x3Fu) << 6 | (byte(2) & 0x3Fu);
    return length = 4, (lead & 0x07u) << 18 | (byte(1) & 0x3Fu) << 12 | (byte(2) & 0x3Fu) << 6 |
                           (byte(3) & 0x3Fu);
}

// Characters that are line breaks (YAML 1.1 counts NEL, LS and PS), tabs,
// controls, or that readers refuse or strip (BOM, U+FFFE, U+FFFF).
bool needs_escape(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFEFF ||
           c == 0xFFFE || c == 0xFFFF;
}

// True when every byte is printable ASCII (0x20 to 0x7E). Payloads are
// megabytes long, so eight bytes are tested at a time.
bool printable_ascii(std::string_view text) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    std::uint64_t outside = 0;
    std::size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + at, sizeof word);
        // A byte of 0x80 or more sets its own high bit; below that, adding 1
        // carries into the high bit only from 0x7F, and subtracting 0x20 only
        // from bytes below 0x20.
        outside |= word | (word + ones) | ((word - 0x20 * ones) & ~word);
    }
    for (; at < text.size(); ++at) {
        const auto byte = static_cast<std::uint8_t>(text[at]);
        if (byte < 0x20 || byte >= 0x7F) return false;
    }
    return (outside & highs) == 0;
}

bool needs_escapes(std::string_view text) {
    if (printable_ascii(text)) return false;
    for (std::size_t at = 0, length = 1; at < text.size(); at += length) {
        const auto byte = static_cast<std::uint8_t>(text[at]);
        if (byte < 0x80) {
            length = 1;
            if (needs_escape(byte)) return true;
        } else if (needs_escape(decode(text, at, length))) {
            return true;
        }
    }
    return false;
}

// A superset of what the YAML 1.1 and 1.2 resolvers read as null, bool,
// int, float, timestamp, merge key or value key.
bool resolves_to_non_string(std::string_view text) {
    static constexpr std::array<std::string_view, 29> words = {
        "~",   "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE",
        "yes", "Yes",  "YES",  "no",   "No",   "NO",   "on",   "On",    "ON",    "off",
        "Off", "OFF",  "y",    "Y",    "n",    "N",    "<<",   "=",     ""};
    if (std::ranges::find(words, text) != words.end()) return true;

    if (text.empty() || std::string_view("-+0123456789.").find(text[0]) == std::string_view::npos)
        return false;
    std::string_view number = text;
    if (number[0] == '-' || number[0] == '+') number.remove_prefix(1);
    for (std::string_view special : {".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN"})
        if (number == special) return true;
    if (number.size() >= 2 && number[0] == '0' &&
        std::string_view("xXoObB").find(number[1]) != std::string_view::npos &&
        all_of(number.substr(2), "0123456789abcdefABCDEF_"))
        return true;
    // Dates, with or without a time after them.
    if (text.size() >= 6 && all_of(text.substr(0, 4), "0123456789") && text[4] == '-' &&
        is_digit(text[5]))
        return true;
    return all_of(number, "0123456789_.:eE+-");
}

bool can_be_plain(std::string_view text) {
    if (std::string_view("-?:,[]{}#&*!|>'\"%@` ").find(text.front()) != std::string_view::npos)
        return false;
    if (text.back() == ' ' || text.back() == ':') return false;
    if (text.starts_with("...")) return false;
    return text.find(": ") == std::string_view::npos && text.find(" #") == std::string_view::npos;
}

void append_single_quoted(std::string& yaml, std::string_view text) {
    yaml += '\'';
    for (char c : text) {
        if (c == '\'') yaml += '\'';
        yaml += c;
    }
    yaml += '\'';
}

void append_double_quoted(std::string& yaml, std::string_view text) {
    yaml += '"';
    for (std::size_t at = 0, length = 0; at < text.size(); at += length) {
        const char32_t c = decode(text, at, length);
        if (c == '"' || c == '\\') {
            yaml += '\\';
            yaml += static_cast<char>(c);
        } else if (c == '\t') {
            yaml += "\\t";
        } else if (c == '\n') {
            yaml += "\\n";
        } else if (c == '\r') {
            yaml += "\\r";
        } else if (needs_escape(c)) {
            yaml += c <= 0xFF ? "\\x" + hex(c, 2) : "\\u" + hex(c, 4);
        } else {
            yaml.append(text.substr(at, length));
        }
    }
    yaml += '"';
}

}  // namespace

ScalarStyle scalar_style(std::string_view text) {
    if (needs_escapes(text)) return ScalarStyle::double_quoted;
    if (resolves_to_non_string(text) || !can_be_plain(text)) return ScalarStyle::single_quoted;
    return ScalarStyle::plain;
}

std::optional<ScalarStyle> base64_scalar_style(std::string_view prefix, bool whole) {
    // Every base64 character is printable, none is an indicator, a space or a
    // colon: only the resolvers' reading is left.
    if (whole) return resolves_to_non_string(prefix) ? ScalarStyle::single_quoted : ScalarStyle::plain;
    // A text longer than every word resolves only as a number, which starts
    // with a sign or a digit and holds only digits of some base and signs.
    constexpr std::size_t longest_word = 5;
    if (prefix.size() <= longest_word) return std::nullopt;
    if (std::string_view("+0123456789").find(prefix.front()) == std::string_view::npos ||
        prefix.find_first_not_of("0123456789abcdefABCDEFxXoObB+") != std::string_view::npos)
        return ScalarStyle::plain;
    return std::nullopt;
}

void append_scalar(std::string& yaml, std::string_view text) {
    switch (scalar_style(text)) {
        case ScalarStyle::plain: yaml.append(text); break;
        case ScalarStyle::single_quoted: append_single_quoted(yaml, text); break;
        case ScalarStyle::double_quoted: append_double_quoted(yaml, text); break;
    }
}

}  // namespace krinconv
