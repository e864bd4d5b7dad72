#pragma once
// Binary STL reading: 80-byte header, u32 count, 50-byte records.
#include <cstdint>
#include <iosfwd>
#include <string>

#include "parse/stl_triangle.hpp"
#include "parse/stl_triangle_list.hpp"
#include "support/files.hpp"

namespace krinconv {

struct DecodedStl {
    StlTriangleList triangles;  // file order, degenerate ones left out
    std::int32_t dropped = 0;            // triangles left out for an area below 1e-5
};

// Decodes a whole binary STL file held in `file`, in place: the triangles
// take the buffer over. `path` only names the file in messages. Throws
// FatalError when the header or a counted record lies beyond the end of the
// file, or when a record's normal is not a unit vector; records are checked
// in order, so the first fault met is the one reported.
DecodedStl decode_stl(FileBytes file, const std::string& path);

// Reads and decodes the file at `path`. Prints "Found {n} invalid triangles in
// STL, they were not added to KRIN" on `out` when triangles were left out.
// Throws FatalError "Unable to read {path}: {error}" when the file cannot be
// read, and whatever decode_stl throws.
StlTriangleList read_stl(const std::string& path, std::ostream& out);

}  // namespace krinconv
