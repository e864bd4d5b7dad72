#pragma once
// Binary STL reading: 80-byte header, u32 count, 50-byte records.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "stl/triangle.hpp"

namespace krinconv {

struct DecodedStl {
    std::vector<StlTriangle> triangles;  // file order, degenerate ones left out
    std::int32_t dropped = 0;            // triangles left out for an area below 1e-5
};

// Decodes a whole binary STL file held in `bytes`. `path` only names the file
// in messages. Throws FatalError when the header or a counted record lies
// beyond the end of `bytes`, or when a record's normal is not a unit vector;
// records are checked in order, so the first fault met is the one reported.
DecodedStl decode_stl(std::span<const std::byte> bytes, const std::string& path);

// Reads and decodes the file at `path`. Prints "Found {n} invalid triangles in
// STL, they were not added to KRIN" on `out` when triangles were left out.
// Throws FatalError "Unable to read {path}: {error}" when the file cannot be
// read, and whatever decode_stl throws.
std::vector<StlTriangle> read_stl(const std::string& path, std::ostream& out);

}  // namespace krinconv
