// Frozen: the console texts ("No file or dir to convert", "Generated!", the warnings and
// fatal messages), relied on by scripts that run krinconv.
#include "run.hpp"

#include <filesystem>
#include <ostream>
#include <span>
#include <vector>
#include <system_error>

#include "parse/inputs.hpp"
#include "parse/surfaces.hpp"
#include "process/join.hpp"
#include "process/mesh_summary.hpp"
#include "support/fatal.hpp"
#include "support/files.hpp"
#include "support/parallel.hpp"
#include "write/document.hpp"
#include "write/krin_file.hpp"
#include "write/report.hpp"
#include "write/stl_copies.hpp"

namespace krinconv {

namespace fs = std::filesystem;

namespace {

// The stored normals (or the winding's) of a closed surface that point
// inward orient the whole body inside out.
void warn_inward(const Surfaces& read, const JoinedMesh& mesh, std::ostream& warnings) {
    for (const SurfaceFile& file : read.files) {
        const std::span<const TriangleIndices> triangles =
            std::span(mesh.triangles).subspan(file.first, file.count);
        const double volume = signed_volume(mesh.vertices, triangles);
        if (!(volume < 0)) continue;
        const EdgeCounts edges = count_edges(triangles);
        if (edges.open == 0 && edges.crowded == 0)
            warnings << file.path
                     << ": the normals point inward: the closed surface has the signed volume "
                     << volume << '\n';
    }
}

void report(const Surfaces& read, const JoinedMesh& mesh, std::ostream& out) {
    std::vector<ReportRow> rows;
    ReportRow total{"total", 0, 0, summarise(mesh.vertices, mesh.triangles)};
    for (const SurfaceFile& file : read.files) {
        const auto triangles = std::span(mesh.triangles).subspan(file.first, file.count);
        rows.push_back({file.name, file.records, static_cast<std::uint64_t>(file.dropped),
                        summarise(mesh.vertices, triangles)});
        total.read += file.records;
        total.dropped += static_cast<std::uint64_t>(file.dropped);
    }
    rows.push_back(total);
    print_report(out, rows);
}

}  // namespace

int run(const Args& args, std::ostream& out, std::ostream& warnings) {
    if (args.threads != 0) set_thread_count(args.threads);
    if (args.dir.empty() && args.file.empty()) {
        out << "No file or dir to convert\n";
        return 0;
    }
    std::error_code ignored;
    if (fs::exists(args.output, ignored)) {
        if (!args.overwrite)
            throw FatalError("File '" + args.output +
                             "' already exists. Add '--overwrite' if you wish to overwrite it");
        out << "Overwriting file...\n";
    }
    const StlSources sources = gather_stls(args.dir, args.file, warnings);
    for (const auto& [name, path] : sources)
        if (same_file(args.output, path))
            throw FatalError("Saving krin error. Error: the output is one of the input files");
    if (args.copy_stl) {
        if (const std::error_code error = copy_stls(sources, args.output))
            out << "Unable to save STL in its output folder. Error: " << error.message() << '\n';
    }

    Surfaces read =
        build_surfaces(sources, {args.min_area, args.normals_from_winding}, out, warnings);
    // The index works in the triangles' memory, and orients them on the way.
    // (Its one other error, more corners than 32-bit numbers, needs more
    // memory for the triangles than a machine has.)
    const VertexIndex index = index_vertices(
        read.triangles.view(), [&](std::size_t position) { return read.where(position); });
    const JoinedMesh mesh = join_vertices(index);
    read.triangles = StlTriangleList();
    warn_inward(read, mesh, warnings);

    const KrinDocument document = build_document(mesh.vertices, mesh.triangles, read.surfaces);
    if (const std::error_code error = write_krin(args.output, document, out))
        throw FatalError("Saving krin error. Error: " + error.message());
    out << "Generated!\n";
    if (args.report) report(read, mesh, out);
    return 0;
}

}  // namespace krinconv
