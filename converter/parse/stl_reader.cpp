#include "parse/stl_reader.hpp"

#include <cstring>
#include <ostream>

#include "support/fatal.hpp"


namespace krinconv {
namespace {

constexpr std::size_t header_size = 84;
constexpr std::size_t record_size = 50;
constexpr float min_area = 1e-5f;

Point3 point_at(const std::byte* at) {
    Point3 point;
    std::memcpy(&point, at, sizeof point);
    return point;
}

}  // namespace

DecodedStl decode_stl(FileBytes file, const std::string& path) {
    const std::size_t size = file.size;
    if (size < header_size)
        throw FatalError("Index out of range in " + path + ": " + std::to_string(size) +
                         " bytes is shorter than the 84-byte STL header");
    std::byte* const bytes = file.data.get();
    std::uint32_t count;
    std::memcpy(&count, bytes + 80, sizeof count);

    // Kept triangle k goes to bytes 48k to 48k + 47, which always lie before
    // record k's own bytes at 84 + 50k: the list overwrites only what was read.
    std::size_t kept = 0;
    std::int32_t dropped = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t end = header_size + record_size * i + record_size;
        if (end > size)
            throw FatalError("Index out of range in " + path + ": record " + std::to_string(i) + " of " +
                             std::to_string(count) + " ends at byte " + std::to_string(end) + " but the file has " +
                             std::to_string(size) + " bytes");
        const std::byte* record = bytes + header_size + record_size * i;
        const StlTriangle triangle =
            make_stl_triangle(point_at(record + 12), point_at(record + 24), point_at(record + 36), point_at(record));
        // A NaN area compares false and keeps the triangle.
        if (triangle_area(triangle) < min_area) {
            ++dropped;
        } else {
            std::memcpy(bytes + sizeof(StlTriangle) * kept, &triangle, sizeof triangle);
            ++kept;
        }
    }
    return {StlTriangleList(std::move(file), kept), dropped};
}

StlTriangleList read_stl(const std::string& path, std::ostream& out) {
    auto file = read_whole_file(path);
    if (!file) throw FatalError("Unable to read " + path + ": " + file.error());
    DecodedStl decoded = decode_stl(std::move(*file), path);
    if (decoded.dropped > 0)
        out << "Found " << decoded.dropped << " invalid triangles in STL, they were not added to KRIN\n";
    return std::move(decoded.triangles);
}

}  // namespace krinconv
