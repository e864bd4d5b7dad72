// The C entries of the immersed-boundary code: node building, its release,
// and the affected-blocks mask. Failures become one diagnostic and a neutral value.
// Frozen: the diagnostic texts of this file, byte for byte, relied on by the solver's logs.
#include <cstdint>
#include <utility>

#include "base/heap_array.hpp"
#include "ibm/affected_blocks.hpp"
#include "ibm/geometry_nodes.hpp"
#include "native.h"

using orvex::Diagnostic;
using orvex::Error;

namespace {

// Shared by both failing stages of try_build_nodes; only the stage name and the error differ in
// the text.
void report_build_failure(const char* what, Error e) {
    Diagnostic()
        .text("error: Unable to build ")
        .text(what)
        .text(" in ibm__geometry_nodes_build, returning null. Error ")
        .error(e)
        .text("\n\n");
}

}  // namespace

// Returns null for a missing forest, for a failure and for a build without nodes;
// memory->exhausted is set only for a failure. n_nodes_out and memory are written before any
// check, so neither may be null. A non-null result belongs to the caller, who releases it with
// ibm__geometry_nodes_free.
orvex::nodeIBM* orvex::try_build_nodes(const float* verts, std::uint64_t n_vertices,
                                       const std::uint32_t* triangles, std::uint64_t n_triangles,
                                       const Forest<3>* forest, float min_area_lvl0,
                                       float max_area_lvl0, const float* ibm_limit_start,
                                       const float* ibm_limit_end, std::uint64_t* n_nodes_out,
                                       NodeBuildMemory* memory, NodeBlocks* node_blocks) {
    *n_nodes_out = 0;
    // Clears what an earlier call may have left in a reused struct. The budget is input and stays
    // as the caller set it.
    memory->exhausted = false;
    memory->level = -1;
    memory->pieces = memory->bytes = 0;
    if (forest == nullptr) {
        Diagnostic()
            .text("error: Invalid forest for  ibm__geometry_nodes_build (idx ")
            .u64(reinterpret_cast<std::uintptr_t>(forest))
            .text("), returning null\n\n");
        return nullptr;
    }
    auto prepared = orvex::build_triangle_list(verts, n_vertices, triangles, n_triangles);
    // Set for whatever error the preparation returns. No level has been tried yet, so level stays
    // -1 and pieces and bytes stay 0.
    if (!prepared) {
        report_build_failure("geometry", prepared.error());
        memory->exhausted = true;
        return nullptr;
    }
    const orvex::NodeBox box{orvex::load_vec3(ibm_limit_start), orvex::load_vec3(ibm_limit_end)};
    // Nothing reads the prepared list after the working list is made from it,
    // so it serves as the working list instead of a copy.
    auto nodes = orvex::build_geometry_nodes(std::move(*prepared), *forest,
                                             {min_area_lvl0, max_area_lvl0}, box, *memory,
                                             nullptr, node_blocks);
    // Here level, pieces and bytes are filled in only if split_fits refused a level's split as
    // over budget; after a failed allocation level is still -1, which tells the two cases apart.
    if (!nodes) {
        report_build_failure("ibm nodes", nodes.error());
        memory->exhausted = true;
        // Levels finished before the failure may already have added block indices; they are
        // dropped because their nodes are not returned.
        if (node_blocks != nullptr) *node_blocks = {};
        return nullptr;
    }
    // Not a failure: the count stays 0, exhausted stays false and no diagnostic is written.
    if (nodes->empty()) return nullptr;
    *n_nodes_out = nodes->size();
    // The size had to be read first, since release gives the array away.
    return nodes->release();
}

// Honours memory->budget, which limits the bytes of a level's split triangles plus the nodes made
// so far. Passes no node_blocks, so the block of each node is not recorded.
ORVEX_API orvex::nodeIBM* ibm__geometry_nodes_try_build(
    const float* verts, std::uint64_t n_vertices, const std::uint32_t* triangles,
    std::uint64_t n_triangles, const Forest3d* forest, float min_area_lvl0, float max_area_lvl0,
    const float* ibm_limit_start, const float* ibm_limit_end, std::uint64_t* n_nodes_out,
    NodeBuildMemory* memory) {
    return orvex::try_build_nodes(verts, n_vertices, triangles, n_triangles, forest, min_area_lvl0,
                                  max_area_lvl0, ibm_limit_start, ibm_limit_end, n_nodes_out,
                                  memory, nullptr);
}

ORVEX_API orvex::nodeIBM* ibm__geometry_nodes_build(
    const float* verts, std::uint64_t n_vertices, const std::uint32_t* triangles,
    std::uint64_t n_triangles, const Forest3d* forest, float min_area_lvl0, float max_area_lvl0,
    const float* ibm_limit_start, const float* ibm_limit_end, std::uint64_t* n_nodes_out) {
    // With a budget of UINT64_MAX split_fits accepts every split without counting pieces. The
    // struct is local, so a caller of this entry can tell a failure from an empty result only by
    // the diagnostic.
    NodeBuildMemory memory{UINT64_MAX, false, -1, 0, 0};
    return ibm__geometry_nodes_try_build(verts, n_vertices, triangles, n_triangles, forest,
                                         min_area_lvl0, max_area_lvl0, ibm_limit_start,
                                         ibm_limit_end, n_nodes_out, &memory);
}

// For arrays returned by the two build entries, which hand over their storage.
ORVEX_API void ibm__geometry_nodes_free(orvex::nodeIBM* nodes) { orvex::c_heap::release(nodes); }

// Entries already set in affected stay set, so the caller clears the mask beforehand, or leaves it
// to gather the blocks of several node arrays. A null forest leaves the mask untouched.
ORVEX_API void ibm__set_blocks_affected_by_nodes(const orvex::nodeIBM* nodes, std::uint64_t n_nodes,
                                                 const Forest3d* forest, std::uint8_t* affected,
                                                 float delta_dirac_size, float normal_factor) {
    if (forest == nullptr) {
        Diagnostic()
            .text("error: Invalid forest for  ibm__set_blocks_affected_by_nodes (idx ")
            .u64(reinterpret_cast<std::uintptr_t>(forest))
            .text("), returning\n\n");
        return;
    }
    // The entry returns no value, so the diagnostic is the only sign of a failure.
    if (auto r = orvex::set_blocks_as_affected_by_ibm_geometry_nodes(
            nodes, n_nodes, *forest, affected, {delta_dirac_size, normal_factor});
        !r) {
        Diagnostic()
            .text(
                "error: Unable to fully set affecte IBM nodes in "
                "set_blocks_as_affected_by_ibm_geometry_nodes, returning. Error ")
            .error(r.error())
            .text("\n\n");
    }
}
