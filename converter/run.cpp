#include "run.hpp"

#include <filesystem>
#include <ostream>
#include <system_error>

#include "parse/inputs.hpp"
#include "parse/surfaces.hpp"
#include "process/join.hpp"
#include "process/orientation.hpp"
#include "support/fatal.hpp"
#include "support/files.hpp"
#include "support/huge_pages.hpp"
#include "write/document.hpp"
#include "write/krin_file.hpp"
#include "write/stl_copies.hpp"

namespace krinconv {

namespace fs = std::filesystem;

int run(const Args& args, std::ostream& out) {
    if (args.dir.empty() && args.file.empty()) {
        out << "No file or dir to convert\n";
        return 0;
    }
    std::error_code ignored;
    if (fs::exists(args.output, ignored)) {
        if (!args.overwrite)
            throw FatalError("File '" + args.output + "' already exists. Add '--overwrite' if you wish to overwrite it");
        out << "Overwriting file...\n";
    }
    const StlSources sources = gather_stls(args.dir, args.file);
    for (const auto& [name, path] : sources)
        if (same_file(args.output, path)) throw FatalError("Saving krin error. Error: the output is one of the input files");
    if (args.copy_stl) {
        if (const std::error_code error = copy_stls(sources, args.output))
            out << "Unable to save STL in its output folder. Error: " << error.message() << '\n';
    }

    Surfaces read = build_surfaces(sources, out);
    VertexIndex index = index_vertices(read.triangles.view());
    std::vector<OrientedTriangle> oriented;
    reserve_large(oriented, read.triangles.size());
    for (const StlTriangle& triangle : read.triangles.view()) oriented.push_back(orient_triangle(triangle));
    // The corners' coordinates are all in the index now.
    read.triangles = StlTriangleList();
    const JoinedMesh mesh = join_vertices(std::move(index), oriented);
    oriented = std::vector<OrientedTriangle>();

    const KrinDocument document = build_document(mesh.vertices, mesh.triangles, read.surfaces);
    if (const std::error_code error = write_krin(args.output, document, out))
        throw FatalError("Saving krin error. Error: " + error.message());
    out << "Generated!\n";
    return 0;
}

}  // namespace krinconv
