/*
 * Builds a KRIN document from a mesh and writes it out as YAML text. build_document packs the
 * vertices, the triangles and each surface's triangle positions as little-endian bytes in base64,
 * and render_krin writes those strings without looking inside them.
 */
#include "krin/document.hpp"

#include "base64.hpp"
#include "krin/scalar.hpp"
#include "utils.hpp"

namespace krinconv {

KrinDocument build_document(std::span<const Point3> vertices, std::span<const TriangleIndices> triangles,
                            const SurfaceTriangles& surfaces) {
    KrinDocument document;
    document.version = "v" + std::string(program_version);
    document.geometry.vertices = base64(little_endian_bytes(vertices));
    document.geometry.triangles = base64(little_endian_bytes(triangles));
    for (const auto& [name, positions] : surfaces)
        document.surfaces.emplace(name, base64(little_endian_bytes(std::span(positions))));
    return document;
}

std::string render_krin(const KrinDocument& document) {
    // An estimate that spares the string from regrowing: the fixed keys and punctuation take at
    // most 60 bytes when unquoted, and a surface line adds 5 to its name and payload. A low
    // estimate would only cost a reallocation.
    std::size_t size = 64 + document.version.size() + document.geometry.vertices.size() +
                       document.geometry.triangles.size();
    for (const auto& [name, payload] : document.surfaces) size += 8 + name.size() + payload.size();
    std::string yaml;
    yaml.reserve(size);

    const auto line = [&](std::string_view indent, std::string_view key, std::string_view value) {
        yaml += indent;
        append_scalar(yaml, key);
        yaml += ": ";
        append_scalar(yaml, value);
        yaml += '\n';
    };
    line("", "version", document.version);
    yaml += "geometry:\n";
    line("  ", "vertices", document.geometry.vertices);
    line("  ", "triangles", document.geometry.triangles);
    // A bare `surfaces:` with nothing below it would read as null in YAML, so an empty map is
    // written explicitly.
    if (document.surfaces.empty()) {
        yaml += "surfaces: {}\n";
        return yaml;
    }
    yaml += "surfaces:\n";
    for (const auto& [name, payload] : document.surfaces) line("  ", name, payload);
    return yaml;
}

}  // namespace krinconv
