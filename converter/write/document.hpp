#pragma once
// The .krin document: version, base64 mesh arrays and named surfaces.
#include <cstddef>
#include <forward_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "parse/stl_triangle.hpp"
#include "parse/surfaces.hpp"
#include "process/join.hpp"

namespace krinconv {

// The payloads are the arrays' little-endian bytes, borrowed from the arrays
// build_document was given: the document must not outlive them.
struct KrinDocument {
    std::string version;  // "v" followed by the program version
    struct {
        std::span<const std::byte> vertices;   // x, y, z as f32 per vertex
        std::span<const std::byte> triangles;  // three u32 vertex indices per triangle
    } geometry;
    std::map<std::string, std::span<const std::byte>> surfaces;  // name -> u32 triangle indices
};

KrinDocument build_document(std::span<const Point3> vertices,
                            std::span<const TriangleIndices> triangles,
                            const SurfaceTriangles& surfaces);

// The .krin text, its payloads' base64 made only when a stretch of the text
// is asked for, so that the megabytes of text are never held whole. The text
// borrows the document and must not outlive it.
class KrinText {
public:
    std::size_t size() const { return size_; }

    // Writes characters [first, first + count) of the text at `out`; any
    // stretches may be asked for at the same time. Precondition: first +
    // count <= size().
    void copy(std::size_t first, std::size_t count, char* out) const;

private:
    friend KrinText render_krin(const KrinDocument& document);

    // A run of the text: a literal (keys, quoted names, punctuation) or the
    // base64 of a payload.
    struct Run {
        std::size_t offset;  // in the text
        std::size_t size;
        std::string_view literal;
        std::span<const std::byte> payload;  // when `literal` is null
    };
    void literal(std::string_view text);
    void payload(std::span<const std::byte> bytes);

    std::vector<Run> runs_;
    std::forward_list<std::string> quoted_;  // scalars that are not plain; stable addresses
    std::size_t size_ = 0;
};

// The document as .krin text: UTF-8, block style, LF after every line, no
// line wrapping. Surfaces follow the document's (byte) order of names.
KrinText render_krin(const KrinDocument& document);

}  // namespace krinconv
