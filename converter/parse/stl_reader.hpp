#pragma once
// Reading one STL file, binary or text.
#include <iosfwd>
#include <string>

#include "parse/decoded_stl.hpp"

namespace krinconv {

// Reads and decodes the file at `path`: as binary STL when it holds the
// records its header counts, else as text STL when it begins with "solid",
// else it is a truncated binary file; so is a file that begins with "solid"
// but does not parse as text, when its count is no text. Prints "Found {n} invalid triangles in
// STL, they were not added to KRIN" on `out` when triangles were left out,
// and on `warnings` the whole records after the counted ones and a file that
// lost all or more than half of its triangles to the area limit. Throws
// FatalError "Unable to read {path}: {error}" when the file cannot be read,
// and whatever the decoders throw.
DecodedStl read_stl(const std::string& path, const StlReadOptions& options, std::ostream& out,
                    std::ostream& warnings);

}  // namespace krinconv
