#include "write/document.hpp"

#include "support/little_endian.hpp"
#include "version.hpp"
#include "write/base64.hpp"
#include "write/yaml_scalar.hpp"

namespace krinconv {

// Frozen: the .krin layout, relied on by the solver's geometry reader and krin.
KrinDocument build_document(std::span<const Point3> vertices,
                            std::span<const TriangleIndices> triangles,
                            const SurfaceTriangles& surfaces) {
    KrinDocument document;
    document.version = "v" + std::string(program_version);
    document.geometry.vertices = base64(little_endian_bytes(vertices));
    document.geometry.triangles = base64(little_endian_bytes(triangles));
    for (const auto& [name, positions] : surfaces)
        document.surfaces.emplace(name, base64(little_endian_bytes(std::span(positions))));
    return document;
}

KrinText render_krin(const KrinDocument& document) {
    KrinText text;
    const auto scalar = [&](std::string_view value, ScalarStyle style) {
        if (style == ScalarStyle::plain) {
            text.pieces.push_back(value);
            return;
        }
        std::string& quoted = text.quoted.emplace_front();
        append_scalar(quoted, value);
        text.pieces.push_back(quoted);
    };
    // Payloads are base64, whose style is known without reading them whole.
    const auto line = [&](std::string_view indent, std::string_view key, std::string_view value,
                          bool payload) {
        text.pieces.push_back(indent);
        scalar(key, scalar_style(key));
        text.pieces.push_back(": ");
        scalar(value, payload ? base64_scalar_style(value) : scalar_style(value));
        text.pieces.push_back("\n");
    };
    line("", "version", document.version, false);
    text.pieces.push_back("geometry:\n");
    line("  ", "vertices", document.geometry.vertices, true);
    line("  ", "triangles", document.geometry.triangles, true);
    if (document.surfaces.empty()) {
        text.pieces.push_back("surfaces: {}\n");
        return text;
    }
    text.pieces.push_back("surfaces:\n");
    for (const auto& [name, payload] : document.surfaces) line("  ", name, payload, true);
    return text;
}

}  // namespace krinconv
