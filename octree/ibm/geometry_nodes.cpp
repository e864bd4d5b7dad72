#include "ibm/geometry_nodes.hpp"

#include <algorithm>

#include "forest/search.hpp"
#include "ibm/level_geometry.hpp"
#include "native.h"

namespace orvex {
namespace {

Block<3>* find_at_level(const Forest<3>& forest, Vec3f p, int lvl) {
    const float pos[3] = {p.x, p.y, p.z};
    return find_block<3>(&forest, BlockQuery<3>::position(pos),
                         OptLevel::at(static_cast<std::uint8_t>(lvl)));
}

bool bounding_cells_touch_level(const GeomTriangle& t, const Forest<3>& forest, int lvl) {
    const LevelCells cells(forest.block_size, lvl);
    const LevelCell a = cells.of(t.corner0), b = cells.of(t.corner1), c = cells.of(t.corner2);
    const auto lo = [](std::int32_t u, std::int32_t v, std::int32_t w) {
        return std::min(u, std::min(v, w));
    };
    const auto hi = [](std::int32_t u, std::int32_t v, std::int32_t w) {
        return std::max(u, std::max(v, w));
    };
    // 64-bit counters: a cell range may end at INT32_MAX.
    for (std::int64_t ix = lo(a.x, b.x, c.x); ix <= hi(a.x, b.x, c.x); ++ix)
        for (std::int64_t iy = lo(a.y, b.y, c.y); iy <= hi(a.y, b.y, c.y); ++iy)
            for (std::int64_t iz = lo(a.z, b.z, c.z); iz <= hi(a.z, b.z, c.z); ++iz) {
                const std::int32_t coords[3] = {static_cast<std::int32_t>(ix),
                                                static_cast<std::int32_t>(iy),
                                                static_cast<std::int32_t>(iz)};
                // A block found with a requested level has exactly that level.
                if (find_block<3>(&forest,
                                  BlockQuery<3>::coordinates(coords, static_cast<std::int8_t>(lvl)),
                                  OptLevel::at(static_cast<std::uint8_t>(lvl))) != nullptr)
                    return true;
            }
    return false;
}

Vec3f centroid(const GeomTriangle& t) { return ((t.corner0 + t.corner1) + t.corner2) / 3.0f; }

// Swap-removes the triangles whose area lies outside the window.
void keep_area_window(TriangleList& list, AreaWindow w) {
    std::size_t i = 0;
    while (i < list.size()) {
        if (list[i].area > w.max || list[i].area < w.min)
            list.swap_remove(i);
        else
            ++i;
    }
}

Result<void> append_level_nodes(const TriangleList& level, const Forest<3>& forest, int lvl,
                                const NodeBox& box, NodeArray& nodes) {
    for (const GeomTriangle& t : level) {
        const Vec3f c = centroid(t);
        if (!box.holds(c) || find_at_level(forest, c, lvl) == nullptr) continue;
        nodeIBM n{};
        n.global_idx = nodes.size();
        n.pos[0] = c.x;
        n.pos[1] = c.y;
        n.pos[2] = c.z;
        n.normal[0] = t.normal.x;
        n.normal[1] = t.normal.y;
        n.normal[2] = t.normal.z;
        n.area = t.area;
        n.lvl = static_cast<std::int8_t>(lvl);
        if (auto r = nodes.push_back(n); !r) return r;
    }
    return {};
}

}  // namespace

AreaWindow level_area_window(float min_area_lvl0, float max_area_lvl0, int lvl) {
    const float f = four_pow(lvl);
    return {min_area_lvl0 / f, max_area_lvl0 / f};
}

bool NodeBox::holds(Vec3f c) const {
    const float eps = 1e-6f;
    return !(start.x > c.x + eps) && !(end.x < c.x - eps) && !(end.y < c.y - eps) &&
           !(end.z < c.z - eps) && !(start.y > c.y + eps) && !(start.z > c.z + eps);
}

bool triangle_touches_level(const GeomTriangle& t, const Forest<3>& forest, int lvl) {
    return find_at_level(forest, t.corner0, lvl) != nullptr ||
           find_at_level(forest, t.corner1, lvl) != nullptr ||
           find_at_level(forest, t.corner2, lvl) != nullptr ||
           bounding_cells_touch_level(t, forest, lvl);
}

void prune_triangles_outside_level(TriangleList& list, const Forest<3>& forest, int lvl) {
    std::size_t i = 0;
    while (i < list.size()) {
        if (triangle_touches_level(list[i], forest, lvl))
            ++i;
        else
            list.swap_remove(i);
    }
    list.shrink_to_fit();
}

Result<NodeArray> build_geometry_nodes(const TriangleList& prepared, const Forest<3>& forest,
                                       AreaWindow lvl0_window, const NodeBox& box) {
    NodeArray nodes;
    auto working = prepared.copy();
    if (!working) return std::unexpected(working.error());
    TriangleList& w = *working;
    for (int lvl = 0; lvl <= forest.max_lvl; ++lvl) {
        const AreaWindow window = level_area_window(lvl0_window.min, lvl0_window.max, lvl);
        prune_triangles_outside_level(w, forest, lvl);
        if (auto r = split_large_triangles(w, window.max); !r) return std::unexpected(r.error());
        auto level = w.copy();
        if (!level) return std::unexpected(level.error());
        TriangleList& c = *level;
        prune_triangles_outside_level(c, forest, lvl);
        if (auto r = split_large_triangles(c, window.max); !r) return std::unexpected(r.error());
        keep_area_window(c, window);
        c.shrink_to_fit();
        prune_triangles_outside_level(c, forest, lvl);
        if (auto r = append_level_nodes(c, forest, lvl, box, nodes); !r)
            return std::unexpected(r.error());
        if (w.empty()) break;
    }
    return nodes;
}

}  // namespace orvex

using orvex::Diagnostic;
using orvex::Error;

namespace {

void report_build_failure(const char* what, Error e) {
    Diagnostic()
        .text("error: Unable to build ")
        .text(what)
        .text(" in ibm__geometry_nodes_build, returning null. Error ")
        .error(e)
        .text("\n\n");
}

}  // namespace

ORVEX_API orvex::nodeIBM* ibm__geometry_nodes_build(
    const float* verts, std::uint64_t n_vertices, const std::uint32_t* triangles,
    std::uint64_t n_triangles, const Forest3d* forest, float min_area_lvl0, float max_area_lvl0,
    const float* ibm_limit_start, const float* ibm_limit_end, std::uint64_t* n_nodes_out) {
    *n_nodes_out = 0;
    if (forest == nullptr) {
        Diagnostic()
            .text("error: Invalid forest for  ibm__geometry_nodes_build (idx ")
            .u64(reinterpret_cast<std::uintptr_t>(forest))
            .text("), returning null\n\n");
        return nullptr;
    }
    auto prepared = orvex::build_triangle_list(verts, n_vertices, triangles, n_triangles);
    if (!prepared) {
        report_build_failure("geometry", prepared.error());
        return nullptr;
    }
    const orvex::NodeBox box{orvex::load_vec3(ibm_limit_start), orvex::load_vec3(ibm_limit_end)};
    auto nodes = orvex::build_geometry_nodes(*prepared, *forest, {min_area_lvl0, max_area_lvl0}, box);
    if (!nodes) {
        report_build_failure("ibm nodes", nodes.error());
        return nullptr;
    }
    *n_nodes_out = nodes->size();
    return nodes->release();
}

ORVEX_API void ibm__geometry_nodes_free(orvex::nodeIBM* nodes) { orvex::c_heap::release(nodes); }
