#include "run.hpp"

#include <filesystem>
#include <ostream>
#include <system_error>

#include "cfg.hpp"
#include "fatal.hpp"
#include "krin/document.hpp"
#include "krin/writer.hpp"
#include "lagrangian/join.hpp"
#include "lagrangian/triangle.hpp"
#include "stl/surfaces.hpp"
#include "utils.hpp"

namespace krinconv {

namespace fs = std::filesystem;

std::error_code copy_stls(const Args& args) {
    const fs::path folder = args.output + ".stls";
    std::error_code error;
    if (!fs::exists(folder, error)) {
        fs::create_directories(folder, error);
        if (error) return error;
    }
    for (const auto& [name, path] : gather_stls(args)) {
        fs::copy_file(path, folder / (name + ".stl"), fs::copy_options::overwrite_existing, error);
        if (error) return error;
    }
    return {};
}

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
    if (args.copy_stl) {
        if (const std::error_code error = copy_stls(args))
            out << "Unable to save STL in its output folder. Error: " << error.message() << '\n';
    }

    const StlSources sources = gather_stls(args);
    Surfaces read = build_surfaces(sources, out);
    VertexIndex index = index_vertices(read.triangles.view());
    std::vector<OrientedTriangle> oriented;
    reserve_large(oriented, read.triangles.size());
    for (const StlTriangle& triangle : read.triangles.view()) oriented.push_back(orient_triangle(triangle));
    // The corners' coordinates are all in the index now.
    read.triangles = TriangleList();
    const JoinedMesh mesh = join_vertices(std::move(index), oriented);
    oriented = std::vector<OrientedTriangle>();

    const KrinDocument document = build_document(mesh.vertices, mesh.triangles, read.surfaces);
    if (const std::error_code error = write_krin(args.output, document, out))
        throw FatalError("Saving krin error. Error: " + error.message());
    out << "Generated!\n";
    return 0;
}

}  // namespace krinconv
