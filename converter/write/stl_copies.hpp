#pragma once
// The copies of the input STL files beside the output.
#include <string>
#include <system_error>

#include "parse/inputs.hpp"

namespace krinconv {

// Copies every source into the folder `{output}.stls` as `{name}.stl`,
// creating the folder with its ancestors when missing and replacing files of
// those names. Returns the first failure; copies made before it stay.
std::error_code copy_stls(const StlSources& sources, const std::string& output);

}  // namespace krinconv
