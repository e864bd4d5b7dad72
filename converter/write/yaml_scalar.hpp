#pragma once
// Style of a YAML scalar: each name and payload must read back as the same
// string in YAML 1.1 and YAML 1.2 readers.
#include <optional>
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
// read no further than needed: `prefix` is the text's start, the whole text
// when `whole`. Empty when the prefix does not decide it; a longer one will.
std::optional<ScalarStyle> base64_scalar_style(std::string_view prefix, bool whole);

// Appends `text` to `yaml` in the style scalar_style chooses, on one line.
void append_scalar(std::string& yaml, std::string_view text);

}  // namespace krinconv
