#pragma once
// Surfaces: every input mesh becomes one named range of the combined triangle list.
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "parse/inputs.hpp"
#include "parse/stl_triangle_list.hpp"

namespace krinconv {

// Surface name -> positions of its triangles in the combined list, ascending
// and consecutive. Iterates names in ascending byte order.
using SurfaceTriangles = std::map<std::string, std::vector<std::uint32_t>>;

struct Surfaces {
    StlTriangleList triangles;  // all surfaces one after the other, in name order
    SurfaceTriangles surfaces;
};

// Reads every source with read_stl in ascending byte order of the names
// (messages appear in that order, and the first failing file stops the
// rest). Throws what read_stl throws, and FatalError when the combined list
// would hold more triangles than a u32 position can name.
Surfaces build_surfaces(const StlSources& sources, std::ostream& out);

}  // namespace krinconv
