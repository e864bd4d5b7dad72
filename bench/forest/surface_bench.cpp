// Refinement to a triangle surface against the division floor and p4est.
//
//     surface_bench MESH...
//
// Each MESH file (written by bench_surface.py) holds a forest frame and a
// triangle mesh in forest units. For levels 4, 5 and 6: ours
// (refine_to_surface), the floor (the blocks it divided for touching, divided
// again in the same order on a new forest, with no surface test), and p4est
// (recursive refine whose callback keeps each quadrant's touching triangles in
// its user data and runs the same touch test, then full balance). The leaf
// sets of ours and p4est must be equal.
#include <mpi.h>
#include <p8est.h>
#include <p8est_bits.h>
#include <p8est_extended.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "forest/surface_refinement.hpp"
#include "peer.hpp"
#include "native.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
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

bool load(const char* path, Mesh& m) {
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

std::uint64_t new_forest(const Mesh& m) {
    const std::uint8_t periodic[3] = {0, 0, 0};
    const float offset[3] = {0, 0, 0}, scale[3] = {1, 1, 1};
    return forest3d__create(m.counts, periodic, m.block_size, offset, scale);
}

// ---- ours and the floor

struct Ours {
    double seconds;
    double floor_seconds;
    std::vector<Leaf> leaves;
};

Ours refine_ours(const Mesh& m, int level) {
    Ours out{};
    const std::uint64_t forest = new_forest(m);
    std::vector<std::uint64_t> touched;
    auto t0 = Clock::now();
    const orvex::Demand demand(nullptr, m.triangles.size() / 3, level, m.margin);
    if (!orvex::refine_to_surface(*forest3d__get_forest(forest), m.surface(), demand, &touched)) {
        std::printf("refine_to_surface ran out of memory\n");
    }
    out.seconds = seconds_since(t0);
    out.leaves = our_leaves(forest);

    const std::uint64_t again = new_forest(m);
    t0 = Clock::now();
    for (std::uint64_t b : touched) forest3d__divide_block(again, b);
    out.floor_seconds = seconds_since(t0);
    if (forest3d__n_blocks(again) != forest3d__n_blocks(forest))
        std::printf("the floor made other blocks\n");
    forest3d__free(again);
    forest3d__free(forest);
    return out;
}

// ---- p4est

// What the callbacks share: the mesh, the level, and every quadrant's list of
// touching triangles, named by the index its user data holds (-1: none).
struct Peer {
    const Mesh* mesh;
    int level;
    double grow;
    std::vector<std::vector<std::uint32_t>> lists;
};

std::int64_t& list_of(p8est_quadrant_t* q) { return *static_cast<std::int64_t*>(q->p.user_data); }

void no_list(p8est_t*, p4est_topidx_t, p8est_quadrant_t* q) { list_of(q) = -1; }

int wants(p8est_t* p, p4est_topidx_t, p8est_quadrant_t* q) {
    const Peer& peer = *static_cast<Peer*>(p->user_pointer);
    return q->level < peer.level && list_of(q) >= 0;
}

// The box of quadrant q of tree t, grown as ours grows a block's.
orvex::Box3 grown_box(p8est_t* p, p4est_topidx_t t, const p8est_quadrant_t* q, const Peer& peer) {
    double lo[3];
    p8est_qcoord_to_vertex(p->connectivity, t, q->x, q->y, q->z, lo);
    return orvex::grown_box(lo, std::ldexp(1.0, -q->level), peer.mesh->block_size, peer.grow);
}

// A divided quadrant hands each child the triangles of its list that touch it.
void pass_lists(p8est_t* p, p4est_topidx_t t, int, p8est_quadrant_t* outgoing[], int,
                p8est_quadrant_t* incoming[]) {
    Peer& peer = *static_cast<Peer*>(p->user_pointer);
    const std::int64_t parent = list_of(outgoing[0]);
    for (int c = 0; c < P8EST_CHILDREN; ++c) list_of(incoming[c]) = -1;
    if (parent < 0) return;
    const std::vector<std::uint32_t> from = std::move(peer.lists[parent]);
    const orvex::Surface s = peer.mesh->surface();
    for (int c = 0; c < P8EST_CHILDREN; ++c) {
        const orvex::Box3 box = grown_box(p, t, incoming[c], peer);
        std::vector<std::uint32_t> mine;
        for (std::uint32_t tri : from) {
            if (orvex::touches(orvex::triangle_of(s.vertices, s.triangles + 3 * std::uint64_t{tri}),
                               box)) {
                mine.push_back(tri);
            }
        }
        if (mine.empty()) continue;
        list_of(incoming[c]) = std::int64_t(peer.lists.size());
        peer.lists.push_back(std::move(mine));
    }
}

struct PeerResult {
    double seconds;
    std::vector<Leaf> leaves;
};

PeerResult refine_p4est(const Mesh& m, int level) {
    p8est_connectivity_t* conn =
        p8est_connectivity_new_brick(int(m.counts[0]), int(m.counts[1]), int(m.counts[2]), 0, 0, 0);
    Peer peer{&m, level, std::ldexp(m.margin, -level), {}};
    PeerResult out{};
    const auto t0 = Clock::now();
    // The roots' lists as ours finds them; trees are numbered along their own curve.
    const std::uint64_t roots = new_forest(m);
    const orvex::Touching touching =
        orvex::touching_roots(*forest3d__get_forest(roots), m.surface(),
                              orvex::Demand(nullptr, m.triangles.size() / 3, level, m.margin));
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
    p8est_refine_ext(p, 1, level, wants, no_list, pass_lists);
    p8est_balance_ext(p, P8EST_CONNECT_FULL, no_list, nullptr);
    out.seconds = seconds_since(t0);
    out.leaves = p4est_leaves(p);
    p8est_destroy(p);
    p8est_connectivity_destroy(conn);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const PeerSession session(argc, argv);
    bool all_same = argc > 1;
    std::printf("%-14s %10s %5s %9s %8s %8s %8s %7s %7s %5s\n", "mesh", "triangles", "level",
                "leaves", "ours s", "floor s", "p4est s", "/floor", "/p4est", "same");
    for (int a = 1; a < argc; ++a) {
        Mesh m;
        if (!load(argv[a], m)) {
            std::printf("cannot read %s\n", argv[a]);
            return 2;
        }
        for (int level : {4, 5, 6}) {
            const Ours ours = refine_ours(m, level);
            const PeerResult peer = refine_p4est(m, level);
            const bool same = ours.leaves == peer.leaves;
            all_same = all_same && same;
            std::printf("%-14s %10zu %5d %9zu %8.3f %8.3f %8.3f %7.2f %7.3f %5s\n", m.name.c_str(),
                        m.triangles.size() / 3, level, ours.leaves.size(), ours.seconds,
                        ours.floor_seconds, peer.seconds, ours.seconds / ours.floor_seconds,
                        ours.seconds / peer.seconds, same ? "yes" : "NO");
            std::fflush(stdout);
        }
    }
    std::printf(
        "ours: refine_to_surface, one thread; floor: the blocks it divided for touching, divided\n"
        "again in the same order with no surface test; p4est: recursive refine with the same\n"
        "touch test on per-quadrant triangle lists, then full balance (root lists included in "
        "both);\n"
        "targets: torus level 6 <= 2 s, /floor <= 2, /p4est <= 0.5; same = identical leaf sets\n");
    return all_same ? 0 : 1;
}
