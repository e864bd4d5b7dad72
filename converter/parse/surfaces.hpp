#pragma once
// Surfaces: every input mesh becomes one named range of the combined triangle list.
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "parse/decoded_stl.hpp"
#include "parse/inputs.hpp"
#include "parse/stl_triangle_list.hpp"

namespace krinconv {

// Surface name -> positions of its triangles in the combined list, ascending
// and consecutive. Iterates names in ascending byte order.
using SurfaceTriangles = std::map<std::string, std::vector<std::uint32_t>>;

// One input file as read: its range of the combined list and what was left out.
struct SurfaceFile {
    std::string name;
    std::string path;
    std::size_t first = 0;  // position of its first triangle
    std::size_t count = 0;  // triangles kept
    std::uint32_t records = 0;
    std::int32_t dropped = 0;
    TriangleOrigins origins;
};

struct Surfaces {
    StlTriangleList triangles;  // all surfaces one after the other, in name order
    SurfaceTriangles surfaces;
    std::vector<SurfaceFile> files;  // in name order, so in the order of their ranges

    // "in {path}, record {r}" (or line) for the triangle at `position` of the list.
    std::string where(std::size_t position) const;
};

// Reads every source with read_stl in ascending byte order of the names
// (messages appear in that order, and the first failing file stops the
// rest). Throws what read_stl throws, and FatalError when the combined list
// would hold more triangles than a u32 position can name.
Surfaces build_surfaces(const StlSources& sources, const StlReadOptions& options, std::ostream& out,
                        std::ostream& warnings);

}  // namespace krinconv
