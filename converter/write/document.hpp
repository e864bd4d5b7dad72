#pragma once
// The .krin document: version, base64 mesh arrays and named surfaces.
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

struct KrinDocument {
    std::string version;  // "v" followed by the program version
    struct {
        std::string vertices;   // base64 of x, y, z as f32 LE per vertex
        std::string triangles;  // base64 of three u32 LE vertex indices per triangle
    } geometry;
    std::map<std::string, std::string> surfaces;  // name -> base64 of u32 LE triangle indices
};

KrinDocument build_document(std::span<const Point3> vertices,
                            std::span<const TriangleIndices> triangles,
                            const SurfaceTriangles& surfaces);

// The .krin text as pieces to be written in order, so that megabytes of
// payload are not copied once more. Pieces view the document, literals or
// `quoted`; the text borrows the document and must not outlive it.
struct KrinText {
    std::vector<std::string_view> pieces;
    std::forward_list<std::string> quoted;  // scalars that are not plain; stable addresses
};

// The document as .krin text: UTF-8, block style, LF after every line, no
// line wrapping. Surfaces follow the document's (byte) order of names.
KrinText render_krin(const KrinDocument& document);

}  // namespace krinconv
