#include "parse/surfaces.hpp"

#include <limits>
#include <numeric>

#include "parse/stl_reader.hpp"
#include "support/fatal.hpp"
#include "support/huge_pages.hpp"

namespace krinconv {

Surfaces build_surfaces(const StlSources& sources, std::ostream& out) {
    constexpr std::uint64_t max_triangles = std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1;
    Surfaces result;
    // StlSources already iterates in ascending byte order of the names.
    for (const auto& [name, path] : sources) {
        StlTriangleList read = read_stl(path, out);
        const std::size_t offset = result.triangles.size();
        if (offset + read.size() > max_triangles)
            throw FatalError("Too many triangles: surface " + name + " would end at position " +
                             std::to_string(offset + read.size() - 1) + ", beyond the 32-bit range");
        std::vector<std::uint32_t>& positions = result.surfaces[name];
        reserve_large(positions, read.size());
        positions.resize(read.size());
        std::iota(positions.begin(), positions.end(), static_cast<std::uint32_t>(offset));
        if (result.triangles.empty())
            result.triangles = std::move(read);
        else
            result.triangles.append(read.view());
    }
    return result;
}

}  // namespace krinconv
