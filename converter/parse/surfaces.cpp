/*
 * Reads the sources one by one and lays their triangles end to end in a single list. Each file
 * adds a range to `files` and consecutive positions under its surface name; a position is later
 * traced back to its file by searching those ranges.
 */
#include "parse/surfaces.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

#include "parse/stl_reader.hpp"
#include "support/fatal.hpp"
#include "support/huge_pages.hpp"

namespace krinconv {

std::string Surfaces::where(std::size_t position) const {
    // The last file whose range starts at or before the position holds it.
    const auto file = std::ranges::upper_bound(files, position, {}, &SurfaceFile::first) - 1;
    // Where an empty file shares its start with the next one, the later file is found, which is
    // the one with triangles. Origins count from the file's own first triangle, hence the
    // subtraction.
    return file->origins.where(file->path, position - file->first);
}

Surfaces build_surfaces(const StlSources& sources, const StlReadOptions& options, std::ostream& out,
                        std::ostream& warnings) {
    constexpr std::uint64_t max_triangles =
        std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1;
    Surfaces result;
    // StlSources already iterates in ascending byte order of the names.
    for (const auto& [name, path] : sources) {
        DecodedStl read = read_stl(path, options, out, warnings);
        const std::size_t offset = result.triangles.size();
        const std::size_t count = read.triangles.size();
        // Checked before the positions are filled, so the offset fits the cast below whenever
        // there are positions to write.
        if (offset + count > max_triangles)
            throw FatalError("Too many triangles: surface " + name + " would end at position " +
                             std::to_string(offset + count - 1) + ", beyond the 32-bit range");
        std::vector<std::uint32_t>& positions = result.surfaces[name];
        reserve_large(positions, count);
        positions.resize(count);
        std::iota(positions.begin(), positions.end(), static_cast<std::uint32_t>(offset));
        // The first file with triangles hands over its buffer instead of being copied; `count` was
        // taken before this move.
        if (result.triangles.empty())
            result.triangles = std::move(read.triangles);
        else
            result.triangles.append(read.triangles.view());
        result.files.push_back(
            {name, path, offset, count, read.records, read.dropped, std::move(read.origins)});
    }
    return result;
}

}  // namespace krinconv
