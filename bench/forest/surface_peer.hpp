// What the surface benchmarks share: the mesh files that bench_surface.py
// writes, and p4est refined to a surface with its own callbacks as ours is.
#pragma once

#include <mpi.h>
#include <p8est.h>
#include <p8est_bits.h>
#include <p8est_extended.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "forest/surface_refinement.hpp"
#include "native.h"

namespace surface_peer {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// File layout, little-endian: u64 root counts[3], f32 block size, f64 margin,
// u64 n_vertices, u64 n_triangles, f32 vertices[3 n], u32 triangles[3 m].
struct Mesh {
    std::string name;
    std::uint64_t counts[3];
    float block_size;
    double margin;
    std::vector<float> vertices;
    std::vector<std::uint32_t> triangles;

    orvex::Surface surface() const {
        return {vertices.data(), vertices.size() / 3, triangles.data(), triangles.size() / 3};
    }
};

inline bool load(const char* path, Mesh& m) {
    std::ifstream in(path, std::ios::binary);
    std::uint64_t n[2];
    in.read(reinterpret_cast<char*>(m.counts), sizeof m.counts);
    in.read(reinterpret_cast<char*>(&m.block_size), sizeof m.block_size);
    in.read(reinterpret_cast<char*>(&m.margin), sizeof m.margin);
    in.read(reinterpret_cast<char*>(n), sizeof n);
    if (!in) return false;
    m.vertices.resize(3 * n[0]);
    m.triangles.resize(3 * n[1]);
    in.read(reinterpret_cast<char*>(m.vertices.data()), std::streamsize(m.vertices.size() * 4));
    in.read(reinterpret_cast<char*>(m.triangles.data()), std::streamsize(m.triangles.size() * 4));
    m.name = path;
    m.name = m.name.substr(m.name.find_last_of('/') + 1);
    return bool(in);
}

inline std::uint64_t new_forest(const Mesh& m) {
    const std::uint8_t periodic[3] = {0, 0, 0};
    const float offset[3] = {0, 0, 0}, scale[3] = {1, 1, 1};
    return forest3d__create(m.counts, periodic, m.block_size, offset, scale);
}

// What the p4est callbacks share: the mesh, each triangle's level and grow,
// and every quadrant's list of touching triangles that ask for a deeper
// level, named by the index its user data holds (-1: none).
struct Peer {
    const Mesh* mesh;
    const orvex::Demand* demand;
    std::vector<std::vector<std::uint32_t>> lists;
    std::vector<std::uint32_t> of_child[P8EST_CHILDREN];  // scratch of pass_lists
};

inline std::int64_t& list_of(p8est_quadrant_t* q) {
    return *static_cast<std::int64_t*>(q->p.user_data);
}

inline void no_list(p8est_t*, p4est_topidx_t, p8est_quadrant_t* q) { list_of(q) = -1; }

inline int has_list(p8est_t*, p4est_topidx_t, p8est_quadrant_t* q) { return list_of(q) >= 0; }

// The box of quadrant q of tree t in forest units, grown by `grow`.
inline orvex::Box3 quadrant_box(p8est_t* p, p4est_topidx_t t, const p8est_quadrant_t* q,
                                double block_size, double grow) {
    double lo[3];
    p8est_qcoord_to_vertex(p->connectivity, t, q->x, q->y, q->z, lo);
    return orvex::grown_box(lo, std::ldexp(1.0, -q->level), block_size, grow);
}

// A divided quadrant hands each child the triangles of its list that touch it
// and ask for a level below the child's: as ours, each triangle is loaded once
// per parent and tested against the children its bounds meet (ours reads it
// from its copy of the triangles in curve order, the peer through the mesh's
// vertex indices, as a p4est user holding the mesh would).
inline void pass_lists(p8est_t* p, p4est_topidx_t t, int, p8est_quadrant_t* outgoing[], int,
                       p8est_quadrant_t* incoming[]) {
    Peer& peer = *static_cast<Peer*>(p->user_pointer);
    const std::int64_t parent = list_of(outgoing[0]);
    for (int c = 0; c < P8EST_CHILDREN; ++c) list_of(incoming[c]) = -1;
    if (parent < 0) return;
    const std::vector<std::uint32_t> from = std::move(peer.lists[parent]);
    const orvex::Surface s = peer.mesh->surface();
    orvex::Box3 exact[P8EST_CHILDREN], boxes[P8EST_CHILDREN];
    for (int c = 0; c < P8EST_CHILDREN; ++c)
        exact[c] = quadrant_box(p, t, incoming[c], peer.mesh->block_size, 0.0);
    double grow = -1.0;  // of the boxes in `boxes`
    for (std::uint32_t tri : from) {
        if (peer.demand->level_of(tri) <= incoming[0]->level) continue;
        if (peer.demand->grow_of(tri) != grow) {
            grow = peer.demand->grow_of(tri);
            for (int c = 0; c < P8EST_CHILDREN; ++c) {
                boxes[c] = {{exact[c].lo[0] - grow, exact[c].lo[1] - grow, exact[c].lo[2] - grow},
                            {exact[c].hi[0] + grow, exact[c].hi[1] + grow, exact[c].hi[2] + grow}};
            }
        }
        const int hit = orvex::touched_children(
            orvex::triangle_of(s.vertices, s.triangles + 3 * std::uint64_t{tri}), boxes);
        for (int c = 0; c < P8EST_CHILDREN; ++c) {
            if ((hit >> c) & 1) peer.of_child[c].push_back(tri);
        }
    }
    for (int c = 0; c < P8EST_CHILDREN; ++c) {
        if (peer.of_child[c].empty()) continue;
        list_of(incoming[c]) = std::int64_t(peer.lists.size());
        peer.lists.push_back(peer.of_child[c]);
        peer.of_child[c].clear();
    }
}

// p4est on a brick of unit trees: recursive refine whose callback keeps each
// quadrant's touching triangles in its user data and runs our touch test,
// then full balance; the root lists as ours finds them. The caller destroys
// the forest and then `conn`.
inline p8est_t* refine_p4est(const Mesh& m, const orvex::Demand& demand, Peer& peer,
                             p8est_connectivity_t* conn) {
    peer = Peer{&m, &demand, {}, {}};
    // Trees are numbered along their own curve.
    const std::uint64_t roots = new_forest(m);
    const orvex::Touching touching =
        orvex::touching_roots(*forest3d__get_forest(roots), m.surface(), demand);
    forest3d__free(roots);
    p8est_t* p = p8est_new_ext(MPI_COMM_WORLD, conn, 0, 0, 1, sizeof(std::int64_t), no_list, &peer);
    for (p4est_topidx_t t = p->first_local_tree; t <= p->last_local_tree; ++t) {
        double lo[3];
        p8est_qcoord_to_vertex(conn, t, 0, 0, 0, lo);
        const auto root = std::uint64_t(lo[0]) +
                          m.counts[0] * (std::uint64_t(lo[1]) + m.counts[1] * std::uint64_t(lo[2]));
        const auto at = std::lower_bound(touching.blocks.begin(), touching.blocks.end(), root);
        if (at == touching.blocks.end() || *at != root) continue;
        const std::size_t i = std::size_t(at - touching.blocks.begin());
        p8est_tree_t* tree = p8est_tree_array_index(p->trees, t);
        list_of(p8est_quadrant_array_index(&tree->quadrants, 0)) = std::int64_t(peer.lists.size());
        peer.lists.emplace_back(touching.tris.begin() + std::ptrdiff_t(touching.first[i]),
                                touching.tris.begin() + std::ptrdiff_t(touching.first[i + 1]));
    }
    p8est_refine_ext(p, 1, demand.deepest(), has_list, no_list, pass_lists);
    p8est_balance_ext(p, P8EST_CONNECT_FULL, no_list, nullptr);
    return p;
}

inline p8est_connectivity_t* brick_of(const Mesh& m) {
    return p8est_connectivity_new_brick(int(m.counts[0]), int(m.counts[1]), int(m.counts[2]), 0, 0,
                                        0);
}

}  // namespace surface_peer
