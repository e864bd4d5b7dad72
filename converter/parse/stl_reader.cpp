#include "parse/stl_reader.hpp"

#include <algorithm>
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

std::uint32_t count_of(const std::byte* header) {
    std::uint32_t count;
    std::memcpy(&count, header + 80, sizeof count);
    return count;
}

// Throws the error for the first counted record that lies beyond `size`
// bytes, when there is one. Checked before any record is decoded, so that a
// huge count costs no work.
void check_records_fit(std::size_t size, std::uint32_t count, const std::string& path) {
    const std::size_t present = (size - header_size) / record_size;
    if (count <= present) return;
    const std::size_t end = header_size + record_size * present + record_size;
    throw FatalError("Index out of range in " + path + ": record " + std::to_string(present) + " of " +
                     std::to_string(count) + " ends at byte " + std::to_string(end) + " but the file has " +
                     std::to_string(size) + " bytes");
}

void check_header_fits(std::size_t size, const std::string& path) {
    if (size < header_size)
        throw FatalError("Index out of range in " + path + ": " + std::to_string(size) +
                         " bytes is shorter than the 84-byte STL header");
}

}  // namespace

DecodedStl decode_stl(FileBytes file, const std::string& path) {
    const std::size_t size = file.size;
    check_header_fits(size, path);
    std::byte* const bytes = file.data.get();
    const std::uint32_t count = count_of(bytes);
    check_records_fit(size, count, path);

    // Kept triangle k goes to bytes 48k to 48k + 47, which always lie before
    // record k's own bytes at 84 + 50k: the list overwrites only what was read.
    std::size_t kept = 0;
    std::int32_t dropped = 0;
    for (std::size_t i = 0; i < count; ++i) {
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
    const auto unreadable = [&](const std::error_code& error) {
        return FatalError("Unable to read " + path + ": " + error.message());
    };
    const auto file = open_regular_file(path);
    if (!file) throw unreadable(file.error());
    // The count is held against the file's size before the rest is read.
    std::byte header[header_size];
    const auto got = read_start(*file, header);
    if (!got) throw unreadable(got.error());
    check_header_fits(*got, path);
    check_records_fit(std::max(file->size, *got), count_of(header), path);

    auto bytes = read_whole_file(*file);
    if (!bytes) throw unreadable(bytes.error());
    DecodedStl decoded = decode_stl(std::move(*bytes), path);
    if (decoded.dropped > 0)
        out << "Found " << decoded.dropped << " invalid triangles in STL, they were not added to KRIN\n";
    return std::move(decoded.triangles);
}

}  // namespace krinconv
