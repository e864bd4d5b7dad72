#pragma once
// Text STL: "solid", facets of "facet normal", "outer loop", three "vertex"
// lines, "endloop", "endfacet", then "endsolid"; several solids in one file
// make one surface. Keywords in any letter case, any white space between
// words, numbers as strtof reads them.
#include <span>
#include <string>

#include "parse/decoded_stl.hpp"

namespace krinconv {

// True when `start`, the first bytes of a file (up to 84), begin with the word
// solid after white space, or are 84 bytes of white space.
bool looks_like_text_stl(std::span<const std::byte> start);

// Decodes a whole text STL file held in `file`, in place: the triangles take
// the buffer over (every facet's text is longer than its record). Throws
// FatalError "Text STL: expected {what} but found '{word}'" (or "but the file
// ends") with a second line naming the file and the line, and what
// RecordKeeper::take throws.
DecodedStl decode_text_stl(FileBytes file, const std::string& path, const StlReadOptions& options);

}  // namespace krinconv
