// The whole conversion of one STL file held in memory, binary or text:
// decode, index the corners, orient, join, build the document and render its
// text. Conditions the converter reports as fatal end the input quietly;
// anything else that goes wrong is a fault.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "parse/stl_binary.hpp"
#include "parse/stl_text.hpp"
#include "parse/surfaces.hpp"
#include "process/join.hpp"
#include "process/orientation.hpp"
#include "process/vertex_key.hpp"
#include "support/fatal.hpp"
#include "support/utf8.hpp"
#include "write/document.hpp"

namespace {

using namespace krinconv;

// The header is otherwise ignored, so its first bytes name the surface: the
// fuzzer reaches the scalar quoting through it.
std::string surface_name(std::span<const std::byte> bytes) {
    const std::size_t n = std::min<std::size_t>(bytes.size(), 24);
    std::string name(reinterpret_cast<const char*>(bytes.data()), n);
    name.resize(std::strlen(name.c_str()));
    return !name.empty() && is_valid_utf8(name) ? name : "surface";
}

// A text file as read_whole_file leaves it: a buffer of exactly its size, so
// that a record decoded past the end is caught.
FileBytes file_of(std::span<const std::byte> bytes) {
    FileBytes file{std::make_unique<std::byte[]>(bytes.size()), bytes.size()};
    std::copy(bytes.begin(), bytes.end(), file.data.get());
    return file;
}

// base64 of `bytes` bytes, without line breaks.
std::size_t base64_length(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

// Binary when the counted records fit, text when it begins with "solid", as
// the converter reads files; the input's parity picks the winding normals.
DecodedStl decode(std::span<const std::byte> bytes, const std::string& path) {
    const StlReadOptions options{1e-5f, bytes.size() % 2 == 1};
    if (holds_binary_stl(bytes, bytes.size())) return decode_binary_stl(bytes, path, options);
    if (looks_like_text_stl(
            bytes.first(std::min<std::size_t>(bytes.size(), binary_stl_header_size)))) {
        DecodedStl decoded = decode_text_stl(file_of(bytes), path, options);
        // Every facet's text is longer than the record it leaves.
        FUZZ_CHECK(decoded.records * 86 <= bytes.size());
        return decoded;
    }
    // A count beyond the file is refused before any record is looked at.
    try {
        decode_binary_stl(bytes, path, options);
    } catch (const FatalError& error) {
        FUZZ_CHECK(
            std::string_view(error.what()).starts_with("Index out of range in " + path + ": "));
        throw;
    }
    FUZZ_CHECK(false);
    return {};
}

// The input is read as two files, one surface each, the second appended to
// the triangles of the first as the converter gathers its inputs.
void convert(std::span<const std::byte> bytes) {
    DecodedStl first = decode(bytes, "fuzz.stl");
    const std::size_t n_first = first.triangles.size();
    FUZZ_CHECK(n_first + static_cast<std::size_t>(first.dropped) == first.records);
    const DecodedStl second = decode(bytes, "fuzz2.stl");
    FUZZ_CHECK(second.triangles.size() == n_first && second.dropped == first.dropped);
    first.triangles.append(second.triangles.view());
    // A copy: the index works in the triangles' own memory.
    const std::vector<StlTriangle> read(first.triangles.view().begin(),
                                        first.triangles.view().end());
    FUZZ_CHECK(read.size() == 2 * n_first);
    // Bit for bit: corners may be NaN. No triangles: no memory to compare (a null data()).
    FUZZ_CHECK(n_first == 0 ||
               std::memcmp(read.data(), read.data() + n_first, n_first * sizeof(StlTriangle)) == 0);

    std::vector<OrientedTriangle> oriented;
    for (const StlTriangle& t : read) {
        const OrientedTriangle o = orient_triangle(t);
        FUZZ_CHECK(o.corner[0] == 0 && o.corner[1] + o.corner[2] == 3);
        oriented.push_back(o);
    }
    const JoinedMesh mesh = join_vertices(
        index_vertices(first.triangles.view(), [](std::size_t) { return std::string(); }));
    FUZZ_CHECK(mesh.triangles.size() == read.size());
    FUZZ_CHECK(mesh.vertices.size() <= 3 * read.size());
    for (std::size_t t = 0; t < mesh.triangles.size(); ++t)
        for (int i = 0; i < 3; ++i) {
            FUZZ_CHECK(mesh.triangles[t][i] < mesh.vertices.size());
            // A vertex stands for the corners that share its key.
            const Point3 v = mesh.vertices[mesh.triangles[t][i]];
            FUZZ_CHECK(vertex_key(v) == vertex_key(oriented[t].point(read[t], i)));
        }

    SurfaceTriangles surfaces;
    for (const std::string& name : {surface_name(bytes), surface_name(bytes) + "2"}) {
        std::vector<std::uint32_t>& positions = surfaces[name];
        positions.resize(n_first);
        std::iota(positions.begin(), positions.end(),
                  static_cast<std::uint32_t>(surfaces.size() == 1 ? 0 : n_first));
    }
    const KrinDocument document = build_document(mesh.vertices, mesh.triangles, surfaces);
    FUZZ_CHECK(document.geometry.vertices.size() == 12 * mesh.vertices.size());
    FUZZ_CHECK(document.geometry.triangles.size() == 12 * mesh.triangles.size());

    const KrinText rendered = render_krin(document);
    std::string text(rendered.size(), '\0');
    rendered.copy(0, text.size(), text.data());
    FUZZ_CHECK(!text.empty() && text.back() == '\n');
    FUZZ_CHECK(is_valid_utf8(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        convert(std::as_bytes(std::span(data, size)));
    } catch (const FatalError&) {
        // A refused file: the converter ends the run with its message.
    }
    return 0;
}
