#pragma once
// Style of a YAML scalar: each name and payload must read back as the same
// string in YAML 1.1 and YAML 1.2 readers.
#include <string>
#include <string_view>

namespace krinconv {

enum class ScalarStyle {
    plain,          // safe as it stands
    single_quoted,  // empty, would resolve to null/bool/number/date/merge, or cannot be plain
    double_quoted,  // holds characters that only escapes carry (breaks, tabs, controls)
};

// Precondition: `text` is valid UTF-8.
ScalarStyle scalar_style(std::string_view text);

// scalar_style of a base64 text (RFC 4648 characters and padding only),
// without scanning its megabytes for the characters that base64 never holds.
ScalarStyle base64_scalar_style(std::string_view base64);

// Appends `text` to `yaml` in the style scalar_style chooses, on one line.
void append_scalar(std::string& yaml, std::string_view text);

}  // namespace krinconv
