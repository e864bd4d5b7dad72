// What the forest benchmarks share about their peer p4est: the session and
// the leaves of our forest and of a p4est forest in one form, to compare them.
#pragma once

#include <mpi.h>
#include <p8est.h>
#include <p8est_bits.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "native.h"

// MPI, sc and p4est from construction to destruction, silent, one process.
struct PeerSession {
    PeerSession(int& argc, char**& argv) {
        MPI_Init(&argc, &argv);
        sc_init(MPI_COMM_WORLD, 0, 0, nullptr, SC_LP_SILENT);
        p4est_init(nullptr, SC_LP_SILENT);
    }
    ~PeerSession() {
        sc_finalize();
        MPI_Finalize();
    }
    PeerSession(const PeerSession&) = delete;
    PeerSession& operator=(const PeerSession&) = delete;
};

// Level, then the minimum corner in blocks of that level.
using Leaf = std::array<std::int64_t, 4>;

// Sorted leaves of forest slot `forest`.
inline std::vector<Leaf> our_leaves(std::uint64_t forest) {
    const Forest3d& f = *forest3d__get_forest(forest);
    std::vector<Leaf> leaves;
    for (std::uint64_t i = 0; i < f.blocks.len; ++i) {
        const Block3d& b = f.blocks.data[i];
        if (!b.is_leaf()) continue;
        const int level = block3d__lvl(&b);
        Leaf leaf{level};
        for (int k = 0; k < 3; ++k) leaf[k + 1] = std::int64_t(std::ldexp(double(b.pos[k]), level));
        leaves.push_back(leaf);
    }
    std::sort(leaves.begin(), leaves.end());
    return leaves;
}

// Sorted leaves of p4est forest p, on a brick connectivity of unit trees.
inline std::vector<Leaf> p4est_leaves(p8est_t* p) {
    std::vector<Leaf> leaves;
    for (p4est_topidx_t t = p->first_local_tree; t <= p->last_local_tree; ++t) {
        p8est_tree_t* tree = p8est_tree_array_index(p->trees, t);
        for (std::size_t i = 0; i < tree->quadrants.elem_count; ++i) {
            const auto* q = p8est_quadrant_array_index(&tree->quadrants, i);
            double lo[3];
            p8est_qcoord_to_vertex(p->connectivity, t, q->x, q->y, q->z, lo);
            Leaf leaf{q->level};
            for (int k = 0; k < 3; ++k) leaf[k + 1] = std::int64_t(std::ldexp(lo[k], q->level));
            leaves.push_back(leaf);
        }
    }
    std::sort(leaves.begin(), leaves.end());
    return leaves;
}
